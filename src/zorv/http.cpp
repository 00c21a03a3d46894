/*
 * The HTTP control-server frame: server lifecycle, firewall, per-request record and the
 * shared answers. libmicrohttpd does the serving; this file decides what it is started with,
 * whom it admits and how the common answers look.
 *
 * Locking: `lifecycle` serialises run, stop, reload and shutdown; `mutex` guards the state,
 * the daemon handle and the settings copy and is never held while the library joins its
 * request threads, so a request that asks whether the server runs cannot block a stop.
 */
#define MODULE "HTTP Server"

#include "log.h"

#include "http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <jsmn.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "application.h"
#include "utils.h"
#include "xstring.h"

#define HTTP_DEFAULT_CON_LIMIT 1020
#define POST_BUFFER_SIZE 512
#define JSON_MAX_TOKENS 16384

struct ip_list {
    ip_list_type type = IP_LIST_EMPTY;
    char **list = nullptr; /* compiled patterns, each a heap copy of one item */
    long list_sz = 0;
    std::shared_mutex lock;
};

struct http_server {
    struct http_conf *cfg = nullptr; /* own copy of the current settings */
    ConHandler on_connection_cb = nullptr;
    AccHandler on_access_cb = nullptr;
    CleanupHandler on_cleanup_cb = nullptr;
    StrBuf *ssl_key = nullptr; /* PEM texts read at each start; empty without TLS */
    StrBuf *ssl_cert = nullptr;
    ip_list *fw = nullptr; /* one firewall for the server's whole life */
    http_server_status status = SERVER_OFFLINE;
    struct MHD_Daemon *daemon = nullptr;
    /* Stopped because new IP lists could not be applied: the next reload with valid lists
     * starts it again. */
    bool fw_stopped = false;
    std::mutex mutex;
    std::mutex lifecycle;
};

/* The redirect target under construction and how many query arguments it has. */
struct url_p {
    StrBuf *url;
    int n_args;
};

