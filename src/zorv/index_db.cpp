/* The reports of the service's index statements carry the service's module name, the one its
 * log readers know them by. */
#define MODULE "Quillo"

#include "log.h"

#include "index_db.h"

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

#include "daemon.h"
#include "sqlite.h"
#include "test_point.h"
#include "utils.h"
#include "xstring.h"

namespace {

void notify(const char *name, int prepared) { test_point_name(TEST_POINT_INDEX_STATEMENT, -1, name, prepared); }

/* A statement of this module: its name (for the hook) and its text. */
struct Sql {
    const char *name;
    const char *text;
};

/* ---- Storages and switches ---- */
const Sql storages_add = {"storages_add", "INSERT OR IGNORE INTO storage_connections (uuid) VALUES (?), (?)"};
const Sql storages_drop = {"storages_drop", "DELETE FROM storage_connections WHERE uuid NOT IN (?, ?)"};
const Sql storage_count = {"storage_count", "SELECT count(*) FROM storage_connections WHERE uuid = ?"};
const Sql switch_count = {"switch_count", "SELECT count(*) FROM switch_connections WHERE uuid = ?"};

/* ---- Mark and sweep: the flag is false (?3 0) or NULL (?3 1) ---- */
#define OF_SWITCH_AND_TYPE " index_id IN (SELECT id FROM data_index WHERE switch_uuid = ?1 AND type = ?2)"
const Sql flags[2] = {
    {"remote_flags", "UPDATE remote_files SET updated = NULLIF(?3, 1) WHERE" OF_SWITCH_AND_TYPE},
    {"local_flags", "UPDATE local_files SET updated = NULLIF(?3, 1) WHERE" OF_SWITCH_AND_TYPE},
};
const Sql sweeps[2] = {
    {"remote_sweep", "DELETE FROM remote_files WHERE updated = false AND" OF_SWITCH_AND_TYPE},
    {"local_sweep", "DELETE FROM local_files WHERE updated = false AND" OF_SWITCH_AND_TYPE},
};
#undef OF_SWITCH_AND_TYPE

/* ---- Local rows ---- */
const Sql day_insert = {"day_insert", "INSERT OR IGNORE INTO data_index (switch_uuid, type, ts) VALUES (?1, ?2, ?3)"};
const Sql day_select = {"day_select", "SELECT id FROM data_index WHERE switch_uuid = ?1 AND type = ?2 AND ts = ?3"};
/* ?3: 1 for a compressed file, 0 for a raw one (stored as NULL). */
const Sql local_file[3] = {
    /* Every other writer: an indexed file keeps its row as it is; a new row carries no flag. */
    {"local_file_add", "INSERT OR IGNORE INTO local_files (index_id, path, compressed, updated) VALUES (?1, ?2, "
                       "NULLIF(?3, 0), NULL)"},
    /* A marking re-index finds a file: its row is updated in place (same id) or made, flagged. */
    {"local_file_found", "INSERT INTO local_files (index_id, path, compressed, updated) VALUES (?1, ?2, NULLIF(?3, 0), "
                         "true) ON CONFLICT (path) DO UPDATE SET index_id = excluded.index_id, compressed = "
                         "excluded.compressed, updated = true"},
    /* A comparing re-index finds a file with no row, or another one: as above, at rest (the
     * pass knows which rows it found; no flag is reset afterwards). */
    {"local_file_compared", "INSERT INTO local_files (index_id, path, compressed, updated) VALUES (?1, ?2, "
                            "NULLIF(?3, 0), NULL) ON CONFLICT (path) DO UPDATE SET index_id = excluded.index_id, "
                            "compressed = excluded.compressed, updated = NULL"},
};
const Sql local_known = {"local_known", "SELECT l.id, l.path, l.index_id, l.compressed FROM local_files l, data_index "
                                        "i ON l.index_id = i.id WHERE i.switch_uuid = ?1 AND i.type = ?2"};
/* The rows of the paths below a directory: ?1 the directory followed by "/", ?2 followed by
 * "0" (the character after "/"), which bound exactly the paths that begin with ?1. */
const Sql below_count = {"below_count", "SELECT count(*) FROM local_files WHERE path > ?1 AND path < ?2"};
const Sql below_paths = {"below_paths", "SELECT path FROM local_files WHERE path > ?1 AND path < ?2"};
const Sql data_version = {"data_version", "PRAGMA data_version"};
const Sql local_delete = {"local_delete", "DELETE FROM local_files WHERE id = ?"};
const Sql raw_delete = {"raw_delete",
                        "DELETE FROM local_files WHERE compressed IS NULL AND index_id IN (SELECT id FROM data_index "
                        "WHERE switch_uuid = ?1 AND type = ?2 AND ts >= ?3 AND ts < ?4)"};
const Sql savepoint_set = {"savepoint_set", "SAVEPOINT minute_files"};
const Sql savepoint_undo = {"savepoint_undo", "ROLLBACK TO minute_files"};
const Sql savepoint_release = {"savepoint_release", "RELEASE minute_files"};

/* ---- Remote and hourly rows ---- */
const Sql remote_insert = {
    "remote_insert",
    "INSERT OR REPLACE INTO remote_files (id, index_id, storage_uuid, path, updated) VALUES (COALESCE((SELECT id FROM "
    "remote_files WHERE storage_uuid = ?1 AND path = ?2), NULL), (SELECT id FROM data_index WHERE ts = ?3 AND type = "
    "?4 AND switch_uuid = ?5), ?1, ?2, NULLIF(?6, 0))"};
const Sql hourly_insert = {
    "hourly_insert",
    "INSERT OR REPLACE INTO backup_files (id, switch_uuid, storage_uuid, ts, path, updated) VALUES (COALESCE((SELECT "
    "id FROM backup_files WHERE switch_uuid = ?1 AND storage_uuid = ?2 AND path = ?3), NULL), ?1, ?2, ?4, ?3, "
    "NULLIF(?5, 0))"};
const Sql hourly_flags = {
    "hourly_flags", "UPDATE backup_files SET updated = NULLIF(?3, 1) WHERE switch_uuid = ?1 AND storage_uuid = ?2"};
const Sql hourly_sweep = {"hourly_sweep",
                          "DELETE FROM backup_files WHERE switch_uuid = ? AND storage_uuid = ? AND updated = false"};
const Sql hourly_exists = {"hourly_exists",
                           "SELECT id FROM backup_files WHERE switch_uuid = ? AND storage_uuid = ? AND ts = ?"};
/* An hourly backup goes once the verified daily archive of its day holds every local file of
 * that day (the day row as i). */
#define DAY_ARCHIVE_HOLDS_ALL                                                                                          \
    "i.has_backup = true AND NOT EXISTS (SELECT 1 FROM local_files l WHERE l.index_id = i.id AND NOT EXISTS (SELECT " \
    "1 FROM archived_files a WHERE a.index_id = i.id AND a.path = l.path AND a.changed IS NULL))"
const Sql hourly_held_paths = {
    "hourly_held_paths",
    "SELECT path FROM backup_files b, data_index i ON i.ts = b.ts - b.ts % 86400 AND b.switch_uuid = i.switch_uuid "
    "AND i.type = 'cdr' AND " DAY_ARCHIVE_HOLDS_ALL " WHERE b.switch_uuid = ?1 AND b.storage_uuid = ?2"};
const Sql hourly_held_delete = {
    "hourly_held_delete",
    "DELETE FROM backup_files WHERE switch_uuid = ?1 AND storage_uuid = ?2 AND ts - ts % 86400 IN (SELECT i.ts FROM "
    "data_index i WHERE i.switch_uuid = ?1 AND i.type = 'cdr' AND " DAY_ARCHIVE_HOLDS_ALL ")"};
#undef DAY_ARCHIVE_HOLDS_ALL

/* ---- Clean-up ---- */
/* The inode, change time and digest of an archived state (table alias t): a state recorded
 * before digests were kept reads without inode and change time either, as one that does not
 * identify its file. */
#define ARCHIVED_IDENTITY(t)                                                                                           \
    "CASE WHEN " t ".digest IS NOT NULL THEN " t ".ino END, CASE WHEN " t ".digest IS NOT NULL THEN " t ".ctime END, " \
    t ".digest"
const Sql purge_local_paths = {"purge_local_paths", "SELECT l.path FROM local_files l, data_index i ON l.index_id = "
                                                    "i.id WHERE i.switch_uuid = ?1 AND i.type = ?2 AND i.ts < ?3"};
const Sql purge_local_delete = {"purge_local_delete", "DELETE FROM local_files WHERE index_id IN (SELECT id FROM "
                                                      "data_index WHERE switch_uuid = ?1 AND type = ?2 AND ts < ?3)"};
/* Every local file of the backed-up days, with what their verified remote archive holds of it
 * (NULL when nothing). */
const Sql backed_up_files = {
    "backed_up_files",
    "SELECT l.id, l.path, a.size, a.mtime, " ARCHIVED_IDENTITY("a") " FROM local_files l JOIN data_index i ON "
    "l.index_id = i.id "
    "LEFT JOIN archived_files a ON a.index_id = l.index_id AND a.path = l.path AND a.changed IS NULL WHERE "
    "i.switch_uuid = ?1 AND i.type = ?2 AND i.ts < ?3 AND i.has_backup = true"};
const Sql raw_days = {"raw_days", "SELECT i.ts FROM local_files l, data_index i ON l.index_id = i.id WHERE "
                                  "l.compressed IS NULL AND i.switch_uuid = ?1 AND i.type = ?2 AND i.ts < ?3 GROUP BY "
                                  "i.ts"};
const Sql remote_paths_before = {"remote_paths_before",
                                 "SELECT path FROM remote_files WHERE storage_uuid = ?3 AND index_id IN (SELECT id "
                                 "FROM data_index WHERE switch_uuid = ?1 AND type = ?2 AND ts < ?4)"};
const Sql remote_delete_before = {"remote_delete_before",
                                  "DELETE FROM remote_files WHERE storage_uuid = ?3 AND index_id IN (SELECT id FROM "
                                  "data_index WHERE switch_uuid = ?1 AND type = ?2 AND ts < ?4)"};

/* ---- Backup ---- */
/* A day is due while it has a local file that no verified remote archive holds: it has no
 * backup, or a file came or changed after its backup (the flag is then that file's). */
const Sql due_days = {
    "due_days",
    "SELECT i.ts, l.compressed FROM data_index i, local_files l ON l.index_id = i.id WHERE (i.has_backup = false OR "
    "NOT EXISTS (SELECT 1 FROM archived_files a WHERE a.index_id = i.id AND a.path = l.path AND a.changed IS NULL)) "
    "AND i.type = ?2 AND i.switch_uuid = ?1 AND i.ts < ?3 AND i.ts >= ?4 GROUP BY i.ts ORDER BY i.ts ASC"};
const Sql day_kinds = {"day_kinds", "SELECT count(l.compressed), count(*) - count(l.compressed) FROM local_files l, "
                                    "data_index i ON l.index_id = i.id WHERE i.switch_uuid = ?1 AND i.type = ?2 AND "
                                    "i.ts = ?3"};
/* The local files of one day: raw, compressed, both. */
const Sql day_files[3] = {
    {"day_files_raw", "SELECT l.id, l.path, NULL, NULL FROM local_files l, data_index i ON l.index_id = i.id WHERE "
                      "i.switch_uuid = ?1 AND i.type = ?2 AND i.ts = ?3 AND l.compressed IS NULL"},
    {"day_files_compressed", "SELECT l.id, l.path, NULL, NULL FROM local_files l, data_index i ON l.index_id = i.id "
                             "WHERE i.switch_uuid = ?1 AND i.type = ?2 AND i.ts = ?3 AND l.compressed IS NOT NULL"},
    {"day_files_all", "SELECT l.id, l.path, NULL, NULL FROM local_files l, data_index i ON l.index_id = i.id WHERE "
                      "i.switch_uuid = ?1 AND i.type = ?2 AND i.ts = ?3"},
};
const Sql day_remote = {"day_remote",
                        "SELECT r.id, r.path, NULL, NULL FROM remote_files r, data_index i ON r.index_id = i.id WHERE "
                        "r.storage_uuid = ?3 AND i.switch_uuid = ?1 AND i.type = ?2 AND i.ts = ?4"};
/* One flagged changed reads with no size: it is no longer true of its file. */
const Sql day_archived = {"day_archived",
                          "SELECT a.id, a.path, CASE WHEN a.changed IS NULL THEN a.size END, a.mtime, "
                          ARCHIVED_IDENTITY("a") " FROM archived_files a, data_index i ON a.index_id = i.id WHERE i.switch_uuid = ?1 AND "
                          "i.type = ?2 AND i.ts = ?3"};
/* Only days that still have local files: a day purged locally keeps the archived states of
 * its files as long as its remote archive stays, and a file that is gone keeps its state. */
const Sql archived_of_switch = {
    "archived_of_switch",
    "SELECT a.id, a.path, a.size, a.mtime, " ARCHIVED_IDENTITY("a") " FROM archived_files a, data_index i ON "
    "a.index_id = i.id "
    "WHERE i.switch_uuid = ?1 AND i.type = ?2 AND a.changed IS NULL AND EXISTS (SELECT 1 FROM local_files l WHERE "
    "l.index_id = i.id)"};
const Sql compressed_unarchived = {
    "compressed_unarchived",
    "SELECT i.id, l.path, NULL, NULL FROM local_files l, data_index i ON l.index_id = i.id WHERE i.switch_uuid = ?1 "
    "AND i.type = ?2 AND i.has_backup = true AND l.compressed IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
    "archived_files a WHERE a.index_id = i.id AND a.path = l.path)"};

/* ---- Archived states ---- */
const Sql archived_clear = {"archived_clear", "DELETE FROM archived_files WHERE index_id = (SELECT id FROM data_index "
                                              "WHERE switch_uuid = ?1 AND type = ?2 AND ts = ?3)"};
const Sql archived_insert = {"archived_insert",
                             "INSERT OR REPLACE INTO archived_files (index_id, path, size, mtime, ino, ctime, digest) "
                             "VALUES ((SELECT id FROM data_index WHERE switch_uuid = ?1 AND type = ?2 AND ts = ?3), "
                             "?4, ?5, ?6, NULLIF(?7, 0), NULLIF(?8, 0), ?9)"};
/* The same, for what an archive holds beside the files it was packed from: never in place of
 * a packed file's state. */
const Sql archived_insert_beside = {"archived_insert_beside",
                                    "INSERT OR IGNORE INTO archived_files (index_id, path, size, mtime, ino, ctime, "
                                    "digest) VALUES ((SELECT id FROM data_index WHERE switch_uuid = ?1 AND type = ?2 "
                                    "AND ts = ?3), ?4, ?5, ?6, NULLIF(?7, 0), NULLIF(?8, 0), ?9)"};
const Sql archived_insert_for_day = {
    "archived_insert_for_day",
    "INSERT OR REPLACE INTO archived_files (index_id, path, size, mtime, ino, ctime, digest) VALUES (?1, ?2, ?3, ?4, "
    "NULLIF(?5, 0), NULLIF(?6, 0), ?7)"};
const Sql archived_delete = {"archived_delete", "DELETE FROM archived_files WHERE id = ?"};
/* A file changed after its day's archive was made: its state is kept, flagged, so that the
 * day is compared with that archive before it is sent again (see the schema). */
const Sql archived_flag_changed = {"archived_flag_changed", "UPDATE archived_files SET changed = true WHERE id = ?"};
/* The same, for the archived state of a local file's row. */
const Sql archived_flag_changed_local = {
    "archived_flag_changed_local",
    "UPDATE archived_files SET changed = true WHERE (index_id, path) = (SELECT index_id, path FROM local_files WHERE "
    "id = ?)"};

} // namespace

