/*
 * The FTP and SFTP storage driver. One driver serves both protocols: a flag in its settings
 * record (read from zorv_cloud_ftp_cfg or zorv_cloud_sftp_cfg) chooses the protocol, the login
 * options and the form of the server commands. It lists a storage level by level with
 * name-only listings and a filter, uploads verified objects (an MD5 companion file
 * "<object>.md5.txt" holding the 16 raw digest bytes, a temporary name "<object>.temp", a
 * read-back of both, then the rename into place), answers size queries, downloads with a digest
 * check, streams piped downloads and deletes objects with their companion and the directories
 * the deletion leaves empty.
 *
 * Remote paths are relative to the storage's work directory (sw1/2020/01/05.tar.gz); leading
 * '/' characters are ignored. Each operation runs its requests on one libcurl handle, that is
 * on one connection with one login, and cleans it up before it returns; nothing stays open
 * between operations. SFTP host keys are
 * checked against a known_hosts file (the `known_hosts_path` column, else the effective
 * user's ~/.ssh/known_hosts); unknown or changed keys are refused.
 *
 * Thread-safety: a settings record is read-only after init and is used by the thread that
 * owns its storage; a piped download reads it from its own thread while the owner waits.
 * Every operation has its own handle and buffers. Failures are logged at DEBUG where found
 * (settings errors and refused host keys at ERROR) and returned as -1 or NULL; a stop request
 * (is_killed) makes the running transfer fail promptly.
 */
#ifndef __ZORV_STORAGE_FTP_H__
#define __ZORV_STORAGE_FTP_H__

#include <sys/types.h>

#include "storage_common.h"

#define FTP_CFG_TABLE "zorv_cloud_ftp_cfg"
#define SFTP_CFG_TABLE "zorv_cloud_sftp_cfg"

struct pgsql_connection;
struct List;

typedef struct ftp_conf FTPconf;
/* The listing filter, as DataCmp (storage_common.h). */
typedef DataCmp DataCmpCb;

/* ---- the storage front's entry points (the ftp_ and sftp_ forms differ only in protocol) --- */

/* Reads the storage's settings row (uuid) through the open connection. A NULL connection or an
 * empty uuid is fatal. Returns the new record, or NULL after an ERROR line giving the reason. */
FTPconf *ftp_store_init(struct pgsql_connection *pg_conn, const char *cfg_uuid);
FTPconf *sftp_store_init(struct pgsql_connection *pg_conn, const char *cfg_uuid);

/* Walks the storage from its work directory: at each level the filter is called with the
 * level, each entry name and `arg`; 1 puts "<dir><name>" on the list, 0 descends into the
 * entry. Returns a new List (items are malloc'ed relative paths, destructor free) in walk
 * order, or NULL when the walk could not complete: a stop request, an unreachable server, a
 * refused login, or a directory that exists but cannot be listed (also one its parent lists
 * that the server then answers as not there, unless a size query shows it to be a file: FTP
 * servers refuse a directory they cannot look into with the 550 of a missing one). A work
 * directory that does not exist yet gives an empty list. NULL store or filter is fatal. */
struct List *ftp_store_list(FTPconf *store, DataCmpCb cb, const char *arg);
struct List *sftp_store_list(FTPconf *store, DataCmpCb cb, const char *arg);

/* Uploads the local file fpath (opened once; a symbolic link or anything else but a regular
 * file is refused) to ul_path with its MD5 companion, both sent under temporary names, read
 * back and verified, then renamed into place (replacing an existing object and companion,
 * which are moved aside to "<object>.old" until the new pair is in place). 0 when
 * the object and its companion are in place and verified; -1 otherwise, in which case an
 * existing object and companion are left as they were. A pair that an interrupted upload left
 * aside is put back by the next upload of that object, by a listing whose filter takes
 * the object, and by a size query, a download or a piped download of the object, which then
 * read it in place; such a listing also removes a pair left aside beside an object that matches its
 * companion (it reads the object whole to check). A listing leaves the pair of an object alone
 * while an upload of that object runs in this process, and uploads of one object (any record
 * of the same storage) run one after the other: a second one waits for the first. */
