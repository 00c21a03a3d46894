#include "local_db.h"

#include <stdexcept>

#include "application.h"
#include "daemon.h"
#include "sqlite.h"

namespace harness {

void service_process_init() {
    static bool done = false;
    if (!done)
        daemon_init();
    done = true;
}

LocalDb::LocalDb(const std::string &extra_conf) : path_(dir_ / "index.db") {
    service_process_init();
    std::string conf = dir_ / "halvesta.conf";
    write_file(conf, "server_name test-server\nsqlite_db " + path_ + "\n" + extra_conf);
    if (app_cfg_read(conf.c_str(), 1) != 0)
        throw std::runtime_error("cannot read " + conf);
    sqlite_init();
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK)
        throw std::runtime_error("cannot open " + path_);
    sqlite3_busy_timeout(db_, 60000);
    exec("PRAGMA foreign_keys = ON");
}

LocalDb::~LocalDb() {
    sqlite3_close(db_);
    sqlite_shutdown();
    app_cfg_destroy();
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

} // namespace harness
