/*
 * Application start-up and the configuration file: the command line, the password prompt,
 * the key/value file reader and its validation, daemon mode, the pid file and self-restart.
 *
 * Secrets: a password given with -W is wiped from the process's argument area as soon as it
 * is read (it would otherwise sit in /proc/PID/cmdline for the daemon's whole life). A
 * private copy of the arguments, with absolute configuration and pid-file paths, is kept for
 * app_restart, which hands a command-line password to the new image through an inherited
 * memory file rather than its command line.
 */
#define MODULE "Application"

#include "log.h"

#include "application.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fs.h"
#include "pgsql.h"
#include "utils.h"
#include "version.h"
#include "xstring.h"

#define CFG_DEFAULT_BASH_PATH "/usr/bin/bash"
#define CFG_DEFAULT_CAT_PATH "/usr/bin/cat"
#define CFG_DEFAULT_FIND_PATH "/usr/bin/find"
#define CFG_DEFAULT_GREP_PATH "/usr/bin/grep"
#define CFG_DEFAULT_GZIP_PATH "/usr/bin/gzip"
#define CFG_DEFAULT_MAWK_PATH "/usr/bin/mawk"
#define CFG_DEFAULT_MERGECAP_PATH "/usr/bin/mergecap"
#define CFG_DEFAULT_SORT_PATH "/usr/bin/sort"
#define CFG_DEFAULT_TAR_PATH "/usr/bin/tar"
#define CFG_DEFAULT_TSHARK_PATH "/usr/bin/tshark"
#define CFG_DEFAULT_XARGS_PATH "/usr/bin/xargs"
#define CFG_DEFAULT_ZIP_PATH "/usr/bin/zip"
#define CFG_DEFAULT_REMOTE_CLEANUP_MIN_DAYS 180

/* Longest PostgreSQL user name the 128-byte field holds with its terminator. */
#define CFG_PGSQL_USER_MAX 127

/* Environment variable naming the descriptor from which a restarted image reads the
 * password that the previous image got from its command line or prompt. */
#define PASSWORD_FD_ENV "HALVESTA_PASSWORD_FD"

/* Environment variable naming the descriptor through which a restarted image keeps the lock
 * of the instance (see take_instance_lock). */
#define INSTANCE_LOCK_FD_ENV "HALVESTA_LOCK_FD"
/* The lock file of an instance: the local database's path followed by this. */
#define INSTANCE_LOCK_SUFFIX ".lock"

struct app_cfg {
    char *conf_path;
    char *app_id;
    char *ssl_key_path;
    char *ssl_cert_path;
    char *sqlite_db;
    struct pgsql_conf pg_db;
    char *bash_path;
    char *cat_path;
    char *find_path;
    char *grep_path;
    char *gzip_path;
    char *mawk_path;
    char *mergecap_path;
    char *sort_path;
    char *tar_path;
    char *tshark_path;
    char *xargs_path;
    char *zip_path;
    bool enable_remote_cleanup;
    long remote_cleanup_min_days;
};

#define cfg_skip_line(name, value, file, nline)                                                    \
    do {                                                                                           \
        const char *_skip_value = (value);                                                         \
        if (_skip_value == NULL)                                                                   \
            log_warn("File '%s' line %u: Invalid parameter '%s'", file, nline, name);              \
        else                                                                                       \
            log_warn("File '%s' line %u: Invalid parameter '%s' (value '%s')", file, nline, name,  \
                     _skip_value);                                                                 \
    } while (0)

#define cfg_skip_dup(name, file, nline) \
    log_warn("File '%s' line %u: Duplicated parameter '%s'", file, nline, name)

#define cfg_get_bool(value)                                                                 \
    (!zstr(value) && (strcasecmp(value, "true") == 0 || strcasecmp(value, "1") == 0 ||      \
                      strcasecmp(value, "t") == 0 || strcasecmp(value, "yes") == 0))