int ftp_store_upload(FTPconf *store, const char *fpath, const char *ul_path);
int sftp_store_upload(FTPconf *store, const char *fpath, const char *ul_path);
/* The same upload of the content of the open regular file fd, read from offset 0 (the
 * descriptor stays the caller's: neither closed nor moved); `label` names the file in
 * reports. The size, the digest and the bytes sent all come from fd. */
int ftp_store_upload_fd(FTPconf *store, int fd, const char *label, const char *ul_path);
int sftp_store_upload_fd(FTPconf *store, int fd, const char *label, const char *ul_path);

/* Size of the remote file in *fsize (unless fsize is NULL): 0, or -1 (fsize untouched) with
 * errno ENOENT when no file stands at path, any other errno when the answer is unknown. The
 * size query changes into the file's directory and asks for the bare name; short of a size,
 * the name-only listing of that directory decides: ENOENT only when that listing (or the
 * listing of a parent, for a directory that is not there) was read without the name. A file
 * so listed gives 0 when fsize is NULL and -1 (errno EIO) otherwise (a server without SIZE). A pair left aside for the object (see
 * the upload) is put back and answered for. */
int ftp_store_get_file_info(FTPconf *store, const char *path, off_t *fsize);
int sftp_store_get_file_info(FTPconf *store, const char *path, off_t *fsize);
/* The entries of path's directory as the server's name-only listings show them: a new List of
 * names (malloc'ed, destructor free), empty when a parent's listing was read without the
 * directory, or NULL when no listing tells. A pair an interrupted upload left aside for the
 * object at path ("<name>.old", nothing in its place) is put back first, as a listing does.
 * NULL store or empty path is fatal. */
struct List *ftp_store_dir_names(FTPconf *store, const char *path);
struct List *sftp_store_dir_names(FTPconf *store, const char *path);

/* Downloads path into out_fd (a seekable descriptor, written from offset 0 and cut to the
 * file's length) and checks it against the companion digest, up to three tries; when they fail,
 * a pair left aside for the object (see the upload) is put back and read. 0 when the data
 * matches, else -1. */
int ftp_store_download(FTPconf *store, const char *path, int out_fd);
int sftp_store_download(FTPconf *store, const char *path, int out_fd);

/* Removes path and its companion, then the parent directories the removal left empty (never
 * the first path component). 0 once the object is gone (also when it was gone before), -1 when
 * it could not be removed or its absence could not be seen. */
int ftp_store_delete(FTPconf *store, const char *path);
int sftp_store_delete(FTPconf *store, const char *path);

/* Frees the record; NULL is ignored. */
void ftp_store_shutdown(FTPconf *store);
void sftp_store_shutdown(FTPconf *store);

/* Thread body of a piped download; `arg` is the struct pipe_ctl. Streams the remote file into
 * the record's descriptor without a digest check, sets the record's error flag on failure and
 * always closes the descriptor. An object not there whose pair was left aside (see the
 * upload) is put back and streamed. Returns NULL. */
void *ftp_store_pipe_download(void *arg);
void *sftp_store_pipe_download(void *arg);

/* ---- driver internals, declared for the tests ---- */

/* Settings record for either protocol (sftp 1 or 0); see ftp_store_init. */
FTPconf *ftp_init(int sftp, struct pgsql_connection *pg_conn, const char *cfg_uuid);
void ftp_conf_destroy(FTPconf *store);
/* Base URL ("<scheme>://<ip>:<port>/<work directory>") and work directory in normal form
 * (NULL when none), owned by the record. */
const char *ftp_conf_get_url(const FTPconf *store);
const char *ftp_conf_get_workdir(const FTPconf *store);

/* Server commands on the directory `dir` (relative to the work directory, NULL for the work
 * directory itself): rename `name` to `new_name`, remove the file `name`, remove the directory
 * `name`. 0 or -1; each logs its outcome at DEBUG. ftp_rename takes a whole remote path. */
int ftp_rename(FTPconf *store, const char *path, const char *new_name);
int ftp_remove_file(FTPconf *store, const char *dir, const char *file);
int ftp_rmdir(FTPconf *store, const char *dir, const char *name);

#endif /* __ZORV_STORAGE_FTP_H__ */
