/*
 * The daemon as a process while the cluster's PostgreSQL server stops answering (a stopped
 * server process or a network partition: connections stay open, nothing comes back). The
 * daemon reaches the server through a proxy of the test that can go silent; its log sink is
 * on. Its own work goes on: a requested re-index and the per-minute pass complete, and
 * SIGTERM ends it, all while the server stays silent.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "daemon_harness.h"
#include "data_tree.h"
#include "net_tools.h"

namespace {

using harness::Daemon;
using harness::eventually;

/* Whether the daemon's index holds path among its local files. */
bool indexed(const std::string &db_path, const std::string &path) {
    sqlite3 *db = nullptr;
    bool found = false;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT 1 FROM local_files WHERE path = ?", -1, &stmt, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, path.c_str(), -1, SQLITE_TRANSIENT);
            found = sqlite3_step(stmt) == SQLITE_ROW;
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return found;
}

TEST(SilentDatabase, OwnWorkGoesOnAndSigtermEndsTheDaemon) {
    Daemon d;
    harness::TcpProxy proxy((int)d.db().conf().get()->port);
    d.set_pg_port((unsigned)proxy.port());
    d.db().exec("UPDATE zorv_cloud_quillo_cfg SET enable_postgresql_log = true, hourly_cdr_backup = false WHERE "
                "server_name = $1",
                {d.id()});
    const std::string root = d.dir() / "sw1";
    harness::DataTree tree(root + "/cdr", root + "/pcap");
    d.start();
    ASSERT_TRUE(d.wait_online()) << d.output();
    harness::HttpReply added =
        d.post("/" + d.id() + "/switch/add", "name=sw1&cdr_dir=" + tree.cdr_dir() + "&pcap_dir=" + tree.pcap_dir());
    ASSERT_EQ(added.status, 200) << added.body;
    ASSERT_TRUE(eventually([&] { return d.db().query("SELECT count(*) FROM zorv_cloud_log")[0][0] != "0"; }))
        << d.output();

    proxy.freeze();
    // A requested re-index runs to its end; its lines no longer wait for the table.
    harness::HttpReply reindex = d.post("/" + d.id() + "/reindex");
    EXPECT_EQ(reindex.status, 200) << reindex.body;
    EXPECT_TRUE(eventually([&] { return d.output_count("Database re-indexed") == 2; })) << d.output();

    // The per-minute pass indexes a minute file written now at most 75 s later (the guard
    // below only ends a hung test).
    const std::string minute_file = tree.cdr_minute(time(nullptr));
    const std::string index = d.dir() / "index.db";
    bool seen = false;
    for (int i = 0; i < 180 * 5 && !seen; i++) {
        seen = indexed(index, minute_file);
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(seen) << d.output();

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.output();
    EXPECT_NE(d.output().find("Terminating..."), std::string::npos);
}

} // namespace