namespace {

// Plain data, zero at start, never destroyed: other threads read it without a lock until the
// single-threaded shutdown.
app_cfg cfg;
volatile sig_atomic_t initialized = 0;

struct Tool {
    const char *name;
    const char *default_path;
    char *app_cfg::*field;
};

const Tool tools[] = {
    {"bash", CFG_DEFAULT_BASH_PATH, &app_cfg::bash_path},
    {"cat", CFG_DEFAULT_CAT_PATH, &app_cfg::cat_path},
    {"find", CFG_DEFAULT_FIND_PATH, &app_cfg::find_path},
    {"grep", CFG_DEFAULT_GREP_PATH, &app_cfg::grep_path},
    {"gzip", CFG_DEFAULT_GZIP_PATH, &app_cfg::gzip_path},
    {"mawk", CFG_DEFAULT_MAWK_PATH, &app_cfg::mawk_path},
    {"mergecap", CFG_DEFAULT_MERGECAP_PATH, &app_cfg::mergecap_path},
    {"sort", CFG_DEFAULT_SORT_PATH, &app_cfg::sort_path},
    {"tar", CFG_DEFAULT_TAR_PATH, &app_cfg::tar_path},
    {"tshark", CFG_DEFAULT_TSHARK_PATH, &app_cfg::tshark_path},
    {"xargs", CFG_DEFAULT_XARGS_PATH, &app_cfg::xargs_path},
    {"zip", CFG_DEFAULT_ZIP_PATH, &app_cfg::zip_path},
};

struct StringKey {
    const char *key;
    char *app_cfg::*field;
};

const StringKey string_keys[] = {
    {"server_name", &app_cfg::app_id},
    {"key_pem_path", &app_cfg::ssl_key_path},
    {"cert_pem_path", &app_cfg::ssl_cert_path},
    {"sqlite_db", &app_cfg::sqlite_db},
};

/* The heap string field a key sets, or nullptr. *pgsql tells the keys of the PostgreSQL
 * connection, which the command line may override. */
char **string_field(const char *key, bool *pgsql) {
    *pgsql = false;
    for (const StringKey &k : string_keys)
        if (strcasecmp(key, k.key) == 0)
            return &(cfg.*k.field);
    for (const Tool &t : tools)
        if (strcasecmp(key, t.name) == 0)
            return &(cfg.*t.field);
    *pgsql = true;
    if (strcasecmp(key, "pgsql_pass") == 0)
        return &cfg.pg_db.pass;
    if (strcasecmp(key, "pgsql_dbname") == 0)
        return &cfg.pg_db.dbname;
    return nullptr;
}

/* Parses an IPv4 address text as inet_aton accepts it and writes it back in dotted-quad form
 * into host (16 bytes), so that forms longer than the field (leading zeros, octal or
 * hexadecimal parts, fewer than four parts) are stored normalised instead of cut. */
bool parse_ipv4(const char *text, char *host) {
    struct in_addr addr;
    if (text == nullptr || inet_aton(text, &addr) == 0)
        return false;
    return inet_ntop(AF_INET, &addr, host, INET_ADDRSTRLEN) != nullptr;
}

/* Frees a string that may hold a secret, wiping it first. */
void free_secret(char *&s) {
    if (s != nullptr) {
        explicit_bzero(s, strlen(s));
        free(s);
        s = nullptr;
    }
}

/* Opens (creating it 0644) a pid file for writing without following a symbolic link in its
 * last component and without blocking on a FIFO; anything but a regular file is refused.
 * Returns the descriptor, or -1 with errno set. */
int open_pidfile(const char *path) {
    Fd fd(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return fd.release();
}

} // namespace

/* ---- configuration file ---- */

int app_cfg_read(const char *path, int ignore_pgsql) {
    log_assert(path != NULL);

    FilePtr file(fopen(path, "re"));
    if (!file) {
        log_err("Couldn't open configuration file '%s'", path);
        return -1;
    }
    free(cfg.conf_path);
    cfg.conf_path = xstrdup(path);

    static const char delim[] = " \t\n";
    char *line = nullptr;
    size_t cap = 0;
    unsigned int nline = 0;
    bool holds_pass = false;
    for (;;) {
        errno = 0;
        if (getline(&line, &cap, file.get()) < 0)
            break;
        nline++;

        char *save = nullptr;
        char *key = strtok_r(line, delim, &save);
        if (key == nullptr || key[0] == '#')
            continue;
        char *value = strtok_r(nullptr, delim, &save);
        if (value == nullptr || value[0] == '#') {
            cfg_skip_line(key, NULL, path, nline);
            continue;
        }
        char *extra = strtok_r(nullptr, delim, &save);
        if (extra != nullptr && extra[0] != '#') {
            cfg_skip_line(key, "", path, nline);
            continue;
        }

        bool pgsql_key = false;
        if (char **field = string_field(key, &pgsql_key)) {
            if (field == &cfg.pg_db.pass)
                holds_pass = true;
            if (pgsql_key && ignore_pgsql)
                continue;
            if (*field == nullptr)
                *field = xstrdup(value);
            else
                cfg_skip_dup(key, path, nline);
        } else if (strcasecmp(key, "enable_remote_cleanup") == 0) {
            cfg.enable_remote_cleanup = cfg_get_bool(value);
        } else if (strcasecmp(key, "remote_cleanup_min_days") == 0) {
            long days = atol(value);
            if (days > 0)
                cfg.remote_cleanup_min_days = days;
            else
                cfg_skip_line(key, value, path, nline);
        } else if (strcasecmp(key, "pgsql_hostaddr") == 0) {
            if (ignore_pgsql)
                continue;
            if (cfg.pg_db.host[0] != '\0')
                cfg_skip_dup(key, path, nline);
            else if (!parse_ipv4(value, cfg.pg_db.host))
                cfg_skip_line(key, value, path, nline);
        } else if (strcasecmp(key, "pgsql_port") == 0) {
            if (ignore_pgsql)
                continue;
            long port = atol(value);
            if (cfg.pg_db.port != 0)
                cfg_skip_dup(key, path, nline);
            else if (port >= 1 && port <= 65535)
                cfg.pg_db.port = (unsigned int)port;
            else
                cfg_skip_line(key, value, path, nline);
        } else if (strcasecmp(key, "pgsql_user") == 0) {
            if (ignore_pgsql)
                continue;
            if (cfg.pg_db.user[0] != '\0')
                cfg_skip_dup(key, path, nline);
            else if (strlen(value) <= CFG_PGSQL_USER_MAX)
                strcpy(cfg.pg_db.user, value);
            else
                cfg_skip_line(key, value, path, nline);
        } else {
            cfg_skip_line(key, NULL, path, nline);
        }
    }
    int read_errno = errno;
    bool failed = ferror(file.get()) != 0 || read_errno != 0;
    if (line != nullptr)
        explicit_bzero(line, cap);
    free(line);

    if (failed) {
        errno = read_errno;
        log_err("Couldn't process configuration file '%s'", path);
        return -1;
    }

    // The password is kept in clear text: a file that others can read gives it away.
    struct stat st;
    if (holds_pass && fstat(fileno(file.get()), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        errno = 0;
        log_warn("Configuration file '%s' holds 'pgsql_pass' and is readable by group or others "
                 "(mode %04o); restrict it to its owner",
                 path, (unsigned int)(st.st_mode & 07777));
    }
    return 0;
}

int app_cfg_valid(void) {
    if (zstr(cfg.app_id)) {
        log_err("'server_name' is not set in configuration file!");
        return 0;
    }
    if (cfg.enable_remote_cleanup && cfg.remote_cleanup_min_days < 1)
        cfg.remote_cleanup_min_days = CFG_DEFAULT_REMOTE_CLEANUP_MIN_DAYS;
    for (const Tool &t : tools) {
        char *&path = cfg.*t.field;
        if (path == nullptr)
            path = xstrdup(t.default_path);
        if (!check_binary(path)) {
            log_err("'%s' program (%s) does not exist, or cannot be used!", t.name, path);
            return 0;
        }
    }
    if (zstr(cfg.sqlite_db)) {
        log_err("Path to SQLite database is not set!");
        return 0;
    }
    if (pgsql_conf_valid(&cfg.pg_db) != 1) {
        log_err("Invalid PostgreSQL configuration provided!");
        return 0;
    }
    return 1;
}

void app_cfg_destroy(void) {
    free(cfg.conf_path);
    free(cfg.app_id);
    free(cfg.ssl_key_path);
    free(cfg.ssl_cert_path);
    free(cfg.sqlite_db);
    free_secret(cfg.pg_db.pass);
    free(cfg.pg_db.dbname);
    for (const Tool &t : tools)
        free(cfg.*t.field);
    cfg = app_cfg{};
}

const char *app_cfg_get_conf_path(void) { return cfg.conf_path; }
const char *app_cfg_get_id(void) { return cfg.app_id; }
const char *app_cfg_get_ssl_key(void) { return cfg.ssl_key_path; }
const char *app_cfg_get_ssl_cert(void) { return cfg.ssl_cert_path; }
const struct pgsql_conf *app_cfg_get_pgcfg(void) { return &cfg.pg_db; }
const char *app_cfg_get_sqlite_db(void) { return cfg.sqlite_db; }
const char *app_cfg_get_bash_path(void) { return cfg.bash_path; }
const char *app_cfg_get_cat_path(void) { return cfg.cat_path; }
const char *app_cfg_get_find_path(void) { return cfg.find_path; }
const char *app_cfg_get_grep_path(void) { return cfg.grep_path; }
const char *app_cfg_get_gzip_path(void) { return cfg.gzip_path; }
const char *app_cfg_get_mawk_path(void) { return cfg.mawk_path; }
const char *app_cfg_get_mergecap_path(void) { return cfg.mergecap_path; }
const char *app_cfg_get_sort_path(void) { return cfg.sort_path; }
const char *app_cfg_get_tar_path(void) { return cfg.tar_path; }
const char *app_cfg_get_tshark_path(void) { return cfg.tshark_path; }
const char *app_cfg_get_xargs_path(void) { return cfg.xargs_path; }
const char *app_cfg_get_zip_path(void) { return cfg.zip_path; }

long app_cfg_get_remote_cleanup(void) {
    return cfg.enable_remote_cleanup ? cfg.remote_cleanup_min_days : 0;
}

/* ---- start-up ---- */

namespace {

/* What app_restart needs to start the program again as it was started, kept from app_init
 * to the end of the process (app_shutdown runs before app_restart). */
struct RestartInfo {
    std::string exe;                /* absolute path of the executable, resolved at start */
    std::vector<const char *> orig; /* argv as main received it, before getopt permutes it */
    std::vector<size_t> orig_len;
    std::vector<std::string> args;  /* the arguments to restart with */
    std::string password;           /* a password that came from the command line or prompt */
    bool has_password = false;

    /* Replaces the text of the original argument that holds `p` from `p` on with `with`;
     * drop_eq also removes a "=" just before `p` (the long form's separator). */
    void replace_from(const char *p, const std::string &with, bool drop_eq) {
        for (size_t i = 0; i < orig.size(); i++) {
            if (p < orig[i] || p > orig[i] + orig_len[i])
                continue;
            std::string word = args[i].substr(0, (size_t)(p - orig[i]));
            if (drop_eq && !word.empty() && word.back() == '=')
                word.pop_back();
            args[i] = word + with;
            return;
        }
    }
};

// Allocated once per app_init and never destroyed (see cfg).
RestartInfo *restart_info = nullptr;

/* The descriptor holding the instance lock: never closed, so the lock lasts as long as the
 * process (and across app_restart's exec); -1 until app_init takes it. */
int instance_lock_fd = -1;

/* The state of one app_init run. */
struct StartState {
    const char *app_name = nullptr;
    const char *cfg_path = nullptr;
    char *pid_path = nullptr;
    int daemonize = 0;
    int verbose = 0;
    int systemd = 0;
    int prompt_pass = 0;
    int pgsql_from_args = 0;
    int exit_status = 0;
    int password_fd = -1;
};

/* The one way out of app_init other than a PANIC. */
[[noreturn]] void leave(StartState &st, int status) {
    st.exit_status = status;
    app_cfg_destroy();
    free(st.pid_path);
    st.pid_path = nullptr;
    if (st.password_fd >= 0)
        close(st.password_fd);
    log_shutdown();
    log_exit(st.exit_status);
}

#define fail_start(st, fmt, ...)       \
    do {                               \
        log_err(fmt, ##__VA_ARGS__);   \
        leave(st, EXIT_FAILURE);       \
    } while (0)

std::string resolve_self_exe() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return std::string();
    return std::string(buf, (size_t)n);
}

/* Absolute form of a path that names an existing file, else the path as given. */
std::string absolute_path(const char *path) {
    char *real = realpath(path, nullptr);
    if (real == nullptr)
        return path;
    std::string result(real);
    free(real);
    return result;
}

/* The descriptor named by the environment variable var (set by a restarting image), which
 * is removed so that nothing started later inherits it; -1 when there is none. The
 * descriptor is made close-on-exec. */
int take_inherited_fd(const char *var) {
    const char *text = getenv(var);
    int fd = -1;
    if (text != nullptr) {
        char *end = nullptr;
        long n = strtol(text, &end, 10);
        if (end != text && *end == '\0' && n > STDERR_FILENO && n < INT_MAX && fcntl((int)n, F_GETFD) != -1)
            fd = (int)n;
        unsetenv(var);
    }
    if (fd >= 0)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

/* Takes the descriptor that a restarting image left for its password, and removes the
 * variable so that nothing started later inherits it. -1 when there is none. */
int take_password_fd() { return take_inherited_fd(PASSWORD_FD_ENV); }

/* The whole content of the password descriptor as a heap string, or NULL. Closes fd. */
char *read_password_fd(int fd) {
    Fd holder(fd);
    std::string text;
    char buf[256];
    if (lseek(fd, 0, SEEK_SET) < 0)
        return nullptr;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return nullptr;
        if (n == 0)
            break;
        text.append(buf, (size_t)n);
    }
    explicit_bzero(buf, sizeof(buf));
    char *result = xstrdup(text.c_str());
    explicit_bzero(text.data(), text.size());
    return result;
}

/* Terminal settings saved by get_pass, put back by a signal that ends the prompt. */
struct termios prompt_saved_tty;

void restore_tty_and_reraise(int sig) {
    tcsetattr(STDIN_FILENO, TCSANOW, &prompt_saved_tty);
    signal(sig, SIG_DFL);
    raise(sig);
}

/* Reads one line from standard input with terminal echo off; the line without its newline
 * in a heap buffer the caller owns, or NULL. Echo is restored on every path, also when a
 * signal ends the process during the prompt. */
char *get_pass(const char *prompt, ...) __attribute__((format(printf, 1, 2)));
char *get_pass(const char *prompt, ...) {
    struct termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
        log_debug("Couldn't get terminal parameters");
        return nullptr;
    }
    prompt_saved_tty = saved;

    static const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    struct sigaction restore = {}, previous[sizeof(signals) / sizeof(signals[0])];
    restore.sa_handler = restore_tty_and_reraise;
    sigemptyset(&restore.sa_mask);
    for (size_t i = 0; i < sizeof(signals) / sizeof(signals[0]); i++)
        sigaction(signals[i], &restore, &previous[i]);
    auto put_back_handlers = [&]() {
        for (size_t i = 0; i < sizeof(signals) / sizeof(signals[0]); i++)
            sigaction(signals[i], &previous[i], nullptr);
    };

    struct termios quiet = saved;
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
        put_back_handlers();
        log_debug("Couldn't update terminal parameters");
        return nullptr;
    }

    if (prompt == nullptr) {
        fputs("Insert password: ", stdout);
    } else {
        va_list ap;
        va_start(ap, prompt);
        vprintf(prompt, ap);
        va_end(ap);
    }
    fflush(stdout);

    char *line = nullptr;
    size_t cap = 0;
    ssize_t len = getline(&line, &cap, stdin);
    int read_errno = errno;
    fputs("\n", stdout);
    fflush(stdout);

    if (tcsetattr(STDIN_FILENO, TCSANOW, &saved) != 0)
        log_warn("Couldn't reset terminal!");
    put_back_handlers();

    if (len < 0) {
        free(line);
        errno = read_errno;
        log_debug("Couldn't read password from stream");
        return nullptr;
    }
    if (len > 0 && line[len - 1] == '\n')
        line[len - 1] = '\0';
    return line;
}

void print_usage(const char *program) {
    printf("Usage: %s [OPTIONS]... CONF\n", program);
    fputs("Options:\n"
          "  -d, --daemon             Daemonize\n"
          "  -h, --help               Print this message and exit\n"
          "      --systemd            Print tty log in systemd style (use if running as systemd daemon)\n"
          "  -p, --pid-file           Pid-file location. Default: do not create Pid-file\n"
          "  -v                       Extra verbosity\n"
          "      --version            Print version and exit\n"
          "\n"
          " PostgreSQL connection settings (override parameters from .conf file)\n"
          "\n"
          "  -D, --dbname             Database name (required)\n"
          "  -H, --host               Psql host IPv4 address. Default: 127.0.0.1\n"
          "  -P, --port               Psql port. Default: 5432\n"
          "  -U, --username           Psql user. Default: postgres\n"
          "  -W  --password           Psql password. Default: none (without argument will invoke password prompt)\n",
          stdout);
}

void print_version(void) {
    printf("Halvesta %s\nBuild date: %s\nCommit: %.*s\n", VERSION_STRING, BUILD_DATE, 11, COMMIT_HASH);
}

void write_pidfile(const char *path) {
    log_assert(!zstr(path));
    log_debug_verbose("Writing pid-file at '%s'", path);

    Fd fd(open_pidfile(path));
    if (fd.get() < 0 || ftruncate(fd.get(), 0) != 0) {
        log_err("Couldn't create Pid-file at '%s'!", path);
        return;
    }
    if (dprintf(fd.get(), "%d", (int)getpid()) < 0 || close(fd.release()) != 0)
        log_err("Couldn't write pidfile!");
}

/* Detaches from the terminal: two forks around setsid, then "/" as working directory and
 * /dev/null as the standard descriptors. Only the final grandchild returns. */
void become_daemon(StartState &st) {
    log_set_stderr(0);
    fflush(nullptr);  // nothing buffered may be written twice by the exiting parents

    // When the launcher leads the session of a terminal, its exit hangs up the terminal's
    // foreground group, which the first child still belongs to until setsid(): it must not
    // die of that SIGHUP. The grandchild has no terminal and gets the old disposition back.
    struct sigaction ignore = {}, previous_hup;
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGHUP, &ignore, &previous_hup);

