#include "unnamed_files_refused.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

#include <atomic>
#include <stdexcept>

namespace {

std::atomic<bool> armed{false};
std::atomic<long> refusals{0};

using OpenAt = int (*)(int, const char *, int, ...);

/* The open through the next `symbol`, unless it asks for an unnamed file while armed. */
int open_at(const char *symbol, int dir, const char *path, int flags, va_list args) {
    const bool with_mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    const mode_t mode = with_mode ? static_cast<mode_t>(va_arg(args, int)) : 0;
    if (armed.load() && (flags & O_TMPFILE) == O_TMPFILE) {
        refusals++;
        errno = EOPNOTSUPP;
        return -1;
    }
    return reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, symbol))(dir, path, flags, mode);
}

} // namespace

extern "C" int openat(int dir, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = open_at("openat", dir, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int openat64(int dir, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = open_at("openat64", dir, path, flags, args);
    va_end(args);
    return fd;
}

namespace harness {

UnnamedFilesRefused::UnnamedFilesRefused() {
    if (armed.exchange(true))
        throw std::logic_error("one refusal of unnamed files at a time");
    refusals = 0;
}

UnnamedFilesRefused::~UnnamedFilesRefused() { armed = false; }

long UnnamedFilesRefused::refused() const { return refusals.load(); }

} // namespace harness
