#define MODULE "SwitchDbTest"

#include "log.h"

#include "quillo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "harness.h"
#include "local_db.h"
#include "panic.h"
#include "sqlite.h"

namespace {

// Data directories of the switches, with room for more: the process's scratch directory.
struct DataDir {
    const std::string &path() const { return harness::local_db_dir(); }
    std::string operator/(const std::string &rel) const { return path() + "/" + rel; }
};
const DataDir dir;

class SwitchDbEnv : public ::testing::Environment {
public:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        harness::local_db_remove();
        for (const char *d : {"a/cdr", "a/pcap", "b/cdr", "b/pcap", "a/cdr/inner"})
            std::filesystem::create_directories(dir / d);
        harness::write_file(dir / "file", "x");
        ASSERT_EQ(symlink((dir / "a/cdr").c_str(), (dir / "link").c_str()), 0);
        daemon_init();
        log_init(DEBUG);
        log_set_stderr(0);
        sqlite_init();
    }
    void TearDown() override { sqlite_shutdown(); }
};
[[maybe_unused]] const auto *const env = ::testing::AddGlobalTestEnvironment(new SwitchDbEnv);

// Runs statements on the shared read-write connection.
int exec(const std::string &sql) {
    sqlite3 *db = sqlite_open();
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite_close(db);
    return rc;
}

std::string scalar(const std::string &sql) {
    sqlite3 *db = sqlite_open();
    sqlite3_stmt *stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
        sqlite3_column_text(stmt, 0) != nullptr)
        out = (const char *)sqlite3_column_text(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite_close(db);
    return out;
}

struct Row {
    std::string uuid, name, cdr, pcap;
    int detected;
    bool operator==(const Row &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Row &r) {
    return os << "{" << r.uuid << ", " << r.name << ", " << r.cdr << ", " << r.pcap << ", " << r.detected << "}";
}

// The registry as switch_list sees it.
std::vector<Row> listed() {
    std::vector<Row> rows;
    List *list = switch_list();
    EXPECT_NE(list, nullptr);
    if (list == nullptr)
        return rows;
    for (size_t i = 0; i < list_len(list); i++) {
        auto *swi = (struct switch_conf *)list_get(list, (long)i);
        rows.push_back({cstr(swi->uuid), cstr(swi->name), cstr(swi->cdr_dir), cstr(swi->pcap_dir), swi->detected});
    }
    list_destroy(list);
    return rows;
}

class SwitchDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(exec("DELETE FROM switch_connections; DELETE FROM storage_connections;"), SQLITE_OK);
    }

    // A detected record as discovery makes it.
    static int insert_detected(const std::string &name, const std::string &cdr, const std::string &pcap,
                               std::string *uuid = nullptr) {
        struct switch_conf *swi = switch_conf_create();
        swi->name = strdup(name.c_str());
        swi->cdr_dir = strdup(cdr.c_str());
        swi->pcap_dir = strdup(pcap.c_str());
        swi->detected = 1;
        if (uuid != nullptr)
            *uuid = swi->uuid;
        int rc = switch_insert(swi);
        switch_conf_destroy(swi);
        return rc;
    }
};

TEST_F(SwitchDbTest, RecordsGetFreshUuids) {
    struct switch_conf *a = switch_conf_create();
    struct switch_conf *b = switch_conf_create();
    ASSERT_EQ(strlen(a->uuid), 36u);
    EXPECT_EQ(a->uuid[8], '-');
    EXPECT_STRNE(a->uuid, b->uuid);
    EXPECT_EQ(a->name, nullptr);
    EXPECT_EQ(a->cdr_dir, nullptr);
    EXPECT_EQ(a->pcap_dir, nullptr);
    EXPECT_EQ(a->detected, 0);
    switch_conf_destroy(a);
    switch_conf_destroy(b);
    switch_conf_destroy(nullptr);
}

TEST_F(SwitchDbTest, AddListGetDelete) {
    EXPECT_TRUE(listed().empty());
    ASSERT_EQ(switch_add("sw1", (dir / "a/cdr").c_str(), (dir / "a/pcap").c_str()), 0);
    std::vector<Row> rows = listed();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].uuid.size(), 36u);
    EXPECT_EQ(rows[0], (Row{rows[0].uuid, "sw1", dir / "a/cdr", dir / "a/pcap", 0}));

    struct switch_conf *got = switch_get("sw1");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ((Row{got->uuid, got->name, got->cdr_dir, got->pcap_dir, got->detected}), rows[0]);
    switch_conf_destroy(got);
    EXPECT_EQ(switch_get("nope"), nullptr);

    EXPECT_EQ(switch_delete("sw1"), 0);
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(switch_get("sw1"), nullptr);
    EXPECT_EQ(switch_delete("sw1"), 0);
}

