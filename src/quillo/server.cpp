/*
 * The control API's access handler, argument collectors and list answers, and the wrappers
 * of the one HTTP server handle. The frame (http.h) serves, checks the firewall and builds
 * the generic answers; this file decides what each path means.
 *
 * A request is seen three ways: the first call (route, method, owner: answered at once when
 * any of them is wrong), one call per body chunk (arguments collected; a problem found here
 * is only recorded, since the library takes no answer while the body is still arriving), and
 * the final call (JSON arguments, validation, dispatch).
 */
#define MODULE "Quillo server"

#include "log.h"

#include "server.h"

#include <errno.h>
#include <jsmn.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "application.h"
#include "control.h"
#include "list.h"
#include "sync.h"

#define JSON_MAX_TOKENS 16384
#define EPAYLOAD_TOO_LARGE 413

namespace {

/* The handle. Written by server_init and server_shutdown under the write lock; every other
 * wrapper holds the read lock, so the status exchange's liveness question never meets a
 * handle being freed. */
HTTPServer *http = nullptr;
std::shared_mutex http_lock;
std::atomic<bool> http_made{false};
/* Set by server_stop, cleared by server_run (both under the write lock): a server stopped on
 * purpose is not started again by a reload that changes its address. */
bool http_halted = false;

/* ---- routing ---- */

request_type command_kind(std::string_view word) {
    if (word == "reload")
        return REQ_RELOAD;
    if (word == "restart")
        return REQ_RESTART;
    if (word == "reindex")
        return REQ_REINDEX;
    if (word == "run-backup")
        return REQ_RUN_BACKUP;
    if (word == "shutdown")
        return REQ_SHUTDOWN;
    if (word == "switch")
        return REQ_SWITCH;
    return REQ_INVALID;
}

request_type switch_kind(std::string_view word) {
    if (word == "add")
        return REQ_SWITCH_ADD;
    if (word == "list")
        return REQ_SWITCH_LIST;
    if (word == "delete")
        return REQ_SWITCH_DELETE;
    return REQ_INVALID;
}

/* Sets the route kind and server id of req from the path's non-empty pieces. */
void route(Request *req, const char *url) {
    std::string_view path(cstr(url));
    req->type = REQ_INVALID;
    if (path.size() <= 1)
        return;
    int piece = 0;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view word = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (word.empty())
            continue;
        switch (++piece) {
        case 1:
            if (word == "status") {
                req->type = REQ_STATUS;
            } else {
                req->app_id = strndup(word.data(), word.size());
                check_mem(req->app_id);
            }
            break;
        case 2:
            req->type = req->app_id != nullptr ? command_kind(word) : REQ_INVALID;
            break;
        case 3:
            req->type = req->type == REQ_SWITCH ? switch_kind(word) : REQ_INVALID;
            break;
        default:
            req->type = REQ_INVALID;
        }
        if (req->type == REQ_INVALID && piece > 1)
            return;
    }
}

/* The method kind a route is served with. */
http_con_type route_method(request_type type) {
    switch (type) {
    case REQ_STATUS:
    case REQ_SWITCH_LIST:
        return HTTP_CON_GET;
    case REQ_RELOAD:
    case REQ_RESTART:
    case REQ_REINDEX:
    case REQ_RUN_BACKUP:
    case REQ_SHUTDOWN:
    case REQ_SWITCH_ADD:
    case REQ_SWITCH_DELETE:
        return HTTP_CON_POST;
    default:
        return HTTP_CON_INVALID;
    }
}

/* Whether the request declares a body longer than the limit. Such a body is refused from its
 * headers, before any of it is read: reading (and discarding) it would let a client keep a
 * worker busy for as long as it likes to send. The library validated the header's form. */
bool declared_too_large(struct MHD_Connection *mhd) {
    const char *length = MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length == nullptr)
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long declared = strtoull(length, &end, 10);
    return errno == ERANGE || (end != length && declared > REQUEST_BODY_MAX);
}

/* First call of a request: the Connection is made, the route, method and owner checked.
 * Either the request goes on (MHD_YES) or its answer is queued now. */
enum MHD_Result first_call(struct MHD_Connection *mhd, const char *url, const char *method, void **data) {
    if (strcmp(cstr(method), "OPTIONS") == 0)
        return preflight_response(mhd);

    Connection *con = con_create(mhd, method);
    Request *req = req_create();
    con->req = req;
    con->req_destructor = req_destroy;
    *data = con;
    dump_request(con, cstr(method), cstr(url));

