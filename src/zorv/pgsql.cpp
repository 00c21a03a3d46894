/*
 * PostgreSQL access: connections, statements with text parameters, getters, the connection
 * pool and the table helpers. Reports go to the local sinks only (LOG_SUPPRESS_PGSQL): the
 * PostgreSQL log sink runs its inserts through this module.
 */
#define MODULE "PGSQL"
#define LOG_SUPPRESS_PGSQL

#include "log.h"
#include "pgsql.h"

#include <ctype.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct PQfreemem_deleter {
    void operator()(char *s) const { PQfreemem(s); }
};
using PQtext = std::unique_ptr<char, PQfreemem_deleter>;

/* Frees a heap text that may hold a password, wiping it first. */
void free_secret(char *s) {
    if (s == nullptr)
        return;
    explicit_bzero(s, strlen(s));
    free(s);
}

/* Appends value to out as a libpq connection-string value: single quotes, with ' and \
 * escaped by a backslash, so blanks, quotes and '=' cannot change the string's keys. */
char *append_conninfo_value(char *out, const char *value) {
    *out++ = '\'';
    for (const char *p = value; *p != '\0'; ++p) {
        if (*p == '\'' || *p == '\\')
            *out++ = '\\';
        *out++ = *p;
    }
    *out++ = '\'';
    return out;
}

char *append_text(char *out, const char *text) {
    size_t len = strlen(text);
    memcpy(out, text, len);
    return out + len;
}

/* libpq prints server notices to standard error by default; send them to the log instead. */
void notice_processor(void *, const char *message) {
    size_t len = strlen(message);
    while (len > 0 && message[len - 1] == '\n')
        --len;
    log_debug("Server notice: %.*s", (int)len, message);
}

void clear_result(PQconn *pg_conn) {
    if (pg_conn->res != nullptr) {
        PQclear(pg_conn->res);
        pg_conn->res = nullptr;
    }
}

void finish_connection(PQconn *pg_conn) {
    clear_result(pg_conn);
    if (pg_conn->conn != nullptr) {
        PQfinish(pg_conn->conn);
        pg_conn->conn = nullptr;
    }
}

/* Whether the installed libpq knows the tcp_user_timeout keyword (libpq 12 and later);
 * an unknown keyword would make every connection fail. */
bool libpq_has_tcp_user_timeout() {
    static const bool known = [] {
        bool found = false;
        PQconninfoOption *options = PQconndefaults();
        for (PQconninfoOption *o = options; o != nullptr && o->keyword != nullptr; ++o)
            if (strcmp(o->keyword, "tcp_user_timeout") == 0)
                found = true;
        PQconninfoFree(options);
        return found;
    }();
    return known;
}

#define PGSQL_STR_(x) #x
#define PGSQL_STR(x) PGSQL_STR_(x)

/* The bounds in force (pgsql_set_timeouts). */
std::atomic<int> connect_timeout{PGSQL_CONNECT_TIMEOUT};
std::atomic<int> statement_timeout{PGSQL_STATEMENT_TIMEOUT};