TEST_F(SwitchDbTest, DirectoriesAreStoredInOneForm) {
    std::string cdr = dir.path() + "//a/./cdr///";
    ASSERT_EQ(switch_add("sw1", cdr.c_str(), (dir / "a/pcap/").c_str()), 0);
    std::vector<Row> rows = listed();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].cdr, dir / "a/cdr");
    EXPECT_EQ(rows[0].pcap, dir / "a/pcap");
    EXPECT_EQ(scalar("SELECT cdr_dir FROM switch_connections"), dir / "a/cdr");
    // The same directory written differently is the same directory.
    EXPECT_EQ(switch_add("sw2", (dir / "a/cdr/").c_str(), (dir / "b/pcap").c_str()), -1);
}

TEST_F(SwitchDbTest, DetectedSwitchKeepsItsFirstRegistration) {
    std::string first, second;
    ASSERT_EQ(insert_detected("sw1", dir / "a/cdr", dir / "a/pcap", &first), 0);
    ASSERT_EQ(insert_detected("sw1", dir / "a/cdr", dir / "a/pcap", &second), 0);
    // Same name, other directories: still the first registration.
    ASSERT_EQ(insert_detected("sw1", dir / "b/cdr", dir / "b/pcap"), 0);
    EXPECT_EQ(listed(), (std::vector<Row>{{first, "sw1", dir / "a/cdr", dir / "a/pcap", 1}}));
    EXPECT_NE(first, second);
}

TEST_F(SwitchDbTest, AddedSwitchMustNotClash) {
    ASSERT_EQ(switch_add("sw1", (dir / "a/cdr").c_str(), (dir / "a/pcap").c_str()), 0);
    const struct {
        const char *what;
        std::string name, cdr, pcap;
    } cases[] = {
        {"same name", "sw1", dir / "b/cdr", dir / "b/pcap"},
        {"same CDR directory", "sw2", dir / "a/cdr", dir / "b/pcap"},
        {"CDR directory as the other's PCAP one", "sw2", dir / "a/pcap", dir / "b/pcap"},
        {"inside another switch's directory", "sw2", dir / "a/cdr/inner", dir / "b/pcap"},
        {"around another switch's directory", "sw2", dir / "b/cdr", dir.path()},
        {"through a symbolic link", "sw2", dir / "link", dir / "b/pcap"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(switch_add(c.name.c_str(), c.cdr.c_str(), c.pcap.c_str()), -1);
        EXPECT_EQ(insert_detected(c.name, c.cdr, c.pcap), c.name == "sw1" ? 0 : -1);
    }
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed()[0].name, "sw1");
    // A neighbour whose name merely starts like the other directory is no clash.
    std::filesystem::create_directories(dir / "a/cdr2");
    EXPECT_EQ(switch_add("sw2", (dir / "a/cdr2").c_str(), (dir / "b/pcap").c_str()), 0);
}

TEST_F(SwitchDbTest, ADirectoryReachedThroughAnAccountsLinkOverlapsNothing) {
    // Its account replaces a registered switch's CDR directory by a link of its own to "/":
    // the passes leave that directory alone, and it holds back no registration either.
    for (const char *d : {"owned/cdr", "owned/pcap", "next/cdr", "next/pcap", "found/cdr", "found/pcap"})
        std::filesystem::create_directories(dir / d);
    ASSERT_EQ(switch_add("owned", (dir / "owned/cdr").c_str(), (dir / "owned/pcap").c_str()), 0);
    std::filesystem::remove(dir / "owned/cdr");
    ASSERT_EQ(symlink("/", (dir / "owned/cdr").c_str()), 0);
    ASSERT_EQ(lchown((dir / "owned/cdr").c_str(), 4242, 4242), 0);
    EXPECT_EQ(switch_add("next", (dir / "next/cdr").c_str(), (dir / "next/pcap").c_str()), 0);
    EXPECT_EQ(insert_detected("found", dir / "found/cdr", dir / "found/pcap"), 0);
    EXPECT_EQ(listed().size(), 3u);
}

TEST_F(SwitchDbTest, NamesAndDirectoriesAreChecked) {
    const std::string cdr = dir / "a/cdr", pcap = dir / "a/pcap";
    const struct {
        std::string name, cdr, pcap;
        int result;
    } cases[] = {
        {"Sw-1.a_b", cdr, pcap, 0},
        {"a b", cdr, pcap, -1},
        {"a/b", cdr, pcap, -1},
        {".", cdr, pcap, -1},
        {"..", cdr, pcap, -1},
        {"sw;rm", cdr, pcap, -1},
        {"%Y%m", cdr, pcap, -1},
        {"sw\xc3\xa4", cdr, pcap, -1},
        {"sw1", "a/cdr", pcap, -1},
        {"sw1", "/", pcap, -1},
        {"sw1", "///", pcap, -1},
        {"sw1", dir / "a/pcap/../cdr", pcap, -1},
        {"sw1", dir / "missing", pcap, -1},
        {"sw1", dir / "file", pcap, -1},
        {"sw1", cdr, dir / "missing", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + " " + c.cdr + " " + c.pcap);
        EXPECT_EQ(switch_add(c.name.c_str(), c.cdr.c_str(), c.pcap.c_str()), c.result);
        EXPECT_EQ(insert_detected(c.name, c.cdr, c.pcap), c.result);
        EXPECT_EQ(scalar("SELECT count(*) FROM switch_connections"), c.result == 0 ? "1" : "0");
        ASSERT_EQ(exec("DELETE FROM switch_connections"), SQLITE_OK);
    }
}

