#define MODULE "Server sync"

#include "log.h"

#include "sync.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "application.h"
#include "daemon.h"
#include "pgsql.h"
#include "sqlite.h"
#include "thread.h"
#include "utils.h"
#include "xstring.h"

namespace {

/* Every value goes in as a parameter: $1 server id, $2 instance, $3 operation, $4 switch
 * list, $5 online flag, $6 posting time, $7 address, $8 port, $9 TLS flag. */
const char SQL_POST_STATUS[] =
    "INSERT INTO zorv_cloud_status ( server_name, instance, operation, is_online, upd_time, server_ip, "
    "server_port, server_use_ssl, switch_list) VALUES ($1, $2, $3, $5, to_timestamp($6), $7, $8, $9, $4) "
    "ON CONFLICT (server_name, instance) DO UPDATE SET operation = $3, is_online = $5, "
    "upd_time = to_timestamp($6), server_ip = $7, server_port = $8, server_use_ssl = $9, switch_list = $4";
const char SQL_PURGE_STATUS[] = "DELETE FROM zorv_cloud_status WHERE upd_time < to_timestamp($1)";
const char SQL_SELECT_CACHE[] =
    "SELECT server_name, server_ip, server_port, server_use_ssl, switch_list FROM zorv_cloud_status "
    "WHERE instance = $1 AND is_online = TRUE AND upd_time > to_timestamp($2)";
const char SQL_SELECT_LIST[] =
    "SELECT server_name, server_ip, server_port, server_use_ssl, is_online, operation FROM zorv_cloud_status "
    "WHERE instance = $1 AND upd_time > to_timestamp($2)";
const char SQL_LIST_SWITCHES[] = "SELECT name FROM switch_connections";

const char MSG_NO_CONNECTION[] = "Couldn't get PostgreSQL connection from the pool!";

/* One cached server. */
struct node_p {
    char *app_id;         /* NULL when the row holds none */
    struct bindaddr addr;
    List *switch_list;    /* heap texts */
};

void node_destroy(void *data) {
    node_p *node = static_cast<node_p *>(data);
    free(node->app_id);
    list_destroy(node->switch_list);
    free(node);
}

void server_stat_destroy(void *data) {
    server_stat *server = static_cast<server_stat *>(data);
    free(server->app_id);
    free(server->operation);
    free(server);
}

char *(*get_app_status)(void) = nullptr;
int (*get_server_status)(void) = nullptr;
std::string app_type;
struct bindaddr http_addr = {};
PQpool *pg_pool = nullptr;
List *nodes = nullptr;        /* the peer cache, from sync_init to sync_shutdown */
std::mutex mutex;             /* guards nodes and http_addr */
threadinfo *sync_thread = nullptr;

/* Set by sync_shutdown: the thread ends at its next wake-up even without a daemon stop. */
std::atomic<bool> stopping{false};
/* Set by sync_reload: the next pass posts and rebuilds whatever the wait reported. */
std::atomic<bool> reload_requested{false};

PgConnPtr borrow_connection() {
    PgConnPtr conn(pgsql_pool_consume(pg_pool));
    if (!conn)
        log_debug("%s", MSG_NO_CONNECTION);
    return conn;
}

/* The address column of a row as it may be used in a redirect: at most 15 characters of
 * dotted IPv4 text; "" for NULL and for anything else a peer may have stored. */
void copy_host(char (&host)[16], const char *value, const char *app_id) {
    host[0] = '\0';
    if (value == nullptr)
        return;
    char cut[sizeof host];
    snprintf(cut, sizeof cut, "%s", value);
    struct in_addr in;
    if (strspn(cut, "0123456789.") != strlen(cut) || inet_aton(cut, &in) == 0) {
        log_debug("Ignoring invalid address of server '%s'", cstr(app_id));
        return;
    }
    memcpy(host, cut, sizeof host);
}

/* The names of a stored switch list: split at ",", empty pieces dropped, nothing trimmed. */
List *split_switch_list(const char *value) {
    List *names = list_create(0, free);
    for (const char *p = cstr(value); *p != '\0';) {
        size_t len = strcspn(p, ",");
        if (len > 0) {
            char *name = strndup(p, len);
            check_mem(name);
            list_produce(names, name);
        }
        p += len;
        if (*p == ',')
            p++;
    }
    return names;
}

/* The host's switch names joined by "," into out. -1 when the local connection is not
 * given (a stop) or the statement fails. */
int list_switches(std::string &out) {
    out.clear();
    SqliteBorrowed db(sqlite_open_readonly);
    if (db.get() == nullptr)
        return -1;
    StrBufPtr cmd(strbuf_init(SQL_LIST_SWITCHES));
    return sqlite_for_each_row(db.get(), cmd.get(), {}, [&](sqlite3_stmt *stmt) {
        CharPtr name(sqlite_get(stmt, 0));
        if (!name)
            return 0;
        if (!out.empty())
            out += ',';
        out += name.get();
        return 0;
    });
}

/* Upserts the own row with the time now (the current time when not positive), then deletes
 * every stale row. The callbacks and the local database are read before the PostgreSQL
 * connection is borrowed, so nothing that waits for that connection can hold up a callback
 * that this thread is waiting on; once a stop is requested the callbacks are not called at
 * all. 0 when both statements succeeded. */
int post_status(time_t now) {
    if (now <= 0)
        now = time(nullptr);
    if (is_killed() || stopping.load())
        return -1;

    int online = get_server_status() ? 1 : 0;
    CharPtr operation(get_app_status != nullptr ? get_app_status() : nullptr);
    struct bindaddr addr;
    {
        std::lock_guard<std::mutex> lk(mutex);
        addr = http_addr;
    }
    std::string switches;
    if (list_switches(switches) != 0) {
        log_debug("Couldn't get list of our switches!");
        return -1;
    }

    PgConnPtr conn = borrow_connection();
    if (!conn)
        return -1;
    std::string upd_time = std::to_string((long)now);
    std::string port = std::to_string(addr.port);
    if (pgsql_exec(conn.get(), SQL_POST_STATUS, app_cfg_get_id(), app_type.c_str(), cstr(operation.get()),
                   switches.c_str(), online ? "true" : "false", upd_time.c_str(), addr.host, port.c_str(),
                   addr.use_ssl ? "true" : "false") != 0)
        return -1;
    std::string purge_before = std::to_string((long)now - SYNC_CACHE_PURGE_TIME);
    return pgsql_exec(conn.get(), SQL_PURGE_STATUS, purge_before.c_str());
}

/* Borrows the connection and runs sql with the instance as $1 and, as $2, the time before
 * which a row counts as gone. The connection holding the rows, or none after a report. */
PgConnPtr query_recent_rows(const char *sql) {
    PgConnPtr conn = borrow_connection();
    if (!conn)
        return conn;
    std::string since = std::to_string((long)time(nullptr) - SYNC_CACHE_EXP_TIME);
    if (pgsql_exec(conn.get(), sql, app_type.c_str(), since.c_str()) != 0)
        conn.reset();
    return conn;
}

/* The address held by the three columns from col on: address, port, TLS flag. */
void read_addr(PQconn *conn, int row, long col, const char *app_id, struct bindaddr &addr) {
    CharPtr host(pgsql_get(conn, row, col));
    copy_host(addr.host, host.get(), app_id);
    addr.port = pgsql_get_long(conn, row, col + 1, 0);
    addr.use_ssl = pgsql_get_bool(conn, row, col + 2);
}

/* A new cache of the online servers of this instance that posted within
 * SYNC_CACHE_EXP_TIME seconds, in row order; NULL when the query fails. */
List *gen_cache(void) {
    PgConnPtr conn = query_recent_rows(SQL_SELECT_CACHE);
    if (!conn)
        return nullptr;
    List *cache = list_create(0, node_destroy);
    int rows = pgsql_ntuples(conn.get());
    for (int row = 0; row < rows; row++) {
        node_p *node = static_cast<node_p *>(calloc(1, sizeof(node_p)));
        check_mem(node);
        node->app_id = pgsql_get(conn.get(), row, 0);
        read_addr(conn.get(), row, 1, node->app_id, node->addr);
        CharPtr switches(pgsql_get(conn.get(), row, 4));
        node->switch_list = split_switch_list(switches.get());
        list_produce(cache, node);
    }
    return cache;
}

void *run_sync_thread(void *) {
    time_t last_post = 0;
    time_t last_rebuild = 0;
    time_t left = 0;
    while (!stopping.load()) {
        if (left > 0 || reload_requested.exchange(false)) {
            last_post = 0;
            last_rebuild = 0;
        }
        time_t now = time(nullptr);

        if (now - last_post >= SYNC_CACHE_POST_TIME) {
            if (post_status(now) == 0)
                last_post = now;
            else
                log_debug("Failed to post our status!");
        }

        // A post that waited for a silent server may end after a stop request: the rebuild
        // would wait for it once more.
        if (is_killed() || stopping.load())
            break;
        if (now - last_rebuild >= SYNC_CACHE_UPD_TIME) {
            List *cache = gen_cache();
            if (cache != nullptr) {
                {
                    std::lock_guard<std::mutex> lk(mutex);
                    replace(cache, nodes);
                }
                list_destroy(cache);
                last_rebuild = now;
            } else {
                log_debug("Failed to re-build cache!");
            }
        }

        left = thread_timedwait(now + min(SYNC_CACHE_POST_TIME, SYNC_CACHE_UPD_TIME));
        if (left < 0)
            break;
    }
    return nullptr;
}

} // namespace