/* Opens a libpq connection with conninfo and the round-trip bounds of pgsql.h. */
PGconn *connect_bounded(const char *conninfo) {
    // The connection string of the settings is expanded as the first "dbname"; the bounds
    // come beside it, so that string keeps exactly the settings' values.
    std::vector<const char *> keys = {"dbname", "connect_timeout", "keepalives", "keepalives_idle",
                                      "keepalives_interval", "keepalives_count"};
    const std::string connect_seconds = std::to_string(connect_timeout.load());
    std::vector<const char *> values = {conninfo, connect_seconds.c_str(), "1",
                                        PGSQL_STR(PGSQL_KEEPALIVE_IDLE), PGSQL_STR(PGSQL_KEEPALIVE_INTERVAL),
                                        PGSQL_STR(PGSQL_KEEPALIVE_COUNT)};
    if (libpq_has_tcp_user_timeout()) {
        keys.push_back("tcp_user_timeout");
        values.push_back(PGSQL_STR(PGSQL_TCP_USER_TIMEOUT));
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    return PQconnectdbParams(keys.data(), values.data(), 1);
}

/* Statements are sent and awaited without blocking, so that their wait can have a deadline. */
void make_nonblocking(PGconn *conn) {
    if (PQstatus(conn) == CONNECTION_OK)
        PQsetnonblocking(conn, 1);
}

/* (Re)opens the connection of pg_conn with cfg. 0, or -1 after an ERROR. */
int pgsql_reset(PQconn *pg_conn, const pgsql_conf *cfg) {
    finish_connection(pg_conn);
    char *conninfo = pgsql_conf_get_conninfo(cfg);
    if (conninfo == nullptr)
        return -1;
    pg_conn->conn = connect_bounded(conninfo);
    free_secret(conninfo);
    check_mem(pg_conn->conn);
    PQsetNoticeProcessor(pg_conn->conn, notice_processor, nullptr);
    make_nonblocking(pg_conn->conn);
    if (PQstatus(pg_conn->conn) != CONNECTION_OK) {
        // libpq's message names host, port and user, never the password, and says why. What
        // errno holds then is libpq's inner working or an earlier call's, no cause to report.
        errno = 0;
        log_err("Couldn't connect to the database '%s' at %s:%u:\n\n  %s\n", cfg->dbname,
                pgsql_conf_get_host(cfg), pgsql_conf_get_port(cfg), PQerrorMessage(pg_conn->conn));
        return -1;
    }
    return 0;
}

void conf_copy(pgsql_conf *dest, const pgsql_conf *src) {
    memcpy(dest->host, src->host, sizeof(dest->host));
    dest->host[sizeof(dest->host) - 1] = '\0';
    dest->port = src->port;
    memcpy(dest->user, src->user, sizeof(dest->user));
    dest->user[sizeof(dest->user) - 1] = '\0';
    dest->pass = nullptr;
    dest->dbname = nullptr;
    if (!zstr(src->pass)) {
        dest->pass = strdup(src->pass);
        check_mem(dest->pass);
    }
    if (!zstr(src->dbname)) {
        dest->dbname = strdup(src->dbname);
        check_mem(dest->dbname);
    }
}

void conf_clear(pgsql_conf *cfg) {
    free_secret(cfg->pass);
    free(cfg->dbname);
    cfg->pass = nullptr;
    cfg->dbname = nullptr;
}

bool result_ok(const PGresult *res) {
    ExecStatusType status = PQresultStatus(res);
    return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
}

long long monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Waits until the connection's socket is ready for events or the deadline passes; false
 * only when the deadline passed. */
bool wait_socket(PGconn *conn, short events, long long deadline) {
    for (;;) {
        long long left = deadline - monotonic_ms();
        if (left <= 0)
            return false;
        struct pollfd pfd = {PQsocket(conn), events, 0};
        int rc = poll(&pfd, 1, (int)std::min(left, 1000LL * 60));
        if (rc > 0 || (rc < 0 && errno != EINTR))
            return true;  // ready, or a socket error that libpq reports on its next call
    }
}

/* Cancel requests still waiting for the server. A stalled server holds each one (libpq's
 * PQcancel has no time-out), so only a few may wait at a time; past that a statement that
 * ran out of time is dropped without one. */
std::atomic<int> cancels_waiting{0};
constexpr int MAX_CANCELS_WAITING = 4;

/* Asks the server to cancel the statement running on conn, from a thread of its own, so
 * that the caller never waits for the answer. */
void cancel_async(PGconn *conn) {
    if (cancels_waiting.fetch_add(1) >= MAX_CANCELS_WAITING) {
        cancels_waiting.fetch_sub(1);
        return;
    }
    PGcancel *cancel = PQgetCancel(conn);
    if (cancel == nullptr) {
        cancels_waiting.fetch_sub(1);
        return;
    }
    std::thread([cancel] {
        char err[256];
        PQcancel(cancel, err, sizeof(err));
        PQfreeCancel(cancel);
        cancels_waiting.fetch_sub(1);
    }).detach();
}

/* Gives up the statement running on conn: cancels it and drops the connection, which libpq
 * then takes as lost (the next statement resets it). */
void drop_statement(PGconn *conn) {
    cancel_async(conn);
    shutdown(PQsocket(conn), SHUT_RDWR);
    // Reading the end of the stream marks the connection bad; the results left are errors
    // that no longer wait for the socket.
    PQconsumeInput(conn);
    while (PGresult *res = PQgetResult(conn))
        PQclear(res);
}

/* Sends the statement and collects its result within the statement bound (seconds): the
 * last result, or the first error result. NULL when the statement could not be sent; on
 * expiry NULL with *timed_out set, the statement given up (drop_statement). */
PGresult *run_statement(PQconn *pg_conn, const char *cmd, const std::vector<const char *> &params,
                        int statement_seconds, bool *timed_out) {
    PGconn *conn = pg_conn->conn;
    *timed_out = false;
    if (!PQsendQueryParams(conn, cmd, (int)params.size(), nullptr, params.empty() ? nullptr : params.data(),
                           nullptr, nullptr, 0))
        return nullptr;
    const long long deadline = monotonic_ms() + statement_seconds * 1000LL;
    int flushed;
    while ((flushed = PQflush(conn)) == 1) {
        if (!wait_socket(conn, POLLIN | POLLOUT, deadline)) {
            *timed_out = true;
            break;
        }
        // The server may answer (an error) before it has read everything.
        if (!PQconsumeInput(conn))
            break;
    }
    PGresult *kept = nullptr;
    while (!*timed_out) {
        while (PQisBusy(conn)) {
            if (!wait_socket(conn, POLLIN, deadline)) {
                *timed_out = true;
                break;
            }
            if (!PQconsumeInput(conn))
                break;  // lost: PQgetResult gives the error without waiting
        }
        if (*timed_out)
            break;
        PGresult *res = PQgetResult(conn);
        if (res == nullptr)
            break;
        if (kept != nullptr && !result_ok(kept)) {
            PQclear(res);  // the first error stands
        } else {
            PQclear(kept);
            kept = res;
        }
    }
    if (*timed_out) {
        PQclear(kept);
        drop_statement(conn);
        return nullptr;
    }
    return kept;
}

/* The raw value, or NULL for SQL NULL, no result, or a place outside the result. */
const char *raw_value(PQconn *pg_conn, long row, long col) {
    log_assert(pg_conn != NULL);
    const PGresult *res = pg_conn->res;
    if (res == nullptr || row < 0 || col < 0 || row >= PQntuples(res) || col >= PQnfields(res))
        return nullptr;
    if (PQgetisnull(res, (int)row, (int)col))
        return nullptr;
    return PQgetvalue(res, (int)row, (int)col);
}

/* ---- pool internals (callers hold pool->mutex) ---- */

void free_list_append(PQpool *pool, PQconn *pg_conn) {
    pg_conn->next = nullptr;
    pg_conn->prev = pool->last;
    if (pool->last != nullptr)
        pool->last->next = pg_conn;
    else
        pool->top = pg_conn;
    pool->last = pg_conn;
}

PQconn *free_list_pop(PQpool *pool) {
    PQconn *pg_conn = pool->top;
    pool->top = pg_conn->next;
    if (pool->top != nullptr)
        pool->top->prev = nullptr;
    else
        pool->last = nullptr;
    pg_conn->next = pg_conn->prev = nullptr;
    return pg_conn;
}

class PoolLock {
public:
    explicit PoolLock(PQpool *pool) : pool_(pool) { pthread_mutex_lock(&pool_->mutex); }
    ~PoolLock() { pthread_mutex_unlock(&pool_->mutex); }
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;
    void wait() { pthread_cond_wait(&pool_->cond, &pool_->mutex); }

private:
    PQpool *pool_;
};

void pgsql_pool_produce(PQconn *pg_conn) {
    PQpool *pool = pg_conn->pool;
    PoolLock guard(pool);
    log_assert(pg_conn->consumed);
    pg_conn->consumed = 0;
    free_list_append(pool, pg_conn);
    pool->consumers--;
    pthread_cond_broadcast(&pool->cond);
}

/* ---- table helpers ---- */

bool plain_identifier(const char *begin, const char *end) {
    if (begin == end || isdigit((unsigned char)*begin))
        return false;
    for (const char *p = begin; p != end; ++p) {
        unsigned char c = (unsigned char)*p;
        if (!(isascii(c) && (isalnum(c) || c == '_' || c == '$')))
            return false;
    }
    return true;
}

/* ERROR and false unless name is a usable table name. */
bool check_table_name(const char *name) {
    if (pgsql_identifier_valid(name))
        return true;
    errno = EINVAL;
    log_err("Invalid PostgreSQL table name '%s'", name);
    return false;
}

std::string fold_case(const char *name) {
    std::string folded(name);
    for (char &c : folded)
        c = (char)tolower((unsigned char)c);
    return folded;
}

std::string create_table_sql(const char *tbl_name, const pgsql_col *col_list, long cols) {
    std::string sql = std::string("CREATE TABLE ") + tbl_name + " (";
    for (long i = 0; i < cols; ++i) {
        if (i > 0)
            sql += ",";
        sql += std::string(cstr(col_list[i].name)) + " " + cstr(col_list[i].type) + " " +
               cstr(col_list[i].params);
    }
    return sql + ")";
}

bool columns_valid(const pgsql_col *col_list, long cols) {
    for (long i = 0; i < cols; ++i) {
        const char *name = cstr(col_list[i].name);
        if (!plain_identifier(name, name + strlen(name))) {
            errno = EINVAL;
            log_err("Invalid PostgreSQL column name '%s'", name);
            return false;
        }
    }
    return true;
}

/* Copies the rows of the open result of pg_conn (SELECT * of the old table) into new_tbl,
 * for the old columns that the new list also names. 0 or -1. */
int copy_rows(PQconn *pg_conn, const char *new_tbl, const pgsql_col *col_list, long cols) {
    PGresult *res = pg_conn->res;
    int rows = PQntuples(res);
    if (rows == 0)
        return 0;
    std::vector<int> kept;
    std::string sql = std::string("INSERT INTO ") + new_tbl + " (";
    for (int f = 0; f < PQnfields(res); ++f) {
        const char *fname = PQfname(res, f);
        for (long i = 0; i < cols; ++i) {
            if (fold_case(col_list[i].name) == fname) {
                PQtext quoted(PQescapeIdentifier(pg_conn->conn, fname, strlen(fname)));
                check_mem(quoted);
                sql += std::string(kept.empty() ? "" : ",") + quoted.get();
                kept.push_back(f);
                break;
            }
        }
    }
    if (kept.empty())
        return 0;  // no column stays: nothing to keep
    sql += ") VALUES ";
    for (int r = 0; r < rows; ++r) {
        sql += r == 0 ? "(" : ", (";
        for (size_t k = 0; k < kept.size(); ++k) {
            if (k > 0)
                sql += ",";
            if (PQgetisnull(res, r, kept[k])) {
                sql += "NULL";
                continue;
            }
            // The value exactly as stored (no trimming), as an escaped literal.
            const char *value = PQgetvalue(res, r, kept[k]);
            PQtext literal(PQescapeLiteral(pg_conn->conn, value, (size_t)PQgetlength(res, r, kept[k])));
            check_mem(literal);
            sql += literal.get();
        }
        sql += ")";
    }
    return pgsql_exec(pg_conn, sql.c_str());
}

} // namespace

