#define MODULE "PgsqlTest"

#include "pgsql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "harness.h"
#include "log.h"
#include "net_tools.h"
#include "pg_harness.h"
#include "utils.h"

namespace {

using harness::PgConf;
using harness::PgDatabase;

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

/* Logs everything to a file the test reads. */
class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init(DEBUG_VERBOSE);
        log_set_stderr(0);
        ASSERT_EQ(log_set_file(log_path.c_str()), 0);
    }
    void TearDown() override { log_close_file(); }
    std::string log_text() { return harness::read_file(log_path); }

    harness::TempDir dir;
    std::string log_path = dir / "test.log";
};

/* A fresh database whose name holds a blank, a quote and a backslash. */
/* Shorter connect and statement bounds for the tests that wait them out, the defaults again
 * at the end of the scope. */
class ShortPgBounds {
public:
    ShortPgBounds(int connect_seconds, int statement_seconds) { pgsql_set_timeouts(connect_seconds, statement_seconds); }
    ~ShortPgBounds() { pgsql_set_timeouts(harness::kTestPgConnectTimeout, PGSQL_STATEMENT_TIMEOUT); }
    ShortPgBounds(const ShortPgBounds &) = delete;
    ShortPgBounds &operator=(const ShortPgBounds &) = delete;
};

class PgsqlTest : public LoggedTest {
protected:
    PgConnPtr connect() {
        PgConnPtr conn(pgsql_connect(db.conf()));
        EXPECT_NE(conn, nullptr) << log_text();
        return conn;
    }
    PgDatabase db{" q'\\ x"};
};

TEST(PgsqlConninfo, DefaultsApplyAndEveryValueSurvivesParsing) {
    pgsql_conf bare = {};
    bare.dbname = const_cast<char *>("db");
    char *info = pgsql_conf_get_conninfo(&bare);
    EXPECT_STREQ(info, "hostaddr = '127.0.0.1' port = 5432 user = 'postgres' dbname = 'db'");
    free(info);

    // Blanks, quotes, backslashes and '=' would break or alter an unquoted string.
    const char *tricky[] = {"a b", "it's", "back\\slash", "x = y", "' dbname = 'other", "\\'"};
    for (const char *value : tricky) {
        PgConf conf("10.1.2.3", 6000, value, value, value);
        char *text = pgsql_conf_get_conninfo(conf);
        ASSERT_NE(text, nullptr);
        char *err = nullptr;
        PQconninfoOption *opts = PQconninfoParse(text, &err);
        ASSERT_NE(opts, nullptr) << value << ": " << (err ? err : "");
        std::map<std::string, std::string> parsed;
        for (PQconninfoOption *o = opts; o->keyword != nullptr; ++o)
            if (o->val != nullptr)
                parsed[o->keyword] = o->val;
        EXPECT_EQ(parsed, (std::map<std::string, std::string>{{"hostaddr", "10.1.2.3"},
                                                             {"port", "6000"},
                                                             {"user", value},
                                                             {"password", value},
                                                             {"dbname", value}}))
            << text;
        PQconninfoFree(opts);
        free(text);
    }
}

TEST_F(LoggedTest, MissingDatabaseNameFailsBeforeConnecting) {
    pgsql_conf conf = {};
    EXPECT_EQ(pgsql_conf_get_conninfo(&conf), nullptr);
    EXPECT_EQ(pgsql_connect(&conf), nullptr);
    EXPECT_EQ(pgsql_conf_valid(&conf), 0);
    EXPECT_EQ(count(log_text(), "ERROR: PGSQL (pgsql_conf_get_conninfo() src/zorv/pgsql.cpp:"), 3u);
    EXPECT_NE(log_text().find("] Database name is not set in PosgreSQL connection settings!\n"), std::string::npos);
}

