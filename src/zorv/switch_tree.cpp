#define MODULE "Tree"

#include "log.h"

#include "switch_tree.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <memory>
#include <vector>

#include "daemon.h"
#include "test_point.h"
#include "xstring.h"

namespace {


/* Directories a tree keeps open at most; past it the kept ones are closed. */
const size_t DIRS_KEPT_MAX = 256;

/* The last "/"-separated part of path, and in *head what comes before it ("" for none). */
std::string split_last(const std::string &path, std::string *head) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        head->clear();
        return path;
    }
    *head = path.substr(0, slash);
    return path.substr(slash + 1);
}

} // namespace

namespace {

/* Opens the directory path one component at a time without following a symbolic link but
 * one that root owns in a directory that root owns and that neither group nor others may
 * write, whose target is opened the same way. The descriptor, or -1 with errno set: ELOOP
 * with the link's path in refused for any other link. */
int open_trusted_dir(const std::string &path, std::string &refused) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    std::vector<std::string> parts; /* what is left to open, the next one last */
    const auto push = [&](const std::string &p) {
        std::vector<std::string> in;
        for (size_t start = 0; start <= p.size();) {
            size_t end = std::min(p.find('/', start), p.size());
            in.push_back(p.substr(start, end - start));
            start = end + 1;
        }
        parts.insert(parts.end(), in.rbegin(), in.rend());
    };
    push(path);
    std::string at_path = path[0] == '/' ? "" : ".";
    Fd at(open(path[0] == '/' ? "/" : ".", flags));
    for (int links = 0; at.get() >= 0 && !parts.empty();) {
        const std::string name = std::move(parts.back());
        parts.pop_back();
        if (name.empty() || name == ".")
            continue;
        Fd next(openat(at.get(), name.c_str(), flags));
        if (next.get() >= 0) {
            at = std::move(next);
            at_path += "/" + name;
            continue;
        }
        const int error = errno;
        struct stat st;
        if ((error != ELOOP && error != ENOTDIR) || fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode)) {
            errno = error;
            return -1;
        }
        /* A link is the operator's only when root owns it and no one else can put it there:
         * its directory is root's and writable by root alone. */
        struct stat holder;
        if (st.st_uid != 0 || fstat(at.get(), &holder) != 0 || holder.st_uid != 0 ||
            (holder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            refused = at_path + "/" + name;
            errno = ELOOP;
            return -1;
        }
        std::vector<char> target((size_t)PATH_MAX + 1);
        ssize_t n = readlinkat(at.get(), name.c_str(), target.data(), target.size());
        if (n <= 0 || (size_t)n >= target.size() || ++links > 40) {
            errno = n < 0 ? errno : ELOOP;
            return -1;
        }
        if (target[0] == '/') {
            at.reset(open("/", flags));
            at_path.clear();
        }
        push(std::string(target.data(), (size_t)n));
    }
    return at.release();
}

} // namespace

SwitchTree::SwitchTree(const std::string &root, const char *word, const char *switch_name)
    : root_(root), word_(word), switch_name_(cstr(switch_name)) {
    if (root_.empty()) {
        errno = ENOENT;
        return;
    }
    root_fd_.reset(open_trusted_dir(root_, refused_link_));
    if (!refused_link_.empty()) {
        errno = 0;
        log_err("Left %s directory '%s' of switch '%s' alone: its path goes through symbolic link '%s', which "
                "root does not own or which lies in a directory that another account may write",
                word_, root_.c_str(), switch_name_.c_str(), refused_link_.c_str());
        errno = ELOOP;
    }
}

bool SwitchTree::holds(const std::string &path) const {
    return !root_.empty() && path.compare(0, root_.size(), root_) == 0 &&
           (path.size() == root_.size() || path[root_.size()] == '/');
}

void SwitchTree::report_link(const std::string &path) {
    int error = errno;
    if (links_reported_.insert(path).second) {
        errno = 0;
        log_warn("Left symbolic link '%s' alone in %s directory of switch '%s': nothing below a data directory is "
                 "read, written or deleted through a link",
                 path.c_str(), word_, switch_name_.c_str());
    }
    errno = error;
}

