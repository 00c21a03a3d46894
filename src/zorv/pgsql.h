/*
 * PostgreSQL access over libpq: connection settings with defaults, connections that keep the
 * result of their last statement, statements with numbered text parameters, one automatic
 * reset-and-retry after a lost connection, typed getters with fixed trimming rules, a
 * blocking pool of connections, and a few table helpers. The cluster's tables are created by
 * other programs; this system reads and writes rows only.
 *
 * This module reports to the local log sinks only, never to the PostgreSQL log table, so the
 * log sink can run its inserts through it without re-entering itself. A connection or a
 * statement that fails, and a connection string without a database, leave errno at 0: the
 * reason is libpq's message in the report, and no value an earlier call left may pass for it.
 *
 * Thread-safety: a PQconn is used by one thread at a time (a stand-alone one by its owner, a
 * pooled one by its borrower until it is given back). A PQpool may be used from any thread.
 * Broken preconditions (NULL handles, empty statements) and exhausted memory end the process.
 */
#ifndef __ZORV_PGSQL_H__
#define __ZORV_PGSQL_H__

#include <libpq-fe.h>
#include <pthread.h>

#include <type_traits>

#include "xstring.h"

#define PGSQL_DEFAULT_HOST "127.0.0.1"
#define PGSQL_DEFAULT_PORT 5432u
#define PGSQL_DEFAULT_USER "postgres"

/* Bounds of every round trip to the server, so that a server that stops answering (a
 * stalled process or a network partition, where the peer's kernel may still acknowledge
 * TCP) holds a caller for a known time only. Seconds to open a connection, start-up and
 * authentication included (libpq's connect_timeout). */
#define PGSQL_CONNECT_TIMEOUT 5
/* Seconds a statement may take from sending to its last result; past it the statement is
 * cancelled and the connection dropped. */
#define PGSQL_STATEMENT_TIMEOUT 10
/* TCP keep-alive probes on idle connections: first after this many idle seconds, then every
 * PGSQL_KEEPALIVE_INTERVAL seconds, the connection ending after PGSQL_KEEPALIVE_COUNT
 * unanswered ones. Sent data that stays unacknowledged ends it after PGSQL_TCP_USER_TIMEOUT
 * milliseconds. */
#define PGSQL_KEEPALIVE_IDLE 10
#define PGSQL_KEEPALIVE_INTERVAL 5
#define PGSQL_KEEPALIVE_COUNT 3
#define PGSQL_TCP_USER_TIMEOUT 25000
/* Changes the connect and statement bounds (seconds, > 0) for every connection and statement
 * after the call; until then they are PGSQL_CONNECT_TIMEOUT and PGSQL_STATEMENT_TIMEOUT.
 * Tests that wait a bound out shorten it. libpq counts a connect bound under 2 as 2. */
void pgsql_set_timeouts(int connect_seconds, int statement_seconds);

/* Connection settings. Empty host, port 0 and empty user stand for the defaults above, which
 * are applied where a value is used and never written back. pass and dbname are heap
 * strings owned by whoever owns the record; dbname is required. */
typedef struct pgsql_conf {
    char host[16];      /* dotted IPv4 address */
    unsigned int port;
    char user[128];
    char *pass;         /* NULL or "" for none */
    char *dbname;
} pgsql_conf;

#define pgsql_conf_get_host(cfg) (zstr((cfg)->host) ? PGSQL_DEFAULT_HOST : (cfg)->host)
#define pgsql_conf_get_port(cfg) ((cfg)->port == 0 ? PGSQL_DEFAULT_PORT : (cfg)->port)
#define pgsql_conf_get_user(cfg) (zstr((cfg)->user) ? PGSQL_DEFAULT_USER : (cfg)->user)
#define pgsql_conf_get_pass(cfg) ((cfg)->pass)

struct pgsql_pool;

/* One connection. A stand-alone connection has no pool; a pooled one sits on its pool's free
 * list (next/prev) while not lent. */
typedef struct pgsql_connection {
    PGconn *conn;
    PGresult *res;                  /* result of the last statement, owned */
    struct pgsql_pool *pool;
    struct pgsql_connection *next;
    struct pgsql_connection *prev;
    int consumed;                   /* 1 while lent out of its pool */
} PQconn;

/* A fixed set of connections, all opened at creation and lent one thread at a time. Every
 * field is guarded by mutex. */
typedef struct pgsql_pool {
    pgsql_conf cfg;                 /* own copy, pass and dbname included */
    long consumers;                 /* connections lent out */
    PQconn *top;                    /* head of the free list (next to be lent) */
    PQconn *last;                   /* tail of the free list */
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    int shutdown;                   /* set once, never cleared */
    int update;                     /* set while an update waits for lent connections */
    PQconn *buf;                    /* size connections */
    long size;
} PQpool;

/* One column for the table helpers: name, type and the rest of its definition. type and
 * params are DDL text and must come from the program, never from outside input. */
typedef struct pgsql_col {
    const char *name;
    const char *type;
    const char *params;
} pgsql_col;

/* ---- settings and connections ---- */

/* The libpq connection string for cfg (heap text, free()), every value quoted, or NULL after
 * an ERROR when the database name is not set. The text holds the password: the caller must
 * never log it. */
char *pgsql_conf_get_conninfo(const pgsql_conf *cfg);
/* 1 when a test connection with cfg opens (it is closed at once), else 0 after the ERROR of
 * the failed connection. */
int pgsql_conf_valid(const pgsql_conf *cfg);
/* A new stand-alone connection, or NULL after an ERROR. Release it with pgsql_close.
 * Connections are opened with the bounds above. */