TEST_F(PgsqlTest, ConnectsWithQuotedValuesAndCloses) {
    EXPECT_EQ(pgsql_conf_valid(db.conf()), 1);
    PgConnPtr conn = connect();
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(pgsql_exec(conn.get(), "SELECT current_database(), current_user"), 0);
    char *name = pgsql_get(conn.get(), 0, 0);
    EXPECT_STREQ(name, db.name().c_str());
    free(name);
    EXPECT_EQ(conn->pool, nullptr);
}

TEST_F(PgsqlTest, RefusedConnectionIsReportedWithoutThePassword) {
    PgConf wrong = db.conf();
    wrong.set_password("not-the-password 'x'");
    PgConf closed = db.conf();
    closed.set_port(1);  // nothing listens on loopback port 1
    EXPECT_EQ(pgsql_connect(wrong), nullptr);
    EXPECT_EQ(pgsql_conf_valid(closed), 0);

    std::string out = log_text();
    std::string head = "Couldn't connect to the database '" + db.name() + "' at 127.0.0.1:";
    EXPECT_EQ(count(out, head), 2u) << out;
    EXPECT_NE(out.find("password authentication failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("not-the-password"), std::string::npos);
    EXPECT_EQ(out.find(db.conf().password()), std::string::npos);
}

// libpq says why a connection or a statement failed in its message; errno holds nothing of
// it. Whatever an earlier call left there (ENOENT here) must not reach the reports, neither
// the module's own ERROR nor the one its caller writes next.
TEST_F(PgsqlTest, FailuresLeaveNoSystemErrorOfAnEarlierCall) {
    PgConf wrong = db.conf();
    wrong.set_password("not-the-password");
    PgConf closed = db.conf();
    closed.set_port(1); // nothing listens on loopback port 1
    pgsql_conf nameless = {};
    PgConnPtr conn = connect();
    ASSERT_NE(conn, nullptr);
    struct Case {
        const char *what;
        std::function<bool()> fail; // true when the call failed as it should
        const char *own_report;     // the module's ERROR, or nullptr for a DEBUG report only
    } cases[] = {
        {"a refused password", [&] { return pgsql_connect(wrong) == nullptr; }, "Couldn't connect to the database"},
        {"a closed port", [&] { return pgsql_conf_valid(closed) == 0; }, "Couldn't connect to the database"},
        {"no database name", [&] { return pgsql_conf_get_conninfo(&nameless) == nullptr; },
         "Database name is not set"},
        {"a malformed statement", [&] { return pgsql_exec(conn.get(), "SELEC 1") == -1; }, nullptr},
        {"a missing table", [&] { return pgsql_exec(conn.get(), "SELECT * FROM no_such_table") == -1; }, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = log_text().size();
        errno = ENOENT;
        ASSERT_TRUE(c.fail()) << log_text();
        EXPECT_EQ(errno, 0);
        log_err("Gave up after %s", c.what);
        const std::string out = log_text().substr(before);
        EXPECT_NE(out.find(std::string("[errno 0: None] Gave up after ") + c.what + "\n"), std::string::npos) << out;
        if (c.own_report != nullptr) {
            EXPECT_NE(out.find(std::string("[errno 0: None] ") + c.own_report), std::string::npos) << out;
        }
        EXPECT_EQ(out.find("errno 2"), std::string::npos) << out;
    }
}

TEST_F(PgsqlTest, ExecBindsTextParametersInOrder) {
    PgConnPtr conn = connect();
    ASSERT_NE(conn, nullptr);
    const std::string text = "it's 100% \"quoted\"\nsecond line; DROP TABLE zorv_cloud_log; --";
    ASSERT_EQ(pgsql_exec(conn.get(), "INSERT INTO zorv_cloud_log (instance, level, msg) VALUES ($1, $2, $3)", nullptr,
                         "", text.c_str()),
              0);
    auto rows = db.query("SELECT instance, level, msg FROM zorv_cloud_log");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], std::nullopt);
    EXPECT_EQ(rows[0][1], "");
    EXPECT_EQ(rows[0][2], text);

    ASSERT_EQ(pgsql_exec(conn.get(), "SELECT $1 || '|' || $2, '100%s'", "first", "second"), 0);
    char *joined = pgsql_get(conn.get(), 0, 0);
    EXPECT_STREQ(joined, "first|second");
    free(joined);
    char *percent = pgsql_get(conn.get(), 0, 1);
    EXPECT_STREQ(percent, "100%s");
    free(percent);

    // A failing statement on a healthy connection is not retried; its result stays.
    EXPECT_EQ(pgsql_exec(conn.get(), "SELEC 1"), -1);
    EXPECT_EQ(pgsql_ntuples(conn.get()), 0);
    std::string out = log_text();
    EXPECT_NE(out.find("DEBUG: PGSQL (pgsql_exec_real() src/zorv/pgsql.cpp:"), std::string::npos);
    EXPECT_NE(out.find("Command 'SELEC 1' failed:\n\n  ERROR:  syntax error"), std::string::npos) << out;
    EXPECT_EQ(out.find("Connection has been lost"), std::string::npos);
}

TEST_F(PgsqlTest, GettersTrimAndTellNullFromEmpty) {
    struct Case {
        const char *expr;
        const char *text;  // pgsql_get
        const char *buf;   // pgsql_get_strbuf
        long number;       // pgsql_get_long with default -5
        int truth;
        int isnull;
    };
    const Case cases[] = {
        {"NULL::text", nullptr, "", -5, 0, 1},
        {"''", nullptr, "", 0, 0, 0},
        {"'  \t '", "", "", 0, 0, 0},
        {"' \t a  b \n'", "a  b", "a  b", 0, 0, 0},
        {"'42abc'", "42abc", "42abc", 42, 0, 0},
        {"' -7 '", "-7", "-7", -7, 0, 0},
        {"'x9'", "x9", "x9", 0, 0, 0},
        {"true", "t", "t", 0, 1, 0},
        {"false", "f", "f", 0, 0, 0},
        {"'1'", "1", "1", 1, 0, 0},
        {"'tomato'", "tomato", "tomato", 0, 1, 0},
        {"'True'", "True", "True", 0, 0, 0},
    };
    std::string sql = "SELECT ";
    for (const Case &c : cases)
        sql += std::string(&c == cases ? "" : ", ") + c.expr;

    PgConnPtr conn = connect();
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(pgsql_exec(conn.get(), sql.c_str()), 0);
    ASSERT_EQ(pgsql_nfields(conn.get()), (int)std::size(cases));
    for (long col = 0; col < (long)std::size(cases); ++col) {
        const Case &c = cases[col];
        SCOPED_TRACE(c.expr);
        char *text = pgsql_get(conn.get(), 0, col);
        EXPECT_STREQ(text, c.text);
        free(text);
        StrBuf *buf = pgsql_get_strbuf(conn.get(), 0, col);
        EXPECT_STREQ(strbuf_cstr(buf), c.buf);
        strbuf_destroy(buf);
        EXPECT_EQ(pgsql_get_long(conn.get(), 0, col, -5), c.number);
        EXPECT_EQ(pgsql_get_bool(conn.get(), 0, col), c.truth);
        EXPECT_EQ(pgsql_get_isnull(conn.get(), 0, col), c.isnull);
    }
    // Outside the result reads as SQL NULL.
    EXPECT_EQ(pgsql_get(conn.get(), 1, 0), nullptr);
    EXPECT_EQ(pgsql_get(conn.get(), 0, 99), nullptr);
    EXPECT_EQ(pgsql_get_long(conn.get(), -1, 0, 8), 8);
    EXPECT_EQ(pgsql_get_isnull(conn.get(), 5, 5), 1);

    ASSERT_EQ(pgsql_exec(conn.get(), "SELECT 1 AS first_col, 2 AS \"Second Col\""), 0);
    EXPECT_STREQ(pgsql_get_fname(conn.get(), 0), "first_col");
    EXPECT_STREQ(pgsql_get_fname(conn.get(), 1), "Second Col");
    EXPECT_EQ(pgsql_get_fname(conn.get(), 2), nullptr);
}

TEST_F(PgsqlTest, NoResultReadsAsNothing) {
    PgConnPtr conn = connect();
    ASSERT_NE(conn, nullptr);
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(pgsql_ntuples(conn.get()), 0);
        EXPECT_EQ(pgsql_nfields(conn.get()), 0);
        EXPECT_EQ(pgsql_get(conn.get(), 0, 0), nullptr);
        EXPECT_EQ(pgsql_get_long(conn.get(), 0, 0, 3), 3);
        EXPECT_EQ(pgsql_get_bool(conn.get(), 0, 0), 0);
        EXPECT_EQ(pgsql_get_fname(conn.get(), 0), nullptr);
        StrBuf *buf = pgsql_get_strbuf(conn.get(), 0, 0);
        EXPECT_EQ(strbuf_len(buf), 0u);
        strbuf_destroy(buf);
        // A statement without rows leaves a result without rows.
        ASSERT_EQ(pgsql_exec(conn.get(), "DELETE FROM zorv_cloud_log"), 0);
    }
}

