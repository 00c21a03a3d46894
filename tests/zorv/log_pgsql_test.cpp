#define MODULE "SinkTest"

#include "log.h"

#include "log_pgsql.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "net_tools.h"
#include "pg_harness.h"
#include "pgsql.h"
#include "utils.h"

namespace {

using harness::PgConf;
using harness::PgDatabase;
using harness::PgRow;

class SinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init(INFO);
        log_set_stderr(0);
        log_set_level(INFO);
        ASSERT_EQ(log_set_file(log_path.c_str()), 0);
    }
    void TearDown() override {
        log_disable_pgsql();
        log_close_file();
    }

    void enable(const char *instance = "Quillo") { log_enable_pgsql(db.conf(), "zorv_cloud_log", instance, 2); }
    /* (instance, level, msg) of every row, oldest first, once the rows queued so far are
     * written. */
    std::vector<PgRow> rows() {
        log_flush_pgsql();
        return db.query("SELECT instance, level, msg FROM zorv_cloud_log ORDER BY id");
    }
    size_t row_count() { return rows().size(); }
    /* Connections the sink holds to the test database. */
    int backends() {
        return std::stoi(*db.query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                   "AND application_name <> $1",
                                   {std::string(harness::kHarnessApplication)})[0][0]);
    }
    /* The local log file, once the rows queued so far are written (the sink's failures are
     * reported there). */
    std::string log_text() {
        log_flush_pgsql();
        return harness::read_file(log_path);
    }

    PgDatabase db;
    harness::TempDir dir;
    std::string log_path = dir / "test.log";
};

PgRow row(const char *instance, const char *level, const std::string &msg) { return {instance, level, msg}; }

TEST_F(SinkTest, EachReportIsOneRowInTheShortForm) {
    enable();
    // A backend of a connection closed before (the harness's own) may take a moment to go.
    ASSERT_TRUE(harness::eventually([&] { return backends() == 2; })) << backends();
    time_t before = time(nullptr);
    errno = ENOENT;
    log_err("can't open '%s': 100%% done\nnext", "a'b");
    EXPECT_EQ(errno, 0);
    log_info("plain %d", 7);
    log_set_level(DEBUG_VERBOSE);
    log_debug_verbose("verbose");
    log_warn("warned");
    time_t after = time(nullptr);
    // Not through the reporting macros: still never a PANIC row, nor an empty one.
    log_write_pgsql(PANIC, "SinkTest - direct panic\n");
    const char *empty = "";
    log_write_pgsql(INFO, empty, 0);
    log_write_pgsql(INFO, nullptr);

    EXPECT_EQ(rows(), (std::vector<PgRow>{
                          row("Quillo", "ERROR", "SinkTest - [errno 2: No such file or directory] can't open 'a'b': "
                                                 "100% done\nnext\n"),
                          row("Quillo", "INFO", "SinkTest - plain 7\n"),
                          row("Quillo", "DEBUG", "SinkTest - verbose\n"),
                          row("Quillo", "WARNING", "SinkTest - [errno 0: None] warned\n"),
                      }));
    auto times = db.query("SELECT min(extract(epoch FROM time))::bigint, max(extract(epoch FROM time))::bigint, "
                          "bool_and(extract(epoch FROM time) = floor(extract(epoch FROM time))) FROM zorv_cloud_log");
    EXPECT_GE(std::stol(*times[0][0]), (long)before);
    EXPECT_LE(std::stol(*times[0][1]), (long)after);
    EXPECT_EQ(times[0][2], "t");  // whole seconds
}

TEST_F(SinkTest, UserLevelAloneDecidesWhatReachesTheTable) {
    enable();
    log_init(DEBUG);
    log_set_stderr(0);
    log_debug("local only");
    EXPECT_NE(log_text().find("DEBUG: SinkTest (TestBody() tests/zorv/log_pgsql_test.cpp:"), std::string::npos);
    EXPECT_EQ(row_count(), 0u);

    log_set_level(DEBUG);
    log_debug("both");
    log_debug_verbose("neither");
    EXPECT_EQ(rows(), (std::vector<PgRow>{row("Quillo", "DEBUG", "SinkTest - both\n")}));
}

TEST_F(SinkTest, PanicNeverReachesTheTable) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            enable();
            log_err("before the end");
            log_panic("the end");
        },
        testing::ExitedWithCode(1), "");
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0][1], "ERROR");
    EXPECT_NE(all[0][2]->find("before the end"), std::string::npos);
}

TEST_F(SinkTest, ReportsOfThePostgresqlModuleStayLocal) {
    enable();
    log_init(DEBUG);
    log_set_stderr(0);
    log_set_level(DEBUG);
    PgConf wrong = db.conf();
    wrong.set_password("wrong");
    EXPECT_EQ(pgsql_connect(wrong), nullptr);           // ERROR of the module
    PQconn *conn = pgsql_connect(db.conf());
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(pgsql_exec(conn, "SELECT nothing"), -1);  // DEBUG of the module
    pgsql_close(conn);
    log_info("marker");

    std::string out = log_text();
    EXPECT_NE(out.find("ERROR: PGSQL ("), std::string::npos);
    EXPECT_NE(out.find("DEBUG: PGSQL ("), std::string::npos);
    EXPECT_EQ(rows(), (std::vector<PgRow>{row("Quillo", "INFO", "SinkTest - marker\n")}));
}

