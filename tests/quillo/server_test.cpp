#define MODULE "ServerTest"

#include "log.h"

#include "server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_config.h"
#include "config.h"
#include "control.h"
#include "daemon.h"
#include "gate.h"
#include "harness.h"
#include "http_client.h"
#include "net_tools.h"
#include "panic.h"
#include "pg_harness.h"
#include "quillo.h"
#include "sqlite.h"
#include "sync.h"
#include "thread.h"

/*
 * The control API as clients meet it: a real server on a loopback port, the status exchange
 * on the PostgreSQL test server, the switch registry in a local database of a temporary
 * directory, the service's own control entry points with its worker threads, and requests
 * from the libcurl test client.
 *
 * The worker threads run stand-in tasks that count their calls (the re-index one can be held
 * at a gate), so a command route is seen to reach its thread. Peers of the cluster are rows
 * written into the status table; the peer cache is rebuilt on demand with sync_reload and
 * awaited. A stop is one-way for a process, so restart and shutdown run in a child process
 * of their own.
 */

namespace {

using harness::Gate;

/* The stand-in tasks of the worker threads. */
std::atomic<int> n_reindex{0}, n_backup{0}, n_load_config{0};
Gate reindex_gate;
http_conf service_http = {};

int fake_reindex() {
    reindex_gate.pass();
    n_reindex++;
    return 0;
}
int fake_populate(time_t) { return 0; }
int fake_cleanup(time_t) { return 0; }
int fake_backup(time_t) {
    n_backup++;
    return 0;
}
int fake_hourly(time_t) { return 0; }
int fake_update_storages() { return 0; }
/* The settings the server already has: a reload leaves it where it is. */
struct config *fake_load_config() {
    auto *c = static_cast<struct config *>(calloc(1, sizeof(struct config)));
    c->http_cfg.addr = service_http.addr;
    c->log_level = 1;
    n_load_config++;
    return c;
}

} // namespace

namespace {

using harness::HttpReply;
using harness::HttpRequest;
using harness::PgDatabase;

const char OWN_ID[] = "srv-a";

const std::string OKAY_BODY = "{\r\n  \"code\" : 200,\r\n  \"error\" : null\r\n}";

std::string error_body(int code, const std::string &message) {
    return "{\r\n  \"code\" : " + std::to_string(code) + ",\r\n  \"error\" : \"" + message + "\"\r\n}";
}

struct Peer {
    std::string name;
    std::string instance = "quillo";
    bool online = true;
    int age = 5; // seconds since its last post
    std::optional<std::string> ip = std::string("10.0.0.2");
    std::optional<std::string> port = std::string("8443");
    bool ssl = true;
    std::string switches = "";
    std::optional<std::string> operation = std::nullopt;
};

/* The service around the server, made once per process (the application configuration and
 * the status exchange are process-wide) by the first test that needs it. */
class Service {
public:
    Service() : app_(db_.conf(), OWN_ID) {
        log_set_stderr(0);
        daemon_init();
        threads_init();
        sqlite_init();
        snprintf(service_http.addr.host, sizeof service_http.addr.host, "127.0.0.1");
        service_http.addr.port = port_;
        struct quillo_tasks tasks = {fake_reindex, fake_populate,        fake_cleanup,    fake_backup,
                                     fake_hourly,  fake_update_storages, fake_load_config};
        quillo_set_tasks(&tasks);
        quillo_start_conf_updater();
        quillo_start_workers();
        sync_init("quillo", quillo_get_status, server_is_running);
        server_init(&service_http);
        if (server_run() != 0)
            throw std::runtime_error("the control server did not start");
        sync_run(&service_http);
        if (quillo_first_reindex() != 0)
            throw std::runtime_error("the start-up re-index failed");
        if (!harness::eventually([&] { return AddrPtr(sync_get_addr_by_id(OWN_ID)) != nullptr; }))
            throw std::runtime_error("the own server never reached the peer cache");
    }

    /* The service's own shutdown order. */
    ~Service() {
        terminate();
        quillo_stop_services();
        sqlite_shutdown();
        threads_shutdown();
    }

    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }
    const PgDatabase &db() const { return db_; }
    const std::string &data_dir() const { return data_.path(); }

    void put(const Peer &p) const {
        db_.exec("INSERT INTO zorv_cloud_status (server_name, instance, operation, is_online, upd_time, server_ip, "
                 "server_port, server_use_ssl, switch_list) VALUES ($1, $2, $3, $4::boolean, "
                 "now() - make_interval(secs => $5::int), $6, $7::int, $8::boolean, $9)",
                 {p.name, p.instance, p.operation, p.online ? "true" : "false", std::to_string(p.age), p.ip, p.port,
                  p.ssl ? "true" : "false", p.switches});
    }

    /* Removes every row but the own one. */
    void forget_peers() const {
        db_.exec("DELETE FROM zorv_cloud_status WHERE server_name <> $1 OR instance <> 'quillo'", {OWN_ID});
    }

    /* Has the own row posted and the cache rebuilt, and waits until a marker row written last
     * is cached: every row written before it has then been seen. */
    void refresh() {
        std::string marker = "marker-" + std::to_string(++markers_);
        put(Peer{.name = marker});
        sync_reload(nullptr);
        ASSERT_TRUE(harness::eventually([&] { return AddrPtr(sync_get_addr_by_id(marker.c_str())) != nullptr; }))
            << "the cache never picked up " << marker;
        db_.exec("DELETE FROM zorv_cloud_status WHERE server_name = $1", {marker});
    }

private:
    PgDatabase db_;
    harness::AppConfig app_;
    harness::TempDir data_;
    int port_ = harness::free_tcp_port();
    int markers_ = 0;
};