bool SwitchTree::behind_link(const std::string &path) const {
    for (const std::string &link : links_reported_)
        if (path.compare(0, link.size(), link) == 0 && (path.size() == link.size() || path[link.size()] == '/'))
            return true;
    return false;
}

namespace {

/* Makes the directory `name` in the directory open at parent_fd as the switch's, as its parent
 * is. It is made under a private temporary name with mode 0, opened, and taken for the one made
 * only when it is this process's, of mode 0 and empty (the account may have put another directory in
 * its place meanwhile: that one is left as it is, EPERM); it then gets the parent's owner,
 * group and mode through its own descriptor, and only then is renamed into place, never onto
 * an existing name (EEXIST: the private one is removed, as on any later failure, while its name
 * still leads to the directory made). So the owner is given to the very
 * directory made and to nothing else. Failures to set the owner or mode are reported at
 * WARNING (a directory whose owner could not be set keeps root's with mode 0755). The new
 * directory's descriptor, or -1 with errno set. */
int make_switch_dir(int parent_fd, const std::string &name) {
    std::string tmp;
    if (temp_dir_create_at(parent_fd, name, tmp) != 0)
        return -1;
    test_point_path(TEST_POINT_AFTER_MKDIR, tmp.c_str());
    Fd fd(openat(parent_fd, tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat parent, own;
    if (fd.get() < 0 || fstat(fd.get(), &own) != 0)
        return -1;
    /* (a setgid parent gives it its set-group-ID bit) */
    const bool mine = own.st_uid == geteuid() && (own.st_mode & 07777 & ~S_ISGID) == 0;
    /* The parent is writable by the account, which may have put another directory under the
     * private name: only the very directory made is removed. */
    auto fail = [&] {
        const int error = errno;
        struct stat named;
        if (mine && fstatat(parent_fd, tmp.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == own.st_dev && named.st_ino == own.st_ino)
            unlinkat(parent_fd, tmp.c_str(), AT_REMOVEDIR);
        errno = error;
        return -1;
    };
    bool empty = true;
    if (fstat(parent_fd, &parent) != 0 ||
        !dir_each(fd.get(), [&](const char *, unsigned char) { return empty = false; }))
        return fail();
    if (!mine || !empty) {
        errno = EPERM;
        return -1;
    }
    mode_t mode = parent.st_mode & 07777;
    if ((own.st_uid != parent.st_uid || own.st_gid != parent.st_gid) &&
        fchown(fd.get(), parent.st_uid, parent.st_gid) != 0) {
        log_warn("Couldn't give a new directory the owner of its parent directory");
        mode = 0755;
    }
    if (fchmod(fd.get(), mode) != 0)
        log_warn("Couldn't give a new directory the mode of its parent directory");
    if (renameat2(parent_fd, tmp.c_str(), parent_fd, name.c_str(), RENAME_NOREPLACE) != 0)
        return fail();
    errno = 0;
    return fd.release();
}

} // namespace

int SwitchTree::open_below(int at, const std::string &name, bool create) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(at, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
        fd = make_switch_dir(at, name);
        if (fd < 0 && errno == EEXIST) /* made meanwhile by another */
            fd = openat(at, name.c_str(), flags);
    }
    if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR))
        return fd;
    int error = errno;
    struct stat st;
    if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        error = ELOOP;
    errno = error;
    return -1;
}

