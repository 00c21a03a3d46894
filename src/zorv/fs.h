/*
 * Small file-system operations the whole program shares: directories created with their
 * missing parents, usability checks of directories and regular files, recursive removal,
 * the MD5 digest of a file, the directory of the running executable, a few filtered walks,
 * the owned file descriptor `Fd` with the loops that write a whole buffer and read a file in
 * full, and `dir_cmp`, the order of every directory walk in the program. Every walk uses fts with
 * FTS_NOCHDIR | FTS_PHYSICAL (the working directory is never changed, symbolic links are
 * never followed) and `dir_cmp`, so each directory's entries come in descending byte order
 * of their names: with the time-stamp names of CDR and PCAP data, newest first.
 *
 * The module keeps no state: every function may run in any thread at once.
 */
#ifndef __LIBZORV_FS_H__
#define __LIBZORV_FS_H__

#include <errno.h>
#include <fts.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils.h"

/* Access mode bits for check_dir and check_file, combined by OR (POSIX values). */
#ifndef F_OK
#define F_OK 0
#endif
#ifndef X_OK
#define X_OK 1
#endif
#ifndef W_OK
#define W_OK 2
#endif
#ifndef R_OK
#define R_OK 4
#endif

/* True when path is an existing regular file that may be read and executed. */
#define check_binary(path) check_file(path, R_OK | X_OK)

/* Walk callbacks: receive the walk's path of a regular file (the root, then the names below
 * it joined by "/"); a non-zero result stops the walk. */
typedef int dir_traverse_cb(const char *path);
typedef int dir_traverse_arg_cb(const char *path, void *arg);

/* Creates every directory before the last "/" of path (mode 0755) that is missing: a/b/c
 * creates a and a/b, a/b/c/ creates a/b/c too. 0 when all exist afterwards; -1 (reported)
 * when one cannot be created, or a prefix is not a directory or not readable and
 * searchable; -1 without a report for a NULL or empty path. */
int create_parent_dir(const char *path);
/* Creates the directory path with its missing parents (trailing "/" ignored). 0 when it
 * exists afterwards, -1 otherwise. NULL or "" creates nothing and gives 0. */
int create_dir(const char *path);
/* Flushes the directory at path (its entries: names created, renamed or removed in it) to
 * disk. 0, or -1 (reported at DEBUG). */
int sync_dir(const char *path);

/* fts comparison: descending byte order of entry names (b's name against a's). */
int dir_cmp(const FTSENT **a, const FTSENT **b);
/* fts comparison: ascending byte order of entry names. */
int dir_cmp_rev(const FTSENT **a, const FTSENT **b);

/* True when path (symbolic links followed) is a directory, resp. a regular file, and
 * access(path, mode) allows it. A missing path, a wrong type or a refused mode is false,
 * with a DEBUG or ERROR report; NULL or "" is false without one. */
bool check_dir(const char *path, int mode);
bool check_file(const char *path, int mode);

/* Removes the directory tree at path; symbolic links inside are removed as links. 1 when
 * the tree is gone, 0 otherwise (path not a usable directory, or its last rmdir failed).
 * Entries that vanish meanwhile are no error; other failures are reported and skipped. */
int remove_dir(const char *path);

/* The 16 raw MD5 bytes of the file's content into sum (PANIC when sum is NULL). 1 on
 * success; 0 when path is not a readable regular file or reading it fails (sum untouched). */
int file_md5sum(unsigned char *sum, const char *path);

/* The running executable's directory, followed by "/" and path unless path is NULL or "".
 * New heap string the caller frees; NULL (reported) when the executable cannot be resolved
 * or lies in "/". */
char *get_workdir(const char *path);

/* True when no regular file below path has a whole name that strptime parses with name_pat
 * (any file matches an empty pattern). A missing or unusable directory, or a failed walk,
 * gives false. */
bool dir_empty(const char *path, const char *name_pat);
/* Deletes the regular files below path whose whole name parses with name_pat, except, when
 * ts > 0, those whose time (UTC) is ts or later. Unlink failures are reported and skipped.
 * 0, or -1 when path is unusable or the walk fails. PANIC for an empty path or pattern. */
int dir_delete_matching(const char *path, const char *name_pat, time_t ts);
/* Calls cb (with arg) for every regular file below path. 0 after the whole walk; -1 when
 * path is unusable, the walk fails or a callback returns non-zero. PANIC for an empty path. */