Service *service = nullptr;

class ServiceEnv : public ::testing::Environment {
public:
    void TearDown() override {
        delete service;
        service = nullptr;
    }
};
[[maybe_unused]] const auto *const env = ::testing::AddGlobalTestEnvironment(new ServiceEnv);

class Api : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (service == nullptr)
            service = new Service();
    }

    void SetUp() override {
        service->forget_peers();
        List *all = switch_list();
        ASSERT_NE(all, nullptr);
        for (size_t i = 0; i < list_len(all); i++)
            switch_delete(static_cast<struct switch_conf *>(list_get(all, (long)i))->name);
        list_destroy(all);
    }

    static HttpReply send(const std::string &method, const std::string &path, const std::string &body = "",
                          std::vector<std::string> headers = {}) {
        HttpRequest req;
        req.method = method;
        req.url = service->url(path);
        req.body = body;
        req.headers = std::move(headers);
        return harness::http_request(req);
    }
    static HttpReply form(const std::string &path, const std::string &body) {
        return send("POST", path, body, {"Content-Type: application/x-www-form-urlencoded"});
    }
    static HttpReply json(const std::string &path, const std::string &body) {
        return send("POST", path, body, {"Content-Type: application/json"});
    }

    /* Two readable data directories below the service's scratch space. */
    static std::pair<std::string, std::string> dirs(const std::string &name) {
        std::string base = service->data_dir() + "/" + name;
        std::filesystem::create_directories(base + "/cdr");
        std::filesystem::create_directories(base + "/pcap");
        return {base + "/cdr", base + "/pcap"};
    }

    static std::vector<std::string> registered() {
        std::vector<std::string> names;
        List *all = switch_list();
        for (size_t i = 0; all != nullptr && i < list_len(all); i++)
            names.push_back(static_cast<struct switch_conf *>(list_get(all, (long)i))->name);
        list_destroy(all);
        return names;
    }
};

#define EXPECT_REPLY(reply, want_status, want_body)  \
    do {                                             \
        HttpReply r_ = (reply);                      \
        ASSERT_EQ(r_.code, CURLE_OK) << r_.error;    \
        EXPECT_EQ(r_.status, (want_status));         \
        EXPECT_EQ(r_.body, (want_body));             \
    } while (0)

/* ---- routing ---- */

TEST_F(Api, RoutesByPathAndMethod) {
    struct Case {
        const char *method, *path;
        long status;
        std::string body;
    } cases[] = {
        {"GET", "/", 404, error_body(404, "Page Not Found")},
        {"GET", "/x", 404, error_body(404, "Page Not Found")},
        {"GET", "/srv-a", 404, error_body(404, "Page Not Found")},
        {"GET", "/srv-a/", 404, error_body(404, "Page Not Found")},
        {"GET", "/srv-a/switch", 404, error_body(404, "Page Not Found")},
        {"POST", "/srv-a/switch", 404, error_body(404, "Page Not Found")},
        {"POST", "/srv-a/switch/", 404, error_body(404, "Page Not Found")},
        {"POST", "/srv-a/switch/move", 404, error_body(404, "Page Not Found")},
        {"POST", "/srv-a/switch/add/x", 404, error_body(404, "Page Not Found")},
        {"POST", "/srv-a/reload/x", 404, error_body(404, "Page Not Found")},
        {"POST", "/srv-a/Reload", 404, error_body(404, "Page Not Found")},
        {"POST", "/srv-a/status", 404, error_body(404, "Page Not Found")},
        {"GET", "/status/x", 404, error_body(404, "Page Not Found")},
        {"GET", "/status/srv-a/switch/list", 404, error_body(404, "Page Not Found")},
        {"GET", "/Status", 404, error_body(404, "Page Not Found")},
        {"PUT", "/nowhere/at/all", 404, error_body(404, "Page Not Found")},
        {"POST", "/status", 501, error_body(501, "Not Implemented")},
        {"DELETE", "/status", 501, error_body(501, "Not Implemented")},
        {"get", "/status", 501, error_body(501, "Not Implemented")},
        {"GET", "/srv-a/reload", 501, error_body(501, "Not Implemented")},
        {"DELETE", "/srv-a/reload", 501, error_body(501, "Not Implemented")},
        {"PUT", "/srv-a/restart", 501, error_body(501, "Not Implemented")},
        {"GET", "/srv-a/switch/add", 501, error_body(501, "Not Implemented")},
        {"GET", "/srv-a/switch/delete", 501, error_body(501, "Not Implemented")},
        {"POST", "/srv-a/switch/list", 501, error_body(501, "Not Implemented")},
        {"DELETE", "/srv-a/switch/delete", 501, error_body(501, "Not Implemented")},
        // The method is checked before the owner: no redirect, no lookup.
        {"GET", "/srv-b/reload", 501, error_body(501, "Not Implemented")},
        {"POST", "/nobody/reload", 404, error_body(404, "Server Not Found")},
        {"GET", "/nobody/switch/list", 404, error_body(404, "Server Not Found")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        EXPECT_REPLY(send(c.method, c.path), c.status, c.body);
    }
    EXPECT_FALSE(is_killed());
}

TEST_F(Api, StatusPathToleratesExtraSlashesAndArgumentsWithoutValue) {
    for (const char *path : {"/status", "/status/", "//status", "//status//", "/status?x", "/status?x="}) {
        SCOPED_TRACE(path);
        HttpReply r = send("GET", path);
        ASSERT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.rfind("{\r\n  \"code\" : 200,\r\n  \"error\" : null,\r\n  \"servers\" :\r\n", 0), 0u) << r.body;
    }
    EXPECT_REPLY(send("GET", "/status?x=1"), 400, error_body(400, "Unrecognized parameter 'x'"));
    EXPECT_REPLY(send("GET", "/status", "{\"a\":\"b\"}", {"Content-Type: application/json"}), 400,
                 error_body(400, "Unrecognized parameter 'a'"));
    // A body nobody parses: a GET with a body and no Content-Type.
    EXPECT_REPLY(send("GET", "/status", "a=b", {"Content-Type:"}), 500, error_body(500, "Internal Server Error"));
}

