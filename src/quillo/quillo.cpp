#define MODULE "Quillo"

#include "log.h"

#include "quillo.h"

#include <errno.h>
#include <fts.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "config.h"
#include "daemon.h"
#include "fs.h"
#include "sqlite.h"
#include "storage.h"
#include "xstring.h"

/* ==========================================================================================
 * Shared helpers of the index passes
 * ======================================================================================== */

namespace {

/* unique_ptr deleter that calls a C release function. */
template <auto Release>
struct Releaser {
    template <class T>
    void operator()(T *p) const {
        Release(p);
    }
};
using StrBufPtr = std::unique_ptr<StrBuf, Releaser<strbuf_destroy>>;
using ListPtr = std::unique_ptr<List, Releaser<list_destroy>>;
using StorePtr = std::unique_ptr<Store, Releaser<store_shutdown>>;
using FtsPtr = std::unique_ptr<FTS, Releaser<fts_close>>;

/* The read-write connection for one scope: borrowed at construction (get() is NULL once a
 * stop has been requested), given back by release() or at the end of the scope. */
class Borrowed {
public:
    Borrowed() : db_(sqlite_open()) {}
    ~Borrowed() { release(); }
    Borrowed(const Borrowed &) = delete;
    Borrowed &operator=(const Borrowed &) = delete;
    sqlite3 *get() const { return db_; }
    void release() {
        if (db_ != nullptr)
            sqlite_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3 *db_;
};

/* One transaction on a held connection: rolled back at the end of the scope unless
 * committed. Declare it after the Borrowed it runs on, so the rollback comes first. */
class Transaction {
public:
    explicit Transaction(sqlite3 *db) : db_(db) {}
    ~Transaction() { rollback(); }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    int begin() {
        if (sqlite_begin_transaction(db_) != 0)
            return -1;
        open_ = true;
        return 0;
    }
    /* 0 once committed; -1 after a failed commit, the transaction then rolled back. */
    int commit() {
        if (sqlite_end_transaction(db_) != 0) {
            rollback();
            return -1;
        }
        open_ = false;
        return 0;
    }
    void rollback() {
        if (open_)
            sqlite_rollback_transaction(db_);
        open_ = false;
    }

private:
    sqlite3 *db_;
    bool open_ = false;
};

/* Runs one statement to completion on a held connection. 0, or -1 (reported at DEBUG). */
int run_statement(sqlite3 *db, const StrBuf *cmd, std::initializer_list<const char *> args) {
    SqliteStmtPtr stmt(sqlite_prepare_args(db, cmd, args));
    if (!stmt)
        return -1;
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        log_debug("SQLite statement '%s' failed: %s", cmd->str, sqlite3_errmsg(db));
        return -1;
    }
    return 0;
}

/* Borrows the connection for one statement. 0, or -1 (also when none is lent). */
int run_borrowed(const StrBuf *cmd, std::initializer_list<const char *> args) {
    Borrowed db;
    if (db.get() == nullptr)
        return -1;
    return run_statement(db.get(), cmd, args);
}

/* Borrows the connection and runs work(db) as one transaction. 0 once work gave 0 and the
 * commit succeeded; -1 when no connection is lent (a stop), or begin, work or commit failed,
 * the transaction then rolled back: a failed commit never passes for success and never
 * leaves the shared connection inside an open transaction. */
template <class Work>
int in_transaction(Work work) {
    Borrowed db;
    if (db.get() == nullptr)
        return -1;
    Transaction txn(db.get());
    if (txn.begin() != 0 || work(db.get()) != 0)
        return -1;
    return txn.commit();
}

/* What the remote passes read from the settings: the storage ids and the PostgreSQL
 * settings (owned by the application configuration). */
struct StoreSettings {
    std::string cdr_store;
    std::string pcap_store;
    const struct pgsql_conf *pg_cfg = nullptr;

