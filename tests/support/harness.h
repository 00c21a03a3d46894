/*
 * Shared test harness: temporary directories and helpers every test suite uses. Server
 * harnesses (PostgreSQL, FTP, SFTP, cloud stand-in) live beside it.
 */
#ifndef HALVESTA_TEST_HARNESS_H
#define HALVESTA_TEST_HARNESS_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace harness {

/* A fresh directory under /tmp, removed with its contents when the object goes away in the
 * process that made it: a forked child (a death test) that exits leaves its parent's
 * directories alone. */
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    /* path() + "/" + rel */
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
    pid_t owner_;
};

/* Writes `content` to `path`, creating missing parent directories. Throws on failure. */
void write_file(const std::string &path, const std::string &content);
/* Whole content of a file; throws when it cannot be read. */
std::string read_file(const std::string &path);

/* Polls cond every 20 ms for up to 120 s and gives its last answer: a guard against hanging,
 * not a timing check. */
bool eventually(const std::function<bool()> &cond);

/* A loopback TCP port nothing listens on (a connection to it is refused at once). */
unsigned closed_port();

} // namespace harness

#endif
