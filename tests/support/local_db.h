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
 *
 * Fault injection on the service's own read-write connection (temporary triggers and SQL
 * functions live on the connection that made them, so they act only on the statements of the
 * code under test): refused inserts, a commit that fails, and a stop request raised from
 * inside a pass after a number of inserts.
 */
#ifndef HALVESTA_TEST_LOCAL_DB_H
#define HALVESTA_TEST_LOCAL_DB_H

#include <sqlite3.h>
#include <time.h>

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

    /* The local rows of a switch and type ("cdr" or "pcap") as local_row() lines, sorted by
     * path, joined by "\n". */
    std::string local_rows(const std::string &switch_uuid, const std::string &type) const;

private:
    TempDir dir_;
    std::string path_;
    sqlite3 *db_ = nullptr;
};

/* One line of LocalDb::local_rows: "path|day|compressed|updated" (NULL, 1 or 0). */
std::string local_row(const std::string &path, time_t day, const char *compressed, const char *updated = "NULL");
/* Lines joined by "\n". */
std::string join_lines(const std::vector<std::string> &lines);

/* Runs sql on the service's read-write connection (borrowed and given back). */
void on_service_connection(const std::string &sql);
/* Inserts into `table` whose path matches the LIKE pattern fail. */
void refuse_inserts(const std::string &table, const std::string &like);
/* The next commit of a transaction that inserted into `table` fails (a broken deferred
 * foreign key), and SQLite keeps that transaction open after the failed COMMIT. */
void break_commits_after_insert(const std::string &table);
/* After an insert into `table`, once the query count_sql (tables as main.<name>) gives n or
 * more, terminate() is called: a stop request in the middle of a pass. One-way for the
 * process: use it in a child (IN_CHILD). */
void stop_after_inserts(const std::string &table, const std::string &count_sql, int n);
/* True when the service's connection is inside a transaction (borrowed to look). */
bool transaction_left_open();

} // namespace harness

#endif
