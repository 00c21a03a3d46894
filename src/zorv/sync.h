/*
 * Status exchange between the servers of a cluster. Every server keeps one row per instance
 * in the shared PostgreSQL table zorv_cloud_status: its id, the running operation, whether
 * its HTTP server is up, the address that server listens on and the names of the host's
 * switches. A thread of this module refreshes the own row every SYNC_CACHE_POST_TIME
 * seconds, deletes rows of any server and instance left unrefreshed for
 * SYNC_CACHE_PURGE_TIME seconds, and every SYNC_CACHE_UPD_TIME seconds rebuilds a cache of
 * the online servers of its own instance that posted within SYNC_CACHE_EXP_TIME seconds.
 * The control API finds the server a request is addressed to, and the server that holds a
 * switch, in that cache; the status endpoint reads the table live through sync_list.
 *
 * The module owns one PostgreSQL connection (a pool of one), shared by its thread and
 * sync_list, and borrows the local database's read-only connection to list the switches.
 *
 * Callbacks: the status callbacks given to sync_init are called by the module's thread
 * only, never while it holds its PostgreSQL connection, and never again once sync_shutdown
 * has returned. Whatever they read (the HTTP server handle in the service) must therefore
 * stay valid until sync_shutdown returns: the owner shuts this module down before it frees
 * what the callbacks touch.
 *
 * Thread-safety: sync_init, sync_run and sync_shutdown are called by one thread (the
 * service's main thread), the rest from any thread between sync_init and sync_shutdown.
 * Use before sync_init and broken preconditions end the process (PANIC, exit status 1).
 */
#ifndef __ZORV_SYNC_H__
#define __ZORV_SYNC_H__

#include "http_conf.h"
#include "list.h"

#define SYNC_CACHE_POST_TIME 30  /* seconds between posts of the own row */
#define SYNC_CACHE_UPD_TIME 5    /* seconds between rebuilds of the peer cache */
#define SYNC_CACHE_EXP_TIME 60   /* a row older than this counts as gone */
#define SYNC_CACHE_PURGE_TIME 120 /* a row older than this is deleted */

/* One server of the cluster as the status endpoint reports it. */
struct server_stat {
    char *app_id;          /* server id, heap text; NULL when the row holds none */
    struct bindaddr addr;  /* host "" and port 0 when the row holds none */
    int is_online;         /* 1 while its HTTP server runs */
    char *operation;       /* running operation, heap text; NULL when none */
};

/* Keeps the callbacks and a copy of the instance name (non-empty), opens the PostgreSQL
 * connection on app_cfg_get_pgcfg() and starts with an empty peer cache.
 * get_app_status_cb (may be NULL) gives the running operation as a new heap text (freed
 * here), or NULL when there is none; get_server_status_cb (required) gives 1 while the HTTP
 * server runs. Fatal when called twice, and when PostgreSQL cannot be reached. */
void sync_init(const char *instance, char *(*get_app_status_cb)(void), int (*get_server_status_cb)(void));

/* Copies the bind address of cfg (required) and starts the module's thread, which posts and
 * builds the cache at once. Once, after sync_init. */
void sync_run(const struct http_conf *cfg);

/* Copies the bind address of cfg when one is given, then has the thread post and rebuild
 * at once. */
void sync_reload(const struct http_conf *cfg);

/* Stops and joins the thread, closes the PostgreSQL connection and frees the cache. The
 * thread ends here even when no stop of the daemon was requested. Nothing before sync_init;
 * sync_init may be called again afterwards. */
void sync_shutdown(void);

/* A copy (free()) of the address of the first cached server with that id (non-empty), the
 * own server included; NULL when the cache holds none. Reads the cache only. */
struct bindaddr *sync_get_addr_by_id(const char *app_id);

/* A copy (free()) of the id of the first cached server with an id that lists that switch
 * name (non-empty); NULL when none does. Reads the cache only. */
char *sync_get_server_by_switch(const char *switch_name);

/* A new list of server_stat, read live from the table: every server of this instance that
 * posted within SYNC_CACHE_EXP_TIME seconds, online or not, in the order the table gives
 * them. list_destroy frees the elements. NULL when the connection cannot be had (shutdown)
 * or the query fails. Waits while the module's thread uses the connection. */
List *sync_list(void);

#endif /* __ZORV_SYNC_H__ */
