#include "local_db.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <stdexcept>

#include "application.h"
#include "daemon.h"
#include "day_archive.h"
#include "fs.h"
#include "sqlite.h"
#include "harness.h"

namespace harness {

namespace {
TempDir &scratch() {
    static TempDir dir;
    return dir;
}
} // namespace

const std::string &local_db_dir() { return scratch().path(); }

const std::string &local_db_path() {
    static const std::string path = [] {
        TempDir &dir = scratch();
        std::string db = dir / "index.db";
        std::string conf = dir / "halvesta.conf";
        write_file(conf, "server_name test\nsqlite_db " + db + "\n");
        if (app_cfg_read(conf.c_str(), 1) != 0)
            throw std::runtime_error("cannot load " + conf);
        return db;
    }();
    return path;
}

void local_db_remove() {
    const std::string &db = local_db_path();
    unlink(db.c_str());
    unlink((db + "-journal").c_str());
}

void service_process_init() {
    static bool done = false;
    if (!done)
        daemon_init();
    done = true;
}

LocalDb::LocalDb() {
    service_process_init();
    local_db_remove();
    sqlite_init();
    if (sqlite3_open(path().c_str(), &db_) != SQLITE_OK)
        throw std::runtime_error("cannot open " + path());
    sqlite3_busy_timeout(db_, 60000);
    exec("PRAGMA foreign_keys = ON");
}

LocalDb::~LocalDb() {
    sqlite3_close(db_);
    sqlite_shutdown();
    local_db_remove();
}

void LocalDb::exec(const std::string &sql) const {
    char *err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = std::string("SQL failed: ") + (err ? err : "?") + ": " + sql;
        sqlite3_free(err);
        throw std::runtime_error(msg);
    }
}

std::vector<DbRow> LocalDb::rows(const std::string &sql) const {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("cannot prepare: ") + sqlite3_errmsg(db_) + ": " + sql);
    std::vector<DbRow> out;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        DbRow row;
        for (int i = 0; i < sqlite3_column_count(stmt); i++) {
            const unsigned char *t = sqlite3_column_text(stmt, i);
            row.push_back(t ? DbValue((const char *)t) : std::nullopt);
        }
        out.push_back(row);
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE)
        throw std::runtime_error(std::string("query failed: ") + sqlite3_errmsg(db_) + ": " + sql);
    return out;
}

std::string LocalDb::text(const std::string &sql) const {
    std::string out;
    for (const DbRow &row : rows(sql)) {
        if (!out.empty())
            out += "\n";
        for (size_t i = 0; i < row.size(); i++)
            out += (i ? "|" : "") + row[i].value_or("NULL");
    }
    return out;
}

long LocalDb::number(const std::string &sql) const {
    std::vector<DbRow> r = rows(sql);
    if (r.empty() || r[0].empty() || !r[0][0])
        return 0;
    return std::stol(*r[0][0]);
}

std::string LocalDb::add_switch(const std::string &name, const std::string &cdr_dir, const std::string &pcap_dir,
                                const std::string &uuid) const {
    std::string id = uuid.empty() ? "uuid-" + name : uuid;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "INSERT INTO switch_connections (uuid, name, cdr_dir, pcap_dir) VALUES (?, ?, ?, ?)",
                           -1, &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db_));
    const std::string *vals[] = {&id, &name, &cdr_dir, &pcap_dir};
    for (int i = 0; i < 4; i++)
        sqlite3_bind_text(stmt, i + 1, vals[i]->c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE)
        throw std::runtime_error(std::string("cannot add switch: ") + sqlite3_errmsg(db_));
    return id;
}

void LocalDb::add_storage(const std::string &uuid) const {
    exec("INSERT INTO storage_connections (uuid) VALUES ('" + uuid + "')");
}

std::string LocalDb::local_rows(const std::string &switch_uuid, const std::string &type) const {
    return text("SELECT l.path, i.ts, l.compressed, l.updated FROM local_files l JOIN data_index i ON "
                "l.index_id = i.id WHERE i.switch_uuid = '" +
                switch_uuid + "' AND i.type = '" + type + "' ORDER BY l.path");
}

