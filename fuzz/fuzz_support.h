/*
 * What every fuzz target shares: a logger that formats every report (so that bad arguments
 * to a report are found too) into /dev/null, and a scratch file for the readers that take a
 * path. Targets run one input at a time on one thread.
 */
#ifndef __FUZZ_SUPPORT_H__
#define __FUZZ_SUPPORT_H__

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "log.h"

namespace fuzz {

/* Every level formatted, nothing shown. Call once, from LLVMFuzzerInitialize. The log takes
 * only a regular file of its own user, so it gets a scratch file whose descriptor is then
 * pointed at /dev/null: nothing piles up however long the target runs. */
inline void quiet_logger() {
    log_init(DEBUG_VERBOSE);
    log_set_level(DEBUG_VERBOSE);
    log_set_stderr(0);
    char path[] = "/tmp/halvesta-fuzz-log-XXXXXX";
    int fd = mkstemp(path);
    struct stat made;
    if (fd < 0 || fstat(fd, &made) != 0 || log_set_file(path) != 0)
        abort();
    unlink(path);
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0)
        abort();
    for (int i = 0; i < 1024; ++i) {
        struct stat st;
        if (i != fd && i != null_fd && fstat(i, &st) == 0 && st.st_dev == made.st_dev && st.st_ino == made.st_ino)
            dup2(null_fd, i);
    }
    close(null_fd);
    close(fd);
}

/* A private file (mode 0600), rewritten for each input: in TMPDIR when set, else in memory
 * (/dev/shm) when there is one, else in /tmp. */
class ScratchFile {
public:
    ScratchFile() {
        const char *dir = getenv("TMPDIR");
        struct stat st;
        if (dir == nullptr || *dir == '\0')
            dir = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
        path_ = std::string(dir) + "/halvesta-fuzz-XXXXXX";
        int fd = mkstemp(path_.data());
        if (fd < 0)
            abort();
        close(fd);
    }
    ~ScratchFile() { unlink(path_.c_str()); }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    /* Replaces the file's content with the input. */
    const char *write(const uint8_t *data, size_t size) {
        FILE *f = fopen(path_.c_str(), "wb");
        if (f == nullptr || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0)
            abort();
        return path_.c_str();
    }

private:
    std::string path_;
};

} // namespace fuzz

#endif /* __FUZZ_SUPPORT_H__ */
