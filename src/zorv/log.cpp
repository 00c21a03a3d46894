/*
 * The logger: thresholds, the three local sinks (file, standard error, syslog), the
 * PostgreSQL sink (one row per report in a cluster-wide table, written through a pool of
 * connections of its own) and the process-wide lock that guards all their settings.
 */
#define MODULE "Logger"

#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include "fs.h"
#include "pgsql.h"
#include "xstring.h"

namespace {

// The logger state is never destroyed: a PANIC may end the process while other threads
// still report, so nothing here may have a destructor that runs at exit.
struct LoggerState {
    log_level admin_lvl = INFO;
    log_level user_lvl = INFO;
    FILE *log_file = nullptr;
    char *log_path = nullptr;  // the path log_file was opened at (heap)
    bool write_stderr = false;
    bool write_syslog = false;
    bool tty_is_systemd = false;
    // PostgreSQL sink: on exactly while pg_sink is set.
    struct PgSink *pg_sink = nullptr;
};

LoggerState state;
// glibc's default read-write lock prefers readers, so a sink that reports while its
// reporter holds the read lock cannot deadlock against a waiting writer.
pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;

const char *const strlvl[] = {"PANIC", "ERROR", "WARNING", "INFO", "DEBUG", "DEBUG"};
const char *const color_strlvl[] = {
    ANSI_COLOR_RED "PANIC" ANSI_COLOR_RESET,   ANSI_COLOR_RED "ERROR" ANSI_COLOR_RESET,
    ANSI_COLOR_YELLOW "WARNING" ANSI_COLOR_RESET, ANSI_COLOR_CYAN "INFO" ANSI_COLOR_RESET,
    "DEBUG",                                   "DEBUG"};
const int syslog_prio[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG, LOG_DEBUG};

constexpr size_t PREFIX_SIZE = 100;
constexpr size_t TEMPLATE_SIZE = 4096;

log_level print_lvl() { return state.admin_lvl > state.user_lvl ? state.admin_lvl : state.user_lvl; }

int level_index(log_level level) {
    if (level < PANIC)
        return PANIC;
    if (level > DEBUG_VERBOSE)
        return DEBUG_VERBOSE;
    return level;
}

class WriteLock {
public:
    WriteLock() { pthread_rwlock_wrlock(&lock); }
    ~WriteLock() { pthread_rwlock_unlock(&lock); }
    WriteLock(const WriteLock &) = delete;
    WriteLock &operator=(const WriteLock &) = delete;
};

class ReadLock {
public:
    ReadLock() { pthread_rwlock_rdlock(&lock); }
    ~ReadLock() { pthread_rwlock_unlock(&lock); }
    ReadLock(const ReadLock &) = delete;
    ReadLock &operator=(const ReadLock &) = delete;
};

void flush_pgsql_at_panic(void);

void close_syslog_locked() {
    if (state.write_syslog) {
        closelog();
        state.write_syslog = false;
    }
}

} // namespace

void log_init(log_level level) {
    WriteLock guard;
    state.write_stderr = true;
    state.admin_lvl = level;
}

void log_set_level(log_level level) {
    WriteLock guard;
    state.user_lvl = level;
}

void log_set_tty_systemd_style(void) {
    WriteLock guard;
    state.tty_is_systemd = true;
}

void log_set_stderr(int enable) {
    WriteLock guard;
    state.write_stderr = enable != 0;
}

void log_enable_syslog(const char *ident) {
    WriteLock guard;
    close_syslog_locked();
    openlog(ident, LOG_PID, LOG_DAEMON);
    state.write_syslog = true;
}

void log_disable_syslog(void) {
    WriteLock guard;
    close_syslog_locked();
}

