// The schema script on its own, run with plain SQLite on a real file: what the tables admit
// and how the triggers and cascades keep data_index in step with the file tables.
#include "sqlite_schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>

#include "harness.h"

namespace {

class SchemaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open((dir / "index.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(exec("PRAGMA foreign_keys = ON"), SQLITE_OK);
        ASSERT_EQ(exec(sqlite_db_schema), SQLITE_OK) << sqlite3_errmsg(db);
        ASSERT_EQ(exec("INSERT INTO switch_connections (uuid, name, cdr_dir, pcap_dir) "
                       "VALUES ('u1', 'sw1', '/d/cdr', '/d/pcap');"
                       "INSERT INTO storage_connections (uuid) VALUES ('st1'), ('st2');"
                       "INSERT INTO data_index (id, switch_uuid, type, ts) VALUES (1, 'u1', 'cdr', 86400);"),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
    }
    void TearDown() override { sqlite3_close(db); }

    int exec(const std::string &sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

    // First column of every row, joined by ",".
    std::string query(const std::string &sql) {
        sqlite3_stmt *stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        std::string out;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            if (!out.empty())
                out += ",";
            const unsigned char *t = sqlite3_column_text(stmt, 0);
            out += t ? (const char *)t : "NULL";
        }
        sqlite3_finalize(stmt);
        return out;
    }

    std::string index_row(int id) {
        return query("SELECT has_backup FROM data_index WHERE id = " + std::to_string(id));
    }

    harness::TempDir dir;
    sqlite3 *db = nullptr;
};

TEST_F(SchemaTest, ScriptIsOneTransactionEndingAtItsLastSemicolon) {
    std::string script = sqlite_db_schema;
    EXPECT_EQ(script.rfind("BEGIN TRANSACTION;", 0), 0u);
    const std::string last = "END TRANSACTION;";
    ASSERT_GE(script.size(), last.size());
    EXPECT_EQ(script.substr(script.size() - last.size()), last);
    EXPECT_EQ(SQLITE_DB_VER_NUMBER, 8);
    EXPECT_STREQ(SQLITE_DB_VER_STR, "8");
}

TEST_F(SchemaTest, CreatesNineTablesFourTriggersAndTheVersionRow) {
    std::set<std::string> tables, triggers;
    for (std::string rows = query("SELECT name FROM sqlite_master WHERE type = 'table'") + ","; !rows.empty();) {
        tables.insert(rows.substr(0, rows.find(',')));
        rows.erase(0, rows.find(',') + 1);
    }
    for (std::string rows = query("SELECT name FROM sqlite_master WHERE type = 'trigger'") + ","; !rows.empty();) {
        triggers.insert(rows.substr(0, rows.find(',')));
        rows.erase(0, rows.find(',') + 1);
    }
    EXPECT_EQ(tables, (std::set<std::string>{"db_info", "switch_connections", "storage_connections", "data_index",
                                             "local_files", "remote_files", "backup_files", "search_requests",
                                             "archived_files"}));
    EXPECT_EQ(triggers, (std::set<std::string>{"local_files_on_delete", "remote_files_on_insert",
                                               "remote_files_on_delete", "remote_files_on_delete_archived"}));
    EXPECT_EQ(query("SELECT id || '|' || version FROM db_info"), "1|8");
}

TEST_F(SchemaTest, ConstraintsAcceptAndRefuse) {
    struct Case {
        const char *what;
        const char *sql;
        bool accepted;
    } cases[] = {
        {"a second db_info row", "INSERT INTO db_info (id, version) VALUES (TRUE, 4)", false},
        {"a false db_info id", "INSERT INTO db_info (id) VALUES (FALSE)", false},
        {"blank switch name",
         "INSERT INTO switch_connections (uuid, name, cdr_dir, pcap_dir) VALUES ('u2', '  ', '/e/c', '/e/p')", false},
        {"same CDR directory",
         "INSERT INTO switch_connections (uuid, name, cdr_dir, pcap_dir) VALUES ('u2', 'sw2', '/d/cdr', '/e/p')",
         false},
        {"same name",
         "INSERT INTO switch_connections (uuid, name, cdr_dir, pcap_dir) VALUES ('u2', 'sw1', '/e/c', '/e/p')", false},
        {"new switch",
         "INSERT INTO switch_connections (uuid, name, cdr_dir, pcap_dir) VALUES ('u2', 'sw2', '/e/c', '/e/p')", true},
        {"compressed FALSE", "INSERT INTO local_files (index_id, path, compressed) VALUES (1, '/d/cdr/a', FALSE)",
         false},
        {"compressed NULL", "INSERT INTO local_files (index_id, path, compressed) VALUES (1, '/d/cdr/b', NULL)", true},
        {"compressed TRUE", "INSERT INTO local_files (index_id, path, compressed) VALUES (1, '/d/cdr/c', TRUE)", true},
        {"local file of no index", "INSERT INTO local_files (index_id, path) VALUES (99, '/d/cdr/d')", false},
        {"index of no switch", "INSERT INTO data_index (switch_uuid, type, ts) VALUES ('nope', 'cdr', 86400)", false},
        {"index of a wrong type", "INSERT INTO data_index (switch_uuid, type, ts) VALUES ('u1', 'txt', 86400)",
         false},
        {"index at time 0", "INSERT INTO data_index (switch_uuid, type, ts) VALUES ('u1', 'pcap', 0)", false},
        {"same index twice", "INSERT INTO data_index (switch_uuid, type, ts) VALUES ('u1', 'cdr', 86400)", false},
        {"remote file of no storage",
         "INSERT INTO remote_files (index_id, storage_uuid, path) VALUES (1, 'nope', 'sw1/x')", false},
        {"blank backup path",
         "INSERT INTO backup_files (switch_uuid, storage_uuid, ts, path) VALUES ('u1', 'st1', 3600, ' ')", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(exec(c.sql) == SQLITE_OK, c.accepted) << sqlite3_errmsg(db);
    }
}

TEST_F(SchemaTest, RemoteInsertMarksBackupAndLocalDeleteKeepsIndexWithRemote) {
    ASSERT_EQ(exec("INSERT INTO local_files (index_id, path) VALUES (1, '/d/cdr/1');"
                   "INSERT INTO remote_files (index_id, storage_uuid, path) VALUES (1, 'st1', 'sw1/1.tar.gz');"),
              SQLITE_OK);
    EXPECT_EQ(index_row(1), "1");
    ASSERT_EQ(exec("DELETE FROM local_files"), SQLITE_OK);
    EXPECT_EQ(index_row(1), "1");
}

TEST_F(SchemaTest, DeletingTheOnlyLocalFileWithoutRemoteDeletesIndex) {
    ASSERT_EQ(exec("INSERT INTO local_files (index_id, path) VALUES (1, '/d/cdr/1'), (1, '/d/cdr/2')"), SQLITE_OK);
    ASSERT_EQ(exec("DELETE FROM local_files WHERE path = '/d/cdr/1'"), SQLITE_OK);
    EXPECT_EQ(index_row(1), "0");
    ASSERT_EQ(exec("DELETE FROM local_files"), SQLITE_OK);
    EXPECT_EQ(index_row(1), "");
}

TEST_F(SchemaTest, WhatADayArchiveHoldsIsForgottenWithAnyOfItsRemoteFiles) {
    ASSERT_EQ(exec("INSERT INTO local_files (index_id, path) VALUES (1, '/d/cdr/1');"
                   "INSERT INTO remote_files (index_id, storage_uuid, path) VALUES (1, 'st1', 'a'), (1, 'st2', 'b');"
                   "INSERT INTO archived_files (index_id, path, size, mtime) VALUES (1, '/d/cdr/1', 10, 5);"),
              SQLITE_OK);
    EXPECT_NE(exec("INSERT INTO archived_files (index_id, path, size, mtime) VALUES (1, '/d/cdr/1', 11, 5)"),
              SQLITE_OK);
    EXPECT_NE(exec("INSERT INTO archived_files (index_id, path, size, mtime) VALUES (1, '/d/cdr/2', -1, 5)"),
              SQLITE_OK);
    EXPECT_NE(exec("INSERT INTO archived_files (index_id, path, size, mtime) VALUES (99, '/d/cdr/3', 1, 5)"),
              SQLITE_OK);
    ASSERT_EQ(exec("DELETE FROM remote_files WHERE path = 'a'"), SQLITE_OK);
    EXPECT_EQ(query("SELECT count(*) FROM archived_files"), "0");
    // And with the day row.
    ASSERT_EQ(exec("INSERT INTO archived_files (index_id, path, size, mtime) VALUES (1, '/d/cdr/1', 10, 5);"
                   "DELETE FROM data_index;"),
              SQLITE_OK);
    EXPECT_EQ(query("SELECT count(*) FROM archived_files"), "0");
}

TEST_F(SchemaTest, RemoteDeleteClearsBackupAndKeepsIndexWithLocalFiles) {
    ASSERT_EQ(exec("INSERT INTO local_files (index_id, path) VALUES (1, '/d/cdr/1');"
                   "INSERT INTO remote_files (index_id, storage_uuid, path) VALUES (1, 'st1', 'a'), (1, 'st2', 'b');"
                   "DELETE FROM remote_files WHERE path = 'a';"),
              SQLITE_OK);
    // Cleared even though another remote file of the day remains.
    EXPECT_EQ(index_row(1), "0");
    EXPECT_EQ(query("SELECT path FROM remote_files"), "b");
}

TEST_F(SchemaTest, RemoteDeleteWithoutLocalFilesDeletesIndexAndOtherRemotes) {
    ASSERT_EQ(exec("INSERT INTO remote_files (index_id, storage_uuid, path) VALUES (1, 'st1', 'a'), (1, 'st2', 'b');"
                   "DELETE FROM remote_files WHERE path = 'a';"),
              SQLITE_OK);
    EXPECT_EQ(index_row(1), "");
    EXPECT_EQ(query("SELECT count(*) FROM remote_files"), "0");
}

TEST_F(SchemaTest, DeletingSwitchOrStorageCascades) {
    ASSERT_EQ(exec("INSERT INTO local_files (index_id, path) VALUES (1, '/d/cdr/1');"
                   "INSERT INTO remote_files (index_id, storage_uuid, path) VALUES (1, 'st1', 'a');"
                   "INSERT INTO backup_files (switch_uuid, storage_uuid, ts, path) VALUES ('u1', 'st1', 3600, 'h'),"
                   " ('u1', 'st2', 7200, 'i');"),
              SQLITE_OK);
    ASSERT_EQ(exec("DELETE FROM storage_connections WHERE uuid = 'st1'"), SQLITE_OK);
    EXPECT_EQ(query("SELECT count(*) FROM remote_files"), "0");
    EXPECT_EQ(query("SELECT path FROM backup_files"), "i");
    EXPECT_EQ(query("SELECT count(*) FROM local_files"), "1");

    ASSERT_EQ(exec("DELETE FROM switch_connections WHERE name = 'sw1'"), SQLITE_OK);
    for (const char *table : {"data_index", "local_files", "remote_files", "backup_files"})
        EXPECT_EQ(query(std::string("SELECT count(*) FROM ") + table), "0") << table;
}

TEST_F(SchemaTest, SearchRequestsChecks) {
    const std::string cols = "INSERT INTO search_requests (uuid, type, created, server_name, arg_switch_name, ";
    // A request names a server or a switch; CDR-only arguments stay empty on PCAP requests.
    EXPECT_EQ(exec(cols + "arg_call_id) VALUES ('r1', 'pcap', 1, 's1', NULL, 'c')"), SQLITE_OK);
    EXPECT_EQ(exec(cols + "arg_call_id) VALUES ('r2', 'pcap', 1, NULL, 'sw1', 'c')"), SQLITE_OK);
    EXPECT_NE(exec(cols + "arg_call_id) VALUES ('r3', 'pcap', 1, NULL, NULL, 'c')"), SQLITE_OK);
    EXPECT_NE(exec(cols + "arg_fields) VALUES ('r4', 'pcap', 1, 's1', NULL, 'f')"), SQLITE_OK);
    EXPECT_NE(exec(cols + "status) VALUES ('r5', 'cdr', 1, 's1', NULL, 'odd')"), SQLITE_OK);
}

} // namespace
