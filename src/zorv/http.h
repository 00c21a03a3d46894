/*
 * The HTTP(S) control-server frame on libmicrohttpd: one server object with its start, stop,
 * reload and shutdown; the IP firewall every accepted connection passes; the per-request
 * record (`Connection`) that classifies a request and carries its argument handlers, the
 * application's request object and the error to answer with; and the answers every route
 * shares (CORS pre-flight, 307 redirect to a peer, JSON error and JSON success).
 *
 * The library runs one thread per connection. Server operations may be called from any
 * thread, but never from a request callback (stopping joins the request threads). A
 * `Connection` belongs to its request's thread from `con_create` to `on_cleanup`.
 */
#ifndef __ZORV_HTTP_H__
#define __ZORV_HTTP_H__

#include <microhttpd.h>
#include <stdint.h>
#include <sys/socket.h>

#include "http_conf.h"
#include "log.h"
#include "xstring.h"

/* ---- server ---- */

/* Accept policy: 1 (MHD_YES) admits the client, 0 makes the library close the connection. */
typedef MHD_AcceptPolicyCallback ConHandler;
/* The library's request handler (cls, connection, url, method, version, upload_data,
 * upload_data_size, con_cls). */
typedef MHD_AccessHandlerCallback AccHandler;
/* Called by the library once when a request ends for whatever reason. */
typedef MHD_RequestCompletedCallback CleanupHandler;

typedef enum http_server_status {
    SERVER_OFFLINE = 0,
    SERVER_ONLINE = 1,
    SERVER_SHUTTING_DOWN = 2,
    SERVER_FAILED = 3,
} http_server_status;

typedef struct http_server HTTPServer;

/* New, offline server holding a copy of `cfg` and the three callbacks; nothing is checked or
 * started yet. Never NULL; NULL arguments are fatal. */
HTTPServer *http_server_init(const struct http_conf *cfg, ConHandler on_connection_cb,
                             AccHandler on_access_cb, CleanupHandler on_cleanup_cb);
/* Checks the settings, reads the TLS key and certificate (paths from the configuration
 * file), compiles the firewall and starts listening. 0 when started; -1 when already
 * running (nothing changes) or on failure (logged; the server is then SERVER_FAILED). */
int http_server_run(HTTPServer *http);
/* Stops listening and waits for the request threads to end; the server becomes offline
 * ("HTTP server terminated" unless it already was). */
void http_server_stop(HTTPServer *http);
/* Applies new settings. A changed address, port, limit, time-out or TLS switch restarts
 * the server (which also starts a stopped one) and returns run's result. Changed IP lists
 * alone are swapped into the running firewall (0), or, when they are invalid, stop the
 * server (-1); a server stopped that way, or one whose last start failed, is started again
 * by a reload whose lists are valid. Unchanged settings: 0. The server stays valid either
 * way. */
int http_server_reload(HTTPServer *http, const struct http_conf *cfg);
/* 1 while the server is online, else 0. */
int http_server_is_running(HTTPServer *http);
/* Stops the server and frees it. NULL is ignored. The owner's last call. */
void http_server_shutdown(HTTPServer *http);

/* Accept-policy callback to hand to http_server_init: `arg` is the server's firewall (NULL
 * admits everyone). Refused clients are logged at DEBUG. */
enum MHD_Result on_connection(void *arg, const struct sockaddr *addr, socklen_t len);

/* ---- firewall ----
 * A black or white list of address patterns: items separated by ",", each four sections of
 * "." separated decimal numbers 0 to 255 (no leading zeros), where a "*" section and every
 * section after it match anything. Safe for one writer and many readers at once. */

typedef enum ip_list_type {
    IP_LIST_EMPTY = 0, /* admits everyone */
    IP_BLACKLIST = 1,  /* admits addresses no pattern matches */
    IP_WHITELIST = 2,  /* admits addresses some pattern matches (none when it has none) */
} ip_list_type;

typedef struct ip_list ip_list;