int SwitchTree::dir(const std::string &dir, bool create) {
    if (!is_open()) {
        errno = EBADF;
        return -1;
    }
    if (!holds(dir)) {
        errno = EXDEV;
        return -1;
    }
    if (dir.size() == root_.size())
        return root_fd_.get();
    const std::string rel = dir.substr(root_.size() + 1);
    auto kept = dirs_.find(rel);
    if (kept != dirs_.end())
        return kept->second.get();
    std::string head;
    const std::string name = split_last(dir, &head);
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return -1;
    }
    int at = this->dir(head, create);
    if (at < 0)
        return -1;
    Fd fd(open_below(at, name, create));
    if (fd.get() < 0) {
        if (errno == ELOOP)
            report_link(dir);
        return -1;
    }
    if (dirs_.size() >= DIRS_KEPT_MAX) {
        /* The parent stays open for a caller that walks on: only the others go. */
        for (auto it = dirs_.begin(); it != dirs_.end();) {
            if (it->second.get() != at)
                ids_.erase(it->first);
            it = it->second.get() == at ? std::next(it) : dirs_.erase(it);
        }
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return -1;
    ids_[rel] = {st.st_dev, st.st_ino};
    int got = fd.get();
    dirs_.emplace(rel, std::move(fd));
    return got;
}

void SwitchTree::recheck(const std::string &dir) {
    if (!is_open() || !holds(dir) || dir.size() == root_.size())
        return;
    const std::string rel = dir.substr(root_.size() + 1);
    int at = root_fd_.get();
    for (size_t start = 0;;) {
        const size_t end = rel.find('/', start);
        const std::string key = rel.substr(0, end);
        auto kept = dirs_.find(key);
        auto id = ids_.find(key);
        struct stat st;
        bool same = kept != dirs_.end() && id != ids_.end() &&
                    fstatat(at, rel.substr(start, end == std::string::npos ? end : end - start).c_str(), &st,
                            AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(st.st_mode) && st.st_dev == id->second.first && st.st_ino == id->second.second;
        if (!same) {
            /* Not kept (opened anew below) or no longer there: nothing below it is trusted. */
            forget(root_ + "/" + key);
            errno = 0;
            return;
        }
        if (end == std::string::npos)
            return;
        at = kept->second.get();
        start = end + 1;
    }
}

void SwitchTree::recheck_parent(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos)
        recheck(path.substr(0, slash));
}

int SwitchTree::parent(const std::string &path, std::string &name, bool create) {
    std::string head;
    name = split_last(path, &head);
    if (name.empty() || name == "." || name == ".." || !holds(head)) {
        errno = EXDEV;
        return -1;
    }
    return dir(head, create);
}