    pid_t pid = fork();
    if (pid < 0)
        log_panic("fork() failed!");
    if (pid > 0)
        leave(st, EXIT_SUCCESS);
    if (setsid() < 0)
        log_panic("sedsid() failed!");
    pid = fork();
    if (pid < 0)
        log_panic("fork() failed!");
    if (pid > 0)
        leave(st, EXIT_SUCCESS);

    sigaction(SIGHUP, &previous_hup, nullptr);
    umask(022);
    if (chdir("/") != 0)
        log_panic("chdir() failed!");
    close(STDIN_FILENO);
    if (open("/dev/null", O_RDONLY) != STDIN_FILENO)
        log_panic("Failed to redirect stdin to /dev/null");
    close(STDOUT_FILENO);
    if (open("/dev/null", O_WRONLY) != STDOUT_FILENO)
        log_panic("Failed to redirect stdout to /dev/null");
    close(STDERR_FILENO);
    if (open("/dev/null", O_WRONLY) != STDERR_FILENO)
        log_panic("Failed to redirect stderr to /dev/null");
}

/* Sets one PostgreSQL option from the command line; every failure ends start-up. */
void take_pgsql_option(StartState &st, int option, char *value) {
    pgsql_conf &pg = cfg.pg_db;
    switch (option) {
    case 'D':
        if (pg.dbname != nullptr)
            fail_start(st, "Duplicated argument: 'dbname'");
        pg.dbname = xstrdup(value);
        break;
    case 'H':
        if (pg.host[0] != '\0')
            fail_start(st, "Duplicated argument: 'host'");
        if (!parse_ipv4(value, pg.host))
            fail_start(st, "Invalid PostgreSQL IP address: '%s'", value);
        break;
    case 'P': {
        if (pg.port != 0)
            fail_start(st, "Duplicated argument: 'port'");
        long port = atol(value);
        if (port < 1 || port > 65535)
            fail_start(st, "Invalid PostgreSQL port: '%s'", value);
        pg.port = (unsigned int)port;
        break;
    }
    case 'U':
        if (pg.user[0] != '\0')
            fail_start(st, "Duplicated argument: 'username'");
        if (strlen(value) > CFG_PGSQL_USER_MAX)
            fail_start(st, "PostgreSQL username is too long");
        strcpy(pg.user, value);
        break;
    case 'W':
        if (pg.pass != nullptr || st.prompt_pass)
            fail_start(st, "Duplicated argument: 'password'");
        if (value == nullptr) {
            st.prompt_pass = 1;
        } else if (*value != '\0') {
            pg.pass = xstrdup(value);
            // Out of the argument area (and so /proc/PID/cmdline); the restart copy asks
            // for the password in its place and gets it through an inherited descriptor.
            restart_info->replace_from(value, "", true);
            explicit_bzero(value, strlen(value));
        }
        break;
    }
    st.pgsql_from_args = 1;
}

