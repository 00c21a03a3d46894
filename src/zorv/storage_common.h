/*
 * What the storage front and every storage driver agree on: the listing filter a driver calls
 * for each remote entry (DataCmp), and the piped download, in which a driver's pipe body runs
 * on a thread of its own and streams a remote file into the write end of a pipe while a reader
 * consumes the other end.
 *
 * The piped-download record (struct pipe_ctl) is opaque: a driver's pipe body reaches it only
 * through pipe_ctl_get_args and pipe_ctl_set_error, and the reader through pipe_ctl_get_error.
 * The front creates it (pipe_ctl_create), records the thread it starts (pipe_ctl_set_thread)
 * and ends it by joining that thread, shutting the storage down and calling pipe_ctl_destroy.
 */
#ifndef __ZORV_STORAGE_COMMON_H__
#define __ZORV_STORAGE_COMMON_H__

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "fs.h"
#include "log.h"
#include "thread.h"
#include "xstring.h"

/* Listing filter. `lvl` 0, 1, 2 ...: `path` is one bare entry name of a directory listing
 * (level 0 an entry of the work directory, level 1 an entry of a directory entered at level 0,
 * and so on); `lvl` -1: `path` is a whole object path relative to the work directory.
 * Answers 1 for a wanted file (its relative path goes on the result list), 0 for a directory
 * to descend into (only the directory walks descend) and any other value to skip the entry;
 * an empty name must get an answer other than 0 and 1. */
typedef int (*DataCmp)(long lvl, const char *path, const char *arg);

/* What a piped-download thread needs. */
struct pipe_args {
    void *store; /* the driver's settings record (the storage's cfg) */
    char *path;  /* own copy of the remote path */
    int fd;      /* write end of the pipe the remote file is streamed into */
};

struct pipe_ctl;
struct store;

/* The error flag: 0 while the stream is complete, 1 once the download failed. Read under the
 * record's mutex; safe from any thread. A NULL record is fatal. */
int pipe_ctl_get_error(struct pipe_ctl *ctl);
/* Marks the download failed (the flag never goes back to 0). A NULL record is fatal. */
void pipe_ctl_set_error(struct pipe_ctl *ctl);
/* The record's own arguments (valid until pipe_ctl_destroy). A NULL record is fatal. */
struct pipe_args *pipe_ctl_get_args(struct pipe_ctl *ctl);
/* libcurl write callback of the pipe bodies, the record as userdata: writes the whole chunk
 * into the record's pipe. size * nmemb, or 0 (libcurl then ends the transfer) when the write
 * fails, a stop has been requested, or pipe_ctl_abort gave up on a reader that stopped
 * reading. */
size_t pipe_ctl_write(char *ptr, size_t size, size_t nmemb, void *ctl);
/* Makes every write of the record fail from now on, also one that waits for the reader, so
 * that the download thread ends even when nobody reads the pipe any more. Any thread. */
void pipe_ctl_abort(struct pipe_ctl *ctl);

/* New record: error 0, the storage `db` (owned by the record from now on, but released by the
 * front, see above), args.store = cfg, args.path = own copy of path, args.fd = fd (switched to
 * non-blocking by the first pipe_ctl_write, which waits for it together with pipe_ctl_abort).
 * Running out of memory or a mutex or wake-up descriptor that cannot be made is fatal. */
struct pipe_ctl *pipe_ctl_create(struct store *db, void *cfg, const char *path, int fd);
void pipe_ctl_set_thread(struct pipe_ctl *ctl, threadinfo *thread);
threadinfo *pipe_ctl_get_thread(struct pipe_ctl *ctl);
struct store *pipe_ctl_get_store(struct pipe_ctl *ctl);
/* Frees the record, its path copy and its mutex; neither joins the thread nor touches the
 * storage. NULL is ignored. */
void pipe_ctl_destroy(struct pipe_ctl *ctl);

/* ---- the local side of a driver's upload ---- */