    const std::string &store(DataType type) const { return type == DATA_CDR ? cdr_store : pcap_store; }
};

/* Copies the settings the remote passes need. false when no settings are published yet
 * (reported): guessing "no storage" then would drop every remote row. */
bool read_store_settings(StoreSettings &out) {
    struct config *conf = config_get();
    if (conf == nullptr) {
        log_debug("No service settings available!");
        return false;
    }
    out.cdr_store = cstr(conf->cdr_store_uuid);
    out.pcap_store = cstr(conf->pcap_store_uuid);
    out.pg_cfg = conf->pg_cfg;
    config_release(conf);
    return true;
}

/* The time of `text` when it is exactly what the strftime template `tmpl` prints for that
 * time in UTC, and the time's day starts after the epoch (the index admits no day 0); -1
 * otherwise. strptime alone accepts blanks before numbers, unpadded fields and trailing
 * text, and the later fields overwrite the earlier ones, so a name whose directories carry
 * another date would parse: printing the time back catches all of these. */
time_t parse_exact(const char *text, const char *tmpl) {
    struct tm tm = {};
    const char *end = strptime(text, tmpl, &tm);
    if (end == nullptr || *end != '\0')
        return -1;
    time_t t = timegm(&tm);
    if (t < 86400)
        return -1;
    struct tm back;
    if (gmtime_r(&t, &back) == nullptr)
        return -1;
    char buf[64];
    size_t n = strftime(buf, sizeof(buf), tmpl, &back);
    if (n == 0 || strcmp(buf, text) != 0)
        return -1;
    return t;
}

/* Files a pass passed over: each reported at DEBUG as it is met, the count and the first
 * one at WARNING when the pass ends, so foreign files in a tree or a listing are seen once
 * per pass without a line per file at the default level. */
class SkipReport {
public:
    void add(const char *path) {
        if (count_++ == 0)
            first_ = path;
    }
    long count() const { return count_; }
    const std::string &first() const { return first_; }

private:
    long count_ = 0;
    std::string first_;
};

/* One walk of the directory `root` inside a pass: fts without changing directory, without a
 * stat of each file, never following links, each directory's entries newest name first.
 * visit(fts, entry) sees every entry and answers 0 to go on or -1 to end the walk. 0 after a
 * complete walk; -1 when a stop ended it (not reported), when the walk could not start or
 * failed (reported at DEBUG, `word` naming the data type) or when visit failed. */
template <class Visit>
int walk_dir(const std::string &root, const char *word, Visit visit) {
    char *roots[] = {const_cast<char *>(root.c_str()), nullptr};
    errno = 0;
    FtsPtr fts(fts_open(roots, FTS_NOCHDIR | FTS_NOSTAT | FTS_PHYSICAL, dir_cmp));
    if (!fts) {
        log_debug_error("Couldn't traverse %s directory '%s'!", word, root.c_str());
        return -1;
    }
    for (;;) {
        if (is_killed())
            return -1;
        errno = 0;
        FTSENT *ent = fts_read(fts.get());
        if (ent == nullptr)
            break;
        if (visit(fts.get(), ent) != 0)
            return -1;
    }
    if (errno != 0) {
        log_debug_error("Couldn't process all files in %s directory '%s'", word, root.c_str());
        return -1;
    }
    return 0;
}

/* The end of every mark-and-sweep pass over local (1) or remote (0) rows, after a
 * successful mark: the sweep when the pass was complete (rc 0), the reset in every case.
 * Neither failure changes the pass's result rc, which is returned. */
int end_pass(int local, const struct switch_conf *swi, DataType type, int rc) {
    const char *word = data_types[type];
    if (rc == 0 && db_delete_missing(local, swi->uuid, type) != 0) {
        if (local)
            log_debug("Couldn't remove missing %s files for swicth '%s' from the database!", word, swi->uuid);
        else
            log_err("Couldn't remove missing remote %s files for swicth '%s' from the database!", word, swi->uuid);
    }
    if (db_set_upd_status(local, swi->uuid, type, 1) != 0) {
        if (local)
            log_debug("Couldn't reset files status for switch '%s'!", swi->uuid);
        else
            log_err("Couldn't reset remote files status for switch '%s'!", swi->uuid);
    }
    return rc;
}

} // namespace

