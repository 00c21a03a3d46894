#define MODULE "HttpTest"

#include "http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application.h"
#include "harness.h"
#include "http_client.h"
#include "log.h"
#include "utils.h"

using harness::HttpReply;
using harness::HttpRequest;

namespace {

/* ---- the application side: a small access handler shaped like the service's ---- */

struct Seen {
    http_con_type type;
    http_content_type content;
    bool has_pp;
};

struct App {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Seen> seen;
    struct bindaddr peer = {};
    HTTPServer *server = nullptr;
    int slow_entered = 0;
    std::vector<int> running_seen_by_slow;
    std::atomic<int> requests_freed{0};
};
App app;

void count_freed(void *) { app.requests_freed++; }
int request_marker;

void remember(Connection *con) {
    std::lock_guard lock(app.mu);
    app.seen.push_back({con->type, con->content, con->pp != nullptr});
}

/* Final call of /slow: holds the request until a stop has begun. The stop must not wait on
 * this thread while it asks for the server's state. */
enum MHD_Result slow(struct MHD_Connection *mhd, Connection *con) {
    {
        std::lock_guard lock(app.mu);
        app.slow_entered++;
    }
    app.cv.notify_all();
    int running;
    while ((running = http_server_is_running(app.server)) == 1)
        msleep(5);
    {
        std::lock_guard lock(app.mu);
        app.running_seen_by_slow.push_back(running);
    }
    return okay_response(mhd, con);
}

enum MHD_Result test_access(void *, struct MHD_Connection *mhd, const char *url, const char *method,
                            const char *, const char *upload_data, size_t *upload_data_size, void **data) {
    auto *con = static_cast<Connection *>(*data);
    std::string path(url);
    if (con == nullptr) {
        if (strcmp(method, "OPTIONS") == 0)
            return preflight_response(mhd);
        con = con_create(mhd, method);
        con->req = &request_marker;
        con->req_destructor = count_freed;
        *data = con;
        if (path.rfind("/peer", 0) == 0)
            return redirect_response(mhd, con, &app.peer, url + 5);
        int go_on = con_init_postprocessor(mhd, con);
        remember(con);
        return go_on ? MHD_YES : error_response(mhd, con);
    }
    if (*upload_data_size != 0) {
        size_t n = *upload_data_size;
        *upload_data_size = 0;
        if (con->status != 0)
            return MHD_YES;
        if (con->content == CONTENT_JSON)
            strbuf_ncat(con->json_args, upload_data, n);
        else if (con->content == CONTENT_FORM_DATA)
            return con->pp != nullptr ? MHD_post_process(con->pp, upload_data, n) : error_response(mhd, con);
        return MHD_YES;
    }
    if (con->content == CONTENT_JSON && strbuf_len(con->json_args) > 0)
        con->iter_json(con);
    if (con->type == HTTP_CON_GET)
        MHD_get_connection_values(mhd, MHD_GET_ARGUMENT_KIND, con->iter_get, con);
    if (path.rfind("/fail/", 0) == 0) {
        con_set_err_code(con, atoi(path.c_str() + 6));
        const char *message = MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "X-Message");
        if (message != nullptr)
            con_set_error(con, con->status, "%s", message);
        return error_response(mhd, con);
    }
    if (path == "/slow")
        return slow(mhd, con);
    if (path == "/file" && con->status == 0) {
        const char csv[] = "a,b\n";
        struct MHD_Response *resp = MHD_create_response_from_buffer(strlen(csv), (void *)csv, MHD_RESPMEM_MUST_COPY);
        resp_set_attachment_headers(mhd, resp, "list.csv", HDR_ATTACHMENT_CSV);
        enum MHD_Result r = MHD_queue_response(mhd, EOK, resp);
        MHD_destroy_response(resp);
        return r;
    }
    return con->status != 0 ? error_response(mhd, con) : okay_response(mhd, con);
}

const std::string OKAY_BODY = "{\r\n  \"code\" : 200,\r\n  \"error\" : null\r\n}";

std::string error_body(int code, const std::string &message) {
    return "{\r\n  \"code\" : " + std::to_string(code) + ",\r\n  \"error\" : \"" + message + "\"\r\n}";
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}

/* Settings that free their lists. */
struct Conf {
    struct http_conf c = {};
    explicit Conf(int port, const char *host = "127.0.0.1") {
        snprintf(c.addr.host, sizeof(c.addr.host), "%s", host);
        c.addr.port = port;
    }
    ~Conf() { http_conf_clear(&c); }
    Conf &black(const char *text) {
        strbuf_destroy(c.ip_blacklist);
        c.ip_blacklist = text ? strbuf_init(text) : nullptr;
        return *this;
    }
    Conf &white(const char *text) {
        strbuf_destroy(c.ip_whitelist);
        c.ip_whitelist = text ? strbuf_init(text) : nullptr;
        return *this;
    }
    const struct http_conf *get() const { return &c; }
};

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init(DEBUG);
        log_set_stderr(0);
        ASSERT_EQ(log_set_file(logfile.c_str()), 0);
        {
            std::lock_guard lock(app.mu);
            app.seen.clear();
            app.slow_entered = 0;
            app.running_seen_by_slow.clear();
        }
        app.requests_freed = 0;
    }

    void TearDown() override {
        http_server_shutdown(server);
        app.server = nullptr;
        app_cfg_destroy();
        log_close_file();
    }

    /* Loads a configuration file naming the TLS files (empty: left out). */
    void configure(const std::string &key, const std::string &cert) {
        app_cfg_destroy();
        std::string text = "server_name test\n";
        if (!key.empty())
            text += "key_pem_path " + key + "\n";
        if (!cert.empty())
            text += "cert_pem_path " + cert + "\n";
        harness::write_file(conf_path, text);
        ASSERT_EQ(app_cfg_read(conf_path.c_str(), 1), 0);
    }

    void make(const Conf &cfg) {
        http_server_shutdown(server);
        server = http_server_init(cfg.get(), on_connection, test_access, on_cleanup);
        app.server = server;
    }

    int start(const Conf &cfg) {
        make(cfg);
        return http_server_run(server);
    }

    std::string url(const std::string &path, int on_port = 0) const {
        return "http://127.0.0.1:" + std::to_string(on_port ? on_port : port) + path;
    }

    HttpReply get_from(const std::string &from, int on_port = 0) {
        HttpRequest req;
        req.url = url("/ok", on_port);
        req.from = from;
        return http_request(req);
    }

    bool serves(int on_port = 0) { return harness::http_get(url("/ok", on_port)).code == CURLE_OK; }

    std::string log() { return harness::read_file(logfile); }

    harness::TempDir dir;
    std::string logfile = dir / "http.log";
    std::string conf_path = dir / "halvesta.conf";
    int port = harness::free_tcp_port();
    HTTPServer *server = nullptr;
};

