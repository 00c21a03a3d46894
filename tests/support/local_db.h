/*
 * The service's local index database as a test fixture: a fresh directory holding a
 * configuration file that names a new database file in it, read into the process-wide
 * application configuration (app_cfg_read) and opened with sqlite_init, so the code under
 * test borrows its connections as in the daemon. The test sets up and inspects rows through
 * a plain SQLite connection of its own, never through the code under test.
 *
 * service_process_init() does the once-per-process start the service modules need (the
 * termination state); the LocalDb constructor calls it. One LocalDb at a time per process.
 * Everything throws std::runtime_error on failure.
 */
#ifndef HALVESTA_TEST_LOCAL_DB_H
#define HALVESTA_TEST_LOCAL_DB_H

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace harness {

/* daemon_init, once per process. */
void service_process_init();

using DbValue = std::optional<std::string>; /* nullopt is SQL NULL */
using DbRow = std::vector<DbValue>;

class LocalDb {
public:
    /* extra_conf: more configuration-file lines (server_name and sqlite_db are written). */
    explicit LocalDb(const std::string &extra_conf = "");
    /* sqlite_shutdown and app_cfg_destroy; no connection may be lent then. */
    ~LocalDb();
    LocalDb(const LocalDb &) = delete;
    LocalDb &operator=(const LocalDb &) = delete;

    const TempDir &dir() const { return dir_; }
    const std::string &path() const { return path_; }

    /* Runs sql (several statements allowed) on the test's own connection. */
    void exec(const std::string &sql) const;
    /* Rows of one statement. */
    std::vector<DbRow> rows(const std::string &sql) const;
    /* Rows of one statement as text: columns joined by "|", rows by "\n", NULL as "NULL". */
    std::string text(const std::string &sql) const;
    /* First column of the first row as a number (0 when there is no row or it is NULL). */
    long number(const std::string &sql) const;

    /* A switch_connections row written directly (no checks of the registry); the uuid. */
    std::string add_switch(const std::string &name, const std::string &cdr_dir, const std::string &pcap_dir,
                           const std::string &uuid = "") const;
    /* A storage_connections row. */
    void add_storage(const std::string &uuid) const;

private:
    TempDir dir_;
    std::string path_;
    sqlite3 *db_ = nullptr;
};

} // namespace harness

#endif