TEST_F(PgsqlTest, LostConnectionIsResetAndRetriedOnce) {
    PgConnPtr conn = connect();
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(pgsql_exec(conn.get(), "SELECT pg_backend_pid()"), 0);
    long first = pgsql_get_long(conn.get(), 0, 0, 0);

    ASSERT_EQ(db.terminate_backends(), 1);
    ASSERT_EQ(pgsql_exec(conn.get(), "SELECT pg_backend_pid()"), 0) << log_text();
    EXPECT_NE(pgsql_get_long(conn.get(), 0, 0, 0), first);
    EXPECT_EQ(count(log_text(), "DEBUG: PGSQL (pgsql_exec_real() src/zorv/pgsql.cpp:"), 1u);
    EXPECT_EQ(count(log_text(), ") - Connection has been lost, trying to recover...\n"), 1u);

    // The reset cannot reconnect: one retry, then failure.
    db.set_connection_limit(0);
    ASSERT_EQ(db.terminate_backends(), 1);
    EXPECT_EQ(pgsql_exec(conn.get(), "SELECT 1"), -1);
    EXPECT_EQ(count(log_text(), "Connection has been lost, trying to recover..."), 2u);
    EXPECT_NE(log_text().find("Command 'SELECT 1' failed:"), std::string::npos);

    // The next statement recovers once the server accepts connections again.
    db.set_connection_limit(-1);
    EXPECT_EQ(pgsql_exec(conn.get(), "SELECT 1"), 0);
    EXPECT_EQ(count(log_text(), "Connection has been lost, trying to recover..."), 3u);
}