    route(req, url);
    http_con_type wanted = route_method(req->type);
    if (wanted == HTTP_CON_INVALID) {
        con_set_err_code(con, ENOT_FOUND);
        return error_response(mhd, con);
    }
    if (con->type != wanted) {
        con_set_err_code(con, ENOT_IMPLEMENTED);
        return error_response(mhd, con);
    }
    if (req->type == REQ_SWITCH_ADD || req->type == REQ_SWITCH_DELETE) {
        con->iter_post = iterate_post_switch;
        con->iter_json = iterate_json_switch;
    }

    if (req->app_id != nullptr && strcmp(req->app_id, cstr(app_cfg_get_id())) != 0) {
        AddrPtr addr(sync_get_addr_by_id(req->app_id));
        if (addr)
            return redirect_response(mhd, con, addr.get(), url);
        con_set_error(con, ENOT_FOUND, "Server Not Found");
        return error_response(mhd, con);
    }

    if (declared_too_large(mhd)) {
        con_set_error(con, EPAYLOAD_TOO_LARGE, "Request body too large");
        return error_response(mhd, con);
    }
    if (con_init_postprocessor(mhd, con) == 0)
        return error_response(mhd, con);
    return MHD_YES;
}

/* One chunk of the request body, always consumed. Problems are recorded for the final call; past
 * the limit (a body sent without a declared length) nothing more is kept or parsed. */
enum MHD_Result body_chunk(Connection *con, const char *upload_data, size_t size) {
    auto *req = static_cast<Request *>(con->req);
    if (con->status != 0)
        return MHD_YES;
    req->body_len += size;
    if (req->body_len > REQUEST_BODY_MAX) {
        con_set_error(con, EPAYLOAD_TOO_LARGE, "Request body too large");
        return MHD_YES;
    }
    switch (con->content) {
    case CONTENT_JSON:
        strbuf_ncat(con->json_args, upload_data, size);
        break;
    case CONTENT_FORM_DATA:
        if (con->pp == nullptr) {
            // A body nobody can parse: a GET with a body, or a POST without Content-Type.
            con_set_err_code(con, ESERVER_ERROR);
        } else if (MHD_post_process(con->pp, upload_data, size) != MHD_YES && con->status == 0) {
            con_set_err_code(con, EBAD_REQUEST);
        }
        break;
    default:
        break;
    }
    return MHD_YES;
}

/* Final call: the last arguments, validation and the answer. */
enum MHD_Result final_call(struct MHD_Connection *mhd, Connection *con) {
    auto *req = static_cast<Request *>(con->req);
    if (con->pp != nullptr) {
        // Hands over what the parser still holds back (the end of the last field).
        MHD_destroy_post_processor(con->pp);
        con->pp = nullptr;
    }
    if (con->status == 0 && con->content == CONTENT_JSON && strbuf_len(con->json_args) > 0)
        con->iter_json(con);
    if (con->status == 0 && con->type == HTTP_CON_GET)
        MHD_get_connection_values(mhd, MHD_GET_ARGUMENT_KIND, con->iter_get, con);

    if (con->status != 0 || !validate_args(con))
        return error_response(mhd, con);

    switch (req->type) {
    case REQ_STATUS:
        return status_response(mhd, con);
    case REQ_SWITCH_ADD:
        return switch_add_response(mhd, con);
    case REQ_SWITCH_LIST:
        return switch_list_response(mhd, con);
    case REQ_SWITCH_DELETE:
        return switch_delete_response(mhd, con);
    case REQ_RELOAD:
        quillo_reload();
        break;
    case REQ_RESTART:
    case REQ_SHUTDOWN:
        // The stop is requested once the answer has gone out (req_destroy): stopping now
        // could close the connection before the client has its answer.
        req->stop_after = req->type;
        break;
    case REQ_REINDEX:
        quillo_reindex();
        break;
    case REQ_RUN_BACKUP:
        quillo_run_backup();
        break;
    default:
        // Routing let nothing else through.
        con_set_err_code(con, ENOT_FOUND);
        return error_response(mhd, con);
    }
    return okay_response(mhd, con);
}

/* ---- argument collection ---- */

Request *switch_request(Connection *con) {
    log_assert(con != NULL);
    log_assert(con->req != NULL);
    auto *req = static_cast<Request *>(con->req);
    log_assert(req->type == REQ_SWITCH_ADD || req->type == REQ_SWITCH_DELETE);
    return req;
}