TEST_F(Api, PreflightOnAnyPath) {
    for (const char *path : {"/status", "/srv-a/reload", "/nobody/reload", "/no/such/route"}) {
        SCOPED_TRACE(path);
        HttpReply r = send("OPTIONS", path, "", {"Origin: http://ui.example"});
        ASSERT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
        EXPECT_FALSE(r.has_header("Content-Type"));
    }
}

TEST_F(Api, AnotherServersRequestsAreRedirectedToIt) {
    service->put(Peer{.name = "srv-b", .ip = "10.0.0.2", .port = "8443", .ssl = true});
    service->put(Peer{.name = "srv-c", .ip = "10.0.0.3", .port = "33500", .ssl = false});
    service->put(Peer{.name = "srv-off", .online = false});
    service->put(Peer{.name = "srv-old", .age = 70});
    service->put(Peer{.name = "srv-x", .instance = "other"});
    service->refresh();

    struct Case {
        const char *method, *path;
        std::string body, location;
    } cases[] = {
        {"POST", "/srv-b/reload", "", "https://10.0.0.2:8443/srv-b/reload"},
        {"POST", "/srv-b/reload?a=1&b", "", "https://10.0.0.2:8443/srv-b/reload?a=1&b"},
        {"POST", "//srv-c//shutdown/", "", "http://10.0.0.3:33500//srv-c//shutdown/"},
        {"GET", "/srv-c/switch/list?x=1", "", "http://10.0.0.3:33500/srv-c/switch/list?x=1"},
        // Redirected before the body is read: its arguments are the peer's to judge.
        {"POST", "/srv-b/switch/add", "name=&bogus=1", "https://10.0.0.2:8443/srv-b/switch/add"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        HttpReply r = send(c.method, c.path, c.body);
        ASSERT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, 307);
        EXPECT_EQ(r.header("Location"), c.location);
        EXPECT_EQ(r.body, "");
    }
    // Offline, stale, of another instance: not a peer to send anything to.
    for (const char *path : {"/srv-off/reload", "/srv-old/reload", "/srv-x/reload"}) {
        SCOPED_TRACE(path);
        EXPECT_REPLY(send("POST", path), 404, error_body(404, "Server Not Found"));
    }
    EXPECT_FALSE(is_killed());
}

/* ---- command routes ---- */

/* Waits until counter has reached want. */
bool reaches(const std::atomic<int> &counter, int want) {
    return harness::eventually([&] { return counter.load() >= want; });
}

TEST_F(Api, CommandRoutesReachTheirThreads) {
    int loads = n_load_config;
    EXPECT_REPLY(send("POST", "/srv-a/reload"), 200, OKAY_BODY);
    EXPECT_TRUE(reaches(n_load_config, loads + 1));

    int backups = n_backup;
    EXPECT_REPLY(send("POST", "/srv-a/run-backup"), 200, OKAY_BODY);
    EXPECT_TRUE(reaches(n_backup, backups + 1));

    // The answer goes out once the work is handed over, not once it is done.
    int reindexes = n_reindex, held = reindex_gate.entered();
    reindex_gate.close();
    HttpReply r = send("POST", "/srv-a/reindex", "", {"Origin: x"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, OKAY_BODY);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(harness::eventually([&] { return reindex_gate.entered() == held + 1; }));
    EXPECT_EQ(n_reindex, reindexes);
    reindex_gate.open();
    EXPECT_TRUE(reaches(n_reindex, reindexes + 1));
    EXPECT_FALSE(is_killed());
}

TEST_F(Api, RestartAndShutdownStopTheService) {
    // A stop is for good: in a process of its own, with a service of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The stop is requested once the answer has gone out, so the client has it first.
            HttpReply restart = send("POST", "/srv-a/restart");
            bool ok = restart.status == 200 && restart.body == OKAY_BODY &&
                      harness::eventually([] { return is_killed() == 1; }) && quillo_restart_requested();
            // The last request before the stop completes decides.
            HttpReply shutdown = send("POST", "/srv-a/shutdown");
            ok = ok && shutdown.status == 200 && shutdown.body == OKAY_BODY &&
                 harness::eventually([] { return quillo_restart_requested() == 0; });
            delete service;
            service = nullptr;
            _exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(is_killed());
}

TEST_F(Api, CommandRoutesTakeNoArguments) {
    struct Case {
        std::string content_type, body;
        long status;
        std::string answer;
    } cases[] = {
        {"Content-Type: application/x-www-form-urlencoded", "x=1", 400, error_body(400, "Unrecognized parameter 'x'")},
        {"Content-Type: application/x-www-form-urlencoded", "x=", 200, OKAY_BODY},
        {"Content-Type: application/x-www-form-urlencoded", "x=&y=2", 400, error_body(400, "Unrecognized parameter 'y'")},
        {"Content-Type: application/json", "{}", 200, OKAY_BODY},
        {"Content-Type: application/json; charset=utf-8", " { } ", 200, OKAY_BODY},
        {"Content-Type: application/json", "{\"a\":1}", 400, error_body(400, "Unrecognized parameter 'a'")},
        {"Content-Type: application/json", "[]", 400, error_body(400, "Malformed JSON object")},
        {"Content-Type: application/json", "{", 400, error_body(400, "Malformed JSON object")},
        {"Content-Type: text/plain", "x", 400, error_body(400, "Invalid content type: expecting JSON object or urlencoded array")},
        {"Content-Type: application/x-www-form-urlencoded; charset=UTF-8", "", 400,
         error_body(400, "Invalid content type: expecting JSON object or urlencoded array")},
        // A POST without Content-Type has no form parser: fine without a body, 500 with one.
        {"Content-Type:", "", 200, OKAY_BODY},
        {"Content-Type:", "x=1", 500, error_body(500, "Internal Server Error")},
    };
    int start = n_load_config, accepted = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content_type + " " + c.body);
        HttpRequest req;
        req.method = "POST";
        req.url = service->url("/srv-a/reload");
        req.body = c.body;
        req.send_body = !c.body.empty();
        req.headers = {c.content_type};
        EXPECT_REPLY(harness::http_request(req), c.status, c.answer);
        if (c.status == 200) {
            EXPECT_TRUE(reaches(n_load_config, start + ++accepted));
        }
    }
    // A refused request woke nobody: with one more reload done, one pass per accepted request.
    EXPECT_REPLY(send("POST", "/srv-a/reload"), 200, OKAY_BODY);
    ASSERT_TRUE(reaches(n_load_config, start + accepted + 1));
    EXPECT_EQ(n_load_config, start + accepted + 1);
    // The query of a POST is not looked at.
    EXPECT_REPLY(send("POST", "/srv-a/reindex?x=1"), 200, OKAY_BODY);
}