/* ==========================================================================================
 * File index: row primitives, storages, local re-index
 * ======================================================================================== */

namespace {

const char *const storages_add_sql = "INSERT OR IGNORE INTO storage_connections (uuid) VALUES (?), (?)";
const char *const storages_drop_sql = "DELETE FROM storage_connections WHERE uuid NOT IN (?, ?)";
const char *const upd_status_tmpl =
    "UPDATE %s SET updated = %s WHERE index_id IN (SELECT id FROM data_index WHERE switch_uuid = ? AND type = '%s')";
const char *const delete_missing_tmpl = "DELETE FROM %s WHERE updated = false AND index_id IN (SELECT id FROM "
                                        "data_index WHERE switch_uuid = ? AND type = '%s')";
const char *const local_day_tmpl = "INSERT OR IGNORE INTO data_index (switch_uuid, type, ts) VALUES (?, '%s', %ld);";
const char *const local_file_tmpl =
    "INSERT OR %s INTO local_files (index_id, path, compressed, updated) VALUES ( (SELECT id FROM data_index WHERE "
    "ts = %ld AND type = '%s' AND switch_uuid = ?), ?, %s, %s);";
const char *const remote_day_tmpl = "INSERT OR IGNORE INTO data_index (switch_uuid, type, ts) VALUES (?, '%s', %ld)";
const char *const remote_file_tmpl =
    "INSERT OR REPLACE INTO remote_files (id, index_id, storage_uuid, path, updated) VALUES (COALESCE((SELECT id "
    "FROM remote_files WHERE storage_uuid = ? AND path = ?), NULL), (SELECT id FROM data_index WHERE ts = %ld AND "
    "type = '%s' AND switch_uuid = ?), ?, ?, %s)";

/* One local layout below a switch's data directory, as a strftime/strptime template of the
 * part after "dir/". */
struct LocalKind {
    const char *tmpl;
    int compressed;
};

/* Per type: the raw minute file, then the archive. */
const LocalKind local_kinds[2][2] = {
    {{"%Y/%m/%d/%H/%Y%m%d%H%M.cdr", 0}, {"%Y/%m/%d.tar.gz", 1}},
    {{"%Y%m%d/%Y%m%d%H%M.pcap", 0}, {"%Y%m%d/%Y%m%d%H%M.pcap.gz", 1}},
};

/* The data directory of a type, without trailing '/' (empty when unset or "/"). */
std::string switch_dir(const struct switch_conf *swi, DataType type) {
    const char *dir = type == DATA_CDR ? swi->cdr_dir : swi->pcap_dir;
    return std::string(cstr(dir), path_len(dir));
}

/* Creates the day row of (switch, type, day) when missing, with the statement template
 * tmpl printed into cmd. 0 or -1. */
int insert_day_row(sqlite3 *db, StrBuf *cmd, const char *tmpl, const char *switch_uuid, DataType type, long day) {
    strbuf_sprintf(cmd, tmpl, data_types[type], day);
    return run_statement(db, cmd, {switch_uuid});
}

/* Which local kind `path` is, below `dir` (no trailing '/'): its time in *ts and the kind,
 * or NULL when it is none. The directory is compared as text, never used as a template. */
const LocalKind *local_kind_of(const std::string &dir, DataType type, const char *path, time_t *ts) {
    if (strncmp(path, dir.c_str(), dir.size()) != 0 || path[dir.size()] != '/')
        return nullptr;
    const char *tail = path + dir.size() + 1;
    for (const LocalKind &kind : local_kinds[type]) {
        time_t t = parse_exact(tail, kind.tmpl);
        if (t > 0) {
            *ts = t;
            return &kind;
        }
    }
    return nullptr;
}

/* The walk of one local pass, inside its transaction. 0, or -1 (reported unless a stop
 * ended it). */
int reindex_local_walk(sqlite3 *db, const struct switch_conf *swi, DataType type, const std::string &dir) {
    const char *word = data_types[type];
    SkipReport skipped;
    int rc = walk_dir(dir, word, [&](FTS *, FTSENT *ent) {
        switch (ent->fts_info) {
        case FTS_F:
        case FTS_NSOK:
            break;
        case FTS_DNR:
        case FTS_ERR:
        case FTS_NS:
            /* The pass goes on: the rows of what cannot be read are swept and come back with
             * the first pass that can read it again. */
            errno = ent->fts_errno;
            log_warn("Couldn't read '%s' in %s directory of switch '%s'", ent->fts_path, word, swi->name);
            return 0;
        default:
            return 0;
        }
        time_t ts;
        const LocalKind *kind = local_kind_of(dir, type, ent->fts_path, &ts);
        if (kind == nullptr) {
            log_debug("Skipping '%s': not a %s data file name", ent->fts_path, word);
            skipped.add(ent->fts_path);
            return 0;
        }
        if (db_local_insert(db, swi->uuid, type, ts, ent->fts_path, kind->compressed, 1) == 0)
            return 0;
        if (kind->compressed)
            log_debug("Couldn't insert compressed %s file '%s' into the database!", word, ent->fts_path);
        else
            log_debug("Couldn't insert %s file '%s' into the database!", word, ent->fts_path);
        return -1;
    });
    if (rc == 0 && skipped.count() > 0)
        log_warn("Left %ld files alone in %s directory '%s' of switch '%s' that are no %s data files, such as '%s'",
                 skipped.count(), word, dir.c_str(), swi->name, word, skipped.first().c_str());
    return rc;
}

} // namespace

