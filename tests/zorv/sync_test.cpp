#include "sync.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "application.h"
#include "child.h"
#include "daemon.h"
#include "harness.h"
#include "http.h"
#include "http_client.h"
#include "log.h"
#include "pg_harness.h"
#include "sqlite.h"
#include "thread.h"

/*
 * The status exchange against the real PostgreSQL test server and a local database in a
 * temporary directory. The thread posts every 30 seconds and rebuilds every 5, so the tests
 * never wait for the schedule: sync_reload makes it post and rebuild at once, row ages are
 * set by moving upd_time in the table, and every expectation on the thread's work is polled
 * with a bound. A marker row inserted last tells when a rebuild has seen the rows before it.
 */

namespace {

using harness::PgDatabase;
using harness::PgRow;
using harness::TempDir;
using namespace std::chrono_literals;

const char OWN_ID[] = "srv-a";
const char INSTANCE[] = "quillo";

void process_init() {
    static bool done = false;
    if (done)
        return;
    done = true;
    log_init(INFO);
    daemon_init();
    threads_init();
    // The configuration file cannot hold the test password (it has a blank); libpq takes it
    // from the environment when the connection settings name none.
    setenv("PGPASSWORD", harness::pg_server_conf().password().c_str(), 1);
}

/* ---- the callbacks the module is given ---- */

std::atomic<int> g_online{1};
std::mutex g_op_mutex;
std::optional<std::string> g_operation;
std::atomic<long> g_callback_calls{0};
/* Runs inside the server-status callback when set; cleared by whoever set it. */
std::atomic<void (*)()> g_callback_hook{nullptr};

char *test_app_status() {
    std::lock_guard<std::mutex> lk(g_op_mutex);
    return g_operation ? strdup(g_operation->c_str()) : nullptr;
}

int test_server_status() {
    g_callback_calls++;
    if (void (*hook)() = g_callback_hook.load())
        hook();
    return g_online.load();
}

void set_operation(std::optional<std::string> op) {
    std::lock_guard<std::mutex> lk(g_op_mutex);
    g_operation = std::move(op);
}

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 120s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

http_conf make_cfg(const char *host, long port, int use_ssl) {
    http_conf cfg = {};
    memcpy(cfg.addr.host, host, std::min(strlen(host), sizeof cfg.addr.host - 1));  // cut as the field holds
    cfg.addr.port = port;
    cfg.addr.use_ssl = use_ssl;
    return cfg;
}

/* The names of a posted switch list (joined by "," in the local database's order), sorted. */
std::vector<std::string> sorted_names(const std::optional<std::string> &joined) {
    std::vector<std::string> names;
    if (!joined)
        return names;
    size_t start = 0;
    for (size_t comma; (comma = joined->find(',', start)) != std::string::npos; start = comma + 1)
        names.push_back(joined->substr(start, comma - start));
    names.push_back(joined->substr(start));
    std::sort(names.begin(), names.end());
    return names;
}

struct Peer {
    std::string name;
    std::string instance = INSTANCE;
    bool online = true;
    int age = 5;  // seconds since its last post
    std::optional<std::string> ip = std::string("10.0.0.2");
    std::optional<std::string> port = std::string("33500");
    bool ssl = false;
    std::optional<std::string> switches = std::string("");
    std::optional<std::string> operation = std::nullopt;
};

std::string server_by_switch(const char *name) {
    char *id = sync_get_server_by_switch(name);
    std::string out = id ? id : "<none>";
    free(id);
    return out;
}

class Sync : public ::testing::Test {
protected:
    void SetUp() override {
        process_init();
        g_online = 1;
        set_operation(std::nullopt);
        g_callback_hook = nullptr;
        db_ = std::make_unique<PgDatabase>();
        conf_path_ = dir_ / "zorv.conf";
        write_conf(conf_path_, db_->conf().get()->port);
        ASSERT_EQ(app_cfg_read(conf_path_.c_str(), 0), 0);
    }

    void TearDown() override {
        sync_shutdown();
        sqlite_shutdown();
        app_cfg_destroy();
    }