/* The buffer of the named argument, or NULL when the route does not take it. */
StrBuf *argument(Request *req, std::string_view key) {
    if (key == SWITCH_ADD_ARG_NAME)
        return req->switch_name;
    if (req->type != REQ_SWITCH_ADD)
        return nullptr;
    if (key == SWITCH_ADD_ARG_CDR_DIR)
        return req->cdr_dir;
    if (key == SWITCH_ADD_ARG_PCAP_DIR)
        return req->pcap_dir;
    return nullptr;
}

/* ---- list bodies ---- */

/* Appends prefix, the JSON-escaped text (empty for NULL) and suffix. */
void append_quoted(StrBuf *body, const char *prefix, const char *text, const char *suffix) {
    strbuf_cat(body, prefix);
    json_escape_append(body, cstr(text), 0);
    strbuf_cat(body, suffix);
}

enum MHD_Result send_list_body(struct MHD_Connection *mhd, Connection *con, const StrBuf *body) {
    struct MHD_Response *resp = MHD_create_response_from_buffer(strbuf_len(body), (void *)strbuf_cstr(body),
                                                                MHD_RESPMEM_MUST_COPY);
    check_mem(resp);
    resp_set_headers(mhd, resp);
    enum MHD_Result r = MHD_queue_response(mhd, EOK, resp);
    MHD_destroy_response(resp);
    dump_response(con, "");
    return r;
}

void append_server(StrBuf *body, const struct server_stat *s, bool last) {
    append_quoted(body, "    {\r\n      \"server_name\" : \"", s->app_id, "\",\r\n");
    append_quoted(body, "      \"ip\" : \"", s->addr.host, "\",\r\n");
    strbuf_sprintf_append(body, "      \"port\" : %ld,\r\n      \"use_ssl\" : %s,\r\n      \"is_online\" : %s,\r\n",
                          s->addr.port, json_bool(s->addr.use_ssl), json_bool(s->is_online));
    if (zstr(s->operation))
        strbuf_cat(body, "      \"operation\" : null\r\n");
    else
        append_quoted(body, "      \"operation\" : \"", s->operation, "\"\r\n");
    strbuf_cat(body, last ? "    }\r\n" : "    },\r\n");
}

void append_switch(StrBuf *body, const struct switch_p *swi, bool first) {
    append_quoted(body, first ? "\r\n  {\r\n    \"name\" : \"" : ",\r\n  {\r\n    \"name\" : \"", swi->name, "\",\r\n");
    append_quoted(body, "    \"cdr_dir\" : \"", swi->cdr_dir, "\",\r\n");
    append_quoted(body, "    \"pcap_dir\" : \"", swi->pcap_dir, "\",\r\n");
    strbuf_sprintf_append(body, "    \"autodetected\" : %s\r\n  }", json_bool(swi->detected));
}

} // namespace

/* ---- the server handle ---- */

int server_init(const struct http_conf *cfg) {
    std::unique_lock lock(http_lock);
    log_assert(http == NULL);
    log_assert(cfg != NULL);
    http = http_server_init(cfg, on_connection, quillo_on_access, on_cleanup);
    http_made = true;
    return 0;
}

int server_run(void) {
    std::unique_lock lock(http_lock);
    log_assert(http != NULL);
    http_halted = false;
    return http_server_run(http);
}

void server_stop(void) {
    // The write lock waits for a reload in flight, so none restarts the server afterwards.
    std::unique_lock lock(http_lock);
    log_assert(http != NULL);
    http_halted = true;
    http_server_stop(http);
}

int server_reload(const struct http_conf *cfg) {
    std::shared_lock lock(http_lock);
    log_assert(http != NULL);
    log_assert(cfg != NULL);
    if (http_halted) {
        log_debug("HTTP server is stopped; settings reload left it stopped");
        return 0;
    }
    return http_server_reload(http, cfg);
}

int server_is_running(void) {
    std::shared_lock lock(http_lock);
    if (http == nullptr) {
        // Asked after server_shutdown (the status exchange may post once more): offline.
        if (!http_made)
            log_assert(http != NULL);
        return 0;
    }
    return http_server_is_running(http);
}

void server_shutdown(void) {
    std::unique_lock lock(http_lock);
    http_server_shutdown(http);
    http = nullptr;
}

/* ---- request callbacks ---- */

Request *req_create(void) {
    auto *req = static_cast<Request *>(calloc(1, sizeof(Request)));
    check_mem(req);
    req->type = REQ_INVALID;
    req->switch_name = strbuf_create();
    req->cdr_dir = strbuf_create();
    req->pcap_dir = strbuf_create();
    return req;
}