/* ---- lifecycle ---- */

TEST_F(HttpTest, RunServesRefusesSecondRunAndStops) {
    Conf cfg(port);
    ASSERT_EQ(start(cfg), 0);
    EXPECT_EQ(http_server_is_running(server), 1);
    EXPECT_NE(log().find("Started HTTP server on 127.0.0.1:" + std::to_string(port)), std::string::npos);

    HttpReply r = harness::http_get(url("/ok"));
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, OKAY_BODY);

    EXPECT_EQ(http_server_run(server), -1);
    EXPECT_NE(log().find("Server is already running!"), std::string::npos);
    EXPECT_EQ(http_server_is_running(server), 1);
    EXPECT_TRUE(serves());

    http_server_stop(server);
    EXPECT_EQ(http_server_is_running(server), 0);
    EXPECT_EQ(harness::http_get(url("/ok")).code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(count(log(), "HTTP server terminated"), 1u);
    http_server_stop(server);
    EXPECT_EQ(count(log(), "HTTP server terminated"), 1u) << "an offline server stops silently";

    ASSERT_EQ(http_server_run(server), 0);
    EXPECT_TRUE(serves());
}

TEST_F(HttpTest, ShortNumericHostAndZeroLimitsStart) {
    Conf cfg(port, "127.1");
    ASSERT_EQ(start(cfg), 0);
    EXPECT_TRUE(serves());
    EXPECT_NE(log().find("Started HTTP server on 127.1:" + std::to_string(port)), std::string::npos);
}

TEST_F(HttpTest, SettingsCheckRefusesToStart) {
    configure("", "");
    struct Case {
        std::function<void(Conf &)> change;
        std::string message;
    } cases[] = {
        {[](Conf &c) { c.c.addr.host[0] = '\0'; }, "Server bind address is not set!"},
        {[](Conf &c) { strcpy(c.c.addr.host, "localhost"); }, "Invalid bind address (localhost) set!"},
        {[](Conf &c) { memset(c.c.addr.host, '1', sizeof(c.c.addr.host)); },
         "Invalid bind address (1111111111111111) set!"},
        {[](Conf &c) { c.c.addr.port = 0; }, "Invalid bind port (0) set!"},
        {[](Conf &c) { c.c.addr.port = 65536; }, "Invalid bind port (65536) set!"},
        {[](Conf &c) { c.c.addr.use_ssl = 1; },
         "Cannot run server with SSL enabled: path to server key file is not set. Provide correct "
         "path in '" + conf_path + "' and restart the program."},
        {[](Conf &c) { c.black("127.0.0.2").white("127.0.0.1"); },
         "Cannot set IP blacklist and IP whitelist at the same time!"},
        {[](Conf &c) { c.c.con_limit = -1; }, "Invalid connection limit value (-1) set!"},
        {[](Conf &c) { c.c.per_ip_con_limit = -2; }, "Invalid per IP connection limit value (-2) set!"},
        {[](Conf &c) { c.c.con_timeout = -3; }, "Invalid connection timeout value (-3) set!"},
        {[](Conf &c) { c.black("127.0.0.2, 10.0.0.1"); },
         "Couldn't compile IP blacklist from '127.0.0.2, 10.0.0.1'!"},
        {[](Conf &c) { c.white("*"); }, "Couldn't compile IP whitelist from '*'!"},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.message);
        Conf cfg(port);
        tc.change(cfg);
        EXPECT_EQ(start(cfg), -1);
        EXPECT_EQ(http_server_is_running(server), 0);
        EXPECT_NE(log().find("[errno 0: None] Couldn't start HTTP server: " + tc.message), std::string::npos);
    }
    EXPECT_FALSE(serves());
}

TEST_F(HttpTest, TlsWithoutCertificatePathNamesTheConfigurationFile) {
    configure(dir / "missing.key", "");
    Conf cfg(port);
    cfg.c.addr.use_ssl = 1;
    EXPECT_EQ(start(cfg), -1);
    EXPECT_NE(log().find("Couldn't start HTTP server: Cannot run server with SSL enabled: path to server "
                         "certificate is not set. Provide correct path in '" + conf_path +
                         "' and restart the program."),
              std::string::npos);
}

