/*
 * Leveled reporting for every module. A report goes to up to four sinks: the log file,
 * standard error, syslog (the "local" sinks, governed by the larger of the administrator
 * and user levels) and the cluster's PostgreSQL log table (governed by the user level
 * alone). Each source file defines MODULE (a string literal) before including this header;
 * the reporting macros add the module name, the calling place and the newline.
 *
 * Thread-safety: every function may be called from any thread. The writers hold the
 * process-wide logger lock for reading, the setters for writing; a sink may itself report
 * (the lock is read-locked recursively), but nothing may report while holding it for writing.
 */
#ifndef __ZORV_LOG_H__
#define __ZORV_LOG_H__

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#ifndef MODULE
#define MODULE ""
#endif

typedef enum log_level {
    PANIC = 0,
    ERROR = 1,
    WARNING = 2,
    INFO = 3,
    DEBUG = 4,
    DEBUG_VERBOSE = 5,
} log_level;

#define LOG_LEVEL_DEFAULT INFO
#define LOG_MAX_VERBOSITY (DEBUG_VERBOSE - LOG_LEVEL_DEFAULT)

#define ANSI_COLOR_RED "\x1b[31m"
#define ANSI_COLOR_GREEN "\x1b[32m"
#define ANSI_COLOR_YELLOW "\x1b[33m"
#define ANSI_COLOR_BLUE "\x1b[34m"
#define ANSI_COLOR_MAGENTA "\x1b[35m"
#define ANSI_COLOR_CYAN "\x1b[36m"
#define ANSI_COLOR_RESET "\x1b[0m"

struct pgsql_conf;

/* Switches standard-error output on and sets the administrator level. */
void log_init(log_level level);
/* Sets the user level (the service's setting plus 3). */
void log_set_level(log_level level);
/* Standard-error lines use "<priority>LEVEL: " from now on; there is no way back. */
void log_set_tty_systemd_style(void);
/* Opens (path), replaces or closes (NULL or "") the log file. The file is opened for
 * appending, never through a link at its last component, and must be a regular file. 0 on
 * success; -1 when the new file cannot be opened, in which case the previous file stays in
 * use unless it was removed (log_file_lost): that one is closed, and the failure is reported
 * on the other sinks. */
int log_set_file(const char *path);
/* 1 when a log file is open that can no longer be reached at the path it was opened at
 * (unlinked, its directory removed, or the path now naming another file), else 0. */
int log_file_lost(void);
/* (Re)opens syslog with ident, LOG_PID and LOG_DAEMON. The ident must outlive the sink. */
void log_enable_syslog(const char *ident);
void log_disable_syslog(void);
void log_set_stderr(int enable);
/* Switches the PostgreSQL sink off (bounded as log_disable_pgsql), then closes the file and
 * syslog and switches standard error off. */
void log_shutdown(void);