void pgsql_set_timeouts(int connect_seconds, int statement_seconds) {
    log_assert(connect_seconds > 0 && statement_seconds > 0);
    connect_timeout = connect_seconds;
    statement_timeout = statement_seconds;
}

/* ---- settings and connections ---- */

char *pgsql_conf_get_conninfo(const pgsql_conf *cfg) {
    log_assert(cfg != NULL);
    if (zstr(cfg->dbname)) {
        errno = 0;
        log_err("Database name is not set in PosgreSQL connection settings!");
        return nullptr;
    }
    const char *host = pgsql_conf_get_host(cfg);
    const char *user = pgsql_conf_get_user(cfg);
    const char *pass = pgsql_conf_get_pass(cfg);
    char port[16];
    snprintf(port, sizeof(port), "%u", pgsql_conf_get_port(cfg));

    // Every value at most doubles when escaped, plus its two quotes.
    size_t size = 2 * (strlen(host) + strlen(user) + strlen(cfg->dbname) + strlen(cstr(pass))) + 128;
    char *conninfo = (char *)malloc(size);
    check_mem(conninfo);
    char *out = conninfo;
    out = append_text(out, "hostaddr = ");
    out = append_conninfo_value(out, host);
    out = append_text(out, " port = ");
    out = append_text(out, port);
    out = append_text(out, " user = ");
    out = append_conninfo_value(out, user);
    if (!zstr(pass)) {
        out = append_text(out, " password = ");
        out = append_conninfo_value(out, pass);
    }
    out = append_text(out, " dbname = ");
    out = append_conninfo_value(out, cfg->dbname);
    *out = '\0';
    return conninfo;
}