/* ---- switch arguments ---- */

TEST_F(Api, SwitchArgumentsFromFormAndJson) {
    auto [cdr, pcap] = dirs("args");
    const std::string dirs_form = "&cdr_dir=" + cdr + "&pcap_dir=" + pcap;
    const std::string dirs_json = ",\"cdr_dir\":\"" + cdr + "\",\"pcap_dir\":\"" + pcap + "\"";
    const std::string form_type = "Content-Type: application/x-www-form-urlencoded";
    const std::string json_type = "Content-Type: application/json";
    struct Case {
        std::string path, content_type, body;
        long status;
        std::string answer;
    } cases[] = {
        // form fields
        {"/srv-a/switch/add", form_type, "", 400, error_body(400, "Required parameter 'name' is missing")},
        {"/srv-a/switch/add", form_type, "name=sw", 400, error_body(400, "Required parameter 'cdr_dir' is missing")},
        {"/srv-a/switch/add", form_type, "name=sw&cdr_dir=%20%20&pcap_dir=" + pcap, 400,
         error_body(400, "Required parameter 'cdr_dir' is missing")},
        {"/srv-a/switch/add", form_type, "name=sw&cdr_dir=" + cdr, 400,
         error_body(400, "Required parameter 'pcap_dir' is missing")},
        {"/srv-a/switch/add", form_type, "name=" + dirs_form, 400, error_body(400, "Empty parameter 'name'")},
        {"/srv-a/switch/add", form_type, "name=sw&size=1" + dirs_form, 400,
         error_body(400, "Unrecognized parameter 'size'")},
        {"/srv-a/switch/add", form_type, "name=sw&name=sw2" + dirs_form, 400,
         error_body(400, "Duplicated parameter 'name'")},
        {"/srv-a/switch/add", form_type, "name=sw%00x" + dirs_form, 400, error_body(400, "Malformed parameter 'name'")},
        {"/srv-a/switch/add", form_type, "%20%09=1", 400, error_body(400, "Unrecognized parameter ' \\t'")},
        {"/srv-a/switch/delete", form_type, "name=sw&cdr_dir=" + cdr, 400,
         error_body(400, "Unrecognized parameter 'cdr_dir'")},
        {"/srv-a/switch/delete", form_type, "name=%20", 400, error_body(400, "Required parameter 'name' is missing")},
        {"/srv-a/switch/delete", form_type, "", 400, error_body(400, "Required parameter 'name' is missing")},
        // JSON bodies
        {"/srv-a/switch/add", json_type, "{}", 400, error_body(400, "Required parameter 'name' is missing")},
        {"/srv-a/switch/add", json_type, "{\"name\":\" sw \",\"cdr_dir\":\"" + cdr + "\"}", 400,
         error_body(400, "Required parameter 'pcap_dir' is missing")},
        {"/srv-a/switch/add", json_type, "{\"name\":1" + dirs_json + "}", 400,
         error_body(400, "Malformed parameter 'name': expecting JSON string")},
        {"/srv-a/switch/add", json_type, "{\"name\":\"sw\",\"cdr_dir\":null,\"pcap_dir\":\"x\"}", 400,
         error_body(400, "Malformed parameter 'cdr_dir': expecting JSON string")},
        {"/srv-a/switch/add", json_type, "{\"name\":{\"a\":\"b\"}}", 400,
         error_body(400, "Malformed parameter 'name': expecting JSON string")},
        {"/srv-a/switch/add", json_type, "{\"name\":[\"a\"]}", 400,
         error_body(400, "Malformed parameter 'name': expecting JSON string")},
        {"/srv-a/switch/add", json_type, "{\"name\":\"a\\u0000b\"}", 400,
         error_body(400, "Malformed parameter 'name': expecting JSON string")},
        {"/srv-a/switch/add", json_type, "{\"name\":\"\\ud800\"}", 400,
         error_body(400, "Malformed parameter 'name': expecting JSON string")},
        {"/srv-a/switch/add", json_type, "{\"name\":\"sw\",\"name\":\"sw\"" + dirs_json + "}", 400,
         error_body(400, "Duplicated parameter 'name'")},
        {"/srv-a/switch/add", json_type, "{\"name\":\"sw\",\"names\":\"sw\"}", 400,
         error_body(400, "Unrecognized parameter 'names'")},
        {"/srv-a/switch/add", json_type, "{\"nam\":\"sw\"}", 400, error_body(400, "Unrecognized parameter 'nam'")},
        {"/srv-a/switch/add", json_type, "{\"extra\":\"x\",\"name\":1}", 400,
         error_body(400, "Unrecognized parameter 'extra'")},
        {"/srv-a/switch/add", json_type, "[\"name\"]", 400, error_body(400, "Malformed JSON object")},
        {"/srv-a/switch/add", json_type, "\"name\"", 400, error_body(400, "Malformed JSON object")},
        {"/srv-a/switch/add", json_type, "{\"name\":\"sw\"", 400, error_body(400, "Malformed JSON object")},
        {"/srv-a/switch/add", json_type, "{\"name\":\"sw\"} {}", 400, error_body(400, "Malformed JSON object")},
        {"/srv-a/switch/delete", json_type, "{\"name\":\"sw\",\"pcap_dir\":\"x\"}", 400,
         error_body(400, "Unrecognized parameter 'pcap_dir'")},
        {"/srv-a/switch/delete", json_type, "{\"name\":\"\"}", 400,
         error_body(400, "Required parameter 'name' is missing")},
        // bodies of the wrong kind
        {"/srv-a/switch/add", "Content-Type: text/plain", "name=sw", 400,
         error_body(400, "Invalid content type: expecting JSON object or urlencoded array")},
        {"/srv-a/switch/add", "Content-Type: multipart/form-data; boundary=xyz", "", 400,
         error_body(400, "Invalid content type: expecting JSON object or urlencoded array")},
        {"/srv-a/switch/add", "Content-Type:", "name=sw" + dirs_form, 500, error_body(500, "Internal Server Error")},
        {"/srv-a/switch/add", "Content-Type:", "", 400, error_body(400, "Required parameter 'name' is missing")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + " " + c.content_type + " " + c.body);
        HttpRequest req;
        req.method = "POST";
        req.url = service->url(c.path);
        req.body = c.body;
        req.headers = {c.content_type};
        EXPECT_REPLY(harness::http_request(req), c.status, c.answer);
    }
    EXPECT_TRUE(registered().empty());
}