namespace {

/* ---- settings ---- */

struct http_conf *http_conf_dup(const struct http_conf *cfg) {
    auto *dup = static_cast<struct http_conf *>(calloc(1, sizeof(struct http_conf)));
    check_mem(dup);
    *dup = *cfg;
    dup->ip_blacklist = strbuf_dup(cfg->ip_blacklist);
    dup->ip_whitelist = strbuf_dup(cfg->ip_whitelist);
    return dup;
}

void http_conf_destroy(struct http_conf *cfg) {
    http_conf_clear(cfg);
    free(cfg);
}

/* The host text, which may fill its array without a terminator. */
std::string bind_host(const struct bindaddr &addr) {
    return std::string(addr.host, strnlen(addr.host, sizeof(addr.host)));
}

/* Empty when the settings can be started with, else the first complaint. */
std::string http_conf_valid(const struct http_conf *cfg) {
    std::string host = bind_host(cfg->addr);
    struct in_addr in;
    if (host.empty())
        return "Server bind address is not set!";
    if (host.size() >= sizeof(cfg->addr.host) || inet_aton(host.c_str(), &in) == 0)
        return str_format("Invalid bind address (%s) set!", host.c_str());
    if (cfg->addr.port <= 0 || cfg->addr.port > 65535)
        return str_format("Invalid bind port (%ld) set!", cfg->addr.port);
    if (cfg->addr.use_ssl && zstr(app_cfg_get_ssl_key()))
        return str_format("Cannot run server with SSL enabled: path to server key file is not set. "
                      "Provide correct path in '%s' and restart the program.",
                      cstr(app_cfg_get_conf_path()));
    if (cfg->addr.use_ssl && zstr(app_cfg_get_ssl_cert()))
        return str_format("Cannot run server with SSL enabled: path to server certificate is not "
                      "set. Provide correct path in '%s' and restart the program.",
                      cstr(app_cfg_get_conf_path()));
    if (strbuf_len(cfg->ip_blacklist) > 0 && strbuf_len(cfg->ip_whitelist) > 0)
        return "Cannot set IP blacklist and IP whitelist at the same time!";
    if (cfg->con_limit < 0)
        return str_format("Invalid connection limit value (%ld) set!", cfg->con_limit);
    if (cfg->per_ip_con_limit < 0)
        return str_format("Invalid per IP connection limit value (%ld) set!", cfg->per_ip_con_limit);
    if (cfg->con_timeout < 0)
        return str_format("Invalid connection timeout value (%ld) set!", cfg->con_timeout);
    return "";
}

/* ---- firewall ---- */

/* Four "."-separated sections, each 0..255 without leading zeros or "*", and nothing but
 * "*" after the first "*". */
bool ip_item_valid(std::string_view item) {
    int sections = 0;
    bool star = false;
    size_t pos = 0;
    for (;;) {
        size_t dot = item.find('.', pos);
        std::string_view sec = item.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
        if (++sections > 4)
            return false;
        if (sec == "*") {
            star = true;
        } else {
            if (star || sec.empty() || sec.size() > 3 || (sec.size() > 1 && sec[0] == '0'))
                return false;
            int value = 0;
            for (char c : sec) {
                if (c < '0' || c > '9')
                    return false;
                value = value * 10 + (c - '0');
            }
            if (value > 255)
                return false;
        }
        if (dot == std::string_view::npos)
            break;
        pos = dot + 1;
    }
    return sections == 4;
}

void ip_list_flush(char **list, long list_sz) {
    for (long i = 0; i < list_sz; i++)
        free(list[i]);
    free(list);
}

/* Compiles a comma list into heap copies of its items; 0, or -1 (nothing kept) at the first
 * invalid item. Empty items are skipped and not counted. */
int ip_list_from_string(const char *text, char ***out, long *out_sz) {
    void *block = nullptr;
    size_t used = 0, allocated = 0;
    std::string_view text_view(cstr(text));
    long index = 0;
    for (size_t start = 0; start <= text_view.size();) {
        size_t comma = text_view.find(',', start);
        if (comma == std::string_view::npos)
            comma = text_view.size();
        std::string_view item = text_view.substr(start, comma - start);
        start = comma + 1;
        if (item.empty())
            continue;
        if (!ip_item_valid(item)) {
            std::string shown(item);
            log_debug("Invalid element %ld ('%s') in IP address pattern", index, shown.c_str());
            ip_list_flush(static_cast<char **>(block), static_cast<long>(used));
            return -1;
        }
        auto *slot = static_cast<char **>(alloc_next(&block, &used, &allocated, sizeof(char *)));
        *slot = strndup(item.data(), item.size());
        check_mem(*slot);
        index++;
    }
    char **list = nullptr;
    if (used > 0) {
        char **buf = static_cast<char **>(realloc(block, used * sizeof(char *)));
        check_mem(buf);
        list = buf;
    } else {
        free(block);
    }
    *out = list;
    *out_sz = static_cast<long>(used);
    return 0;
}

/* A pattern matches when it equals the address up to the end of both or up to its "*". */
bool addr_in_list(char *const *list, long list_sz, const char *addr) {
    for (long i = 0; i < list_sz; i++) {
        const char *p = list[i], *a = addr;
        for (;; p++, a++) {
            if (*p == '*')
                return true;
            if (*p != *a)
                break;
            if (*p == '\0')
                return true;
        }
    }
    return false;
}

int ip_list_init(ip_list *fw, ip_list_type type, const char *text) {
    log_assert(fw != NULL);
    char **list = nullptr;
    long list_sz = 0;
    // Compile first, so that a bad list never leaves a half-built or emptied firewall.
    if (!zstr(text) && ip_list_from_string(text, &list, &list_sz) != 0)
        return -1;
    std::unique_lock lock(fw->lock);
    ip_list_flush(fw->list, fw->list_sz);
    fw->type = type;
    fw->list = list;
    fw->list_sz = list_sz;
    return 0;
}

/* ---- server ---- */

void wipe_key(HTTPServer *http) {
    if (http->ssl_key->str != nullptr)
        explicit_bzero(http->ssl_key->str, http->ssl_key->len);
    strbuf_clear(http->ssl_key);
}

/* Reads the PEM files, compiles the firewall and starts the library. Empty on success,
 * else the failure text; *saved_errno is the library's errno when it refused to start.
 * Called with the state mutex held. */
std::string start_daemon(HTTPServer *http, int *saved_errno) {
    const struct http_conf *cfg = http->cfg;
    std::string failure = http_conf_valid(cfg);
    if (!failure.empty())
        return failure;
    std::string host = bind_host(cfg->addr);

    if (!cfg->addr.use_ssl) {
        wipe_key(http);
        strbuf_clear(http->ssl_cert);
    } else {
        const char *key = app_cfg_get_ssl_key(), *cert = app_cfg_get_ssl_cert();
        if (strbuf_fread(http->ssl_key, key) != 0)
            return str_format("Failed to read server key from '%s'!", key);
        if (strbuf_fread(http->ssl_cert, cert) != 0)
            return str_format("Failed to read server certificate from '%s'!", cert);
    }

    const char *black = strbuf_cstr(cfg->ip_blacklist), *white = strbuf_cstr(cfg->ip_whitelist);
    if (*black != '\0') {
        if (ip_list_init_blacklist(http->fw, black) != 0)
            return str_format("Couldn't compile IP blacklist from '%s'!", black);
    } else if (*white != '\0') {
        if (ip_list_init_whitelist(http->fw, white) != 0)
            return str_format("Couldn't compile IP whitelist from '%s'!", white);
    } else {
        ip_list_clear(http->fw);
    }

    auto as_uint = [](long v) { return static_cast<intptr_t>(min(v, static_cast<long>(UINT_MAX))); };
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    inet_aton(host.c_str(), &sa.sin_addr);
    sa.sin_port = htons(static_cast<uint16_t>(cfg->addr.port));

    std::vector<struct MHD_OptionItem> options = {
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(http->on_cleanup_cb), nullptr},
        {MHD_OPTION_SOCK_ADDR, 0, &sa},
        {MHD_OPTION_CONNECTION_LIMIT, cfg->con_limit > 0 ? as_uint(cfg->con_limit) : HTTP_DEFAULT_CON_LIMIT,
         nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, as_uint(cfg->per_ip_con_limit), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, as_uint(cfg->con_timeout), nullptr},
    };
    // The library requires its own polling thread for thread-per-connection mode.
    unsigned int flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD;
    if (cfg->addr.use_ssl) {
        flags |= MHD_USE_TLS;
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(strbuf_cstr(http->ssl_key))});
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(strbuf_cstr(http->ssl_cert))});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});

    errno = 0;
    http->daemon = MHD_start_daemon(flags, static_cast<uint16_t>(cfg->addr.port), http->on_connection_cb,
                                    http->fw, http->on_access_cb, nullptr, MHD_OPTION_ARRAY,
                                    options.data(), MHD_OPTION_END);
    if (http->daemon == nullptr) {
        *saved_errno = errno;
        return str_format("Failed to start MHD on %s:%ld!", host.c_str(), cfg->addr.port);
    }
    log_info("Started HTTP server on %s:%ld", host.c_str(), cfg->addr.port);
    return "";
}