int pgsql_conf_valid(const pgsql_conf *cfg) {
    PQconn *pg_conn = pgsql_connect(cfg);
    if (pg_conn == nullptr)
        return 0;
    pgsql_close(pg_conn);
    return 1;
}

PQconn *pgsql_connect(const pgsql_conf *cfg) {
    log_assert(cfg != NULL);
    PQconn *pg_conn = (PQconn *)calloc(1, sizeof(PQconn));
    check_mem(pg_conn);
    if (pgsql_reset(pg_conn, cfg) != 0) {
        pgsql_close(pg_conn);
        return nullptr;
    }
    return pg_conn;
}

void pgsql_close(PQconn *pg_conn) {
    if (pg_conn == nullptr)
        return;
    clear_result(pg_conn);
    if (pg_conn->pool != nullptr) {
        pgsql_pool_produce(pg_conn);
        return;
    }
    finish_connection(pg_conn);
    free(pg_conn);
}

int pgsql_exec_real(PQconn *pg_conn, const char *cmd, int num_args, ...) {
    log_assert(pg_conn != NULL);
    log_assert(!zstr(cmd));
    log_assert(num_args >= 0);
    clear_result(pg_conn);

    std::vector<const char *> params((size_t)num_args);
    va_list ap;
    va_start(ap, num_args);
    for (int i = 0; i < num_args; ++i)
        params[(size_t)i] = va_arg(ap, const char *);
    va_end(ap);

    const int statement_seconds = statement_timeout.load();
    bool timed_out = false;
    pg_conn->res = run_statement(pg_conn, cmd, params, statement_seconds, &timed_out);
    // A statement that ran out of time is not sent again: the server did not answer.
    if (!timed_out && !result_ok(pg_conn->res) && PQstatus(pg_conn->conn) != CONNECTION_OK) {
        log_debug("Connection has been lost, trying to recover...");
        PQreset(pg_conn->conn);
        make_nonblocking(pg_conn->conn);
        clear_result(pg_conn);
        pg_conn->res = run_statement(pg_conn, cmd, params, statement_seconds, &timed_out);
    }
    if (result_ok(pg_conn->res))
        return 0;
    // The reason is libpq's message. What errno holds then is libpq's inner working or an
    // earlier call's, which the caller's report must not show as the cause.
    errno = 0;
    if (timed_out) {
        log_debug("Command '%s' failed:\n\n  No answer within %d seconds; cancelled, connection dropped\n", cmd,
                  statement_seconds);
        return -1;
    }
    const char *message = pg_conn->res != nullptr ? PQresultErrorMessage(pg_conn->res) : "";
    if (zstr(message))
        message = PQerrorMessage(pg_conn->conn);
    log_debug("Command '%s' failed:\n\n  %s\n", cmd, message);
    return -1;
}

