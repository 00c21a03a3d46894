#define MODULE "Quillo"

#include "log.h"

#include "quillo.h"

#include <errno.h>
#include <fcntl.h>
#include <fts.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "daemon.h"
#include "fs.h"
#include "sqlite.h"
#include "storage.h"
#include "switch_tree.h"
#include "utils.h"
#include "xstring.h"

/* ==========================================================================================
 * Shared helpers of the index passes
 * ======================================================================================== */

namespace {

/* What the remote passes read from the settings: the storage ids and the PostgreSQL
 * settings (owned by the application configuration). */
struct StoreSettings {
    std::string cdr_store;
    std::string pcap_store;
    const struct pgsql_conf *pg_cfg = nullptr;
    bool unread = false; /* defaults that stand in for a settings row that could not be read */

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
    out.unread = conf->row_unread != 0;
    config_release(conf);
    return true;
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

/* The end of every mark-and-sweep pass over remote (local 0) rows, after a successful mark,
 * and of a failed local (1) pass: the sweep when the pass was complete (rc 0), the reset in
 * every case, each on a connection borrowed for it. Neither failure changes the pass's
 * result rc, which is returned. */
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
const char *const remote_day_tmpl = "INSERT OR IGNORE INTO data_index (switch_uuid, type, ts) VALUES (?, '%s', %ld)";
/* The remote rows of a switch and type on one storage, with their day and backup flag. */
const char *const remote_known_tmpl = "SELECT r.path, i.ts, i.has_backup FROM remote_files r, data_index i ON "
                                      "r.index_id = i.id WHERE r.storage_uuid = ? AND i.switch_uuid = ? AND i.type = "
                                      "'%s'";
const char *const remote_file_tmpl =
    "INSERT OR REPLACE INTO remote_files (id, index_id, storage_uuid, path, updated) VALUES (COALESCE((SELECT id "
    "FROM remote_files WHERE storage_uuid = ? AND path = ?), NULL), (SELECT id FROM data_index WHERE ts = %ld AND "
    "type = '%s' AND switch_uuid = ?), ?, ?, %s)";

/* What a local file's archived state is compared with: its size and modification time (ns). */
struct FileState {
    long long size = 0;
    long long mtime = 0;
    bool operator==(const FileState &) const = default;
};

/* Forgets what the verified remote archives hold of the switch's local files of that type
 * that have changed since, so their days become due again, and records local compressed
 * files made of archived files as archived themselves. Each file is looked at through the
 * switch's tree, relative to its directory. 0, or -1 (reported at DEBUG). */
int check_archived_files(const struct switch_conf *swi, DataType type);
struct ArchivedFile;
/* The second half of check_archived_files alone: local compressed files made of archived
 * files recorded as archived themselves. 0, or -1 (reported at DEBUG). */
int carry_archived_to_compressed(const struct switch_conf *swi, DataType type,
                                 const std::vector<ArchivedFile> *archived);

/* check_archived_files, its failure reported at ERROR (not when a stop caused it): what it
 * missed is found by the next call, and the clean-up examines every file itself before it
 * deletes it. With only_carry, carry_archived_to_compressed alone. 0, or -1. */
int check_archived_files_reported(const struct switch_conf *swi, DataType type, bool only_carry = false) {
    int rc = only_carry ? carry_archived_to_compressed(swi, type, nullptr) : check_archived_files(swi, type);
    if (rc != 0 && !is_killed())
        log_err("Couldn't compare local %s files of switch '%s' with their archived state!", data_types[type],
                swi->uuid);
    return rc;
}

/* The switches and types (by uuid) whose local files the re-index has just compared with
 * their archived state: the backup that follows it in the cycle does not compare them all
 * again. Each entry is taken by that backup, and dropped by a compression of the switch's
 * files of that type; a file that changes otherwise in between is found by the next
 * re-index, and the clean-up examines every file itself before it deletes it. A re-index
 * marks only when no compression of the switch and type began after it did (a requested
 * re-index may overlap the daily clean-up): each drop moves on the count of changes, which
 * the re-index takes at its start. Guarded by compared_mutex. */
std::mutex compared_mutex;
std::set<std::pair<std::string, int>> compared_by_reindex;
std::map<std::pair<std::string, int>, unsigned long> compare_changes;

/* Drops the mark of the switch and type; the count of changes after it. */
unsigned long unmark_compared(const struct switch_conf *swi, DataType type) {
    std::lock_guard<std::mutex> lock(compared_mutex);
    const auto key = std::make_pair(std::string(swi->uuid), (int)type);
    compared_by_reindex.erase(key);
    return ++compare_changes[key];
}

/* Marks the switch and type compared, unless a change was counted after `since`. */
void mark_compared(const struct switch_conf *swi, DataType type, unsigned long since) {
    std::lock_guard<std::mutex> lock(compared_mutex);
    const auto key = std::make_pair(std::string(swi->uuid), (int)type);
    if (compare_changes[key] == since)
        compared_by_reindex.insert(key);
}

/* Whether the re-index has compared them since the last call for them. */
bool take_compared(const struct switch_conf *swi, DataType type) {
    std::lock_guard<std::mutex> lock(compared_mutex);
    return compared_by_reindex.erase({swi->uuid, (int)type}) > 0;
}

/* For each switch and type (by uuid) whose clean-up has begun: the earliest day for which
 * a local row, a remote row or an archived state was written, or an archived state deleted,
 * since its last clean-up began; no entry while nothing was. Only such a write can give a
 * clean-up with the same limits work that the one before it did not do. Guarded by
 * written_mutex. */
std::mutex written_mutex;
std::map<std::pair<std::string, int>, long> written_since_cleanup;

/* Notes a write of the switch's rows of that type for `day` (0 when the day is not known). */
void note_written(const char *switch_uuid, DataType type, long day) {
    std::lock_guard<std::mutex> lock(written_mutex);
    auto [it, added] = written_since_cleanup.emplace(std::make_pair(std::string(switch_uuid), (int)type), day);
    if (!added && day < it->second)
        it->second = day;
}

/* The data directory of a type, without trailing '/' (empty when unset or "/"). */
std::string switch_dir(const struct switch_conf *swi, DataType type) {
    const char *dir = type == DATA_CDR ? swi->cdr_dir : swi->pcap_dir;
    return std::string(cstr(dir), path_len(dir));
}

/* Creates the day row of (switch, type, day) when missing, with the statement template
 * tmpl printed into cmd. 0 or -1. */
int insert_day_row(sqlite3 *db, StrBuf *cmd, const char *tmpl, const char *switch_uuid, DataType type, long day) {
    strbuf_sprintf(cmd, tmpl, data_types[type], day);
    return sqlite_run(db, cmd, {switch_uuid});
}

/* sqlite_run_each for a one-row statement whose only parameter is a row id of `ids`. */
int run_for_ids_on(sqlite3 *db, const char *sql, const std::vector<long long> &ids) {
    return sqlite_run_each(db, sql, ids, [](sqlite3_stmt *stmt, long long id) { sqlite_bind(stmt, 1, id); });
}

const char *const local_day_select_sql = "SELECT id FROM data_index WHERE switch_uuid = ?1 AND type = ?2 AND ts = ?3";
/* A re-index finds a file: its row is updated in place (same id) or made, flagged found. */
const char *const local_file_found_sql =
    "INSERT INTO local_files (index_id, path, compressed, updated) VALUES (?1, ?2, ?3, true) ON CONFLICT (path) DO "
    "UPDATE SET index_id = excluded.index_id, compressed = excluded.compressed, updated = true";
/* A re-index that compares with the rows it read first finds a file that has no row, or
 * another one: as above, but the row is left at rest, since the pass itself knows which rows
 * it found and no flag has to be reset afterwards. */
const char *const local_file_compared_sql =
    "INSERT INTO local_files (index_id, path, compressed, updated) VALUES (?1, ?2, ?3, NULL) ON CONFLICT (path) DO "
    "UPDATE SET index_id = excluded.index_id, compressed = excluded.compressed, updated = NULL";
/* Every other writer: an indexed file keeps its row as it is; a new row carries no flag. */
const char *const local_file_new_sql =
    "INSERT OR IGNORE INTO local_files (index_id, path, compressed, updated) VALUES (?1, ?2, ?3, NULL)";
/* The local rows of a switch and type, as a re-index compares them with what it finds. */
const char *const local_known_tmpl = "SELECT l.id, l.path, l.index_id, l.compressed FROM local_files l, data_index i "
                                     "ON l.index_id = i.id WHERE i.switch_uuid = ? AND i.type = '%s'";
const char *const local_delete_by_id_sql = "DELETE FROM local_files WHERE id = ?";

/* A local file row of one switch and type as a re-index pass read it before its walk, and
 * whether the walk found its file. */
struct KnownRow {
    sqlite3_int64 id = 0;
    sqlite3_int64 index_id = 0;
    bool compressed = false;
    bool seen = false;
};
/* The rows of a pass by path. */
using KnownRows = std::unordered_map<std::string, KnownRow>;

/* Writes local file rows on a held connection for the length of a pass (or of one insert):
 * its statements are prepared once and take their values bound, and the id of the day row
 * of (switch, type, day) is looked up, or the row made, once for a run of files of the same
 * day. `updated` chooses the re-index's rule or every other writer's (see the statements).
 * With `known`, the rows a re-index read before its walk: a file found as its row says (same
 * day, same compression flag) is marked seen there and its row is not written. */
class LocalRowWriter {
public:
    LocalRowWriter(sqlite3 *db, int updated, KnownRows *known = nullptr)
        : db_(db), updated_(updated), known_(known) {}

    /* 0, or -1 (reported at DEBUG). */
    int insert(const char *switch_uuid, DataType type, time_t ts, const char *path, int compressed) {
        long day = (long)(ts - ts % 86400);
        if (!file_) {
            file_.reset(sqlite_prepare_text(db_, known_ != nullptr ? local_file_compared_sql
                                                 : updated_      ? local_file_found_sql
                                                                 : local_file_new_sql));
            if (!file_)
                return -1;
        }
        sqlite3_int64 index_id = 0;
        if (day_id(switch_uuid, type, day, &index_id) != 0)
            return -1;
        if (known_ != nullptr) {
            auto row = known_->find(path);
            if (row != known_->end()) {
                row->second.seen = true;
                if (row->second.index_id == index_id && row->second.compressed == (compressed != 0))
                    return 0;
            }
        }
        note_written(switch_uuid, type, day);
        sqlite_bind(file_.get(), 1, index_id, path);
        if (compressed)
            sqlite_bind(file_.get(), 3, 1);
        return sqlite_step_done(file_.get());
    }

    /* After a rollback: a day row made since may be gone. */
    void forget() { last_valid_ = false; }

private:
    int day_id(const char *switch_uuid, DataType type, long day, sqlite3_int64 *id) {
        if (last_valid_ && last_day_ == day && last_type_ == type && last_uuid_ == switch_uuid) {
            *id = last_id_;
            return 0;
        }
        if (!day_select_) {
            day_select_.reset(sqlite_prepare_text(db_, local_day_select_sql));
            if (!day_select_)
                return -1;
        }
        int found = select_day(switch_uuid, type, day, id);
        if (found == 0) {
            StrBufPtr cmd(strbuf_create());
            if (insert_day_row(db_, cmd.get(), local_day_tmpl, switch_uuid, type, day) != 0)
                return -1;
            found = select_day(switch_uuid, type, day, id);
        }
        if (found <= 0) {
            if (found == 0)
                log_debug("No day row of switch '%s' for %s files of day %ld", switch_uuid, data_types[type], day);
            return -1;
        }
        last_uuid_ = switch_uuid;
        last_type_ = type;
        last_day_ = day;
        last_id_ = *id;
        last_valid_ = true;
        return 0;
    }

    /* 1 with *id set, 0 when the day has no row, -1 (reported at DEBUG). */
    int select_day(const char *switch_uuid, DataType type, long day, sqlite3_int64 *id) {
        sqlite3_stmt *stmt = day_select_.get();
        sqlite_bind(stmt, 1, switch_uuid, data_types[type], day);
        int rc = sqlite_step(stmt);
        if (rc == 1)
            *id = sqlite3_column_int64(stmt, 0);
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return rc;
    }

    sqlite3 *db_;
    int updated_;
    KnownRows *known_;
    SqliteStmtPtr file_;
    SqliteStmtPtr day_select_;
    bool last_valid_ = false;
    std::string last_uuid_;
    DataType last_type_ = DATA_CDR;
    long last_day_ = 0;
    sqlite3_int64 last_id_ = 0;
};

/* The walk of one local pass below `root` (the data directory of `tree` or a directory in
 * it), inside its transaction; rows are written with the re-index flag `updated`, and with
 * `known` only those of files not found as their rows say (see LocalRowWriter). Nothing is
 * followed through a link: a link named like a data file is reported with the other entries
 * so named that are no regular files, any other link by the tree. 0, or -1 (reported unless
 * a stop ended it). */
int reindex_local_walk(sqlite3 *db, const struct switch_conf *swi, DataType type, SwitchTree &tree,
                       const std::string &root, int updated, KnownRows *known = nullptr) {
    const char *word = data_types[type];
    const std::string &dir = tree.root();
    SkipReport skipped, foreign;
    LocalRowWriter rows(db, updated, known);
    /* The pass goes on past what cannot be read: the rows of what cannot be read are swept
     * and come back with the first pass that can read it again. */
    auto unreadable = [&](const std::string &path, int error) {
        errno = error;
        log_warn("Couldn't read '%s' in %s directory of switch '%s'", path.c_str(), word, swi->name);
    };
    if (!tree.is_open()) {
        unreadable(dir, errno);
        return 0;
    }
    int rc = tree.walk(root, [&](const SwitchTree::Entry &ent) {
        time_t ts;
        const LocalKind *kind = local_kind_of(dir, type, ent.path.c_str(), &ts);
        if (kind == nullptr) {
            if (ent.type == DT_LNK)
                tree.report_link(ent.path);
            log_debug("Skipping '%s': not a %s data file name", ent.path.c_str(), word);
            skipped.add(ent.path.c_str());
            return 0;
        }
        /* Only regular files are data: a link (or anything else) named like a data file is
         * never indexed, so no step archives through it, deletes it or waits for it. */
        if (ent.type != DT_REG) {
            log_debug("Skipping '%s': not a regular file", ent.path.c_str());
            foreign.add(ent.path.c_str());
            return 0;
        }
        if (rows.insert(swi->uuid, type, ts, ent.path.c_str(), kind->compressed) == 0)
            return 0;
        if (kind->compressed)
            log_debug("Couldn't insert compressed %s file '%s' into the database!", word, ent.path.c_str());
        else
            log_debug("Couldn't insert %s file '%s' into the database!", word, ent.path.c_str());
        return -1;
    }, unreadable);
    if (rc != 0 && !is_killed() && errno != 0)
        log_debug_error("Couldn't process all files in %s directory '%s'", word, root.c_str());
    errno = 0;
    if (rc == 0 && skipped.count() > 0)
        log_warn("Left %ld files alone in %s directory '%s' of switch '%s' that are no %s data files, such as '%s'",
                 skipped.count(), word, root.c_str(), swi->name, word, skipped.first().c_str());
    if (rc == 0 && foreign.count() > 0)
        log_warn("Left %ld entries alone in %s directory '%s' of switch '%s' that are named like %s data files but "
                 "are no regular files (never archived, followed or deleted), such as '%s'",
                 foreign.count(), word, root.c_str(), swi->name, word, foreign.first().c_str());
    return rc;
}

} // namespace

int db_update_storages(void) {
    StoreSettings settings;
    if (!read_store_settings(settings))
        return -1;
    if (settings.unread) {
        // "No storage" read from a fallback would drop every remote row and backup mark.
        errno = 0;
        log_err("The service settings could not be read; the index's storages stay as they are");
        return -1;
    }
    SqliteBorrowed db;
    if (db.get() == nullptr)
        return -1;
    StrBufPtr cmd(strbuf_init(storages_add_sql));
    if (sqlite_run(db.get(), cmd.get(), {settings.cdr_store.c_str(), settings.pcap_store.c_str()}) != 0)
        return -1;
    strbuf_sprintf(cmd.get(), "%s", storages_drop_sql);
    return sqlite_run(db.get(), cmd.get(), {settings.cdr_store.c_str(), settings.pcap_store.c_str()});
}

int db_set_upd_status(int local, const char *switch_uuid, DataType type, int reset) {
    log_assert(!zstr(switch_uuid));
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), upd_status_tmpl, local ? "local_files" : "remote_files", reset ? "NULL" : "false",
                   data_types[type]);
    return sqlite_run_borrowed(cmd.get(), {switch_uuid});
}

