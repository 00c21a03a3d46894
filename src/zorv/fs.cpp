/*
 * File-system helpers. Reports of this module carry an empty module name.
 */
#define MODULE ""

#include "fs.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <functional>
#include <string>

#include <openssl/evp.h>

#include "log.h"
#include "xstring.h"

namespace {

constexpr size_t PATH_BUF = 4096;

// Heap copy of a path the caller must not lose: a copy that cannot be made is fatal.
char *path_copy(const char *path) {
    char *copy = xstrdup(path);
    check_mem(copy);
    return copy;
}

// check_dir and check_file differ only in the type required and the words of their reports.
bool check_path(const char *path, int mode, bool dir) {
    if (zstr(path))
        return false;
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno != ENOENT)
            log_err("stat() failed on path '%s'", path);
        else if (dir)
            log_debug("Directory '%s' does not exist", path);
        else
            log_debug("File '%s' does not exist", path);
        return false;
    }
    if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        if (dir)
            log_debug("Path '%s' is not a directory", path);
        else
            log_debug("Path '%s' is not a regular file", path);
        return false;
    }
    if (access(path, mode) == 0)
        return true;
    if (errno != EPERM)
        log_err("access() failed on path '%s'", path);
    else if (dir)
        log_debug("Permissions check failed on directory '%s'", path);
    else
        log_debug("Permissions check failed on file '%s'", path);
    return false;
}

// True when the whole of name parses with the strptime pattern.
bool name_matches(const char *name, const char *pattern, struct tm *tm) {
    const char *end = strptime(name, pattern, tm);
    return end != nullptr && *end == '\0';
}

// Walks the regular files below path (which check_dir(path, mode) must accept) and calls
// fn(FTSENT *) for each; fn returns false to stop the walk. 1 when fn stopped it, 0 after the
// whole walk, -1 when the directory is unusable or the walk cannot be opened or fails.
template <class Fn>
int walk_files(const char *path, int mode, Fn fn) {
    if (!check_dir(path, mode))
        return -1;
    FsWalk walk(path);
    if (!walk.is_open()) {
        log_err("Couldn't open directory '%s'", path);
        return -1;
    }
    while (FTSENT *ent = walk.next()) {
        if (ent->fts_info == FTS_F && !fn(ent))
            return 1;
    }
    if (errno != 0) {
        log_err("Couldn't traverse directory '%s'", path);
        return -1;
    }
    return 0;
}

} // namespace

FsWalk::FsWalk(const char *root, int extra_options) : root_(path_copy(root)) {
    char *roots[] = {root_.get(), nullptr};
    fts_.reset(fts_open(roots, FTS_NOCHDIR | FTS_PHYSICAL | extra_options, dir_cmp));
}

FsWalk::~FsWalk() {
    // glibc's fts_close frees only part of a walk that was never read; one read completes it.
    if (fts_ != nullptr && !started_) {
        int saved = errno;
        fts_read(fts_.get());
        errno = saved;
    }
}

FTSENT *FsWalk::next() {
    started_ = true;
    // fts_read sets errno to 0 itself at a normal end; clearing it first also keeps a stale
    // value of the caller's work between two reads from looking like a failure.
    errno = 0;
    return fts_read(fts_.get());
}

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
    check_mem(ctx_);
    if (EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1)
        log_panic("Couldn't start an MD5 digest");
}

Md5::~Md5() { EVP_MD_CTX_free(ctx_); }

bool Md5::update(const void *data, size_t len) { return EVP_DigestUpdate(ctx_, data, len) == 1; }

bool Md5::final(unsigned char *sum) {
    unsigned int len = 0;
    return EVP_DigestFinal_ex(ctx_, sum, &len) == 1 && len == SIZE;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    check_mem(ctx_);
    if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
        log_panic("Couldn't start a SHA-256 digest");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

bool Sha256::update(const void *data, size_t len) { return EVP_DigestUpdate(ctx_, data, len) == 1; }

std::string Sha256::final() {
    unsigned char sum[SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, sum, &len) != 1 || len != SIZE)
        return "";
    return std::string(reinterpret_cast<const char *>(sum), SIZE);
}