int pgsql_conn_ok(const PQconn *pg_conn) {
    log_assert(pg_conn != NULL);
    return pg_conn->conn != nullptr && PQstatus(pg_conn->conn) == CONNECTION_OK;
}

/* ---- getters ---- */

int pgsql_ntuples(PQconn *pg_conn) {
    log_assert(pg_conn != NULL);
    return pg_conn->res == nullptr ? 0 : PQntuples(pg_conn->res);
}

int pgsql_nfields(PQconn *pg_conn) {
    log_assert(pg_conn != NULL);
    return pg_conn->res == nullptr ? 0 : PQnfields(pg_conn->res);
}

const char *pgsql_get_fname(PQconn *pg_conn, long col) {
    log_assert(pg_conn != NULL);
    log_assert(col >= 0);
    if (pg_conn->res == nullptr || col >= PQnfields(pg_conn->res))
        return nullptr;
    return PQfname(pg_conn->res, (int)col);
}

char *pgsql_get(PQconn *pg_conn, long row, long col) {
    const char *value = raw_value(pg_conn, row, col);
    if (zstr(value))
        return nullptr;
    const char *begin = value;
    while (*begin != '\0' && isspace((unsigned char)*begin))
        ++begin;
    const char *end = begin + strlen(begin);
    while (end > begin && isspace((unsigned char)end[-1]))
        --end;
    char *copy = strndup(begin, (size_t)(end - begin));
    check_mem(copy);
    return copy;
}