TEST_F(SinkTest, FailedInsertLosesThatRowOnly) {
    log_init(DEBUG);
    log_set_stderr(0);
    log_enable_pgsql(db.conf(), "missing_log", "Quillo", 2);
    log_info("lost");
    std::string out = log_text();
    EXPECT_NE(out.find("Command 'INSERT INTO missing_log (time, instance, level, msg) VALUES (to_timestamp("),
              std::string::npos)
        << out;
    db.exec("CREATE TABLE missing_log (time timestamptz, instance text, level text, msg text)");
    log_info("kept");
    log_flush_pgsql();
    auto kept = db.query("SELECT msg FROM missing_log");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0][0], "SinkTest - kept\n");
}

TEST_F(SinkTest, EnableWhileOnKeepsThePoolAndNames) {
    enable("It's Quillo");
    log_enable_pgsql(db.conf(), "other_table", "Other", 3);
    EXPECT_TRUE(harness::eventually([&] { return backends() == 2; })) << backends();
    log_info("one");
    EXPECT_EQ(rows(), (std::vector<PgRow>{row("It's Quillo", "INFO", "SinkTest - one\n")}));
}

TEST_F(SinkTest, UnreachableServerLeavesTheSinkOffAndTheLoggerUsable) {
    PgConf wrong = db.conf();
    wrong.set_password("not-this-one");
    log_enable_pgsql(wrong, "zorv_cloud_log", "Quillo", 2);
    std::string out = log_text();
    EXPECT_NE(out.find("ERROR: PGSQL (pgsql_reset() src/zorv/pgsql.cpp:"), std::string::npos) << out;
    EXPECT_NE(out.find("] Couldn't initialize PostgreSQL connections pool\n"), std::string::npos);
    EXPECT_EQ(out.find("not-this-one"), std::string::npos);
    log_info("nowhere");
    EXPECT_EQ(row_count(), 0u);

    // The logger lock is free: setters and the sink switches complete.
    EXPECT_EQ(log_set_file((dir / "second.log").c_str()), 0);
    log_set_level(DEBUG);
    log_disable_pgsql();
    enable();
    log_info("now on");
    EXPECT_EQ(row_count(), 1u);
}

TEST_F(SinkTest, OnlyPlainTableNamesAreAccepted) {
    log_enable_pgsql(db.conf(), "zorv_cloud_log (msg) SELECT 'x'; --", "Quillo", 2);
    EXPECT_NE(log_text().find("ERROR: Logger (log_enable_pgsql() src/zorv/log_pgsql.cpp:"), std::string::npos);
    EXPECT_NE(log_text().find("Invalid PostgreSQL log table name"), std::string::npos);
    EXPECT_EQ(backends(), 0);
    log_info("nowhere");
    EXPECT_EQ(row_count(), 0u);

    log_enable_pgsql(db.conf(), "public.zorv_cloud_log", "Quillo", 2);
    log_info("qualified");
    EXPECT_EQ(row_count(), 1u);
}

TEST_F(SinkTest, DisableWaitsForReportersAndStopsRows) {
    log_disable_pgsql();  // off: nothing to do
    enable();
    const int threads = 4, reports = 25;
    std::vector<std::thread> reporters;
    for (int t = 0; t < threads; ++t)
        reporters.emplace_back([t] {
            for (int i = 0; i < reports; ++i)
                log_info("thread %d report %d", t, i);
        });
    // Switch off while the reporters are busy.
    for (int i = 0; i < 5000 && row_count() == 0; ++i)
        msleep(1);
    log_disable_pgsql();
    for (auto &r : reporters)
        r.join();
    size_t written = row_count();
    EXPECT_LE(written, (size_t)(threads * reports));
    log_info("after");
    EXPECT_EQ(row_count(), written);
    db.wait_until_unused();  // the pool's connections are closed

    enable();
    log_shutdown();  // switches the sink off too
    db.wait_until_unused();
}

/* The sink's database through a proxy that can stop answering. */
class SilentSinkTest : public SinkTest {
protected:
    void SetUp() override {
        SinkTest::SetUp();
        log_init(DEBUG);  // the local file shows the failed statements
        log_set_stderr(0);
    }
    void TearDown() override {
        SinkTest::TearDown();
        pgsql_set_timeouts(harness::kTestPgConnectTimeout, PGSQL_STATEMENT_TIMEOUT);
        log_pgsql_set_flush_timeout(LOG_PGSQL_FLUSH_TIMEOUT);
    }
    /* For a test that waits the bounds out and writes few rows: shorter ones, the flush's
     * still below the statement's. (A full queue needs the default flush bound to drain.) */
    void shorten_bounds() {
        pgsql_set_timeouts(PGSQL_CONNECT_TIMEOUT, 5);
        log_pgsql_set_flush_timeout(3);
    }
    void enable_via_proxy() {
        PgConf conf = db.conf();
        conf.set_port((unsigned)proxy.port());
        log_enable_pgsql(conf, "zorv_cloud_log", "Quillo", 2);
    }
    /* The local log file as it stands, without waiting for the sink. */
    std::string local_text() { return harness::read_file(log_path); }