    void write_conf(const std::string &path, unsigned port) {
        const pgsql_conf *pg = db_->conf().get();
        harness::write_file(path, std::string("server_name ") + OWN_ID + "\nsqlite_db " + (dir_ / "local.db") +
                                      "\npgsql_hostaddr 127.0.0.1\npgsql_port " + std::to_string(port) +
                                      "\npgsql_user " + pg->user + "\npgsql_dbname " + pg->dbname + "\n");
    }

    /* Opens the local database holding the given switches, in that order. */
    void open_local(const std::vector<std::string> &switches) {
        sqlite_init();
        sqlite3 *db = sqlite_open();
        ASSERT_NE(db, nullptr);
        for (size_t i = 0; i < switches.size(); i++) {
            std::string n = std::to_string(i);
            StrBufPtr cmd(
                strbuf_init("INSERT INTO switch_connections (uuid, name, cdr_dir, pcap_dir) VALUES (?, ?, ?, ?)"));
            std::string uuid = "uuid-" + n, cdr = "/data/cdr" + n, pcap = "/data/pcap" + n;
            SqliteStmtPtr stmt(sqlite_prepare(db, cmd.get(), uuid.c_str(), switches[i].c_str(), cdr.c_str(), pcap.c_str()));
            ASSERT_TRUE(stmt);
            ASSERT_EQ(sqlite3_step(stmt.get()), SQLITE_DONE);
        }
        sqlite_close(db);
    }

    void start(const char *host = "127.0.0.1", long port = 33500, int use_ssl = 0) {
        sync_init(INSTANCE, test_app_status, test_server_status);
        http_conf cfg = make_cfg(host, port, use_ssl);
        sync_run(&cfg);
    }

    void reload(const char *host, long port, int use_ssl) {
        http_conf cfg = make_cfg(host, port, use_ssl);
        sync_reload(&cfg);
    }

    /* operation, is_online, server_ip, server_port, server_use_ssl, switch_list, upd_time */
    std::optional<PgRow> row_of(const std::string &name, const std::string &instance = INSTANCE) {
        auto rows = db_->query("SELECT operation, is_online, server_ip, server_port, server_use_ssl, switch_list, "
                               "extract(epoch FROM upd_time)::bigint FROM zorv_cloud_status "
                               "WHERE server_name = $1 AND instance = $2",
                               {name, instance});
        if (rows.empty())
            return std::nullopt;
        return rows[0];
    }

    bool own_row_has_port(long port) {
        auto row = row_of(OWN_ID);
        return row && (*row)[3] == std::to_string(port);
    }

    void put(const Peer &p) {
        db_->exec("INSERT INTO zorv_cloud_status (server_name, instance, operation, is_online, upd_time, server_ip, "
                  "server_port, server_use_ssl, switch_list) VALUES ($1, $2, $3, $4::boolean, "
                  "now() - make_interval(secs => $5::int), $6, $7::int, $8::boolean, $9)",
                  {p.name, p.instance, p.operation, p.online ? "true" : "false", std::to_string(p.age), p.ip, p.port,
                   p.ssl ? "true" : "false", p.switches});
    }

    void age(const std::string &name, int seconds, const std::string &instance = INSTANCE) {
        db_->exec("UPDATE zorv_cloud_status SET upd_time = now() - make_interval(secs => $3::int) "
                  "WHERE server_name = $1 AND instance = $2",
                  {name, instance, std::to_string(seconds)});
    }

    /* Inserts a fresh online marker row, has the thread rebuild and waits until the cache
     * holds the marker: every row written before it has then been seen. */
    void rebuild() {
        std::string marker = "marker-" + std::to_string(++markers_);
        put(Peer{.name = marker});
        sync_reload(nullptr);
        ASSERT_TRUE(eventually([&] { return AddrPtr(sync_get_addr_by_id(marker.c_str())) != nullptr; }))
            << "the cache never picked up " << marker;
    }