TEST_F(HttpTest, UnreadableTlsFilesFailTheStart) {
    harness::TlsFiles tls = harness::make_self_signed(dir.path());
    Conf cfg(port);
    cfg.c.addr.use_ssl = 1;

    configure(dir / "missing.key", tls.cert);
    EXPECT_EQ(start(cfg), -1);
    EXPECT_NE(log().find("Couldn't start HTTP server: Failed to read server key from '" + (dir / "missing.key") + "'!"),
              std::string::npos);

    configure(tls.key, dir / "missing.crt");
    EXPECT_EQ(start(cfg), -1);
    EXPECT_NE(log().find("Couldn't start HTTP server: Failed to read server certificate from '" +
                         (dir / "missing.crt") + "'!"),
              std::string::npos);
}

TEST_F(HttpTest, BusyPortFailsAndStopOfFailedServerGoesOffline) {
    Conf cfg(port);
    HTTPServer *first = http_server_init(cfg.get(), on_connection, test_access, on_cleanup);
    ASSERT_EQ(http_server_run(first), 0);

    EXPECT_EQ(start(cfg), -1);
    std::string line = "[errno " + std::to_string(EADDRINUSE) + ": " + strerror(EADDRINUSE) +
                       "] Couldn't start HTTP server: Failed to start MHD on 127.0.0.1:" + std::to_string(port) + "!";
    EXPECT_NE(log().find(line), std::string::npos) << log();
    EXPECT_EQ(http_server_is_running(server), 0);

    http_server_stop(server);
    EXPECT_EQ(count(log(), "HTTP server terminated"), 1u) << "a failed server is stopped into offline";
    http_server_stop(server);
    EXPECT_EQ(count(log(), "HTTP server terminated"), 1u);

    EXPECT_TRUE(serves()) << "the first server is untouched";
    http_server_shutdown(first);
}

TEST_F(HttpTest, ShutdownInEveryState) {
    Conf cfg(port);
    ASSERT_EQ(start(cfg), 0);
    http_server_shutdown(server);
    server = nullptr;
    EXPECT_FALSE(serves());
    EXPECT_EQ(count(log(), "HTTP server terminated"), 1u);

    make(cfg); // offline, never run
    http_server_shutdown(server);
    server = nullptr;
    Conf bad(0);
    make(bad);
    EXPECT_EQ(http_server_run(server), -1); // failed
    http_server_shutdown(server);
    server = nullptr;
    http_server_shutdown(nullptr);
}

/* ---- reload ---- */

TEST_F(HttpTest, ReloadWithSameSettingsChangesNothing) {
    Conf cfg(port);
    cfg.white("127.0.0.1");
    ASSERT_EQ(start(cfg), 0);
    Conf same(port);
    same.white("127.0.0.1");
    EXPECT_EQ(http_server_reload(server, same.get()), 0);
    EXPECT_EQ(count(log(), "HTTP server terminated"), 0u);
    EXPECT_EQ(log().find("Updated HTTP server firewall settings"), std::string::npos);
    EXPECT_TRUE(serves());
}

TEST_F(HttpTest, ReloadOfListsOnlyKeepsTheDaemonRunning) {
    Conf cfg(port);
    ASSERT_EQ(start(cfg), 0);
    EXPECT_EQ(get_from("127.0.0.2").code, CURLE_OK);

    Conf white(port);
    white.white("127.0.0.1");
    EXPECT_EQ(http_server_reload(server, white.get()), 0);
    EXPECT_NE(log().find("Updated HTTP server firewall settings"), std::string::npos);
    EXPECT_EQ(count(log(), "Started HTTP server"), 1u);
    EXPECT_EQ(count(log(), "HTTP server terminated"), 0u);
    EXPECT_EQ(get_from("127.0.0.1").code, CURLE_OK);
    EXPECT_NE(get_from("127.0.0.2").code, CURLE_OK);

    // Lists back to none: everybody again; NULL and "" are the same list.
    Conf open(port);
    open.black("");
    EXPECT_EQ(http_server_reload(server, open.get()), 0);
    EXPECT_EQ(get_from("127.0.0.2").code, CURLE_OK);
    EXPECT_EQ(count(log(), "Started HTTP server"), 1u);
}

TEST_F(HttpTest, ReloadOfPortRestartsAndStartsAStoppedServer) {
    Conf cfg(port);
    ASSERT_EQ(start(cfg), 0);
    int other = harness::free_tcp_port();
    Conf moved(other);
    EXPECT_EQ(http_server_reload(server, moved.get()), 0);
    EXPECT_FALSE(serves(port));
    EXPECT_TRUE(serves(other));
    EXPECT_EQ(count(log(), "HTTP server terminated"), 1u);
    EXPECT_EQ(count(log(), "Started HTTP server"), 2u);

    http_server_stop(server);
    Conf back(port);
    EXPECT_EQ(http_server_reload(server, back.get()), 0);
    EXPECT_TRUE(serves(port));

    Conf limits(port);
    limits.c.con_timeout = 30;
    EXPECT_EQ(http_server_reload(server, limits.get()), 0);
    EXPECT_EQ(count(log(), "Started HTTP server"), 4u);
}