void LocalDb::record_archived(const std::string &switch_uuid, const std::string &type, time_t day,
                              bool identity) const {
    for (const DbRow &row : rows("SELECT i.id, l.path FROM local_files l JOIN data_index i ON l.index_id = i.id WHERE "
                                 "i.switch_uuid = '" + switch_uuid + "' AND i.type = '" + type +
                                 "' AND i.ts = " + std::to_string(day))) {
        struct stat st;
        if (lstat(row[1]->c_str(), &st) != 0)
            throw std::runtime_error("no file " + *row[1]);
        long long mtime = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        long long ctime = (long long)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
        /* The digest of its content as the daemon reads it. */
        std::string digest = "NULL";
        if (identity) {
            const std::string &path = *row[1];
            const bool compressed = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
            Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            std::string sum;
            if (fd.get() < 0 ||
                content_digest_fd(fd.get(), compressed, type == "cdr" ? DATA_CDR : DATA_PCAP, &sum) != 0)
                throw std::runtime_error("cannot digest " + path);
            static const char hex[] = "0123456789abcdef";
            digest = "X'";
            for (unsigned char c : sum)
                digest += std::string{hex[c >> 4], hex[c & 15]};
            digest += "'";
        }
        exec("INSERT OR REPLACE INTO archived_files (index_id, path, size, mtime, ino, ctime, digest) VALUES (" +
             *row[0] + ", '" + *row[1] + "', " + std::to_string((long long)st.st_size) + ", " +
             std::to_string(mtime) + ", " + (identity ? std::to_string((long long)st.st_ino) : "NULL") + ", " +
             (identity ? std::to_string(ctime) : "NULL") + ", " + digest + ")");
    }
}

std::string local_row(const std::string &path, time_t day, const char *compressed, const char *updated) {
    return path + "|" + std::to_string(day) + "|" + compressed + "|" + updated;
}

std::string join_lines(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines)
        out += (out.empty() ? "" : "\n") + l;
    return out;
}

void on_service_connection(const std::string &sql) {
    sqlite3 *db = sqlite_open();
    if (db == nullptr)
        throw std::runtime_error("no connection lent");
    char *err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error("SQL failed on the service connection: " + msg + ": " + sql);
}

void refuse_inserts(const std::string &table, const std::string &like) {
    on_service_connection("CREATE TEMP TRIGGER refuse_" + table + " BEFORE INSERT ON main." + table +
                          " WHEN NEW.path LIKE '" + like + "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
}

void break_commits_after_insert(const std::string &table) {
    on_service_connection(
        "CREATE TEMP TABLE IF NOT EXISTS parent (id INTEGER PRIMARY KEY);"
        "CREATE TEMP TABLE IF NOT EXISTS child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TEMP TRIGGER break_commit_" +
        table + " AFTER INSERT ON main." + table + " BEGIN INSERT INTO child (pid) VALUES (42); END;");
}

void stop_after_inserts(const std::string &table, const std::string &count_sql, int n) {
    sqlite3 *db = sqlite_open();
    if (db == nullptr)
        throw std::runtime_error("no connection lent");
    int rc = sqlite3_create_function(
        db, "test_stop", 0, SQLITE_UTF8, nullptr,
        [](sqlite3_context *ctx, int, sqlite3_value **) {
            terminate();
            sqlite3_result_null(ctx);
        },
        nullptr, nullptr);
    sqlite_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error("cannot create test_stop()");
    on_service_connection("CREATE TEMP TRIGGER stop_" + table + " AFTER INSERT ON main." + table + " WHEN (" +
                          count_sql + ") >= " + std::to_string(n) + " BEGIN SELECT test_stop(); END;");
}

bool transaction_left_open() {
    sqlite3 *db = sqlite_open();
    if (db == nullptr)
        throw std::runtime_error("no connection lent");
    bool open = sqlite3_get_autocommit(db) == 0;
    sqlite_close(db);
    return open;
}

} // namespace harness