int db_delete_missing(int local, const char *switch_uuid, DataType type) {
    log_assert(!zstr(switch_uuid));
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), delete_missing_tmpl, local ? "local_files" : "remote_files", data_types[type]);
    return sqlite_run_borrowed(cmd.get(), {switch_uuid});
}

namespace {

/* db_remote_insert without its checks; `note` tells the clean-up of the write (see
 * note_written), which a remote re-index leaves out for a row that stays as it was. */
int remote_insert(sqlite3 *db, const char *switch_uuid, DataType type, time_t ts, const char *path, int updated,
                  const char *store_uuid, bool note) {
    long day = (long)(ts - ts % 86400);
    if (note)
        note_written(switch_uuid, type, day);
    StrBufPtr cmd(strbuf_create());
    if (insert_day_row(db, cmd.get(), remote_day_tmpl, switch_uuid, type, day) != 0)
        return -1;
    strbuf_sprintf(cmd.get(), remote_file_tmpl, day, data_types[type], updated ? "true" : "NULL");
    return sqlite_run(db, cmd.get(), {store_uuid, path, switch_uuid, store_uuid, path});
}

} // namespace

int db_local_insert(sqlite3 *db, const char *switch_uuid, DataType type, time_t ts, const char *path,
                    int compressed, int updated) {
    log_assert(db != NULL);
    log_assert(!zstr(switch_uuid));
    log_assert(ts > 0);
    log_assert(!zstr(path));
    return LocalRowWriter(db, updated).insert(switch_uuid, type, ts, path, compressed);
}

int db_remote_insert(sqlite3 *db, const char *switch_uuid, DataType type, time_t ts, const char *path, int updated,
                     const char *store_uuid) {
    log_assert(db != NULL);
    log_assert(!zstr(switch_uuid));
    log_assert(ts > 0);
    log_assert(!zstr(path));
    log_assert(!zstr(store_uuid));
    return remote_insert(db, switch_uuid, type, ts, path, updated, store_uuid, true);
}

namespace {

/* Reads the switch's local rows of one type into *known on the held connection. 0, or -1
 * (reported at DEBUG). */
int read_known_rows(sqlite3 *db, const struct switch_conf *swi, DataType type, KnownRows *known) {
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), local_known_tmpl, data_types[type]);
    return sqlite_for_each_row(db, cmd.get(), {swi->uuid}, [&](sqlite3_stmt *stmt) {
        const char *path = (const char *)sqlite3_column_text(stmt, 1);
        if (path == nullptr)
            return 0;
        KnownRow &row = (*known)[path];
        row.id = sqlite3_column_int64(stmt, 0);
        row.index_id = sqlite3_column_int64(stmt, 2);
        row.compressed = sqlite3_column_type(stmt, 3) != SQLITE_NULL && sqlite3_column_int(stmt, 3) != 0;
        return 0;
    });
}

/* The end of a complete local pass inside its transaction: the rows of files the walk did
 * not find are deleted. A failure does not fail the pass (it is reported at DEBUG, as
 * end_pass does). */
void end_local_pass(sqlite3 *db, const struct switch_conf *swi, DataType type, const KnownRows &known) {
    std::vector<long long> missing;
    for (const auto &[path, row] : known)
        if (!row.seen)
            missing.push_back(row.id);
    if (run_for_ids_on(db, local_delete_by_id_sql, missing) != 0)
        log_debug("Couldn't remove missing %s files for swicth '%s' from the database!", data_types[type], swi->uuid);
}

} // namespace

int reindex_local_switch(struct switch_conf *swi, DataType type) {
    log_assert(swi != NULL);
    const unsigned long changes = unmark_compared(swi, type);
    const std::string dir = switch_dir(swi, type);
    SwitchTree tree(dir, data_types[type], swi->name);
    /* The rows are read first and compared with what the walk finds: a file found as its row
     * says is not written, and the rows of files not found are deleted, all in the pass's
     * transaction. */
    int rc = sqlite_in_transaction([&](sqlite3 *db) {
        KnownRows known;
        if (read_known_rows(db, swi, type, &known) != 0)
            return -1;
        if (!dir.empty() && reindex_local_walk(db, swi, type, tree, dir, 1, &known) != 0)
            return -1;
        end_local_pass(db, swi, type, known);
        return 0;
    });
    /* A failed pass changed nothing: its flags are reset on their own. */
    if (rc != 0)
        end_pass(1, swi, type, rc);
    /* The pass itself has done its work: a failed comparison leaves the clean-up's own check
     * of every file it would delete. */
    if (rc == 0 && check_archived_files_reported(swi, type) == 0)
        mark_compared(swi, type, changes);
    return rc;
}

/* ==========================================================================================
 * Per-minute indexing
 * ======================================================================================== */

namespace {

/* The per-minute indexing looks up by name the minute files of the minute it indexes and
 * of the few minutes before it, so its cost does not grow with the day. The minutes before
 * cover a file written a little late and a pass that came late while another worker held
 * the connection; a file that arrives later still is indexed by the next full re-index. */
const int populate_minutes = 5;

/* Runs work() inside a savepoint of the open transaction: what it wrote is kept when it
 * gives 0 and undone otherwise (`rows` then forgets what it knew of day rows). work's
 * result, or -1 when the savepoint could not be set or ended. */
template <class Work>
int in_savepoint(sqlite3 *db, LocalRowWriter &rows, Work work) {
    if (sqlite_run_text(db, "SAVEPOINT minute_files") != 0)
        return -1;
    int rc = work();
    if (rc != 0) {
        sqlite_run_text(db, "ROLLBACK TO minute_files");
        rows.forget();
    }
    if (sqlite_run_text(db, "RELEASE minute_files") != 0)
        return -1;
    return rc;
}

/* Indexes, on the held connection inside its transaction, the switch's raw minute files of
 * one type of `minute` and the minutes before it that the index lacks (existing rows are
 * left as they are). 0 when done or when there is nothing to index; -1 when the minute's
 * directory is not a directory or an insert failed (reported; nothing of this call is then
 * kept) or a stop was requested. */
int populate_type(sqlite3 *db, LocalRowWriter &rows, const struct switch_conf *swi, DataType type, time_t minute) {
    /* No directory means no data (as in the full pass), never the file system's root. */
    const std::string dir = switch_dir(swi, type);
    if (dir.empty())
        return 0;
    SwitchTree tree(dir, data_types[type], swi->name);
    std::string minute_dir;
    minute_path(dir, type, minute, &minute_dir);
    struct stat st;
    if (tree.probe(minute_dir, &st) == 1 && !S_ISDIR(st.st_mode)) {
        if (S_ISLNK(st.st_mode)) {
            tree.report_link(minute_dir);
            return 0; /* never followed: nothing there is data */
        }
        log_debug("'%s' is not a directory!", minute_dir.c_str());
        return -1;
    }
    return in_savepoint(db, rows, [&] {
        for (int i = 0; i < populate_minutes; i++) {
            if (is_killed())
                return -1;
            const time_t t = minute - i * 60L;
            if (t < 86400)
                break; /* the index admits no day 0 */
            const std::string path = minute_path(dir, type, t);
            /* Regular files only, as the full pass takes them (which reports the others). */
            if (tree.probe(path, &st) != 1 || !S_ISREG(st.st_mode))
                continue;
            if (rows.insert(swi->uuid, type, t, path.c_str(), 0) != 0) {
                log_debug("Couldn't insert %s file '%s' into the database!", data_types[type], path.c_str());
                return -1;
            }
        }
        return is_killed() ? -1 : 0;
    });
}

} // namespace

int db_populate_switch(struct switch_conf *swi, DataType type, time_t now) {
    log_assert(swi != NULL);
    const time_t minute = now - now % 60;
    return sqlite_in_transaction([&](sqlite3 *db) {
        LocalRowWriter rows(db, 0);
        return populate_type(db, rows, swi, type, minute);
    });
}

int db_populate(time_t now) {
    log_assert(now > 0);
    ListPtr list(switch_list());
    if (!list) {
        log_debug("Couldn't retrieve list of switches!");
        return -1;
    }
    const time_t minute = now - now % 60 - 60;
    /* One transaction for every switch, one savepoint for each directory: a failure undoes
     * that directory's rows only, and the pass costs one commit. */
    sqlite_in_transaction([&](sqlite3 *db) {
        LocalRowWriter rows(db, 0);
        size_t n = list_len(list.get());
        for (size_t i = 0; i < n && !is_killed() && sqlite3_get_autocommit(db) == 0; i++) {
            struct switch_conf *swi = (struct switch_conf *)list_get(list.get(), (long)i);
            if (populate_type(db, rows, swi, DATA_CDR, minute) != 0) {
                if (!is_killed())
                    log_debug("Failed to re-index recent CDR data for switch '%s'!", swi->uuid);
                continue;
            }
            if (populate_type(db, rows, swi, DATA_PCAP, minute) != 0 && !is_killed())
                log_debug("Failed to re-index recent PCAP data for switch '%s'!", swi->uuid);
        }
        return is_killed() ? -1 : 0;
    });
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
                      const char *path, const std::string &store, bool note) {
    if (pass.hourly) {
        if (db_backup_insert(db, swi, ts, path, store.c_str(), 1) == 0)
            return 0;
        log_debug("Couldn't insert temporary backup file '%s' into the database!", path);
        return -1;
    }
    if (remote_insert(db, swi->uuid, type, ts, path, 1, store.c_str(), note) == 0)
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
    int rc = sqlite_in_transaction([&](sqlite3 *db) {
        /* The day and backup flag of every row of the storage as it is: a row listed again
         * as it was is no news for the clean-up. */
        std::unordered_map<std::string, std::pair<long, bool>> known;
        if (!pass.hourly) {
            StrBufPtr cmd(strbuf_create());
            strbuf_sprintf(cmd.get(), remote_known_tmpl, data_types[type]);
            if (sqlite_for_each_row(db, cmd.get(), {store.c_str(), swi->uuid}, [&](sqlite3_stmt *stmt) {
                    const char *path = (const char *)sqlite3_column_text(stmt, 0);
                    if (path != nullptr)
                        known[path] = {(long)sqlite3_column_int64(stmt, 1), sqlite3_column_int(stmt, 2) != 0};
                    return 0;
                }) != 0)
                return -1;
        }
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
            auto row = known.find(path);
            const bool same = row != known.end() && row->second.first == (long)(ts - ts % 86400) && row->second.second;
            if (remote_row_insert(db, swi, type, pass, ts, path, store, !same) != 0)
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

/* The five steps of one switch (only the two local ones without `remote`): 0, 1 when a stop
 * ended a remote step, -1 on failure (reported). */
int reindex_switch(struct switch_conf *swi, bool remote) {
    static const ReindexStep steps[] = {
        {reindex_step_local_cdr, false},  {reindex_step_local_pcap, false},   {reindex_step_remote_cdr, true},
        {reindex_step_remote_pcap, true}, {db_backup_reindex_switch, true},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]) && (remote || !steps[i].remote); i++) {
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

/* 1 when no switch with this uuid is registered any more, 0 when it is, -1 when that cannot
 * be told (no connection lent, or the query failed). */
int switch_gone(const char *uuid) {
    SqliteBorrowed db;
    if (db.get() == nullptr)
        return -1;
    StrBufPtr cmd(strbuf_init("SELECT count(*) FROM switch_connections WHERE uuid = ?"));
    SqliteStmtPtr stmt(sqlite_prepare_args(db.get(), cmd.get(), {uuid}));
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW)
        return -1;
    return sqlite3_column_int(stmt.get(), 0) == 0 ? 1 : 0;
}

/* True when a storage named in the (read) settings has no row in storage_connections: an
 * update that failed, or one a reload has not run yet. Every remote insert for it would fail. */
bool storages_missing(void) {
    StoreSettings settings;
    if (!read_store_settings(settings) || settings.unread)
        return false;
    SqliteBorrowed db;
    if (db.get() == nullptr)
        return false;
    StrBufPtr cmd(strbuf_init("SELECT count(*) FROM storage_connections WHERE uuid = ?"));
    for (const std::string *id : {&settings.cdr_store, &settings.pcap_store}) {
        if (id->empty())
            continue;
        SqliteStmtPtr stmt(sqlite_prepare_args(db.get(), cmd.get(), {id->c_str()}));
        if (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW && sqlite3_column_int(stmt.get(), 0) == 0)
            return true;
    }
    return false;
}

} // namespace

int db_reindex(void) {
    // The remote passes write rows that refer to the storages named in the settings: an
    // update that failed (or has not run yet after a reload) is retried first, instead of
    // failing every remote insert of the run.
    if (storages_missing()) {
        log_info("Storages named in the settings are missing from the index; updating them");
        if (db_update_storages() != 0)
            log_err("Couldn't update remote storage connection settings!");
    }
    // Defaults that stand in for unread settings name no storage: the remote passes would
    // take that for a fact and sweep every remote and backup row.
    StoreSettings settings;
    bool remote = !(read_store_settings(settings) && settings.unread);
    if (!remote) {
        errno = 0;
        log_warn("The service settings could not be read; remote rows are left as they are");
    }
    ListPtr list(switch_list());
    if (!list) {
        log_err("Couldn't retrieve list of switches!");
        return -1;
    }
    size_t n = list_len(list.get());
    for (size_t i = 0; i < n && !is_killed(); i++) {
        struct switch_conf *swi = (struct switch_conf *)list_get(list.get(), (long)i);
        int rc = reindex_switch(swi, remote);
        if (rc < 0 && switch_gone(swi->uuid) == 1) {
            // Deleted while its passes ran: its rows went with it, nothing is left to index.
            errno = 0;
            log_warn("Switch '%s' (%s) was removed during the re-index; skipped", swi->name, swi->uuid);
            continue;
        }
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
    return sqlite_run(db, cmd.get(), {uuid, store_uuid, path, uuid, store_uuid, path});
}

int db_backup_set_upd_status(const struct switch_conf *swi, const char *store_uuid, int reset) {
    log_assert(swi != NULL);
    log_assert(!zstr(store_uuid));
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), backup_upd_status_tmpl, reset ? "NULL" : "false");
    return sqlite_run_borrowed(cmd.get(), {cstr(swi->uuid), store_uuid});
}