int db_update_storages(void) {
    StoreSettings settings;
    if (!read_store_settings(settings))
        return -1;
    Borrowed db;
    if (db.get() == nullptr)
        return -1;
    StrBufPtr cmd(strbuf_init(storages_add_sql));
    if (run_statement(db.get(), cmd.get(), {settings.cdr_store.c_str(), settings.pcap_store.c_str()}) != 0)
        return -1;
    strbuf_sprintf(cmd.get(), "%s", storages_drop_sql);
    return run_statement(db.get(), cmd.get(), {settings.cdr_store.c_str(), settings.pcap_store.c_str()});
}

int db_set_upd_status(int local, const char *switch_uuid, DataType type, int reset) {
    log_assert(!zstr(switch_uuid));
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), upd_status_tmpl, local ? "local_files" : "remote_files", reset ? "NULL" : "false",
                   data_types[type]);
    return run_borrowed(cmd.get(), {switch_uuid});
}

int db_delete_missing(int local, const char *switch_uuid, DataType type) {
    log_assert(!zstr(switch_uuid));
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), delete_missing_tmpl, local ? "local_files" : "remote_files", data_types[type]);
    return run_borrowed(cmd.get(), {switch_uuid});
}

int db_local_insert(sqlite3 *db, const char *switch_uuid, DataType type, time_t ts, const char *path,
                    int compressed, int updated) {
    log_assert(db != NULL);
    log_assert(!zstr(switch_uuid));
    log_assert(ts > 0);
    log_assert(!zstr(path));
    long day = (long)(ts - ts % 86400);
    StrBufPtr cmd(strbuf_create());
    if (insert_day_row(db, cmd.get(), local_day_tmpl, switch_uuid, type, day) != 0)
        return -1;
    strbuf_sprintf(cmd.get(), local_file_tmpl, updated ? "REPLACE" : "IGNORE", day, data_types[type],
                   compressed ? "true" : "NULL", updated ? "true" : "NULL");
    return run_statement(db, cmd.get(), {switch_uuid, path});
}

int db_remote_insert(sqlite3 *db, const char *switch_uuid, DataType type, time_t ts, const char *path, int updated,
                     const char *store_uuid) {
    log_assert(db != NULL);
    log_assert(!zstr(switch_uuid));
    log_assert(ts > 0);
    log_assert(!zstr(path));
    log_assert(!zstr(store_uuid));
    long day = (long)(ts - ts % 86400);
    StrBufPtr cmd(strbuf_create());
    if (insert_day_row(db, cmd.get(), remote_day_tmpl, switch_uuid, type, day) != 0)
        return -1;
    strbuf_sprintf(cmd.get(), remote_file_tmpl, day, data_types[type], updated ? "true" : "NULL");
    return run_statement(db, cmd.get(), {store_uuid, path, switch_uuid, store_uuid, path});
}