void req_destroy(void *it) {
    auto *req = static_cast<Request *>(it);
    if (req == nullptr)
        return;
    if (req->stop_after == REQ_RESTART)
        quillo_restart();
    else if (req->stop_after == REQ_SHUTDOWN)
        quillo_shutdown();
    strbuf_destroy(req->switch_name);
    strbuf_destroy(req->cdr_dir);
    strbuf_destroy(req->pcap_dir);
    free(req->app_id);
    free(req);
}

enum MHD_Result quillo_on_access(void *, struct MHD_Connection *mhd, const char *url, const char *method,
                                 const char *, const char *upload_data, size_t *upload_data_size, void **data) {
    auto *con = static_cast<Connection *>(*data);
    if (con == nullptr)
        return first_call(mhd, url, method, data);
    if (*upload_data_size != 0) {
        size_t size = *upload_data_size;
        *upload_data_size = 0;
        return body_chunk(con, upload_data, size);
    }
    return final_call(mhd, con);
}

enum MHD_Result iterate_post_switch(void *cls, enum MHD_ValueKind, const char *key, const char *, const char *,
                                    const char *, const char *data, uint64_t off, size_t size) {
    auto *con = static_cast<Connection *>(cls);
    Request *req = switch_request(con);
    if (con->status != 0)
        return MHD_YES;
    bool starts = off == 0;
    if (starts && (data == nullptr || size == 0)) {
        con_set_error(con, EBAD_REQUEST, "Empty parameter '%s'", cstr(key));
        return MHD_YES;
    }
    StrBuf *arg = argument(req, cstr(key));
    if (arg == nullptr) {
        con_set_error(con, EBAD_REQUEST, "Unrecognized parameter '%s'", cstr(key));
        return MHD_YES;
    }
    if (starts && strbuf_len(arg) > 0) {
        // A second field of a name already given.
        con_set_error(con, EBAD_REQUEST, "Duplicated parameter '%s'", cstr(key));
        return MHD_YES;
    }
    if (data == nullptr || size == 0)
        return MHD_YES;
    if (memchr(data, '\0', size) != nullptr) {
        // %00 would cut the text short of what the client sent.
        con_set_error(con, EBAD_REQUEST, "Malformed parameter '%s'", cstr(key));
        return MHD_YES;
    }
    strbuf_ncat(arg, data, size);
    return MHD_YES;
}

void iterate_json_switch(Connection *con) {
    Request *req = switch_request(con);
    if (strbuf_len(con->json_args) == 0)
        return;
    auto *js_tokens = static_cast<jsmntok_t *>(malloc(sizeof(jsmntok_t) * JSON_MAX_TOKENS));
    check_mem(js_tokens);
    MallocPtr<jsmntok_t> hold(js_tokens);

    const char *json = con->json_args->str;
    jsmn_parser parser;
    jsmn_init(&parser);
    int n = jsmn_parse(&parser, json, con->json_args->len, js_tokens, JSON_MAX_TOKENS);
    if (n < 1 || js_tokens[0].type != JSMN_OBJECT) {
        con_set_error(con, EBAD_REQUEST, "Malformed JSON object");
        return;
    }
    for (int i = 1; i < n; i++) {
        if (js_tokens[i].parent < 0) {
            // Something after the object.
            con_set_error(con, EBAD_REQUEST, "Malformed JSON object");
            return;
        }
    }

    std::string value;
    int i = 1;
    while (i < n) {
        const jsmntok_t &key = js_tokens[i];
        int key_len = key.end - key.start;
        const char *key_text = json + key.start;
        StrBuf *arg = argument(req, std::string_view(key_text, key_len));
        if (arg == nullptr) {
            con_set_error(con, EBAD_REQUEST, "Unrecognized parameter '%.*s'", key_len, key_text);
            return;
        }
        bool has_value = i + 1 < n && js_tokens[i + 1].parent == i;
        if (!has_value || js_tokens[i + 1].type != JSMN_STRING ||
            !json_unescape(std::string_view(json + js_tokens[i + 1].start,
                                            js_tokens[i + 1].end - js_tokens[i + 1].start),
                           value)) {
            con_set_error(con, EBAD_REQUEST, "Malformed parameter '%.*s': expecting JSON string", key_len,
                          key_text);
            return;
        }
        if (strbuf_len(arg) > 0) {
            con_set_error(con, EBAD_REQUEST, "Duplicated parameter '%.*s'", key_len, key_text);
            return;
        }
        strbuf_ncat(arg, value.data(), value.size());
        // A string value has no tokens of its own below it: the next key follows.
        i += 2;
    }
}