int db_backup_delete_missing(const struct switch_conf *swi, const char *store_uuid) {
    log_assert(swi != NULL);
    log_assert(!zstr(store_uuid));
    StrBufPtr cmd(strbuf_init(backup_delete_missing_sql));
    return sqlite_run_borrowed(cmd.get(), {cstr(swi->uuid), store_uuid});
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

/* ==========================================================================================
 * Shared helpers of the clean-up and the backups
 * ======================================================================================== */

namespace {

const time_t DAY = 86400;
const time_t HOUR = 3600;

/* What a clean-up or backup step reads from the settings for one data type. */
struct TypeSettings {
    const struct pgsql_conf *pg_cfg = nullptr;
    std::string store;   /* the type's storage id; empty when none is set */
    std::string tempdir; /* temporary directory with a trailing '/'; empty when disabled */
    long raw = 0;        /* keep_cdr, keep_pcap */
    long archives = 0;   /* keep_cdr_archives, keep_pcap_archives */
    long remote = 0;     /* keep_cdr_remote, keep_pcap_remote */
};

/* Copies the type's settings. false (reported) while no snapshot is published. */
bool read_type_settings(DataType type, TypeSettings &out) {
    struct config *conf = config_get();
    if (conf == nullptr) {
        log_debug("No service settings available!");
        return false;
    }
    const bool cdr = type == DATA_CDR;
    out.pg_cfg = conf->pg_cfg;
    out.store = cstr(cdr ? conf->cdr_store_uuid : conf->pcap_store_uuid);
    if (!zstr(conf->tempdir))
        out.tempdir = std::string(conf->tempdir, path_len(conf->tempdir)) + "/";
    out.raw = cdr ? conf->keep_cdr : conf->keep_pcap;
    out.archives = cdr ? conf->keep_cdr_archives : conf->keep_pcap_archives;
    out.remote = cdr ? conf->keep_cdr_remote : conf->keep_pcap_remote;
    config_release(conf);
    return true;
}

/* The start of the UTC day of now minus `days` days, or 0 when that does not lie after the
 * epoch: a day whose start lies strictly below it is outdated for `days`. */
long outdated_limit(time_t now, long days) {
    const long today = (long)(now - now % DAY);
    if (days < 0)
        days = 0;
    return days < today / DAY ? today - days * DAY : 0;
}

/* The UTC calendar fields of a time, as the data layouts print them. */
struct UtcFields {
    int year, mon, mday, hour;
};

UtcFields utc_fields(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour};
}

/* The per-switch loop of the daily tasks: step(swi, type) for every switch of the list in
 * its order, CDR then PCAP, until a stop is requested; failed(swi, type) reports a failure
 * that a stop did not cause. A failed CDR step does not skip the switch's PCAP step: the
 * PCAP data would otherwise wait, unsent or undeleted, for as long as the CDR fault lasts. */
template <class Step, class Failed>
void for_each_switch_type(List *list, Step step, Failed failed) {
    size_t n = list_len(list);
    for (size_t i = 0; i < n && !is_killed(); i++) {
        struct switch_conf *swi = (struct switch_conf *)list_get(list, (long)i);
        for (DataType type : {DATA_CDR, DATA_PCAP}) {
            if (step(swi, type) == 0)
                continue;
            if (is_killed())
                return;
            failed(swi, type);
        }
    }
}

/* The state of the local data file `path` of the tree, without following a link (the
 * archive builders take regular files only): 1 with *out filled for a regular file, 2 for
 * anything else that is there (no archive takes it), 0 when nothing is there, -1 on another
 * failure (a link on the way among them; reported). errno is cleared. */
int file_state(SwitchTree &tree, const std::string &path, FileState *out) {
    struct stat st;
    int found = tree.probe(path, &st);
    if (found <= 0)
        return found;
    if (!S_ISREG(st.st_mode))
        return 2;
    out->size = (long long)st.st_size;
    out->mtime = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return 1;
}

/* The switch's data tree of the type (not open when it has none). */
SwitchTree tree_of(const struct switch_conf *swi, DataType type) {
    return SwitchTree(switch_dir(swi, type), data_types[type], swi->name);
}

/* A local file and the state an archive recorded for it. */
struct ArchivedFile {
    long long id = 0; /* its row: local_files or archived_files, as the query says */
    std::string path;
    bool archived = false; /* a verified remote archive holds it as `state` says */
    FileState state;
};

/* Borrows the connection and reads the rows of cmd (args bound) whose columns are a row id,
 * a path, and a size and modification time that are NULL when no archive holds the file.
 * 0, or -1 (reported, or no connection lent). */
int select_archived(const StrBuf *cmd, std::initializer_list<const char *> args, std::vector<ArchivedFile> &out) {
    SqliteBorrowed db;
    if (db.get() == nullptr)
        return -1;
    return sqlite_for_each_row(db.get(), cmd, args, [&](sqlite3_stmt *stmt) {
        ArchivedFile f;
        f.id = sqlite3_column_int64(stmt, 0);
        char *path = sqlite_get(stmt, 1);
        if (path == nullptr)
            return 0;
        f.path = path;
        free(path);
        f.archived = sqlite3_column_type(stmt, 2) != SQLITE_NULL && sqlite3_column_type(stmt, 3) != SQLITE_NULL;
        f.state = {sqlite3_column_int64(stmt, 2), sqlite3_column_int64(stmt, 3)};
        out.push_back(std::move(f));
        return 0;
    });
}

/* Runs the one-row statement `sql` for every id of `ids` (bound as its only parameter) in
 * one transaction on a borrowed connection. 0, or -1 (reported). */
int run_for_ids(const char *sql, const std::vector<long long> &ids) {
    if (ids.empty())
        return 0;
    return sqlite_in_transaction([&](sqlite3 *db) { return run_for_ids_on(db, sql, ids); });
}

/* Binds an archived file's path and state as the parameters 2, 3 and 4. */
void bind_archived(sqlite3_stmt *stmt, const ArchivedFile &f) {
    sqlite_bind(stmt, 2, f.path, f.state.size, f.state.mtime);
}

/* Borrows the connection and appends to out the trimmed text of column 0 of every row of
 * cmd (args bound); NULL and blank texts are passed over. 0, or -1 (reported, or no
 * connection lent). */
int select_texts(const StrBuf *cmd, std::initializer_list<const char *> args, std::vector<std::string> &out) {
    SqliteBorrowed db;
    if (db.get() == nullptr)
        return -1;
    return sqlite_for_each_row(db.get(), cmd, args, [&](sqlite3_stmt *stmt) {
        char *s = sqlite_get(stmt, 0);
        if (s != nullptr)
            out.emplace_back(s);
        free(s);
        return 0;
    });
}

} // namespace

/* ==========================================================================================
 * Retention clean-up and local compression
 * ======================================================================================== */

namespace {

const char *const purge_select_tmpl = "SELECT l.path FROM local_files l, data_index i ON l.index_id = i.id WHERE "
                                      "i.switch_uuid = ? AND i.type = '%s' AND i.ts < %ld";
const char *const purge_delete_tmpl = "DELETE FROM local_files WHERE index_id IN (SELECT id FROM data_index WHERE "
                                      "switch_uuid = ? AND type = '%s' AND ts < %ld)";
/* Every local file of the backed-up days, with what their verified remote archive holds of
 * it (NULL when nothing). */
const char *const purge_backed_up_select_tmpl =
    "SELECT l.id, l.path, a.size, a.mtime FROM local_files l JOIN data_index i ON l.index_id = i.id LEFT JOIN "
    "archived_files a ON a.index_id = l.index_id AND a.path = l.path AND a.changed IS NULL WHERE i.switch_uuid = ? AND "
    "i.type = '%s' AND i.ts < %ld AND i.has_backup = true";
const char *const compress_select_tmpl =
    "SELECT i.ts FROM local_files l, data_index i ON l.index_id = i.id WHERE l.compressed IS NULL AND i.switch_uuid "
    "= ? AND i.type = '%s' AND i.ts < %ld GROUP BY i.ts";
/* The last %s excludes the days whose compression failed. */
const char *const compress_delete_tmpl = "DELETE FROM local_files WHERE compressed IS NULL AND index_id IN (SELECT "
                                         "id FROM data_index WHERE switch_uuid = ? AND type = '%s' AND ts < %ld%s)";
const char *const remote_purge_select_tmpl = "SELECT path FROM remote_files WHERE storage_uuid = ? AND index_id IN "
                                             "(SELECT id FROM data_index WHERE switch_uuid = ? AND type = '%s' AND "
                                             "ts < %ld)";
const char *const remote_purge_delete_tmpl = "DELETE FROM remote_files WHERE storage_uuid = ? AND index_id IN "
                                             "(SELECT id FROM data_index WHERE switch_uuid = ? AND type = '%s' AND "
                                             "ts < %ld)";

/* Phase 1, on the held connection: unlinks every local file of the switch's days of that
 * type outdated for `limit`, then deletes their rows. A file that cannot be unlinked is
 * reported and loses its row all the same: the next re-index finds it again. 0, or -1
 * (reported unless a stop ended it). */
int purge_local(sqlite3 *db, const struct switch_conf *swi, DataType type, long limit) {
    const char *word = data_types[type];
    SwitchTree tree = tree_of(swi, type);
    std::vector<std::string> removed;
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), purge_select_tmpl, word, limit);
    int rc = sqlite_for_each_row(db, cmd.get(), {swi->uuid}, [&](sqlite3_stmt *stmt) {
        if (is_killed())
            return -1;
        std::unique_ptr<char, decltype(&free)> path(sqlite_get(stmt, 0), free);
        if (!path)
            return 0;
        /* Only a regular file reached without a link is ours to delete. */
        struct stat st;
        int found = tree.probe(path.get(), &st);
        if (found == 0)
            removed.emplace_back(path.get());
        if (found != 1 || !S_ISREG(st.st_mode))
            return 0;
        log_debug_verbose("Removing outdated local file '%s'", path.get());
        if (tree.unlink(path.get()) != 0)
            log_debug_error("Couldn't remove outdated local %s file '%s'!", word, path.get());
        else
            removed.emplace_back(path.get());
        errno = 0;
        return 0;
    });
    /* The directories of the days gone go too, once empty. */
    tree.remove_empty_parents(removed);
    if (rc != 0)
        return -1;
    strbuf_sprintf(cmd.get(), purge_delete_tmpl, word, limit);
    return sqlite_run(db, cmd.get(), {swi->uuid});
}

/* Phase 2: of the switch's backed-up days of that type outdated for `limit`, unlinks every
 * local file that the day's verified remote archive holds as the file is now, and deletes
 * the rows of those files and of files already gone. A file that is in no verified remote
 * archive, or has changed since it was archived, stays with its row (reported once per
 * call at WARNING); the backup sends its day again. A file that cannot be unlinked is
 * reported and loses its row all the same: the next re-index finds it again. The rows are
 * read first; files are examined and removed without the connection. 0, or -1 (reported
 * unless a stop ended it). *pending is set when a file was kept. */
int purge_backed_up(const struct switch_conf *swi, DataType type, long limit, bool *pending) {
    const char *word = data_types[type];
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), purge_backed_up_select_tmpl, word, limit);
    std::vector<ArchivedFile> files;
    if (select_archived(cmd.get(), {swi->uuid}, files) != 0)
        return -1;
    std::vector<long long> gone;
    std::vector<std::string> removed;
    SkipReport kept;
    SwitchTree tree = tree_of(swi, type);
    for (const ArchivedFile &f : files) {
        if (is_killed())
            return -1;
        FileState now;
        int found = file_state(tree, f.path, &now);
        if (found < 0 || found == 2 || (found == 1 && (!f.archived || !(now == f.state)))) {
            kept.add(f.path.c_str());
            continue;
        }
        if (found == 1) {
            log_debug_verbose("Removing outdated local file '%s'", f.path.c_str());
            if (tree.unlink(f.path) != 0)
                log_debug_error("Couldn't remove outdated local %s file '%s'!", word, f.path.c_str());
            errno = 0;
        }
        gone.push_back(f.id);
        removed.push_back(f.path);
    }
    /* The directories of the days gone go too, once empty. */
    tree.remove_empty_parents(removed);
    errno = 0;
    if (kept.count() > 0)
        *pending = true;
    if (kept.count() > 0)
        log_warn("Kept %ld outdated local %s files of switch '%s' that no verified remote archive holds as they "
                 "are now, such as '%s'",
                 kept.count(), word, swi->name, kept.first().c_str());
    log_debug_verbose("Deleting outdated entries from the database");
    return run_for_ids(local_delete_by_id_sql, gone);
}

/* Phase 4: deletes from the type's storage every remote archive of the switch's days
 * outdated for `limit`, then their rows of that storage. The paths are read first; the
 * connection is not held while the storage is contacted, and the storage (its settings in
 * PostgreSQL) is opened only when there is an archive to delete. A failed delete ends the
 * phase before any row is deleted. 0, or -1. */
int purge_remote(const struct switch_conf *swi, DataType type, const TypeSettings &settings, long limit) {
    const char *word = data_types[type];
    const char *store_uuid = settings.store.c_str();
    StrBufPtr cmd(strbuf_create());
    std::vector<std::string> paths;
    strbuf_sprintf(cmd.get(), remote_purge_select_tmpl, word, limit);
    if (select_texts(cmd.get(), {store_uuid, swi->uuid}, paths) != 0)
        return -1;
    StorePtr store;
    if (!paths.empty()) {
        store.reset(store_init(settings.pg_cfg, store_uuid));
        if (!store)
            return -1;
    }
    for (const std::string &path : paths) {
        if (is_killed())
            return -1;
        log_debug_verbose("Removing outdated remote file '%s'", path.c_str());
        if (store_delete(store.get(), path.c_str()) != 0) {
            if (!is_killed())
                log_debug("Couldn't remove outdated remote %s file '%s'!", word, path.c_str());
            return -1;
        }
    }
    strbuf_sprintf(cmd.get(), remote_purge_delete_tmpl, word, limit);
    return sqlite_run_borrowed(cmd.get(), {store_uuid, swi->uuid});
}

/* The reason of a failure to open the archive at path, as the restores give it. */
std::string open_failure(const std::string &path, const ArWalkEnd &end) {
    return str_format("archive '%s' cannot be opened: %s", path.c_str(), end.error.c_str());
}

/* Whether two open regular files hold the same bytes (each read from its start). */
bool same_files(int a, int b) {
    bool same = a >= 0 && b >= 0 && lseek(a, 0, SEEK_SET) == 0 && lseek(b, 0, SEEK_SET) == 0;
    char ba[AR_CHUNK], bb[AR_CHUNK];
    while (same) {
        ssize_t na = read_full(a, ba, sizeof(ba));
        ssize_t nb = read_full(b, bb, sizeof(bb));
        same = na == nb && na >= 0 && memcmp(ba, bb, (size_t)(na > 0 ? na : 0)) == 0;
        if (na <= 0)
            break;
    }
    errno = 0;
    return same;
}

/* Looks for the place of a version of the data file home among home and its kept paths:
 * 0 with *where set when one of them holds it already (same(fd) says so of the file opened
 * there), 1 with *where set to the first free kept path, -1 (reported) when a path cannot be
 * probed (a link on the way among them; *where is then that path) or none is free. */
template <class Same>
int find_version(SwitchTree &tree, const std::string &home, Same same, std::string *where) {
    for (int n = 0; n <= KEPT_MAX; n++) {
        std::string path = n == 0 ? home : kept_path(home, n);
        struct stat st;
        int found = tree.probe(path, &st);
        if (found < 0) {
            *where = path;
            return -1;
        }
        if (found == 0 && n > 0) {
            *where = path;
            return 1;
        }
        if (found > 0 && S_ISREG(st.st_mode)) {
            Fd fd(tree.open_file(path));
            errno = 0;
            if (fd.get() >= 0 && same(fd.get())) {
                *where = path;
                return 0;
            }
        }
    }
    log_err("'%s' has %d other versions kept beside it already; no place for another one", home.c_str(), KEPT_MAX);
    return -1;
}

/* An entry of a remote day archive that cannot be restored below its day, since a link
 * stands on its way: it is carried from the archive's copy into the day's new archive, under
 * `name`, and recorded as held there for the local path it stands for. */
struct CarriedEntry {
    std::string name;
    std::string path;
    FileState state;
};
/* By the entry's name in the remote archive. */
using Carried = std::map<std::string, CarriedEntry>;

/* Carries the entry (named `name` in its archive) into *carried when carried is given and
 * `path`, where it would be restored, lies behind a link; its name in the new archive is
 * path below `base` prefixed with `prefix`. Whether it was carried. */
bool carry_entry(SwitchTree &tree, Carried *carried, ArEntry *entry, const std::string &name,
                 const std::string &path, const std::string &base, const std::string &prefix) {
    if (carried == nullptr || !tree.behind_link(path) || path.compare(0, base.size() + 1, base + "/") != 0)
        return false;
    (*carried)[name] = {prefix + path.substr(base.size() + 1), path,
                        {ar_entry_size(entry), (long long)ar_entry_mtime(entry) * 1000000000LL}};
    return true;
}

/* A restored version of a data file on its way to its place: the temporary file written in
 * the tree, open, and removed unless it was installed. */
struct RestoredFile {
    SwitchTree &tree;
    std::string path;
    Fd fd;
    bool installed = false;

    explicit RestoredFile(SwitchTree &t) : tree(t) {}
    ~RestoredFile() {
        if (fd.get() >= 0 && !installed && tree.unlink(path) != 0)
            log_debug_error("Couldn't remove temporary file '%s'!", path.c_str());
        errno = 0;
    }
    RestoredFile(const RestoredFile &) = delete;
    RestoredFile &operator=(const RestoredFile &) = delete;

    /* Writes the rest of the entry's data into a new temporary file beside target. 0, or -1
     * (reported at DEBUG). */
    int write(ArEntry *entry, const std::string &target) {
        fd.reset(tree.create_temp(target, path));
        if (fd.get() < 0)
            return -1;
        return ar_entry_write_fd(entry, fd.get(), path.c_str());
    }