TEST_F(SwitchDbTest, ConcurrentAddsOfOneDirectoryRegisterOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> added{0};
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([&, i] {
            std::string name = "sw" + std::to_string(i);
            std::string pcap = dir / ("p" + std::to_string(i));
            std::filesystem::create_directories(pcap);
            if (switch_add(name.c_str(), (dir / "a/cdr").c_str(), pcap.c_str()) == 0)
                added++;
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(added, 1);
    EXPECT_EQ(listed().size(), 1u);
}

TEST_F(SwitchDbTest, ListDropsTrailingSlashesOfOlderRows) {
    ASSERT_EQ(exec("INSERT INTO switch_connections (uuid, name, cdr_dir, pcap_dir, detected) "
                   "VALUES ('u1', ' old ', '/x/cdr//', '/', true)"),
              SQLITE_OK);
    EXPECT_EQ(listed(), (std::vector<Row>{{"u1", "old", "/x/cdr", "", 1}}));
    struct switch_conf *got = switch_get(" old ");
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got->cdr_dir, "/x/cdr//");
    switch_conf_destroy(got);
}

TEST_F(SwitchDbTest, DeleteTakesIndexAndBackupRowsAlong) {
    ASSERT_EQ(switch_add("sw1", (dir / "a/cdr").c_str(), (dir / "a/pcap").c_str()), 0);
    ASSERT_EQ(switch_add("sw2", (dir / "b/cdr").c_str(), (dir / "b/pcap").c_str()), 0);
    std::string u1 = scalar("SELECT uuid FROM switch_connections WHERE name = 'sw1'");
    std::string u2 = scalar("SELECT uuid FROM switch_connections WHERE name = 'sw2'");
    ASSERT_EQ(exec("INSERT INTO storage_connections VALUES ('st');"
                   "INSERT INTO data_index (id, switch_uuid, type, ts) VALUES (1, '" + u1 + "', 'cdr', 86400),"
                   " (2, '" + u2 + "', 'cdr', 86400);"
                   "INSERT INTO local_files (index_id, path) VALUES (1, '/a/1'), (2, '/b/1');"
                   "INSERT INTO remote_files (index_id, storage_uuid, path) VALUES (1, 'st', 'sw1/1');"
                   "INSERT INTO backup_files (switch_uuid, storage_uuid, ts, path) VALUES ('" + u1 + "', 'st', 3600, 'h');"),
              SQLITE_OK);
    ASSERT_EQ(switch_delete("sw1"), 0);
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM data_index"), "2");
    EXPECT_EQ(scalar("SELECT group_concat(path) FROM local_files"), "/b/1");
    EXPECT_EQ(scalar("SELECT count(*) FROM remote_files"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM backup_files"), "0");
}

TEST_F(SwitchDbTest, EmptyArgumentsAreFatal) {
    EXPECT_PANIC(switch_add("", "/a", "/b"), "Assertion \\(!zstr\\(switch_name\\)\\) failed!");
    EXPECT_PANIC(switch_add("sw", nullptr, "/b"), "Assertion \\(!zstr\\(cdr\\)\\) failed!");
    EXPECT_PANIC(switch_add("sw", "/a", ""), "Assertion \\(!zstr\\(pcap\\)\\) failed!");
    EXPECT_PANIC(switch_insert(nullptr), "Assertion \\(swi != NULL\\) failed!");
    EXPECT_PANIC(switch_get(""), "Assertion \\(!zstr\\(switch_name\\)\\) failed!");
    EXPECT_PANIC(switch_delete(nullptr), "Assertion \\(!zstr\\(switch_name\\)\\) failed!");
}

TEST_F(SwitchDbTest, EverythingFailsQuietlyAfterAStop) {
    ASSERT_EQ(switch_add("sw1", (dir / "a/cdr").c_str(), (dir / "a/pcap").c_str()), 0);
    // A stop request is final for the process: check in a child.
    EXPECT_EXIT(
        {
            terminate();
            bool ok = switch_list() == nullptr && switch_get("sw1") == nullptr && switch_delete("sw1") == -1 &&
                      switch_add("sw2", (dir / "b/cdr").c_str(), (dir / "b/pcap").c_str()) == -1;
            exit(ok ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