/* Both run steps take `lifecycle` in their callers. */
int run_locked(HTTPServer *http) {
    std::unique_lock lock(http->mutex);
    if (http->status == SERVER_ONLINE) {
        log_debug("Server is already running!");
        return -1;
    }
    if (http->status == SERVER_SHUTTING_DOWN) {
        log_debug("Cannot start server in shutdown state!");
        return -1;
    }
    http->fw_stopped = false;
    int saved_errno = 0;
    std::string failure = start_daemon(http, &saved_errno);
    if (failure.empty()) {
        http->status = SERVER_ONLINE;
        return 0;
    }
    http->status = SERVER_FAILED;
    wipe_key(http);
    lock.unlock();
    errno = saved_errno;
    log_err("Couldn't start HTTP server: %s", failure.c_str());
    return -1;
}

void stop_locked(HTTPServer *http) {
    struct MHD_Daemon *daemon;
    http_server_status was;
    {
        std::lock_guard lock(http->mutex);
        daemon = http->daemon;
        was = http->status;
        http->daemon = nullptr;
        http->status = SERVER_OFFLINE;
    }
    // Joins the request threads; they may still ask for the state meanwhile.
    if (daemon != nullptr)
        MHD_stop_daemon(daemon);
    {
        std::lock_guard lock(http->mutex);
        wipe_key(http);
    }
    if (was != SERVER_OFFLINE)
        log_info("HTTP server terminated");
}