/* Whether the descriptor fd is open on the file described by st. */
bool same_file(int fd, const struct stat &st) {
    struct stat other;
    return fd >= 0 && fstat(fd, &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
}

/* Makes this process the one instance working on the local database: an exclusive flock on
 * the lock file beside the database (created 0600 when missing, never through a link; a
 * file that is not a regular file of this user is refused), held until the process ends.
 * A restarted image keeps the lock of the image before it through the inherited descriptor
 * inherited (-1 when none), so that no other instance can start in between. A lock held by
 * another process ends start-up with status 1. */
void take_instance_lock(StartState &st, int inherited) {
    std::string db = cfg.sqlite_db;
    if (st.daemonize && db[0] != '/')
        db.insert(0, "/");  // the database is opened after daemon mode, from "/"
    const std::string path = db + INSTANCE_LOCK_SUFFIX;
    Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        fail_start(st, "Couldn't open lock file '%s'", path.c_str());
    struct stat lock_st;
    if (fstat(fd.get(), &lock_st) != 0)
        fail_start(st, "Couldn't open lock file '%s'", path.c_str());
    if (!S_ISREG(lock_st.st_mode) || lock_st.st_uid != geteuid()) {
        errno = 0;
        fail_start(st, "Lock file '%s' is not a regular file of this user; not starting", path.c_str());
    }
    if (same_file(instance_lock_fd, lock_st))
        return;  // taken by an earlier app_init of this process
    if (same_file(inherited, lock_st) && flock(inherited, LOCK_EX | LOCK_NB) == 0) {
        if (instance_lock_fd >= 0)
            close(instance_lock_fd);
        instance_lock_fd = inherited;
        return;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            fail_start(st, "Couldn't lock file '%s'", path.c_str());
        errno = 0;
        fail_start(st, "Another instance is already running on the local database '%s' (lock file '%s'); not "
                       "starting",
                   cfg.sqlite_db, path.c_str());
    }
    if (instance_lock_fd >= 0)
        close(instance_lock_fd);
    instance_lock_fd = fd.release();
}

/* Creates the pid file now, so that an unusable path ends start-up before anything else. */
void take_pid_file(StartState &st, char *value) {
    if (st.pid_path != nullptr)
        fail_start(st, "Duplicated argument: 'pid-file'");
    int fd = open_pidfile(value);
    if (fd < 0)
        fail_start(st, "Couldn't create Pid-file '%s'", value);
    close(fd);
    st.pid_path = realpath(value, nullptr);
    if (st.pid_path == nullptr)
        fail_start(st, "Couldn't get absolute path for Pid-file: '%s'", value);
    restart_info->replace_from(value, st.pid_path, false);
}

} // namespace

