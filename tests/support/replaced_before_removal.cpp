#include "replaced_before_removal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>

namespace {

template <class Fn>
Fn next(const char *symbol) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

std::mutex mutex;
std::string armed_name, armed_content; /* set while armed */
std::atomic<bool> armed{false}, done{false};
std::atomic<bool> append_mode{false}; /* AppendedBeforeRemoval armed rather than ReplacedBeforeRemoval */
std::atomic<std::function<void()> *> after_removal{nullptr}; /* AfterRemoval's step */

/* Renames a new file with the armed content over `path` of the directory at, once, when
 * path's base name is the armed name. */
void replace_once(int at, const char *path) {
    if (!armed.load() || done.load() || append_mode.load())
        return;
    std::lock_guard<std::mutex> lock(mutex);
    if (!armed.load() || done.load())
        return;
    const char *slash = strrchr(path, '/');
    if (armed_name != (slash == nullptr ? path : slash + 1))
        return;
    done = true;
    const std::string tmp = std::string(path) + ".new-version";
    int fd = openat(at, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    bool written = write(fd, armed_content.data(), armed_content.size()) == (ssize_t)armed_content.size();
    close(fd);
    if (!written || renameat(at, tmp.c_str(), at, path) != 0)
        next<int (*)(int, const char *, int)>("unlinkat")(at, tmp.c_str(), 0);
}

} // namespace

extern "C" int unlinkat(int at, const char *path, int flags) noexcept {
    static const auto real = next<int (*)(int, const char *, int)>("unlinkat");
    if (flags == 0)
        replace_once(at, path);
    const int rc = real(at, path, flags);
    if (std::function<void()> *step = after_removal.load();
        step != nullptr && rc == 0 && flags == 0 && strstr(path, ".halvesta-removing.") != nullptr) {
        const int error = errno;
        (*step)();
        errno = error;
    }
    return rc;
}

/* Appends the armed record to `to` of the directory to_at, once, when a rename has just moved
 * the armed name there under a private removal name. */
void append_once(const char *from, int to_at, const char *to) {
    if (!armed.load() || done.load() || !append_mode.load())
        return;
    std::lock_guard<std::mutex> lock(mutex);
    const char *slash = strrchr(from, '/');
    if (!armed.load() || done.load() || armed_name != (slash == nullptr ? from : slash + 1) ||
        strstr(to, ".halvesta-removing.") == nullptr)
        return;
    int fd = openat(to_at, to, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    done = write(fd, armed_content.data(), armed_content.size()) == (ssize_t)armed_content.size();
    close(fd);
}

extern "C" int renameat2(int from_at, const char *from, int to_at, const char *to, unsigned int flags) noexcept {
    static const auto real = next<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    replace_once(from_at, from);
    int rc = real(from_at, from, to_at, to, flags);
    if (rc == 0) {
        int error = errno;
        append_once(from, to_at, to);
        errno = error;
    }
    return rc;
}

namespace harness {

ReplacedBeforeRemoval::ReplacedBeforeRemoval(const std::string &name, const std::string &content) {
    std::lock_guard<std::mutex> lock(mutex);
    if (armed.load())
        throw std::logic_error("one replacement at a time");
    armed_name = name;
    armed_content = content;
    done = false;
    armed = true;
}

ReplacedBeforeRemoval::~ReplacedBeforeRemoval() {
    std::lock_guard<std::mutex> lock(mutex);
    armed = false;
    armed_name.clear();
    armed_content.clear();
}

bool ReplacedBeforeRemoval::replaced() const { return done.load(); }

AppendedBeforeRemoval::AppendedBeforeRemoval(const std::string &name, const std::string &record) {
    std::lock_guard<std::mutex> lock(mutex);
    if (armed.load())
        throw std::logic_error("one replacement at a time");
    armed_name = name;
    armed_content = record;
    done = false;
    append_mode = true;
    armed = true;
}

AppendedBeforeRemoval::~AppendedBeforeRemoval() {
    std::lock_guard<std::mutex> lock(mutex);
    armed = false;
    append_mode = false;
    armed_name.clear();
    armed_content.clear();
}

bool AppendedBeforeRemoval::appended() const { return done.load(); }

AfterRemoval::AfterRemoval(std::function<void()> step) {
    auto *mine = new std::function<void()>(std::move(step));
    std::function<void()> *none = nullptr;
    if (!after_removal.compare_exchange_strong(none, mine)) {
        delete mine;
        throw std::logic_error("one step after a removal at a time");
    }
}

AfterRemoval::~AfterRemoval() { delete after_removal.exchange(nullptr); }

} // namespace harness