TEST_F(HttpTest, InvalidListsStopTheServerAndValidOnesStartItAgain) {
    Conf cfg(port);
    cfg.white("127.0.0.1");
    ASSERT_EQ(start(cfg), 0);

    struct Case {
        const char *black, *white, *error;
    } cases[] = {
        {"127.0.0.2", "127.0.0.1",
         "Couldn't update HTTP server configuration: cannot set IP blacklist and IP whitelist at the same time!"},
        {"127.0.0.300", nullptr,
         "Couldn't update HTTP server configuration: failed to compile IP blacklist from '127.0.0.300'!"},
        {nullptr, "127.0.*.1",
         "Couldn't update HTTP server configuration: failed to compile IP whitelist from '127.0.*.1'!"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.error);
        Conf bad(port);
        bad.black(tc.black).white(tc.white);
        EXPECT_EQ(http_server_reload(server, bad.get()), -1);
        EXPECT_NE(log().find(tc.error), std::string::npos);
        EXPECT_EQ(http_server_is_running(server), 0);
        EXPECT_FALSE(serves());

        // The same settings as before the failure bring it back.
        Conf again(port);
        again.white("127.0.0.1");
        EXPECT_EQ(http_server_reload(server, again.get()), 0);
        EXPECT_EQ(http_server_is_running(server), 1);
        EXPECT_TRUE(serves());
    }

    // A fixed list that differs from the stored one brings it back too, with that list.
    Conf bad(port);
    bad.white("x");
    EXPECT_EQ(http_server_reload(server, bad.get()), -1);
    Conf fixed(port);
    fixed.black("127.0.0.1");
    EXPECT_EQ(http_server_reload(server, fixed.get()), 0);
    EXPECT_EQ(http_server_is_running(server), 1);
    EXPECT_NE(get_from("127.0.0.1").code, CURLE_OK);
    EXPECT_EQ(get_from("127.0.0.2").code, CURLE_OK);
}

TEST_F(HttpTest, ListsReloadAfterFailedStartStartsTheServer) {
    Conf cfg(port);
    cfg.white("127.0.0");
    EXPECT_EQ(start(cfg), -1);
    Conf fixed(port);
    fixed.white("127.0.0.*");
    EXPECT_EQ(http_server_reload(server, fixed.get()), 0);
    EXPECT_EQ(http_server_is_running(server), 1);
    EXPECT_EQ(get_from("127.0.0.2").code, CURLE_OK);
}

TEST_F(HttpTest, ListsReloadLeavesAServerTheOwnerStoppedStopped) {
    Conf cfg(port);
    ASSERT_EQ(start(cfg), 0);
    http_server_stop(server);

    Conf bad(port);
    bad.white("*");
    EXPECT_EQ(http_server_reload(server, bad.get()), -1);
    EXPECT_EQ(count(log(), "HTTP server terminated"), 1u);
    Conf good(port);
    good.white("127.0.0.1");
    EXPECT_EQ(http_server_reload(server, good.get()), 0);
    EXPECT_EQ(http_server_is_running(server), 0);
    EXPECT_FALSE(serves());

    // The stored lists are the new ones when it is started.
    ASSERT_EQ(http_server_run(server), 0);
    EXPECT_EQ(get_from("127.0.0.1").code, CURLE_OK);
    EXPECT_NE(get_from("127.0.0.2").code, CURLE_OK);
}

/* ---- stop with requests in flight ---- */

TEST_F(HttpTest, StopWhileRequestsInFlight) {
    Conf cfg(port);
    ASSERT_EQ(start(cfg), 0);
    const int n = 3;
    std::vector<std::thread> clients;
    for (int i = 0; i < n; i++)
        clients.emplace_back([this] { harness::http_get(url("/slow")); });
    {
        // All three are inside the handler at once: one thread per connection.
        std::unique_lock lock(app.mu);
        app.cv.wait(lock, [] { return app.slow_entered == n; });
    }
    http_server_stop(server);
    for (auto &t : clients)
        t.join();
    EXPECT_EQ(app.running_seen_by_slow, std::vector<int>(n, 0));
    EXPECT_EQ(app.requests_freed.load(), n) << "every request record is freed by the stop";
    EXPECT_EQ(http_server_is_running(server), 0);
}

/* ---- limits ---- */

TEST_F(HttpTest, PerAddressConnectionLimit) {
    Conf cfg(port);
    cfg.c.per_ip_con_limit = 1;
    ASSERT_EQ(start(cfg), 0);
    harness::IdleConnection held(port, "127.0.0.1");
    ASSERT_TRUE(held.connected());
    EXPECT_NE(get_from("127.0.0.1").code, CURLE_OK);
    EXPECT_EQ(get_from("127.0.0.2").code, CURLE_OK);
}

/* ---- firewall ---- */

TEST(HttpFirewall, ListSyntax) {
    struct Case {
        const char *text;
        bool valid;
    } cases[] = {
        {"192.168.1.10,10.0.0.1", true},
        {"192.168.1.10, 10.0.0.1", false},
        {"192.168.1.10,\t10.0.0.1", false},
        {",10.0.0.1,", true},
        {",,,", true},
        {"*", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1.2.3.4.", false},
        {"1..3.4", false},
        {"10.*.*.*", true},
        {"*.*.*.*", true},
        {"10.*.5.*", false},
        {"10.*.*.*,10.0.*.*", true},
        {"1.2.3.4*", false},
        {"1.2.3.**", false},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"256.1.1.1", false},
        {"1.2.3.1000", false},
        {"00.1.2.3", false},
        {"07.1.2.3", false},
        {"1.2.3.-1", false},
        {"a.b.c.d", false},
    };
    ip_list *fw = ip_list_create();
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.text);
        EXPECT_EQ(ip_list_init_whitelist(fw, tc.text), tc.valid ? 0 : -1);
        EXPECT_EQ(ip_list_init_blacklist(fw, tc.text), tc.valid ? 0 : -1);
    }
    ip_list_destroy(fw);
    ip_list_destroy(nullptr);
}