PQconn *pgsql_connect(const pgsql_conf *cfg);
/* Releases a connection: clears its last result; a pooled connection goes back to its pool
 * (giving back one that is not lent is fatal), a stand-alone one is closed and freed. NULL
 * is ignored. */
void pgsql_close(PQconn *pg_conn);
/* Owner of a connection, released with pgsql_close. */
using PgConnPtr = std::unique_ptr<PQconn, Releaser<pgsql_close>>;

/* Runs cmd with num_args text parameters bound to $1, $2... in order (a NULL text is SQL
 * NULL) and keeps the result in the connection. When the connection turns out to be lost,
 * it is reset with the same settings and the statement runs once more; there is never a
 * second retry. A statement without its answer after PGSQL_STATEMENT_TIMEOUT seconds is
 * cancelled, its connection dropped (the next statement reconnects) and it fails without a
 * retry. 0 on success (rows or command), -1 otherwise after a DEBUG report; the failed
 * result, if any, stays in the connection. */
int pgsql_exec_real(PQconn *pg_conn, const char *cmd, int num_args, ...);
/* 1 while the connection is open and healthy as far as is known, 0 once it was lost or
 * dropped (the next statement reconnects). */
int pgsql_conn_ok(const PQconn *pg_conn);

/* pgsql_exec(conn, cmd, text...): pgsql_exec_real with the number of text arguments counted
 * at compile time. Every argument must be a C string (or nullptr for SQL NULL). */
template <class... Args>
inline int pgsql_exec(PQconn *pg_conn, const char *cmd, Args... args) {
    static_assert((std::is_convertible_v<Args, const char *> && ...),
                  "pgsql_exec parameters are C strings");
    return pgsql_exec_real(pg_conn, cmd, static_cast<int>(sizeof...(Args)),
                           static_cast<const char *>(args)...);
}

/* ---- getters on the last result (pg_conn NULL is fatal; a row or column outside the
 * result, or no result at all, reads as SQL NULL) ---- */

int pgsql_ntuples(PQconn *pg_conn);
int pgsql_nfields(PQconn *pg_conn);
/* The column's name, held by the result: valid until the next statement or the release.
 * NULL when there is no such column. col < 0 is fatal. */
const char *pgsql_get_fname(PQconn *pg_conn, long col);
/* A heap copy (free()) of the value trimmed of white space at both ends; NULL for SQL NULL
 * and for an empty value; "" for a value of white space only. */
char *pgsql_get(PQconn *pg_conn, long row, long col);
/* A new StrBuf (strbuf_destroy) with the stripped value; empty for SQL NULL. row or col < 0
 * is fatal. */
StrBuf *pgsql_get_strbuf(PQconn *pg_conn, long row, long col);
/* The leading decimal number of the value (0 for text that is no number), or nulval for
 * SQL NULL. */
long pgsql_get_long(PQconn *pg_conn, long row, long col, long nulval);
/* 1 when the value begins with the letter t, else 0 (also for SQL NULL). */
int pgsql_get_bool(PQconn *pg_conn, long row, long col);
/* 1 for SQL NULL, else 0. */
int pgsql_get_isnull(PQconn *pg_conn, long row, long col);

/* ---- pool ---- */

/* A new pool of size (> 0) open connections with its own copy of cfg, or NULL after the
 * ERROR reports when a connection cannot be opened (those already opened are closed). */
PQpool *pgsql_pool_create(const pgsql_conf *cfg, long size);
/* Borrows a connection (first in, first out); blocks while none is free or an update runs.
 * NULL once the pool is shut down. Give it back with pgsql_close. */
PQconn *pgsql_pool_consume(PQpool *pool);
/* Waits until no connection is lent, then reconnects every connection with cfg. 0 on
 * success; -1 after an ERROR, with every connection reconnected to the old settings. */
int pgsql_pool_update(PQpool *pool, const pgsql_conf *cfg);
/* Stops lending, wakes every waiting consumer (they get NULL), and returns once every lent
 * connection is back and no update runs. */
void pgsql_pool_shutdown(PQpool *pool);
/* Closes every connection and frees the pool; NULL ignored; a pool not shut down is fatal. */
void pgsql_pool_destroy(PQpool *pool);

/* ---- table helpers ----
 * Table and column names must be plain identifiers (letters, digits, '_' and '$', not
 * starting with a digit), optionally qualified by a schema as schema.name; any other name is
 * refused with an ERROR and the helper fails. */

/* 1 when a table of that name exists, else 0 (also on failure). */
int pgsql_table_exists(PQconn *pg_conn, const char *tbl_name);
/* CREATE TABLE with the cols columns of col_list. 0 or -1. */
int pgsql_create_table(PQconn *pg_conn, const char *tbl_name, const pgsql_col *col_list, long cols);
/* Rebuilds the table with a new column list, keeping the values of the columns that stay.
 * 0 or -1 (the old table is then untouched). */
int pgsql_alter_table(PQconn *pg_conn, const char *tbl_name, const pgsql_col *col_list, long cols);
/* DROP TABLE IF EXISTS. 0 or -1. */
int pgsql_drop_table(PQconn *pg_conn, const char *tbl_name);
/* ALTER TABLE old RENAME TO new. 0 or -1. */
int pgsql_rename_table(PQconn *pg_conn, const char *old_name, const char *new_name);
/* MD5 over the MD5 of every row in the order the server returns them (heap text, free()),
 * or NULL after an ERROR. */
char *pgsql_get_table_hash(PQconn *pg_conn, const char *tbl_name);

/* 1 when name is a plain, optionally schema-qualified, identifier as described above. */
int pgsql_identifier_valid(const char *name);

#endif /* __ZORV_PGSQL_H__ */
