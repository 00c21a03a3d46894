/*
 * The remote storage front: kind lookup, dispatch to the FTP/SFTP and cloud drivers through
 * one table of their entry points, and the piped download.
 */
#define MODULE "Storage"

#include "storage.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>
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
    List *(*dir_names)(void *cfg, const char *path); /* NULL: the driver has no directories */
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
    Untyped<ftp_store_dir_names>::call,
    Untyped<ftp_store_download>::call,
    Untyped<ftp_store_delete>::call,
    Untyped<ftp_store_shutdown>::call,
    ftp_store_pipe_download,
};
const Driver gcs_driver = {
    Untyped<gcloud_store_list>::call,
    Untyped<gcloud_store_upload_fd>::call,
    Untyped<gcloud_store_get_file_info>::call,
    nullptr,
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
    StoreType type = StoreFTP;
    const Driver *driver = nullptr;
    void *cfg = nullptr; /* the driver's settings record: FTPconf for StoreFTP and StoreSFTP, GCSconf for StoreGCS */
    /* The entries of the directories store_stands listed, by directory ("sw1/2024/01/"),
     * kept up to date with this Store's own uploads; whatever else this Store does to a
     * directory drops its entry. */
    std::map<std::string, std::set<std::string>> listed;
};

namespace {

/* A remote path split into its directory (up to and including the last '/', "" when none)
 * and its name. */
std::pair<std::string, std::string> dir_and_name(const char *path) {
    while (*path == '/')
        path++;
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return {std::string(), path};
    return {std::string(path, static_cast<size_t>(slash - path + 1)), slash + 1};
}

const char aside_suffix[] = ".old";

} // namespace

Store *store_init(const struct pgsql_conf *pg_db, const char *cfg_uuid) {
    log_assert(pg_db != NULL);
    log_assert(!zstr(cfg_uuid));

    PgConnPtr conn(pgsql_connect(pg_db));
    if (!conn)
        return nullptr;
    Store *db = new Store();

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
    delete db;
    return nullptr;
}

StoreType store_get_type(const Store *db) {
    log_assert(db != NULL);
    return db->type;
}

List *store_list(Store *db, DataCmp cb, const char *arg) {
    log_assert(db != NULL);
    log_assert(cb != NULL);
    db->listed.clear(); /* a listing puts back what interrupted uploads left aside */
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
    log_assert(!zstr(upload_path));
    const int rc = db->driver->upload_fd(db->cfg, fd, label, upload_path);
    const auto [dir, name] = dir_and_name(upload_path);
    auto listed = db->listed.find(dir);
    if (listed != db->listed.end() && rc == 0)
        listed->second.insert(name);
    else if (listed != db->listed.end())
        db->listed.erase(listed);
    return rc;
}

int store_get_file_info(Store *db, const char *path, off_t *fsize) {
    log_assert(db != NULL);
    return db->driver->get_file_info(db->cfg, path, fsize);
}

int store_stands(Store *db, const char *path) {
    log_assert(db != NULL);
    log_assert(!zstr(path));
    if (db->driver->dir_names == nullptr) {
        if (db->driver->get_file_info(db->cfg, path, nullptr) == 0)
            return 1;
        const bool absent = errno == ENOENT;
        errno = 0;
        return absent ? 0 : -1;
    }
    const auto [dir, name] = dir_and_name(path);
    const std::string aside = name + aside_suffix;
    auto listed = db->listed.find(dir);
    /* A pair left aside is put back by a fresh listing, so that it can be read. */
    if (listed == db->listed.end() || (listed->second.count(name) == 0 && listed->second.count(aside) != 0)) {
        ListPtr names(db->driver->dir_names(db->cfg, path));
        if (!names)
            return -1;
        std::set<std::string> entries;
        for (size_t i = 0; i < list_len(names.get()); i++)
            entries.insert(static_cast<const char *>(list_get(names.get(), i)));
        listed = db->listed.insert_or_assign(dir, std::move(entries)).first;
    }
    return listed->second.count(name) != 0 || listed->second.count(aside) != 0 ? 1 : 0;
}

int store_download(Store *db, const char *path, int out_fd) {
    log_assert(db != NULL);
    return db->driver->download(db->cfg, path, out_fd);
}

int store_delete(Store *db, const char *path) {
    log_assert(db != NULL);
    log_assert(!zstr(path));
    db->listed.erase(dir_and_name(path).first);
    return db->driver->remove(db->cfg, path);
}

void store_shutdown(Store *db) {
    if (db == nullptr)
        return;
    db->driver->shutdown(db->cfg);
    delete db;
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