    std::unique_ptr<PgDatabase> db_;
    TempDir dir_;
    std::string conf_path_;
    int markers_ = 0;
};

/* ---- the posted row ---- */

TEST_F(Sync, PostsOwnRowAndFollowsCallbacksAndReloads) {
    open_local({"sw1", "sw 2", "sw'3"});
    start();
    ASSERT_TRUE(eventually([&] { return row_of(OWN_ID).has_value(); }));
    PgRow row = *row_of(OWN_ID);
    EXPECT_EQ(row[0], "");
    EXPECT_EQ(row[1], "t");
    EXPECT_EQ(row[2], "127.0.0.1");
    EXPECT_EQ(row[3], "33500");
    EXPECT_EQ(row[4], "f");
    EXPECT_EQ(sorted_names(row[5]), (std::vector<std::string>{"sw 2", "sw'3", "sw1"}));
    long posted = std::stol(*row[6]);
    EXPECT_LE(std::labs(posted - (long)time(nullptr)), 5);

    // Values that would break or rewrite a statement built from text are stored as given.
    set_operation("Database backup'); DELETE FROM zorv_cloud_status; --");
    g_online = 0;
    reload("1.2.3.4',true)--", 8443, 1);
    ASSERT_TRUE(eventually([&] { return own_row_has_port(8443); }, 15s));
    row = *row_of(OWN_ID);
    EXPECT_EQ(row[0], "Database backup'); DELETE FROM zorv_cloud_status; --");
    EXPECT_EQ(row[1], "f");
    EXPECT_EQ(row[2], "1.2.3.4',true)-");  // the address field holds 15 characters
    EXPECT_EQ(row[4], "t");
    EXPECT_EQ(sorted_names(row[5]), (std::vector<std::string>{"sw 2", "sw'3", "sw1"}));

    // One row per server and instance: the upsert updates it.
    EXPECT_EQ(db_->query("SELECT count(*) FROM zorv_cloud_status")[0][0], "1");
}

TEST_F(Sync, HostWithoutSwitchesPostsEmptyList) {
    open_local({});
    start();
    ASSERT_TRUE(eventually([&] { return row_of(OWN_ID).has_value(); }));
    EXPECT_EQ((*row_of(OWN_ID))[5], "");
}

TEST_F(Sync, EveryReloadPostsAtOnce) {
    open_local({"sw1"});
    start();
    ASSERT_TRUE(eventually([&] { return row_of(OWN_ID).has_value(); }));
    // The next scheduled post is 30 seconds away: each new port can only come from its reload.
    for (long port : {40001, 40002, 40003, 40004}) {
        reload("127.0.0.1", port, 0);
        ASSERT_TRUE(eventually([&] { return own_row_has_port(port); }, 15s)) << port;
    }
    // Without an address the reload posts the address in force.
    set_operation("Re-indexing database");
    sync_reload(nullptr);
    ASSERT_TRUE(eventually([&] { return (*row_of(OWN_ID))[0] == "Re-indexing database"; }, 15s));
    EXPECT_TRUE(own_row_has_port(40004));
}

TEST_F(Sync, PurgesStaleRowsOfAnyInstance) {
    open_local({});
    put(Peer{.name = "stale", .age = 150});
    put(Peer{.name = "stale-other", .instance = "other", .age = 200});
    put(Peer{.name = "stale-offline", .online = false, .age = 121 + 30});
    put(Peer{.name = "old-but-kept", .age = 100});
    put(Peer{.name = "fresh-other", .instance = "other", .age = 10});
    start();
    ASSERT_TRUE(eventually([&] { return db_->query("SELECT count(*) FROM zorv_cloud_status")[0][0] == "3"; }));
    auto rows = db_->query("SELECT server_name FROM zorv_cloud_status ORDER BY server_name");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], "fresh-other");
    EXPECT_EQ(rows[1][0], "old-but-kept");
    EXPECT_EQ(rows[2][0], OWN_ID);
}

/* ---- the peer cache ---- */