TEST(HttpFirewall, Matching) {
    struct Case {
        const char *patterns, *addr;
        bool matches;
    } cases[] = {
        {"10.*.*.*", "10.1.2.3", true},
        {"10.*.*.*", "11.1.2.3", false},
        {"10.*.*.*", "100.1.2.3", false},
        {"1.2.3.4", "1.2.3.4", true},
        {"1.2.3.4", "1.2.3.40", false},
        {"1.2.3.40", "1.2.3.4", false},
        {"1.2.3.*", "1.2.3.99", true},
        {"1.2.3.*", "1.2.30.4", false},
        {"*.*.*.*", "8.8.8.8", true},
        {",9.9.9.9,,1.2.3.4,", "1.2.3.4", true},
        {",9.9.9.9,,1.2.3.4,", "9.9.9.9", true},
        {",9.9.9.9,,1.2.3.4,", "9.9.9.8", false},
    };
    ip_list *fw = ip_list_create();
    EXPECT_EQ(ip_allowed(fw, "1.2.3.4"), 1) << "a new firewall admits everyone";
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.patterns) + " ~ " + tc.addr);
        ASSERT_EQ(ip_list_init_whitelist(fw, tc.patterns), 0);
        EXPECT_EQ(ip_allowed(fw, tc.addr), tc.matches ? 1 : 0);
        ASSERT_EQ(ip_list_init_blacklist(fw, tc.patterns), 0);
        EXPECT_EQ(ip_allowed(fw, tc.addr), tc.matches ? 0 : 1);
    }
    ASSERT_EQ(ip_list_init_whitelist(fw, ""), 0);
    EXPECT_EQ(ip_allowed(fw, "1.2.3.4"), 0) << "an empty whitelist admits nobody";
    ASSERT_EQ(ip_list_init_blacklist(fw, ""), 0);
    EXPECT_EQ(ip_allowed(fw, "1.2.3.4"), 1);
    ip_list_clear(fw);
    EXPECT_EQ(ip_allowed(fw, "1.2.3.4"), 1);

    // Long lists grow the pattern block several times.
    std::string many;
    for (int i = 0; i < 600; i++)
        many += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ",";
    ASSERT_EQ(ip_list_init_whitelist(fw, many.c_str()), 0);
    EXPECT_EQ(ip_allowed(fw, "10.0.0.0"), 1);
    EXPECT_EQ(ip_allowed(fw, "10.0.2.87"), 1);
    EXPECT_EQ(ip_allowed(fw, "10.0.2.88"), 0);
    ip_list_destroy(fw);
}

TEST(HttpFirewall, FailedCompileKeepsThePreviousList) {
    ip_list *fw = ip_list_create();
    ASSERT_EQ(ip_list_init_whitelist(fw, "10.*.*.*"), 0);
    EXPECT_EQ(ip_list_init_blacklist(fw, "10.0.0.1,bad"), -1);
    EXPECT_EQ(ip_allowed(fw, "10.1.2.3"), 1);
    EXPECT_EQ(ip_allowed(fw, "11.1.2.3"), 0);
    ip_list_destroy(fw);
}

TEST_F(HttpTest, InvalidItemIsReportedWithItsIndex) {
    ip_list *fw = ip_list_create();
    EXPECT_EQ(ip_list_init_blacklist(fw, ",10.0.0.1,,1.2.3,4.4.4.4"), -1);
    EXPECT_EQ(ip_list_init_whitelist(fw, "*"), -1);
    ip_list_destroy(fw);
    std::string out = log();
    EXPECT_NE(out.find("Invalid element 1 ('1.2.3') in IP address pattern"), std::string::npos) << out;
    EXPECT_NE(out.find("Invalid element 0 ('*') in IP address pattern"), std::string::npos);
}

TEST_F(HttpTest, AdmissionCallback) {
    auto addr = [](const char *text) {
        struct sockaddr_in in = {};
        in.sin_family = AF_INET;
        inet_pton(AF_INET, text, &in.sin_addr);
        return in;
    };
    ip_list *fw = ip_list_create();
    ASSERT_EQ(ip_list_init_whitelist(fw, "10.*.*.*"), 0);
    struct sockaddr_in a = addr("10.1.2.3"), b = addr("11.1.2.3");
    EXPECT_EQ(on_connection(fw, reinterpret_cast<sockaddr *>(&a), sizeof(a)), MHD_YES);
    EXPECT_EQ(on_connection(fw, reinterpret_cast<sockaddr *>(&b), sizeof(b)), MHD_NO);
    EXPECT_NE(log().find("HTTP Server: request from '11.1.2.3' was blocked"), std::string::npos);
    EXPECT_EQ(log().find("'10.1.2.3' was blocked"), std::string::npos);

    ASSERT_EQ(ip_list_init_blacklist(fw, "10.*.*.*"), 0);
    EXPECT_EQ(on_connection(fw, reinterpret_cast<sockaddr *>(&a), sizeof(a)), MHD_NO);
    EXPECT_EQ(on_connection(fw, reinterpret_cast<sockaddr *>(&b), sizeof(b)), MHD_YES);
    EXPECT_EQ(on_connection(nullptr, reinterpret_cast<sockaddr *>(&b), sizeof(b)), MHD_YES);
    ip_list_destroy(fw);
}

TEST_F(HttpTest, FirewallOnRealConnections) {
    struct Case {
        const char *black, *white;
        bool first, second; // 127.0.0.1, 127.0.0.2 admitted
    } cases[] = {
        {nullptr, "127.0.0.1", true, false},
        {"127.0.0.2", nullptr, true, false},
        {"127.0.0.1", nullptr, false, true},
        {nullptr, "127.0.0.*", true, true},
        {nullptr, "127.0.0.2", false, true},
        {nullptr, nullptr, true, true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.black ? tc.black : "-") + " / " + (tc.white ? tc.white : "-"));
        Conf cfg(port);
        cfg.black(tc.black).white(tc.white);
        ASSERT_EQ(start(cfg), 0);
        EXPECT_EQ(get_from("127.0.0.1").code == CURLE_OK, tc.first);
        EXPECT_EQ(get_from("127.0.0.2").code == CURLE_OK, tc.second);
        http_server_stop(server);
    }
    EXPECT_NE(log().find("HTTP Server: request from '127.0.0.2' was blocked"), std::string::npos);
}