TEST_F(Api, OversizedBodyIsRefused) {
    std::string big = "{\"name\":\"" + std::string(REQUEST_BODY_MAX, 'a') + "\"}";
    EXPECT_REPLY(json("/srv-a/switch/add", big), 413, error_body(413, "Request body too large"));
    EXPECT_REPLY(form("/srv-a/switch/delete", "name=" + std::string(REQUEST_BODY_MAX, 'a')), 413,
                 error_body(413, "Request body too large"));
}

/* A body declared too large is refused from its headers: the answer comes while the client has
 * sent no more than a first piece of it. */
TEST_F(Api, DeclaredOversizedBodyIsRefusedUnread) {
    const std::string piece(64 * 1024, 'a');
    struct Case {
        std::string content_type;
        std::string expect;
    };
    const Case cases[] = {
        {"application/json", ""},
        {"application/x-www-form-urlencoded", ""},
        {"application/json", "Expect: 100-continue\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content_type + " " + c.expect);
        int fd = harness::connect_loopback(service->port());
        ASSERT_GE(fd, 0);
        std::string head = "POST /srv-a/switch/add HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + c.content_type +
                           "\r\nContent-Length: 200000000\r\n" + c.expect + "\r\n";
        ASSERT_TRUE(harness::send_all(fd, head.data(), head.size()));
        if (c.expect.empty()) {
            ASSERT_TRUE(harness::send_all(fd, piece.data(), piece.size()));
        }
        // Far above what any build needs; a server that waits for the rest never answers.
        const std::string want = error_body(413, "Request body too large");
        std::string answer;
        char buf[4096];
        while (answer.find(want) == std::string::npos && harness::wait_readable(fd, 60000)) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            answer.append(buf, (size_t)n);
        }
        close(fd);
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413");
        EXPECT_NE(answer.find(want), std::string::npos) << answer;
    }
    EXPECT_TRUE(registered().empty());
}

/* Without a declared length the body is read in chunks: once past the limit nothing more of it
 * is kept or parsed, and the answer is the same. */
TEST_F(Api, ChunkedOversizedBodyIsRefused) {
    HttpRequest req;
    req.method = "POST";
    req.url = service->url("/srv-a/switch/add");
    req.body = "{\"name\":\"" + std::string(REQUEST_BODY_MAX, 'a') + "\"}";
    req.headers = {"Content-Type: application/json", "Transfer-Encoding: chunked"};
    EXPECT_REPLY(harness::http_request(req), 413, error_body(413, "Request body too large"));
}

TEST_F(Api, LongFieldsArriveInPiecesAndAreJoined) {
    // Longer than the form parser's buffer: handed over in several pieces.
    std::string base = service->data_dir() + "/long";
    for (int i = 0; i < 4; i++)
        base += "/" + std::string(200, (char)('a' + i));
    std::filesystem::create_directories(base + "/cdr");
    std::filesystem::create_directories(base + "/pcap");
    EXPECT_REPLY(form("/srv-a/switch/add", "name=long&cdr_dir=" + base + "/cdr&pcap_dir=" + base + "/pcap"), 200,
                 OKAY_BODY);
    struct switch_conf *swi = switch_get("long");
    ASSERT_NE(swi, nullptr);
    EXPECT_EQ(std::string(swi->cdr_dir), base + "/cdr");
    EXPECT_EQ(std::string(swi->pcap_dir), base + "/pcap");
    switch_conf_destroy(swi);
}

