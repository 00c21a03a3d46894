#define MODULE "SQLiteTest"

#include "log.h"

#include "index_db.h"
#include "sqlite.h"
#include "sqlite_schema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "harness.h"
#include "local_db.h"
#include "panic.h"
#include "utils.h"

namespace {

class SqliteEnv : public ::testing::Environment {
public:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        harness::local_db_path();
        daemon_init();
    }
};
[[maybe_unused]] const auto *const env = ::testing::AddGlobalTestEnvironment(new SqliteEnv);

// Runs a statement on a held connection; SQLite's result code.
int exec(sqlite3 *db, const std::string &sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

// First column of the first row, "" when there is none.
std::string scalar(sqlite3 *db, const std::string &sql) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        return "error: " + std::string(sqlite3_errmsg(db));
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr)
        out = (const char *)sqlite3_column_text(stmt, 0);
    sqlite3_finalize(stmt);
    return out;
}

// Returns once another thread has set started and then had a moment to block. Nothing is
// asserted on timing: a slow thread can only make a test pass for the wrong reason.
void let_block(const std::atomic<bool> &started) {
    while (!started)
        msleep(1);
    msleep(50);
}

/* Turns a database of the current schema into one of version 7, whose archived states had no
 * digest, then of version 6, whose archived states had no
 * inode and change time, then of version 5, which had no flag for a file changed since either,
 * and then of version 4, which had no search indexes either. */
const std::string without_digest = "ALTER TABLE archived_files DROP COLUMN digest;";
const std::string without_identity = without_digest + "ALTER TABLE archived_files DROP COLUMN ino;"
                                                      "ALTER TABLE archived_files DROP COLUMN ctime;";
const std::string without_changed_flag = without_identity + "ALTER TABLE archived_files DROP COLUMN changed;";
const std::string without_search_indexes =
    without_changed_flag +
    "DROP INDEX local_files_index_id; DROP INDEX remote_files_storage_path; DROP INDEX backup_files_storage;";

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init(DEBUG_VERBOSE);
        log_set_stderr(0);
        ASSERT_EQ(log_set_file(logfile.c_str()), 0);
        harness::local_db_remove();
    }
    void TearDown() override {
        sqlite_shutdown();
        log_close_file();
        unlink(logfile.c_str());
    }

    std::string log() { return harness::read_file(logfile); }
    bool logged(const std::string &text) { return log().find(text) != std::string::npos; }
    /* The log line that holds text ("" when none does). */
    std::string line_of(const std::string &text) {
        const std::string all = log();
        const size_t at = all.find(text);
        if (at == std::string::npos)
            return "";
        const size_t start = all.rfind('\n', at);
        return all.substr(start == std::string::npos ? 0 : start + 1, all.find('\n', at) - (start == std::string::npos ? 0 : start + 1));
    }

    // Makes the database file by hand, outside the module.
    void prepare_file(const std::string &sql) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(harness::local_db_path().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(exec(db, sql), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    std::string logfile = harness::local_db_dir() + "/test.log";
};

TEST_F(SqliteTest, NewFileGetsTheSchemaAndASecondStartKeepsIt) {
    sqlite_init();
    EXPECT_NE(log().find("Failed to identify DB version; trying to create a new database"), std::string::npos);
    sqlite3 *db = sqlite_open();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(scalar(db, "SELECT id || '|' || version FROM db_info"), "1|8");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "9");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), "4");
    ASSERT_EQ(exec(db, "INSERT INTO storage_connections VALUES ('kept')"), SQLITE_OK);
    sqlite_close(db);
    sqlite_shutdown();

    sqlite_init();
    EXPECT_NE(log().find("SQLite DB version number: '8'"), std::string::npos);
    db = sqlite_open();
    EXPECT_EQ(scalar(db, "SELECT uuid FROM storage_connections"), "kept");
    sqlite_close(db);
}

