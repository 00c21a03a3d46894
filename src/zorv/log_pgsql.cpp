/*
 * The PostgreSQL log sink. Reporters only queue their row; one thread of the sink's own
 * writes the rows, so a database that stops answering holds that thread alone. The queue is
 * bounded: a row that finds it full, or whose insert fails because the connection was lost,
 * is dropped and counted, and the count is reported once an insert succeeds again.
 */
#define MODULE "Logger"

#include "log.h"

#include "log_pgsql.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <string>
#include <utility>

#include "pgsql.h"
#include "xstring.h"

namespace {

struct PgRow {
    time_t when;
    log_level level;
    std::string msg;
};

/* The sink while it is on. Created by log_enable_pgsql; registered with the logger until
 * log_disable_pgsql or log_shutdown takes it out, then owned by whoever stops it: the stopper when the thread ends
 * within the bound, else the thread itself (it frees the sink when its last statement
 * returns). Every field below mutex is guarded by it. */
struct PgSink {
    PQpool *pool = nullptr;
    std::string tbl;
    std::string instance;
    pid_t owner_pid = 0;     // a forked child has no sink thread
    pthread_t thread{};
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    std::deque<PgRow> queue;
    unsigned long queued = 0;     // rows ever queued
    unsigned long settled = 0;    // of those, written or given up
    unsigned long dropped = 0;    // rows lost since the last report of the count
    bool stop = false;
    bool finished = false;        // the thread is past its last statement
    bool abandoned = false;       // the stopper gave up waiting: the thread frees the sink
};

class SinkLock {
public:
    explicit SinkLock(PgSink *sink) : sink_(sink) { pthread_mutex_lock(&sink_->mutex); }
    ~SinkLock() { pthread_mutex_unlock(&sink_->mutex); }
    SinkLock(const SinkLock &) = delete;
    SinkLock &operator=(const SinkLock &) = delete;
    /* false once the absolute time `until` has passed. */
    bool wait_until(const struct timespec &until) {
        return pthread_cond_timedwait(&sink_->cond, &sink_->mutex, &until) != ETIMEDOUT;
    }
    void wait() { pthread_cond_wait(&sink_->cond, &sink_->mutex); }

private:
    PgSink *sink_;
};

void free_sink(PgSink *sink) {
    if (sink->pool != nullptr) {
        pgsql_pool_shutdown(sink->pool);
        pgsql_pool_destroy(sink->pool);
    }
    pthread_cond_destroy(&sink->cond);
    pthread_mutex_destroy(&sink->mutex);
    delete sink;
}

/* The flush bound in force (log_pgsql_set_flush_timeout). */
std::atomic<int> flush_timeout{LOG_PGSQL_FLUSH_TIMEOUT};

struct timespec deadline_after(int seconds) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += seconds;
    return until;
}

bool passed(const struct timespec &until) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec);
}

#define DROPPED_TEXT "Dropped %lu log lines while the PostgreSQL log was unreachable"

/* Inserts one row; whether the server took it. */
bool insert_row(PgSink *sink, PQconn *conn, time_t when, log_level level, const char *msg) {
    // Only the table name enters the text; instance, level and message are parameters.
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), "INSERT INTO %s (time, instance, level, msg) VALUES (to_timestamp(%ld), $1, $2, $3)",
                   sink->tbl.c_str(), (long)when);
    // A failed insert is reported (locally) by the PostgreSQL module.
    return pgsql_exec(conn, strbuf_cstr(cmd.get()), sink->instance.c_str(), log_level_name(level), msg) == 0;
}

/* Reports a count of dropped rows as a WARNING on the local sinks and, given a working
 * connection, as the next row of the table (written at once: it never waits in the queue,
 * so it cannot be dropped itself). Whether the row was written (true without conn). */
bool report_dropped(PgSink *sink, PQconn *conn, unsigned long count) {
    errno = 0;
    log_write_formatted_with_errno_no_sql(WARNING, DROPPED_TEXT, count);
    if (conn == nullptr)
        return true;
    StrBufPtr msg(strbuf_create());
    strbuf_sprintf(msg.get(), MODULE " - [errno 0: None] " DROPPED_TEXT "\n", count);
    return insert_row(sink, conn, time(nullptr), WARNING, strbuf_cstr(msg.get()));
}

void *run_sink(void *arg) {
    PgSink *sink = static_cast<PgSink *>(arg);
    PQconn *conn = pgsql_pool_consume(sink->pool);  // the sink's thread is the only borrower
    struct timespec flush_until = {};
    bool stopping = false;
    for (;;) {
        PgRow row;
        {
            SinkLock guard(sink);
            while (sink->queue.empty() && !sink->stop)
                guard.wait();
            if (sink->stop && !stopping) {
                stopping = true;
                flush_until = deadline_after(flush_timeout.load());
            }
            if (sink->queue.empty())
                break;
            if (stopping && passed(flush_until)) {
                // Out of time at the stop: the rest is given up.
                sink->dropped += sink->queue.size();
                sink->settled += sink->queue.size();
                sink->queue.clear();
                break;
            }
            row = std::move(sink->queue.front());
            sink->queue.pop_front();
        }
        bool written = insert_row(sink, conn, row.when, row.level, row.msg.c_str());
        // Only a lost or silent server counts as a drop; a refused statement (a missing
        // table, a constraint) loses its row as before.
        bool lost = !written && !pgsql_conn_ok(conn);
        unsigned long to_report = 0;
        {
            SinkLock guard(sink);
            sink->settled++;
            if (lost)
                sink->dropped++;
            if (written) {
                to_report = sink->dropped;
                sink->dropped = 0;
            }
            if (lost && stopping) {
                // The server does not answer: at a stop nothing more is tried.
                sink->dropped += sink->queue.size();
                sink->settled += sink->queue.size();
                sink->queue.clear();
            }
            pthread_cond_broadcast(&sink->cond);
        }
        if (to_report > 0 && !report_dropped(sink, conn, to_report)) {
            SinkLock guard(sink);
            sink->dropped += to_report;  // told again after the next success
        }
    }
    pgsql_close(conn);
    unsigned long unreported;
    bool abandoned;
    {
        SinkLock guard(sink);
        unreported = sink->dropped;
        sink->dropped = 0;
        sink->finished = true;
        abandoned = sink->abandoned;
        pthread_cond_broadcast(&sink->cond);
    }
    if (unreported > 0)
        report_dropped(sink, nullptr, unreported);
    if (abandoned)
        free_sink(sink);
    return nullptr;
}