/* A statement without an answer in time is cancelled on the server and its connection
 * dropped; the next statement reconnects. Either the server works on it too long, or it has
 * stopped answering altogether (its host still acknowledging TCP). */
TEST_F(PgsqlTest, StatementWithoutAnswerInTimeIsCancelledAndItsConnectionDropped) {
    ShortPgBounds bounds(3, 4);
    harness::TcpProxy proxy(db.conf().get()->port);
    PgConf via_proxy = db.conf();
    via_proxy.set_port((unsigned)proxy.port());
    PgConnPtr conn(pgsql_connect(via_proxy));
    ASSERT_NE(conn, nullptr) << log_text();

    // The server works longer than the bound: the statement is cancelled there.
    EXPECT_EQ(pgsql_exec(conn.get(), "SELECT pg_sleep(600)"), -1);
    EXPECT_EQ(pgsql_conn_ok(conn.get()), 0);
    EXPECT_NE(log_text().find("Command 'SELECT pg_sleep(600)' failed:\n\n  No answer within 4 seconds; cancelled, "
                              "connection dropped\n"),
              std::string::npos)
        << log_text();
    EXPECT_TRUE(harness::eventually([&] {
        return db.query("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(600)' AND state = "
                        "'active'")[0][0] == "0";
    }));
    EXPECT_EQ(pgsql_exec(conn.get(), "SELECT 1"), 0) << log_text();
    EXPECT_EQ(count(log_text(), "Connection has been lost, trying to recover..."), 1u);

    // The server stops answering: the statement fails, and is not sent again.
    proxy.freeze();
    EXPECT_EQ(pgsql_exec(conn.get(), "SELECT 2"), -1);
    EXPECT_EQ(pgsql_conn_ok(conn.get()), 0);
    EXPECT_NE(log_text().find("Command 'SELECT 2' failed:\n\n  No answer within"), std::string::npos);
    EXPECT_EQ(count(log_text(), "Connection has been lost, trying to recover..."), 1u);
    // Reconnecting to it is bounded too.
    EXPECT_EQ(pgsql_exec(conn.get(), "SELECT 3"), -1);
    EXPECT_EQ(count(log_text(), "Connection has been lost, trying to recover..."), 2u);

    proxy.thaw();
    EXPECT_EQ(pgsql_exec(conn.get(), "SELECT 4"), 0) << log_text();
    EXPECT_EQ(pgsql_conn_ok(conn.get()), 1);
}