Fd SwitchTree::open_dir(const std::string &dir, bool create) {
    recheck(dir);
    int fd = this->dir(dir, create);
    return Fd(fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

void SwitchTree::forget(const std::string &dir) {
    if (!holds(dir) || dir.size() == root_.size()) {
        dirs_.clear();
        ids_.clear();
        return;
    }
    const std::string rel = dir.substr(root_.size() + 1);
    for (auto it = dirs_.begin(); it != dirs_.end();) {
        const std::string &k = it->first;
        bool below = k.compare(0, rel.size(), rel) == 0 && (k.size() == rel.size() || k[rel.size()] == '/');
        if (below)
            ids_.erase(k);
        it = below ? dirs_.erase(it) : std::next(it);
    }
}

int SwitchTree::open_file(const std::string &path, struct stat *st, int flags) {
    std::string name;
    int at = parent(path, name);
    if (at < 0)
        return -1;
    Fd fd(openat(at, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP)
            report_link(path);
        return -1;
    }
    struct stat own;
    if (fstat(fd.get(), &own) != 0)
        return -1;
    if (!S_ISREG(own.st_mode)) {
        errno = EPERM;
        return -1;
    }
    if (st != nullptr)
        *st = own;
    return fd.release();
}

int SwitchTree::probe(const std::string &path, struct stat *st) {
    std::string name;
    int at = parent(path, name);
    int rc;
    if (at < 0)
        rc = errno == ENOENT ? 0 : -1;
    else
        rc = fstatat(at, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 1 : errno == ENOENT ? 0 : -1;
    /* A text of the service's passes: under the service's name, the one its readers know. */
    if (rc < 0 && errno != ELOOP)
        log_debug_error_as("Quillo", "stat() failed on path '%s'!", path.c_str());
    errno = 0;
    return rc;
}

int SwitchTree::unlink(const std::string &path) {
    recheck_parent(path);
    std::string name;
    int at = parent(path, name);
    if (at < 0)
        return errno == ENOENT ? 0 : -1;
    if (unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT)
        return -1;
    return 0;
}

namespace {

/* Whether a and b describe one file in one state: device, inode, size, modification time
 * and, with `ctime`, change time. */
bool same_file_state(const struct stat &a, const struct stat &b, bool ctime) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           (!ctime || (a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec));
}

} // namespace

int SwitchTree::unlink_verified(const std::string &path, int fd, const struct stat &verified) {
    recheck_parent(path);
    std::string name;
    int at = parent(path, name);
    if (at < 0)
        return errno == ENOENT ? 1 : -1;
    /* The directory stays this one, whatever later look-ups of the tree close. */
    Fd dir_fd(fcntl(at, F_DUPFD_CLOEXEC, 0));
    if (dir_fd.get() < 0)
        return -1;
    std::string marked;
    bool unchanged = true;
    for (int n = 0;; n++) {
        if (n == REMOVAL_NAMES_MAX) {
            if (!marks_reported_) {
                marks_reported_ = true;
                errno = 0;
                log_warn("Kept '%s' in %s directory of switch '%s': every private name it would take on its way "
                         "out ('%s" REMOVAL_MARK "0' to '%s" REMOVAL_MARK "%d') is taken",
                         path.c_str(), word_, switch_name_.c_str(), name.c_str(), name.c_str(),
                         REMOVAL_NAMES_MAX - 1);
            }
            errno = EEXIST;
            return -1;
        }
        marked = removal_name(name, n);
        /* The change time is the verified one up to the move, which sets it. */
        struct stat before;
        if (fstat(fd, &before) != 0)
            return -1;
        if (!same_file_state(before, verified, true)) {
            unchanged = false;
            break;
        }
        if (renameat2(dir_fd.get(), name.c_str(), dir_fd.get(), marked.c_str(), RENAME_NOREPLACE) == 0)
            break;
        if (errno == ENOENT)
            return 1;
        if (errno != EEXIST)
            return -1;
    }
    if (!unchanged) {
        errno = 0;
        log_warn("Kept '%s' in %s directory of switch '%s': it changed after it was checked", path.c_str(), word_,
                 switch_name_.c_str());
        errno = 0;
        return 0;
    }
    const std::string marked_path = path.substr(0, path.size() - name.size()) + marked;
    struct stat st;
    if (fstatat(dir_fd.get(), marked.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file_state(st, verified, false)) {
        if (unlinkat(dir_fd.get(), marked.c_str(), 0) == 0 || errno == ENOENT)
            return 1;
        int error = errno;
        put_back(marked_path);
        errno = error;
        return -1;
    }
    errno = 0;
    log_warn("Kept '%s' in %s directory of switch '%s': it was replaced or changed after it was checked",
             path.c_str(), word_, switch_name_.c_str());
    put_back(marked_path);
    errno = 0;
    return 0;
}

int SwitchTree::put_back(const std::string &marked, std::string *where) {
    std::string head;
    const std::string own = removal_home(split_last(marked, &head));
    if (own.empty()) {
        errno = EINVAL;
        return -1;
    }
    const std::string path = head + "/" + own, home = home_path(path);
    std::string to = path;
    int rc = rename(marked, to, true);
    /* A kept path taken, or behind a link the account put there, sends the search on. */
    for (int n = 1; rc != 0 && (errno == EEXIST || behind_link(to)) && n <= KEPT_MAX; n++) {
        to = kept_path(home, n);
        rc = rename(marked, to, true);
    }
    if (rc != 0) {
        log_err("Couldn't put '%s' back in place of '%s'!", marked.c_str(), path.c_str());
        errno = 0;
        return -1;
    }
    errno = 0;
    if (to != path)
        log_warn("Put '%s' back as '%s': another file took its name meanwhile", path.c_str(), to.c_str());
    if (where != nullptr)
        *where = to;
    return 0;
}

int SwitchTree::rmdir(const std::string &path) {
    recheck_parent(path);
    std::string name;
    int at = parent(path, name);
    if (at < 0)
        return -1;
    forget(path);
    return unlinkat(at, name.c_str(), AT_REMOVEDIR);
}


void SwitchTree::remove_empty_parents(const std::vector<std::string> &removed, DataType type, time_t limit) {
    /* Whether the directory dir (below the root) lies wholly before limit. */
    const auto outdated = [&](const std::string &dir) {
        const time_t end = dir.size() > root_.size() ? data_dir_span_end(type, dir.substr(root_.size() + 1)) : -1;
        return end > 0 && end <= limit;
    };
    std::set<std::string> dirs, days;
    for (const std::string &path : removed) {
        const size_t day_len = type == DATA_CDR ? 10 : 8; /* YYYY/MM/DD, YYYYMMDD */
        if (holds(path) && path.size() > root_.size() + day_len + 1) {
            const std::string day = path.substr(0, root_.size() + 1 + day_len);
            const char next = path[day.size()];
            if ((next == '/' || (type == DATA_CDR && path.compare(day.size(), std::string::npos, ".tar.gz") == 0)) &&
                outdated(day))
                days.insert(day);
        }
        std::string dir = path;
        for (;;) {
            size_t slash = dir.rfind('/');
            if (slash == std::string::npos)
                break;
            dir.resize(slash);
            if (dir.size() <= root_.size() || !holds(dir) || !dirs.insert(dir).second)
                break;
        }
    }
    std::vector<std::string> deepest_first(dirs.begin(), dirs.end());
    std::sort(deepest_first.begin(), deepest_first.end(), [](const std::string &a, const std::string &b) {
        auto depth = [](const std::string &p) { return std::count(p.begin(), p.end(), '/'); };
        return depth(a) != depth(b) ? depth(a) > depth(b) : a > b;
    });
    for (const std::string &day : days)
        walk(
            day, [](const Entry &) { return 0; }, [](const std::string &, int) {},
            [&](const std::string &dir) {
                if (outdated(dir) && rmdir(dir) == 0)
                    log_debug_verbose("Removed emptied directory '%s'", dir.c_str());
            });
    for (const std::string &dir : deepest_first)
        if (outdated(dir) && rmdir(dir) == 0)
            log_debug_verbose("Removed emptied directory '%s'", dir.c_str());
    errno = 0;
}

std::vector<std::string> SwitchTree::day_dirs_before(DataType type, time_t limit) {
    std::vector<std::string> days;
    std::function<void(const std::string &)> list = [&](const std::string &dir) {
        Fd fd(open_dir(dir));
        std::vector<DirName> names;
        if (fd.get() < 0 || !dir_names(fd.get(), names)) {
            errno = 0;
            return;
        }
        for (const DirName &n : names) {
            if (n.type != DT_DIR && n.type != DT_UNKNOWN)
                continue;
            const std::string path = dir + "/" + n.name;
            const time_t end = data_dir_span_end(type, path.substr(root_.size() + 1));
            if (end <= 0)
                continue;
            if (day_dir_path(root_, type, end - 86400) != path)
                list(path); /* a CDR year or month */
            else if (end <= limit)
                days.push_back(path);
        }
    };
    if (is_open())
        list(root_);
    errno = 0;
    return days;
}

int SwitchTree::create_temp(const std::string &target, std::string &tmp) {
    recheck_parent(target);
    std::string name, tmp_name;
    int at = parent(target, name, true);
    int fd = at < 0 ? -1 : temp_file_create_at(at, name, tmp_name);
    if (fd < 0) {
        if (errno != ELOOP)
            log_debug_error("Couldn't create temporary file for '%s'!", target.c_str());
        errno = 0;
        return -1;
    }
    tmp = target.substr(0, target.size() - name.size()) + tmp_name;
    return fd;
}

int SwitchTree::rename(const std::string &from, const std::string &to, bool noreplace) {
    std::string from_name, to_name;
    recheck_parent(from);
    recheck_parent(to);
    int from_at = parent(from, from_name);
    if (from_at < 0)
        return -1;
    /* Both descriptors are needed at once: the second lookup may close the first. */
    Fd from_dir(fcntl(from_at, F_DUPFD_CLOEXEC, 0));
    if (from_dir.get() < 0)
        return -1;
    int to_at = parent(to, to_name, true);
    if (to_at < 0)
        return -1;
    test_point_path(TEST_POINT_BEFORE_RENAME, to.c_str());
    if (renameat2(from_dir.get(), from_name.c_str(), to_at, to_name.c_str(), noreplace ? RENAME_NOREPLACE : 0) != 0)
        return -1;
    test_point_path(TEST_POINT_AFTER_RENAME, to.c_str());
    return 0;
}

int SwitchTree::sync(const std::string &dir) {
    int fd = this->dir(dir);
    if (fd < 0 || fsync(fd) != 0) {
        log_debug_error("Couldn't flush directory '%s' to disk!", dir.c_str());
        errno = 0;
        return -1;
    }
    return 0;
}

int SwitchTree::walk(const std::string &from, const std::function<int(const Entry &)> &visit,
                     const std::function<void(const std::string &, int)> &unreadable,
                     const std::function<void(const std::string &)> &leave, int max_depth) {
    recheck(from);
    int top = dir(from);
    if (top < 0)
        return errno == ENOENT ? 0 : -1;
    Fd start(fcntl(top, F_DUPFD_CLOEXEC, 0));
    if (start.get() < 0)
        return -1;
    /* Depth first: each level holds its directory and the names still to visit. */
    struct Level {
        Fd fd;
        std::string path;
        std::vector<DirName> names;
        size_t next = 0;
    };
    std::vector<Level> stack;
    auto enter = [&](Fd fd, std::string path) {
        Level level{std::move(fd), std::move(path), {}, 0};
        if (!dir_names(level.fd.get(), level.names)) {
            unreadable(level.path, errno);
            errno = 0;
            return;
        }
        stack.push_back(std::move(level));
    };
    enter(std::move(start), from);
    while (!stack.empty()) {
        if (is_killed())
            return -1;
        Level &level = stack.back();
        if (level.next == level.names.size()) {
            std::string done = std::move(level.path);
            stack.pop_back();
            if (leave)
                leave(done);
            continue;
        }
        const std::string &name = level.names[level.next].name;
        unsigned char type = level.names[level.next++].type;
        std::string path = level.path + "/" + name;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(level.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT)
                    unreadable(path, errno);
                errno = 0;
                continue;
            }
            type = IFTODT(st.st_mode);
        }
        if (type == DT_DIR) {
            if ((int)stack.size() > max_depth)
                continue;
            Fd sub(open_below(level.fd.get(), name, false));
            if (sub.get() < 0) {
                if (errno == ELOOP)
                    report_link(path);
                else if (errno != ENOENT)
                    unreadable(path, errno);
                errno = 0;
                continue;
            }
            enter(std::move(sub), std::move(path));
            continue;
        }
        if (visit(Entry{level.fd.get(), path, name.c_str(), type}) != 0)
            return -1;
    }
    return 0;
}

namespace {

/* Where the directory open at fd lies, as the kernel names it; empty when that cannot be
 * read. */
std::string dir_fd_target(int fd) {
    std::vector<char> buf((size_t)PATH_MAX + 1);
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = fd < 0 ? -1 : readlink(link.c_str(), buf.data(), buf.size());
    return n > 0 && (size_t)n < buf.size() ? std::string(buf.data(), (size_t)n) : std::string();
}

} // namespace

std::string SwitchTree::root_target() const { return dir_fd_target(root_fd_.get()); }

std::string trusted_dir_target(const std::string &path) {
    if (path.empty())
        return "";
    std::string refused;
    Fd fd(open_trusted_dir(path, refused));
    std::string out = dir_fd_target(fd.get());
    errno = 0;
    return out;
}