/* New empty firewall (IP_LIST_EMPTY). Never NULL. */
ip_list *ip_list_create(void);
/* Replaces the firewall's patterns with those compiled from `text` (an empty text leaves
 * none). 0, or -1 when an item is invalid: the firewall then keeps its previous type and
 * patterns. */
int ip_list_init_blacklist(ip_list *fw, const char *text);
int ip_list_init_whitelist(ip_list *fw, const char *text);
/* Drops every pattern; the firewall admits everyone. */
void ip_list_clear(ip_list *fw);
/* Frees the firewall; no other thread may still use it. NULL is ignored. */
void ip_list_destroy(ip_list *fw);
/* 1 when the firewall admits the dotted address text, else 0. */
int ip_allowed(ip_list *fw, const char *addr);

/* ---- per-request record ---- */

typedef enum http_con_type {
    HTTP_CON_INVALID = 0,
    HTTP_CON_GET = 1,
    HTTP_CON_POST = 2,
    HTTP_CON_DELETE = 3,
} http_con_type;

typedef enum http_content_type {
    CONTENT_INVALID = 0,
    CONTENT_FORM_DATA = 1,
    CONTENT_JSON = 2,
} http_content_type;

typedef struct connection Connection;

/* Query-argument handler (cls is the Connection); returns MHD_YES to go on. */
typedef MHD_KeyValueIterator GetIter;
/* Form-field handler given to the post processor (cls is the Connection). */
typedef MHD_PostDataIterator PostIter;
/* Run once on the collected JSON body. */
typedef void (*JsonIter)(Connection *con);

struct connection {
    http_con_type type;
    http_content_type content;
    void *req;                       /* the application's request object */
    void (*req_destructor)(void *);  /* run on req when the record goes; may be NULL */
    StrBuf *json_args;               /* raw JSON body, appended by the application */
    struct MHD_PostProcessor *pp;    /* form parser of a POST with form data, else NULL */
    GetIter iter_get;
    PostIter iter_post;
    JsonIter iter_json;
    int status;                      /* HTTP status to answer with; 0 = no error so far */
    char *error;                     /* heap text of the error; NULL = none */
    uint32_t log_id;                 /* request number in log lines */
};

/* New record for a request: method and body kind classified, empty JSON buffer, default
 * (argument-refusing) handlers. Never NULL. */
Connection *con_create(struct MHD_Connection *mhd, const char *method);
/* Prepares body parsing. 1 to go on; 0 to answer at once with error_response (400 for an
 * unsupported Content-Type of a POST, 500 when the form parser cannot be made). */
int con_init_postprocessor(struct MHD_Connection *mhd, Connection *con);
/* Request-completed callback to hand to http_server_init: frees the Connection in *data
 * (with its request object) and sets *data to NULL. */
void on_cleanup(void *arg, struct MHD_Connection *mhd, void **data,
                enum MHD_RequestTerminationCode t);

/* Default handlers: refuse with 400 "Unrecognized parameter" the first argument that has a
 * value (arguments without one are ignored); the JSON one accepts only an empty body or an
 * empty object and answers anything else that is not an object with "Malformed JSON
 * object". */
enum MHD_Result iterate_get_no_args(void *cls, enum MHD_ValueKind kind, const char *key,
                                    const char *value);
enum MHD_Result iterate_post_no_args(void *cls, enum MHD_ValueKind kind, const char *key,
                                     const char *filename, const char *content_type,
                                     const char *transfer_encoding, const char *data,
                                     uint64_t off, size_t size);
void iterate_json_no_args(Connection *con);

/* ---- answers ----
 * Each queues its answer and returns the library's result (MHD_YES or MHD_NO), which the
 * access handler returns in turn. */

/* 200 without body: the CORS pre-flight answer. */
enum MHD_Result preflight_response(struct MHD_Connection *mhd);
/* 307 to the same `url` path on the server at `addr`, the request's query arguments appended
 * (percent-encoded again). */
enum MHD_Result redirect_response(struct MHD_Connection *mhd, Connection *con,
                                  const struct bindaddr *addr, const char *url);