/* A server that accepts connections and never answers: opening a connection or a pool
 * fails after the connect bound. */
TEST_F(PgsqlTest, ServerThatNeverAnswersFailsTheConnection) {
    ShortPgBounds bounds(2, PGSQL_STATEMENT_TIMEOUT);
    harness::SilentServer silent;
    harness::TcpProxy proxy(db.conf().get()->port);
    proxy.freeze();
    for (int port : {silent.port(), proxy.port()}) {
        SCOPED_TRACE(port);
        PgConf conf = db.conf();
        conf.set_port((unsigned)port);
        EXPECT_EQ(pgsql_connect(conf), nullptr);
        EXPECT_EQ(pgsql_pool_create(conf, 1), nullptr);
    }
    EXPECT_NE(log_text().find("timeout expired"), std::string::npos) << log_text();
}

TEST_F(PgsqlTest, PoolLendsInTurnAndBlocksWhenEmpty) {
    PQpool *pool = pgsql_pool_create(db.conf(), 2);
    ASSERT_NE(pool, nullptr);
    PQconn *a = pgsql_pool_consume(pool);
    PQconn *b = pgsql_pool_consume(pool);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->pool, pool);
    ASSERT_EQ(pgsql_exec(a, "SELECT 1"), 0);

    std::atomic<PQconn *> third{nullptr};
    std::thread waiter([&] { third = pgsql_pool_consume(pool); });
    msleep(50);
    EXPECT_EQ(third.load(), nullptr);  // nothing free: still waiting
    pgsql_close(b);
    waiter.join();
    EXPECT_EQ(third.load(), b);

    pgsql_close(a);  // clears its result on the way back
    EXPECT_EQ(a->res, nullptr);
    pgsql_close(third.load());
    // First in, first out.
    EXPECT_EQ(pgsql_pool_consume(pool), a);
    EXPECT_EQ(pgsql_pool_consume(pool), b);
    pgsql_close(a);
    pgsql_close(b);
    EXPECT_EQ(pool->consumers, 0);
    pgsql_pool_shutdown(pool);
    pgsql_pool_destroy(pool);
}

TEST_F(PgsqlTest, ShutdownWakesWaitersAndWaitsForLentConnections) {
    PQpool *pool = pgsql_pool_create(db.conf(), 1);
    ASSERT_NE(pool, nullptr);
    PQconn *lent = pgsql_pool_consume(pool);
    ASSERT_NE(lent, nullptr);

    std::atomic<bool> waiter_done{false};
    PQconn *waited = lent;
    std::thread waiter([&] {
        waited = pgsql_pool_consume(pool);
        waiter_done = true;
    });
    std::atomic<bool> shut{false};
    std::thread closer([&] {
        pgsql_pool_shutdown(pool);
        shut = true;
    });
    // The connection is still lent, so only the shutdown can wake the waiter.
    waiter.join();
    EXPECT_EQ(waited, nullptr);
    msleep(50);
    EXPECT_FALSE(shut.load());  // waits for the lent connection
    pgsql_close(lent);
    closer.join();
    EXPECT_TRUE(shut.load());
    EXPECT_EQ(pgsql_pool_consume(pool), nullptr);  // free, but shut down
    pgsql_pool_destroy(pool);
}

