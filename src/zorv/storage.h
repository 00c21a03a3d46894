/*
 * The remote storage front: the one door through which the service reaches a remote storage.
 * A storage is known by its uuid; the front reads its kind ("ftp", "sftp" or "gcloud") from
 * zorv_cloud_storages, lets the matching driver read its own settings, and forwards every
 * operation to that driver unchanged. It also owns the three listing filters that recognise
 * the service's remote archive names (switch/YYYY/MM/DD.tar.gz, switch/YYYY/MM/DD/HH.tar.gz,
 * switch/YYYY/MM/YYYYMMDD.tar) and the piped download, which streams a remote file into a
 * pipe from a thread of its own.
 *
 * Paths are relative to the storage's work directory, without a leading '/'.
 *
 * Thread-safety: a Store is used by one thread at a time (each remote task opens its own);
 * during a piped download only the download thread uses it, until pipe_ctl_shutdown.
 */
#ifndef __ZORV_STORAGE_H__
#define __ZORV_STORAGE_H__

#include <sys/types.h>

#include "list.h"
#include "storage_common.h"

#define STORAGES_TABLE "zorv_cloud_storages"

struct pgsql_conf;

typedef enum StoreType {
    StoreFTP = 0,
    StoreSFTP = 1,
    StoreGCS = 2,
} StoreType;

typedef struct store Store;

/* Opens the storage cfg_uuid: one stand-alone PostgreSQL connection for the kind and the
 * driver's settings, closed before returning. The new Store (owning the driver's settings),
 * or NULL after the reason has been logged. A NULL pg_db or an empty uuid is fatal. */
Store *store_init(const struct pgsql_conf *pg_db, const char *cfg_uuid);
/* The storage's kind. A NULL Store is fatal. */
StoreType store_get_type(const Store *db);

/* The driver's listing with cb and arg passed through: a new List of relative paths (items
 * malloc'ed, destructor free) owned by the caller, or NULL when the listing failed (never a
 * shorter list). A NULL Store or filter is fatal. */
List *store_list(Store *db, DataCmp cb, const char *arg);
/* The switch's daily CDR archives, hourly CDR archives and daily PCAP archives. */
List *store_list_cdr(Store *db, const char *switch_name);
List *store_list_backup_cdr(Store *db, const char *switch_name);
List *store_list_pcap(Store *db, const char *switch_name);

/* Sends the local file fpath to upload_path: fpath is opened once (a symbolic link or anything
 * else but a regular file is refused and nothing is sent) and that descriptor goes to
 * store_upload_fd. 0, or -1. */
int store_upload(Store *db, const char *fpath, const char *upload_path);
/* Sends the content of the open regular file fd (read from offset 0; the descriptor stays the
 * caller's and is not closed) to upload_path, as store_upload does; `label` names the file in
 * reports. The size, the MD5 digest and the bytes sent all come from fd.
 *
 * Every driver's upload is a verified one, and callers rely on it: 0 means that the object at
 * upload_path now holds exactly the bytes of fd, so a caller records what the object holds
 * without reading it back itself; -1 means the caller may count on nothing new there (what
 * stood at upload_path before is left as it was: by ftp and sftp always, by gcloud unless the
 * provider took the content and only its answer was lost). What each driver checks:
 *   ftp, sftp  the object and its MD5 companion "<object>.md5.txt" (16 raw digest bytes) go
 *              under temporary names; the companion is read back and compared byte for byte,
 *              the object read back whole and its MD5 compared with fd's; only then are both
 *              renamed into place (an existing pair is moved aside until the new one is in).
 *   gcloud     a resumable upload that declares fd's size and MD5 digest; the provider
 *              refuses content whose MD5 differs, and only its final 200 or 201 answer counts.
 *              There is no read-back.
 * 0, or -1. */
int store_upload_fd(Store *db, int fd, const char *label, const char *upload_path);
/* The remote size in *fsize (unless fsize is NULL). 0, or -1: with errno ENOENT when the
 * storage answered that no object stands at path, any other errno when whether one does is
 * unknown (the storage could not be reached, refused the query, ...). */
int store_get_file_info(Store *db, const char *path, off_t *fsize);
/* Whether an object stands at path, as the storage shows it: 1, 0 when the storage showed
 * that none does, -1 when that is unknown. A pair that an interrupted FTP or
 * SFTP upload left aside ("<path>.old", nothing in its place) stands too: it is put back
 * first where it can be. FTP and SFTP answer from the name-only listing of path's directory
 * (absent only when that listing, or a parent's for a directory that is not there, was read
 * without the name); the Store keeps that listing for later questions about the same
 * directory, adds its own uploads to it and drops it when it does anything else there. The
 * cloud answers from the size query (absent: the provider's "no such object"). */
int store_stands(Store *db, const char *path);
/* Writes the remote file into out_fd (seekable) and verifies it; with FTP and SFTP a pair
 * that an interrupted upload left aside, nothing in its place, is put back and read, as
 * store_stands puts it back. 0, or -1. */
int store_download(Store *db, const char *path, int out_fd);
/* Removes the remote file. 0 once it is gone (also when it was gone before), or -1. */
int store_delete(Store *db, const char *path);
/* Releases the driver's settings and the Store. NULL is ignored. */
void store_shutdown(Store *db);
/* Owner of an opened storage, shut down with it. */
using StorePtr = std::unique_ptr<Store, Releaser<store_shutdown>>;

/* Starts a thread that streams path into out_fd (a pipe's write end, closed by the thread
 * when it ends). The Store belongs to the returned record from now on: the reader reads the
 * other end to its end, asks pipe_ctl_get_error (0: the stream is complete) and ends with
 * pipe_ctl_shutdown. A NULL Store or empty path is fatal. */
struct pipe_ctl *store_pipe_download(Store *db, const char *path, int out_fd);
/* Joins the download thread, shuts the Store down and frees the record. NULL is ignored. */
void pipe_ctl_shutdown(void *ctl);

#endif /* __ZORV_STORAGE_H__ */