int validate_args(Connection *con) {
    log_assert(con != NULL);
    log_assert(con->req != NULL);
    auto *req = static_cast<Request *>(con->req);
    struct {
        const char *name;
        StrBuf *value;
    } required[3];
    int count = 0;
    if (req->type == REQ_SWITCH_ADD) {
        required[count++] = {SWITCH_ADD_ARG_NAME, req->switch_name};
        required[count++] = {SWITCH_ADD_ARG_CDR_DIR, req->cdr_dir};
        required[count++] = {SWITCH_ADD_ARG_PCAP_DIR, req->pcap_dir};
    } else if (req->type == REQ_SWITCH_DELETE) {
        required[count++] = {SWITCH_ADD_ARG_NAME, req->switch_name};
    }
    for (int i = 0; i < count; i++)
        strbuf_strip(required[i].value);
    for (int i = 0; i < count; i++) {
        if (strbuf_len(required[i].value) == 0) {
            con_set_error(con, EBAD_REQUEST, "Required parameter '%s' is missing", required[i].name);
            return 0;
        }
    }
    return 1;
}

/* ---- answers ---- */

enum MHD_Result status_response(struct MHD_Connection *mhd, Connection *con) {
    log_assert(con != NULL);
    ListPtr servers(sync_list());
    size_t count = servers ? list_len(servers.get()) : 0;
    if (count == 0) {
        con_set_error(con, ESERVER_ERROR, "Failed to get list of servers");
        return error_response(mhd, con);
    }
    StrBufPtr body(strbuf_create());
    strbuf_sprintf(body.get(), "{\r\n  \"code\" : %d,\r\n  \"error\" : null,\r\n  \"servers\" :\r\n  [\r\n", EOK);
    for (size_t i = 0; i < count; i++)
        append_server(body.get(), static_cast<struct server_stat *>(list_get(servers.get(), (long)i)), i + 1 == count);
    strbuf_cat(body.get(), "  ]\r\n}\r\n");
    return send_list_body(mhd, con, body.get());
}

enum MHD_Result switch_add_response(struct MHD_Connection *mhd, Connection *con) {
    log_assert(con != NULL);
    log_assert(con->req != NULL);
    auto *req = static_cast<Request *>(con->req);
    log_assert(req->type == REQ_SWITCH_ADD);

    CharPtr owner(sync_get_server_by_switch(strbuf_cstr(req->switch_name)));
    if (owner) {
        con_set_error(con, EBAD_REQUEST, "Switch '%s' already exists on server '%s'!", strbuf_cstr(req->switch_name),
                      owner.get());
        return error_response(mhd, con);
    }
    struct switch_p swi = {};
    swi.name = const_cast<char *>(strbuf_cstr(req->switch_name));
    swi.cdr_dir = const_cast<char *>(strbuf_cstr(req->cdr_dir));
    swi.pcap_dir = const_cast<char *>(strbuf_cstr(req->pcap_dir));
    if (quillo_switch_insert(&swi) != 0) {
        con_set_error(con, ESERVER_ERROR, "Failed to insert new switch into the database");
        return error_response(mhd, con);
    }
    return okay_response(mhd, con);
}

enum MHD_Result switch_list_response(struct MHD_Connection *mhd, Connection *con) {
    log_assert(con != NULL);
    ListPtr switches(quillo_switch_list());
    if (!switches) {
        con_set_error(con, ESERVER_ERROR, "Failed to retrieve list of switches from the database");
        return error_response(mhd, con);
    }
    StrBufPtr body(strbuf_create());
    strbuf_sprintf(body.get(), "{\r\n  \"code\" : %d,\r\n  \"error\" : null,\r\n  \"data\" : [", EOK);
    size_t count = list_len(switches.get());
    for (size_t i = 0; i < count; i++)
        append_switch(body.get(), static_cast<struct switch_p *>(list_get(switches.get(), (long)i)), i == 0);
    strbuf_cat(body.get(), count > 0 ? "\r\n  ]\r\n}" : "]\r\n}");
    return send_list_body(mhd, con, body.get());
}

enum MHD_Result switch_delete_response(struct MHD_Connection *mhd, Connection *con) {
    log_assert(con != NULL);
    log_assert(con->req != NULL);
    auto *req = static_cast<Request *>(con->req);
    log_assert(req->type == REQ_SWITCH_DELETE);
    if (quillo_switch_delete(strbuf_cstr(req->switch_name)) != 0) {
        con_set_error(con, ESERVER_ERROR, "Failed to remove switch from the database");
        return error_response(mhd, con);
    }
    return okay_response(mhd, con);
}
