/*
 * The logger: thresholds, the three local sinks (file, standard error, syslog), the slot of
 * the registered remote sink and the process-wide lock that guards all their settings.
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
#include <memory>
#include <string>

#include "fs.h"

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
    // The remote sink: registered exactly while sink is set.
    const log_sink_ops *sink_ops = nullptr;
    void *sink = nullptr;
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

} // namespace

const char *log_level_name(log_level level) { return strlvl[level_index(level)]; }

namespace {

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

void flush_sink_at_panic(void);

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
    // The remote sink first: its last reports (a count of dropped rows) still reach the file.
    const log_sink_ops *ops = nullptr;
    void *sink = nullptr;
    {
        WriteLock guard;
        std::swap(ops, state.sink_ops);
        std::swap(sink, state.sink);
    }
    if (sink != nullptr)
        ops->stop(sink);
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
    flush_sink_at_panic();
    // _exit, never exit: other threads may still be working, and the exit handlers of the
    // shared libraries (OpenSSL's among them) would tear their state down under them. Every
    // sink is already complete: the file and standard error are flushed after each line,
    // syslog is written at once, and PANIC never reaches the remote sink (the reports before
    // it had their bounded flush).
    _exit(EXIT_FAILURE);
}

/* ---- The remote sink ---- */

namespace {

/* Set once a stopped sink's thread was left inside a slow call: exit's destructors would race it. */
std::atomic<bool> sink_left_behind{false};

void flush_sink_at_panic(void) {
    // A PANIC inside a setter would hold the lock for writing: then there is no flush.
    if (pthread_rwlock_tryrdlock(&lock) != 0)
        return;
    if (state.sink != nullptr)
        state.sink_ops->flush(state.sink);
    pthread_rwlock_unlock(&lock);
}

} // namespace

int log_sink_register(const struct log_sink_ops *ops, void *sink) {
    log_assert(ops != NULL && sink != NULL);
    WriteLock guard;
    if (state.sink != nullptr)
        return -1;
    state.sink_ops = ops;
    state.sink = sink;
    return 0;
}

int log_sink_registered(const struct log_sink_ops *ops) {
    ReadLock guard;
    return state.sink != nullptr && state.sink_ops == ops ? 1 : 0;
}

void *log_sink_unregister(const struct log_sink_ops *ops) {
    // Once the write lock is ours no reporter is handing the sink a report.
    WriteLock guard;
    if (state.sink == nullptr || state.sink_ops != ops)
        return nullptr;
    void *sink = state.sink;
    state.sink_ops = nullptr;
    state.sink = nullptr;
    return sink;
}

int log_sink_flush(void) {
    ReadLock guard;
    return state.sink != nullptr ? state.sink_ops->flush(state.sink) : 0;
}

void log_sink_left_behind(void) { sink_left_behind.store(true); }

void log_exit(int status) {
    if (sink_left_behind.load()) {
        fflush(nullptr);
        _exit(status);
    }
    exit(status);
}

void log_write_pgsql(log_level level, const char *format, ...) {
    ReadLock guard;
    // PANIC reports end the process and never reach the remote sink.
    if (state.sink == nullptr || format == nullptr || *format == '\0' || level <= PANIC || level > state.user_lvl)
        return;
    va_list ap;
    va_start(ap, format);
    state.sink_ops->write(state.sink, level, format, ap);
    va_end(ap);
}
