#include "status_calls.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace {

template <class Fn>
Fn next(const char *symbol) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

std::mutex mutex;
std::atomic<bool> armed{false};
std::vector<std::string> suffixes; /* set while armed */
std::vector<std::string> seen;

void note(const char *path) {
    if (!armed.load() || path == nullptr)
        return;
    const char *slash = strrchr(path, '/');
    const std::string base = slash == nullptr ? path : slash + 1;
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string &s : suffixes)
        if (base.size() >= s.size() && base.compare(base.size() - s.size(), s.size(), s) == 0) {
            seen.push_back(path);
            return;
        }
}

} // namespace

extern "C" {

int stat(const char *path, struct stat *st) noexcept {
    static const auto real = next<int (*)(const char *, struct stat *)>("stat");
    note(path);
    return real(path, st);
}

int lstat(const char *path, struct stat *st) noexcept {
    static const auto real = next<int (*)(const char *, struct stat *)>("lstat");
    note(path);
    return real(path, st);
}

int fstatat(int at, const char *path, struct stat *st, int flags) noexcept {
    static const auto real = next<int (*)(int, const char *, struct stat *, int)>("fstatat");
    note(path);
    return real(at, path, st, flags);
}

int stat64(const char *path, struct stat64 *st) noexcept {
    static const auto real = next<int (*)(const char *, struct stat64 *)>("stat64");
    note(path);
    return real(path, st);
}

int lstat64(const char *path, struct stat64 *st) noexcept {
    static const auto real = next<int (*)(const char *, struct stat64 *)>("lstat64");
    note(path);
    return real(path, st);
}

int fstatat64(int at, const char *path, struct stat64 *st, int flags) noexcept {
    static const auto real = next<int (*)(int, const char *, struct stat64 *, int)>("fstatat64");
    note(path);
    return real(at, path, st, flags);
}

int statx(int at, const char *path, int flags, unsigned int mask, struct statx *st) noexcept {
    static const auto real = next<int (*)(int, const char *, int, unsigned int, struct statx *)>("statx");
    note(path);
    return real(at, path, flags, mask, st);
}

} // extern "C"

namespace harness {

StatusCalls::StatusCalls(std::vector<std::string> wanted) {
    std::lock_guard<std::mutex> lock(mutex);
    if (armed.load())
        throw std::logic_error("one StatusCalls at a time");
    suffixes = std::move(wanted);
    seen.clear();
    armed = true;
}

StatusCalls::~StatusCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    armed = false;
    suffixes.clear();
}

std::vector<std::string> StatusCalls::names() const {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
}

} // namespace harness