/* ---- switch add, list and delete ---- */

TEST_F(Api, SwitchAddListDelete) {
    auto [cdr1, pcap1] = dirs("one");
    auto [cdr2, pcap2] = dirs("two");
    const std::string empty_list = "{\r\n  \"code\" : 200,\r\n  \"error\" : null,\r\n  \"data\" : []\r\n}";
    EXPECT_REPLY(send("GET", "/srv-a/switch/list"), 200, empty_list);

    // Form fields arrive decoded and stripped; a JSON string's escapes are decoded.
    EXPECT_REPLY(form("/srv-a/switch/add", "name=%20sw1%20&cdr_dir=" + cdr1 + "%2F&pcap_dir=" + pcap1), 200,
                 OKAY_BODY);
    std::string escaped_cdr2;
    for (char c : cdr2)
        escaped_cdr2 += c == '/' ? std::string("\\/") : std::string(1, c);
    EXPECT_REPLY(json("/srv-a/switch/add",
                      "{\"pcap_dir\":\"" + pcap2 + "\",\"name\":\"s\\u0077\\u0032\",\"cdr_dir\":\"" + escaped_cdr2 +
                          "\"}"),
                 200, OKAY_BODY);
    EXPECT_EQ(registered(), (std::vector<std::string>{"sw1", "sw2"}));

    HttpReply r = send("GET", "/srv-a/switch/list");
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(r.has_header("Access-Control-Allow-Origin"));
    EXPECT_EQ(r.body, "{\r\n  \"code\" : 200,\r\n  \"error\" : null,\r\n  \"data\" : [\r\n  {\r\n"
                      "    \"name\" : \"sw1\",\r\n    \"cdr_dir\" : \"" + cdr1 + "\",\r\n"
                      "    \"pcap_dir\" : \"" + pcap1 + "\",\r\n    \"autodetected\" : false\r\n  },\r\n  {\r\n"
                      "    \"name\" : \"sw2\",\r\n    \"cdr_dir\" : \"" + cdr2 + "\",\r\n"
                      "    \"pcap_dir\" : \"" + pcap2 + "\",\r\n    \"autodetected\" : false\r\n  }\r\n  ]\r\n}");
    r = send("GET", "/srv-a/switch/list", "", {"Origin: http://ui.example"});
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type");

    // A missing directory, or a name already registered here, fails the local insert.
    EXPECT_REPLY(form("/srv-a/switch/add", "name=sw3&cdr_dir=" + cdr1 + "/missing&pcap_dir=" + pcap1), 500,
                 error_body(500, "Failed to insert new switch into the database"));
    EXPECT_EQ(registered(), (std::vector<std::string>{"sw1", "sw2"}));

    // Deleting, also a name nobody has.
    EXPECT_REPLY(form("/srv-a/switch/delete", "name=sw1"), 200, OKAY_BODY);
    EXPECT_REPLY(json("/srv-a/switch/delete", "{\"name\":\"never-there\"}"), 200, OKAY_BODY);
    EXPECT_EQ(registered(), (std::vector<std::string>{"sw2"}));
    EXPECT_REPLY(json("/srv-a/switch/delete", "{\"name\":\"sw2\"}"), 200, OKAY_BODY);
    EXPECT_REPLY(send("GET", "/srv-a/switch/list"), 200, empty_list);
}

TEST_F(Api, SwitchListEscapesWhatItShowsAndTellsDetectedSwitches) {
    std::string base = service->data_dir() + "/we\"ird\\dir";
    std::filesystem::create_directories(base + "/cdr");
    std::filesystem::create_directories(base + "/pcap");
    struct switch_conf *swi = switch_conf_create();
    swi->name = strdup("odd");
    swi->cdr_dir = strdup((base + "/cdr").c_str());
    swi->pcap_dir = strdup((base + "/pcap").c_str());
    swi->detected = 1;
    ASSERT_EQ(switch_insert(swi), 0);
    switch_conf_destroy(swi);
    std::string shown = service->data_dir() + "/we\\\"ird\\\\dir";
    EXPECT_REPLY(send("GET", "/srv-a/switch/list"), 200,
                 "{\r\n  \"code\" : 200,\r\n  \"error\" : null,\r\n  \"data\" : [\r\n  {\r\n"
                 "    \"name\" : \"odd\",\r\n    \"cdr_dir\" : \"" + shown + "/cdr\",\r\n"
                 "    \"pcap_dir\" : \"" + shown + "/pcap\",\r\n    \"autodetected\" : true\r\n  }\r\n  ]\r\n}");
}