int dir_traverse(const char *path, dir_traverse_cb *cb);
int dir_traverse_arg(const char *path, dir_traverse_arg_cb *cb, void *arg);

/* A name of a directory with its type as readdir tells it (a DT_ value, DT_UNKNOWN when the
 * file system does not tell). */
struct DirName {
    std::string name;
    unsigned char type;
};
/* The names of the directory open at fd (the descriptor stays the caller's and may be read
 * again), without "." and "..", into names in the order of every walk of the program
 * (`dir_cmp`: descending byte order). true, or false with errno set when the directory cannot
 * be read. For walks that go through directory descriptors. */
bool dir_names(int fd, std::vector<DirName> &names);
/* Calls each(name, type) for every name of the directory open at fd (the descriptor stays the
 * caller's and may be read again) but "." and "..", in the order the file system lists them:
 * one listing, nothing copied or sorted; type as in DirName. each answers true to go on.
 * true after the listing (also when each ended it), or false with errno set when the
 * directory cannot be read. */
bool dir_each(int fd, const std::function<bool(const char *name, unsigned char type)> &each);

/* The mark in the name of every temporary file this program creates: "<name>" TEMP_MARK
 * followed by six random letters or digits. No one else chooses such a name, so a file left
 * by a run that was cut short can be recognised as this program's own. */
#define TEMP_MARK ".halvesta-tmp."

/* True when name (a base name) is what temp_file_create gives: it ends with TEMP_MARK and
 * six letters or digits. */
bool temp_file_name(const char *name);

/*
 * C++ helpers for modules that walk trees or hash content themselves.
 */

/* One fts walk of a single root with the program's order (`dir_cmp`) and FTS_NOCHDIR |
 * FTS_PHYSICAL plus `extra_options`. Closed when the object goes away. */
/* Owner of an open fts walk, closed with it. */
using FtsPtr = std::unique_ptr<FTS, Releaser<fts_close>>;

class FsWalk {
public:
    explicit FsWalk(const char *root, int extra_options = 0);
    ~FsWalk();
    FsWalk(const FsWalk &) = delete;
    FsWalk &operator=(const FsWalk &) = delete;

    /* False when fts_open failed (errno tells why). */
    bool is_open() const { return fts_ != nullptr; }
    /* Next entry, or NULL at the end (errno 0) or on failure (errno non-zero). */
    FTSENT *next();

private:
    CharPtr root_;
    FtsPtr fts_;
    bool started_ = false;
};

/* Creates a new, empty temporary file for target: "<target>.halvesta-tmp.XXXXXX" in target's
 * directory, mode 0600, opened read-write with close-on-exec. Like every mkstemp name it is
 * made with O_CREAT | O_EXCL, so an existing file or symbolic link under that name is never
 * opened or changed. The descriptor, with the new path in path, or -1 with errno set (not
 * reported; path untouched). PANIC for an empty target. */
int temp_file_create(const std::string &target, std::string &path);

/* As temp_file_create, for the file `name` of the directory dir_fd (a base name, no "/"):
 * "<name>.halvesta-tmp.XXXXXX" is created there with O_CREAT | O_EXCL | O_NOFOLLOW, mode
 * 0600, read-write and close-on-exec, its base name put in tmp_name. For writing below a
 * directory reached by descriptor, so that no link on the way is followed. The descriptor, or
 * -1 with errno set (not reported; tmp_name untouched). PANIC for an empty name. */
int temp_file_create_at(int dir_fd, const std::string &name, std::string &tmp_name);
/* As temp_file_create_at, for a new directory: "<name>.halvesta-tmp.XXXXXX" made in dir_fd
 * with mode 0 (only root may enter it), its base name put in tmp_name. 0, or -1 with errno set
 * (not reported; tmp_name untouched). PANIC for an empty name. */
int temp_dir_create_at(int dir_fd, const std::string &name, std::string &tmp_name);
/* Removes the directory `name` of dir_fd when it is one that temp_dir_create_at made and that
 * a run cut short left there: a temporary name (temp_file_name), a directory of this user of
 * mode 0 (a set-group-ID bit from its parent aside), empty, last modified before `before` (the
 * start of this process: a directory made since may be on its way into place). The directory
 * removed is the one so checked, through a descriptor of it, while its name still leads to it.
 * 1 when it was removed, 0 when it is no such directory (it stays), -1 with errno set when it
 * could not be looked at or removed (not reported). */