    /* Gives the file the path target, found free, and the mode; the mode is set through the
     * file's own descriptor. A name taken since it was found free (the switch wrote the
     * minute meanwhile) is never replaced: the file takes the first free kept path of `home`
     * instead (reported at WARNING). 0, or -1 (reported): the file is removed when it could
     * not be renamed; when only the mode could not be set, it stays in place with mode 0600. */
    int install(const std::string &target, const std::string &home, mode_t mode) {
        std::string where = target;
        int tries = 0;
        while (tree.rename(path, where, true) != 0) {
            std::string next;
            if (errno == EEXIST && ++tries <= 3 && free_kept_path(home, next)) {
                log_warn("'%s' appeared while an archived version of it was restored: both are kept, the archived "
                         "one as '%s'",
                         where.c_str(), next.c_str());
                where = next;
                continue;
            }
            log_debug_error("Couldn't rename file '%s' to '%s'!", path.c_str(), where.c_str());
            errno = 0;
            return -1;
        }
        installed = true;
        if (fchmod(fd.get(), mode) != 0) {
            log_debug_error("Couldn't set the mode of file '%s'!", where.c_str());
            errno = 0;
            return -1;
        }
        return 0;
    }

private:
    /* The first kept path of home that is free now. false when none is (or one cannot be
     * looked at). */
    bool free_kept_path(const std::string &home, std::string &out) {
        for (int n = 1; n <= KEPT_MAX; n++) {
            struct stat st;
            int found = tree.probe(kept_path(home, n), &st);
            if (found < 0)
                return false;
            if (found == 0) {
                out = kept_path(home, n);
                return true;
            }
        }
        return false;
    }
};

/* Settles where the archived version of a minute goes once find_version gave `found` and
 * `where`: to its own path `target` when that is free (`own_free`), otherwise to `where`
 * (reported at WARNING: `kind` "CDR" or "PCAP", `shown` the minute's path in the message).
 * found. */
int settle_version(int found, bool own_free, const std::string &target, const std::string &shown,
                   const std::string &archive, const char *kind, std::string &where) {
    if (found == 1 && own_free)
        where = target;
    else if (found == 1)
        log_warn("%s minute file '%s' differs from its copy in day archive '%s': both are kept, the archived one as "
                 "'%s'",
                 kind, shown.c_str(), archive.c_str(), where.c_str());
    return found;
}

/* Restores into the CDR day directory day_dir of the tree every minute file of the day
 * archive open at archive_fd (`archive` names it) that the directory does not hold as it is
 * archived. Where the directory has another version of a minute, both are kept: the
 * archived one goes to a kept path (reported at WARNING); with `grown`, a version in the
 * directory that merely extends the archived one (the same bytes, then more) holds it. 0,
 * or -1 with the reason in why when the archive cannot be read to its end or holds anything
 * that packing the directory anew would leave out, or (reported) a file cannot be written. */
int restore_cdr_minutes(SwitchTree &tree, int archive_fd, const std::string &archive, const std::string &day_dir,
                        std::string &why, bool grown = false, Carried *carried = nullptr) {
    const std::string day_name = get_basename(day_dir.c_str());
    ArWalkEnd end;
    int rc = ar_walk_fd(
        archive_fd, AR_READ_ANY,
        [&](ArEntry *entry) {
            const char *name = ar_entry_name(entry);
            mode_t kind = ar_entry_type(entry);
            if (kind == S_IFDIR)
                return 0;
            std::string rel = kind == S_IFREG ? archived_minute_path(name, day_name) : "";
            if (rel.empty()) {
                why = str_format("archive '%s' holds '%s', which is no CDR minute file of its day", archive.c_str(),
                                 name);
                return -1;
            }
            const std::string target = day_dir + "/" + rel;
            const mode_t mode = (ar_entry_perm(entry) & 0666) | 0600;
            RestoredFile tmp(tree);
            if (tmp.write(entry, target) != 0) {
                if (carry_entry(tree, carried, entry, name, target, day_dir, day_name + "/"))
                    return 0;
                why = "a minute file cannot be restored from it";
                return -1;
            }
            std::string where;
            int found = find_version(
                tree, home_path(target),
                [&](int fd) {
                    return grown ? ar_content_extends_fd(fd, 0, tmp.fd.get(), 0) : same_files(tmp.fd.get(), fd);
                },
                &where);
            struct stat st;
            if (found < 0 && carry_entry(tree, carried, entry, name, where, day_dir, day_name + "/"))
                return 0;
            const bool own_free = found == 1 && tree.probe(target, &st) == 0;
            if (settle_version(found, own_free, target, target, archive, "CDR", where) != 1) {
                if (found < 0) {
                    why = "a minute file cannot be restored from it";
                    return -1;
                }
                return 0;
            }
            if (tmp.install(where, home_path(target), mode) != 0) {
                why = "a minute file cannot be restored from it";
                return -1;
            }
            return 0;
        },
        &end);
    if (rc != 0 && end.step == AR_WALK_OPEN)
        why = open_failure(archive, end);
    else if (rc != 0 && (end.step == AR_WALK_HEADER || end.step == AR_WALK_CLOSE))
        why = str_format("archive '%s' cannot be read: %s", archive.c_str(), end.error.c_str());
    return rc;
}

/* Before a CDR day directory is packed into its day archive: when that archive exists
 * already (an earlier compression whose directory removal failed, or minute files that came
 * back later), the minutes it holds that the directory lacks are restored first, so the new
 * archive loses nothing the old one held. 0, or -1 with the reason in why (the old archive
 * stays). */
int keep_archived_minutes(SwitchTree &tree, const std::string &archive, const std::string &day_dir, std::string &why) {
    struct stat st;
    int found = tree.probe(archive, &st);
    if (found < 0 || (found > 0 && !S_ISREG(st.st_mode))) {
        why = str_format("archive '%s' cannot be looked at", archive.c_str());
        return -1;
    }
    if (found == 0)
        return 0;
    if (tree.probe(day_dir, &st) != 1 || !S_ISDIR(st.st_mode))
        return 0; /* nothing to pack: the archive builder reports it */
    Fd fd(tree.open_file(archive));
    if (fd.get() < 0) {
        why = str_format("archive '%s' cannot be opened: %s", archive.c_str(), strerror(errno));
        errno = 0;
        return -1;
    }
    log_info("CDR day archive '%s' exists already: restoring its minute files into '%s' before packing it anew",
             archive.c_str(), day_dir.c_str());
    return restore_cdr_minutes(tree, fd.get(), archive, day_dir, why);
}

/* Once the day archive of day_dir is in place (open at archive_fd): removes every file of
 * the directory that the archive holds with the same content, then the directories left
 * empty. A minute file that the archive does not hold as it is now (written or changed after
 * the archive was built) stays, is reported at WARNING and added to kept; anything else stays
 * too (reported), with the directories that hold it. */
void remove_archived_minutes(SwitchTree &tree, int archive_fd, const std::string &archive, const std::string &day_dir,
                             std::vector<std::string> &kept) {
    bool failed = false, foreign = false;
    std::string why;
    const std::string day_name = get_basename(day_dir.c_str());
    ArWalkEnd end;
    int rc = ar_walk_fd(
        archive_fd, AR_READ_ANY,
        [&](ArEntry *entry) {
            std::string rel = archived_minute_path(ar_entry_name(entry), day_name);
            if (rel.empty())
                return 0;
            const std::string path = day_dir + "/" + rel;
            Fd fd(tree.open_file(path));
            errno = 0;
            int same = fd.get() < 0 ? 0 : ar_entry_same_fd(entry, fd.get());
            if (same < 0) {
                why = str_format("its entry '%s' cannot be read: %s", ar_entry_name(entry), ar_entry_error(entry));
                return -1;
            }
            if (same == 1 && tree.unlink(path) != 0)
                failed = true;
            errno = 0;
            return 0;
        },
        &end);
    if (rc != 0 && end.step == AR_WALK_OPEN)
        why = open_failure(archive, end);
    else if (rc != 0 && (end.step == AR_WALK_HEADER || end.step == AR_WALK_CLOSE))
        why = end.error;
    if (!why.empty())
        log_debug("Couldn't read back CDR day archive '%s': %s", archive.c_str(), why.c_str());
    int walked = tree.walk(
        day_dir,
        [&](const SwitchTree::Entry &ent) {
            if (ent.type == DT_REG && parse_exact(ent.name, CDR_MINUTE_TMPL) > 0) {
                log_warn("Kept CDR minute file '%s': the day archive '%s' does not hold it as it is now",
                         ent.path.c_str(), archive.c_str());
                kept.push_back(ent.path);
            } else {
                foreign = true;
            }
            return 0;
        },
        [&](const std::string &, int) { failed = true; },
        [&](const std::string &dir) { tree.rmdir(dir); /* fails, as it should, while something is left inside */ });
    failed = failed || walked != 0;
    errno = 0;
    if (failed)
        log_debug("Couldn't remove compressed CDR directory '%s'!", day_dir.c_str());
    else if (foreign)
        log_warn("Left '%s' in place after compressing it: it holds files that are no CDR minute files",
                 day_dir.c_str());
    errno = 0;
}

/* The switch's data directory of that type, without trailing '/', in dir. false (reported)
 * when it is unset or "/": compression and its removals must never start from "/". */
bool data_dir(const struct switch_conf *swi, DataType type, std::string &dir) {
    dir = switch_dir(swi, type);
    if (!dir.empty())
        return true;
    log_debug("Switch '%s' has no %s directory!", cstr(swi->uuid), data_types[type]);
    return false;
}

/* Indexes the new archive of the CDR day of ts. After a stop request no connection is lent
 * and the insert is skipped: the complete file is on disk and the re-index at the next start
 * finds it. 0, or -1 (reported). */
int index_cdr_archive(const struct switch_conf *swi, time_t ts, const std::string &path) {
    SqliteBorrowed db;
    if (db.get() == nullptr || db_local_insert(db.get(), swi->uuid, DATA_CDR, ts, path.c_str(), 1, 0) == 0)
        return 0;
    log_debug("Couldn't insert new CDR archive into the database!");
    return -1;
}

/* The compression of one CDR day (see db_local_compress_cdr); the raw files it had to leave
 * are added to kept, the reason of a failure is put in why. */
int compress_cdr_day(struct switch_conf *swi, time_t ts, std::vector<std::string> &kept, std::string &why) {
    std::string dir;
    if (!data_dir(swi, DATA_CDR, dir)) {
        why = "the switch has no CDR directory";
        return -1;
    }
    SwitchTree tree = tree_of(swi, DATA_CDR);
    const std::string day_dir = day_dir_path(dir, DATA_CDR, ts);
    const std::string archive = cdr_day_archive_path(dir, ts);
    std::string archive_name;
    log_debug_verbose("Compressing outdated CDR directory '%s'", day_dir.c_str());
    bool packed = keep_archived_minutes(tree, archive, day_dir, why) == 0;
    if (packed) {
        Fd in(tree.open_dir(day_dir)), out(in.get() < 0 ? Fd() : tree.open_dir(archive.substr(0, archive.rfind('/'))));
        archive_name = get_basename(archive.c_str());
        packed = in.get() >= 0 && out.get() >= 0 &&
                 compress_cdr_dir_at(in.get(), out.get(), archive_name.c_str(), AR_OUT_DURABLE, day_dir.c_str()) == 0;
        errno = 0;
    }
    if (!packed) {
        if (!is_killed())
            log_debug("Couldn't compress CDR directory '%s'", day_dir.c_str());
        if (why.empty())
            why = str_format("directory '%s' cannot be packed into '%s'", day_dir.c_str(), archive.c_str());
        return -1;
    }
    if (index_cdr_archive(swi, ts, archive) != 0) {
        why = str_format("archive '%s' cannot be indexed", archive.c_str());
        return -1;
    }
    Fd made(tree.open_file(archive));
    errno = 0;
    if (made.get() < 0) {
        why = str_format("archive '%s' cannot be read back", archive.c_str());
        return -1;
    }
    remove_archived_minutes(tree, made.get(), archive, day_dir, kept);
    return 0;
}

/* The compression of one PCAP day (see db_local_compress_pcap). A raw minute file whose
 * compressed name is taken by another version is compressed into a kept path (reported at
 * WARNING); a raw file is removed only once a compressed file of exactly its content is in
 * place, and is otherwise added to kept (reported at WARNING).
 *
 * The day goes in three steps, so that its minutes share one flush of each directory and one
 * transaction: every minute is compressed (each file's content on disk before its rename),
 * then the directories written are flushed and the compressed files indexed, and only then
 * are the raw files compared with their compressed copies and removed. A failure in the
 * first step still finishes the minutes compressed before it; a failure after it, or a stop,
 * removes no raw file (the re-index at the next start finds the compressed files). */
int compress_pcap_day(struct switch_conf *swi, time_t ts, std::vector<std::string> &kept, std::string &why) {
    std::string dir;
    if (!data_dir(swi, DATA_PCAP, dir)) {
        why = "the switch has no PCAP directory";
        return -1;
    }
    SwitchTree tree = tree_of(swi, DATA_PCAP);
    struct Minute {
        std::string raw, compressed;
    };
    std::vector<Minute> done;
    std::set<std::string> written_dirs;
    int rc = 0;
    const time_t day = ts - ts % DAY;
    const std::string day_dir = day_dir_path(dir, DATA_PCAP, day);
    struct stat st;
    int day_found = tree.probe(day_dir, &st);
    if (day_found == 1 && S_ISLNK(st.st_mode))
        tree.report_link(day_dir); /* never walked into */
    if (day_found != 1 || !S_ISDIR(st.st_mode))
        return 0;
    Fd in(tree.open_dir(day_dir));
    for (time_t t = day; t < day + DAY; t += 60) {
        if (is_killed())
            return -1;
        std::string path = minute_path(dir, DATA_PCAP, t);
        std::string gz = path + ".gz";
        int found = tree.probe(path, &st); /* a link is never compressed through */
        if (found < 0) {
            why = str_format("'%s' cannot be looked at", path.c_str());
            rc = -1;
            break;
        }
        if (found == 0 || !S_ISREG(st.st_mode))
            continue;
        log_debug_verbose("Compressing outdated PCAP file '%s'", path.c_str());
        std::string target = gz;
        const std::string raw_name = get_basename(path.c_str());
        found = tree.probe(gz, &st);
        if (found > 0) {
            Fd raw(tree.open_file(path));
            errno = 0;
            found = raw.get() < 0 ? -1
                                  : find_version(
                                        tree, gz,
                                        [&](int copy) { return ar_is_copy_of_fd(copy, raw.get(), raw_name.c_str()); },
                                        &target);
        } else if (found == 0) {
            found = 1;
        }
        bool written = false;
        if (found == 1) {
            Fd out(tree.open_dir(target.substr(0, target.rfind('/')), true));
            const std::string target_name = get_basename(target.c_str());
            written = in.get() >= 0 && out.get() >= 0 &&
                      compress_at(in.get(), raw_name.c_str(), out.get(), target_name.c_str(), AR_OUT_DIR_LATER,
                                  path.c_str()) == 0;
            errno = 0;
        }
        if (found < 0 || (found == 1 && !written)) {
            if (is_killed())
                return -1;
            log_debug("Couldn't compress PCAP file '%s'", path.c_str());
            why = str_format("'%s' cannot be compressed", path.c_str());
            rc = -1;
            break;
        }
        if (written && target != gz)
            log_warn("PCAP file '%s' differs from its compressed copy '%s': both are kept, the new one as '%s'",
                     path.c_str(), gz.c_str(), target.c_str());
        if (written) {
            /* A kept path's directory may be new: its entry in the day directory too. */
            written_dirs.insert(target.substr(0, target.rfind('/')));
            written_dirs.insert(day_dir);
        }
        done.push_back({std::move(path), std::move(target)});
    }
    for (const std::string &written_dir : written_dirs)
        if (tree.sync(written_dir) != 0) {
            why = str_format("directory '%s' cannot be flushed to disk", written_dir.c_str());
            return -1;
        }
    if (!done.empty() && sqlite_in_transaction([&](sqlite3 *db) {
            for (const Minute &minute : done)
                if (db_local_insert(db, swi->uuid, DATA_PCAP, day, minute.compressed.c_str(), 1, 0) != 0)
                    return -1;
            return 0;
        }) != 0) {
        if (is_killed())
            return -1;
        log_debug("Couldn't insert new PCAP archive into the database!");
        why = str_format("the compressed files of directory '%s' cannot be indexed", day_dir.c_str());
        return -1;
    }
    for (const Minute &minute : done) {
        Fd compressed(tree.open_file(minute.compressed)), raw(tree.open_file(minute.raw));
        errno = 0;
        if (compressed.get() < 0 || raw.get() < 0 ||
            !ar_is_copy_of_fd(compressed.get(), raw.get(), get_basename(minute.raw.c_str()))) {
            log_warn("Kept PCAP file '%s': it changed while it was compressed", minute.raw.c_str());
            kept.push_back(minute.raw);
        } else if (tree.unlink(minute.raw) != 0) {
            log_debug("Couldn't remove compressed PCAP file '%s'!", minute.raw.c_str());
        }
        errno = 0;
    }
    return rc;
}