/* Waits until every row queued before the call is settled or the absolute time passed;
 * whether they all were. */
bool wait_settled(PgSink *sink, const struct timespec &until) {
    SinkLock guard(sink);
    unsigned long target = sink->queued;
    while (sink->settled < target && !sink->finished)
        if (!guard.wait_until(until))
            return sink->settled >= target;
    return sink->settled >= target;
}

/* Stops the sink's thread, letting it write what is queued for at most
 * LOG_PGSQL_FLUSH_TIMEOUT seconds, and frees the sink; past the bound the thread is left to
 * free it when its last statement returns. Called without the logger lock. */
void stop_sink(PgSink *sink) {
    if (sink->owner_pid != getpid()) {
        return;  // a forked child: the thread lives in the parent
    }
    struct timespec until = deadline_after(flush_timeout.load());
    bool ended = true;
    // Once abandoned, the sink may be freed by its thread as soon as the lock is released.
    const pthread_t thread = sink->thread;
    {
        SinkLock guard(sink);
        sink->stop = true;
        pthread_cond_broadcast(&sink->cond);
        while (!sink->finished)
            if (!guard.wait_until(until)) {
                ended = sink->finished;
                break;
            }
        if (!ended) {
            sink->abandoned = true;
            log_sink_left_behind();
        }
    }
    if (ended) {
        pthread_join(thread, nullptr);
        free_sink(sink);
    } else {
        pthread_detach(thread);
    }
}

/* The logger's hooks; the sink argument is the PgSink. */
void sink_write(void *arg, log_level level, const char *format, va_list ap) {
    PgSink *sink = static_cast<PgSink *>(arg);
    StrBufPtr msg(strbuf_create());
    strbuf_vprintf(msg.get(), format, ap);
    PgRow row{time(nullptr), level, strbuf_cstr(msg.get())};
    SinkLock sink_guard(sink);
    if (sink->queue.size() >= LOG_PGSQL_QUEUE_ROWS) {
        sink->dropped++;
        return;
    }
    sink->queue.push_back(std::move(row));
    sink->queued++;
    pthread_cond_broadcast(&sink->cond);
}

int sink_flush(void *arg) {
    PgSink *sink = static_cast<PgSink *>(arg);
    // A forked child has no sink thread, and the thread itself cannot wait for its own rows.
    if (sink->owner_pid != getpid() || pthread_equal(sink->thread, pthread_self()))
        return 0;
    return wait_settled(sink, deadline_after(flush_timeout.load())) ? 0 : -1;
}

void sink_stop(void *arg) { stop_sink(static_cast<PgSink *>(arg)); }

const log_sink_ops pgsql_sink_ops = {sink_write, sink_flush, sink_stop};

} // namespace

void log_pgsql_set_flush_timeout(int seconds) {
    log_assert(seconds > 0);
    flush_timeout = seconds;
}

void log_enable_pgsql(const struct pgsql_conf *pg_cfg, const char *tbl_name, const char *instance,
                      int connections) {
    log_assert(pg_cfg != NULL);
    log_assert(!zstr(tbl_name));
    log_assert(!zstr(instance));
    log_assert(connections > 1);
    if (log_sink_registered(&pgsql_sink_ops))
        return;
    // The table name is pasted into the statement: only a plain identifier may go there.
    if (!pgsql_identifier_valid(tbl_name)) {
        errno = EINVAL;
        log_err("Invalid PostgreSQL log table name '%s'", tbl_name);
        return;
    }
    // Created before registering: the pool reports its failures through the logger.
    PQpool *pool = pgsql_pool_create(pg_cfg, connections);
    if (pool == nullptr)
        return;
    PgSink *sink = new PgSink;
    sink->pool = pool;
    sink->tbl = tbl_name;
    sink->instance = instance;
    sink->owner_pid = getpid();
    if (pthread_create(&sink->thread, nullptr, run_sink, sink) != 0)
        log_panic("Couldn't start the PostgreSQL log thread!");
    if (log_sink_register(&pgsql_sink_ops, sink) == 0)
        return;
    // Switched on by someone else meanwhile: that sink stays.
    stop_sink(sink);
}

void log_disable_pgsql(void) {
    // The sink is stopped after the logger lets go of it, since its thread reports through the logger.
    void *sink = log_sink_unregister(&pgsql_sink_ops);
    if (sink != nullptr)
        stop_sink(static_cast<PgSink *>(sink));
}

int log_flush_pgsql(void) { return log_sink_flush(); }