TEST_F(Api, SwitchNameHeldByAnyServerOfTheClusterIsRefused) {
    auto [cdr, pcap] = dirs("cluster");
    service->put(Peer{.name = "srv-b", .switches = "sw-b1,sw-b2"});
    service->put(Peer{.name = "srv-off", .online = false, .switches = "sw-off"});
    service->refresh();

    const std::string args = "&cdr_dir=" + cdr + "&pcap_dir=" + pcap;
    EXPECT_REPLY(form("/srv-a/switch/add", "name=sw-b2" + args), 400,
                 error_body(400, "Switch 'sw-b2' already exists on server 'srv-b'!"));
    EXPECT_TRUE(registered().empty());
    // An offline server's switches are free to take.
    EXPECT_REPLY(form("/srv-a/switch/add", "name=sw-off" + args), 200, OKAY_BODY);

    // Once this server has posted its switch, it is the one named.
    service->refresh();
    auto [cdr2, pcap2] = dirs("cluster2");
    EXPECT_REPLY(form("/srv-a/switch/add", "name=sw-off&cdr_dir=" + cdr2 + "&pcap_dir=" + pcap2), 400,
                 error_body(400, "Switch 'sw-off' already exists on server 'srv-a'!"));
    EXPECT_EQ(registered(), (std::vector<std::string>{"sw-off"}));
}

/* Runs a statement on the local database. */
void exec_local(const std::string &sql) {
    sqlite3 *db = sqlite_open();
    ASSERT_NE(db, nullptr);
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << sql;
}

TEST_F(Api, RegistryFailuresAnswer500) {
    exec_local("ALTER TABLE switch_connections RENAME TO switch_connections_away");
    EXPECT_REPLY(send("GET", "/srv-a/switch/list"), 500,
                 error_body(500, "Failed to retrieve list of switches from the database"));
    EXPECT_REPLY(form("/srv-a/switch/delete", "name=sw"), 500,
                 error_body(500, "Failed to remove switch from the database"));
    exec_local("ALTER TABLE switch_connections_away RENAME TO switch_connections");
    EXPECT_REPLY(form("/srv-a/switch/delete", "name=sw"), 200, OKAY_BODY);
}

/* ---- GET /status ---- */

/* The body's server entries, each with its trailing ",\r\n" or "\r\n". */
std::vector<std::string> status_entries(const std::string &body) {
    std::vector<std::string> entries;
    size_t pos = body.find("    {\r\n");
    while (pos != std::string::npos) {
        size_t next = body.find("    {\r\n", pos + 1);
        entries.push_back(body.substr(pos, (next == std::string::npos ? body.find("  ]\r\n", pos) : next) - pos));
        pos = next;
    }
    return entries;
}

std::string status_entry(const std::string &name, const std::string &ip, long port, bool ssl, bool online,
                         const std::string &operation_json) {
    return "    {\r\n      \"server_name\" : \"" + name + "\",\r\n      \"ip\" : \"" + ip + "\",\r\n      \"port\" : " +
           std::to_string(port) + ",\r\n      \"use_ssl\" : " + (ssl ? "true" : "false") +
           ",\r\n      \"is_online\" : " + (online ? "true" : "false") + ",\r\n      \"operation\" : " +
           operation_json + "\r\n    }";
}

TEST_F(Api, StatusListsTheServersThatPostedLately) {
    // A re-index held at its gate: the service reports it as its operation.
    int held = reindex_gate.entered(), reindexes = n_reindex;
    reindex_gate.close();
    ASSERT_EQ(send("POST", "/srv-a/reindex").status, 200);
    ASSERT_TRUE(harness::eventually([&] { return reindex_gate.entered() == held + 1; }));
    service->put(Peer{.name = "srv-b", .ip = "10.0.0.2", .port = "8443", .ssl = true});
    service->put(Peer{.name = "srv-off", .online = false, .ip = "10.0.0.4", .port = "33500", .ssl = false,
                      .operation = "Database backup"});
    service->put(Peer{.name = "srv-odd", .ip = std::nullopt, .port = std::nullopt, .ssl = false,
                      .operation = "say \"hi\"\n\\"});
    service->put(Peer{.name = "srv-empty-op", .operation = ""});
    service->put(Peer{.name = "srv-old", .age = 70});
    service->put(Peer{.name = "srv-x", .instance = "other"});
    service->refresh(); // the own row now carries the operation

    HttpReply r = send("GET", "/status", "", {"Origin: o"});
    reindex_gate.open();
    ASSERT_TRUE(reaches(n_reindex, reindexes + 1));
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    const std::string head = "{\r\n  \"code\" : 200,\r\n  \"error\" : null,\r\n  \"servers\" :\r\n  [\r\n";
    const std::string tail = "  ]\r\n}\r\n";
    ASSERT_EQ(r.body.substr(0, head.size()), head) << r.body;
    ASSERT_EQ(r.body.substr(r.body.size() - tail.size()), tail) << r.body;

    // The table gives no order: each entry as a whole, a comma after all but the last.
    std::vector<std::string> entries = status_entries(r.body);
    ASSERT_EQ(entries.size(), 5u) << r.body;
    std::vector<std::string> bare;
    for (size_t i = 0; i < entries.size(); i++) {
        std::string end = i + 1 < entries.size() ? ",\r\n" : "\r\n";
        ASSERT_EQ(entries[i].substr(entries[i].size() - end.size()), end) << entries[i];
        bare.push_back(entries[i].substr(0, entries[i].size() - end.size()));
    }
    std::vector<std::string> expected = {
        status_entry(OWN_ID, "127.0.0.1", service->port(), false, true, "\"Re-indexing database\""),
        status_entry("srv-b", "10.0.0.2", 8443, true, true, "null"),
        status_entry("srv-off", "10.0.0.4", 33500, false, false, "\"Database backup\""),
        status_entry("srv-odd", "", 0, false, true, "\"say \\\"hi\\\"\\n\\\\\""),
        status_entry("srv-empty-op", "10.0.0.2", 8443, true, true, "null"),
    };
    std::sort(bare.begin(), bare.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bare, expected);
}