/* The statements an IndexPass keeps, by connection and statement. */
struct IndexPass::Kept {
    std::map<std::pair<sqlite3 *, const void *>, SqliteStmtPtr> stmts;
};

namespace {

/* The statements of the IndexPass of this thread; NULL without one. */
thread_local IndexPass::Kept *pass_kept = nullptr;

/* One statement of the module on a held connection: prepared at its first use and kept for
 * the holder's life (or the pass's), each use binding its values from the first parameter. */
class Stmt {
public:
    Stmt(sqlite3 *db, const Sql &sql) : db_(db), sql_(sql) {}

    /* Runs a statement that gives no rows. 0 or -1. */
    template <class... Values>
    int run(Values &&...values) {
        if (start(std::forward<Values>(values)...) != 0)
            return -1;
        return sqlite_step_done(stmt_);
    }

    /* Hands each row to row(stmt) (0 to go on, -1 to stop), as sqlite_each_row. */
    template <class Row, class... Values>
    int rows(Row row, Values &&...values) {
        if (start(std::forward<Values>(values)...) != 0)
            return -1;
        int rc = sqlite_each_row(stmt_, row);
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        return rc;
    }

private:
    template <class... Values>
    int start(Values &&...values) {
        if (stmt_ == nullptr) {
            SqliteStmtPtr &slot = pass_kept != nullptr ? pass_kept->stmts[{db_, &sql_}] : own_;
            if (!slot) {
                slot.reset(sqlite_prepare_text(db_, sql_.text));
                if (!slot)
                    return -1;
                notify(sql_.name, 1);
            }
            stmt_ = slot.get();
        }
        notify(sql_.name, 0);
        if constexpr (sizeof...(Values) == 0)
            return 0;
        else
            return sqlite_bind(stmt_, 1, std::forward<Values>(values)...);
    }