StrBuf *pgsql_get_strbuf(PQconn *pg_conn, long row, long col) {
    log_assert(pg_conn != NULL);
    log_assert(row >= 0);
    log_assert(col >= 0);
    StrBuf *sbuf = strbuf_init(raw_value(pg_conn, row, col));
    strbuf_strip(sbuf);
    return sbuf;
}

long pgsql_get_long(PQconn *pg_conn, long row, long col, long nulval) {
    const char *value = raw_value(pg_conn, row, col);
    if (value == nullptr)
        return nulval;
    return strtol(value, nullptr, 10);
}

int pgsql_get_bool(PQconn *pg_conn, long row, long col) {
    const char *value = raw_value(pg_conn, row, col);
    return value != nullptr && value[0] == 't';
}

int pgsql_get_isnull(PQconn *pg_conn, long row, long col) {
    return raw_value(pg_conn, row, col) == nullptr;
}

/* ---- pool ---- */

PQpool *pgsql_pool_create(const pgsql_conf *cfg, long size) {
    log_assert(cfg != NULL);
    log_assert(size > 0);
    PQpool *pool = (PQpool *)calloc(1, sizeof(PQpool));
    check_mem(pool);
    pool->buf = (PQconn *)calloc((size_t)size, sizeof(PQconn));
    check_mem(pool->buf);
    pool->size = size;
    if (pthread_cond_init(&pool->cond, nullptr) != 0)
        log_panic("Couldn't initialize conditional variable!");
    if (pthread_mutex_init(&pool->mutex, nullptr) != 0)
        log_panic("Couldn't initialize mutex!");
    conf_copy(&pool->cfg, cfg);

    for (long i = 0; i < size; ++i) {
        PQconn *pg_conn = &pool->buf[i];
        pg_conn->pool = pool;
        if (pgsql_reset(pg_conn, &pool->cfg) != 0) {
            log_err("Couldn't initialize PostgreSQL connections pool");
            pool->shutdown = 1;
            pgsql_pool_destroy(pool);
            return nullptr;
        }
        free_list_append(pool, pg_conn);
    }
    return pool;
}

PQconn *pgsql_pool_consume(PQpool *pool) {
    log_assert(pool != NULL);
    PoolLock guard(pool);
    while (!pool->shutdown && (pool->update || pool->top == nullptr))
        guard.wait();
    if (pool->shutdown)
        return nullptr;
    PQconn *pg_conn = free_list_pop(pool);
    pg_conn->consumed = 1;
    pool->consumers++;
    return pg_conn;
}

int pgsql_pool_update(PQpool *pool, const pgsql_conf *cfg) {
    log_assert(pool != NULL);
    log_assert(cfg != NULL);
    PoolLock guard(pool);
    pool->update = 1;
    while (!pool->shutdown && pool->consumers > 0)
        guard.wait();
    pool->update = 0;
    pthread_cond_broadcast(&pool->cond);
    if (pool->shutdown)
        return -1;

    pgsql_conf fresh;
    conf_copy(&fresh, cfg);
    for (long i = 0; i < pool->size; ++i) {
        if (pgsql_reset(&pool->buf[i], &fresh) != 0) {
            log_err("Couldn't update PostgreSQL pool configuration!");
            for (long j = 0; j < pool->size; ++j)
                pgsql_reset(&pool->buf[j], &pool->cfg);
            conf_clear(&fresh);
            return -1;
        }
    }
    conf_clear(&pool->cfg);
    pool->cfg = fresh;
    return 0;
}

void pgsql_pool_shutdown(PQpool *pool) {
    log_assert(pool != NULL);
    PoolLock guard(pool);
    pool->shutdown = 1;
    pthread_cond_broadcast(&pool->cond);
    while (pool->consumers > 0 || pool->update)
        guard.wait();
}

void pgsql_pool_destroy(PQpool *pool) {
    if (pool == nullptr)
        return;
    log_assert(pool->shutdown);
    for (long i = 0; i < pool->size; ++i)
        finish_connection(&pool->buf[i]);
    conf_clear(&pool->cfg);
    free(pool->buf);
    pthread_cond_destroy(&pool->cond);
    pthread_mutex_destroy(&pool->mutex);
    free(pool);
}

/* ---- table helpers ---- */

int pgsql_identifier_valid(const char *name) {
    if (zstr(name))
        return 0;
    const char *dot = strchr(name, '.');
    const char *end = name + strlen(name);
    if (dot == nullptr)
        return plain_identifier(name, end);
    return plain_identifier(name, dot) && plain_identifier(dot + 1, end);
}