/* The local file an upload sends. Its size, its MD5 digest and the bytes a transfer sends are
 * all read from the one descriptor fd, with pread (the descriptor's own offset never moves), so
 * that they describe one file even when its path is replaced meanwhile. */
struct upload_source {
    Fd own;                 /* fd when upload_source_open opened it by path; empty otherwise */
    int fd = -1;            /* the regular file read (the caller's unless held by `own`) */
    const char *label = ""; /* names the file in reports; the caller's text */
    off_t size = 0;         /* from the fstat of fd: the bytes a transfer sends */
    off_t offset = 0;       /* next byte upload_source_read reads; set it to 0 before a transfer */
    unsigned char md5[16] = {};
};

/* Up to n bytes of src's file from offset `at`, never beyond its size, a read interrupted by
 * a signal tried again: the count (0 only at its size), or -1 with errno set (ENODATA when the
 * file ended before its size). Nothing is reported. */
inline ssize_t upload_source_pread(const upload_source &src, void *buf, size_t n, off_t at) {
    size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(n), src.size - at));
    if (want == 0)
        return 0;
    ssize_t got;
    do
        got = pread(src.fd, buf, want, at);
    while (got < 0 && errno == EINTR);
    if (got == 0)
        errno = ENODATA;
    return got == 0 ? -1 : got;
}

/* libcurl read callback of an upload, the upload_source as userdata: the next bytes from its
 * offset, never beyond its size; 0 once size bytes have gone. Aborts the transfer, after a
 * DEBUG report, when a read fails or the file ends before its size, and once a stop has been
 * requested. */
size_t upload_source_read(char *ptr, size_t size, size_t nmemb, void *src);

namespace {

/* Opens the local file fpath for an upload, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC: a
 * symbolic link in its place is refused, never followed, and a FIFO does not hold the open.
 * The descriptor (the caller closes it), or -1 after a DEBUG report: "File '%s' does not
 * exist!", "File '%s' is not a regular file" (a link) or the failed open with the system error.
 * Defined here, as upload_source_open, so the reports carry the calling module's name. */
inline int upload_file_open(const char *fpath) {
    int fd = open(fpath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    if (errno == ENOENT)
        log_debug("File '%s' does not exist!", fpath);
    else if (errno == ELOOP)
        log_debug_error("File '%s' is not a regular file", fpath);
    else
        log_debug_error("Couldn't open file '%s' for reading", fpath);
    return -1;
}

/* Fills src from the open descriptor fd, which stays the caller's: refuses anything but a
 * regular file, takes the size from fstat and digests that many bytes from offset 0. `label`
 * (NULL reads as "") names the file in reports. 0 on success; -1 after a DEBUG report: "File
 * '%s' is not a regular file", or the failed fstat or digest. */
inline int upload_source_open(upload_source &src, int fd, const char *label) {
    src.fd = fd;
    src.label = cstr(label);
    src.offset = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        log_debug_error("fstat() failed on file '%s'", src.label);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        log_debug("File '%s' is not a regular file", src.label);
        return -1;
    }
    src.size = st.st_size;
    Md5 md5;
    off_t at = 0;
    bool read_ok = md5_feed(md5, [&](void *buf, size_t n) -> ssize_t {
        ssize_t got = upload_source_pread(src, buf, n, at);
        if (got > 0)
            at += got;
        return got;
    });
    if (!read_ok || !md5.final(src.md5)) {
        log_debug_error("Couldn't calculate MD5 sum of file '%s'", src.label);
        return -1;
    }
    return 0;
}

/* Fills src for the local file fpath: upload_file_open, then upload_source_open on that
 * descriptor, which src then holds. 0, or -1 after the DEBUG report of the step that failed. */
inline int upload_source_open(upload_source &src, const char *fpath) {
    src.own.reset(upload_file_open(fpath));
    if (src.own.get() < 0)
        return -1;
    return upload_source_open(src, src.own.get(), fpath);
}

} // namespace

#endif /* __ZORV_STORAGE_COMMON_H__ */