namespace {

/* Opens the log file at path for appending, created 0644 when missing. A symbolic link
 * under that name is not followed, and a file that is not a regular file of this user is
 * refused (EPERM): the log directory may be one that others write too. NULL with errno. */
FILE *open_log_file(const char *path) {
    int fd = own_file_open(path, O_WRONLY | O_APPEND, 0644);
    if (fd < 0)
        return nullptr;
    FILE *file = fdopen(fd, "ab");
    if (file == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

/* Whether the open log file is no longer reachable at its path: unlinked, or the path now
 * names another file or nothing. Caller holds the lock. */
bool log_file_lost_locked() {
    if (state.log_file == nullptr)
        return false;
    struct stat open_st, path_st;
    if (fstat(fileno(state.log_file), &open_st) != 0 || open_st.st_nlink == 0)
        return true;
    if (state.log_path == nullptr || lstat(state.log_path, &path_st) != 0)
        return true;
    return open_st.st_dev != path_st.st_dev || open_st.st_ino != path_st.st_ino;
}

void close_log_file_locked() {
    if (state.log_file != nullptr) {
        fclose(state.log_file);
        state.log_file = nullptr;
    }
    free(state.log_path);
    state.log_path = nullptr;
}

} // namespace

int log_set_file(const char *path) {
    int failed_errno = 0;
    bool opened = false;
    bool dropped_lost = false;
    {
        WriteLock guard;
        if (path == nullptr || *path == '\0') {
            close_log_file_locked();
        } else {
            char *path_copy = strdup(path);
            FILE *file = path_copy != nullptr ? open_log_file(path) : nullptr;
            if (file == nullptr) {
                failed_errno = errno;
                free(path_copy);
                // A file no one can reach any more is not kept growing: the failure goes to
                // the other sinks instead.
                if (log_file_lost_locked()) {
                    close_log_file_locked();
                    dropped_lost = true;
                }
            } else {
                close_log_file_locked();
                state.log_file = file;
                state.log_path = path_copy;
                opened = true;
            }
        }
    }
    // Reported only after the write lock is gone: reporting takes the read lock.
    if (failed_errno != 0) {
        errno = failed_errno;
        log_err("Couldn't open logfile at path: '%s'", path);
        if (dropped_lost) {
            errno = 0;
            log_warn("The log file was removed and no new one could be opened; logging to the file stops");
        }
        return -1;
    }
    if (opened)
        log_info("Opened logfile at path: '%s'", path);
    return 0;
}

int log_file_lost(void) {
    ReadLock guard;
    return log_file_lost_locked() ? 1 : 0;
}

void log_shutdown(void) {
    // The sink first: its last reports (a count of dropped rows) still reach the file.
    log_disable_pgsql();
    {
        WriteLock guard;
        close_log_file_locked();
        close_syslog_locked();
        state.write_stderr = false;
    }
}

void log_write(log_level level, const char *format, ...) {
    ReadLock guard;
    if (format == nullptr || *format == '\0' || level > print_lvl())
        return;
    if (state.log_file == nullptr && !state.write_stderr && !state.write_syslog)
        return;

    const int idx = level_index(level);
    char prefix[PREFIX_SIZE];
    time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    size_t plen = strftime(prefix, sizeof(prefix), "%b %d %H:%M:%S ", &tm_now);
    snprintf(prefix + plen, sizeof(prefix) - plen, "[%d] ", (int)getpid());

    char tmpl[TEMPLATE_SIZE];
    va_list ap;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (state.log_file != nullptr) {
        snprintf(tmpl, sizeof(tmpl), "%s%s: %s", prefix, strlvl[idx], format);
        va_start(ap, format);
        vfprintf(state.log_file, tmpl, ap);
        va_end(ap);
        fflush(state.log_file);
    }
    if (state.write_stderr) {
        if (state.tty_is_systemd) {
            char prio[16];
            snprintf(prio, sizeof(prio), "<%d>", syslog_prio[idx]);
            snprintf(tmpl, sizeof(tmpl), "%s%s: %s", prio, strlvl[idx], format);
        } else {
            snprintf(tmpl, sizeof(tmpl), "%s%s: %s", prefix, color_strlvl[idx], format);
        }
        va_start(ap, format);
        vfprintf(stderr, tmpl, ap);
        va_end(ap);
        fflush(stderr);
    }
    if (state.write_syslog) {
        snprintf(tmpl, sizeof(tmpl), "%s: %s", strlvl[idx], format);
        va_start(ap, format);
        vsyslog(syslog_prio[idx], tmpl, ap);
        va_end(ap);
    }
#pragma GCC diagnostic pop
}

void log_exit_panic(void) {
    flush_pgsql_at_panic();
    // _exit, never exit: other threads may still be working, and the exit handlers of the
    // shared libraries (OpenSSL's among them) would tear their state down under them. Every
    // sink is already complete: the file and standard error are flushed after each line,
    // syslog is written at once, and PANIC never reaches the PostgreSQL table (the rows
    // before it had their bounded flush).
    _exit(EXIT_FAILURE);
}

/* ---- PostgreSQL sink ----
 *
 * Reporters only queue their row; one thread of the sink's own writes the rows, so a
 * database that stops answering holds that thread alone. The queue is bounded: a row that
 * finds it full, or whose insert fails because the connection was lost, is dropped and
 * counted, and the count is reported once an insert succeeds again. */

namespace {

struct PgRow {
    time_t when;
    log_level level;
    std::string msg;
};

/* The sink while it is on. Created by log_enable_pgsql; owned by the logger state until
 * log_disable_pgsql takes it out, then by whoever stops it: the stopper when the thread ends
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
    return pgsql_exec(conn, strbuf_cstr(cmd.get()), sink->instance.c_str(), strlvl[level_index(level)], msg) == 0;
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
                flush_until = deadline_after(LOG_PGSQL_FLUSH_TIMEOUT);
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

/* Set once a sink's thread was left inside a statement: exit's destructors would race it. */
std::atomic<bool> sink_left_behind{false};

/* Stops the sink's thread, letting it write what is queued for at most
 * LOG_PGSQL_FLUSH_TIMEOUT seconds, and frees the sink; past the bound the thread is left to
 * free it when its last statement returns. Called without the logger lock. */
void stop_sink(PgSink *sink) {
    if (sink->owner_pid != getpid()) {
        return;  // a forked child: the thread lives in the parent
    }
    struct timespec until = deadline_after(LOG_PGSQL_FLUSH_TIMEOUT);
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
            sink_left_behind.store(true);
        }
    }
    if (ended) {
        pthread_join(thread, nullptr);
        free_sink(sink);
    } else {
        pthread_detach(thread);
    }
}

void flush_pgsql_at_panic(void) {
    // A PANIC inside a setter would hold the lock for writing: then there is no flush.
    if (pthread_rwlock_tryrdlock(&lock) != 0)
        return;
    PgSink *sink = state.pg_sink;
    if (sink != nullptr && sink->owner_pid == getpid() && !pthread_equal(sink->thread, pthread_self()))
        wait_settled(sink, deadline_after(LOG_PGSQL_FLUSH_TIMEOUT));
    pthread_rwlock_unlock(&lock);
}

} // namespace