/* The compression of one day of the type. */
int compress_day(struct switch_conf *swi, DataType type, time_t day, std::vector<std::string> &kept,
                 std::string &why) {
    /* A day archive it adds to changes a file the re-index may have compared. */
    unmark_compared(swi, type);
    return type == DATA_CDR ? compress_cdr_day(swi, day, kept, why) : compress_pcap_day(swi, day, kept, why);
}

/* Runs the delete of raw rows cmd (the switch's uuid bound) and indexes again, as raw, the
 * files in kept that a compression had to leave, in one transaction. 0, or -1 (reported). */
int delete_raw_rows(const struct switch_conf *swi, DataType type, const StrBuf *cmd,
                    const std::vector<std::string> &kept) {
    const std::string dir = switch_dir(swi, type);
    return sqlite_in_transaction([&](sqlite3 *db) {
        if (sqlite_run(db, cmd, {swi->uuid}) != 0)
            return -1;
        for (const std::string &path : kept) {
            time_t ts;
            const LocalKind *kind = local_kind_of(dir, type, path.c_str(), &ts);
            if (kind != nullptr && !kind->compressed &&
                db_local_insert(db, swi->uuid, type, ts, path.c_str(), 0, 0) != 0)
                return -1;
        }
        return 0;
    });
}

/* Phase 3: compresses every day of the switch outdated for `limit` that still has raw rows,
 * then deletes the raw rows of the days compressed, except those of files a compression had
 * to leave. The days are read first and the connection is given back while they are
 * compressed (the compressors borrow it for their inserts). A day that cannot be compressed
 * (an existing archive of it that cannot be read, for one) is reported at ERROR and left as
 * it is, rows and all, and the other days go on (*pending is then set). 0, or -1 after a
 * stop or a database failure. */
int compress_outdated(struct switch_conf *swi, DataType type, long limit, bool *pending) {
    const char *word = data_types[type];
    StrBufPtr cmd(strbuf_create());
    std::vector<time_t> days;
    {
        SqliteBorrowed db;
        if (db.get() == nullptr)
            return -1;
        strbuf_sprintf(cmd.get(), compress_select_tmpl, word, limit);
        int rc = sqlite_for_each_row(db.get(), cmd.get(), {swi->uuid}, [&](sqlite3_stmt *stmt) {
            days.push_back((time_t)sqlite_get_long(stmt, 0, 0));
            return 0;
        });
        if (rc != 0)
            return -1;
    }
    std::vector<std::string> kept;
    std::string failed_days;
    for (time_t day : days) {
        if (is_killed())
            return -1;
        if (day <= 0)
            continue;
        std::string why;
        if (compress_day(swi, type, day, kept, why) == 0)
            continue;
        if (is_killed())
            return -1;
        const UtcFields d = utc_fields(day);
        log_err("Couldn't compress the %s day %d-%02d-%02d of switch '%s': %s; the day is left as it is", word, d.year,
                d.mon, d.mday, swi->name, why.c_str());
        failed_days += str_format("%s%ld", failed_days.empty() ? "" : ", ", (long)day);
        *pending = true;
    }
    strbuf_sprintf(cmd.get(), compress_delete_tmpl, word, limit,
                   failed_days.empty() ? "" : (" AND ts NOT IN (" + failed_days + ")").c_str());
    return delete_raw_rows(swi, type, cmd.get(), kept);
}

/* The moment this process started: a temporary file last written before it was left by a
 * run that was cut short, and no step of this run is writing it. */
const struct timespec process_start = [] {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}();

/* Whether the entry name of the directory at is a temporary file of an earlier run: a name
 * that only this program's temporary files have, a regular file of mode 0600 (as created)
 * last written before this process started. */
bool stale_temp_file(int at, const char *name) {
    if (!temp_file_name(name))
        return false;
    struct stat st;
    bool stale = fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                 (st.st_mode & 07777) == 0600 &&
                 (st.st_mtim.tv_sec < process_start.tv_sec ||
                  (st.st_mtim.tv_sec == process_start.tv_sec && st.st_mtim.tv_nsec < process_start.tv_nsec));
    errno = 0;
    return stale;
}

/* The directories below a data directory of each type where this program makes temporary
 * files, as templates of their path after "dir/"; the data directory itself is one too (the
 * copies of remote archives, and PCAP backup archives without a temporary directory). CDR:
 * beside day archives and daily backup archives, beside hourly backup archives, beside
 * restored minute files. PCAP: beside compressed and restored minute files. The directories
 * of minute files count with their kept directories. */
struct TempPlace {
    const char *tmpl;  /* what the directory's path, followed by `added`, must be exactly */
    const char *added; /* a month directory is completed to its first day: a time needs one */
};
const TempPlace temp_places[2][3] = {{{"%Y/%m/%d", "/01"}, {"%Y/%m/%d", ""}, {"%Y/%m/%d/%H", ""}},
                                     {{"%Y%m%d", ""}, {nullptr, nullptr}, {nullptr, nullptr}}};
/* The depth below the data directory of the deepest of them: a kept directory of the last. */
const short temp_place_depth[2] = {5, 2};

/* Whether rel, a directory's path below a data directory of the type ("" for the data
 * directory), is one where this program makes temporary files. */
bool temp_place(DataType type, const std::string &rel) {
    if (rel.empty())
        return true;
    const std::string home = home_path(rel + "/-");
    const std::string dir = home.substr(0, home.size() - 2);
    for (const TempPlace &place : temp_places[type])
        if (place.tmpl != nullptr && parse_exact((dir + place.added).c_str(), place.tmpl) > 0)
            return true;
    return false;
}

/* Removes what earlier runs left behind below dir: with type NULL dir is the temporary
 * directory, where only dir itself is looked at, else a data directory of *type of the switch
 * named `name`. There, the temporary files that runs cut short left in the places where this
 * program makes them, and, with `empty_before` above 0, the empty directories of days (and
 * CDR months and years) that lie wholly before it: purges take the directories they empty,
 * but earlier runs left theirs (rmdir only, never through a link). Each directory is looked
 * at once in the life of the process: later runs of this process leave none of either behind,
 * and walks of large trees are not repeated. */
void remove_leftovers(const std::string &dir, const DataType *type, const char *name, long empty_before) {
    static std::mutex mutex;
    static std::set<std::string> done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (dir.empty() || !done.insert(dir).second)
            return;
    }
    /* The temporary directory is no switch's, but is walked the same way. */
    SwitchTree tree(dir, type == nullptr ? "temporary" : data_types[*type], name);
    if (!tree.is_open()) {
        errno = 0;
        return;
    }
    const int depth = type == nullptr ? 0 : temp_place_depth[*type];
    tree.walk(
        dir,
        [&](const SwitchTree::Entry &ent) {
            if (ent.type != DT_REG || !stale_temp_file(ent.dir_fd, ent.name))
                return 0;
            const std::string parent = ent.path.substr(0, ent.path.size() - strlen(ent.name) - 1);
            const std::string rel = parent.size() > dir.size() ? parent.substr(dir.size() + 1) : "";
            if (type != nullptr && !temp_place(*type, rel))
                return 0;
            if (unlinkat(ent.dir_fd, ent.name, 0) == 0)
                log_info("Removed temporary file '%s' that an earlier run left behind", ent.path.c_str());
            else if (errno != ENOENT)
                log_debug_error("Couldn't remove temporary file '%s'!", ent.path.c_str());
            errno = 0;
            return 0;
        },
        [](const std::string &, int) {},
        [&](const std::string &walked) {
            if (type == nullptr || empty_before <= 0 || walked.size() <= dir.size())
                return;
            const time_t end = data_dir_span_end(*type, walked.substr(dir.size() + 1));
            if (end > 0 && end <= empty_before && tree.rmdir(walked) == 0)
                log_debug_verbose("Removed empty directory '%s' of a day gone", walked.c_str());
            errno = 0;
        },
        depth);
    errno = 0;
}

} // namespace

namespace {

/* One day compressed on its own: what it keeps and why it fails are reported inside. */
int compress_one_day(struct switch_conf *swi, DataType type, time_t ts) {
    log_assert(swi != NULL);
    log_assert(ts > 0);
    std::vector<std::string> kept;
    std::string why;
    return compress_day(swi, type, ts, kept, why);
}

} // namespace

int db_local_compress_cdr(struct switch_conf *swi, time_t ts) { return compress_one_day(swi, DATA_CDR, ts); }

int db_local_compress_pcap(struct switch_conf *swi, time_t ts) { return compress_one_day(swi, DATA_PCAP, ts); }

namespace {

/* What a clean-up of a switch and type ran with: its settings (the storage's id among them:
 * another storage has archives of its own to purge) and its limits. */
struct CleanupRun {
    long raw = 0, archives = 0, remote = 0;
    std::string store;
    long local = 0, backed_up = 0, compress = 0, remote_limit = 0;
    bool operator==(const CleanupRun &) const = default;
};

/* The last clean-up of each switch and type (by uuid) that ended with nothing left due (no
 * file kept, no day left uncompressed), with the data version of the read-write connection
 * when it began. Guarded by written_mutex. */
struct CleanupDone {
    CleanupRun run;
    long long data_version = 0;
};
std::map<std::pair<std::string, int>, CleanupDone> cleanups_done;

/* The database's data version as the held connection sees it: it changes when another
 * connection commits. -1 when it cannot be read. */
long long data_version(sqlite3 *db) {
    SqliteStmtPtr stmt(sqlite_prepare_text(db, "PRAGMA data_version"));
    if (!stmt || sqlite_step(stmt.get()) != 1)
        return -1;
    return sqlite3_column_int64(stmt.get(), 0);
}

/* Whether the clean-up `run` of the switch and type would find nothing to do: the last one
 * ran with the same settings and limits and left nothing due, no other connection has
 * written to the database since it began (version), and nothing has been written since for
 * a day any of its limits reaches. Otherwise the clean-up begins: writes are noted from
 * now on. */
bool cleanup_unchanged(const struct switch_conf *swi, DataType type, const CleanupRun &run, long long version) {
    const auto key = std::make_pair(std::string(swi->uuid), (int)type);
    std::lock_guard<std::mutex> lock(written_mutex);
    auto done = cleanups_done.find(key);
    auto written = written_since_cleanup.find(key);
    const long reach = max(max(run.local, run.backed_up), max(run.compress, run.remote_limit));
    if (version >= 0 && done != cleanups_done.end() && done->second.run == run &&
        done->second.data_version == version && (written == written_since_cleanup.end() || written->second >= reach))
        return true;
    cleanups_done.erase(key);
    written_since_cleanup.erase(key);
    return false;
}

/* Records a clean-up that ended with nothing left due. */
void cleanup_done(const struct switch_conf *swi, DataType type, const CleanupRun &run, long long version) {
    std::lock_guard<std::mutex> lock(written_mutex);
    cleanups_done[std::make_pair(std::string(swi->uuid), (int)type)] = {run, version};
}

} // namespace

int cleanup_switch(struct switch_conf *swi, DataType type, time_t now) {
    log_assert(swi != NULL);
    TypeSettings settings;
    if (!read_type_settings(type, settings))
        return -1;
    const long raw = settings.raw, archives = settings.archives, remote = settings.remote;
    const CleanupRun run = {raw,
                            archives,
                            remote,
                            settings.store,
                            outdated_limit(now, max(max(raw, archives), remote)),
                            outdated_limit(now, max(raw, archives)),
                            outdated_limit(now, raw),
                            outdated_limit(now, remote)};
    /* The directories of days past the purge of backed-up days are empty once their days are
     * gone. */
    remove_leftovers(switch_dir(swi, type), &type, swi->name, raw != 0 && archives != 0 ? run.backed_up : 0);
    if (!settings.tempdir.empty())
        remove_leftovers(settings.tempdir.substr(0, settings.tempdir.size() - 1), nullptr, "", 0);
    long long version;
    {
        SqliteBorrowed db;
        if (db.get() == nullptr)
            return -1;
        /* Nothing has changed that this clean-up reads since the last one found nothing due:
         * it would do nothing either. */
        version = data_version(db.get());
        if (cleanup_unchanged(swi, type, run, version))
            return 0;
        if (raw != 0 && archives != 0 && (remote != 0 || run.store.empty()) &&
            purge_local(db.get(), swi, type, run.local) != 0)
            return -1;
    }
    bool pending = false;
    if (raw != 0 && archives != 0 && purge_backed_up(swi, type, run.backed_up, &pending) != 0)
        return -1;
    if (raw != 0 && (archives == 0 || raw < archives) && compress_outdated(swi, type, run.compress, &pending) != 0)
        return -1;
    if (remote != 0 && !run.store.empty() && purge_remote(swi, type, settings, run.remote_limit) != 0)
        return -1;
    if (!pending)
        cleanup_done(swi, type, run, version);
    return 0;
}

int db_cleanup(time_t now) {
    ListPtr list(switch_list());
    if (!list) {
        log_debug("Couldn't retrieve list of switches!");
        return -1;
    }
    for_each_switch_type(
        list.get(), [&](struct switch_conf *swi, DataType type) { return cleanup_switch(swi, type, now); },
        [](struct switch_conf *swi, DataType type) {
            log_debug("%s cleanup failed for switch '%s'!", type == DATA_CDR ? "CDR" : "PCAP", swi->uuid);
        });
    return 0;
}

/* ==========================================================================================
 * Daily backup
 * ======================================================================================== */