    sqlite3 *db_;
    const Sql &sql_;
    sqlite3_stmt *stmt_ = nullptr; /* own_'s, or one the pass keeps */
    SqliteStmtPtr own_;
};

/* Runs a statement once on a borrowed connection. 0, or -1 (also when nothing is lent). */
template <class... Values>
int run_borrowed(const Sql &sql, Values &&...values) {
    SqliteBorrowed db;
    return db.get() == nullptr ? -1 : Stmt(db.get(), sql).run(std::forward<Values>(values)...);
}

/* Rows of a statement, on a borrowed connection, to row(stmt). */
template <class Row, class... Values>
int rows_borrowed(const Sql &sql, Row row, Values &&...values) {
    SqliteBorrowed db;
    return db.get() == nullptr ? -1 : Stmt(db.get(), sql).rows(row, std::forward<Values>(values)...);
}

/* Appends the rows (id, path, size, mtime, and where the statement gives them ino and ctime)
 * to out; a row without a path is passed over. */
template <class... Values>
int read_files(const Sql &sql, std::vector<IndexFile> &out, Values &&...values) {
    return rows_borrowed(
        sql,
        [&](sqlite3_stmt *stmt) {
            CharPtr path(sqlite_get(stmt, 1));
            if (!path)
                return 0;
            IndexFile f;
            f.id = sqlite3_column_int64(stmt, 0);
            f.path = path.get();
            f.archived = sqlite3_column_type(stmt, 2) != SQLITE_NULL && sqlite3_column_type(stmt, 3) != SQLITE_NULL;
            f.size = sqlite3_column_int64(stmt, 2);
            f.mtime = sqlite3_column_int64(stmt, 3);
            if (sqlite3_column_count(stmt) > 5) {
                f.ino = sqlite3_column_int64(stmt, 4);
                f.ctime = sqlite3_column_int64(stmt, 5);
            }
            if (sqlite3_column_count(stmt) > 6 && sqlite3_column_type(stmt, 6) == SQLITE_BLOB)
                f.digest.assign((const char *)sqlite3_column_blob(stmt, 6), (size_t)sqlite3_column_bytes(stmt, 6));
            out.push_back(std::move(f));
            return 0;
        },
        std::forward<Values>(values)...);
}

/* Appends the trimmed, non-blank texts of column 0. */
template <class... Values>
int read_texts(const Sql &sql, std::vector<std::string> &out, Values &&...values) {
    return rows_borrowed(
        sql,
        [&](sqlite3_stmt *stmt) {
            if (CharPtr text(sqlite_get(stmt, 0)); text)
                out.emplace_back(text.get());
            return 0;
        },
        std::forward<Values>(values)...);
}

/* Runs the one-row statement sql for every id (its only parameter) on the held connection. */
int run_for_ids(sqlite3 *db, const Sql &sql, const std::vector<long long> &ids) {
    Stmt stmt(db, sql);
    for (long long id : ids)
        if (stmt.run(id) != 0)
            return -1;
    return 0;
}

/* run_for_ids in a transaction of its own; nothing for no id. */
int run_for_ids_in_transaction(const Sql &sql, const std::vector<long long> &ids) {
    if (ids.empty())
        return 0;
    return sqlite_in_transaction([&](sqlite3 *db) { return run_for_ids(db, sql, ids); });
}

long day_of(time_t ts) { return (long)(ts - ts % 86400); }

/* A local file row of one switch and type as a comparing re-index read it before its walk,
 * and whether the walk found its file. */
struct KnownRow {
    sqlite3_int64 id = 0;
    sqlite3_int64 index_id = 0;
    bool compressed = false;
    bool seen = false;
};

} // namespace