int pgsql_table_exists(PQconn *pg_conn, const char *tbl_name) {
    log_assert(!zstr(tbl_name));
    if (pgsql_exec(pg_conn, "SELECT EXISTS (SELECT 1 FROM pg_tables WHERE tablename = $1)", tbl_name) != 0)
        return 0;
    return pgsql_get_bool(pg_conn, 0, 0);
}

int pgsql_create_table(PQconn *pg_conn, const char *tbl_name, const pgsql_col *col_list, long cols) {
    log_assert(!zstr(tbl_name));
    log_assert(col_list != NULL);
    log_assert(cols > 0);
    if (!check_table_name(tbl_name) || !columns_valid(col_list, cols))
        return -1;
    return pgsql_exec(pg_conn, create_table_sql(tbl_name, col_list, cols).c_str());
}

int pgsql_drop_table(PQconn *pg_conn, const char *tbl_name) {
    log_assert(!zstr(tbl_name));
    if (!check_table_name(tbl_name))
        return -1;
    return pgsql_exec(pg_conn, (std::string("DROP TABLE IF EXISTS ") + tbl_name).c_str());
}

int pgsql_rename_table(PQconn *pg_conn, const char *old_name, const char *new_name) {
    // The reports name the two arguments "old" and "new", which C++ cannot name a parameter.
    if (zstr(old_name))
        log_panic("Assertion (!zstr(old)) failed!");
    if (zstr(new_name))
        log_panic("Assertion (!zstr(new)) failed!");
    if (!check_table_name(old_name) || !check_table_name(new_name))
        return -1;
    return pgsql_exec(pg_conn, (std::string("ALTER TABLE ") + old_name + " RENAME TO " + new_name).c_str());
}

int pgsql_alter_table(PQconn *pg_conn, const char *tbl_name, const pgsql_col *col_list, long cols) {
    log_assert(!zstr(tbl_name));
    log_assert(col_list != NULL);
    log_assert(cols > 0);
    if (!check_table_name(tbl_name))
        return -1;
    std::string new_tbl = std::string(tbl_name) + "_new";
    if (pgsql_create_table(pg_conn, new_tbl.c_str(), col_list, cols) != 0)
        return -1;

    if (pgsql_exec(pg_conn, (std::string("SELECT * FROM ") + tbl_name).c_str()) != 0 ||
        copy_rows(pg_conn, new_tbl.c_str(), col_list, cols) != 0 || pgsql_drop_table(pg_conn, tbl_name) != 0) {
        if (pgsql_drop_table(pg_conn, new_tbl.c_str()) != 0)
            log_warn("Couldn't remove temporary table '%s'!", new_tbl.c_str());
        return -1;
    }
    // The bare table name: RENAME TO takes no schema.
    const char *dot = strchr(tbl_name, '.');
    if (pgsql_rename_table(pg_conn, new_tbl.c_str(), dot != nullptr ? dot + 1 : tbl_name) != 0)
        log_warn("Couldn't rename PostgreSQL table '%s' into '%s'! FIX MANUALLY!", new_tbl.c_str(), tbl_name);
    return 0;
}

char *pgsql_get_table_hash(PQconn *pg_conn, const char *tbl_name) {
    log_assert(!zstr(tbl_name));
    if (!check_table_name(tbl_name))
        return nullptr;
    char *hash = nullptr;
    std::string select =
        std::string("SELECT MD5(hash_agg(MD5(CAST((") + tbl_name + ".*) AS text)))) FROM " + tbl_name;
    if (pgsql_exec(pg_conn, "CREATE FUNCTION hash_concat(text, text) RETURNS text AS 'SELECT MD5($1 || $2);' "
                            "LANGUAGE 'sql'") == 0 &&
        pgsql_exec(pg_conn, "CREATE AGGREGATE hash_agg(text) (SFUNC=hash_concat, STYPE = text, INITCOND = '')") == 0 &&
        pgsql_exec(pg_conn, select.c_str()) == 0)
        hash = pgsql_get(pg_conn, 0, 0);
    pgsql_exec(pg_conn, "DROP FUNCTION IF EXISTS hash_concat(text,text) CASCADE");
    if (hash == nullptr)
        log_err("Couldn't calculate md5 hash of table %s", tbl_name);
    return hash;
}