/* JSON error body from con's status and error (the status's default text when there is no
 * error text; an unknown status becomes 500). */
enum MHD_Result error_response(struct MHD_Connection *mhd, Connection *con);
/* JSON success body, 200. */
enum MHD_Result okay_response(struct MHD_Connection *mhd, Connection *con);

/* Appends `len` bytes of text (0 means strlen) to `out` escaped for the inside of a JSON
 * string: quote, backslash and control characters. Every text that came from outside goes
 * through it before it becomes part of a JSON body. */
void json_escape_append(StrBuf *out, const char *text, size_t len);

enum http_status_code {
    EOK = 200,
    EMOVED_PERMANENTLY = 301,
    ETEMPORARY_REDIRECT = 307,
    EBAD_REQUEST = 400,
    EUNAUTHORIZED = 401,
    EFORBIDDEN = 403,
    ENOT_FOUND = 404,
    ESERVER_ERROR = 500,
    ENOT_IMPLEMENTED = 501,
};

inline constexpr const char bad_request_str[] = "Bad Request";
inline constexpr const char unauthorized_str[] = "Unauthorized";
inline constexpr const char forbidden_str[] = "Forbidden";
inline constexpr const char not_found_str[] = "Page Not Found";
inline constexpr const char not_implemented_str[] = "Not Implemented";
inline constexpr const char server_error_str[] = "Internal Server Error";

#define HDR_CONTENT_JSON "application/json; charset=utf-8"
#define HDR_ATTACHMENT_CSV "text/csv"
#define HDR_ATTACHMENT_GZIP "application/gzip"
#define HDR_ATTACHMENT_ZIP "application/zip"

#define con_set_err_code(con, code)    \
    do {                               \
        if ((con) != NULL)             \
            (con)->status = (code);    \
    } while (0)

/* Sets the status and replaces the error text with the formatted one. */
#define con_set_error(con, code, fmt, ...)                     \
    do {                                                       \
        if ((con) != NULL) {                                   \
            (con)->status = (code);                            \
            xsprintf((con)->error, fmt, ##__VA_ARGS__);        \
        }                                                      \
    } while (0)

#define dump_log(fmt, ...) log_debug(fmt, ##__VA_ARGS__)
#define dump_request(con, method, url) \
    log_debug("%s request (%u) to url '%s'", (method), (con)->log_id, (url))
/* fmt must be a string literal; "" logs the plain success line. */
#define dump_response(con, fmt, ...)                                              \
    do {                                                                          \
        if ((fmt)[0] == '\0')                                                     \
            log_debug("Request (%u) finished successfully", (con)->log_id);       \
        else                                                                      \
            log_debug("Request (%u): " fmt, (con)->log_id, ##__VA_ARGS__);        \
    } while (0)

#define json_bool(v) ((v) ? "true" : "false")

inline void resp_set_content_header(struct MHD_Response *r, const char *c) {
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, c);
}

inline void resp_set_location_header(struct MHD_Response *r, const char *l) {
    MHD_add_response_header(r, MHD_HTTP_HEADER_LOCATION, l);
}

/* The CORS headers, only when the request carries "Origin" (whatever its value). */
inline void resp_set_cors_headers(struct MHD_Connection *mhd, struct MHD_Response *r) {
    if (MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Origin") == NULL)
        return;
    MHD_add_response_header(r, "Access-Control-Allow-Origin", "*");
    MHD_add_response_header(r, "Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    MHD_add_response_header(r, "Access-Control-Allow-Headers", "Content-Type");
}

/* CORS headers, then the JSON content type. */
inline void resp_set_headers(struct MHD_Connection *mhd, struct MHD_Response *r) {
    resp_set_cors_headers(mhd, r);
    resp_set_content_header(r, HDR_CONTENT_JSON);
}

/* CORS headers, content type `type` and "Content-Disposition: attachment; filename=<name>". */
void resp_set_attachment_headers(struct MHD_Connection *mhd, struct MHD_Response *r,
                                 const char *name, const char *type);

#endif /* __ZORV_HTTP_H__ */