std::string Sha256::so_far() const {
    Sha256 copy;
    if (EVP_MD_CTX_copy_ex(copy.ctx_, ctx_) != 1)
        return "";
    return copy.final();
}

int create_parent_dir(const char *path) {
    if (zstr(path))
        return -1;
    CharPtr copy(path_copy(path));
    char *text = copy.get();
    for (char *p = text + (*text == '/' ? 1 : 0); *p != '\0'; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        struct stat st;
        if (stat(text, &st) != 0) {
            if (errno != ENOENT) {
                log_err("Couldn't create a directory at '%s': stat() failed - %s\n", text, strerror(errno));
                return -1;
            }
            errno = 0;
            // Another thread may create the same directory meanwhile; that is no failure.
            if (mkdir(text, 0755) != 0 && !(errno == EEXIST && stat(text, &st) == 0 && S_ISDIR(st.st_mode))) {
                log_err("Couldn't create a directory at '%s' - %s", text, strerror(errno));
                return -1;
            }
            errno = 0;
        } else if (!S_ISDIR(st.st_mode)) {
            log_err("Couldn't create a new directory at '%s': path is occupied by a regular file", text);
            return -1;
        } else if (access(text, R_OK | X_OK) != 0) {
            log_err("Couldn't create a new directory at '%s': directory already exists, but doesn't have read "
                    "permissions",
                    text);
            return -1;
        }
        *p = '/';
    }
    return 0;
}

int create_dir(const char *path) {
    // The whole path, however long: a cut copy would create a prefix and pass for success.
    std::string dir(cstr(path), path_len(path));
    dir += '/';
    return create_parent_dir(dir.c_str());
}

int sync_dir(const char *path) {
    Fd fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || fsync(fd.get()) != 0) {
        log_debug_error("Couldn't flush directory '%s' to disk!", path);
        return -1;
    }
    return 0;
}

int dir_cmp(const FTSENT **a, const FTSENT **b) { return strcmp((*b)->fts_name, (*a)->fts_name); }

int dir_cmp_rev(const FTSENT **a, const FTSENT **b) { return strcmp((*a)->fts_name, (*b)->fts_name); }

bool check_dir(const char *path, int mode) { return check_path(path, mode, true); }

bool check_file(const char *path, int mode) { return check_path(path, mode, false); }

int remove_dir(const char *path) {
    if (!check_dir(path, R_OK | W_OK | X_OK))
        return 0;
    {
        FsWalk walk(path);
        if (!walk.is_open()) {
            log_err("Couldn't open directory '%s'", path);
            return 0;
        }
        while (FTSENT *ent = walk.next()) {
            switch (ent->fts_info) {
            case FTS_F:
            case FTS_DEFAULT:
            case FTS_SL:
            case FTS_SLNONE:
            case FTS_NS:
            case FTS_NSOK:
                if (unlink(ent->fts_path) != 0 && errno != ENOENT)
                    log_err("Couldn't remove file '%s'", ent->fts_path);
                break;
            case FTS_DP:
            case FTS_DNR:
                if (rmdir(ent->fts_path) != 0 && errno != ENOENT)
                    log_err("Couldn't remove directory '%s'", ent->fts_path);
                break;
            default:
                break;
            }
        }
    }
    if (rmdir(path) != 0 && errno != ENOENT) {
        log_err("Couldn't remove directory '%s'", path);
        return 0;
    }
    errno = 0;
    return 1;
}

int file_md5sum(unsigned char *sum, const char *path) {
    log_assert(sum != NULL);
    if (!check_file(path, R_OK))
        return 0;
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return 0;
    Md5 md5;
    if (!md5_feed(md5, [&](void *buf, size_t n) { return read_full(fd.get(), buf, n); }))
        return 0;
    unsigned char digest[Md5::SIZE];
    if (!md5.final(digest))
        return 0;
    memcpy(sum, digest, sizeof(digest));
    return 1;
}