int reindex_local_switch(struct switch_conf *swi, DataType type) {
    log_assert(swi != NULL);
    if (db_local_set_upd_status(swi->uuid, type, 0) != 0) {
        log_debug("Couldn't update files status for switch '%s'!", swi->uuid);
        return -1;
    }
    std::string dir = switch_dir(swi, type);
    int rc = 0;
    if (!dir.empty())
        rc = in_transaction([&](sqlite3 *db) { return reindex_local_walk(db, swi, type, dir); });
    return end_pass(1, swi, type, rc);
}

/* ==========================================================================================
 * Per-minute indexing
 * ======================================================================================== */

namespace {

/* The directory that holds the minute files of `minute` and the name template of its
 * files: the CDR hour directory or the PCAP day directory. */
struct MinuteDir {
    std::string path;
    const char *name_tmpl;
    time_t span; /* seconds the directory covers: a file's time must lie in it */
};

MinuteDir minute_dir(const struct switch_conf *swi, DataType type, time_t minute) {
    struct tm tm;
    gmtime_r(&minute, &tm);
    std::string dir = switch_dir(swi, type);
    char buf[64];
    if (type == DATA_CDR) {
        snprintf(buf, sizeof(buf), "/%d/%02d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
        return {dir + buf, "%Y%m%d%H%M.cdr", 3600};
    }
    snprintf(buf, sizeof(buf), "/%d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return {dir + buf, "%Y%m%d%H%M.pcap", 86400};
}

/* Walks one minute directory inside the caller's transaction. 0, or -1 (reported unless a
 * stop ended it). */
int populate_walk(sqlite3 *db, const struct switch_conf *swi, DataType type, const MinuteDir &dir, time_t minute) {
    const char *word = data_types[type];
    const time_t first = minute - minute % dir.span;
    return walk_dir(dir.path, word, [&](FTS *fts, FTSENT *ent) {
        if (ent->fts_level != 1)
            return 0;
        if (ent->fts_info == FTS_D) {
            fts_set(fts, ent, FTS_SKIP); /* only the directory's own files count */
            return 0;
        }
        if (ent->fts_info != FTS_F && ent->fts_info != FTS_NSOK)
            return 0;
        /* Only files whose name puts them in this very directory: one that carries another
         * hour or day would be archived and deleted with the wrong day. */
        time_t ts = parse_exact(ent->fts_name, dir.name_tmpl);
        if (ts <= 0 || ts < first || ts >= first + dir.span) {
            log_debug("Skipping '%s': not a %s minute file of this directory", ent->fts_path, word);
            return 0;
        }
        if (db_local_insert(db, swi->uuid, type, ts, ent->fts_path, 0, 0) == 0)
            return 0;
        log_debug("Couldn't insert %s file '%s' into the database!", word, ent->fts_path);
        return -1;
    });
}

} // namespace

int db_populate_switch(struct switch_conf *swi, DataType type, time_t now) {
    log_assert(swi != NULL);
    MinuteDir dir = minute_dir(swi, type, now);
    struct stat st;
    if (stat(dir.path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            log_debug_error("stat() failed on path '%s'!", dir.path.c_str());
        errno = 0;
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        log_debug("'%s' is not a directory!", dir.path.c_str());
        return -1;
    }
    return in_transaction([&](sqlite3 *db) { return populate_walk(db, swi, type, dir, now); });
}

int db_populate(time_t now) {
    log_assert(now > 0);
    ListPtr list(switch_list());
    if (!list) {
        log_debug("Couldn't retrieve list of switches!");
        return -1;
    }
    time_t minute = now - now % 60 - 60;
    size_t n = list_len(list.get());
    for (size_t i = 0; i < n && !is_killed(); i++) {
        struct switch_conf *swi = (struct switch_conf *)list_get(list.get(), (long)i);
        if (db_populate_switch(swi, DATA_CDR, minute) != 0) {
            if (!is_killed())
                log_debug("Failed to re-index recent CDR data for switch '%s'!", swi->uuid);
            continue;
        }
        if (db_populate_switch(swi, DATA_PCAP, minute) != 0 && !is_killed())
            log_debug("Failed to re-index recent PCAP data for switch '%s'!", swi->uuid);
    }
    return 0;
}

/* ==========================================================================================
 * Remote re-index
 * ======================================================================================== */

namespace {

/* Remote day archives below "name/": CDR, then PCAP. */
const char *const remote_tmpls[2] = {"%Y/%m/%d.tar.gz", "%Y/%m/%Y%m%d.tar"};

/* The time of a listed object path of the switch `name` (no trailing '/') with the layout
 * `tmpl` below "name/", or -1. The name is compared as text, never used as a template. */
time_t remote_path_time(const std::string &name, const char *path, const char *tmpl) {
    if (strncmp(path, name.c_str(), name.size()) != 0 || path[name.size()] != '/')
        return -1;
    return parse_exact(path + name.size() + 1, tmpl);
}

/* The switch name as remote paths begin with it: no trailing '/'. */
std::string remote_name(const struct switch_conf *swi) { return std::string(cstr(swi->name), path_len(swi->name)); }

/* Which listing a remote pass reads and how its rows are written. */
struct RemotePass {
    const char *word;                     /* "cdr", "pcap" or "backup" in messages */
    const char *tmpl;                     /* layout below "name/" */
    bool hourly;                          /* backup_files rather than remote_files */
    List *(*list)(Store *, const char *); /* the storage front's listing */
};

/* Writes the row of one listed path on the held connection. 0, or -1 (reported). */
int remote_row_insert(sqlite3 *db, const struct switch_conf *swi, DataType type, const RemotePass &pass, time_t ts,
                      const char *path, const std::string &store) {
    if (pass.hourly) {
        if (db_backup_insert(db, swi, ts, path, store.c_str(), 1) == 0)
            return 0;
        log_debug("Couldn't insert temporary backup file '%s' into the database!", path);
        return -1;
    }
    if (db_remote_insert(db, swi->uuid, type, ts, path, 1, store.c_str()) == 0)
        return 0;
    log_err("Couldn't insert remote %s file '%s' in the database!", pass.word, path);
    return -1;
}

/* Inserts every parsable path of `list` in one transaction. 0, or -1 after a rollback
 * (reported unless a stop ended it). */
int remote_insert_listing(const struct switch_conf *swi, DataType type, const RemotePass &pass, List *list,
                          const std::string &store) {
    log_debug_verbose("Start sqlite transaction");
    std::string name = remote_name(swi);
    SkipReport skipped;
    int rc = in_transaction([&](sqlite3 *db) {
        log_debug_verbose("Insert new %s files", pass.word);
        size_t n = list_len(list);
        for (size_t i = 0; i < n && !is_killed(); i++) {
            const char *path = cstr((const char *)list_get(list, (long)i));
            time_t ts = remote_path_time(name, path, pass.tmpl);
            if (ts <= 0) {
                if (pass.hourly)
                    log_debug("Couldn't parse remote backup file path '%s'!", path);
                else
                    log_debug("Couldn't parse remote %s file '%s'!", pass.word, path);
                skipped.add(path);
                continue;
            }
            if (remote_row_insert(db, swi, type, pass, ts, path, store) != 0)
                return -1;
        }
        if (is_killed())
            return -1;
        log_debug_verbose("Commit the sqlite transaction");
        return 0;
    });
    if (rc != 0)
        return -1;
    if (skipped.count() > 0)
        log_warn("Left %ld remote %s files of switch '%s' alone whose names could not be parsed, such as '%s'",
                 skipped.count(), pass.word, swi->name, skipped.first().c_str());
    return 0;
}

/* Lists the pass's objects of the switch and indexes them. 0 (an empty listing indexes
 * nothing), or -1 when the listing or the insert failed. A failed listing never reads as an
 * empty one: that would sweep every row. */
int remote_list_and_insert(Store *store, const std::string &store_uuid, const struct switch_conf *swi, DataType type,
                           const RemotePass &pass) {
    log_debug_verbose("List remote %s files", pass.word);
    std::string name = remote_name(swi);
    ListPtr list(pass.list(store, name.c_str()));
    if (!list) {
        if (!is_killed()) {
            if (pass.hourly)
                log_debug("Couldn't list remote backup files!");
            else
                log_err("Couldn't list remote files!");
        }
        return -1;
    }
    if (list_len(list.get()) == 0)
        return 0;
    return remote_insert_listing(swi, type, pass, list.get(), store_uuid);
}

} // namespace

int reindex_remote_switch(const struct switch_conf *swi, DataType type) {
    log_assert(swi != NULL);
    const char *word = data_types[type];
    log_debug_verbose("Mark all %s files as outdated", word);
    if (db_remote_set_upd_status(swi->uuid, type, 0) != 0) {
        log_debug("Couldn't update files status for switch '%s'!", swi->uuid);
        return -1;
    }
    const RemotePass pass = {word, remote_tmpls[type], false, type == DATA_CDR ? store_list_cdr : store_list_pcap};
    int rc = 0;
    StoreSettings settings;
    if (!read_store_settings(settings)) {
        rc = -1;
    } else {
        log_debug_verbose("Initialize remote storage");
        const std::string &store_uuid = settings.store(type);
        if (!store_uuid.empty()) {
            StorePtr store(store_init(settings.pg_cfg, store_uuid.c_str()));
            rc = store ? remote_list_and_insert(store.get(), store_uuid, swi, type, pass) : -1;
        }
    }
    return end_pass(0, swi, type, rc);
}

/* ==========================================================================================
 * Full re-index
 * ======================================================================================== */

namespace {

/* One step of the full re-index of a switch. */
struct ReindexStep {
    int (*run)(struct switch_conf *swi);
    bool remote; /* a failure while a stop is requested ends the run quietly with 0 */
};

int reindex_step_local_cdr(struct switch_conf *swi) { return reindex_local_switch(swi, DATA_CDR); }
int reindex_step_local_pcap(struct switch_conf *swi) { return reindex_local_switch(swi, DATA_PCAP); }
int reindex_step_remote_cdr(struct switch_conf *swi) { return reindex_remote_switch(swi, DATA_CDR); }
int reindex_step_remote_pcap(struct switch_conf *swi) { return reindex_remote_switch(swi, DATA_PCAP); }

/* The five steps of one switch: 0, 1 when a stop ended a remote step, -1 on failure
 * (reported). */
int reindex_switch(struct switch_conf *swi) {
    static const ReindexStep steps[] = {
        {reindex_step_local_cdr, false},  {reindex_step_local_pcap, false},   {reindex_step_remote_cdr, true},
        {reindex_step_remote_pcap, true}, {db_backup_reindex_switch, true},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        const char *name = swi->name, *uuid = swi->uuid;
        switch (i) {
        case 0: log_debug("Re-indexing CDR files of switch '%s' (%s)", name, uuid); break;
        case 1: log_debug("Re-indexing PCAP files of switch '%s' (%s)", name, uuid); break;
        case 2: log_debug("Re-indexing remote CDR files of switch '%s' (%s)", name, uuid); break;
        case 3: log_debug("Re-indexing remote PCAP files of switch '%s' (%s)", name, uuid); break;
        default: log_debug("Re-indexing temporary CDR backup files of switch '%s' (%s)", name, uuid); break;
        }
        if (steps[i].run(swi) == 0)
            continue;
        if (steps[i].remote && is_killed())
            return 1;
        switch (i) {
        case 0: log_err("Failed to re-index local CDR files for switch '%s'!", uuid); break;
        case 1: log_err("Failed to re-index local PCAP files for switch '%s'!", uuid); break;
        case 2: log_err("Failed to re-index remote CDR files for switch '%s'!", uuid); break;
        case 3: log_err("Failed to re-index remote PCAP files for switch '%s'!", uuid); break;
        default: log_err("Failed to re-index remote backup files for switch '%s'!", uuid); break;
        }
        return -1;
    }
    return 0;
}

} // namespace

int db_reindex(void) {
    ListPtr list(switch_list());
    if (!list) {
        log_err("Couldn't retrieve list of switches!");
        return -1;
    }
    size_t n = list_len(list.get());
    for (size_t i = 0; i < n && !is_killed(); i++) {
        int rc = reindex_switch((struct switch_conf *)list_get(list.get(), (long)i));
        if (rc < 0)
            return -1;
        if (rc > 0)
            break;
    }
    return 0;
}

/* ==========================================================================================
 * Hourly CDR backup rows
 * ======================================================================================== */

namespace {

const char *const backup_insert_tmpl =
    "INSERT OR REPLACE INTO backup_files (id, switch_uuid, storage_uuid, ts, path, updated) VALUES (COALESCE((SELECT "
    "id FROM backup_files WHERE switch_uuid = ? AND storage_uuid = ? AND path = ?), NULL), ?, ?, %ld, ?, %s)";
const char *const backup_upd_status_tmpl =
    "UPDATE backup_files SET updated = %s WHERE switch_uuid = ? AND storage_uuid = ?";
const char *const backup_delete_missing_sql =
    "DELETE FROM backup_files WHERE switch_uuid = ? AND storage_uuid = ? AND updated = false";

/* Hourly CDR archives below "name/". */
const char *const backup_tmpl = "%Y/%m/%d/%H.tar.gz";

} // namespace

int db_backup_insert(sqlite3 *db, const struct switch_conf *swi, time_t ts, const char *path, const char *store_uuid,
                     int upd) {
    log_assert(db != NULL);
    log_assert(swi != NULL);
    log_assert(ts > 0);
    log_assert(!zstr(path));
    log_assert(!zstr(store_uuid));
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), backup_insert_tmpl, (long)(ts - ts % 3600), upd ? "true" : "NULL");
    const char *uuid = cstr(swi->uuid);
    return run_statement(db, cmd.get(), {uuid, store_uuid, path, uuid, store_uuid, path});
}

int db_backup_set_upd_status(const struct switch_conf *swi, const char *store_uuid, int reset) {
    log_assert(swi != NULL);
    log_assert(!zstr(store_uuid));
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), backup_upd_status_tmpl, reset ? "NULL" : "false");
    return run_borrowed(cmd.get(), {cstr(swi->uuid), store_uuid});
}