/* Writes one report to the local sinks when its level is within the threshold. */
void log_write(log_level level, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Queues the short form of one report as a row of the PostgreSQL log table when that sink is
 * on and level is within the user level; PANIC never. Never waits for the database: the
 * sink's own thread writes the rows in order. A row that finds LOG_PGSQL_QUEUE_ROWS rows
 * waiting, or whose insert fails because the server was lost or did not answer in time, is
 * dropped and counted; the count is reported as a WARNING once an insert succeeds again (or
 * on the local sinks when the sink stops). A row the server refuses (a missing table) is
 * lost, reported on the local sinks only. */
void log_write_pgsql(log_level level, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Rows that may wait for the PostgreSQL log thread; past them rows are dropped and counted. */
#define LOG_PGSQL_QUEUE_ROWS 1024
/* Seconds the PostgreSQL log thread is given to write what is queued when the sink stops
 * (log_disable_pgsql, log_shutdown, a PANIC); what is left then is dropped. */
#define LOG_PGSQL_FLUSH_TIMEOUT 5

/* Switches the PostgreSQL sink on: one row per report in tbl_name (a plain, optionally
 * schema-qualified identifier), written by a thread of the sink's own through a pool of
 * `connections` (> 1) connections with settings copied from pg_cfg. No change when it is
 * already on (whatever the names); stays off, after ERROR reports on the local sinks, when
 * the table name is not a plain identifier or the pool cannot be created. */
void log_enable_pgsql(const struct pgsql_conf *pg_cfg, const char *tbl_name, const char *instance,
                      int connections);
/* Switches the PostgreSQL sink off, waiting at most LOG_PGSQL_FLUSH_TIMEOUT seconds for the
 * rows already queued. No change when it is off. */
void log_disable_pgsql(void);
/* Waits until every row queued before the call has been written or dropped, at most
 * LOG_PGSQL_FLUSH_TIMEOUT seconds. 0 when they all were (or the sink is off), -1 when the
 * bound passed first. */
int log_flush_pgsql(void);
/* Ends the process with status, as exit does. When a stopped PostgreSQL sink had to leave its
 * thread inside a statement past the bound, the process ends with _exit after flushing the
 * standard streams instead: the library destructors exit runs would pull state from under
 * that thread. Call after log_shutdown. */
void log_exit(int status) __attribute__((noreturn));

#define log_open_file(path) log_set_file(path)
#define log_close_file() log_set_file(NULL)
#define log_enable_stderr() log_set_stderr(1)
#define log_disable_stderr() log_set_stderr(0)

#define _get_error(e) ((e) == 0 ? "None" : strerror(e))

#define log_write_fmt(level, fmt, ...) \
    log_write(level, MODULE " (%s() %s:%d) - " fmt "\n", __func__, __FILE__, __LINE__, ##__VA_ARGS__)

#define log_write_formatted_no_sql(level, fmt, ...) log_write_fmt(level, fmt, ##__VA_ARGS__)

#define log_write_formatted_with_errno_no_sql(level, fmt, ...)                                      \
    do {                                                                                           \
        int _log_errno = errno;                                                                    \
        log_write_fmt(level, "[errno %d: %s] " fmt, _log_errno, _get_error(_log_errno), ##__VA_ARGS__); \
        errno = 0;                                                                                 \
    } while (0)

#define log_write_formatted_sql(level, fmt, ...)                          \
    do {                                                                  \
        int _log_errno = errno;                                           \
        log_write_fmt(level, fmt, ##__VA_ARGS__);                         \
        log_write_pgsql(level, MODULE " - " fmt "\n", ##__VA_ARGS__);      \
        errno = _log_errno;                                               \
    } while (0)

#define log_write_formatted_with_errno_sql(level, fmt, ...)                                        \
    do {                                                                                           \
        int _log_errno = errno;                                                                    \
        log_write_fmt(level, "[errno %d: %s] " fmt, _log_errno, _get_error(_log_errno), ##__VA_ARGS__); \
        log_write_pgsql(level, MODULE " - [errno %d: %s] " fmt "\n", _log_errno,                  \
                        _get_error(_log_errno), ##__VA_ARGS__);                                    \
        errno = 0;                                                                                 \
    } while (0)

#ifdef LOG_SUPPRESS_PGSQL
#define log_write_formatted(level, fmt, ...) log_write_formatted_no_sql(level, fmt, ##__VA_ARGS__)
#define log_write_formatted_with_errno(level, fmt, ...) \
    log_write_formatted_with_errno_no_sql(level, fmt, ##__VA_ARGS__)
#else
#define log_write_formatted(level, fmt, ...) log_write_formatted_sql(level, fmt, ##__VA_ARGS__)
#define log_write_formatted_with_errno(level, fmt, ...) \
    log_write_formatted_with_errno_sql(level, fmt, ##__VA_ARGS__)
#endif

/* log_err, log_warn, log_debug_error and log_panic show "[errno N: text]" with errno as it is
 * when they are called, and clear it afterwards. A failure that did not come from a system
 * call is to be reported with errno 0 ("[errno 0: None]"): the SQLite and PostgreSQL helpers
 * leave it so after such a failure, and a caller that decides on a failure of its own sets it
 * before the report. */
#define log_err(fmt, ...) log_write_formatted_with_errno(ERROR, fmt, ##__VA_ARGS__)
#define log_warn(fmt, ...) log_write_formatted_with_errno(WARNING, fmt, ##__VA_ARGS__)
#define log_info(fmt, ...) log_write_formatted(INFO, fmt, ##__VA_ARGS__)
#define log_debug(fmt, ...) log_write_formatted(DEBUG, fmt, ##__VA_ARGS__)
#define log_debug_verbose(fmt, ...) log_write_formatted(DEBUG_VERBOSE, fmt, ##__VA_ARGS__)
#define log_debug_error(fmt, ...) log_write_formatted_with_errno(DEBUG, fmt, ##__VA_ARGS__)

/* Ends the process with status 1 after writing a PANIC line to the local sinks; the rows
 * queued for the PostgreSQL log get at most LOG_PGSQL_FLUSH_TIMEOUT seconds first. */
[[noreturn]] void log_exit_panic(void);

#define log_panic(fmt, ...)                                                  \
    do {                                                                     \
        log_write_formatted_with_errno_no_sql(PANIC, fmt, ##__VA_ARGS__);    \
        log_exit_panic();                                                    \
    } while (0)

#define check_mem(var)                                          \
    do {                                                        \
        if ((var) == NULL)                                      \
            log_panic("Couldn't allocate memory for (" #var ")!"); \
    } while (0)

#define log_assert(cond)                                 \
    do {                                                 \
        if (!(cond))                                     \
            log_panic("Assertion (" #cond ") failed!");  \
    } while (0)

#endif /* __ZORV_LOG_H__ */