TEST_F(Api, StatusWithoutFreshRowsFails) {
    // The own row is posted every 30 seconds: age every row and ask at once (again, should a
    // post fall in between).
    bool failed = false;
    for (int attempt = 0; attempt < 3 && !failed; attempt++) {
        service->db().exec("UPDATE zorv_cloud_status SET upd_time = now() - interval '70 seconds'");
        HttpReply r = send("GET", "/status");
        ASSERT_EQ(r.code, CURLE_OK);
        failed = r.status == 500;
        if (failed) {
            EXPECT_EQ(r.body, error_body(500, "Failed to get list of servers"));
        }
    }
    EXPECT_TRUE(failed);
    service->refresh();
}

/* ---- the server handle ---- */

TEST_F(Api, HandleFollowsReloadStopAndRun) {
    EXPECT_EQ(server_is_running(), 1);
    http_conf moved = {};
    snprintf(moved.addr.host, sizeof moved.addr.host, "127.0.0.1");
    moved.addr.port = harness::free_tcp_port();
    ASSERT_EQ(server_reload(&moved), 0);
    std::string moved_url = "http://127.0.0.1:" + std::to_string(moved.addr.port) + "/srv-a/switch/list";
    EXPECT_EQ(harness::http_get(moved_url).status, 200);
    EXPECT_NE(harness::http_get(service->url("/status")).code, CURLE_OK);

    // Lists that cannot be applied stop the server; the handle stays usable.
    moved.ip_whitelist = strbuf_init("10.*.5.*");
    EXPECT_EQ(server_reload(&moved), -1);
    EXPECT_EQ(server_is_running(), 0);
    EXPECT_NE(harness::http_get(moved_url).code, CURLE_OK);
    http_conf_clear(&moved);

    http_conf back = {};
    snprintf(back.addr.host, sizeof back.addr.host, "127.0.0.1");
    back.addr.port = service->port();
    EXPECT_EQ(server_reload(&back), 0);
    EXPECT_EQ(server_is_running(), 1);
    server_stop();
    EXPECT_EQ(server_is_running(), 0);
    EXPECT_NE(harness::http_get(service->url("/status")).code, CURLE_OK);
    // A reload that moves the server while it is stopped (the shutdown's window) leaves it
    // stopped.
    http_conf elsewhere = {};
    snprintf(elsewhere.addr.host, sizeof elsewhere.addr.host, "127.0.0.1");
    elsewhere.addr.port = harness::free_tcp_port();
    EXPECT_EQ(server_reload(&elsewhere), 0);
    EXPECT_EQ(server_is_running(), 0);
    EXPECT_NE(harness::http_get("http://127.0.0.1:" + std::to_string(elsewhere.addr.port) + "/status").code,
              CURLE_OK);
    ASSERT_EQ(server_run(), 0);
    EXPECT_EQ(server_is_running(), 1);
    EXPECT_EQ(harness::http_get(service->url("/srv-a/switch/list")).status, 200);
}

/* ---- broken preconditions ---- */

TEST(ServerDeathTest, HandleUseOutsideItsLife) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    http_conf cfg = {};
    EXPECT_PANIC(server_run(), "Assertion \\(http != NULL\\) failed!");
    EXPECT_PANIC(server_stop(), "Assertion \\(http != NULL\\) failed!");
    EXPECT_PANIC(server_reload(&cfg), "Assertion \\(http != NULL\\) failed!");
    EXPECT_PANIC(server_is_running(), "Assertion \\(http != NULL\\) failed!");
    EXPECT_PANIC(server_init(nullptr), "Assertion \\(cfg != NULL\\) failed!");
    EXPECT_PANIC(
        {
            server_init(&cfg);
            server_init(&cfg);
        },
        "Assertion \\(http == NULL\\) failed!");
    EXPECT_PANIC(
        {
            server_init(&cfg);
            server_reload(nullptr);
        },
        "Assertion \\(cfg != NULL\\) failed!");
    // After shutdown the liveness question has an answer: offline.
    EXPECT_EXIT(
        {
            server_init(&cfg);
            server_shutdown();
            server_shutdown();
            exit(server_is_running() == 0 ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(ServerDeathTest, CollectorsNeedASwitchRequest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_PANIC(iterate_post_switch(nullptr, MHD_POSTDATA_KIND, "name", nullptr, nullptr, nullptr, "x", 0, 1),
                 "Assertion \\(con != NULL\\) failed!");
    Connection con = {};
    EXPECT_PANIC(iterate_json_switch(&con), "Assertion \\(con->req != NULL\\) failed!");
    EXPECT_PANIC(validate_args(nullptr), "Assertion \\(con != NULL\\) failed!");
    EXPECT_PANIC(validate_args(&con), "Assertion \\(con->req != NULL\\) failed!");
    Request *req = req_create();
    req->type = REQ_STATUS;
    con.req = req;
    EXPECT_PANIC(iterate_post_switch(&con, MHD_POSTDATA_KIND, "name", nullptr, nullptr, nullptr, "x", 0, 1),
                 "Assertion \\(req->type == REQ_SWITCH_ADD \\|\\| req->type == REQ_SWITCH_DELETE\\) failed!");
    EXPECT_PANIC(switch_add_response(nullptr, &con), "Assertion \\(req->type == REQ_SWITCH_ADD\\) failed!");
    EXPECT_PANIC(switch_delete_response(nullptr, &con), "Assertion \\(req->type == REQ_SWITCH_DELETE\\) failed!");
    EXPECT_PANIC(status_response(nullptr, nullptr), "Assertion \\(con != NULL\\) failed!");
    // Routes without arguments pass validation.
    EXPECT_EQ(validate_args(&con), 1);
    req_destroy(req);
    req_destroy(nullptr);
}

} // namespace