TEST_F(Sync, CacheHoldsOnlineFreshRowsOfOwnInstance) {
    open_local({"sw1"});
    start("127.0.0.1", 33500, 0);
    put(Peer{.name = "peer-on", .ip = "10.1.2.3", .port = "8080", .ssl = true});
    put(Peer{.name = "peer-off", .online = false});
    put(Peer{.name = "peer-old", .age = 70});
    put(Peer{.name = "peer-other", .instance = "other"});
    put(Peer{.name = "peer-null", .ip = std::nullopt, .port = std::nullopt, .switches = std::nullopt});
    put(Peer{.name = "peer-long", .ip = "192.168.100.1001"});
    put(Peer{.name = "peer-bad", .ip = "1.2.3.4\r\nX: y"});
    rebuild();

    struct Case {
        const char *id;
        bool cached;
        const char *host;
        long port;
        int use_ssl;
    } cases[] = {
        {OWN_ID, true, "127.0.0.1", 33500, 0},
        {"peer-on", true, "10.1.2.3", 8080, 1},
        {"peer-null", true, "", 0, 0},
        {"peer-long", true, "192.168.100.100", 33500, 0},
        {"peer-bad", true, "", 33500, 0},
        {"peer-off", false, "", 0, 0},
        {"peer-old", false, "", 0, 0},
        {"peer-other", false, "", 0, 0},
        {"nobody", false, "", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        AddrPtr addr(sync_get_addr_by_id(c.id));
        ASSERT_EQ(addr != nullptr, c.cached);
        if (!addr)
            continue;
        EXPECT_STREQ(addr->host, c.host);
        EXPECT_EQ(addr->port, c.port);
        EXPECT_EQ(addr->use_ssl, c.use_ssl);
    }

    // A server that stops posting drops out once its row is older than 60 seconds.
    age("peer-on", 61);
    rebuild();
    EXPECT_EQ(AddrPtr(sync_get_addr_by_id("peer-on")), nullptr);
    EXPECT_NE(AddrPtr(sync_get_addr_by_id(OWN_ID)), nullptr);
}

TEST_F(Sync, CacheIsEmptyUntilFirstRebuild) {
    open_local({});
    put(Peer{.name = "peer"});
    sync_init(INSTANCE, test_app_status, test_server_status);
    EXPECT_EQ(AddrPtr(sync_get_addr_by_id("peer")), nullptr);
    EXPECT_EQ(server_by_switch("x"), "<none>");
    http_conf cfg = make_cfg("127.0.0.1", 33500, 0);
    sync_run(&cfg);
    EXPECT_TRUE(eventually([] { return AddrPtr(sync_get_addr_by_id("peer")) != nullptr; }));
}

TEST_F(Sync, FindsServerBySwitchName) {
    open_local({"own-sw", "dup"});
    start();
    ASSERT_TRUE(eventually([&] { return row_of(OWN_ID).has_value(); }));
    // The own row comes first in the table; the peers follow in this order.
    put(Peer{.name = "", .switches = "nameless,dup2"});
    put(Peer{.name = "peer-1", .switches = "a,,dup2, b,"});
    put(Peer{.name = "peer-2", .switches = ",dup2,c"});
    put(Peer{.name = "peer-off", .online = false, .switches = "offline-sw"});
    rebuild();

    struct Case {
        const char *name;
        const char *server;
    } cases[] = {
        {"own-sw", OWN_ID}, {"dup", OWN_ID},     {"dup2", "peer-1"}, {"a", "peer-1"},
        {" b", "peer-1"},   {"b", "<none>"},     {"c", "peer-2"},    {"nameless", "<none>"},
        {"offline-sw", "<none>"}, {"zz", "<none>"}, {"a,", "<none>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(server_by_switch(c.name), c.server) << "'" << c.name << "'";
    // A row without a server name is never found by id either.
    EXPECT_EQ(AddrPtr(sync_get_addr_by_id("nameless")), nullptr);
}

/* ---- the live list ---- */

TEST_F(Sync, ListReadsTableLive) {
    open_local({});
    set_operation("Database backup");
    start("127.0.0.2", 33600, 1);
    ASSERT_TRUE(eventually([&] { return row_of(OWN_ID).has_value(); }));
    put(Peer{.name = "peer-off", .online = false, .ip = "10.9.8.7", .port = "81", .operation = "Re-indexing database"});
    put(Peer{.name = "peer-old", .age = 70});
    put(Peer{.name = "peer-other", .instance = "other"});
    put(Peer{.name = "peer-null", .ip = std::nullopt, .port = std::nullopt});

    ListPtr list(sync_list());
    ASSERT_NE(list, nullptr);
    struct Expect {
        const char *id;
        const char *host;
        long port;
        int use_ssl;
        int online;
        const char *operation;
    } expected[] = {
        {OWN_ID, "127.0.0.2", 33600, 1, 1, "Database backup"},
        {"peer-off", "10.9.8.7", 81, 0, 0, "Re-indexing database"},
        {"peer-null", "", 0, 0, 1, nullptr},
    };
    ASSERT_EQ(list_len(list.get()), std::size(expected));
    for (const Expect &e : expected) {
        SCOPED_TRACE(e.id);
        const server_stat *s = nullptr;
        for (size_t i = 0; i < list_len(list.get()); i++) {
            auto *item = static_cast<const server_stat *>(list_get(list.get(), (long)i));
            if (item->app_id != nullptr && strcmp(item->app_id, e.id) == 0)
                s = item;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->addr.host, e.host);
        EXPECT_EQ(s->addr.port, e.port);
        EXPECT_EQ(s->addr.use_ssl, e.use_ssl);
        EXPECT_EQ(s->is_online, e.online);
        if (e.operation == nullptr)
            EXPECT_EQ(s->operation, nullptr);
        else
            EXPECT_STREQ(s->operation, e.operation);
    }

    // Live: a row aged in the table is gone from the next list without any rebuild.
    age("peer-off", 61);
    list.reset(sync_list());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list_len(list.get()), 2u);
}

/* ---- a lost connection ---- */

TEST_F(Sync, LostConnectionRecovers) {
    open_local({});
    start();
    ASSERT_TRUE(eventually([&] { return row_of(OWN_ID).has_value(); }));

    // The server ends the module's session: the next statement reconnects and runs again.
    ASSERT_GE(db_->terminate_backends(), 1);
    reload("127.0.0.1", 40010, 0);
    ASSERT_TRUE(eventually([&] { return own_row_has_port(40010); }, 15s));
    ListPtr list(sync_list());
    EXPECT_NE(list, nullptr);
    list.reset();

    // The server refuses the reconnect: the post fails, and is tried again about 5 seconds
    // later rather than at the next 30-second post, once the server takes connections again.
    db_->set_connection_limit(0);
    ASSERT_GE(db_->terminate_backends(), 1);
    long calls = g_callback_calls.load();
    reload("127.0.0.1", 40011, 0);
    ASSERT_TRUE(eventually([&] { return g_callback_calls.load() > calls; }));
    std::this_thread::sleep_for(1s);  // the refused post ends meanwhile; the test cannot look either
    db_->set_connection_limit(-1);
    EXPECT_TRUE(eventually([&] { return own_row_has_port(40011); }, 20s));
}

/* ---- callbacks, connection and shutdown ---- */

std::atomic<bool> g_hook_done{false};
std::atomic<bool> g_hook_list_ok{false};
std::shared_future<bool> g_hook_future;

/* The server-status callback of the service waits for the HTTP server's mutex, which a
 * stopping server holds while its request threads finish, and a request thread may wait for
 * the module's connection (sync_list). The callback must never run while the thread holds
 * that connection. */
void hook_list_from_callback() {
    g_callback_hook = nullptr;
    g_hook_future = std::async(std::launch::async, [] {
                        List *l = sync_list();
                        bool ok = l != nullptr;
                        list_destroy(l);
                        return ok;
                    }).share();
    g_hook_list_ok = g_hook_future.wait_for(120s) == std::future_status::ready && g_hook_future.get();
    g_hook_done = true;
}

TEST_F(Sync, CallbackNeverRunsWhileConnectionIsHeld) {
    open_local({});
    start();
    ASSERT_TRUE(eventually([&] { return row_of(OWN_ID).has_value(); }));
    g_hook_done = false;
    g_callback_hook = hook_list_from_callback;
    sync_reload(nullptr);
    ASSERT_TRUE(eventually([] { return g_hook_done.load(); }, 60s));
    EXPECT_TRUE(g_hook_list_ok.load()) << "sync_list waited for the connection held across the callback";
    g_hook_future.wait();
}

std::mutex g_gate_mutex;
std::condition_variable g_gate_cond;
bool g_gate_open = false;
std::atomic<bool> g_in_hook{false};

void hook_wait_for_gate() {
    g_callback_hook = nullptr;
    g_in_hook = true;
    std::unique_lock<std::mutex> lk(g_gate_mutex);
    g_gate_cond.wait(lk, [] { return g_gate_open; });
}

TEST_F(Sync, ShutdownWaitsForRunningCallbackAndCallsNoMore) {
    open_local({});
    start();
    ASSERT_TRUE(eventually([&] { return row_of(OWN_ID).has_value(); }));
    g_gate_open = false;
    g_in_hook = false;
    g_callback_hook = hook_wait_for_gate;
    sync_reload(nullptr);
    ASSERT_TRUE(eventually([] { return g_in_hook.load(); }));

    std::atomic<bool> shut{false};
    std::thread stopper([&] {
        sync_shutdown();
        shut = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(shut.load()) << "sync_shutdown returned while a callback still ran";
    {
        std::lock_guard<std::mutex> lk(g_gate_mutex);
        g_gate_open = true;
    }
    g_gate_cond.notify_all();
    stopper.join();
    EXPECT_TRUE(shut.load());

    long calls = g_callback_calls.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(g_callback_calls.load(), calls);
}

TEST_F(Sync, ShutdownWithoutRunAndRestart) {
    open_local({});
    sync_init(INSTANCE, test_app_status, test_server_status);
    sync_reload(nullptr);  // no thread yet: only the address would change
    sync_shutdown();
    sync_shutdown();       // nothing left to do
    start();
    EXPECT_TRUE(eventually([&] { return row_of(OWN_ID).has_value(); }));
}

TEST_F(Sync, ShutdownAfterDaemonStop) {
    IN_CHILD({
        open_local({"sw1"});
        start();
        NEED(eventually([&] { return AddrPtr(sync_get_addr_by_id(OWN_ID)) != nullptr; }));
        terminate();
        thread_signal_all();
        long calls = g_callback_calls.load();
        sync_shutdown();
        NEED(g_callback_calls.load() == calls);
        sqlite_shutdown();
    });
}

/* ---- with the HTTP control server ---- */

/* The service's arrangement: the server-status callback asks the HTTP server whether it
 * runs, and the status endpoint reads the list inside a request thread. A stop of the HTTP
 * server waits for that request thread while the module posts. */
HTTPServer *g_http = nullptr;
std::atomic<bool> g_in_status_cb{false};
std::atomic<bool> g_request_waiting{false};
std::mutex g_request_mutex;
std::condition_variable g_request_cond;
bool g_request_go = false;
std::atomic<int> g_request_list_ok{-1};

int http_status_cb() {
    g_in_status_cb = true;
    return http_server_is_running(g_http);
}

enum MHD_Result status_endpoint(void *, struct MHD_Connection *mhd, const char *, const char *, const char *,
                                const char *, size_t *, void **) {
    g_request_waiting = true;
    {
        std::unique_lock<std::mutex> lk(g_request_mutex);
        g_request_cond.wait(lk, [] { return g_request_go; });
    }
    List *servers = sync_list();
    g_request_list_ok = servers != nullptr;
    std::string body = servers != nullptr ? std::to_string(list_len(servers)) : "none";
    list_destroy(servers);
    struct MHD_Response *response =
        MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    enum MHD_Result ret = MHD_queue_response(mhd, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return ret;
}

TEST_F(Sync, HttpStopDuringPostAndRequestDoesNotDeadlock) {
    open_local({"sw1"});
    int port = harness::free_tcp_port();
    http_conf cfg = make_cfg("127.0.0.1", port, 0);
    g_http = http_server_init(&cfg, on_connection, status_endpoint, on_cleanup);
    ASSERT_EQ(http_server_run(g_http), 0);
    sync_init(INSTANCE, test_app_status, http_status_cb);
    sync_run(&cfg);
    ASSERT_TRUE(eventually([&] {
        auto row = row_of(OWN_ID);
        return row && (*row)[1] == "t";
    }));

    // A request reaches the status endpoint and waits there.
    auto request = std::async(std::launch::async, [port] {
        return harness::http_get("http://127.0.0.1:" + std::to_string(port) + "/status");
    });
    ASSERT_TRUE(eventually([] { return g_request_waiting.load(); }));

    // The server stops (waiting for the request) while the module posts, then the request
    // goes on to the list.
    auto stop = std::async(std::launch::async, [] { http_server_stop(g_http); });
    std::this_thread::sleep_for(200ms);
    g_in_status_cb = false;
    sync_reload(nullptr);
    ASSERT_TRUE(eventually([] { return g_in_status_cb.load(); }));
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard<std::mutex> lk(g_request_mutex);
        g_request_go = true;
    }
    g_request_cond.notify_all();

    if (stop.wait_for(60s) != std::future_status::ready) {
        fprintf(stderr, "deadlock: the HTTP server stop never returned\n");
        std::_Exit(1);
    }
    ASSERT_EQ(request.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(g_request_list_ok.load(), 1);

    // The stopped server is posted as offline.
    sync_reload(nullptr);
    EXPECT_TRUE(eventually([&] { return (*row_of(OWN_ID))[1] == "f"; }, 15s));

    // The module goes before the server handle its callback reads.
    sync_shutdown();
    http_server_shutdown(g_http);
    g_http = nullptr;
}

/* ---- broken preconditions ---- */

std::string g_conf;
std::string g_bad_conf;

int online_cb() { return 1; }

/* The start of every case that needs an initialised module. */
void init_module() {
    app_cfg_read(g_conf.c_str(), 0);
    sync_init("quillo", nullptr, online_cb);
}

TEST_F(Sync, FatalPreconditions) {
    g_conf = conf_path_;
    g_bad_conf = dir_ / "bad.conf";
    write_conf(g_bad_conf, 1);  // nothing listens on port 1
    app_cfg_destroy();
    static const harness::FatalCase cases[] = {
        {"init twice",
         [] {
             init_module();
             sync_init("quillo", nullptr, online_cb);
         },
         "Assertion \\(nodes == NULL\\) failed!"},
        {"no server-status callback",
         [] {
             app_cfg_read(g_conf.c_str(), 0);
             sync_init("quillo", nullptr, nullptr);
         },
         "Assertion \\(get_server_status_cb != NULL\\) failed!"},
        {"empty instance",
         [] {
             app_cfg_read(g_conf.c_str(), 0);
             sync_init("", nullptr, online_cb);
         },
         "Assertion \\(!zstr\\(instance\\)\\) failed!"},
        {"no PostgreSQL",
         [] {
             app_cfg_read(g_bad_conf.c_str(), 0);
             sync_init("quillo", nullptr, online_cb);
         },
         "Failed to connect to PostgreSQL database!"},
        {"run before init",
         [] {
             http_conf cfg = make_cfg("127.0.0.1", 1, 0);
             sync_run(&cfg);
         },
         "Assertion \\(nodes != NULL\\) failed!"},
        {"reload before init", [] { sync_reload(nullptr); }, "Assertion \\(nodes != NULL\\) failed!"},
        {"list before init", [] { sync_list(); }, "Assertion \\(nodes != NULL\\) failed!"},
        {"lookup by id before init", [] { sync_get_addr_by_id("x"); }, "Assertion \\(nodes != NULL\\) failed!"},
        {"lookup by switch before init", [] { sync_get_server_by_switch("x"); },
         "Assertion \\(nodes != NULL\\) failed!"},
        {"run without settings",
         [] {
             init_module();
             sync_run(nullptr);
         },
         "Assertion \\(cfg != NULL\\) failed!"},
        {"run twice",
         [] {
             init_module();
             sqlite_init(); /* the first run's thread may post before the second run is refused */
             http_conf cfg = make_cfg("127.0.0.1", 1, 0);
             sync_run(&cfg);
             sync_run(&cfg);
         },
         "Assertion \\(sync_thread == NULL\\) failed!"},
        {"empty id",
         [] {
             init_module();
             sync_get_addr_by_id("");
         },
         "Assertion \\(!zstr\\(app_id\\)\\) failed!"},
        {"empty switch name",
         [] {
             init_module();
             sync_get_server_by_switch(nullptr);
         },
         "Assertion \\(!zstr\\(switch_name\\)\\) failed!"},
    };
    harness::expect_fatal(cases);
}

} // namespace