IndexPass::IndexPass() {
    if (pass_kept == nullptr) {
        kept_ = std::make_unique<Kept>();
        pass_kept = kept_.get();
    }
}

IndexPass::~IndexPass() {
    if (kept_)
        pass_kept = nullptr;
}

/* ---- Local rows ---- */

struct IndexLocalWriter::State {
    State(sqlite3 *db, IndexWrite mode) : file(db, local_file[mode]), day_select_stmt(db, day_select),
                                          day_insert_stmt(db, day_insert), below_count_stmt(db, below_count),
                                          below_paths_stmt(db, below_paths), version_stmt(db, data_version), db(db) {}

    /* The day row's id of (switch, type, day), made when missing. 0, or -1 (reported). */
    int day_id(const char *switch_uuid, DataType type, long day, sqlite3_int64 *id) {
        if (last_valid && last_day == day && last_type == type && last_uuid == switch_uuid) {
            *id = last_id;
            return 0;
        }
        const char *word = data_types[type];
        bool found = false;
        auto select = [&] {
            return day_select_stmt.rows([&](sqlite3_stmt *stmt) {
                *id = sqlite3_column_int64(stmt, 0);
                found = true;
                return 0;
            }, switch_uuid, word, day);
        };
        if (select() != 0)
            return -1;
        if (!found && (day_insert_stmt.run(switch_uuid, word, day) != 0 || select() != 0))
            return -1;
        if (!found) {
            log_debug("No day row of switch '%s' for %s files of day %ld", switch_uuid, word, day);
            return -1;
        }
        last_uuid = switch_uuid;
        last_type = type;
        last_day = day;
        last_id = *id;
        last_valid = true;
        return 0;
    }

