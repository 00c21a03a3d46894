/*
 * Leveled reporting for every module. A report goes to up to four sinks: the log file,
 * standard error, syslog (the "local" sinks, governed by the larger of the administrator
 * and user levels) and a registered remote sink, the cluster's PostgreSQL log table
 * (log_pgsql.h; governed by the user level alone). Each source file defines MODULE (a string
 * literal) before including this header; the reporting macros add the module name, the
 * calling place and the newline.
 *
 * Thread-safety: every function may be called from any thread. The writers hold the
 * process-wide logger lock for reading, the setters for writing; a sink may itself report
 * (the lock is read-locked recursively), but nothing may report while holding it for writing.
 */
#ifndef __ZORV_LOG_H__
#define __ZORV_LOG_H__

#include <errno.h>
#include <stdarg.h>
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
/* Unregisters and stops the remote sink (within its own bound), then closes the file and
 * syslog and switches standard error off. */
void log_shutdown(void);

/* The word of a level in reports: "PANIC", "ERROR", "WARNING", "INFO" or "DEBUG" (for both
 * debug levels; out-of-range levels as the nearest). */
const char *log_level_name(log_level level);
/* Writes one report to the local sinks when its level is within the threshold. */
void log_write(log_level level, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Hands the short form of one report to the remote sink when one is registered and level is
 * within the user level; PANIC never. */
void log_write_pgsql(log_level level, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* The remote sink: at most one at a time, registered by the module that switches it on.
 * `write` takes one report within the user level (never PANIC), its text still to be
 * formatted from format and ap, and must not wait for anything slow; `flush` waits, within
 * a bound of the sink's own, for the reports it holds (before a PANIC ends the process, and
 * for log_sink_flush): 0 when they all were written or given up, -1 when the bound passed
 * first; `stop` switches the sink off once it is unregistered by log_shutdown. write and
 * flush run with the logger lock held for reading (they may report, but not change the
 * logger's setup); stop runs without it. */
struct log_sink_ops {
    void (*write)(void *sink, log_level level, const char *format, va_list ap);
    int (*flush)(void *sink);
    void (*stop)(void *sink);
};
/* Registers sink with ops as the remote sink: 0, or -1 when one is registered already (that
 * one stays). */
int log_sink_register(const struct log_sink_ops *ops, void *sink);
/* 1 when a sink with ops is the registered one, else 0. */
int log_sink_registered(const struct log_sink_ops *ops);
/* Takes the registered sink out when it has ops, and gives it back for its owner to stop; NULL
 * when there was none. No report reaches it after the return. */
void *log_sink_unregister(const struct log_sink_ops *ops);
/* The registered sink's flush; 0 without one. */
int log_sink_flush(void);
/* Tells the logger that a stopped sink had to leave its thread inside a slow call: log_exit
 * then ends the process without running exit's destructors. */
void log_sink_left_behind(void);
/* Ends the process with status, as exit does. When a stopped remote sink had to leave its
 * thread behind (log_sink_left_behind), the process ends with _exit after flushing the
 * standard streams instead: the library destructors exit runs would pull state from under
 * that thread. Call after log_shutdown. */
void log_exit(int status) __attribute__((noreturn));

#define log_open_file(path) log_set_file(path)
#define log_close_file() log_set_file(NULL)
#define log_enable_stderr() log_set_stderr(1)
#define log_disable_stderr() log_set_stderr(0)

#define _get_error(e) ((e) == 0 ? "None" : strerror(e))

/* The function a report names: the reporting function's own, unless the scope of the report
 * names another with log_as_function (a step that writes a text on behalf of the entry point
 * whose text it is). */
static const char *const log_function_name = nullptr;
#define log_as_function(name) const char *const log_function_name = (name)
#define log_func_name() (log_function_name != nullptr ? log_function_name : __func__)

#define log_write_fmt(level, fmt, ...) \
    log_write(level, MODULE " (%s() %s:%d) - " fmt "\n", log_func_name(), __FILE__, __LINE__, ##__VA_ARGS__)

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

/* log_debug for a report made on behalf of the module named `module` (a string at run time),
 * as a helper reports its caller's failures. */
#define log_write_fmt_as(level, module, fmt, ...) \
    log_write(level, "%s (%s() %s:%d) - " fmt "\n", (module), __func__, __FILE__, __LINE__, ##__VA_ARGS__)
#ifdef LOG_SUPPRESS_PGSQL
#define log_debug_as(module, fmt, ...) log_write_fmt_as(DEBUG, module, fmt, ##__VA_ARGS__)
#else
#define log_debug_as(module, fmt, ...)                                       \
    do {                                                                     \
        int _log_errno = errno;                                              \
        const char *_log_module = (module);                                  \
        log_write_fmt_as(DEBUG, _log_module, fmt, ##__VA_ARGS__);            \
        log_write_pgsql(DEBUG, "%s - " fmt "\n", _log_module, ##__VA_ARGS__); \
        errno = _log_errno;                                                  \
    } while (0)
#endif
/* log_debug_error on behalf of the module named `module`. */
#ifdef LOG_SUPPRESS_PGSQL
#define log_debug_error_as(module, fmt, ...)                                                                 \
    do {                                                                                                   \
        int _log_errno = errno;                                                                            \
        log_write_fmt_as(DEBUG, module, "[errno %d: %s] " fmt, _log_errno, _get_error(_log_errno), ##__VA_ARGS__); \
        errno = 0;                                                                                         \
    } while (0)
#else
#define log_debug_error_as(module, fmt, ...)                                                                 \
    do {                                                                                                   \
        int _log_errno = errno;                                                                            \
        const char *_log_module = (module);                                                                \
        log_write_fmt_as(DEBUG, _log_module, "[errno %d: %s] " fmt, _log_errno, _get_error(_log_errno),    \
                         ##__VA_ARGS__);                                                                   \
        log_write_pgsql(DEBUG, "%s - [errno %d: %s] " fmt "\n", _log_module, _log_errno,                   \
                        _get_error(_log_errno), ##__VA_ARGS__);                                            \
        errno = 0;                                                                                         \
    } while (0)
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

/* Ends the process with status 1 after writing a PANIC line to the local sinks; the remote
 * sink gets its bounded flush first. */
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
