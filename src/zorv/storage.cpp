/*
 * The remote storage front: kind lookup, dispatch to the FTP/SFTP and cloud drivers through
 * one table of their entry points, and the piped download.
 */
#define MODULE "Storage"

#include "storage.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "log.h"
#include "pgsql.h"
#include "storage_ftp.h"
#include "storage_gcs.h"
#include "switch_tree.h"
#include "thread.h"
#include "xstring.h"

namespace {

/* A driver's entry points with its settings record passed untyped. */
struct Driver {
    List *(*list)(void *cfg, DataCmp cb, const char *arg);
    int (*upload_fd)(void *cfg, int fd, const char *label, const char *upload_path);
    int (*get_file_info)(void *cfg, const char *path, off_t *fsize);
    int (*download)(void *cfg, const char *path, int out_fd);
    int (*remove)(void *cfg, const char *path);
    void (*shutdown)(void *cfg);
    void *(*pipe_body)(void *ctl);
};

/* Untyped form of a driver entry point taking its settings record first. */
template <auto Fn>
struct Untyped;
template <class Conf, class R, class... Args, R (*Fn)(Conf *, Args...)>
struct Untyped<Fn> {
    static R call(void *cfg, Args... args) { return Fn(static_cast<Conf *>(cfg), args...); }
};

/* FTP and SFTP share one driver: the protocol is a field of its settings record. */
const Driver ftp_driver = {
    Untyped<ftp_store_list>::call,
    Untyped<ftp_store_upload_fd>::call,
    Untyped<ftp_store_get_file_info>::call,
    Untyped<ftp_store_download>::call,
    Untyped<ftp_store_delete>::call,
    Untyped<ftp_store_shutdown>::call,
    ftp_store_pipe_download,
};
const Driver gcs_driver = {
    Untyped<gcloud_store_list>::call,
    Untyped<gcloud_store_upload_fd>::call,
    Untyped<gcloud_store_get_file_info>::call,
    Untyped<gcloud_store_download>::call,
    Untyped<gcloud_store_delete>::call,
    Untyped<gcloud_store_shutdown>::call,
    gcloud_store_pipe_download,
};

/* The storage kinds by the type word of their STORAGES_TABLE row. */
struct Kind {
    const char *word;
    StoreType type;
    void *(*init)(PQconn *conn, const char *cfg_uuid);
    const Driver *driver;
};
template <auto Init>
void *init_untyped(PQconn *conn, const char *cfg_uuid) {
    return Init(conn, cfg_uuid);
}
const Kind kinds[] = {
    {"ftp", StoreFTP, init_untyped<ftp_store_init>, &ftp_driver},
    {"sftp", StoreSFTP, init_untyped<sftp_store_init>, &ftp_driver},
    {"gcloud", StoreGCS, init_untyped<gcloud_store_init>, &gcs_driver},
};

} // namespace

struct store {
    StoreType type;
    const Driver *driver;
    void *cfg; /* the driver's settings record: FTPconf for StoreFTP and StoreSFTP, GCSconf for StoreGCS */
};

Store *store_init(const struct pgsql_conf *pg_db, const char *cfg_uuid) {
    log_assert(pg_db != NULL);
    log_assert(!zstr(cfg_uuid));

    PgConnPtr conn(pgsql_connect(pg_db));
    if (!conn)
        return nullptr;
    Store *db = static_cast<Store *>(calloc(1, sizeof(Store)));
    check_mem(db);

    if (pgsql_exec(conn.get(), "SELECT type FROM " STORAGES_TABLE " WHERE uuid = $1", cfg_uuid) == 0) {
        if (pgsql_ntuples(conn.get()) < 1) {
            log_debug("Couldn't find storage with uuid '%s' in " STORAGES_TABLE " table!", cfg_uuid);
        } else {
            CharPtr type(pgsql_get(conn.get(), 0, 0));
            const char *t = cstr(type.get());
            const Kind *kind = nullptr;
            for (const Kind &k : kinds)
                if (strcmp(t, k.word) == 0)
                    kind = &k;
            if (kind != nullptr) {
                db->type = kind->type;
                db->driver = kind->driver;
                db->cfg = kind->init(conn.get(), cfg_uuid);
            } else {
                log_debug("Unrecognized storage type '%s' read from " STORAGES_TABLE " table for uuid '%s'!", t,
                          cfg_uuid);
            }
        }
    }
    conn.reset();
    if (db->cfg != nullptr)
        return db;
    log_debug("Couldn't initialize remote storage '%s'", cfg_uuid);
    free(db);
    return nullptr;
}

StoreType store_get_type(const Store *db) {
    log_assert(db != NULL);
    return db->type;
}

List *store_list(Store *db, DataCmp cb, const char *arg) {
    log_assert(db != NULL);
    log_assert(cb != NULL);
    return db->driver->list(db->cfg, cb, arg);
}

List *store_list_cdr(Store *db, const char *switch_name) { return store_list(db, check_cdr, switch_name); }

List *store_list_backup_cdr(Store *db, const char *switch_name) {
    return store_list(db, check_hourly_cdr, switch_name);
}

List *store_list_pcap(Store *db, const char *switch_name) { return store_list(db, check_pcap, switch_name); }

int store_upload(Store *db, const char *fpath, const char *upload_path) {
    log_assert(db != NULL);
    log_assert(!zstr(fpath));
    Fd fd(upload_file_open(fpath));
    if (fd.get() < 0)
        return -1;
    return store_upload_fd(db, fd.get(), fpath, upload_path);
}

int store_upload_fd(Store *db, int fd, const char *label, const char *upload_path) {
    log_assert(db != NULL);
    return db->driver->upload_fd(db->cfg, fd, label, upload_path);
}

int store_get_file_info(Store *db, const char *path, off_t *fsize) {
    log_assert(db != NULL);
    return db->driver->get_file_info(db->cfg, path, fsize);
}

int store_download(Store *db, const char *path, int out_fd) {
    log_assert(db != NULL);
    return db->driver->download(db->cfg, path, out_fd);
}

int store_delete(Store *db, const char *path) {
    log_assert(db != NULL);
    return db->driver->remove(db->cfg, path);
}

void store_shutdown(Store *db) {
    if (db == nullptr)
        return;
    db->driver->shutdown(db->cfg);
    free(db);
}

struct pipe_ctl *store_pipe_download(Store *db, const char *path, int out_fd) {
    log_assert(db != NULL);
    log_assert(!zstr(path));
    struct pipe_ctl *ctl = pipe_ctl_create(db, db->cfg, path, out_fd);
    pipe_ctl_set_thread(ctl, thread_create(db->driver->pipe_body, ctl));
    return ctl;
}

void pipe_ctl_shutdown(void *arg) {
    struct pipe_ctl *ctl = static_cast<struct pipe_ctl *>(arg);
    if (ctl == nullptr)
        return;
    // A reader that stopped before the end would leave the thread waiting in a write for ever.
    pipe_ctl_abort(ctl);
    thread_join(pipe_ctl_get_thread(ctl));
    store_shutdown(pipe_ctl_get_store(ctl));
    pipe_ctl_destroy(ctl);
}
