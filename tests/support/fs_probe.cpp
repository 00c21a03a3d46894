#include "fs_probe.h"

#include "cdr_pcap.h"
#include "harness.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>

namespace harness {

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &saved_action_);
    getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        throw std::runtime_error("setrlimit(RLIMIT_FSIZE) failed");
}

FileSizeLimit::~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    sigaction(SIGXFSZ, &saved_action_, nullptr);
}

MinuteSizeBound::MinuteSizeBound(long long bytes) { ar_set_minute_size_max(bytes); }

MinuteSizeBound::~MinuteSizeBound() { ar_set_minute_size_max(MINUTE_SIZE_MAX); }

std::string incompressible(size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(bytes, '\0');
    for (char &c : out)
        c = (char)(rng() & 0xff);
    return out;
}

CreatedNames::CreatedNames(const std::string &dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
        throw std::runtime_error("cannot watch " + dir);
}

CreatedNames::~CreatedNames() { close(fd_); }

std::vector<std::string> CreatedNames::names() {
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
        ssize_t n = read(fd_, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (char *p = buf; p < buf + n;) {
            const struct inotify_event *ev = reinterpret_cast<const struct inotify_event *>(p);
            if (ev->len > 0)
                names_.emplace_back(ev->name);
            p += sizeof(struct inotify_event) + ev->len;
        }
    }
    return names_;
}

std::map<std::string, std::string> snapshot(const std::string &dir) {
    std::map<std::string, std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) != 0)
            continue;
        std::string what = S_ISLNK(st.st_mode)   ? "-> " + std::filesystem::read_symlink(e.path()).string()
                           : S_ISREG(st.st_mode) ? read_file(e.path())
                                                 : "dir";
        out[e.path()] = what + " @" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
}

WholeSecondTimesFs::WholeSecondTimesFs() {
    char tmpl[] = "/tmp/halvesta-fs-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        why_ = "mkdtemp failed";
        return;
    }
    place_ = tmpl;
    const std::string image = place_ + "/image", mnt = place_ + "/mnt";
    const std::string cmd = "truncate -s 8M '" + image + "' && mkfs.ext4 -q -F -I 128 '" + image +
                            "' >/dev/null 2>&1 && mkdir '" + mnt + "' && mount -o loop '" + image + "' '" + mnt +
                            "' >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) {
        why_ = "could not make and mount a file system of whole-second times: " + cmd;
        return;
    }
    path_ = mnt;
}

WholeSecondTimesFs::~WholeSecondTimesFs() {
    if (!path_.empty())
        umount2(path_.c_str(), MNT_DETACH);
    if (!place_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(place_, ignored);
    }
}

} // namespace harness