    Stmt file, day_select_stmt, day_insert_stmt, below_count_stmt, below_paths_stmt, version_stmt;
    sqlite3 *db;
    std::unordered_map<std::string, KnownRow> *known = nullptr;
    bool last_valid = false;
    std::string last_uuid;
    DataType last_type = DATA_CDR;
    long last_day = 0;
    sqlite3_int64 last_id = 0;
};

IndexLocalWriter::IndexLocalWriter(sqlite3 *db, IndexWrite mode) : state_(std::make_unique<State>(db, mode)) {}

IndexLocalWriter::~IndexLocalWriter() = default;

void IndexLocalWriter::forget_days() { state_->last_valid = false; }

int IndexLocalWriter::count_below(const std::string &dir, long long *count) {
    const std::string from = dir + "/", to = dir + "0";
    *count = 0;
    return state_->below_count_stmt.rows([&](sqlite3_stmt *stmt) {
        *count = sqlite3_column_int64(stmt, 0);
        return 0;
    }, from, to);
}

int IndexLocalWriter::change_mark(std::pair<long long, long long> *mark) {
    /* Rows changed on this connection, by whatever thread it was lent to; commits of the
     * others, which data_version counts (it ignores this connection's own). */
    mark->first = (long long)sqlite3_total_changes64(state_->db);
    return state_->version_stmt.rows([&](sqlite3_stmt *stmt) {
        mark->second = sqlite3_column_int64(stmt, 0);
        return 0;
    });
}

int IndexLocalWriter::paths_below(const std::string &dir, std::vector<std::string> &below) {
    const std::string from = dir + "/", to = dir + "0";
    return state_->below_paths_stmt.rows([&](sqlite3_stmt *stmt) {
        const char *path = (const char *)sqlite3_column_text(stmt, 0);
        if (path != nullptr && strncmp(path, from.c_str(), from.size()) == 0)
            below.emplace_back(path + from.size());
        return 0;
    }, from, to);
}

