/*
 * Google Cloud Storage driver: keeps the service's archives as objects of one bucket through
 * the JSON API (version 1) over HTTPS. A storage is described by a row of the cloud settings
 * table; every request is preceded by a fresh OAuth 2.0 access token, obtained either with
 * an RS256-signed JWT of a service account or with a refresh token of an OAuth 2.0 client.
 * Objects are listed page by page, deleted, uploaded as resumable uploads that the provider
 * checks against the file's MD5 digest, sized, downloaded with an MD5 check and streamed
 * into a pipe.
 *
 * Paths given to the operations are relative to the storage's work directory (for example
 * sw1/2020/01/05.tar.gz); object names in request paths and queries are percent-encoded.
 *
 * Thread-safety: a record is used by one thread at a time; records of different storages
 * may be used on different threads at once. The endpoints record is process-wide and must
 * be set before any storage is used.
 */
#ifndef __ZORV_STORAGE_GCS_H__
#define __ZORV_STORAGE_GCS_H__

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#include <string>

#include "list.h"
#include "storage_common.h"

#define GCLOUD_CFG_TABLE "zorv_cloud_gcloud_cfg"

typedef struct gcs_conf GCSconf;
typedef struct pgsql_connection PQconn;

/* Listing filter (DataCmp, storage_common.h): this driver calls it with level -1 and each
 * object name relative to the work directory; only the answer 1 lists the name. */
typedef DataCmp DataCmpCb;

/* Module name written at the start of this driver's trace lines. */
extern const char gcs_ident[];

typedef enum gcs_auth_type {
    GCS_SERVICE = 0, /* service-account key, RS256-signed JWT-bearer grant */
    GCS_OAUTH2 = 1,  /* client id, client secret and refresh token */
} gcs_auth_type;

/* Reads the settings row of cfg_uuid through the open connection pg_conn (which the record
 * does not keep) and, for a service account, its JSON key. NULL after logging why. A NULL
 * connection or an empty uuid is fatal. */
GCSconf *gcloud_store_init(PQconn *pg_conn, const char *cfg_uuid);
/* Every object below the work directory that cb accepts, as a new list of heap strings
 * (relative names, destructor free) owned by the caller. NULL when any page cannot be
 * fetched or read: a listing is never returned shorter than the storage holds. */
List *gcloud_store_list(GCSconf *store, DataCmpCb cb, const char *arg);
/* Deletes one object. 0 once it is gone (also when it was gone before), or -1. */
int gcloud_store_delete(GCSconf *store, const char *path);
/* Uploads the local file fpath as ul_path; the provider refuses content whose MD5 differs
 * from the file's. The file is opened once; a symbolic link or anything else but a regular
 * file is refused. 0, or -1. */
int gcloud_store_upload(GCSconf *store, const char *fpath, const char *ul_path);
/* The same upload of the content of the open regular file fd, read from offset 0 (the
 * descriptor stays the caller's: neither closed nor moved); `label` names the file in
 * reports. The size, the digest and the bytes sent all come from fd. 0, or -1. */
int gcloud_store_upload_fd(GCSconf *store, int fd, const char *label, const char *ul_path);
/* The object's size in *fsize (when fsize is not NULL). 0 once the object was found (HTTP
 * 200): with the size read into *fsize, or *fsize untouched when the answer is not JSON or
 * holds no "size". -1 when the size it holds is unreadable or 0 (errno EIO), or when the object
 * was not found: errno ENOENT when the provider answered that no such object exists, any
 * other errno when the answer is unknown. */
int gcloud_store_get_file_info(GCSconf *store, const char *path, off_t *fsize);
/* Writes the object from offset 0 of out_fd (a seekable descriptor open for writing),
 * checks its MD5 against the one the provider sends and cuts the file to the length
 * received; up to three tries. 0, or -1. */
int gcloud_store_download(GCSconf *store, const char *path, int out_fd);
/* Thread body of a piped download: arg is the front's struct pipe_ctl. Streams the object
 * into the pipe's write end, marks the record failed unless the whole object arrived, and
 * always closes the descriptor. Returns NULL. */