TEST_F(PgsqlTest, PoolWithAConnectionThatCannotOpenIsNotCreated) {
    db.wait_until_unused();
    db.set_connection_limit(1);
    EXPECT_EQ(pgsql_pool_create(db.conf(), 2), nullptr);
    std::string out = log_text();
    EXPECT_EQ(count(out, "Couldn't connect to the database '" + db.name() + "'"), 1u) << out;
    EXPECT_NE(out.find("] Couldn't initialize PostgreSQL connections pool\n"), std::string::npos);
    db.wait_until_unused();  // the first connection was closed again
    db.set_connection_limit(-1);
}

TEST_F(PgsqlTest, PoolUpdateRollsBackOnFailure) {
    PQpool *pool = pgsql_pool_create(db.conf(), 2);
    ASSERT_NE(pool, nullptr);
    PgConf wrong = db.conf();
    wrong.set_password("wrong");
    EXPECT_EQ(pgsql_pool_update(pool, wrong), -1);
    EXPECT_NE(log_text().find("Couldn't update PostgreSQL pool configuration!"), std::string::npos);
    EXPECT_STREQ(pool->cfg.pass, db.conf().password().c_str());
    for (int i = 0; i < 2; ++i) {
        PQconn *c = pgsql_pool_consume(pool);
        EXPECT_EQ(pgsql_exec(c, "SELECT 1"), 0);
        pgsql_close(c);
    }
    PgDatabase other;
    EXPECT_EQ(pgsql_pool_update(pool, other.conf()), 0);
    PQconn *c = pgsql_pool_consume(pool);
    ASSERT_EQ(pgsql_exec(c, "SELECT current_database()"), 0);
    char *name = pgsql_get(c, 0, 0);
    EXPECT_STREQ(name, other.name().c_str());
    free(name);
    pgsql_close(c);
    pgsql_pool_shutdown(pool);
    pgsql_pool_destroy(pool);
}