TEST_F(SqliteTest, AnIndexOfTheVersionBeforeIsUpgradedInPlace) {
    // The previous version: the current schema without what it added.
    prepare_file(std::string(sqlite_db_schema) + without_search_indexes +
                 "DROP TRIGGER remote_files_on_delete_archived; DROP TABLE archived_files;"
                 "UPDATE db_info SET version = 3;"
                 "INSERT INTO switch_connections (uuid, name, cdr_dir, pcap_dir) VALUES ('u1', 'sw1', '/c', '/p');"
                 "INSERT INTO data_index (switch_uuid, type, ts) VALUES ('u1', 'cdr', 86400);"
                 "INSERT INTO local_files (index_id, path) VALUES (1, '/c/1970/01/02/00/197001020000.cdr');");
    sqlite_init();
    EXPECT_NE(log().find("Upgrading SQLite DB from version 3 to version 4"), std::string::npos) << log();
    EXPECT_NE(log().find("Upgrading SQLite DB from version 4 to version 5"), std::string::npos) << log();
    EXPECT_NE(log().find("Upgrading SQLite DB from version 5 to version 6"), std::string::npos) << log();
    EXPECT_NE(log().find("Upgrading SQLite DB from version 6 to version 7"), std::string::npos) << log();
    EXPECT_NE(log().find("Upgrading SQLite DB from version 7 to version 8"), std::string::npos) << log();
    sqlite3 *db = sqlite_open();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(scalar(db, "SELECT id || '|' || version FROM db_info"), "1|8");
    EXPECT_EQ(scalar(db, "SELECT path FROM local_files"), "/c/1970/01/02/00/197001020000.cdr");
    ASSERT_EQ(exec(db, "INSERT INTO storage_connections VALUES ('st');"
                       "INSERT INTO remote_files (index_id, storage_uuid, path) VALUES (1, 'st', 'sw1/x');"
                       "INSERT INTO archived_files (index_id, path, size, mtime) VALUES (1, '/c/x', 1, 1);"
                       "DELETE FROM remote_files;"),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM archived_files"), "0");
    sqlite_close(db);
    sqlite_shutdown();

    // The next start finds the new version and changes nothing.
    sqlite_init();
    EXPECT_NE(log().find("SQLite DB version number: '8'"), std::string::npos);
    EXPECT_EQ(log().find("Upgrading SQLite DB from version 8"), std::string::npos);
}

TEST_F(SqliteTest, AVersion4IndexGetsItsSearchIndexesAndTheChangedFlagInPlaceAndKeepsItsRows) {
    prepare_file(std::string(sqlite_db_schema) + without_search_indexes + "UPDATE db_info SET version = 4;"
                 "INSERT INTO switch_connections (uuid, name, cdr_dir, pcap_dir) VALUES ('u1', 'sw1', '/c', '/p');"
                 "INSERT INTO storage_connections VALUES ('st');"
                 "INSERT INTO data_index (switch_uuid, type, ts) VALUES ('u1', 'cdr', 86400);"
                 "INSERT INTO local_files (index_id, path) VALUES (1, '/c/1970/01/02/00/197001020000.cdr');"
                 "INSERT INTO remote_files (index_id, storage_uuid, path) VALUES (1, 'st', 'sw1/1970/01/02.tar.gz');"
                 "INSERT INTO backup_files (switch_uuid, storage_uuid, ts, path) VALUES ('u1', 'st', 90000, 'h');"
                 "INSERT INTO archived_files (index_id, path, size, mtime) VALUES (1, '/c/a', 3, 4);");
    sqlite_init();
    EXPECT_NE(log().find("Upgrading SQLite DB from version 4 to version 5"), std::string::npos) << log();
    EXPECT_NE(log().find("Upgrading SQLite DB from version 5 to version 6"), std::string::npos) << log();
    EXPECT_NE(log().find("Upgrading SQLite DB from version 6 to version 7"), std::string::npos) << log();
    EXPECT_NE(log().find("Upgrading SQLite DB from version 7 to version 8"), std::string::npos) << log();
    sqlite3 *db = sqlite_open();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(scalar(db, "SELECT id || '|' || version FROM db_info"), "1|8");
    EXPECT_EQ(scalar(db, "SELECT path || '|' || size || '|' || mtime || '|' || (changed IS NULL) || '|' || (ino IS "
                         "NULL) || '|' || (ctime IS NULL) FROM archived_files"),
              "/c/a|3|4|1|1|1");
    EXPECT_EQ(scalar(db, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND "
                         "name NOT LIKE 'sqlite_autoindex%' ORDER BY name)"),
              "backup_files_storage,local_files_index_id,remote_files_storage_path");
    EXPECT_EQ(scalar(db, "SELECT (SELECT path FROM local_files) || '|' || (SELECT path FROM remote_files) || '|' || "
                         "(SELECT has_backup FROM data_index) || '|' || (SELECT path FROM backup_files)"),
              "/c/1970/01/02/00/197001020000.cdr|sw1/1970/01/02.tar.gz|1|h");
    sqlite_close(db);
    sqlite_shutdown();

    sqlite_init();
    EXPECT_NE(log().find("SQLite DB version number: '8'"), std::string::npos);
    EXPECT_EQ(log().find("Upgrading SQLite DB from version 8"), std::string::npos);
}

TEST_F(SqliteTest, AVersion7IndexGetsTheDigestColumnAndItsRowsReadAsProvingNothing) {
    prepare_file(std::string(sqlite_db_schema) + without_digest + "UPDATE db_info SET version = 7;"
                 "INSERT INTO switch_connections (uuid, name, cdr_dir, pcap_dir) VALUES ('u1', 'sw1', '/c', '/p');"
                 "INSERT INTO storage_connections VALUES ('st');"
                 "INSERT INTO data_index (switch_uuid, type, ts) VALUES ('u1', 'cdr', 86400);"
                 "INSERT INTO local_files (index_id, path) VALUES (1, '/c/1970/01/02/00/197001020000.cdr');"
                 "INSERT INTO remote_files (index_id, storage_uuid, path) VALUES (1, 'st', 'sw1/1970/01/02.tar.gz');"
                 "INSERT INTO archived_files (index_id, path, size, mtime, ino, ctime) VALUES (1, "
                 "'/c/1970/01/02/00/197001020000.cdr', 3, 4, 5, 6);");
    sqlite_init();
    EXPECT_NE(log().find("Upgrading SQLite DB from version 7 to version 8"), std::string::npos) << log();
    sqlite3 *db = sqlite_open();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(scalar(db, "SELECT id || '|' || version FROM db_info"), "1|8");
    EXPECT_EQ(scalar(db, "SELECT path || '|' || size || '|' || mtime || '|' || ino || '|' || ctime || '|' || (digest "
                         "IS NULL) FROM archived_files"),
              "/c/1970/01/02/00/197001020000.cdr|3|4|5|6|1");
    sqlite_close(db);
    // The row kept from before reads as one that identifies nothing: its day is compared.
    std::vector<IndexFile> rows;
    ASSERT_EQ(index_db_day_archived("u1", DATA_CDR, 86400, rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].archived);
    EXPECT_EQ(rows[0].ino, 0);
    EXPECT_EQ(rows[0].ctime, 0);
    EXPECT_TRUE(rows[0].digest.empty());
    // A digest recorded now is read back as it was written.
    const std::string digest(32, '\x7f');
    ASSERT_EQ(index_db_record_archived("u1", DATA_CDR, 86400, nullptr, "st",
                                       {{0, "/c/1970/01/02/00/197001020000.cdr", true, 3, 4, 5, 6, digest}}, {}),
              0);
    rows.clear();
    ASSERT_EQ(index_db_day_archived("u1", DATA_CDR, 86400, rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].digest, digest);
    EXPECT_EQ(rows[0].ino, 5);
    EXPECT_EQ(rows[0].ctime, 6);
}

TEST_F(SqliteTest, OtherVersionsAreLoggedAndUsedUnchanged) {
    for (int version : {2, 9}) {
        SCOPED_TRACE(version);
        harness::local_db_remove();
        prepare_file("CREATE TABLE db_info (id BOOLEAN PRIMARY KEY, version INTEGER);"
                     "INSERT INTO db_info VALUES (TRUE, " + std::to_string(version) + ");");
        sqlite_init();
        EXPECT_NE(log().find("SQLite DB version number: '" + std::to_string(version) + "'"), std::string::npos);
        sqlite3 *db = sqlite_open();
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "1");
        sqlite_close(db);
        sqlite_shutdown();
    }
}

