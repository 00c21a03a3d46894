/*
 * Application start-up: the command line, the configuration file, daemon mode, the pid file
 * and self-restart, plus the getters through which every module reads the configuration.
 *
 * app_init runs once, first, on the main thread; afterwards the configuration never changes,
 * so the getters take no lock. Every getter returns the configuration's own data, valid until
 * app_shutdown.
 */
#ifndef __ZORV_APPLICATION_H__
#define __ZORV_APPLICATION_H__

struct pgsql_conf;

/* The whole start-up: command line, logging style, password prompt, configuration file and
 * its validation (a test connection to PostgreSQL included), the instance lock (an flock on
 * "<sqlite_db>.lock", held for the life of the process: a second process on the same local
 * database ends here with status 1 before it touches anything), daemon mode with -d, pid
 * file with -p. Returns only on success; a failure ends the process with status 1, -h and
 * --version (and the launching processes of daemon mode) with status 0. A -W value is wiped
 * from argv once read. A second call without app_shutdown between is fatal. Main thread
 * only, before any other thread exists. */
void app_init(int argc, char **argv);
/* Releases the configuration and shuts the logger down; nothing when not initialised. */
void app_shutdown(void);
/* Re-executes the program after a full shutdown; never returns. A short-lived child exits
 * with status 0 and this process, keeping its pid, executes its own executable (as resolved
 * by app_init) with the arguments app_init saw, the configuration and pid-file paths made
 * absolute. A password given with -W or at the prompt goes to the new image through an
 * inherited descriptor, never its command line; the instance lock goes to it the same way,
 * so no other instance can start in between. argv is used only when app_init never ran.
 * Ends with status 1 when the fork or the exec fails, the way a stop ends (log_exit: no exit
 * handlers run while a PostgreSQL log thread is still inside a statement). */
[[noreturn]] void app_restart(char **argv);

const char *app_cfg_get_conf_path(void);
const char *app_cfg_get_id(void);
/* TLS key and certificate file paths; NULL when unset. */
const char *app_cfg_get_ssl_key(void);
const char *app_cfg_get_ssl_cert(void);
const struct pgsql_conf *app_cfg_get_pgcfg(void);
const char *app_cfg_get_sqlite_db(void);
const char *app_cfg_get_bash_path(void);
const char *app_cfg_get_cat_path(void);
const char *app_cfg_get_find_path(void);
const char *app_cfg_get_grep_path(void);
const char *app_cfg_get_gzip_path(void);
const char *app_cfg_get_mawk_path(void);
const char *app_cfg_get_mergecap_path(void);
const char *app_cfg_get_sort_path(void);
const char *app_cfg_get_tar_path(void);
const char *app_cfg_get_tshark_path(void);
const char *app_cfg_get_xargs_path(void);
const char *app_cfg_get_zip_path(void);
/* remote_cleanup_min_days when remote clean-up is enabled, else 0. */
long app_cfg_get_remote_cleanup(void);

/* Reads the configuration file into the process-wide configuration: 0, or -1 when the file
 * cannot be opened or read (warnings do not count). ignore_pgsql skips the pgsql_ keys.
 * Used by app_init; exposed so that tests and tools can load a file without a full start-up. */
int app_cfg_read(const char *path, int ignore_pgsql);
/* 1 when the configuration is valid, 0 after the first ERROR (includes a test connection to
 * PostgreSQL). */
int app_cfg_valid(void);
/* Frees the configuration; the getters give NULL/0 afterwards. */
void app_cfg_destroy(void);

#endif /* __ZORV_APPLICATION_H__ */