TEST_F(PgsqlTest, TableHelpersKeepValuesAndRefuseOddNames) {
    PgConnPtr conn = connect();
    ASSERT_NE(conn, nullptr);
    const pgsql_col cols[] = {{"id", "integer", "PRIMARY KEY"}, {"note", "text", ""}, {"flag", "boolean", ""}};
    ASSERT_EQ(pgsql_create_table(conn.get(), "helper_t", cols, 3), 0);
    EXPECT_EQ(pgsql_table_exists(conn.get(), "helper_t"), 1);
    EXPECT_EQ(pgsql_table_exists(conn.get(), "helper_none"), 0);
    db.exec("INSERT INTO helper_t VALUES (1, ' pad ''q'' \\', true), (2, '', NULL), (3, NULL, false)");

    char *hash = pgsql_get_table_hash(conn.get(), "helper_t");
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(strlen(hash), 32u);
    char *again = pgsql_get_table_hash(conn.get(), "helper_t");
    EXPECT_STREQ(hash, again);
    free(hash);
    free(again);

    const pgsql_col next[] = {{"id", "integer", "PRIMARY KEY"}, {"Note", "text", ""}, {"extra", "text", ""}};
    ASSERT_EQ(pgsql_alter_table(conn.get(), "helper_t", next, 3), 0) << log_text();
    auto rows = db.query("SELECT id, note, extra FROM helper_t ORDER BY id");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][1], " pad 'q' \\");  // stored as it was: not trimmed
    EXPECT_EQ(rows[1][1], "");             // empty stays empty, not NULL
    EXPECT_EQ(rows[2][1], std::nullopt);
    EXPECT_EQ(rows[0][2], std::nullopt);
    EXPECT_EQ(pgsql_table_exists(conn.get(), "helper_t_new"), 0);

    ASSERT_EQ(pgsql_rename_table(conn.get(), "helper_t", "helper_r"), 0);
    EXPECT_EQ(pgsql_table_exists(conn.get(), "helper_r"), 1);
    ASSERT_EQ(pgsql_drop_table(conn.get(), "helper_r"), 0);
    EXPECT_EQ(pgsql_table_exists(conn.get(), "helper_r"), 0);
    ASSERT_EQ(pgsql_drop_table(conn.get(), "helper_r"), 0);  // the server's notice goes to the log
    EXPECT_NE(log_text().find("DEBUG: PGSQL (notice_processor() src/zorv/pgsql.cpp:"), std::string::npos);
    EXPECT_NE(log_text().find("Server notice: NOTICE:  table \"helper_r\" does not exist, skipping\n"),
              std::string::npos);

    const char *odd = "zorv_cloud_log; DROP TABLE switch_profile";
    EXPECT_EQ(pgsql_create_table(conn.get(), odd, cols, 3), -1);
    EXPECT_EQ(pgsql_drop_table(conn.get(), odd), -1);
    EXPECT_EQ(pgsql_rename_table(conn.get(), "zorv_cloud_log", "x y"), -1);
    EXPECT_EQ(pgsql_get_table_hash(conn.get(), odd), nullptr);
    const pgsql_col bad_col[] = {{"a b", "text", ""}};
    EXPECT_EQ(pgsql_create_table(conn.get(), "helper_b", bad_col, 1), -1);
    EXPECT_EQ(pgsql_table_exists(conn.get(), "switch_profile"), 1);
    EXPECT_NE(log_text().find("Invalid PostgreSQL table name '" + std::string(odd) + "'"), std::string::npos);
    EXPECT_EQ(pgsql_identifier_valid("public.zorv_cloud_log"), 1);
    EXPECT_EQ(pgsql_identifier_valid("a.b.c"), 0);
    EXPECT_EQ(pgsql_identifier_valid("1abc"), 0);
    EXPECT_EQ(pgsql_identifier_valid("\"quoted\""), 0);
}

TEST(PgsqlDeath, BrokenPreconditionsEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            log_init(INFO);
            pgsql_get(nullptr, 0, 0);
        },
        testing::ExitedWithCode(1), "PANIC.*: PGSQL .*Assertion \\(pg_conn != NULL\\) failed!");
    EXPECT_EXIT(
        {
            log_init(INFO);
            PQconn conn = {};
            pgsql_exec(&conn, "");
        },
        testing::ExitedWithCode(1), "Assertion \\(!zstr\\(cmd\\)\\) failed!");
    EXPECT_EXIT(
        {
            log_init(INFO);
            PQpool *pool = pgsql_pool_create(harness::pg_server_conf(), 1);
            PQconn *c = pgsql_pool_consume(pool);
            pgsql_close(c);
            pgsql_close(c);
        },
        testing::ExitedWithCode(1), "Assertion \\(pg_conn->consumed\\) failed!");
    EXPECT_EXIT(
        {
            log_init(INFO);
            pgsql_pool_destroy(pgsql_pool_create(harness::pg_server_conf(), 1));
        },
        testing::ExitedWithCode(1), "Assertion \\(pool->shutdown\\) failed!");
    for (const char *names : {"old", "new"}) {
        bool old_empty = strcmp(names, "old") == 0;
        EXPECT_EXIT(
            {
                log_init(INFO);
                PQconn conn = {};
                pgsql_rename_table(&conn, old_empty ? "" : "a", old_empty ? "b" : "");
            },
            testing::ExitedWithCode(1), std::string("Assertion \\(!zstr\\(") + names + "\\)\\) failed!");
    }
}

}  // namespace