int IndexLocalWriter::insert(const char *switch_uuid, DataType type, time_t ts, const char *path, bool compressed) {
    sqlite3_int64 index_id = 0;
    if (state_->day_id(switch_uuid, type, day_of(ts), &index_id) != 0)
        return -1;
    if (state_->known != nullptr) {
        auto row = state_->known->find(path);
        if (row != state_->known->end()) {
            row->second.seen = true;
            if (row->second.index_id == index_id && row->second.compressed == compressed)
                return 0;
        }
    }
    return state_->file.run(index_id, path, compressed ? 1 : 0);
}

int index_db_reindex_local(const char *switch_uuid, DataType type, const std::function<int(IndexLocalWriter &)> &walk) {
    log_assert(!zstr(switch_uuid));
    return sqlite_in_transaction([&](sqlite3 *db) {
        std::unordered_map<std::string, KnownRow> known;
        if (Stmt(db, local_known).rows([&](sqlite3_stmt *stmt) {
                const char *path = (const char *)sqlite3_column_text(stmt, 1);
                if (path == nullptr)
                    return 0;
                KnownRow &row = known[path];
                row.id = sqlite3_column_int64(stmt, 0);
                row.index_id = sqlite3_column_int64(stmt, 2);
                row.compressed = sqlite3_column_type(stmt, 3) != SQLITE_NULL && sqlite3_column_int(stmt, 3) != 0;
                return 0;
            }, switch_uuid, data_types[type]) != 0)
            return -1;
        IndexLocalWriter rows(db, INDEX_COMPARED);
        rows.state_->known = &known;
        if (walk(rows) != 0)
            return -1;
        std::vector<long long> missing;
        for (const auto &[path, row] : known)
            if (!row.seen)
                missing.push_back(row.id);
        if (run_for_ids(db, local_delete, missing) != 0)
            log_debug("Couldn't remove missing %s files for swicth '%s' from the database!", data_types[type],
                      switch_uuid);
        return 0;
    });
}

int index_db_add_local(const std::function<int(IndexLocalWriter &)> &walk) {
    return sqlite_in_transaction([&](sqlite3 *db) {
        IndexLocalWriter rows(db, INDEX_ADD);
        return walk(rows);
    });
}

int index_db_add_local_groups(const std::function<int(const IndexGroup &group)> &groups) {
    return sqlite_in_transaction([&](sqlite3 *db) {
        IndexLocalWriter rows(db, INDEX_ADD);
        Stmt set(db, savepoint_set), undo(db, savepoint_undo), release(db, savepoint_release);
        return groups([&](const std::function<int(IndexLocalWriter &)> &walk) {
            if (sqlite3_get_autocommit(db) != 0)
                return -2;
            if (set.run() != 0)
                return -1;
            int rc = walk(rows);
            if (rc != 0) {
                undo.run();
                rows.forget_days();
            }
            return release.run() != 0 ? -1 : rc;
        });
    });
}

int index_db_replace_raw_rows(const char *switch_uuid, DataType type, long from, long to,
                              const std::vector<long> &except, const std::vector<IndexFound> &kept) {
    log_assert(!zstr(switch_uuid));
    const char *word = data_types[type];
    return sqlite_in_transaction([&](sqlite3 *db) {
        /* The range in pieces around the days left out (days are whole multiples of a day). */
        std::vector<long> skip(except);
        std::sort(skip.begin(), skip.end());
        Stmt del(db, raw_delete);
        long start = from;
        for (long day : skip) {
            if (day < start || day >= to)
                continue;
            if (day > start && del.run(switch_uuid, word, start, day) != 0)
                return -1;
            start = day + 1;
        }
        if (del.run(switch_uuid, word, start, to) != 0)
            return -1;
        IndexLocalWriter rows(db, INDEX_ADD);
        for (const IndexFound &f : kept)
            if (rows.insert(switch_uuid, type, f.ts, f.path.c_str(), f.compressed) != 0)
                return -1;
        return 0;
    });
}

int index_db_drop_local_rows(const std::vector<long long> &ids) {
    return run_for_ids_in_transaction(local_delete, ids);
}

/* ---- Storages and switches ---- */

int index_db_set_storages(const char *cdr_store, const char *pcap_store) {
    SqliteBorrowed db;
    if (db.get() == nullptr || Stmt(db.get(), storages_add).run(cdr_store, pcap_store) != 0)
        return -1;
    return Stmt(db.get(), storages_drop).run(cdr_store, pcap_store);
}

int index_db_storages_missing(const char *cdr_store, const char *pcap_store) {
    SqliteBorrowed db;
    if (db.get() == nullptr)
        return 0;
    Stmt count(db.get(), storage_count);
    for (const char *id : {cdr_store, pcap_store}) {
        long n = -1;
        if (!zstr(id) && count.rows([&](sqlite3_stmt *stmt) {
                n = sqlite3_column_int(stmt, 0);
                return 0;
            }, id) == 0 && n == 0)
            return 1;
    }
    return 0;
}

