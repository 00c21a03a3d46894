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

#include <memory>

#include "pgsql.h"
#include "xstring.h"

namespace {

// The logger state is never destroyed: a PANIC may end the process while other threads
// still report, so nothing here may have a destructor that runs at exit.
struct LoggerState {
    log_level admin_lvl = INFO;
    log_level user_lvl = INFO;
    FILE *log_file = nullptr;
    bool write_stderr = false;
    bool write_syslog = false;
    bool tty_is_systemd = false;
    // PostgreSQL sink: on exactly while pg_pool is set.
    PQpool *pg_pool = nullptr;
    char *pgsql_tbl = nullptr;
    char *pgsql_instance = nullptr;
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

/* Opens the log file at path for appending, created 0644 when missing. A symbolic link
 * under that name is not followed, and a file that is not a regular file of this user is
 * refused (EPERM): the log directory may be one that others write too. NULL with errno. */
static FILE *open_log_file(const char *path) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    struct stat st;
    int failed = fstat(fd, &st) != 0 ? errno : (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) ? EPERM : 0;
    if (failed != 0) {
        close(fd);
        errno = failed;
        return nullptr;
    }
    FILE *file = fdopen(fd, "ab");
    if (file == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

int log_set_file(const char *path) {
    int failed_errno = 0;
    bool opened = false;
    {
        WriteLock guard;
        if (path == nullptr || *path == '\0') {
            if (state.log_file != nullptr) {
                fclose(state.log_file);
                state.log_file = nullptr;
            }
        } else {
            FILE *file = open_log_file(path);
            if (file == nullptr) {
                failed_errno = errno;
            } else {
                if (state.log_file != nullptr)
                    fclose(state.log_file);
                state.log_file = file;
                opened = true;
            }
        }
    }
    // Reported only after the write lock is gone: reporting takes the read lock.
    if (failed_errno != 0) {
        errno = failed_errno;
        log_err("Couldn't open logfile at path: '%s'", path);
        return -1;
    }
    if (opened)
        log_info("Opened logfile at path: '%s'", path);
    return 0;
}

void log_shutdown(void) {
    {
        WriteLock guard;
        if (state.log_file != nullptr) {
            fclose(state.log_file);
            state.log_file = nullptr;
        }
        close_syslog_locked();
        state.write_stderr = false;
    }
    log_disable_pgsql();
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
    // _exit, never exit: other threads may still be working, and the exit handlers of the
    // shared libraries (OpenSSL's among them) would tear their state down under them. Every
    // sink is already complete: the file and standard error are flushed after each line,
    // syslog is written at once, and PANIC never reaches the PostgreSQL table.
    _exit(EXIT_FAILURE);
}

/* ---- PostgreSQL sink ---- */

namespace {

struct StrBufDeleter {
    void operator()(StrBuf *sbuf) const { strbuf_destroy(sbuf); }
};
using StrBufPtr = std::unique_ptr<StrBuf, StrBufDeleter>;

void release_pool(PQpool *pool, char *tbl, char *instance) {
    if (pool != nullptr) {
        pgsql_pool_shutdown(pool);
        pgsql_pool_destroy(pool);
    }
    free(tbl);
    free(instance);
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
        if (state.pg_pool != nullptr)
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
    char *tbl = xstrdup(tbl_name);
    check_mem(tbl);
    char *inst = xstrdup(instance);
    check_mem(inst);
    {
        WriteLock guard;
        if (state.pg_pool == nullptr) {
            state.pg_pool = pool;
            state.pgsql_tbl = tbl;
            state.pgsql_instance = inst;
            return;
        }
    }
    // Switched on by someone else meanwhile: that pool stays.
    release_pool(pool, tbl, inst);
}

void log_disable_pgsql(void) {
    PQpool *pool;
    char *tbl;
    char *instance;
    {
        // Once the write lock is ours no reporter is between borrowing and inserting; the
        // ones still holding a connection give it back without taking this lock.
        WriteLock guard;
        pool = state.pg_pool;
        tbl = state.pgsql_tbl;
        instance = state.pgsql_instance;
        state.pg_pool = nullptr;
        state.pgsql_tbl = nullptr;
        state.pgsql_instance = nullptr;
    }
    release_pool(pool, tbl, instance);
}

void log_write_pgsql(log_level level, const char *format, ...) {
    PQconn *conn = nullptr;
    {
        ReadLock guard;
        // PANIC reports end the process and never reach the table.
        if (state.pg_pool == nullptr || format == nullptr || *format == '\0' || level <= PANIC ||
            level > state.user_lvl)
            return;
        conn = pgsql_pool_consume(state.pg_pool);
        if (conn == nullptr)
            return;

        StrBufPtr msg(strbuf_create());
        va_list ap;
        va_start(ap, format);
        strbuf_vprintf(msg.get(), format, ap);
        va_end(ap);
        // Only the table name enters the text; instance, level and message are parameters.
        StrBufPtr cmd(strbuf_create());
        strbuf_sprintf(cmd.get(), "INSERT INTO %s (time, instance, level, msg) VALUES (to_timestamp(%ld), $1, $2, $3)",
                       state.pgsql_tbl, (long)time(nullptr));
        // A failed insert is reported (locally) by the PostgreSQL module; the row is lost.
        pgsql_exec(conn, strbuf_cstr(cmd.get()), state.pgsql_instance, strlvl[level_index(level)],
                   strbuf_cstr(msg.get()));
    }
    pgsql_close(conn);
}
