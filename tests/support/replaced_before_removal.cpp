#include "replaced_before_removal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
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

/* Renames a new file with the armed content over `path` of the directory at, once, when
 * path's base name is the armed name. */
void replace_once(int at, const char *path) {
    if (!armed.load() || done.load())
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
    return real(at, path, flags);
}

extern "C" int renameat2(int from_at, const char *from, int to_at, const char *to, unsigned int flags) noexcept {
    static const auto real = next<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    replace_once(from_at, from);
    return real(from_at, from, to_at, to, flags);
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

} // namespace harness