/* ---- answers ---- */

class HttpAnswers : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        Conf cfg(port);
        ASSERT_EQ(start(cfg), 0);
    }

    HttpReply send(const std::string &method, const std::string &path, std::vector<std::string> headers = {},
                   const std::string &body = "", bool send_body = false) {
        HttpRequest req;
        req.method = method;
        req.url = url(path);
        req.headers = std::move(headers);
        req.body = body;
        req.send_body = send_body;
        HttpReply r = http_request(req);
        EXPECT_EQ(r.code, CURLE_OK) << r.error;
        return r;
    }
};

TEST_F(HttpAnswers, ErrorBodiesAndDefaultTexts) {
    struct Case {
        int asked;
        const char *message; // X-Message, or none
        int sent;
        std::string text;
    } cases[] = {
        {400, nullptr, 400, "Bad Request"},
        {401, nullptr, 401, "Unauthorized"},
        {403, nullptr, 403, "Forbidden"},
        {404, nullptr, 404, "Page Not Found"},
        {501, nullptr, 501, "Not Implemented"},
        {500, nullptr, 500, "Internal Server Error"},
        {418, nullptr, 500, "Internal Server Error"},
        {0, nullptr, 500, "Internal Server Error"},
        {409, "Switch 'a' already exists", 409, "Switch 'a' already exists"},
        {404, "Server Not Found", 404, "Server Not Found"},
        {0, "no status given", 500, "no status given"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.asked);
        std::vector<std::string> headers;
        if (tc.message)
            headers.push_back(std::string("X-Message: ") + tc.message);
        HttpReply r = send("GET", "/fail/" + std::to_string(tc.asked), headers);
        EXPECT_EQ(r.status, tc.sent);
        EXPECT_EQ(r.body, error_body(tc.sent, tc.text));
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_FALSE(r.has_header("Access-Control-Allow-Origin"));
    }
    EXPECT_NE(log().find("finished with error 404 - 'Page Not Found'"), std::string::npos);
}

TEST_F(HttpAnswers, ClientTextIsEscapedInJson) {
    // The argument name arrives decoded: a"b\<LF>c<TAB><0x01>
    HttpReply r = send("GET", "/ok?a%22b%5C%0Ac%09%01=1");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, error_body(400, "Unrecognized parameter 'a\\\"b\\\\\\nc\\t\\u0001'"));

    StrBuf *out = strbuf_create();
    json_escape_append(out, "plain \xc3\xa9 text", 0);
    json_escape_append(out, "\"\\\b\f\r\x1f", 0);
    json_escape_append(out, "ab", 1);
    json_escape_append(out, nullptr, 0);
    EXPECT_STREQ(strbuf_cstr(out), "plain \xc3\xa9 text\\\"\\\\\\b\\f\\r\\u001fa");
    strbuf_destroy(out);
}

TEST_F(HttpAnswers, SuccessBodyAndCorsHeaders) {
    HttpReply plain = send("GET", "/ok");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, OKAY_BODY);
    EXPECT_EQ(plain.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(plain.has_header("Access-Control-Allow-Origin"));
    EXPECT_FALSE(plain.has_header("Access-Control-Allow-Methods"));

    for (const char *origin : {"Origin: https://example.org", "Origin: x"}) {
        HttpReply r = send("GET", "/ok", {origin});
        EXPECT_EQ(r.body, OKAY_BODY);
        std::vector<std::pair<std::string, std::string>> ours;
        for (const auto &h : r.headers)
            if (h.first.rfind("Access-Control", 0) == 0 || h.first == "Content-Type")
                ours.push_back(h);
        std::vector<std::pair<std::string, std::string>> expected = {
            {"Access-Control-Allow-Origin", "*"},
            {"Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS"},
            {"Access-Control-Allow-Headers", "Content-Type"},
            {"Content-Type", "application/json; charset=utf-8"},
        };
        EXPECT_EQ(ours, expected);
    }
    EXPECT_NE(log().find("finished successfully"), std::string::npos);
}

