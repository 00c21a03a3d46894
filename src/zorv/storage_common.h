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

#include <stdio.h>
#include <sys/stat.h>

#include <memory>

#include "fs.h"
#include "log.h"
#include "thread.h"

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

/* The local file an upload sends: open for reading, its size and the MD5 digest of its
 * content. */
struct upload_source {
    std::unique_ptr<FILE, int (*)(FILE *)> file{nullptr, fclose};
    off_t size = 0;
    unsigned char md5[16] = {};
};

namespace {

/* Fills src for the local file fpath. 0 on success; -1 after a DEBUG report: "File '%s' does
 * not exist!", or the failed stat, open or digest with the system error. Defined here so the
 * reports carry the calling driver's module name. */
inline int upload_source_open(upload_source &src, const char *fpath) {
    struct stat st;
    if (stat(fpath, &st) != 0) {
        if (errno == ENOENT)
            log_debug("File '%s' does not exist!", fpath);
        else
            log_debug_error("stat() failed on file '%s'", fpath);
        return -1;
    }
    src.file.reset(fopen(fpath, "rb"));
    if (!src.file) {
        log_debug_error("Couldn't open file '%s' for reading", fpath);
        return -1;
    }
    if (file_md5sum(src.md5, fpath) != 1) {
        log_debug_error("Couldn't calculate MD5 sum of file '%s'", fpath);
        return -1;
    }
    src.size = st.st_size;
    return 0;
}

} // namespace

#endif /* __ZORV_STORAGE_COMMON_H__ */