void app_init(int argc, char **argv) {
    log_assert(!initialized);
    log_init(INFO);

    StartState st;
    st.app_name = (argc > 0 && !zstr(argv[0])) ? get_basename(argv[0]) : "halvesta";

    delete restart_info;
    restart_info = new RestartInfo;
    restart_info->exe = resolve_self_exe();
    for (int i = 0; i < argc; i++) {
        restart_info->orig.push_back(argv[i]);
        restart_info->orig_len.push_back(strlen(argv[i]));
        restart_info->args.emplace_back(argv[i]);
    }
    st.password_fd = take_password_fd();
    const int inherited_lock = take_inherited_fd(INSTANCE_LOCK_FD_ENV);

    static const struct option long_options[] = {
        {"daemon", no_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},
        {"pid-file", required_argument, nullptr, 'p'},
        {"version", no_argument, nullptr, 0},
        {"dbname", required_argument, nullptr, 'D'},
        {"host", required_argument, nullptr, 'H'},
        {"port", required_argument, nullptr, 'P'},
        {"username", required_argument, nullptr, 'U'},
        {"password", optional_argument, nullptr, 'W'},
        {"systemd", no_argument, nullptr, 's'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 0;  // a full re-scan, also when a previous run left getopt's state behind
    int option;
    while (argc > 0 && (option = getopt_long(argc, argv, "dhp:vD:H:P:U:W::", long_options, nullptr)) != -1) {
        switch (option) {
        case 'd':
            if (st.daemonize)
                fail_start(st, "Duplicated argument: 'daemon'");
            st.daemonize = 1;
            break;
        case 'h':
            print_usage(st.app_name);
            leave(st, EXIT_SUCCESS);
        case 0:
            print_version();
            leave(st, EXIT_SUCCESS);
        case 's':
            st.systemd = 1;
            break;
        case 'v':
            st.verbose++;
            break;
        case 'p':
            take_pid_file(st, optarg);
            break;
        case 'D':
        case 'H':
        case 'P':
        case 'U':
        case 'W':
            take_pgsql_option(st, option, optarg);
            break;
        default:
            fail_start(st, "Invalid argument: '%c'", option);
        }
    }

    if (argc <= 0 || optind >= argc)
        fail_start(st, "Path to configuration file is required!");
    if (argc - optind > 1)
        log_warn("Too many arguments provided. Ignoring");
    st.cfg_path = argv[optind];
    // After daemon mode the working directory is "/": a restart needs the absolute path.
    restart_info->replace_from(argv[optind], absolute_path(argv[optind]), false);

    st.verbose = min(st.verbose, LOG_MAX_VERBOSITY);
    if (st.verbose > 0)
        log_init((log_level)(INFO + st.verbose));
    if (st.systemd)
        log_set_tty_systemd_style();
    else
        log_enable_syslog(st.app_name);

    if (st.prompt_pass) {
        char *pass = nullptr;
        if (st.password_fd >= 0) {
            pass = read_password_fd(st.password_fd);
            st.password_fd = -1;
        } else {
            pass = get_pass("Password: ");
        }
        if (zstr(pass)) {
            free(pass);
            fail_start(st, "Couldn't read password for PostgreSQL connection");
        }
        cfg.pg_db.pass = pass;
    }
    if (st.password_fd >= 0) {
        close(st.password_fd);
        st.password_fd = -1;
    }
    if (cfg.pg_db.pass != nullptr) {
        restart_info->password = cfg.pg_db.pass;
        restart_info->has_password = true;
    }

    log_debug("Using configuration file: '%s'", st.cfg_path);
    if (app_cfg_read(st.cfg_path, st.pgsql_from_args) != 0 || app_cfg_valid() != 1)
        leave(st, EXIT_FAILURE);
    take_instance_lock(st, inherited_lock);
    if (inherited_lock >= 0 && inherited_lock != instance_lock_fd)
        close(inherited_lock);

    if (st.daemonize)
        become_daemon(st);
    if (!zstr(st.pid_path))
        write_pidfile(st.pid_path);

    initialized = 1;
    free(st.pid_path);
}

void app_shutdown(void) {
    if (!initialized)
        return;
    app_cfg_destroy();
    log_shutdown();
    initialized = 0;
}

/* Hands the password to the image about to be executed in an inherited memory file named by
 * PASSWORD_FD_ENV. 0, or -1 when it cannot be prepared. */
static int pass_password_on(const std::string &password) {
    int fd = memfd_create("halvesta-password", 0);
    if (fd < 0)
        return -1;
    if (write_all(fd, password.data(), password.size()) != 0) {
        close(fd);
        return -1;
    }
    return setenv(PASSWORD_FD_ENV, std::to_string(fd).c_str(), 1);
}

void app_restart(char **argv) {
    pid_t pid = fork();
    if (pid < 0)
        log_exit(EXIT_FAILURE);
    if (pid == 0)
        _exit(EXIT_SUCCESS);
    // Reaped here: the new image knows nothing of this child and would leave it a zombie.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }

    if (restart_info == nullptr) {
        // Never started through app_init: nothing better known than what the caller gives.
        execvp(argv[0], argv);
        log_exit(EXIT_FAILURE);
    }
    std::vector<char *> args;
    for (std::string &arg : restart_info->args)
        args.push_back(arg.data());
    args.push_back(nullptr);
    if (restart_info->has_password && pass_password_on(restart_info->password) != 0)
        log_exit(EXIT_FAILURE);
    // The new image keeps this image's instance lock: no other instance starts in between.
    if (instance_lock_fd >= 0 && (fcntl(instance_lock_fd, F_SETFD, 0) != 0 ||
                                  setenv(INSTANCE_LOCK_FD_ENV, std::to_string(instance_lock_fd).c_str(), 1) != 0))
        log_exit(EXIT_FAILURE);
    if (!restart_info->exe.empty())
        execv(restart_info->exe.c_str(), args.data());
    execv("/proc/self/exe", args.data());
    log_exit(EXIT_FAILURE);
}
