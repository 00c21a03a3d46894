/*
 * Local index database for tests.
 *
 * local_db_path(): a configuration whose sqlite_db names a file in a temporary directory of
 * this process, loaded (once) as the process-wide configuration.
 *
 * LocalDb: the service's local index database as a fixture on top of it: a fresh database
 * file opened with sqlite_init, so the code under test borrows its connections as in the
 * daemon, and a scratch directory of its own (for data trees). The test sets up and inspects
 * rows through a plain SQLite connection of its own, never through the code under test.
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

/* Loads (once per process) a configuration whose sqlite_db is a file in a fresh directory
 * that lives until the process ends, and gives that file's path. The file itself is not
 * created. */
const std::string &local_db_path();
/* The directory that holds the database file: scratch space for the whole process, removed
 * at its exit (also by exit() in a death test's child, unlike a TempDir on the stack). */
const std::string &local_db_dir();
/* Removes the database file and its journal, so that the next sqlite_init starts afresh. */
void local_db_remove();

/* daemon_init, once per process. */
void service_process_init();

using DbValue = std::optional<std::string>; /* nullopt is SQL NULL */
using DbRow = std::vector<DbValue>;

class LocalDb {
public:
    /* A fresh database at local_db_path(), opened with sqlite_init. */
    LocalDb();
    /* sqlite_shutdown and removal of the file; no connection may be lent then. */
    ~LocalDb();
    LocalDb(const LocalDb &) = delete;
    LocalDb &operator=(const LocalDb &) = delete;

    /* Scratch directory of this database's test, removed with the object. */
    const TempDir &dir() const { return dir_; }
    const std::string &path() const { return local_db_path(); }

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

    /* Records that the verified remote archive of the switch's day (type "cdr" or "pcap")
     * holds every local file of that day as it is now (size, modification time, inode, change
     * time and content digest), as a backup that sent them would; without `identity`, as a
     * release that kept size and modification time only did (rows an upgrade left without the
     * rest). */
    void record_archived(const std::string &switch_uuid, const std::string &type, time_t day,
                         bool identity = true) const;

    /* The local rows of a switch and type ("cdr" or "pcap") as local_row() lines, sorted by
     * path, joined by "\n". */
    std::string local_rows(const std::string &switch_uuid, const std::string &type) const;

private:
    TempDir dir_;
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