TEST_F(HttpAnswers, AttachmentHeaders) {
    HttpReply r = send("GET", "/file", {"Origin: o"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "a,b\n");
    EXPECT_EQ(r.header("Content-Type"), "text/csv");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=list.csv");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(send("GET", "/file").has_header("Access-Control-Allow-Origin"));
}

TEST_F(HttpTest, HeaderMacros) {
    Connection con = {};
    con.log_id = 77;
    dump_request(&con, "GET", "/x");
    dump_response(&con, "");
    dump_response(&con, "took %d steps", 3);
    dump_log("plain %s", "line");
    con_set_err_code(&con, ENOT_FOUND);
    EXPECT_EQ(con.status, 404);
    con_set_error(&con, EBAD_REQUEST, "Required parameter '%s' is missing", "name");
    con_set_error(&con, EBAD_REQUEST, "Empty parameter '%s'", "cdr_dir");
    EXPECT_EQ(con.status, 400);
    EXPECT_STREQ(con.error, "Empty parameter 'cdr_dir'") << "a later error replaces the earlier text";
    Connection *none = nullptr;
    con_set_err_code(none, 500);
    con_set_error(none, 500, "%s", "ignored");
    EXPECT_STREQ(json_bool(2), "true");
    EXPECT_STREQ(json_bool(0), "false");
    free(con.error);

    std::string out = log();
    EXPECT_NE(out.find("GET request (77) to url '/x'"), std::string::npos);
    EXPECT_NE(out.find("Request (77) finished successfully"), std::string::npos);
    EXPECT_NE(out.find("Request (77): took 3 steps"), std::string::npos);
    EXPECT_NE(out.find("plain line"), std::string::npos);
}

TEST_F(HttpAnswers, Preflight) {
    HttpReply with = send("OPTIONS", "/anything", {"Origin: https://example.org"});
    EXPECT_EQ(with.status, 200);
    EXPECT_EQ(with.body, "");
    EXPECT_FALSE(with.has_header("Content-Type"));
    EXPECT_EQ(with.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(with.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
    EXPECT_EQ(with.header("Access-Control-Allow-Headers"), "Content-Type");

    HttpReply without = send("OPTIONS", "/anything");
    EXPECT_EQ(without.status, 200);
    EXPECT_FALSE(without.has_header("Access-Control-Allow-Origin"));
    EXPECT_TRUE(app.seen.empty()) << "no record is made for a pre-flight";
}

TEST_F(HttpAnswers, RedirectToPeer) {
    app.peer = {};
    strcpy(app.peer.host, "127.0.0.1");
    app.peer.port = 8443;
    app.peer.use_ssl = 1;
    const std::string peer = "https://127.0.0.1:8443";
    struct Case {
        std::string path, location;
    } cases[] = {
        {"/peer/status?a=1&b", peer + "/status?a=1&b"},
        {"/peer/status?a=%41", peer + "/status?a=A"},
        {"/peer/status?=skipped&b=&c=2", peer + "/status?b&c=2"},
        {"/peer/x/reload?v=%26%3D%23%20%0D%0A&k%20y=1", peer + "/x/reload?v=%26%3D%23%20%0D%0A&k%20y=1"},
        {"/peer/a%20b/c%0D%0Ad", peer + "/a%20b/c%0D%0Ad"},
        {"/peer", peer},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.path);
        HttpReply r = send("POST", tc.path);
        EXPECT_EQ(r.status, 307);
        EXPECT_EQ(r.header("Location"), tc.location);
        EXPECT_FALSE(r.has_header("Content-Type"));
        EXPECT_EQ(r.body, "");
        EXPECT_FALSE(r.has_header("Access-Control-Allow-Origin"));
    }
    EXPECT_NE(log().find("): redirected to '" + peer + "/status?a=1&b'"), std::string::npos);

    app.peer.use_ssl = 0;
    app.peer.port = 33500;
    HttpReply r = send("GET", "/peer/status", {"Origin: o"});
    EXPECT_EQ(r.header("Location"), "http://127.0.0.1:33500/status");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
}

TEST_F(HttpAnswers, MethodAndContentKinds) {
    struct Case {
        const char *method;
        const char *content_type; // nullptr: no header at all
        const char *body;
        http_con_type type;
        http_content_type content;
        bool has_pp;
        int status;
    } cases[] = {
        {"GET", nullptr, "", HTTP_CON_GET, CONTENT_FORM_DATA, false, 200},
        {"POST", "application/json; charset=utf-8", "{}", HTTP_CON_POST, CONTENT_JSON, false, 200},
        {"POST", "application/json", "", HTTP_CON_POST, CONTENT_JSON, false, 200},
        {"POST", "application/x-www-form-urlencoded", "a=", HTTP_CON_POST, CONTENT_FORM_DATA, true, 200},
        {"POST", "application/x-www-form-urlencoded; charset=UTF-8", "", HTTP_CON_POST, CONTENT_INVALID, false, 400},
        {"GET", "application/x-www-form-urlencoded; charset=UTF-8", "", HTTP_CON_GET, CONTENT_INVALID, false, 200},
        {"POST", nullptr, "", HTTP_CON_POST, CONTENT_FORM_DATA, false, 200},
        {"POST", "multipart/form-data", "", HTTP_CON_POST, CONTENT_FORM_DATA, false, 200},
        {"POST", "multipart/form-data; boundary=xyz", "", HTTP_CON_POST, CONTENT_INVALID, false, 400},
        {"POST", "text/plain", "x", HTTP_CON_POST, CONTENT_INVALID, false, 400},
        {"POST", "Application/JSON", "{}", HTTP_CON_POST, CONTENT_INVALID, false, 400},
        {"DELETE", nullptr, "", HTTP_CON_DELETE, CONTENT_FORM_DATA, false, 200},
        {"get", nullptr, "", HTTP_CON_INVALID, CONTENT_FORM_DATA, false, 200},
        {"PUT", nullptr, "", HTTP_CON_INVALID, CONTENT_FORM_DATA, false, 200},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.method) + " " + (tc.content_type ? tc.content_type : "(none)"));
        app.seen.clear();
        std::vector<std::string> headers = {tc.content_type ? std::string("Content-Type: ") + tc.content_type
                                                            : std::string("Content-Type:")};
        HttpReply r = send(tc.method, "/ok", headers, tc.body, strcmp(tc.method, "POST") == 0);
        EXPECT_EQ(r.status, tc.status);
        if (tc.status == 400) {
            EXPECT_EQ(r.body, error_body(400, "Invalid content type: expecting JSON object or urlencoded array"));
        }
        ASSERT_EQ(app.seen.size(), 1u);
        EXPECT_EQ(app.seen[0].type, tc.type);
        EXPECT_EQ(app.seen[0].content, tc.content);
        EXPECT_EQ(app.seen[0].has_pp, tc.has_pp);
    }
}