void replace_cfg(HTTPServer *http, const struct http_conf *cfg) {
    struct http_conf *dup = http_conf_dup(cfg);
    http_conf_destroy(http->cfg);
    http->cfg = dup;
}

/* ---- per-request record ---- */

void con_destroy(Connection *con) {
    if (con == nullptr)
        return;
    if (con->pp != nullptr)
        MHD_destroy_post_processor(con->pp);
    if (con->req_destructor != nullptr && con->req != nullptr)
        con->req_destructor(con->req);
    strbuf_destroy(con->json_args);
    free(con->error);
    free(con);
}

/* Percent-encodes everything but the unreserved characters. */
std::string url_escape(std::string_view text) {
    if (text.empty())
        return "";
    char *escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    check_mem(escaped);
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

/* The (decoded) path encoded again segment by segment, its "/" kept. */
std::string url_escape_path(std::string_view path) {
    std::string out;
    for (;;) {
        size_t slash = path.find('/');
        out += url_escape(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        out += '/';
        path.remove_prefix(slash + 1);
    }
    return out;
}

enum MHD_Result url_append_args(void *cls, enum MHD_ValueKind, const char *key, const char *value) {
    auto *url_proto = static_cast<struct url_p *>(cls);
    log_assert(url_proto != NULL);
    if (zstr(key))
        return MHD_YES;
    std::string arg = (url_proto->n_args++ == 0 ? "?" : "&") + url_escape(key);
    if (!zstr(value))
        arg += "=" + url_escape(value);
    strbuf_cat(url_proto->url, arg.c_str());
    return MHD_YES;
}

struct response_deleter {
    void operator()(struct MHD_Response *r) const { MHD_destroy_response(r); }
};
using Response = std::unique_ptr<struct MHD_Response, response_deleter>;

Response make_response(std::string_view body) {
    struct MHD_Response *resp = MHD_create_response_from_buffer(
        body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    check_mem(resp);
    return Response(resp);
}

std::string json_escape(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

enum MHD_Result send_json(struct MHD_Connection *mhd, unsigned int status, const std::string &body) {
    Response resp = make_response(body);
    resp_set_headers(mhd, resp.get());
    return MHD_queue_response(mhd, status, resp.get());
}

} // namespace

/* ---- settings ---- */

void http_conf_clear(struct http_conf *cfg) {
    if (cfg == nullptr)
        return;
    strbuf_destroy(cfg->ip_blacklist);
    strbuf_destroy(cfg->ip_whitelist);
    memset(cfg, 0, sizeof(*cfg));
}

/* ---- firewall ---- */

ip_list *ip_list_create(void) {
    ip_list *fw = new (std::nothrow) ip_list();
    check_mem(fw);
    return fw;
}

int ip_list_init_blacklist(ip_list *fw, const char *text) { return ip_list_init(fw, IP_BLACKLIST, text); }

int ip_list_init_whitelist(ip_list *fw, const char *text) { return ip_list_init(fw, IP_WHITELIST, text); }

void ip_list_clear(ip_list *fw) {
    log_assert(fw != NULL);
    std::unique_lock lock(fw->lock);
    ip_list_flush(fw->list, fw->list_sz);
    fw->list = nullptr;
    fw->list_sz = 0;
    fw->type = IP_LIST_EMPTY;
}

void ip_list_destroy(ip_list *fw) {
    if (fw == nullptr)
        return;
    ip_list_flush(fw->list, fw->list_sz);
    delete fw;
}

int ip_allowed(ip_list *fw, const char *addr) {
    log_assert(fw != NULL);
    std::shared_lock lock(fw->lock);
    switch (fw->type) {
    case IP_BLACKLIST:
        return !addr_in_list(fw->list, fw->list_sz, cstr(addr));
    case IP_WHITELIST:
        return addr_in_list(fw->list, fw->list_sz, cstr(addr));
    default:
        return 1;
    }
}

enum MHD_Result on_connection(void *arg, const struct sockaddr *addr, socklen_t len) {
    log_assert(addr != NULL);
    auto *fw = static_cast<ip_list *>(arg);
    if (fw == nullptr)
        return MHD_YES;
    char text[INET_ADDRSTRLEN] = "";
    if (addr->sa_family == AF_INET && len >= sizeof(struct sockaddr_in)) {
        struct sockaddr_in in;
        memcpy(&in, addr, sizeof(in));
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
    }
    if (ip_allowed(fw, text))
        return MHD_YES;
    log_debug("HTTP Server: request from '%s' was blocked", text);
    return MHD_NO;
}

/* ---- server ---- */

HTTPServer *http_server_init(const struct http_conf *cfg, ConHandler on_connection_cb,
                             AccHandler on_access_cb, CleanupHandler on_cleanup_cb) {
    log_assert(cfg != NULL);
    log_assert(on_connection_cb != NULL);
    log_assert(on_access_cb != NULL);
    log_assert(on_cleanup_cb != NULL);
    HTTPServer *http = new (std::nothrow) HTTPServer();
    check_mem(http);
    http->cfg = http_conf_dup(cfg);
    http->on_connection_cb = on_connection_cb;
    http->on_access_cb = on_access_cb;
    http->on_cleanup_cb = on_cleanup_cb;
    http->ssl_key = strbuf_create();
    http->ssl_cert = strbuf_create();
    http->fw = ip_list_create();
    return http;
}

int http_server_run(HTTPServer *http) {
    log_assert(http != NULL);
    std::lock_guard life(http->lifecycle);
    return run_locked(http);
}

void http_server_stop(HTTPServer *http) {
    log_assert(http != NULL);
    std::lock_guard life(http->lifecycle);
    {
        std::lock_guard lock(http->mutex);
        http->fw_stopped = false;
    }
    stop_locked(http);
}

int http_server_reload(HTTPServer *http, const struct http_conf *cfg) {
    log_assert(http != NULL);
    log_assert(cfg != NULL);
    std::lock_guard life(http->lifecycle);
    std::unique_lock lock(http->mutex);
    const struct http_conf *cur = http->cfg;
    bool lists_changed = strbuf_compare(cfg->ip_blacklist, cur->ip_blacklist) != 0 ||
                         strbuf_compare(cfg->ip_whitelist, cur->ip_whitelist) != 0;
    bool restart = bind_host(cfg->addr) != bind_host(cur->addr) || cfg->addr.port != cur->addr.port ||
                   cfg->con_limit != cur->con_limit || cfg->per_ip_con_limit != cur->per_ip_con_limit ||
                   cfg->con_timeout != cur->con_timeout || cfg->addr.use_ssl != cur->addr.use_ssl;
    // A server that new lists stopped, or whose start failed, is brought back by lists that
    // can be applied; run compiles them and reports them when they cannot.
    bool resume = !restart && http->status != SERVER_ONLINE &&
                  (http->fw_stopped || (lists_changed && http->status == SERVER_FAILED));

    if (restart || resume) {
        lock.unlock();
        if (restart)
            stop_locked(http);
        lock.lock();
        replace_cfg(http, cfg);
        lock.unlock();
        return run_locked(http);
    }
    if (!lists_changed)
        return 0;

    const char *black = strbuf_cstr(cfg->ip_blacklist), *white = strbuf_cstr(cfg->ip_whitelist);
    std::string failure;
    if (*black != '\0' && *white != '\0') {
        failure = "cannot set IP blacklist and IP whitelist at the same time!";
    } else if (*black != '\0') {
        if (ip_list_init_blacklist(http->fw, black) != 0)
            failure = str_format("failed to compile IP blacklist from '%s'!", black);
    } else if (*white != '\0') {
        if (ip_list_init_whitelist(http->fw, white) != 0)
            failure = str_format("failed to compile IP whitelist from '%s'!", white);
    } else {
        ip_list_clear(http->fw);
    }
    if (failure.empty()) {
        replace_cfg(http, cfg);
        log_debug("Updated HTTP server firewall settings");
        return 0;
    }
    errno = 0;
    log_err("Couldn't update HTTP server configuration: %s", failure.c_str());
    bool was_wanted = http->status == SERVER_ONLINE || http->status == SERVER_FAILED;
    lock.unlock();
    stop_locked(http);
    lock.lock();
    http->fw_stopped = was_wanted;
    return -1;
}

int http_server_is_running(HTTPServer *http) {
    log_assert(http != NULL);
    std::lock_guard lock(http->mutex);
    return http->status == SERVER_ONLINE;
}

void http_server_shutdown(HTTPServer *http) {
    if (http == nullptr)
        return;
    {
        std::lock_guard life(http->lifecycle);
        stop_locked(http);
    }
    http_conf_destroy(http->cfg);
    ip_list_destroy(http->fw);
    wipe_key(http);
    strbuf_destroy(http->ssl_key);
    strbuf_destroy(http->ssl_cert);
    delete http;
}

/* ---- per-request record ---- */

Connection *con_create(struct MHD_Connection *mhd, const char *method) {
    log_assert(mhd != NULL);
    auto *con = static_cast<Connection *>(calloc(1, sizeof(Connection)));
    check_mem(con);
    con->json_args = strbuf_create();
    con->log_id = static_cast<uint32_t>(rand());

    const char *ctype = MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (ctype == nullptr)
        con->content = CONTENT_FORM_DATA;
    else if (strncmp(ctype, "application/json", 16) == 0)
        con->content = CONTENT_JSON;
    else if (strcmp(ctype, MHD_HTTP_POST_ENCODING_FORM_URLENCODED) == 0 ||
             strcmp(ctype, MHD_HTTP_POST_ENCODING_MULTIPART_FORMDATA) == 0)
        con->content = CONTENT_FORM_DATA;
    else
        con->content = CONTENT_INVALID;

    std::string_view m(cstr(method));
    con->type = m == "GET" ? HTTP_CON_GET : m == "POST" ? HTTP_CON_POST : m == "DELETE" ? HTTP_CON_DELETE
                                                                                        : HTTP_CON_INVALID;
    con->iter_get = iterate_get_no_args;
    con->iter_post = iterate_post_no_args;
    con->iter_json = iterate_json_no_args;
    return con;
}

int con_init_postprocessor(struct MHD_Connection *mhd, Connection *con) {
    log_assert(con != NULL);
    if (con->type != HTTP_CON_POST)
        return 1;
    switch (con->content) {
    case CONTENT_FORM_DATA:
        errno = 0;
        con->pp = MHD_create_post_processor(mhd, POST_BUFFER_SIZE, con->iter_post, con);
        // No processor without an error is normal: no Content-Type, or multipart without
        // a boundary. The request then goes on unparsed.
        if (con->pp != nullptr || errno == 0)
            return 1;
        log_debug_error("Couldn't create MHD POST processor!");
        return 0;
    case CONTENT_JSON:
        return 1;
    default:
        con_set_error(con, EBAD_REQUEST, "Invalid content type: expecting JSON object or urlencoded array");
        return 0;
    }
}

void on_cleanup(void *, struct MHD_Connection *, void **data, enum MHD_RequestTerminationCode) {
    if (data == nullptr || *data == nullptr)
        return;
    con_destroy(static_cast<Connection *>(*data));
    *data = nullptr;
}

enum MHD_Result iterate_get_no_args(void *cls, enum MHD_ValueKind, const char *key, const char *value) {
    auto *con = static_cast<Connection *>(cls);
    log_assert(con != NULL);
    if (!zstr(value) && con->status == 0)
        con_set_error(con, EBAD_REQUEST, "Unrecognized parameter '%s'", cstr(key));
    return MHD_YES;
}

enum MHD_Result iterate_post_no_args(void *cls, enum MHD_ValueKind, const char *key, const char *,
                                     const char *, const char *, const char *data, uint64_t,
                                     size_t size) {
    auto *con = static_cast<Connection *>(cls);
    log_assert(con != NULL);
    if (data != nullptr && size > 0 && con->status == 0)
        con_set_error(con, EBAD_REQUEST, "Unrecognized parameter '%s'", cstr(key));
    return MHD_YES;
}

void iterate_json_no_args(Connection *con) {
    log_assert(con != NULL);
    if (strbuf_len(con->json_args) == 0)
        return;
    auto *js_tokens = static_cast<jsmntok_t *>(malloc(sizeof(jsmntok_t) * JSON_MAX_TOKENS));
    check_mem(js_tokens);
    MallocPtr<jsmntok_t> hold(js_tokens);
    jsmn_parser parser;
    jsmn_init(&parser);
    const char *json = con->json_args->str;
    int n = jsmn_parse(&parser, json, con->json_args->len, js_tokens, JSON_MAX_TOKENS);
    if (n < 1 || js_tokens[0].type != JSMN_OBJECT)
        con_set_error(con, EBAD_REQUEST, "Malformed JSON object");
    else if (js_tokens[0].size > 0)
        con_set_error(con, EBAD_REQUEST, "Unrecognized parameter '%.*s'", js_tokens[1].end - js_tokens[1].start,
                      json + js_tokens[1].start);
}

/* ---- answers ---- */

void json_escape_append(StrBuf *out, const char *text, size_t len) {
    log_assert(out != NULL);
    if (text == nullptr)
        return;
    std::string escaped = json_escape(std::string_view(text, len == 0 ? strlen(text) : len));
    strbuf_ncat(out, escaped.data(), escaped.size());
}

void resp_set_attachment_headers(struct MHD_Connection *mhd, struct MHD_Response *r, const char *name,
                                 const char *type) {
    resp_set_cors_headers(mhd, r);
    resp_set_content_header(r, type);
    std::string disposition = std::string("attachment; filename=") + cstr(name);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_DISPOSITION, disposition.c_str());
}

enum MHD_Result preflight_response(struct MHD_Connection *mhd) {
    Response resp = make_response("");
    resp_set_cors_headers(mhd, resp.get());
    return MHD_queue_response(mhd, EOK, resp.get());
}

enum MHD_Result redirect_response(struct MHD_Connection *mhd, Connection *con, const struct bindaddr *addr,
                                  const char *url) {
    log_assert(addr != NULL);
    StrBuf *target = strbuf_create();
    StrBufPtr hold(target);
    std::string host = bind_host(*addr), path = url_escape_path(cstr(url));
    strbuf_sprintf(target, "%s://%s:%ld%s", addr->use_ssl ? "https" : "http", host.c_str(), addr->port,
                   path.c_str());
    struct url_p url_proto = {target, 0};
    MHD_get_connection_values(mhd, MHD_GET_ARGUMENT_KIND, url_append_args, &url_proto);

    Response resp = make_response("");
    resp_set_cors_headers(mhd, resp.get());
    resp_set_location_header(resp.get(), strbuf_cstr(target));
    enum MHD_Result r = MHD_queue_response(mhd, ETEMPORARY_REDIRECT, resp.get());
    log_debug("Request (%u): redirected to '%s'", con != nullptr ? con->log_id : 0, strbuf_cstr(target));
    return r;
}

enum MHD_Result error_response(struct MHD_Connection *mhd, Connection *con) {
    log_assert(con != NULL);
    int status = con->status;
    const char *message = con->error;
    if (zstr(message)) {
        switch (status) {
        case EBAD_REQUEST: message = bad_request_str; break;
        case EUNAUTHORIZED: message = unauthorized_str; break;
        case EFORBIDDEN: message = forbidden_str; break;
        case ENOT_FOUND: message = not_found_str; break;
        case ENOT_IMPLEMENTED: message = not_implemented_str; break;
        default:
            status = ESERVER_ERROR;
            message = server_error_str;
        }
    } else if (status < 100 || status > 599) {
        // The library would refuse such a status and the client would get no answer.
        status = ESERVER_ERROR;
    }
    std::string body = str_format("{\r\n  \"code\" : %d,\r\n  \"error\" : \"%s\"\r\n}", status,
                              json_escape(message).c_str());
    log_debug("Request (%u) finished with error %d - '%s'", con->log_id, status, message);
    return send_json(mhd, static_cast<unsigned int>(status), body);
}

enum MHD_Result okay_response(struct MHD_Connection *mhd, Connection *con) {
    log_assert(con != NULL);
    enum MHD_Result r = send_json(mhd, EOK, str_format("{\r\n  \"code\" : %d,\r\n  \"error\" : null\r\n}", EOK));
    log_debug("Request (%u) finished successfully", con->log_id);
    return r;
}