namespace {

/* A day is due while it has a local file that no verified remote archive holds: it has no
 * backup, or a file came or changed after its backup (the flag is then that file's). */
const char *const due_day_tmpl =
    "SELECT i.ts, l.compressed FROM data_index i, local_files l ON l.index_id = i.id WHERE (i.has_backup = false OR "
    "NOT EXISTS (SELECT 1 FROM archived_files a WHERE a.index_id = i.id AND a.path = l.path AND a.changed IS NULL)) "
    "AND i.type = '%s' AND i.switch_uuid = ? AND i.ts < %ld AND i.ts >= %ld GROUP BY i.ts ORDER BY i.ts ASC";
/* The local files of one day of one kind (raw or compressed), as its archive takes them. */
const char *const day_files_tmpl = "SELECT l.id, l.path, NULL, NULL FROM local_files l, data_index i ON l.index_id = "
                                   "i.id WHERE i.switch_uuid = ? AND i.type = '%s' AND i.ts = %ld AND l.compressed "
                                   "IS %s";
const char *const archived_clear_tmpl = "DELETE FROM archived_files WHERE index_id = (SELECT id FROM data_index WHERE "
                                        "switch_uuid = ? AND type = '%s' AND ts = %ld)";
const char *const archived_insert_tmpl =
    "INSERT OR REPLACE INTO archived_files (index_id, path, size, mtime) VALUES ((SELECT id FROM data_index WHERE "
    "switch_uuid = ?1 AND type = '%s' AND ts = %ld), ?2, ?3, ?4)";
/* What the verified remote archives hold of a switch's local files of one type, as the files
 * still are (a state flagged changed no longer describes its file). */
/* Only days that still have local files: a day purged locally keeps the archived states of
 * its files as long as its remote archive stays, and a file that is gone keeps its state. */
const char *const archived_of_switch_tmpl =
    "SELECT a.id, a.path, a.size, a.mtime FROM archived_files a, data_index i ON a.index_id = i.id WHERE "
    "i.switch_uuid = ? AND i.type = '%s' AND a.changed IS NULL AND EXISTS (SELECT 1 FROM local_files l WHERE "
    "l.index_id = i.id)";
const char *const archived_delete_by_id_sql = "DELETE FROM archived_files WHERE id = ?";
/* A file changed after its day's archive was made: its state is kept, flagged, so that the day
 * is compared with that archive before it is sent again (see the schema). */
const char *const archived_flag_changed_sql = "UPDATE archived_files SET changed = true WHERE id = ?";
/* A day's last minute file may still be written when the day ends: a day is sent once it
 * has been over this long (a file that still changes later makes the day due again). */
const time_t day_settle = 5 * 60;
/* How many compressed and raw local rows one day has. */
const char *const day_kinds_tmpl = "SELECT count(l.compressed), count(*) - count(l.compressed) FROM local_files l, "
                                   "data_index i ON l.index_id = i.id WHERE i.switch_uuid = ? AND i.type = '%s' AND "
                                   "i.ts = %ld";
const char *const day_raw_delete_tmpl = "DELETE FROM local_files WHERE compressed IS NULL AND index_id IN (SELECT id "
                                        "FROM data_index WHERE switch_uuid = ? AND type = '%s' AND ts = %ld)";
/* Compressed PCAP minute files, as a day's archive of them selects them. */
const char *const pcap_gz_pattern = "%Y%m%d%H%M.pcap.gz";

/* The day a turn sends. */
struct DueDay {
    time_t day = 0;
    bool compressed = false; /* the flag of one of the day's local rows */
    bool mixed = false;      /* the day has raw and compressed local rows */
};

/* The regular entries of an archive of the builders (a CDR day archive, a compressed PCAP
 * minute file or a remote day archive): the entry name, the size of its data as read, its
 * modification time. */
struct ArchiveEntry {
    std::string name;
    long long size = 0;
    time_t mtime = 0;
};

/* Walks the archive open at fd (a tar, gzip-compressed or not, or a ZIP; `path` names it)
 * with ar_walk_fd: every entry goes to visit(entry), which answers 0 to go on or -1 to stop.
 * 0 at the archive's own end; -1 when it cannot be read to its end (reported at DEBUG), a
 * stop was requested or visit stopped. */
template <class Visit>
int for_each_entry(int fd, const std::string &path, Visit visit) {
    ArWalkEnd end;
    if (ar_walk_fd(fd, AR_READ_ANY, visit, &end) == 0)
        return 0;
    if (end.step == AR_WALK_OPEN)
        log_debug("Couldn't read %s", open_failure(path, end).c_str());
    else if (end.step == AR_WALK_HEADER || end.step == AR_WALK_CLOSE)
        log_debug("Couldn't read archive '%s': %s", path.c_str(), end.error.c_str());
    return -1;
}

/* Reads every entry of the archive open at fd (`path` names it) to its end. 0, or -1
 * (reported at DEBUG) when it cannot be read completely. */
int read_entries(int fd, const std::string &path, std::vector<ArchiveEntry> &out) {
    std::vector<char> buf(AR_CHUNK);
    return for_each_entry(fd, path, [&](ArEntry *entry) {
        if (ar_entry_type(entry) != S_IFREG)
            return 0;
        ArchiveEntry e{ar_entry_name(entry), 0, ar_entry_mtime(entry)};
        for (;;) {
            ssize_t n = ar_entry_read(entry, buf.data(), buf.size());
            if (n < 0) {
                log_debug("Couldn't read archive '%s': %s", path.c_str(), ar_entry_error(entry));
                return -1;
            }
            if (n == 0)
                break;
            e.size += n;
        }
        out.push_back(std::move(e));
        return 0;
    });
}

/* Whether every entry of the local compressed file `path` is a file that the day's
 * verified remote archive holds with the same size and modification time (`archived`: the
 * archived states by path); an entry's file lies in the compressed file's directory under
 * the entry's name. The remote archive then holds everything the compressed file does.
 * Fills `raw` with the archived rows of those files. */
bool compressed_is_archived(SwitchTree &tree, const std::string &path,
                            const std::unordered_map<std::string, const ArchivedFile *> &archived,
                            std::vector<const ArchivedFile *> &raw) {
    std::vector<ArchiveEntry> entries;
    Fd fd(tree.open_file(path));
    errno = 0;
    if (fd.get() < 0 || read_entries(fd.get(), path, entries) != 0 || entries.empty())
        return false;
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    for (const ArchiveEntry &e : entries) {
        auto match = archived.find(dir + e.name);
        if (match == archived.end() || match->second->state.size != e.size ||
            match->second->state.mtime / 1000000000LL != (long long)e.mtime)
            return false;
        raw.push_back(match->second);
    }
    return true;
}

/* Local compressed files of backed-up days that no archived state covers yet (id: the day
 * row). */
const char *const compressed_unarchived_tmpl =
    "SELECT i.id, l.path, NULL, NULL FROM local_files l, data_index i ON l.index_id = i.id WHERE i.switch_uuid = ? "
    "AND i.type = '%s' AND i.has_backup = true AND l.compressed IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
    "archived_files a WHERE a.index_id = i.id AND a.path = l.path)";
const char *const archived_insert_for_day_sql =
    "INSERT OR REPLACE INTO archived_files (index_id, path, size, mtime) VALUES (?1, ?2, ?3, ?4)";

/* A compressed file made locally from files that a verified remote archive holds: it is
 * recorded as held by that archive too, in place of those of its files that are gone, so
 * the day is neither sent again nor taken for one whose archive holds more than is local.
 * 0, or -1 (reported). */
int carry_archived_to_compressed(const struct switch_conf *swi, DataType type,
                                 const std::vector<ArchivedFile> *archived) {
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), compressed_unarchived_tmpl, data_types[type]);
    std::vector<ArchivedFile> compressed;
    if (select_archived(cmd.get(), {swi->uuid}, compressed) != 0)
        return -1;
    if (compressed.empty())
        return 0;
    /* Without the caller's list, the archived states as recorded now. */
    std::vector<ArchivedFile> recorded;
    if (archived == nullptr) {
        strbuf_sprintf(cmd.get(), archived_of_switch_tmpl, data_types[type]);
        if (select_archived(cmd.get(), {swi->uuid}, recorded) != 0)
            return -1;
        archived = &recorded;
    }
    std::unordered_map<std::string, const ArchivedFile *> by_path;
    for (const ArchivedFile &a : *archived)
        by_path.emplace(a.path, &a);
    std::vector<ArchivedFile> carried; /* id: the day row */
    std::vector<long long> dropped;
    SwitchTree tree = tree_of(swi, type);
    for (ArchivedFile &c : compressed) {
        if (is_killed())
            return -1;
        std::vector<const ArchivedFile *> raw;
        if (file_state(tree, c.path, &c.state) != 1 || !compressed_is_archived(tree, c.path, by_path, raw))
            continue;
        FileState after;
        if (file_state(tree, c.path, &after) != 1 || !(after == c.state))
            continue;
        for (const ArchivedFile *r : raw) {
            FileState unused;
            if (file_state(tree, r->path, &unused) == 0)
                dropped.push_back(r->id);
        }
        carried.push_back(std::move(c));
    }
    if (carried.empty())
        return 0;
    /* Noted with the connection held, so that no clean-up begins between the note and the
     * write. */
    return sqlite_in_transaction([&](sqlite3 *db) {
        note_written(swi->uuid, type, 0);
        if (run_for_ids_on(db, archived_delete_by_id_sql, dropped) != 0)
            return -1;
        return sqlite_run_each(db, archived_insert_for_day_sql, carried, [](sqlite3_stmt *stmt, const ArchivedFile &c) {
            sqlite_bind(stmt, 1, c.id);
            bind_archived(stmt, c);
        });
    });
}

int check_archived_files(const struct switch_conf *swi, DataType type) {
    const char *word = data_types[type];
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), archived_of_switch_tmpl, word);
    std::vector<ArchivedFile> files;
    if (select_archived(cmd.get(), {swi->uuid}, files) != 0)
        return -1;
    std::vector<long long> changed;
    std::vector<ArchivedFile> unchanged;
    SwitchTree tree = tree_of(swi, type);
    for (ArchivedFile &f : files) {
        if (is_killed())
            return -1;
        FileState now;
        int found = file_state(tree, f.path, &now);
        /* A file that is gone loses its local row with the re-index; its archived state
         * stays true of the remote archive. One that cannot be examined now (reported) is
         * looked at again next time; the clean-up examines it itself before deleting it. */
        if (found <= 0 || (found == 1 && now == f.state)) {
            unchanged.push_back(std::move(f));
            continue;
        }
        log_info("Local %s file '%s' of switch '%s' changed after its day was backed up: the day is due again", word,
                 f.path.c_str(), swi->name);
        changed.push_back(f.id);
    }
    if (!changed.empty() && sqlite_in_transaction([&](sqlite3 *db) {
            note_written(swi->uuid, type, 0);
            return run_for_ids_on(db, archived_flag_changed_sql, changed);
        }) != 0)
        return -1;
    return carry_archived_to_compressed(swi, type, &unchanged);
}

/* On the held connection: which kinds of local files the day of `due` has, in due->mixed
 * and, when it has one kind only, due->compressed. 0, or -1 (reported). */
int day_kinds(sqlite3 *db, const struct switch_conf *swi, DataType type, DueDay *due) {
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), day_kinds_tmpl, data_types[type], (long)due->day);
    long compressed = 0, raw = 0;
    int rc = sqlite_for_each_row(db, cmd.get(), {swi->uuid}, [&](sqlite3_stmt *stmt) {
        compressed = sqlite_get_long(stmt, 0, 0);
        raw = sqlite_get_long(stmt, 1, 0);
        return 0;
    });
    if (rc != 0)
        return -1;
    due->mixed = compressed > 0 && raw > 0;
    if (!due->mixed)
        due->compressed = compressed > 0;
    return 0;
}

/* The due days of one backup_switch call: read in one query over the range of days, oldest
 * first, and handed out one a turn. A day that becomes due after its place in the range was
 * read is found by a read of the rest of the range once the days read are handed out. */
class DueDays {
public:
    /* The oldest day of the switch and type in [from, today) that has local rows and no
     * backup. 1 with *due filled, 0 when there is none, -1 on failure (reported). `today`
     * is the same in every call. */
    int next(const struct switch_conf *swi, DataType type, long today, long from, DueDay *due) {
        if (!read_ || from < from_) {
            if (read_range(swi, type, today, from) != 0)
                return -1;
        }
        while (at_ < days_.size() && (long)days_[at_].day < from)
            at_++;
        if (at_ == days_.size()) {
            if (!handed_)
                return 0;
            if (read_range(swi, type, today, from) != 0)
                return -1;
            if (days_.empty())
                return 0;
        }
        *due = days_[at_++];
        handed_ = true;
        if (due->day <= 0) {
            log_debug("Invalid %s day %ld of switch '%s' in the database!", data_types[type], (long)due->day,
                      swi->uuid);
            return -1;
        }
        SqliteBorrowed db;
        if (db.get() == nullptr)
            return -1;
        return day_kinds(db.get(), swi, type, due) == 0 ? 1 : -1;
    }

private:
    int read_range(const struct switch_conf *swi, DataType type, long today, long from) {
        days_.clear();
        at_ = 0;
        handed_ = false;
        read_ = false;
        SqliteBorrowed db;
        if (db.get() == nullptr)
            return -1;
        StrBufPtr cmd(strbuf_create());
        strbuf_sprintf(cmd.get(), due_day_tmpl, data_types[type], today, from);
        int rc = sqlite_for_each_row(db.get(), cmd.get(), {swi->uuid}, [&](sqlite3_stmt *stmt) {
            DueDay due;
            due.day = (time_t)sqlite_get_long(stmt, 0, 0);
            due.compressed = sqlite_get_bool(stmt, 1) != 0;
            days_.push_back(due);
            return 0;
        });
        if (rc != 0) {
            days_.clear();
            return -1;
        }
        read_ = true;
        from_ = from;
        return 0;
    }

    std::vector<DueDay> days_;
    size_t at_ = 0;
    bool read_ = false;   /* days_ holds the due days of [from_, today) as read */
    long from_ = 0;
    bool handed_ = false; /* a day of days_ was handed out */
};

/* A day that has raw and compressed local files of the type (a compression cut short, or
 * minute files that came back later) would lose the files of one kind: the archive holds one
 * kind only, and the other goes with the day's local purge. So the day is compressed
 * completely first (a CDR day whose directory is gone has nothing left to compress) and its
 * raw rows go. 0, or -1 (the day then stays as it was, or partly compressed). */
int compress_rest_of_day(struct switch_conf *swi, DataType type, time_t day) {
    const char *word = data_types[type];
    log_info("The %s day %ld of switch '%s' has raw and compressed files: compressing the rest before its backup",
             word, (long)day, swi->name);
    if (type == DATA_CDR) {
        SwitchTree tree = tree_of(swi, DATA_CDR);
        const std::string day_dir = day_dir_path(tree.root(), DATA_CDR, day);
        struct stat st;
        int found = tree.probe(day_dir, &st);
        if (found <= 0)
            return found;
    }
    std::vector<std::string> kept;
    std::string why;
    if (compress_day(swi, type, day, kept, why) != 0) {
        if (!is_killed())
            log_debug("Couldn't compress the rest of the %s day %ld of switch '%s': %s", word, (long)day, swi->name,
                      why.c_str());
        return -1;
    }
    if (is_killed()) /* the compressors skip their inserts after a stop */
        return -1;
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), day_raw_delete_tmpl, word, (long)day);
    if (delete_raw_rows(swi, type, cmd.get(), kept) != 0)
        return -1;
    /* The archive would miss what changed meanwhile; the next cycle packs it. */
    if (!kept.empty())
        log_debug("The %s day %ld of switch '%s' changed while it was compressed; its backup waits for the next "
                  "cycle",
                  word, (long)day, swi->name);
    return kept.empty() ? 0 : -1;
}

/* Builds a backup's temporary archive with `build(out_dir, name, temp)` (a builder's
 * descriptor form) as `name` in the temporary directory `tempdir` when it is set (a trailing
 * "/"), else in the tree's directory `beside`; the archive is handed out as the descriptor of
 * a file already removed, so that what is uploaded is exactly what was built, and nothing of
 * it stays behind. The descriptor, or -1 (reported at DEBUG unless a stop caused it). */
template <class Build>
int build_temp_archive(SwitchTree &tree, const std::string &tempdir, const std::string &beside,
                       const std::string &name, Build build) {
    Fd out(tempdir.empty() ? tree.open_dir(beside)
                           : Fd(open(tempdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (out.get() < 0) {
        if (errno != ELOOP)
            log_debug_error("Couldn't open directory '%s'!", (tempdir.empty() ? beside : tempdir).c_str());
        errno = 0;
        return -1;
    }
    int fd = build(out.get(), name.c_str(), AR_OUT_DESCRIPTOR);
    errno = 0;
    return fd;
}

/* Removes a temporary file of the temporary directory. */
void remove_temp_file(const std::string &path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        log_debug_error("Couldn't remove temporary file '%s'!", path.c_str());
    errno = 0;
}

/* The local files of the rows of cmd (the switch's uuid bound; columns as select_archived
 * reads them) with their state now. Files that are no regular files are left out: no
 * archive takes them. 0, or -1 (reported). */
int files_with_state(SwitchTree &tree, const struct switch_conf *swi, const StrBuf *cmd,
                     std::vector<ArchivedFile> &out) {
    std::vector<ArchivedFile> rows;
    if (select_archived(cmd, {swi->uuid}, rows) != 0)
        return -1;
    for (ArchivedFile &f : rows) {
        int found = file_state(tree, f.path, &f.state);
        if (found < 0)
            return -1;
        if (found == 1)
            out.push_back(std::move(f));
    }
    return 0;
}

/* The local files of the day of `due` of the kind its archive takes (raw or compressed, as
 * the turn sends it), with their state before the archive is built. 0, or -1 (reported). */
int day_files_before(SwitchTree &tree, const struct switch_conf *swi, DataType type, const DueDay &due,
                     std::vector<ArchivedFile> &out) {
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), day_files_tmpl, data_types[type], (long)due.day, due.compressed ? "NOT NULL" : "NULL");
    return files_with_state(tree, swi, cmd.get(), out);
}

/* On the held connection, inside the caller's transaction: records that the day's remote
 * archive, just verified on the storage, holds those files of `before` that are after the
 * upload as they were before the build. A file that changed meanwhile may be in the archive
 * with either content: it is not recorded, so its day stays due. What was recorded for the
 * day before goes: the new archive replaced the old one. 0, or -1 (reported). */
int record_archived(sqlite3 *db, SwitchTree &tree, const struct switch_conf *swi, DataType type, time_t day,
                    const std::vector<ArchivedFile> &before) {
    const char *word = data_types[type];
    note_written(swi->uuid, type, (long)day);
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), archived_clear_tmpl, word, (long)day);
    if (sqlite_run(db, cmd.get(), {swi->uuid}) != 0)
        return -1;
    std::vector<ArchivedFile> same;
    for (const ArchivedFile &f : before) {
        FileState after;
        if (file_state(tree, f.path, &after) == 1 && after == f.state)
            same.push_back(f);
        else
            log_info("Local %s file '%s' of switch '%s' changed while its day was sent: the day stays due", word,
                     f.path.c_str(), swi->name);
    }
    strbuf_sprintf(cmd.get(), archived_insert_tmpl, word, (long)day);
    return sqlite_run_each(db, cmd->str, same, [&](sqlite3_stmt *stmt, const ArchivedFile &f) {
        sqlite_bind(stmt, 1, swi->uuid);
        bind_archived(stmt, f);
    });
}