int index_db_switch_gone(const char *switch_uuid) {
    long n = -1;
    if (rows_borrowed(switch_count, [&](sqlite3_stmt *stmt) {
            n = sqlite3_column_int(stmt, 0);
            return 0;
        }, switch_uuid) != 0 || n < 0)
        return -1;
    return n == 0 ? 1 : 0;
}

/* ---- Mark and sweep ---- */

int index_db_set_flags(int local, const char *switch_uuid, DataType type, int reset) {
    log_assert(!zstr(switch_uuid));
    return run_borrowed(flags[local ? 1 : 0], switch_uuid, data_types[type], reset ? 1 : 0);
}

int index_db_sweep(int local, const char *switch_uuid, DataType type) {
    log_assert(!zstr(switch_uuid));
    return run_borrowed(sweeps[local ? 1 : 0], switch_uuid, data_types[type]);
}

/* ---- Remote and hourly rows ---- */

namespace {

/* The remote or hourly rows of one pass on a held connection, each statement prepared once. */
class RemoteWriter {
public:
    explicit RemoteWriter(sqlite3 *db) : day_(db, day_insert), remote_(db, remote_insert), hourly_(db, hourly_insert) {}

    int remote(const char *switch_uuid, DataType type, time_t ts, const char *path, int updated,
               const char *store_uuid) {
        const char *word = data_types[type];
        const long day = day_of(ts);
        if (day_.run(switch_uuid, word, day) != 0)
            return -1;
        return remote_.run(store_uuid, path, day, word, switch_uuid, updated ? 1 : 0);
    }

    int hourly(const char *switch_uuid, const char *store_uuid, time_t ts, const char *path, int updated) {
        return hourly_.run(switch_uuid, store_uuid, path, (long)(ts - ts % 3600), updated ? 1 : 0);
    }

private:
    Stmt day_, remote_, hourly_;
};

} // namespace

int index_db_insert_remote(sqlite3 *db, const char *switch_uuid, DataType type, time_t ts, const char *path,
                           int updated, const char *store_uuid) {
    return RemoteWriter(db).remote(switch_uuid, type, ts, path, updated, store_uuid);
}

int index_db_insert_hourly(sqlite3 *db, const char *switch_uuid, const char *store_uuid, time_t ts, const char *path,
                           int updated) {
    return RemoteWriter(db).hourly(switch_uuid, store_uuid, ts, path, updated);
}

int index_db_record_listing(const char *switch_uuid, DataType type, const char *store_uuid, bool hourly,
                            const std::vector<std::pair<std::string, time_t>> &items) {
    log_assert(!zstr(switch_uuid));
    return sqlite_in_transaction([&](sqlite3 *db) {
        RemoteWriter rows(db);
        for (const auto &[path, ts] : items) {
            if (is_killed())
                return -1;
            if (hourly && rows.hourly(switch_uuid, store_uuid, ts, path.c_str(), 1) != 0) {
                log_debug("Couldn't insert temporary backup file '%s' into the database!", path.c_str());
                return -1;
            }
            if (!hourly && rows.remote(switch_uuid, type, ts, path.c_str(), 1, store_uuid) != 0) {
                log_err("Couldn't insert remote %s file '%s' in the database!", data_types[type], path.c_str());
                return -1;
            }
        }
        if (is_killed())
            return -1;
        log_debug_verbose("Commit the sqlite transaction");
        return 0;
    });
}

int index_db_hourly_set_flags(const char *switch_uuid, const char *store_uuid, int reset) {
    return run_borrowed(hourly_flags, switch_uuid, store_uuid, reset ? 1 : 0);
}

int index_db_hourly_sweep(const char *switch_uuid, const char *store_uuid) {
    return run_borrowed(hourly_sweep, switch_uuid, store_uuid);
}

int index_db_hourly_exists(const char *switch_uuid, const char *store_uuid, time_t ts) {
    bool found = false;
    rows_borrowed(hourly_exists, [&](sqlite3_stmt *) {
        found = true;
        return -1; /* one row answers the question */
    }, switch_uuid, store_uuid, (long)(ts - ts % 3600));
    return found ? 1 : 0;
}

int index_db_hourly_held_paths(const char *switch_uuid, const char *store_uuid, std::vector<std::string> &out) {
    return read_texts(hourly_held_paths, out, switch_uuid, store_uuid);
}

int index_db_drop_hourly_held(const char *switch_uuid, const char *store_uuid) {
    return run_borrowed(hourly_held_delete, switch_uuid, store_uuid);
}

/* ---- Clean-up ---- */

int index_db_purge_local(const char *switch_uuid, DataType type, long limit,
                         const std::function<int(const char *path)> &each) {
    SqliteBorrowed db;
    if (db.get() == nullptr)
        return -1;
    const char *word = data_types[type];
    if (Stmt(db.get(), purge_local_paths).rows([&](sqlite3_stmt *stmt) {
            CharPtr path(sqlite_get(stmt, 0));
            return path ? each(path.get()) : 0;
        }, switch_uuid, word, limit) != 0)
        return -1;
    return Stmt(db.get(), purge_local_delete).run(switch_uuid, word, limit);
}