void *gcloud_store_pipe_download(void *arg);
/* Releases the record. NULL is ignored. */
void gcloud_store_shutdown(GCSconf *store);

/* ---- provider endpoints ----
 * Where the driver sends its requests. The defaults are the provider's published
 * addresses; only code can change them (the tests point them at a local stand-in), never
 * a settings row or the environment. ca_file, when not empty, is the only certificate
 * authority trusted; certificate and host-name checks always stay on. */
struct gcs_endpoints {
    std::string token_uri;        /* JWT-bearer grant; also the JWT's audience */
    std::string legacy_token_uri; /* refresh-token grant */
    std::string api_host;         /* scheme and host of the JSON API */
    std::string upload_host;      /* scheme and host of the upload API */
    std::string ca_file;
};
/* Replaces the endpoints; NULL restores the defaults. */
void gcs_set_endpoints(const gcs_endpoints *ep);
gcs_endpoints gcs_get_endpoints(void);

/* ---- internals shared with the tests ---- */

/* A record built from values rather than a settings row (the work directory is normalised,
 * no key is read and nothing is checked); debug as the row's column. Never NULL. */
GCSconf *gcs_conf_create(gcs_auth_type auth_type, const char *cfg_uuid, const char *bucket,
                         const char *workdir, const char *email, const char *secret,
                         const char *token, long debug);
/* Frees the record and its strings. NULL is ignored. */
void gcs_conf_destroy(GCSconf *store);
/* Owner of a settings record, destroyed with it. */
using GcsConfPtr = std::unique_ptr<GCSconf, Releaser<gcs_conf_destroy>>;
gcs_auth_type gcs_conf_auth_type(const GCSconf *store);
/* The record's own strings (NULL when unset), valid until it is destroyed. */
const char *gcs_conf_bucket(const GCSconf *store);
const char *gcs_conf_workdir(const GCSconf *store);
const char *gcs_conf_email(const GCSconf *store);
const char *gcs_conf_secret(const GCSconf *store);

/* Takes "client_email" and "private_key" from the JSON key text (sz bytes) into the
 * record; a member that is missing or empty leaves the field as it was. 0 when the record
 * then has both, else -1 after an ERROR. */
int gcs_read_key(const char *str, size_t sz, GCSconf *store);
/* gcs_read_key over the first 16384 bytes of the file. -1 for an empty path (silently) or
 * an unreadable file. */
int gcs_read_keyfile(const char *keyfile, GCSconf *store);
/* The signed JWT (header.claims.signature, base64url) a service account presents at time
 * now. 0, or -1 after a DEBUG report. */
int gcs_build_assertion(const GCSconf *store, time_t now, std::string &assertion);
/* A fresh access token as the new heap line "Authorization: Bearer <token>" (free it), or
 * NULL after a DEBUG report. One request to the token endpoint per call. */
char *gcloud_oauth2_get_auth_header(GCSconf *store);
/* Reads one object-listing page (len bytes of JSON): the name of every object whose path
 * below workdir (NULL for none) cb accepts goes onto out as a heap copy of that relative
 * path, and the next page's token into next_token (empty on the last page). 0, or -1 after a
 * DEBUG report when the text is not a listing page (out may then hold some of its names). */
int gcs_read_page(const char *text, size_t len, const char *workdir, DataCmpCb cb, const char *arg, List *out,
                  std::string &next_token);
/* The line "Authorization: Bearer <token>" (heap, free it) built from the "access_token"
 * member of a token endpoint's JSON answer (len bytes), or NULL after a DEBUG report. */
char *gcs_read_token(const char *text, size_t len);
/* New heap copy of path with every byte outside A-Z a-z 0-9 - . _ ~ percent-encoded ("/"
 * becomes %2F). NULL for a NULL or empty path. */
char *gen_uri_path(const char *path);

#endif /* __ZORV_STORAGE_GCS_H__ */