/* One turn of backup_switch for the day `due`: builds the day's archive, uploads it, removes
 * a temporary archive whatever the upload gave, and indexes the uploaded object together
 * with the local files it holds. 0, or -1 with *why naming the step that failed (reported
 * at DEBUG unless a stop caused it). */
int backup_day(const struct switch_conf *swi, DataType type, Store *store, const std::string &store_uuid,
               const std::string &tempdir, const DueDay &due, const char **why, const Carried &carried, int copy) {
    const char *word = data_types[type];
    const UtcFields d = utc_fields(due.day);
    SwitchTree tree = tree_of(swi, type);
    const std::string &dir = tree.root();
    const std::string name = remote_name(swi);
    const std::string day_dir = day_dir_path(dir, type, due.day);
    std::string remote;
    std::vector<ArchivedFile> files;
    *why = "its local files could not be examined";
    if (day_files_before(tree, swi, type, due, files) != 0)
        return -1;
    *why = "its archive could not be built";
    Fd in(tree.open_dir(day_dir));
    errno = 0;
    Fd archive;
    std::string label;
    /* Entries of the remote archive that lie behind a link locally go into the new one from
     * its copy. */
    ArCarry carry{copy, {}};
    for (const auto &[name, c] : carried)
        carry.names.emplace(name, c.name);
    const ArCarry *carrying = carried.empty() ? nullptr : &carry;
    if (type == DATA_CDR) {
        remote = str_format("%s/%d/%02d/%02d.tar.gz", name.c_str(), d.year, d.mon, d.mday);
        if (due.compressed) {
            /* The local day archive is sent from the one descriptor its size, digest and
             * content are all read from. */
            label = cdr_day_archive_path(dir, due.day);
            archive.reset(tree.open_file(label));
            if (archive.get() < 0) {
                log_debug_error("Couldn't open CDR archive '%s'!", label.c_str());
                errno = 0;
                return -1;
            }
        } else {
            label = day_dir;
            log_debug_verbose("Creating a backup archive of CDR directory '%s'", day_dir.c_str());
            archive.reset(build_temp_archive(
                tree, tempdir, day_dir.substr(0, day_dir.rfind('/')),
                str_format("temp_%s_%d%02d%02d.tar.gz", name.c_str(), d.year, d.mon, d.mday),
                [&](int out, const char *out_name, int temp) {
                    return in.get() < 0 ? -1
                                        : compress_cdr_dir_at(in.get(), out, out_name, temp, day_dir.c_str(), carrying);
                }));
            if (archive.get() < 0) {
                if (!is_killed())
                    log_debug("Couldn't compress CDR directory '%s'", day_dir.c_str());
                return -1;
            }
        }
    } else {
        label = day_dir;
        remote = str_format("%s/%d/%02d/%d%02d%02d.tar", name.c_str(), d.year, d.mon, d.year, d.mon, d.mday);
        archive.reset(build_temp_archive(
            tree, tempdir, dir, str_format("temp_%s_%d%02d%02d.tar", name.c_str(), d.year, d.mon, d.mday),
            [&](int out, const char *out_name, int temp) {
                if (in.get() < 0)
                    return -1;
                return due.compressed
                           ? compose_tar_at(in.get(), pcap_gz_pattern, out, out_name, temp, day_dir.c_str(), carrying)
                           : compress_pcap_dir_at(in.get(), out, out_name, temp, day_dir.c_str(), carrying);
            }));
        if (archive.get() < 0) {
            if (!is_killed()) {
                if (due.compressed)
                    log_debug("Couldn't generate TAR file from directory '%s'", day_dir.c_str());
                else
                    log_debug("Couldn't compress PCAP directory '%s'", day_dir.c_str());
            }
            return -1;
        }
    }
    log_debug_verbose("Uploading backup file to '%s'", remote.c_str());
    int rc = store_upload_fd(store, archive.get(), label.c_str(), remote.c_str());
    archive.reset();
    if (rc != 0) {
        *why = "its upload failed";
        if (!is_killed())
            log_debug("Couldn't upload %s backup file to 'storage://%s'", word, remote.c_str());
        return -1;
    }
    *why = "its remote file could not be recorded";
    rc = sqlite_in_transaction([&](sqlite3 *db) {
        if (db_remote_insert(db, swi->uuid, type, due.day, remote.c_str(), 0, store_uuid.c_str()) != 0 ||
            record_archived(db, tree, swi, type, due.day, files) != 0)
            return -1;
        /* What was carried is held as it was: the day is merged with the archive again before
         * it is ever sent anew. */
        StrBufPtr insert(strbuf_create());
        strbuf_sprintf(insert.get(), archived_insert_tmpl, word, (long)due.day);
        return sqlite_run_each(db, insert->str, carried, [&](sqlite3_stmt *stmt, const auto &entry) {
            sqlite_bind(stmt, 1, swi->uuid);
            sqlite_bind(stmt, 2, entry.second.path, entry.second.state.size, entry.second.state.mtime);
        });
    });
    if (rc != 0 && !is_killed())
        log_debug("Couldn't insert remote %s file 'storage://%s' into the database!", word, remote.c_str());
    return rc;
}

const char *const day_remote_tmpl =
    "SELECT r.id, r.path, NULL, NULL FROM remote_files r, data_index i ON r.index_id = i.id WHERE r.storage_uuid = ? "
    "AND i.switch_uuid = ? AND i.type = '%s' AND i.ts = %ld";
/* Every archived state of a day; one flagged changed reads with no size: it is no longer true
 * of its file. */
const char *const day_archived_tmpl = "SELECT a.id, a.path, CASE WHEN a.changed IS NULL THEN a.size END, a.mtime "
                                      "FROM archived_files a, data_index i ON a.index_id = i.id WHERE i.switch_uuid = ? "
                                      "AND i.type = '%s' AND i.ts = %ld";

/* Restores below the PCAP directory `dir` every compressed minute file of the remote PCAP
 * day archive `archive` (kept versions included) that the directory does not hold: a
 * minute whose raw or compressed file there (or a kept version of it) holds the archived
 * content, or that content followed by more (a file that grew), is left as it is; another
 * version there is kept, and the archived one goes to a kept path (reported at WARNING). 0,
 * or -1 (reported) when the archive cannot be read to its end, holds anything else, or a
 * file cannot be written. */
int restore_pcap_minutes(SwitchTree &tree, int archive_fd, const std::string &archive, Carried *carried = nullptr) {
    const std::string &dir = tree.root();
    return for_each_entry(archive_fd, archive, [&](ArEntry *entry) {
        const std::string name = ar_entry_name(entry);
        const std::string home_name = home_path(name);
        if (ar_entry_type(entry) != S_IFREG ||
            parse_exact(home_name.c_str(), local_kinds[DATA_PCAP][1].tmpl) <= 0) {
            log_debug("Archive '%s' holds '%s', which is no compressed PCAP minute file", archive.c_str(),
                      name.c_str());
            return -1;
        }
        const std::string target = dir + "/" + name, home = dir + "/" + home_name;
        const std::string raw = home.substr(0, home.size() - 3);
        struct stat st;
        int raw_found = tree.probe(raw, &st), gz_found = tree.probe(home, &st);
        if (raw_found < 0 || gz_found < 0)
            return carry_entry(tree, carried, entry, name, target, dir, "") ? 0 : -1;
        RestoredFile tmp(tree);
        if (tmp.write(entry, target) != 0)
            return carry_entry(tree, carried, entry, name, target, dir, "") ? 0 : -1;
        std::string where;
        int found = 1;
        if (raw_found > 0) {
            Fd raw_fd(tree.open_file(raw));
            errno = 0;
            found = raw_fd.get() >= 0 && ar_content_extends_fd(raw_fd.get(), 0, tmp.fd.get(), 1) ? 0 : 1;
        }
        if (found == 1)
            found = find_version(
                tree, home, [&](int fd) { return ar_content_extends_fd(fd, 1, tmp.fd.get(), 1); }, &where);
        if (found < 0 && carry_entry(tree, carried, entry, name, where, dir, ""))
            return 0;
        const bool own_free = found == 1 && tree.probe(target, &st) == 0 && (target != home || raw_found == 0);
        if (settle_version(found, own_free, target, home, archive, "PCAP", where) != 1)
            return found < 0 ? -1 : 0;
        return tmp.install(where, home, (ar_entry_perm(entry) & 0666) | 0600);
    });
}

/* Every local file of one day, both kinds. */
const char *const day_all_files_tmpl = "SELECT l.id, l.path, NULL, NULL FROM local_files l, data_index i ON "
                                       "l.index_id = i.id WHERE i.switch_uuid = ? AND i.type = '%s' AND i.ts = %ld";

/* MD5 digests of contents, as 16-byte strings, by name. */
using Digests = std::unordered_map<std::string, std::string>;

/* Digests of what the day archive at `path` holds, by entry name: the data of each entry
 * and, for a compressed minute file (`zipped`), also the data of its single entry under
 * the entry name without ".gz"; with `states`, the size and modification time of each
 * entry too. 0, or -1 (reported) when it cannot be read to its end. */
int archive_digests(int fd, const std::string &path, bool zipped, Digests &out,
                    std::unordered_map<std::string, FileState> *states = nullptr) {
    return for_each_entry(fd, path, [&](ArEntry *entry) {
        if (ar_entry_type(entry) != S_IFREG)
            return 0;
        const std::string name = ar_entry_name(entry);
        if (states != nullptr)
            (*states)[name] = {ar_entry_size(entry), (long long)ar_entry_mtime(entry) * 1000000000LL};
        ArEntryDigest digest;
        int rc = ar_entry_digest(entry, zipped, &digest);
        if (zipped && digest.inner && name.size() > 3)
            out[name.substr(0, name.size() - 3)] = digest.first;
        if (zipped && rc != 0) {
            log_debug("Couldn't read archive '%s': %s", path.c_str(), ar_entry_error(entry));
            return -1;
        }
        /* An entry whose data cannot be read has no digest, which no local file matches. */
        if (!zipped || !digest.data.empty())
            out[name] = digest.data;
        return 0;
    });
}

/* Whether the day archive `archive`, downloaded from the storage, holds every local file of
 * its day (`files`, each a regular file) as it is now: a minute file (kept versions
 * included), raw or compressed, as an entry of the same name and content (named relative to
 * `base`, the CDR month directory or the PCAP directory), and each entry of a local CDR day
 * archive as an entry of the same name and content. The entries that no local file holds
 * (their files left the disk) are added to `beyond`, each under its local path with its
 * archived size and modification time. */
bool archive_holds_day(SwitchTree &tree, int archive_fd, const std::string &archive, DataType type,
                       const std::string &base, const std::string &cdr_archive, const std::vector<ArchivedFile> &files,
                       std::vector<ArchivedFile> &beyond) {
    Digests held;
    std::unordered_map<std::string, FileState> entries;
    if (archive_digests(archive_fd, archive, type == DATA_PCAP, held, &entries) != 0)
        return false;
    std::set<std::string> local; /* entries that local files hold */
    const auto holds = [&](const std::string &name, const std::string &digest) {
        auto it = held.find(name);
        return !digest.empty() && it != held.end() && it->second == digest;
    };
    for (const ArchivedFile &f : files) {
        if (is_killed())
            return false;
        Fd fd(tree.open_file(f.path));
        errno = 0;
        if (fd.get() < 0)
            return false;
        if (f.path == cdr_archive) {
            Digests local_entries;
            if (archive_digests(fd.get(), f.path, false, local_entries) != 0 || local_entries.empty())
                return false;
            for (const auto &[name, digest] : local_entries) {
                if (!holds(name, digest))
                    return false;
                local.insert(name);
            }
            continue;
        }
        if (f.path.compare(0, base.size() + 1, base + "/") != 0)
            return false;
        const std::string name = f.path.substr(base.size() + 1);
        const bool gz = name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
        local.insert(type == DATA_PCAP && !gz ? name + ".gz" : name);
        unsigned char sum[Md5::SIZE];
        if (ar_content_md5_fd(fd.get(), 0, sum) == 0 && holds(name, std::string((const char *)sum, sizeof(sum))))
            continue;
        /* A compressed PCAP minute file made apart from the archive's copy: its content. */
        if (type != DATA_PCAP || name.size() <= 3)
            return false;
        unsigned char content[Md5::SIZE];
        if (ar_content_md5_fd(fd.get(), 1, content) != 0 ||
            !holds(name.substr(0, name.size() - 3), std::string((const char *)content, sizeof(content))))
            return false;
    }
    for (const auto &[name, state] : entries)
        if (local.count(name) == 0)
            beyond.push_back({0, base + "/" + name, true, state});
    return true;
}

std::atomic<quillo_remote_copy_cb *> remote_copy_hook{nullptr};

/* Before a day that has a remote archive on the storage is sent again, which replaces that
 * archive: makes sure the day's local files include everything that archive holds. When
 * every file recorded as archived is still here as it was archived, they do. Otherwise (some
 * are gone or changed since, or nothing is known of what the archive holds, as when a
 * listing found it) the archive is
 * downloaded. When it holds every local file of the day as it is (a day backed up before
 * its files were recorded, or whose record was lost), that is recorded and nothing needs
 * sending. Otherwise the minute files it holds that the day lacks locally, or has in
 * another version, are restored into the day (another version beside the local one), and
 * the day is indexed anew. 0 when nothing was to be done, 1 after a restore, 2 when the
 * remote archive holds the day already, -1 with *why (reported at DEBUG unless a stop
 * caused it). */