void sync_init(const char *instance, char *(*get_app_status_cb)(void), int (*get_server_status_cb)(void)) {
    {
        std::lock_guard<std::mutex> lk(mutex);
        log_assert(nodes == NULL);
    }
    log_assert(get_server_status_cb != NULL);
    log_assert(!zstr(instance));

    PQpool *pool = pgsql_pool_create(app_cfg_get_pgcfg(), 1);
    if (pool == nullptr)
        log_panic("Failed to connect to PostgreSQL database!");

    get_app_status = get_app_status_cb;
    get_server_status = get_server_status_cb;
    app_type = instance;
    pg_pool = pool;
    stopping = false;
    reload_requested = false;
    std::lock_guard<std::mutex> lk(mutex);
    http_addr = {};
    nodes = list_create(0, node_destroy);
}

void sync_run(const struct http_conf *cfg) {
    {
        std::lock_guard<std::mutex> lk(mutex);
        log_assert(nodes != NULL);
        log_assert(cfg != NULL);
        http_addr = cfg->addr;
    }
    log_assert(sync_thread == NULL);
    sync_thread = thread_create(run_sync_thread, nullptr);
}

void sync_reload(const struct http_conf *cfg) {
    {
        std::lock_guard<std::mutex> lk(mutex);
        log_assert(nodes != NULL);
        if (cfg != nullptr)
            http_addr = cfg->addr;
    }
    reload_requested = true;
    if (sync_thread != nullptr)
        thread_signal(sync_thread);
}