char *get_workdir(const char *path) {
    char link[PATH_BUF];
    char target[PATH_BUF];
    snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(getpid()));
    // readlink does not terminate the text: keep the last byte for the terminator.
    ssize_t len = readlink(link, target, sizeof(target) - 1);
    if (len <= 0) {
        log_err("Couldn't resolve path '%s'", link);
        return nullptr;
    }
    target[len] = '\0';
    ssize_t slash = len - 1;
    while (slash > 0 && target[slash] != '/')
        slash--;
    if (slash <= 0) {
        log_err("Couldn't process path '%s'", target);
        return nullptr;
    }
    target[slash] = '\0';
    char *result = nullptr;
    if (zstr(path)) {
        result = xstrdup(target);
        check_mem(result);
    } else {
        xsprintf(result, "%s/%s", target, path);
        check_mem(result);
    }
    return result;
}

bool dir_empty(const char *path, const char *name_pat) {
    int rc = walk_files(path, R_OK | W_OK | X_OK, [&](FTSENT *ent) {
        struct tm tm = {};
        return !(zstr(name_pat) || name_matches(ent->fts_name, name_pat, &tm));
    });
    return rc == 0;
}

int dir_delete_matching(const char *path, const char *name_pat, time_t ts) {
    log_assert(!zstr(path));
    log_assert(!zstr(name_pat));
    int rc = walk_files(path, R_OK | W_OK | X_OK, [&](FTSENT *ent) {
        struct tm tm = {};
        if (!name_matches(ent->fts_name, name_pat, &tm))
            return true;
        if (ts > 0 && timegm(&tm) >= ts)
            return true;
        if (unlink(ent->fts_path) != 0)
            log_err("Couldn't delete file '%s'", ent->fts_path);
        return true;
    });
    return rc == 0 ? 0 : -1;
}

int dir_traverse_arg(const char *path, dir_traverse_arg_cb *cb, void *arg) {
    log_assert(!zstr(path));
    int rc = walk_files(path, R_OK | X_OK, [&](FTSENT *ent) { return cb(ent->fts_path, arg) == 0; });
    return rc == 0 ? 0 : -1;
}

int dir_traverse(const char *path, dir_traverse_cb *cb) {
    log_assert(!zstr(path));
    int rc = walk_files(path, R_OK | X_OK, [&](FTSENT *ent) { return cb(ent->fts_path) == 0; });
    return rc == 0 ? 0 : -1;
}

int temp_file_create(const std::string &target, std::string &path) {
    log_assert(!target.empty());
    std::string tmp = target + TEMP_MARK "XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd >= 0)
        path = std::move(tmp);
    return fd;
}

bool dir_names(int fd, std::vector<DirName> &names) {
    if (!dir_each(fd, [&](const char *name, unsigned char type) {
            names.push_back({name, type});
            return true;
        }))
        return false;
    std::sort(names.begin(), names.end(), [](const DirName &a, const DirName &b) { return a.name > b.name; });
    return true;
}

bool dir_each(int fd, const std::function<bool(const char *name, unsigned char type)> &each) {
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return false;
    DIR *d = fdopendir(own);
    if (d == nullptr) {
        int error = errno;
        close(own);
        errno = error;
        return false;
    }
    std::unique_ptr<DIR, int (*)(DIR *)> dir(d, closedir);
    rewinddir(d); /* the duplicate shares its offset with fd */
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && !each(e->d_name, e->d_type))
            return true;
    }
    return errno == 0;
}

