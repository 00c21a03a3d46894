/*
 * The service's JSON control API on top of the HTTP frame (http.h): the access handler that
 * routes each request by path and method, sends a request naming another server of the
 * cluster to that server (307, address from the status exchange's peer cache), collects and
 * checks the arguments of the switch routes from form fields or one JSON object, and answers
 * through the control entry points (control.h) or the list bodies built here. It also wraps
 * the one server handle for main and the settings reloader.
 *
 * Routes (<id> is a server id as in the configuration file's server_name):
 *   GET  /status                  every server of the cluster that posted lately
 *   POST /<id>/reload|restart|reindex|run-backup|shutdown
 *   POST /<id>/switch/add         name, cdr_dir, pcap_dir
 *   GET  /<id>/switch/list
 *   POST /<id>/switch/delete      name
 * OPTIONS on any path gets the CORS pre-flight answer; an unknown path 404, a known path with
 * another method 501.
 *
 * Thread-safety: the request callbacks run on the library's connection threads, several at a
 * time, each touching only its own Connection and Request. server_init and server_shutdown
 * run on the main thread, before the server listens and after it has stopped; the other
 * wrappers may be called from any thread while the handle exists, and server_is_running also
 * after server_shutdown (it then answers 0).
 */
#ifndef __SERVER_H__
#define __SERVER_H__

#include <stddef.h>
#include <stdint.h>

#include "http.h"
#include "http_conf.h"

#define SWITCH_ADD_ARG_NAME "name"
#define SWITCH_ADD_ARG_CDR_DIR "cdr_dir"
#define SWITCH_ADD_ARG_PCAP_DIR "pcap_dir"

/* Largest request body taken (JSON or form); a longer one is answered with 413. */
#define REQUEST_BODY_MAX (1024 * 1024)

typedef enum request_type {
    REQ_INVALID = 0,
    REQ_STATUS = 1,
    REQ_RELOAD = 2,
    REQ_RESTART = 3,
    REQ_REINDEX = 4,
    REQ_RUN_BACKUP = 5,
    REQ_SHUTDOWN = 6,
    REQ_SWITCH = 7,
    REQ_SWITCH_ADD = 8,
    REQ_SWITCH_LIST = 9,
    REQ_SWITCH_DELETE = 10,
} request_type;

/* The service's per-request record, hung on the frame's Connection as its req (freed through
 * req_destroy as the Connection's req_destructor). Owns everything it points to. */
typedef struct request {
    request_type type;
    char *app_id;        /* server id named by the path; NULL for /status */
    StrBuf *switch_name; /* argument name */
    StrBuf *cdr_dir;     /* argument cdr_dir */
    StrBuf *pcap_dir;    /* argument pcap_dir */
    size_t body_len;     /* bytes of request body received so far */
    request_type stop_after; /* REQ_RESTART or REQ_SHUTDOWN once answered, else REQ_INVALID */
} Request;

/* ---- the server handle ---- */

/* Makes the one server handle from cfg (not yet listening): 0. A second call or a NULL cfg
 * is fatal. */
int server_init(const struct http_conf *cfg);
/* Starts listening: 0, or -1 when the server failed to start (reported by the frame). */
int server_run(void);
/* Stops listening and waits for the requests in flight. */
void server_stop(void);
/* Applies new settings: a changed address, port, limit, time-out or TLS switch restarts the
 * server, changed IP lists alone rebuild its firewall (invalid lists stop it). 0 or -1; the
 * handle stays valid either way. Between server_stop and the next server_run it does nothing
 * and gives 0: a stopped server is never started by a reload. NULL cfg is fatal. */
int server_reload(const struct http_conf *cfg);
/* 1 while the server is online, else 0 (also once server_shutdown has run). The status
 * exchange's liveness callback. */
int server_is_running(void);
/* Stops and frees the handle; nothing when there is none. */
void server_shutdown(void);

/* server_run, server_stop and server_reload before server_init are fatal, and so is
 * server_is_running before the first server_init. */

/* ---- request callbacks, for the frame ---- */

/* The access handler given to the frame: called once when a request arrives, once per body
 * chunk and once at the end. MHD_YES to go on, else the result of queueing the answer. */
enum MHD_Result quillo_on_access(void *arg, struct MHD_Connection *mhd, const char *url, const char *method,
                                 const char *ver, const char *upload_data, size_t *upload_data_size, void **data);

/* New record: kind REQ_INVALID, no server id, three empty buffers. Never NULL. */
Request *req_create(void);
/* Frees the record and its contents; NULL ignored. */
void req_destroy(void *req);

/* Argument collectors of switch add and delete (form fields, and the JSON body once it is
 * complete). They record the first problem as a 400 on the Connection and never stop the
 * parser. A Connection without a switch add or delete Request is fatal. */
enum MHD_Result iterate_post_switch(void *cls, enum MHD_ValueKind kind, const char *key, const char *filename,
                                    const char *content_type, const char *transfer_encoding, const char *data,
                                    uint64_t off, size_t size);
void iterate_json_switch(Connection *con);

/* 1 when the request's arguments are complete (stripping white space around them), else 0
 * with 400 "Required parameter '...' is missing" set on the Connection. */
int validate_args(Connection *con);

/* ---- answers with bodies of their own ----
 * Each queues its answer and returns the library's result. Strings from the status table
 * and the registry are JSON-escaped in the bodies. */

/* GET /status: every server of this instance that posted within the last 60 seconds; 500
 * "Failed to get list of servers" when the table cannot be read or lists none. */
enum MHD_Result status_response(struct MHD_Connection *mhd, Connection *con);
/* POST /<id>/switch/add: 400 when a server of the cluster already lists the name, 500 when
 * the local insert fails, else the success answer. */
enum MHD_Result switch_add_response(struct MHD_Connection *mhd, Connection *con);
/* GET /<id>/switch/list: the registered switches; 500 when the registry cannot be read. */
enum MHD_Result switch_list_response(struct MHD_Connection *mhd, Connection *con);
/* POST /<id>/switch/delete: success also when no switch had the name; 500 when the delete
 * fails. */
enum MHD_Result switch_delete_response(struct MHD_Connection *mhd, Connection *con);

#endif /* __SERVER_H__ */