void log_enable_pgsql(const struct pgsql_conf *pg_cfg, const char *tbl_name, const char *instance,
                      int connections) {
    log_assert(pg_cfg != NULL);
    log_assert(!zstr(tbl_name));
    log_assert(!zstr(instance));
    log_assert(connections > 1);
    {
        ReadLock guard;
        if (state.pg_sink != nullptr)
            return;
    }
    // The table name is pasted into the statement: only a plain identifier may go there.
    if (!pgsql_identifier_valid(tbl_name)) {
        errno = EINVAL;
        log_err("Invalid PostgreSQL log table name '%s'", tbl_name);
        return;
    }
    // Created without the write lock: the pool reports its failures through this logger.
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
    {
        WriteLock guard;
        if (state.pg_sink == nullptr) {
            state.pg_sink = sink;
            return;
        }
    }
    // Switched on by someone else meanwhile: that sink stays.
    stop_sink(sink);
}

void log_disable_pgsql(void) {
    PgSink *sink;
    {
        // Once the write lock is ours no reporter is queueing; the sink is stopped after the
        // lock is released, since its thread reports through the logger.
        WriteLock guard;
        sink = state.pg_sink;
        state.pg_sink = nullptr;
    }
    if (sink != nullptr)
        stop_sink(sink);
}

void log_exit(int status) {
    if (sink_left_behind.load()) {
        fflush(nullptr);
        _exit(status);
    }
    exit(status);
}

int log_flush_pgsql(void) {
    ReadLock guard;
    if (state.pg_sink == nullptr || state.pg_sink->owner_pid != getpid())
        return 0;
    return wait_settled(state.pg_sink, deadline_after(LOG_PGSQL_FLUSH_TIMEOUT)) ? 0 : -1;
}

void log_write_pgsql(log_level level, const char *format, ...) {
    ReadLock guard;
    PgSink *sink = state.pg_sink;
    // PANIC reports end the process and never reach the table.
    if (sink == nullptr || format == nullptr || *format == '\0' || level <= PANIC || level > state.user_lvl)
        return;
    StrBufPtr msg(strbuf_create());
    va_list ap;
    va_start(ap, format);
    strbuf_vprintf(msg.get(), format, ap);
    va_end(ap);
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