int index_db_backed_up_files(const char *switch_uuid, DataType type, long limit, std::vector<IndexFile> &out) {
    return read_files(backed_up_files, out, switch_uuid, data_types[type], limit);
}

int index_db_raw_days(const char *switch_uuid, DataType type, long limit, std::vector<long> &out) {
    return rows_borrowed(raw_days, [&](sqlite3_stmt *stmt) {
        out.push_back(sqlite_get_long(stmt, 0, 0));
        return 0;
    }, switch_uuid, data_types[type], limit);
}

int index_db_remote_paths_before(const char *switch_uuid, DataType type, const char *store_uuid, long limit,
                                 std::vector<std::string> &out) {
    return read_texts(remote_paths_before, out, switch_uuid, data_types[type], store_uuid, limit);
}

int index_db_drop_remote_before(const char *switch_uuid, DataType type, const char *store_uuid, long limit) {
    return run_borrowed(remote_delete_before, switch_uuid, data_types[type], store_uuid, limit);
}

/* ---- Backup reads ---- */

int index_db_due_days(const char *switch_uuid, DataType type, long today, long from, std::vector<IndexDueDay> &out) {
    int rc = rows_borrowed(due_days, [&](sqlite3_stmt *stmt) {
        out.push_back({sqlite_get_long(stmt, 0, 0), sqlite_get_bool(stmt, 1) != 0});
        return 0;
    }, switch_uuid, data_types[type], today, from);
    if (rc != 0)
        out.clear();
    return rc;
}

int index_db_day_kinds(const char *switch_uuid, DataType type, long day, long *compressed, long *raw) {
    return rows_borrowed(day_kinds, [&](sqlite3_stmt *stmt) {
        *compressed = sqlite_get_long(stmt, 0, 0);
        *raw = sqlite_get_long(stmt, 1, 0);
        return 0;
    }, switch_uuid, data_types[type], day);
}

int index_db_day_files(const char *switch_uuid, DataType type, long day, int kind, std::vector<IndexFile> &out) {
    return read_files(day_files[kind < 0 ? 2 : kind ? 1 : 0], out, switch_uuid, data_types[type], day);
}

int index_db_day_remote(const char *switch_uuid, DataType type, const char *store_uuid, long day,
                        std::vector<IndexFile> &out) {
    return read_files(day_remote, out, switch_uuid, data_types[type], store_uuid, day);
}

int index_db_day_archived(const char *switch_uuid, DataType type, long day, std::vector<IndexFile> &out) {
    return read_files(day_archived, out, switch_uuid, data_types[type], day);
}

int index_db_archived_of_switch(const char *switch_uuid, DataType type, std::vector<IndexFile> &out) {
    return read_files(archived_of_switch, out, switch_uuid, data_types[type]);
}

int index_db_compressed_unarchived(const char *switch_uuid, DataType type, std::vector<IndexFile> &out) {
    return read_files(compressed_unarchived, out, switch_uuid, data_types[type]);
}

/* ---- Archived states ---- */

int index_db_record_archived(const char *switch_uuid, DataType type, long day, const char *remote_path,
                             const char *store_uuid, const std::vector<IndexFile> &held,
                             const std::vector<IndexFile> &extra) {
    log_assert(!zstr(switch_uuid));
    const char *word = data_types[type];
    return sqlite_in_transaction([&](sqlite3 *db) {
        if (remote_path != nullptr && RemoteWriter(db).remote(switch_uuid, type, day, remote_path, 0, store_uuid) != 0)
            return -1;
        if (Stmt(db, archived_clear).run(switch_uuid, word, day) != 0)
            return -1;
        Stmt insert(db, archived_insert), beside(db, archived_insert_beside);
        for (const IndexFile &f : held)
            if (insert.run(switch_uuid, word, day, f.path.c_str(), f.size, f.mtime, f.ino, f.ctime, SqliteBlob{f.digest}) != 0)
                return -1;
        for (const IndexFile &f : extra)
            if (beside.run(switch_uuid, word, day, f.path.c_str(), f.size, f.mtime, f.ino, f.ctime, SqliteBlob{f.digest}) != 0)
                return -1;
        return 0;
    });
}

int index_db_carry_archived(const std::vector<long long> &dropped, const std::vector<IndexFile> &carried) {
    return sqlite_in_transaction([&](sqlite3 *db) {
        if (run_for_ids(db, archived_delete, dropped) != 0)
            return -1;
        Stmt insert(db, archived_insert_for_day);
        for (const IndexFile &c : carried)
            if (insert.run(c.id, c.path.c_str(), c.size, c.mtime, c.ino, c.ctime, SqliteBlob{c.digest}) != 0)
                return -1;
        return 0;
    });
}

int index_db_flag_changed(const std::vector<long long> &ids) {
    return run_for_ids_in_transaction(archived_flag_changed, ids);
}

int index_db_flag_changed_local(const std::vector<long long> &local_ids) {
    return run_for_ids_in_transaction(archived_flag_changed_local, local_ids);
}