int keep_remote_content(const struct switch_conf *swi, DataType type, Store *store, const std::string &store_uuid,
                        const std::string &tempdir, time_t day, const char **why, Fd *copy, Carried *carried) {
    const char *word = data_types[type];
    *why = "what its remote archive holds could not be read";
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), day_remote_tmpl, word, (long)day);
    std::vector<ArchivedFile> remotes, archived;
    if (select_archived(cmd.get(), {store_uuid.c_str(), swi->uuid}, remotes) != 0)
        return -1;
    if (remotes.empty())
        return 0;
    strbuf_sprintf(cmd.get(), day_archived_tmpl, word, (long)day);
    if (select_archived(cmd.get(), {swi->uuid}, archived) != 0)
        return -1;
    SwitchTree tree = tree_of(swi, type);
    /* Every file the remote archive holds is still here, unchanged: sending the day drops
     * nothing. A file gone, or one changed since (its state flagged), needs the comparison. */
    bool all_here = !archived.empty();
    for (const ArchivedFile &a : archived) {
        FileState st;
        int found = file_state(tree, a.path, &st);
        if (found < 0 && !tree.behind_link(a.path))
            return -1;
        all_here = all_here && found == 1 && a.archived;
    }
    if (all_here)
        return 0;
    const UtcFields d = utc_fields(day);
    const std::string &dir = tree.root();
    const std::string day_dir = day_dir_path(dir, type, day);
    const std::string fixed = (tempdir.empty() ? dir + "/" : tempdir) +
                              str_format("temp_%s_%d%02d%02d_remote.tar%s", remote_name(swi).c_str(), d.year, d.mon,
                                         d.mday, type == DATA_CDR ? ".gz" : "");
    std::vector<ArchivedFile> files, beyond;
    strbuf_sprintf(cmd.get(), day_all_files_tmpl, word, (long)day);
    if (files_with_state(tree, swi, cmd.get(), files) != 0)
        return -1;
    const std::string base = type == DATA_CDR ? day_dir.substr(0, day_dir.rfind('/')) : dir;
    bool held = false;
    for (const ArchivedFile &r : remotes) {
        log_info("Restoring the files of remote archive '%s' that switch '%s' no longer has, before its %s day is "
                 "sent again",
                 r.path.c_str(), swi->name, word);
        /* The copy is checked and restored from the descriptor it was downloaded into: a file
         * put in its place meanwhile is never read. */
        std::string local;
        Fd fd(tempdir.empty() ? tree.create_temp(fixed, local) : temp_file_create(fixed, local));
        if (fd.get() < 0) {
            log_debug_error("Couldn't create temporary file '%s'!", (fixed + TEMP_MARK "XXXXXX").c_str());
            return -1;
        }
        int rc = store_download(store, r.path.c_str(), fd.get());
        if (quillo_remote_copy_cb *hook = remote_copy_hook.load(); rc == 0 && hook != nullptr)
            hook(local.c_str());
        if (rc == 0 && !files.empty() &&
            archive_holds_day(tree, fd.get(), local, type, base, cdr_day_archive_path(dir, day), files, beyond)) {
            log_info("Remote archive '%s' holds every local %s file of its day as it is: recorded, nothing to send",
                     r.path.c_str(), word);
            held = true;
        } else if (rc == 0) {
            std::string reason;
            Carried behind_links;
            rc = type == DATA_CDR ? restore_cdr_minutes(tree, fd.get(), local, day_dir, reason, true, &behind_links)
                                  : restore_pcap_minutes(tree, fd.get(), local, &behind_links);
            if (rc != 0 && !reason.empty() && !is_killed())
                log_debug("%s", reason.c_str());
            /* What cannot be put back, the new archive takes from this copy as it is. */
            if (rc == 0 && !behind_links.empty() && copy->get() >= 0) {
                log_debug("A second remote archive of the day holds files behind a link");
                rc = -1;
            } else if (rc == 0 && !behind_links.empty()) {
                log_warn("%zu files of remote archive '%s' lie behind a link in the %s directory of switch '%s': "
                         "the day's new archive carries them from it as they are",
                         behind_links.size(), r.path.c_str(), word, swi->name);
                *copy = std::move(fd);
                *carried = std::move(behind_links);
            }
        }
        fd.reset();
        if (tempdir.empty() && tree.unlink(local) != 0)
            log_debug_error("Couldn't remove temporary file '%s'!", local.c_str());
        else if (!tempdir.empty())
            remove_temp_file(local);
        errno = 0;
        if (rc != 0) {
            if (!is_killed())
                log_debug("Couldn't restore the files of remote archive '%s'", r.path.c_str());
            return -1;
        }
        if (held) {
            /* What the archive holds beyond the local files is recorded too, so that the day
             * is merged with it again before it is ever sent anew. */
            *why = "what its remote archive holds could not be recorded";
            strbuf_sprintf(cmd.get(), archived_insert_tmpl, word, (long)day);
            return sqlite_in_transaction([&](sqlite3 *db) {
                       if (record_archived(db, tree, swi, type, day, files) != 0)
                           return -1;
                       return sqlite_run_each(db, cmd->str, beyond, [&](sqlite3_stmt *stmt, const ArchivedFile &f) {
                           sqlite_bind(stmt, 1, swi->uuid);
                           bind_archived(stmt, f);
                       });
                   }) == 0
                       ? 2
                       : -1;
        }
    }
    *why = "the files restored from its remote archive could not be indexed";
    if (sqlite_in_transaction([&](sqlite3 *db) { return reindex_local_walk(db, swi, type, tree, day_dir, 0); }) != 0)
        return -1;
    return 1;
}

} // namespace

void quillo_set_remote_copy_hook(quillo_remote_copy_cb *hook) { remote_copy_hook.store(hook); }

int backup_switch(struct switch_conf *swi, DataType type, time_t now) {
    log_assert(swi != NULL);
    StorePtr store;
    std::string store_uuid;
    /* Each day is tried once per call, oldest first: one that fails stays due for the next
     * call and holds back none of the later ones. */
    long after = 0;
    int result = 0;
    DueDays due_days;
    /* Files that changed since their backup, or were compressed from backed-up files, as
     * they are now: the clean-up that ran just before may have compressed some. Right after
     * the re-index compared them, only what was compressed since is looked at. */
    check_archived_files_reported(swi, type, take_compared(swi, type));
    for (;;) {
        if (is_killed())
            return -1;
        /* Settings are read every turn: a reload takes effect at the next day. */
        TypeSettings settings;
        if (!read_type_settings(type, settings))
            return -1;
        if (settings.store != store_uuid) {
            store.reset();
            store_uuid = settings.store;
        }
        if (store_uuid.empty())
            return result;
        if (!store) {
            store.reset(store_init(settings.pg_cfg, store_uuid.c_str()));
            if (!store)
                return -1;
        }
        const long today = (long)((now - day_settle) - (now - day_settle) % DAY);
        const long last = settings.remote < 1 ? 0 : outdated_limit(now, settings.remote);
        DueDay due;
        int found = due_days.next(swi, type, today, max(last, after), &due);
        if (found < 0)
            return -1;
        if (found == 0)
            return result;
        after = (long)due.day + DAY;
        /* Before a remote archive is replaced, every entry it holds is in the new archive:
         * as a local file (at its path, or as a kept version beside it), or carried from the
         * old archive entry by entry where it cannot be put back (a link on its way). Whether
         * the day needs that comparison is decided from what the remote archive holds: its
         * archived states, those of files changed since kept and flagged until then. */
        const char *why = "";
        Fd copy;
        Carried carried;
        int rc = keep_remote_content(swi, type, store.get(), store_uuid, settings.tempdir, due.day, &why, &copy,
                                     &carried);
        if (rc == 2) /* the remote archive holds the day already */
            continue;
        if (rc > 0) { /* files came back: the kinds of the day's files may have changed */
            SqliteBorrowed db;
            rc = db.get() == nullptr ? -1 : day_kinds(db.get(), swi, type, &due);
        }
        if (rc == 0 && due.mixed) {
            why = "its raw and compressed files could not be joined";
            rc = compress_rest_of_day(swi, type, due.day);
            due.compressed = true;
        }
        if (rc == 0 && !carried.empty() && type == DATA_CDR && due.compressed) {
            why = "files of its remote archive lie behind a link and its local archive cannot take them";
            rc = -1;
        }
        if (rc == 0)
            rc = backup_day(swi, type, store.get(), store_uuid, settings.tempdir, due, &why, carried, copy.get());
        if (rc != 0) {
            if (is_killed())
                return -1;
            const UtcFields d = utc_fields(due.day);
            log_write_formatted(ERROR, "Couldn't back up the %s day %d-%02d-%02d of switch '%s' (%s): %s; it stays due",
                                data_types[type], d.year, d.mon, d.mday, swi->name, swi->uuid, why);
            result = -1;
        }
    }
}

int db_backup(time_t now) {
    /* Just after midnight the day before is not due yet: rather than leave it to the next
     * day's cycle (or send it while its last minute file may still grow, and again later),
     * the backup waits the few minutes until it is, as long as no stop is requested. */
    const time_t settled = now - now % DAY + day_settle;
    if (now < settled) {
        log_info("Waiting %ld seconds until the day before has been over for %ld minutes", (long)(settled - now),
                 (long)(day_settle / 60));
        if (wake_up_at(settled - now) == 0)
            return 0;
        now = settled;
    }
    ListPtr list(switch_list());
    if (!list) {
        log_err("Couldn't retrieve list of switches!");
        return -1;
    }
    for_each_switch_type(
        list.get(),
        [&](struct switch_conf *swi, DataType type) {
            log_info("Starting %s data backup for switch '%s' (%s)", type == DATA_CDR ? "CDR" : "PCAP", swi->name,
                     swi->uuid);
            return backup_switch(swi, type, now);
        },
        [](struct switch_conf *swi, DataType type) {
            log_err("%s backup failed for switch '%s'!", type == DATA_CDR ? "CDR" : "PCAP", swi->uuid);
        });
    return 0;
}

/* ==========================================================================================
 * Hourly CDR backup
 * ======================================================================================== */

namespace {

const char *const backup_exists_tmpl = "SELECT id FROM backup_files WHERE switch_uuid = ? AND storage_uuid = ? AND "
                                       "ts = %ld";
/* An hourly backup goes once the verified daily archive of its day holds every local file
 * of that day (the day row as i). */
#define DAY_ARCHIVE_HOLDS_ALL                                                                                          \
    "i.has_backup = true AND NOT EXISTS (SELECT 1 FROM local_files l WHERE l.index_id = i.id AND NOT EXISTS (SELECT " \
    "1 FROM archived_files a WHERE a.index_id = i.id AND a.path = l.path AND a.changed IS NULL))"
const char *const backup_cleanup_select_sql =
    "SELECT path FROM backup_files b, data_index i ON i.ts = b.ts - b.ts % 86400 AND b.switch_uuid = i.switch_uuid "
    "AND i.type = 'cdr' AND " DAY_ARCHIVE_HOLDS_ALL " WHERE b.switch_uuid = ? AND b.storage_uuid = ?";
const char *const backup_cleanup_delete_sql =
    "DELETE FROM backup_files WHERE switch_uuid = ? AND storage_uuid = ? AND ts - ts % 86400 IN (SELECT i.ts FROM "
    "data_index i WHERE i.switch_uuid = ? AND i.type = 'cdr' AND " DAY_ARCHIVE_HOLDS_ALL ")";
#undef DAY_ARCHIVE_HOLDS_ALL

/* Builds (in the temporary directory `tempdir`, else in the hour's day directory), uploads
 * and records the hourly archive of hour_dir. 0, or -1 (reported unless a stop caused it). */
int send_hour(const struct switch_conf *swi, SwitchTree &tree, Store *store, const std::string &store_uuid,
              const std::string &tempdir, time_t hour, const std::string &hour_dir, const std::string &remote) {
    const UtcFields d = utc_fields(hour);
    log_debug_verbose("Creating a temporary backup of CDR directory '%s'", hour_dir.c_str());
    Fd in(tree.open_dir(hour_dir));
    errno = 0;
    Fd archive(build_temp_archive(
        tree, tempdir, hour_dir.substr(0, hour_dir.rfind('/')),
        str_format("temp_%s_%d%02d%02d%02d.tar.gz", remote_name(swi).c_str(), d.year, d.mon, d.mday, d.hour),
        [&](int out, const char *out_name, int temp) {
            return in.get() < 0 ? -1 : compress_cdr_dir_at(in.get(), out, out_name, temp, hour_dir.c_str());
        }));
    if (archive.get() < 0) {
        if (!is_killed())
            log_debug("Failed to compress directory '%s'!", hour_dir.c_str());
        return -1;
    }
    if (store_upload_fd(store, archive.get(), hour_dir.c_str(), remote.c_str()) != 0) {
        if (!is_killed())
            log_debug("Failed to upload temporary CDR archive '%s'!", hour_dir.c_str());
        return -1;
    }
    SqliteBorrowed db;
    if (db.get() == nullptr)
        return -1;
    if (db_backup_insert(db.get(), swi, hour, remote.c_str(), store_uuid.c_str(), 0) != 0) {
        log_debug("Failed to insert temporary CDR archive into the database!");
        return -1;
    }
    return 0;
}

} // namespace

int db_backup_exists(const struct switch_conf *swi, const char *store_uuid, time_t ts) {
    log_assert(swi != NULL);
    log_assert(!zstr(store_uuid));
    log_assert(ts > 0);
    SqliteBorrowed db;
    if (db.get() == nullptr)
        return 0;
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), backup_exists_tmpl, (long)(ts - ts % HOUR));
    bool found = false;
    sqlite_for_each_row(db.get(), cmd.get(), {cstr(swi->uuid), store_uuid}, [&](sqlite3_stmt *) {
        found = true;
        return -1; /* one row answers the question */
    });
    return found ? 1 : 0;
}

int db_create_temp_backup(struct switch_conf *swi, time_t now) {
    log_assert(swi != NULL);
    TypeSettings settings;
    if (!read_type_settings(DATA_CDR, settings))
        return -1;
    if (settings.store.empty())
        return 0;
    StorePtr store(store_init(settings.pg_cfg, settings.store.c_str()));
    if (!store) {
        log_debug("Couldn't connect to remote storage!");
        return -1;
    }
    const UtcFields d = utc_fields(now);
    SwitchTree tree = tree_of(swi, DATA_CDR);
    const std::string name = remote_name(swi);
    const std::string hour_dir = hour_dir_path(tree.root(), now);
    std::string remote = str_format("%s/%d/%02d/%02d/%02d.tar.gz", name.c_str(), d.year, d.mon, d.mday, d.hour);
    struct stat st;
    int found = tree.probe(hour_dir, &st);
    if (found <= 0)
        return found;
    if (!S_ISDIR(st.st_mode)) {
        if (S_ISLNK(st.st_mode))
            tree.report_link(hour_dir);
        else
            log_debug("'%s' is not a directory!", hour_dir.c_str());
        return 0;
    }
    if (db_backup_exists(swi, settings.store.c_str(), now) == 1)
        return 0;
    return send_hour(swi, tree, store.get(), settings.store, settings.tempdir, now, hour_dir, remote);
}

int db_backup_cleanup(struct switch_conf *swi) {
    log_assert(swi != NULL);
    TypeSettings settings;
    if (!read_type_settings(DATA_CDR, settings))
        return -1;
    if (settings.store.empty())
        return 0;
    const char *store_uuid = settings.store.c_str();
    StorePtr store(store_init(settings.pg_cfg, store_uuid));
    if (!store) {
        log_debug("Couldn't configure remote storage!");
        return -1;
    }
    StrBufPtr cmd(strbuf_init(backup_cleanup_select_sql));
    std::vector<std::string> paths;
    if (select_texts(cmd.get(), {swi->uuid, store_uuid}, paths) != 0)
        return -1;
    for (const std::string &path : paths) {
        if (is_killed())
            return -1;
        log_debug_verbose("Removing outdated temporary backup file '%s'", path.c_str());
        /* A delete that fails loses its row all the same: the next re-index lists the object
         * again and the next clean-up retries. */
        if (store_delete(store.get(), path.c_str()) != 0 && is_killed())
            return -1;
    }
    strbuf_sprintf(cmd.get(), "%s", backup_cleanup_delete_sql);
    return sqlite_run_borrowed(cmd.get(), {swi->uuid, store_uuid, swi->uuid});
}

int db_hourly_cdr_backup(time_t now) {
    ListPtr list(switch_list());
    if (!list) {
        log_debug("Couldn't retrieve list of switches!");
        return -1;
    }
    const time_t hour = now - now % HOUR - HOUR;
    size_t n = list_len(list.get());
    for (size_t i = 0; i < n && !is_killed(); i++) {
        struct switch_conf *swi = (struct switch_conf *)list_get(list.get(), (long)i);
        log_debug_verbose("Starting hourly CDR backup for switch '%s' (%s)", swi->name, swi->uuid);
        if (db_create_temp_backup(swi, hour) != 0) {
            if (is_killed())
                break;
            log_debug("Failed to create hourly CDR backup file for switch '%s'", swi->uuid);
        }
        log_debug_verbose("Starting hourly backup cleanup routine for switch '%s' (%s)", swi->name, swi->uuid);
        if (db_backup_cleanup(swi) != 0) {
            if (is_killed())
                break;
            log_debug("Failed to cleanup outdated hourly CDR backup files for switch '%s'!", swi->uuid);
        }
    }
    return 0;
}