namespace {

/* Tries private names "<name>" TEMP_MARK "<6 letters>" with make(name) until one is made: make
 * answers -1 with errno EEXIST for a name taken, anything else >= 0 for made. make's answer,
 * the name in tmp_name; -1 with errno set. */
int temp_name_make(const std::string &name, std::string &tmp_name, const std::function<int(const std::string &)> &make) {
    log_assert(!name.empty());
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // mkstemp has no form relative to a directory descriptor: the same names, tried the same way.
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[6];
        if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random)))
            return -1;
        std::string tmp = name + TEMP_MARK;
        for (unsigned char c : random)
            tmp += letters[c % (sizeof(letters) - 1)];
        int rc = make(tmp);
        if (rc >= 0) {
            tmp_name = std::move(tmp);
            return rc;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

} // namespace

int temp_file_create_at(int dir_fd, const std::string &name, std::string &tmp_name) {
    return temp_name_make(name, tmp_name, [&](const std::string &tmp) {
        return openat(dir_fd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
}

int temp_dir_create_at(int dir_fd, const std::string &name, std::string &tmp_name) {
    return temp_name_make(name, tmp_name, [&](const std::string &tmp) { return mkdirat(dir_fd, tmp.c_str(), 0); });
}

int temp_dir_remove_stale_at(int dir_fd, const char *name, const struct timespec &before) {
    if (!temp_file_name(name))
        return 0;
    Fd fd(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat own;
    if (fd.get() < 0 || fstat(fd.get(), &own) != 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 0 : -1;
    const bool made = own.st_uid == geteuid() && (own.st_mode & 07777 & ~S_ISGID) == 0 &&
                      (own.st_mtim.tv_sec < before.tv_sec ||
                       (own.st_mtim.tv_sec == before.tv_sec && own.st_mtim.tv_nsec < before.tv_nsec));
    bool empty = true;
    if (!made || !dir_each(fd.get(), [&](const char *, unsigned char) { return empty = false; }))
        return made ? -1 : 0;
    struct stat named;
    if (!empty || fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != own.st_dev ||
        named.st_ino != own.st_ino)
        return 0;
    if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0)
        return errno == ENOENT || errno == ENOTEMPTY ? 0 : -1;
    return 1;
}

int scratch_file_create_at(int dir_fd, const std::string &name) {
    int fd = openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    /* No name in that directory, ever: one there could be renamed away by another account
     * before it is unlinked, and root's file would stay below that account's tree. */
    errno = 0;
    return memfd_create(name.substr(0, 200).c_str(), MFD_CLOEXEC);
}

int own_file_open(const char *path, int flags, mode_t mode) {
    int fd = open(path, flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    int failed = fstat(fd, &st) != 0 ? errno : (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) ? EPERM : 0;
    if (failed != 0) {
        close(fd);
        errno = failed;
        return -1;
    }
    return fd;
}

bool temp_file_name(const char *name) {
    static const size_t mark = sizeof(TEMP_MARK) - 1, tail = 6;
    size_t len = strlen(name);
    if (len < mark + tail || memcmp(name + len - mark - tail, TEMP_MARK, mark) != 0)
        return false;
    for (const char *p = name + len - tail; *p != '\0'; p++)
        if (!isalnum((unsigned char)*p))
            return false;
    return true;
}

void Fd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

int Fd::close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
}

int write_all(int fd, const void *buf, size_t len, int (*stop)(void)) {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        if (stop != nullptr && stop())
            return ECANCELED;
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int HoleWriter::write(const void *buf, size_t len) {
    const char *p = static_cast<const char *>(buf);
    if (len > 0 && p[0] == 0 && memcmp(p, p + 1, len - 1) == 0) {
        at_ += static_cast<off_t>(len);
        return lseek(fd_, at_, SEEK_SET) == at_ ? 0 : errno;
    }
    at_ += static_cast<off_t>(len);
    return write_all(fd_, buf, len);
}

int HoleWriter::finish() {
    if (ftruncate(fd_, at_) != 0 || lseek(fd_, 0, SEEK_SET) != 0)
        return errno;
    return 0;
}

ssize_t read_full(int fd, void *buf, size_t n) {
    return read_full_from([fd](void *b, size_t k) { return read(fd, b, k); }, buf, n);
}