TEST_F(SqliteTest, PartialSchemaEndsStartUpAndCommitsNothing) {
    // A table of the script that already exists stops the creation: SQLite refuses the
    // CREATE statement when it is prepared, after db_info was created in the open transaction.
    prepare_file("CREATE TABLE switch_connections (x TEXT);");
    EXPECT_PANIC(sqlite_init(), "Failed to prepare SQLite statement: table switch_connections already exists");
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(harness::local_db_path().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master"), "1");
    sqlite3_close(db);
}

TEST_F(SqliteTest, UnopenableFileIsFatal) {
    // A directory where the file should be cannot be opened in either mode.
    ASSERT_EQ(mkdir(harness::local_db_path().c_str(), 0700), 0);
    EXPECT_PANIC(sqlite_init(), "Couldn't open SQLite database '.*' in Read-Write mode");
    rmdir(harness::local_db_path().c_str());
}

TEST_F(SqliteTest, ALinkUnderTheDatabasesNameIsNeverFollowed) {
    // A link to a file that does not exist yet, and one to an existing file: neither is
    // created nor changed; start-up ends instead.
    harness::TempDir elsewhere;
    const std::string missing = elsewhere / "new.db", present = elsewhere / "present";
    harness::write_file(present, "");
    for (const std::string &target : {missing, present}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(symlink(target.c_str(), harness::local_db_path().c_str()), 0);
        EXPECT_PANIC(sqlite_init(), "Couldn't open SQLite database '.*' in Read-Write mode");
        EXPECT_NE(access(missing.c_str(), F_OK), 0);
        EXPECT_EQ(harness::read_file(present), "");
        unlink(harness::local_db_path().c_str());
    }
}

TEST_F(SqliteTest, BothConnectionsEnforceForeignKeysAndOnlyOneWrites) {
    sqlite_init();
    sqlite3 *rw = sqlite_open();
    sqlite3 *ro = sqlite_open_readonly();
    ASSERT_NE(rw, nullptr);
    ASSERT_NE(ro, nullptr);
    EXPECT_NE(rw, ro);
    EXPECT_EQ(scalar(rw, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(scalar(ro, "PRAGMA foreign_keys"), "1");
    EXPECT_NE(exec(rw, "INSERT INTO data_index (switch_uuid, type, ts) VALUES ('none', 'cdr', 1)"), SQLITE_OK);
    EXPECT_EQ(exec(ro, "INSERT INTO storage_connections VALUES ('x')"), SQLITE_READONLY);
    sqlite_close(ro);
    sqlite_close(rw);
}

TEST_F(SqliteTest, ReadOnlyStartLendsTheReadOnlyConnection) {
    sqlite_init();
    sqlite_shutdown();
    sqlite_init_readonly();
    sqlite3 *db = sqlite_open();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(exec(db, "INSERT INTO storage_connections VALUES ('x')"), SQLITE_READONLY);
    sqlite_close(db);
    EXPECT_EQ(sqlite_open_readonly(), db);
    sqlite_close(db);
}

TEST_F(SqliteTest, ReadOnlyStartNeedsAVersionRow) {
    prepare_file("CREATE TABLE t (x)");
    EXPECT_PANIC(sqlite_init_readonly(), "Failed to identify DB version: no such table");
}

TEST_F(SqliteTest, BrokenPreconditionsAreFatal) {
    EXPECT_PANIC(sqlite_open(), "Assertion \\(initialized\\) failed!");
    sqlite_init();
    EXPECT_PANIC(sqlite_init(), "Assertion \\(!initialized\\) failed!");
    EXPECT_PANIC(sqlite_begin_transaction(nullptr), "Assertion \\(db != NULL\\) failed!");
    EXPECT_PANIC(sqlite_get(nullptr, 0), "Assertion \\(stmt != NULL\\) failed!");

    sqlite3 *db = sqlite_open();
    StrBuf *empty = strbuf_create();
    EXPECT_PANIC(sqlite_prepare(db, empty),
                "Assertion \\(strbuf_len\\(cmd\\) > 0\\) failed!");
    StrBuf *cmd = strbuf_init("SELECT 1");
    EXPECT_PANIC(sqlite_prepare_real(db, cmd, -1),
                "Assertion \\(num_args >= 0\\) failed!");
    sqlite3_stmt *stmt = sqlite_prepare(db, cmd);
    ASSERT_NE(stmt, nullptr);
    EXPECT_PANIC(sqlite_get_long(stmt, -1, 0), "Assertion \\(col >= 0\\) failed!");
    sqlite3_finalize(stmt);
    strbuf_destroy(cmd);
    strbuf_destroy(empty);

    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &other), SQLITE_OK);
    EXPECT_PANIC(sqlite_close(other),
                "Attempted to close unrecognized SQLite db at TestBody\\(\\) in tests/zorv/sqlite_test.cpp:[0-9]+!");
    sqlite3_close(other);
    sqlite_close(nullptr);
    sqlite_close(db);
    EXPECT_PANIC(sqlite_close(db),
                "Attempted to release unlocked SQLite db at TestBody\\(\\) in tests/zorv/sqlite_test.cpp:[0-9]+!");

    // Shutting down while a connection is out is a broken precondition too.
    db = sqlite_open();
    EXPECT_PANIC(sqlite_shutdown(),
                "Assertion \\(!con->locked && !con->waiting\\) failed!");
    sqlite_close(db);
}

TEST_F(SqliteTest, SecondBorrowerWaitsForTheGiveBack) {
    sqlite_init();
    std::mutex mu;
    std::vector<std::string> events;
    auto note = [&](const std::string &e) {
        std::lock_guard<std::mutex> lk(mu);
        events.push_back(e);
    };
    sqlite3 *held = sqlite_open();
    ASSERT_NE(held, nullptr);
    std::atomic<bool> started{false};
    sqlite3 *got = nullptr;
    std::thread borrower([&] {
        started = true;
        got = sqlite_open();
        note("borrowed");
        sqlite_close(got);
    });
    let_block(started);
    note("given back");
    sqlite_close(held);
    borrower.join();
    EXPECT_EQ(got, held);
    EXPECT_EQ(events, (std::vector<std::string>{"given back", "borrowed"}));
    // The read-only connection is lent independently of the read-write one.
    sqlite3 *rw = sqlite_open();
    sqlite3 *ro = sqlite_open_readonly();
    EXPECT_NE(ro, nullptr);
    sqlite_close(ro);
    sqlite_close(rw);
}

TEST_F(SqliteTest, ReadStatementSurvivesAGiveBackWhileOthersWrite) {
    sqlite_init();
    sqlite3 *db = sqlite_open();
    ASSERT_EQ(exec(db, "INSERT INTO storage_connections VALUES ('a'), ('b'), ('c')"), SQLITE_OK);
    StrBuf *cmd = strbuf_init("SELECT uuid FROM storage_connections ORDER BY uuid");
    sqlite3_stmt *stmt = sqlite_prepare(db, cmd);
    ASSERT_NE(stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    std::string seen = (const char *)sqlite3_column_text(stmt, 0);
    sqlite_close(db);

    std::thread other([] {
        sqlite3 *odb = sqlite_open();
        EXPECT_EQ(exec(odb, "INSERT INTO storage_connections VALUES ('z')"), SQLITE_OK);
        sqlite_close(odb);
    });
    other.join();

    db = sqlite_open();
    while (sqlite3_step(stmt) == SQLITE_ROW)
        seen += (const char *)sqlite3_column_text(stmt, 0);
    sqlite3_finalize(stmt);
    EXPECT_EQ(seen.substr(0, 3), "abc");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM storage_connections"), "4");
    sqlite_close(db);
    strbuf_destroy(cmd);
}

TEST_F(SqliteTest, ReaderWaitsOutTheWritersLock) {
    sqlite_init();
    sqlite3 *rw = sqlite_open();
    ASSERT_EQ(exec(rw, "BEGIN EXCLUSIVE TRANSACTION"), SQLITE_OK);
    ASSERT_EQ(exec(rw, "INSERT INTO storage_connections VALUES ('w')"), SQLITE_OK);
    std::atomic<bool> started{false};
    std::string count;
    std::thread reader([&] {
        sqlite3 *ro = sqlite_open_readonly();
        started = true;
        count = scalar(ro, "SELECT count(*) FROM storage_connections");
        sqlite_close(ro);
    });
    let_block(started);
    ASSERT_EQ(sqlite_end_transaction(rw), 0);
    reader.join();
    // Without waiting, the reader would have failed with "database is locked".
    EXPECT_EQ(count, "1");
    sqlite_close(rw);
}

TEST_F(SqliteTest, TransactionsCommitAndRollBack) {
    sqlite_init();
    sqlite3 *db = sqlite_open();
    ASSERT_EQ(sqlite_begin_transaction(db), 0);
    ASSERT_EQ(exec(db, "INSERT INTO storage_connections VALUES ('kept')"), SQLITE_OK);
    EXPECT_EQ(sqlite_begin_transaction(db), -1);
    EXPECT_NE(log().find("Failed to begin SQLite transaction: cannot start a transaction within a transaction"),
              std::string::npos);
    ASSERT_EQ(sqlite_end_transaction(db), 0);

    ASSERT_EQ(sqlite_begin_transaction(db), 0);
    ASSERT_EQ(exec(db, "INSERT INTO storage_connections VALUES ('dropped')"), SQLITE_OK);
    sqlite_rollback_transaction(db);
    sqlite_rollback_transaction(db); // nothing to roll back: ignored
    EXPECT_EQ(sqlite_end_transaction(db), -1);
    EXPECT_NE(log().find("Failed to end SQLite transaction: cannot commit - no transaction is active"),
              std::string::npos);
    sqlite_close(db);

    sqlite3 *ro = sqlite_open_readonly();
    EXPECT_EQ(scalar(ro, "SELECT group_concat(uuid) FROM storage_connections"), "kept");
    sqlite_close(ro);
}

TEST_F(SqliteTest, PrepareBindsNonNullTextsInOrder) {
    sqlite_init();
    sqlite3 *db = sqlite_open();
    StrBuf *cmd = strbuf_init("SELECT ? || '/' || ?, ?3 IS NULL");
    const char *a = "a", *b = "b";
    struct Case {
        const char *what;
        sqlite3_stmt *stmt;
    } cases[] = {
        {"macro", sqlite_prepare(db, cmd, a, NULL, b)},
        {"counted", sqlite_prepare_real(db, cmd, 3, a, (const char *)NULL, b)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.stmt, nullptr);
        ASSERT_EQ(sqlite3_step(c.stmt), SQLITE_ROW);
        char *joined = sqlite_get(c.stmt, 0);
        EXPECT_STREQ(joined, "a/b");
        // A placeholder left without a text stays SQL NULL.
        EXPECT_EQ(sqlite_get_bool(c.stmt, 1), 1);
        free(joined);
        sqlite3_finalize(c.stmt);
    }

    StrBuf *one = strbuf_init("SELECT ?");
    EXPECT_EQ(sqlite_prepare(db, one, a, b), nullptr);
    EXPECT_NE(log().find("Couldn't prepare SQLite statement 'SELECT ?': column index out of range"),
              std::string::npos);
    StrBuf *bad = strbuf_init("SELEC 1");
    EXPECT_EQ(sqlite_prepare(db, bad), nullptr);
    EXPECT_NE(log().find("Couldn't prepare SQLite statement 'SELEC 1': near \"SELEC\": syntax error"),
              std::string::npos);
    sqlite_close(db);
    strbuf_destroy(cmd);
    strbuf_destroy(one);
    strbuf_destroy(bad);
}

TEST_F(SqliteTest, GettersTrimAndDefault) {
    sqlite_init();
    sqlite3 *db = sqlite_open();
    StrBuf *cmd = strbuf_init("SELECT NULL, '', ' \t\n', '  x y \n', 'abc', 4102444800, -5, 0, 2, '7'");
    sqlite3_stmt *stmt = sqlite_prepare(db, cmd);
    ASSERT_NE(stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);

    const struct {
        long col;
        const char *text; // sqlite_get, NULL for none
        long number;      // sqlite_get_long with default 42
        int flag;         // sqlite_get_bool
        const char *sbuf; // sqlite_get_strbuf
    } cases[] = {
        {0, nullptr, 42, 0, ""},
        {1, nullptr, 0, 0, ""},
        {2, nullptr, 0, 0, ""},
        {3, "x y", 0, 0, "x y"},
        {4, "abc", 0, 0, "abc"},
        {5, "4102444800", 4102444800L, 1, "4102444800"}, // a day in 2100 keeps its 64 bits
        {6, "-5", -5, 1, "-5"},
        {7, "0", 0, 0, "0"},
        {8, "2", 2, 1, "2"},
        {9, "7", 7, 1, "7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.col);
        char *text = sqlite_get(stmt, c.col);
        if (c.text == nullptr)
            EXPECT_EQ(text, nullptr);
        else
            EXPECT_STREQ(text, c.text);
        free(text);
        EXPECT_EQ(sqlite_get_long(stmt, c.col, 42), c.number);
        EXPECT_EQ(sqlite_get_bool(stmt, c.col), c.flag);
        StrBuf *sbuf = sqlite_get_strbuf(stmt, c.col);
        EXPECT_STREQ(strbuf_cstr(sbuf), c.sbuf);
        strbuf_destroy(sbuf);
    }
    sqlite3_finalize(stmt);
    sqlite_close(db);
    strbuf_destroy(cmd);
}

TEST_F(SqliteTest, BindTakesEachKindOfValueFromItsPosition) {
    sqlite_init();
    SqliteBorrowed db;
    ASSERT_NE(db.get(), nullptr);
    SqliteStmtPtr stmt(sqlite_prepare_text(db.get(), "SELECT quote(?1), quote(?2), quote(?3), quote(?4), quote(?5), "
                                                       "quote(?6), quote(?7), quote(?8)"));
    ASSERT_TRUE(stmt);
    const std::string text = "it's";
    const char *no_text = nullptr;
    ASSERT_EQ(sqlite_bind(stmt.get(), 2, "a", text, 4102444800L, -5, true, nullptr, no_text), 0);
    ASSERT_EQ(sqlite_step(stmt.get()), 1);
    // Parameter 1 is left unbound, hence NULL; a day in 2100 keeps its 64 bits.
    const char *const expected[] = {"NULL", "'a'", "'it''s'", "4102444800", "-5", "1", "NULL", "NULL"};
    for (int col = 0; col < 8; col++)
        EXPECT_STREQ((const char *)sqlite3_column_text(stmt.get(), col), expected[col]) << "column " << col;
    EXPECT_EQ(sqlite_step(stmt.get()), 0);

    // Binding past the last parameter fails; the values before it are bound.
    SqliteStmtPtr one(sqlite_prepare_text(db.get(), "SELECT ?"));
    ASSERT_TRUE(one);
    EXPECT_EQ(sqlite_bind(one.get(), 1, 7, 8), -1);
    ASSERT_EQ(sqlite_step(one.get()), 1);
    EXPECT_EQ(sqlite_get_long(one.get(), 0, 0), 7);
}

TEST_F(SqliteTest, StatementsRunPerItemAndStepPerRow) {
    sqlite_init();
    SqliteBorrowed db;
    ASSERT_NE(db.get(), nullptr);
    // One statement, bound and run again for each item.
    const std::vector<std::string> ids = {"b", "c", "a"};
    ASSERT_EQ(sqlite_run_each(db.get(), "INSERT INTO storage_connections VALUES (?)", ids,
                              [](sqlite3_stmt *stmt, const std::string &id) { sqlite_bind(stmt, 1, id); }),
              0);
    StrBuf *cmd = strbuf_init("SELECT uuid FROM storage_connections WHERE uuid <> ? ORDER BY uuid");
    std::vector<std::string> seen;
    auto collect = [&](sqlite3_stmt *stmt) {
        seen.emplace_back((const char *)sqlite3_column_text(stmt, 0));
        return 0;
    };
    EXPECT_EQ(sqlite_for_each_row(db.get(), cmd, {"c"}, collect), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

    // A row that answers -1 ends the walk there.
    seen.clear();
    EXPECT_EQ(sqlite_for_each_row(db.get(), cmd, {"none"},
                                  [&](sqlite3_stmt *stmt) { return collect(stmt) == 0 ? -1 : 0; }),
              -1);
    EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
    strbuf_destroy(cmd);

    // No rows: the walk ends at once and a statement without rows runs to its end.
    StrBuf *none = strbuf_init("DELETE FROM storage_connections WHERE uuid = ?");
    EXPECT_EQ(sqlite_for_each_row(db.get(), none, {"a"}, [](sqlite3_stmt *) { return -1; }), 0);
    EXPECT_EQ(sqlite_run(db.get(), none, {"b"}), 0);
    EXPECT_EQ(sqlite_run_text(db.get(), "DELETE FROM storage_connections WHERE uuid = 'c'"), 0);
    EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM storage_connections"), "0");
    strbuf_destroy(none);
}

// A statement that fails when it is stepped is the caller's failure, reported under the
// caller's module; a statement that cannot be prepared and a transaction that cannot begin or
// end are this module's own reports.
TEST_F(SqliteTest, StepFailuresAreReportedUnderTheCallersModuleAndTheRestUnderItsOwn) {
    sqlite_init();
    SqliteBorrowed db;
    ASSERT_NE(db.get(), nullptr);
    // A plain helper and a template one, whose bodies are compiled in this file.
    EXPECT_EQ(sqlite_run_text(db.get(), "SELEC 1"), -1);
    const std::vector<std::string> ids = {"x", "x"};
    EXPECT_EQ(sqlite_run_each(db.get(), "INSERT INTO storage_connections VALUES (?)", ids,
                              [](sqlite3_stmt *stmt, const std::string &id) { sqlite_bind(stmt, 1, id); }),
              -1);
    EXPECT_EQ(sqlite_prepare_text(db.get(), "SELEC 2"), nullptr);
    StrBuf *one = strbuf_init("SELECT ?");
    EXPECT_EQ(sqlite_prepare(db.get(), one, "a", "b"), nullptr);
    strbuf_destroy(one);
    EXPECT_EQ(sqlite_end_transaction(db.get()), -1);
    ASSERT_EQ(sqlite_begin_transaction(db.get()), 0);
    EXPECT_EQ(sqlite_begin_transaction(db.get()), -1);
    sqlite_rollback_transaction(db.get());
    EXPECT_NE(line_of("SQLite statement 'INSERT INTO storage_connections VALUES (?)' failed")
                  .find("DEBUG: " MODULE " (report_step_failure() src/zorv/sqlite.cpp:"),
              std::string::npos)
        << log();
    for (const char *own : {"Couldn't prepare SQLite statement 'SELEC 1'", "Couldn't prepare SQLite statement 'SELEC 2'",
                            "Couldn't prepare SQLite statement 'SELECT ?'", "Failed to end SQLite transaction",
                            "Failed to begin SQLite transaction"})
        EXPECT_NE(line_of(own).find("DEBUG: SQLite ("), std::string::npos) << own << "\n" << log();
}

TEST_F(SqliteTest, StatementFailuresAreReportedWithTheirText) {
    sqlite_init();
    SqliteBorrowed db;
    ASSERT_NE(db.get(), nullptr);
    EXPECT_EQ(sqlite_prepare_text(db.get(), "SELEC 2"), nullptr);
    EXPECT_EQ(sqlite_run_text(db.get(), "SELEC 3"), -1);
    StrBuf *bad = strbuf_init("SELEC 4");
    bool called = false;
    EXPECT_EQ(sqlite_for_each_row(db.get(), bad, {}, [&](sqlite3_stmt *) {
                  called = true;
                  return 0;
              }),
              -1);
    EXPECT_FALSE(called);
    for (const char *n : {"2", "3", "4"})
        EXPECT_TRUE(logged(std::string("Couldn't prepare SQLite statement 'SELEC ") + n +
                                   "': near \"SELEC\": syntax error"))
            << n;

    // A failed step names the statement; a run for each item stops at the first failure.
    const std::vector<std::string> ids = {"x", "x", "y"};
    EXPECT_EQ(sqlite_run_each(db.get(), "INSERT INTO storage_connections VALUES (?)", ids,
                              [](sqlite3_stmt *stmt, const std::string &id) { sqlite_bind(stmt, 1, id); }),
              -1);
    EXPECT_TRUE(logged("SQLite statement 'INSERT INTO storage_connections VALUES (?)' failed: UNIQUE "
                               "constraint failed: storage_connections.uuid"));
    EXPECT_EQ(scalar(db.get(), "SELECT group_concat(uuid) FROM storage_connections"), "x");
    StrBuf *insert = strbuf_init("INSERT INTO storage_connections VALUES (?)");
    EXPECT_EQ(sqlite_run(db.get(), insert, {"x"}), -1);
    SqliteStmtPtr loose(sqlite_prepare_text(db.get(), "INSERT INTO storage_connections VALUES (' ')"));
    ASSERT_TRUE(loose);
    EXPECT_EQ(sqlite_step(loose.get()), -1);
    EXPECT_TRUE(logged("SQLite statement 'INSERT INTO storage_connections VALUES (' ')' failed: CHECK "
                               "constraint failed"));
    // A statement made for no rows fails when it gives one.
    SqliteStmtPtr row(sqlite_prepare_text(db.get(), "SELECT 1"));
    ASSERT_TRUE(row);
    EXPECT_EQ(sqlite_step_done(row.get()), -1);
    strbuf_destroy(insert);
    strbuf_destroy(bad);
}

// SQLite looks for a journal beside the database before nearly every statement. What that
// look leaves in errno must not reach the report of a later failure that had nothing to do
// with a system call: statements that succeed leave errno as they found it, on both
// connections, through the helpers and stepped directly alike.
TEST_F(SqliteTest, SuccessfulStatementsLeaveErrnoAsTheyFoundIt) {
    sqlite_init();
    StrBuf *others = strbuf_init("SELECT uuid FROM storage_connections WHERE uuid <> ?");
    auto step_directly = [](sqlite3 *db, const char *sql) {
        SqliteStmtPtr stmt(sqlite_prepare_text(db, sql));
        return stmt && sqlite3_step(stmt.get()) != SQLITE_ERROR;
    };
    struct Case {
        const char *what;
        std::function<bool()> run; // true when the statements succeeded
    } cases[] = {
        {"a helper's write",
         [] {
             return sqlite_run_text(SqliteBorrowed().get(), "INSERT OR IGNORE INTO storage_connections VALUES ('a')") ==
                    0;
         }},
        {"a helper's read",
         [&] {
             return sqlite_for_each_row(SqliteBorrowed().get(), others, {"b"}, [](sqlite3_stmt *) { return 0; }) == 0;
         }},
        {"a transaction",
         [] {
             return sqlite_in_transaction([](sqlite3 *db) {
                        return sqlite_run_text(db, "INSERT OR REPLACE INTO storage_connections VALUES ('c')");
                    }) == 0;
         }},
        {"a read stepped directly",
         [&] { return step_directly(SqliteBorrowed().get(), "SELECT count(*) FROM data_index"); }},
        {"a write stepped directly",
         [&] { return step_directly(SqliteBorrowed().get(), "DELETE FROM storage_connections WHERE uuid = 'c'"); }},
        {"a read on the read-only connection",
         [&] { return step_directly(SqliteBorrowed(sqlite_open_readonly).get(), "SELECT count(*) FROM data_index"); }},
    };
    for (const Case &c : cases) {
        for (int before : {0, EACCES}) {
            SCOPED_TRACE(std::string(c.what) + ", errno " + std::to_string(before) + " before");
            errno = before;
            EXPECT_TRUE(c.run()) << log();
            EXPECT_EQ(errno, before);
        }
    }
    strbuf_destroy(others);
}

// A failure leaves errno at the system error behind it, or at none when no system call
// failed; never at what an earlier call left (ENOENT here), for the report that follows.
TEST_F(SqliteTest, AFailureLeavesItsOwnSystemErrorOrNone) {
    sqlite_init();
    SqliteBorrowed db;
    ASSERT_NE(db.get(), nullptr);
    ASSERT_EQ(exec(db.get(), "INSERT INTO storage_connections VALUES ('x')"), SQLITE_OK);
    StrBuf *insert = strbuf_init("INSERT INTO storage_connections VALUES (?)");
    const std::string journal = harness::local_db_path() + "-journal";
    struct Case {
        const char *what;
        std::function<bool()> fail; // true when the call failed as it should
        int errno_after;
    } cases[] = {
        {"a malformed statement", [&] { return sqlite_prepare_text(db.get(), "SELEC 1") == nullptr; }, 0},
        {"a constraint", [&] { return sqlite_run(db.get(), insert, {"x"}) == -1; }, 0},
        {"a row where none belongs",
         [&] {
             SqliteStmtPtr stmt(sqlite_prepare_text(db.get(), "SELECT 1"));
             return stmt && sqlite_step_done(stmt.get()) == -1;
         },
         0},
        {"a begin inside a transaction",
         [&] {
             bool failed = sqlite_begin_transaction(db.get()) == 0 && sqlite_begin_transaction(db.get()) == -1;
             int kept = errno;
             sqlite_rollback_transaction(db.get());
             errno = kept;
             return failed;
         },
         0},
        {"a commit without a transaction", [&] { return sqlite_end_transaction(db.get()) == -1; }, 0},
        // A directory where the journal would be: the read of it fails with EISDIR.
        {"a journal that cannot be read",
         [&] {
             if (mkdir(journal.c_str(), 0700) != 0)
                 return false;
             bool failed = sqlite_run(db.get(), insert, {"y"}) == -1;
             int kept = errno;
             rmdir(journal.c_str());
             errno = kept;
             return failed;
         },
         EISDIR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        errno = ENOENT;
        ASSERT_TRUE(c.fail()) << log();
        EXPECT_EQ(errno, c.errno_after);
        log_err("Couldn't go on after %s", c.what);
        const std::string line = std::string("[errno ") + std::to_string(c.errno_after) + ": " +
                                 (c.errno_after == 0 ? "None" : strerror(c.errno_after)) + "] Couldn't go on after " +
                                 c.what + "\n";
        EXPECT_TRUE(logged(line)) << log();
    }
    EXPECT_EQ(scalar(db.get(), "SELECT group_concat(uuid) FROM storage_connections"), "x");
    strbuf_destroy(insert);
}

TEST_F(SqliteTest, TransactionKeepsOnlyWhatCommitted) {
    sqlite_init();
    struct Case {
        const char *what;
        std::function<int(sqlite3 *)> work; // inserts the row 'r' first
        int rc; // -1 also for an exception, which must reach the caller
        bool kept;
        bool throws = false;
    } cases[] = {
        {"work succeeds", [](sqlite3 *) { return 0; }, 0, true},
        {"work fails", [](sqlite3 *) { return -1; }, -1, false},
        {"work throws", [](sqlite3 *) -> int { throw std::runtime_error("thrown"); }, -1, false, true},
        // A deferred foreign key fails the commit itself, which leaves SQLite's transaction open.
        {"commit fails",
         [](sqlite3 *db) {
             return exec(db, "PRAGMA defer_foreign_keys = ON; INSERT INTO data_index (switch_uuid, type, ts) VALUES "
                             "('none', 'cdr', 86400)") == SQLITE_OK
                        ? 0
                        : 2;
         },
         -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto run = [&] {
            return sqlite_in_transaction([&](sqlite3 *db) {
                if (exec(db, "INSERT INTO storage_connections VALUES ('r')") != SQLITE_OK)
                    return 2;
                return c.work(db);
            });
        };
        if (c.throws)
            EXPECT_THROW(run(), std::runtime_error);
        else
            EXPECT_EQ(run(), c.rc);
        // The connection is given back outside any transaction, holding only what committed.
        SqliteBorrowed db;
        ASSERT_NE(db.get(), nullptr);
        EXPECT_NE(sqlite3_get_autocommit(db.get()), 0);
        EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM storage_connections"), c.kept ? "1" : "0");
        EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM data_index"), "0");
        exec(db.get(), "DELETE FROM storage_connections");
    }
}

// A stop request is final for the process, so each case runs in a child that reports
// success through its exit status.
class SqliteStopTest : public SqliteTest {};

TEST_F(SqliteStopTest, NothingIsLentAfterAStop) {
    EXPECT_EXIT(
        {
            sqlite_init();
            terminate();
            bool ok = sqlite_open() == nullptr && sqlite_open_readonly() == nullptr;
            exit(ok ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SqliteStopTest, StopReleasesAWaitingBorrowerWithNothing) {
    EXPECT_EXIT(
        {
            sqlite_init();
            sqlite3 *held = sqlite_open();
            std::atomic<bool> started{false};
            sqlite3 *got = held;
            std::thread waiter([&] {
                started = true;
                got = sqlite_open();
            });
            let_block(started);
            terminate();
            sqlite_close(held);
            waiter.join();
            exit(got == nullptr ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SqliteStopTest, StopEndsTheWaitForALock) {
    EXPECT_EXIT(
        {
            sqlite_init();
            sqlite3 *rw = sqlite_open();
            if (exec(rw, "BEGIN EXCLUSIVE TRANSACTION") != SQLITE_OK)
                exit(3);
            std::atomic<bool> started{false};
            int rc = SQLITE_OK;
            std::thread reader([&] {
                sqlite3 *ro = sqlite_open_readonly();
                started = true;
                rc = exec(ro, "SELECT count(*) FROM db_info");
                sqlite_close(ro);
            });
            let_block(started);
            terminate();
            reader.join();
            exit(rc == SQLITE_BUSY ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