int db_backup_delete_missing(const struct switch_conf *swi, const char *store_uuid) {
    log_assert(swi != NULL);
    log_assert(!zstr(store_uuid));
    StrBufPtr cmd(strbuf_init(backup_delete_missing_sql));
    return run_borrowed(cmd.get(), {cstr(swi->uuid), store_uuid});
}

int db_backup_reindex_switch(struct switch_conf *swi) {
    log_assert(swi != NULL);
    StoreSettings settings;
    if (!read_store_settings(settings))
        return -1;
    const std::string &store_uuid = settings.cdr_store;
    if (store_uuid.empty())
        return 0;
    StorePtr store(store_init(settings.pg_cfg, store_uuid.c_str()));
    if (!store) {
        log_debug("Couldn't configure remote storage!");
        return -1;
    }
    int rc = -1;
    if (db_backup_set_upd_status(swi, store_uuid.c_str(), 0) != 0) {
        log_debug("Couldn't mark entries for update!");
    } else {
        const RemotePass pass = {"backup", backup_tmpl, true, store_list_backup_cdr};
        rc = remote_list_and_insert(store.get(), store_uuid, swi, DATA_CDR, pass);
        if (rc == 0 && db_backup_delete_missing(swi, store_uuid.c_str()) != 0)
            log_debug("Couldn't delete missing entries!");
    }
    if (db_backup_set_upd_status(swi, store_uuid.c_str(), 1) != 0)
        log_debug("Couldn't reset DB update status!");
    return rc;
}