TEST_F(HttpAnswers, ArgumentsRefusedWhereNoneAreTaken) {
    const std::string json = "Content-Type: application/json", form = "Content-Type: application/x-www-form-urlencoded";
    struct Case {
        const char *method;
        std::string path, content_type, body;
        int status;
        std::string error;
    } cases[] = {
        {"GET", "/ok?x", "", "", 200, ""},
        {"GET", "/ok?x=", "", "", 200, ""},
        {"GET", "/ok?x=1", "", "", 400, "Unrecognized parameter 'x'"},
        {"GET", "/ok?y&x=1&z=2", "", "", 400, "Unrecognized parameter 'x'"},
        {"POST", "/ok", form, "a=", 200, ""},
        {"POST", "/ok", form, "a=&b=", 200, ""},
        {"POST", "/ok", form, "a=1", 400, "Unrecognized parameter 'a'"},
        {"POST", "/ok", form, "a=&b=2&c=3", 400, "Unrecognized parameter 'b'"},
        {"POST", "/ok", json, "{}", 200, ""},
        {"POST", "/ok", json, " { } ", 200, ""},
        {"POST", "/ok", json, "", 200, ""},
        {"POST", "/ok", json, "[]", 400, "Malformed JSON object"},
        {"POST", "/ok", json, "{", 400, "Malformed JSON object"},
        {"POST", "/ok", json, "\"text\"", 400, "Malformed JSON object"},
        {"POST", "/ok", json, "{\"a\":1}", 400, "Unrecognized parameter 'a'"},
        {"POST", "/ok", json, "{\"name\":\"x\",\"b\":2}", 400, "Unrecognized parameter 'name'"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.path + " " + tc.body);
        std::vector<std::string> headers;
        if (!tc.content_type.empty())
            headers.push_back(tc.content_type);
        HttpReply r = send(tc.method, tc.path, headers, tc.body, strcmp(tc.method, "POST") == 0);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(r.body, tc.status == 200 ? OKAY_BODY : error_body(tc.status, tc.error));
    }
}

/* ---- HTTPS ---- */

TEST_F(HttpTest, HttpsWithSelfSignedCertificate) {
    harness::TlsFiles tls = harness::make_self_signed(dir.path());
    configure(tls.key, tls.cert);
    Conf cfg(port);
    cfg.c.addr.use_ssl = 1;
    ASSERT_EQ(start(cfg), 0);

    HttpRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(port) + "/ok";
    req.cainfo = tls.cert;
    HttpReply r = http_request(req);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, OKAY_BODY);
    EXPECT_NE(harness::http_get(url("/ok")).code, CURLE_OK) << "plain HTTP on the TLS port";

    // A restart reads the files again: a new certificate is served on the new port.
    std::string old_cert = harness::read_file(tls.cert);
    harness::TlsFiles fresh = harness::make_self_signed(dir.path(), "fresh");
    harness::write_file(tls.key, harness::read_file(fresh.key));
    harness::write_file(tls.cert, harness::read_file(fresh.cert));
    harness::write_file(dir / "old.crt", old_cert);
    int other = harness::free_tcp_port();
    Conf moved(other);
    moved.c.addr.use_ssl = 1;
    ASSERT_EQ(http_server_reload(server, moved.get()), 0);
    req.url = "https://127.0.0.1:" + std::to_string(other) + "/ok";
    req.cainfo = fresh.cert;
    EXPECT_EQ(http_request(req).code, CURLE_OK);
    req.cainfo = dir / "old.crt";
    EXPECT_NE(http_request(req).code, CURLE_OK);

    // TLS off again: plain HTTP.
    Conf plain(other);
    ASSERT_EQ(http_server_reload(server, plain.get()), 0);
    EXPECT_TRUE(serves(other));
}

/* ---- broken preconditions ---- */

TEST(HttpDeathTest, NullArgumentsAreFatal) {
    log_init(INFO);
    struct http_conf cfg = {};
    struct Case {
        std::function<void()> call;
        const char *message;
    } cases[] = {
        {[] { http_server_init(nullptr, on_connection, test_access, on_cleanup); }, "Assertion \\(cfg != NULL\\) failed!"},
        {[&] { http_server_init(&cfg, nullptr, test_access, on_cleanup); },
         "Assertion \\(on_connection_cb != NULL\\) failed!"},
        {[&] { http_server_init(&cfg, on_connection, nullptr, on_cleanup); },
         "Assertion \\(on_access_cb != NULL\\) failed!"},
        {[&] { http_server_init(&cfg, on_connection, test_access, nullptr); },
         "Assertion \\(on_cleanup_cb != NULL\\) failed!"},
        {[] { http_server_run(nullptr); }, "Assertion \\(http != NULL\\) failed!"},
        {[] { http_server_stop(nullptr); }, "Assertion \\(http != NULL\\) failed!"},
        {[] { http_server_is_running(nullptr); }, "Assertion \\(http != NULL\\) failed!"},
        {[] { ip_allowed(nullptr, "1.2.3.4"); }, "Assertion \\(fw != NULL\\) failed!"},
        {[] { on_connection(nullptr, nullptr, 0); }, "Assertion \\(addr != NULL\\) failed!"},
        {[] { con_create(nullptr, "GET"); }, "Assertion \\(mhd != NULL\\) failed!"},
        {[] { con_init_postprocessor(nullptr, nullptr); }, "Assertion \\(con != NULL\\) failed!"},
        {[] { iterate_get_no_args(nullptr, MHD_GET_ARGUMENT_KIND, "k", "v"); }, "Assertion \\(con != NULL\\) failed!"},
        {[] { iterate_json_no_args(nullptr); }, "Assertion \\(con != NULL\\) failed!"},
        {[] { error_response(nullptr, nullptr); }, "Assertion \\(con != NULL\\) failed!"},
        {[] { okay_response(nullptr, nullptr); }, "Assertion \\(con != NULL\\) failed!"},
        {[] { redirect_response(nullptr, nullptr, nullptr, "/"); }, "Assertion \\(addr != NULL\\) failed!"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.message);
        EXPECT_EXIT(tc.call(), ::testing::ExitedWithCode(1), tc.message);
    }
}

} // namespace