int temp_dir_remove_stale_at(int dir_fd, const char *name, const struct timespec &before);
/* A scratch file that never has a name: made unnamed in the directory dir_fd (O_TMPFILE, mode
 * 0600, read-write, close-on-exec) where the file system allows, else an unnamed memory file
 * (memfd_create, close-on-exec; `name` is its label in /proc). The directory may be writable
 * by another account: nothing in it is ever named, so nothing of root's can be renamed away and
 * left there. The descriptor, or -1 with errno set (not reported). */
int scratch_file_create_at(int dir_fd, const std::string &name);

/* Opens path with flags (an access mode, optionally O_APPEND), creating it with mode when
 * missing, as a regular file of this user only: a symbolic link under that name is never
 * followed (ELOOP), and anything else, or another user's file, is refused (EPERM). For files
 * kept in directories other accounts may write. The descriptor (close-on-exec), or -1 with
 * errno set; nothing is reported. */
int own_file_open(const char *path, int flags, mode_t mode);

/* An owned file descriptor: closed when the holder goes away or takes another one. Moves, never
 * copies. Not thread-safe: one holder belongs to one thread at a time. */
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    /* The descriptor (still owned), or -1 when none is held. */
    int get() const { return fd_; }
    /* Hands the descriptor over to the caller, who closes it; the holder is empty after. */
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    /* Closes the held descriptor (its result unchecked) and takes fd. */
    void reset(int fd = -1);
    /* Closes the held descriptor: close()'s result, 0 when none was held. The holder is empty
     * after, whatever close() gave. */
    int close();

private:
    int fd_;
};

/* Writes all len bytes of buf to fd, a write interrupted by a signal before it wrote anything
 * tried again. With `stop`, it is asked before each write and a non-zero answer ends the loop
 * with ECANCELED. 0, or the errno of the write that failed (EIO for one that wrote nothing);
 * errno itself is left as the last write set it, and nothing is reported. */
int write_all(int fd, const void *buf, size_t len, int (*stop)(void) = nullptr);

/* Reads up to n bytes of fd, fewer only at its end, a read interrupted by a signal tried
 * again. The count, or -1 with errno set; nothing is reported. */
ssize_t read_full(int fd, void *buf, size_t n);

/* A stream written into an empty file from its start, its blocks of zeros left as holes: a
 * copy or a restore allocates no more than the data it holds. write as write_all; finish sets
 * the file's length to what was written (a stream that ends in zeros) and rewinds it. 0, or an
 * errno value. */
class HoleWriter {
public:
    explicit HoleWriter(int fd) : fd_(fd) {}
    int write(const void *buf, size_t len);
    int finish();

private:
    int fd_;
    off_t at_ = 0;
};

/* read_full over any source: next(buf, size) answers as read(2) does. */
template <class Next>
ssize_t read_full_from(Next next, void *buf, size_t n) {
    char *p = static_cast<char *>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t r = next(p + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

/* Streaming MD5 digest. PANIC when the digest context cannot be created. */
class Md5 {
public:
    static constexpr size_t SIZE = 16;
    Md5();
    ~Md5();
    Md5(const Md5 &) = delete;
    Md5 &operator=(const Md5 &) = delete;

    /* false when the update failed. */
    bool update(const void *data, size_t len);
    /* Writes the 16 digest bytes; false when finishing failed. Call once. */
    bool final(unsigned char *sum);

private:
    struct evp_md_ctx_st *ctx_;
};

/* Streaming SHA-256 digest, as the manifests of archives compare contents by (collision-resistant
 * where MD5 is not). PANIC when the digest context cannot be created. */
class Sha256 {
public:
    static constexpr size_t SIZE = 32;
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    /* false when the update failed. */
    bool update(const void *data, size_t len);
    /* The 32 raw digest bytes, or "" when finishing failed. Call once. */
    std::string final();
    /* The digest of what was added so far, the digest going on; "" when it failed. */
    std::string so_far() const;

private:
    struct evp_md_ctx_st *ctx_;
};

/* Feeds md5 with what read(buf, size) gives (a count, 0 at the end, -1 on failure) up to the
 * end. false when a read or an update failed. */
template <class Read>
bool md5_feed(Md5 &md5, Read read) {
    char buf[8192];
    for (;;) {
        ssize_t n = read(buf, sizeof(buf));
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!md5.update(buf, static_cast<size_t>(n)))
            return false;
    }
}

#endif /* __LIBZORV_FS_H__ */