    harness::TcpProxy proxy{(int)db.conf().get()->port};
};

/* While the server does not answer, reporters never wait: rows beyond the queue are dropped,
 * and once an insert succeeds again the number lost is reported, in the table too. */
TEST_F(SilentSinkTest, SilentServerHoldsNoReporterAndDroppedRowsAreCounted) {
    enable_via_proxy();
    log_info("before");
    ASSERT_EQ(rows().size(), 1u);

    proxy.freeze();
    const int sent = LOG_PGSQL_QUEUE_ROWS + 10;
    for (int i = 0; i < sent; ++i)
        log_info("line %d", i);
    EXPECT_EQ(log_flush_pgsql(), -1);  // its bound passes while the first insert waits
    // The first of them is lost with the statement that had no answer.
    ASSERT_TRUE(harness::eventually([&] { return local_text().find("No answer within") != std::string::npos; }));
    proxy.thaw();
    log_info("after");

    auto all = rows();
    size_t written = 0, warnings = 0;
    unsigned long dropped = 0;
    for (const PgRow &r : all) {
        if (r[2]->rfind("SinkTest - line ", 0) == 0)
            written++;
        if (r[1] == "WARNING") {
            warnings++;
            EXPECT_EQ(sscanf(r[2]->c_str(), "Logger - [errno 0: None] Dropped %lu log lines while the PostgreSQL "
                                            "log was unreachable\n",
                             &dropped),
                      1)
                << *r[2];
        }
    }
    EXPECT_EQ(warnings, 1u);
    EXPECT_EQ(all.back(), row("Quillo", "INFO", "SinkTest - after\n"));
    EXPECT_GT(dropped, 1u);  // the queue overflowed
    // Every line is either in the table or counted; the one whose statement was given up
    // may still reach the table when the server wakes, besides being counted.
    EXPECT_GE(written + dropped, (size_t)sent);
    EXPECT_LE(written + dropped, (size_t)sent + 1);
    EXPECT_NE(local_text().find("WARNING: Logger (report_dropped() src/zorv/log_pgsql.cpp:"), std::string::npos)
        << local_text();
}

/* Switching the sink off (and so the logger's shutdown) waits for a silent server no longer
 * than the flush bound; the rows it could not write are counted on the local sinks. */
TEST_F(SilentSinkTest, DisableAndShutdownAreBoundedWhileTheServerIsSilent) {
    shorten_bounds();
    for (bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown);
        enable_via_proxy();
        log_info("written");
        ASSERT_EQ(log_flush_pgsql(), 0);
        ASSERT_EQ(db.query("SELECT count(*) FROM zorv_cloud_log WHERE msg LIKE '%written%'")[0][0],
                  shutdown ? "2" : "1");
        proxy.freeze();
        log_info("held");
        // Returns while the insert of "held" still waits for its answer.
        if (shutdown) {
            log_shutdown();
            ASSERT_EQ(log_set_file(log_path.c_str()), 0);
        } else {
            log_disable_pgsql();
        }
        log_info("local only");
        // The row is given up when its statement runs out of time, and counted then.
        EXPECT_TRUE(harness::eventually(
            [&] { return local_text().find("Dropped 1 log lines while the PostgreSQL log was unreachable") !=
                         std::string::npos; }))
            << local_text();
        proxy.thaw();
        // The insert given up may still run when the server wakes; nothing after the stop does.
        EXPECT_EQ(db.query("SELECT count(*) FROM zorv_cloud_log WHERE msg LIKE '%local only%'")[0][0], "0");
        harness::write_file(log_path, "");
    }
}

TEST(SinkDeath, BrokenPreconditionsEndTheProcess) {
    PgConf conf = harness::pg_server_conf();
    struct Case {
        const pgsql_conf *cfg;
        const char *table;
        const char *instance;
        int connections;
        const char *message;
    };
    const Case cases[] = {
        {conf, "zorv_cloud_log", "Quillo", 1, "Assertion \\(connections > 1\\) failed!"},
        {nullptr, "zorv_cloud_log", "Quillo", 2, "Assertion \\(pg_cfg != NULL\\) failed!"},
        {conf, "", "Quillo", 2, "Assertion \\(!zstr\\(tbl_name\\)\\) failed!"},
        {conf, "zorv_cloud_log", nullptr, 2, "Assertion \\(!zstr\\(instance\\)\\) failed!"},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                log_init(INFO);
                log_enable_pgsql(c.cfg, c.table, c.instance, c.connections);
            },
            testing::ExitedWithCode(1), c.message);
    }
}

}  // namespace