void sync_shutdown(void) {
    {
        std::lock_guard<std::mutex> lk(mutex);
        if (nodes == nullptr)
            return;
    }
    if (sync_thread != nullptr) {
        stopping = true;
        thread_signal(sync_thread);
        thread_join(sync_thread);
        sync_thread = nullptr;
    }
    pgsql_pool_shutdown(pg_pool);
    pgsql_pool_destroy(pg_pool);
    pg_pool = nullptr;

    List *cache;
    {
        std::lock_guard<std::mutex> lk(mutex);
        cache = nodes;
        nodes = nullptr;
        http_addr = {};
    }
    list_destroy(cache);
    app_type.clear();
    get_app_status = nullptr;
    get_server_status = nullptr;
}

struct bindaddr *sync_get_addr_by_id(const char *app_id) {
    std::lock_guard<std::mutex> lk(mutex);
    log_assert(nodes != NULL);
    log_assert(!zstr(app_id));
    size_t len = list_len(nodes);
    for (size_t i = 0; i < len; i++) {
        const node_p *node = static_cast<const node_p *>(list_get(nodes, (long)i));
        if (node->app_id == nullptr || strcmp(node->app_id, app_id) != 0)
            continue;
        struct bindaddr *addr = static_cast<struct bindaddr *>(malloc(sizeof(struct bindaddr)));
        check_mem(addr);
        *addr = node->addr;
        return addr;
    }
    return nullptr;
}

char *sync_get_server_by_switch(const char *switch_name) {
    std::lock_guard<std::mutex> lk(mutex);
    log_assert(nodes != NULL);
    log_assert(!zstr(switch_name));
    size_t len = list_len(nodes);
    for (size_t i = 0; i < len; i++) {
        const node_p *node = static_cast<const node_p *>(list_get(nodes, (long)i));
        if (zstr(node->app_id))
            continue;
        size_t names = list_len(node->switch_list);
        for (size_t j = 0; j < names; j++) {
            if (strcmp(static_cast<const char *>(list_get(node->switch_list, (long)j)), switch_name) == 0) {
                char *id = strdup(node->app_id);
                check_mem(id);
                return id;
            }
        }
    }
    return nullptr;
}

List *sync_list(void) {
    {
        std::lock_guard<std::mutex> lk(mutex);
        log_assert(nodes != NULL);
    }
    PgConnPtr conn = query_recent_rows(SQL_SELECT_LIST);
    if (!conn)
        return nullptr;
    List *servers = list_create(0, server_stat_destroy);
    int rows = pgsql_ntuples(conn.get());
    for (int row = 0; row < rows; row++) {
        server_stat *server = static_cast<server_stat *>(calloc(1, sizeof(server_stat)));
        check_mem(server);
        server->app_id = pgsql_get(conn.get(), row, 0);
        read_addr(conn.get(), row, 1, server->app_id, server->addr);
        server->is_online = pgsql_get_bool(conn.get(), row, 4);
        server->operation = pgsql_get(conn.get(), row, 5);
        list_produce(servers, server);
    }
    return servers;
}
