#define MODULE "Quillo config"

#include "log.h"

#include "config.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "application.h"
#include "fs.h"
#include "pgsql.h"
#include "xstring.h"

#define CFG_TABLE "zorv_cloud_quillo_cfg"

namespace {

/* Retention above this many days (about 270 years) keeps everything just as well, and keeps
 * the day arithmetic of the retention rules far from overflowing. */
constexpr long KEEP_DAYS_MAX = 100000;

constexpr time_t STARTUP_DELAY_DEFAULT = 10800;
constexpr time_t STARTUP_DELAY_MIN = 59;
constexpr time_t STARTUP_DELAY_MAX = 86399;
constexpr int LOG_LEVEL_MIN = -1;
constexpr int LOG_LEVEL_MAX = 2;

const char *const select_sql = "SELECT * FROM " CFG_TABLE " WHERE server_name = $1 LIMIT 1";
const char *const insert_tmpl = "INSERT INTO " CFG_TABLE " (server_name, server_ip, server_port) VALUES ($1, '%s', %d);";

pthread_mutex_t conf_mutex = PTHREAD_MUTEX_INITIALIZER;
struct config *current_conf = nullptr;

void config_lock(void) { pthread_mutex_lock(&conf_mutex); }
void config_unlock(void) { pthread_mutex_unlock(&conf_mutex); }

void config_set_defaults(struct config *conf) {
    log_assert(conf != NULL);
    snprintf(conf->http_cfg.addr.host, sizeof(conf->http_cfg.addr.host), "%s", DEFAULT_SERVER_HOST);
    conf->http_cfg.addr.port = DEFAULT_SERVER_PORT;
    conf->startup_delay = STARTUP_DELAY_DEFAULT;
}

void replace_text(char *&field, char *value) {
    free(field);
    field = value;
}

void replace_strbuf(StrBuf *&field, StrBuf *value) {
    strbuf_destroy(field);
    field = value;
}

/* One known column of the settings table and how its value lands in the snapshot. */
struct ColumnReader {
    const char *name;
    void (*read)(PQconn *pg, long col, struct config *conf);
};

const ColumnReader column_readers[] = {
    {"cdr_storage_cfg_uuid",
     [](PQconn *pg, long c, struct config *conf) { replace_text(conf->cdr_store_uuid, pgsql_get(pg, 0, c)); }},
    {"pcap_storage_cfg_uuid",
     [](PQconn *pg, long c, struct config *conf) { replace_text(conf->pcap_store_uuid, pgsql_get(pg, 0, c)); }},
    {"keep_cdr", [](PQconn *pg, long c, struct config *conf) { conf->keep_cdr = pgsql_get_long(pg, 0, c, 0); }},
    {"keep_cdr_archives",
     [](PQconn *pg, long c, struct config *conf) { conf->keep_cdr_archives = pgsql_get_long(pg, 0, c, 0); }},
    {"keep_cdr_remote",
     [](PQconn *pg, long c, struct config *conf) { conf->keep_cdr_remote = pgsql_get_long(pg, 0, c, 0); }},
    {"keep_pcap", [](PQconn *pg, long c, struct config *conf) { conf->keep_pcap = pgsql_get_long(pg, 0, c, 0); }},
    {"keep_pcap_archives",
     [](PQconn *pg, long c, struct config *conf) { conf->keep_pcap_archives = pgsql_get_long(pg, 0, c, 0); }},
    {"keep_pcap_remote",
     [](PQconn *pg, long c, struct config *conf) { conf->keep_pcap_remote = pgsql_get_long(pg, 0, c, 0); }},
    {"hourly_cdr_backup",
     [](PQconn *pg, long c, struct config *conf) { conf->hourly_cdr_backup = pgsql_get_bool(pg, 0, c); }},
    {"server_ip",
     [](PQconn *pg, long c, struct config *conf) {
         char *ip = pgsql_get(pg, 0, c);
         if (ip != nullptr)
             snprintf(conf->http_cfg.addr.host, sizeof(conf->http_cfg.addr.host), "%.15s", ip);
         free(ip);
     }},
    {"server_port",
     [](PQconn *pg, long c, struct config *conf) {
         conf->http_cfg.addr.port = pgsql_get_long(pg, 0, c, DEFAULT_SERVER_PORT);
     }},
    {"server_use_ssl",
     [](PQconn *pg, long c, struct config *conf) { conf->http_cfg.addr.use_ssl = pgsql_get_bool(pg, 0, c); }},
    {"server_ip_whitelist",
     [](PQconn *pg, long c, struct config *conf) {
         replace_strbuf(conf->http_cfg.ip_whitelist, pgsql_get_strbuf(pg, 0, c));
     }},
    {"server_ip_blacklist",
     [](PQconn *pg, long c, struct config *conf) {
         replace_strbuf(conf->http_cfg.ip_blacklist, pgsql_get_strbuf(pg, 0, c));
     }},
    {"server_con_limit",
     [](PQconn *pg, long c, struct config *conf) { conf->http_cfg.con_limit = pgsql_get_long(pg, 0, c, 0); }},
    {"server_per_ip_con_limit",
     [](PQconn *pg, long c, struct config *conf) { conf->http_cfg.per_ip_con_limit = pgsql_get_long(pg, 0, c, 0); }},
    {"server_con_timeout",
     [](PQconn *pg, long c, struct config *conf) { conf->http_cfg.con_timeout = pgsql_get_long(pg, 0, c, 0); }},
    {"log_level",
     [](PQconn *pg, long c, struct config *conf) {
         conf->log_level = (int)std::clamp(pgsql_get_long(pg, 0, c, 0), (long)INT_MIN, (long)INT_MAX);
     }},
    {"log_dir_path", [](PQconn *pg, long c, struct config *conf) { replace_text(conf->logdir, pgsql_get(pg, 0, c)); }},
    {"disable_logfile",
     [](PQconn *pg, long c, struct config *conf) { conf->disable_logfile = pgsql_get_bool(pg, 0, c); }},
    {"enable_postgresql_log",
     [](PQconn *pg, long c, struct config *conf) { conf->enable_pgsql_log = pgsql_get_bool(pg, 0, c); }},
    {"tmp_dir_path", [](PQconn *pg, long c, struct config *conf) { replace_text(conf->tempdir, pgsql_get(pg, 0, c)); }},
    {"disable_tempdir",
     [](PQconn *pg, long c, struct config *conf) { conf->disable_tempdir = pgsql_get_bool(pg, 0, c); }},
    {"startup_delay",
     [](PQconn *pg, long c, struct config *conf) {
         conf->startup_delay = pgsql_get_long(pg, 0, c, STARTUP_DELAY_DEFAULT);
     }},
    {"run_on_start", [](PQconn *pg, long c, struct config *conf) { conf->run_on_start = pgsql_get_bool(pg, 0, c); }},
};

/* Every known column of the first row, by name, in any order; unknown columns are passed over. */
void config_read_row(PQconn *pg, struct config *conf) {
    int nfields = pgsql_nfields(pg);
    for (long col = 0; col < nfields; col++) {
        const char *name = pgsql_get_fname(pg, col);
        if (name == nullptr)
            continue;
        for (const ColumnReader &r : column_readers) {
            if (strcmp(r.name, name) == 0) {
                r.read(pg, col, conf);
                break;
            }
        }
    }
}

/* Reads this server's row into conf, or inserts the default row when there is none. Any
 * failure leaves conf as it was and gives false; true once the table has answered. */
bool config_read_pgsql(struct config *conf, const char *server_id) {
    PgConnPtr pg(zstr(server_id) ? nullptr : pgsql_connect(conf->pg_cfg));
    if (!pg) {
        log_debug("Couldn't configure from PostgreSQL tables; using default settings!");
        return false;
    }
    if (pgsql_exec(pg.get(), select_sql, server_id) != 0)
        return false;
    if (pgsql_ntuples(pg.get()) > 0) {
        config_read_row(pg.get(), conf);
        return true;
    }
    log_info("Initializing default configuration with id '%s'", server_id);
    char *insert_sql = nullptr;
    xsprintf(insert_sql, insert_tmpl, DEFAULT_SERVER_HOST, DEFAULT_SERVER_PORT);
    check_mem(insert_sql);
    pgsql_exec(pg.get(), insert_sql, server_id);
    free(insert_sql);
    return true;
}

void config_check_retention(struct config *conf) {
    const struct {
        const char *name;
        long *value;
        const char *negative;
    } rules[] = {
        {"keep_cdr", &conf->keep_cdr, "'keep_cdr' value cannot be less than 0!"},
        {"keep_pcap", &conf->keep_pcap, "'keep_pcap' value cannot be less than 0!"},
        {"keep_cdr_archives", &conf->keep_cdr_archives, "'keep_cdr_archives' values cannot be less than 0!"},
        {"keep_pcap_archives", &conf->keep_pcap_archives, "'keep_pcap_archives' value cannot be less than 0!"},
        {"keep_cdr_remote", &conf->keep_cdr_remote, "'keep_cdr_remote' value cannot be less than 0!"},
        {"keep_pcap_remote", &conf->keep_pcap_remote, "'keep_pcap_remote' value cannot be less than 0!"},
    };
    for (const auto &r : rules) {
        if (*r.value < 0) {
            log_warn("%s", r.negative);
            *r.value = 0;
        } else if (*r.value > KEEP_DAYS_MAX) {
            log_warn("'%s' value cannot be greater than %ld!", r.name, KEEP_DAYS_MAX);
            *r.value = KEEP_DAYS_MAX;
        }
    }

    long min_days = std::min(app_cfg_get_remote_cleanup(), KEEP_DAYS_MAX);
    if (min_days > 0) {
        if (conf->keep_cdr_remote < min_days) {
            log_warn("'keep_cdr_remote' value cannot be less than '%ld' (see .conf file)", min_days);
            conf->keep_cdr_remote = min_days;
        }
        if (conf->keep_pcap_remote < min_days) {
            log_warn("'keep_pcap_remote' value cannot be less than '%ld' (see .conf file)", min_days);
            conf->keep_pcap_remote = min_days;
        }
    } else {
        if (conf->keep_cdr_remote != 0 || conf->keep_pcap_remote != 0)
            log_warn("Automatic remote files cleanup is disabled (see .conf file); Ignoring 'keep_cdr_remote' and "
                     "'keep_pcap_remote' parameters");
        conf->keep_cdr_remote = 0;
        conf->keep_pcap_remote = 0;
    }
}

void config_check_schedule(struct config *conf) {
    conf->log_level = std::clamp(conf->log_level, LOG_LEVEL_MIN, LOG_LEVEL_MAX);

    if (conf->startup_delay <= 0) {
        log_warn("'startup_delay' value cannot be less than 0!");
        conf->startup_delay = STARTUP_DELAY_MIN;
    } else if (conf->startup_delay < STARTUP_DELAY_MIN) {
        conf->startup_delay = STARTUP_DELAY_MIN;
    } else if (conf->startup_delay > STARTUP_DELAY_MAX) {
        log_warn("'startup_delay' value should be less than 86400!");
        conf->startup_delay = STARTUP_DELAY_MAX;
    }

    if (conf->http_cfg.addr.port < 1 || conf->http_cfg.addr.port > 65535) {
        log_warn("'server_port' must be in range (0; 65536); Using default port %d", DEFAULT_SERVER_PORT);
        conf->http_cfg.addr.port = DEFAULT_SERVER_PORT;
    }
}

/* Why a directory path from the settings row cannot be used, or NULL when it can: it must be
 * absolute (the working directory of a daemon is "/", of a manual start anything), free of
 * ".." components and of control characters. */
const char *dir_path_problem(const char *path) {
    if (path[0] != '/')
        return "not an absolute path";
    for (const char *p = path; *p != '\0'; p++) {
        if ((unsigned char)*p < 0x20 || *p == 0x7f)
            return "control characters are not allowed";
    }
    for (const char *p = path; *p != '\0';) {
        while (*p == '/')
            p++;
        const char *end = strchrnul(p, '/');
        if (end - p == 2 && p[0] == '.' && p[1] == '.')
            return "'..' is not allowed";
        p = end;
    }
    return nullptr;
}

/* The path with every control character shown as '?', for reports. */
std::string printable(const char *path) {
    std::string out(path);
    for (char &ch : out) {
        if ((unsigned char)ch < 0x20 || ch == 0x7f)
            ch = '?';
    }
    return out;
}

/* Resolves one directory setting in place: NULL when switched off; the directory named
 * default_name beside the executable when unset; otherwise the given path without trailing
 * '/' (slashes only give ""). A non-empty result is created with its parents; a path that is
 * refused or cannot be created gives NULL. */
void config_resolve_dir(char *&dir, int disabled, const char *default_name, const char *kind) {
    if (disabled) {
        replace_text(dir, nullptr);
        return;
    }
    if (zstr(dir)) {
        replace_text(dir, get_workdir(default_name));
    } else {
        const char *why = dir_path_problem(dir);
        if (why != nullptr) {
            errno = 0;
            log_err("Invalid %s directory path '%s': %s", kind, printable(dir).c_str(), why);
            replace_text(dir, nullptr);
            return;
        }
        dir[path_len(dir)] = '\0';
    }
    if (!zstr(dir) && create_dir(dir) != 0) {
        log_err("Couldn't create %s directory at '%s'", kind, dir);
        replace_text(dir, nullptr);
    }
}

} // namespace

struct config *config_init(void) {
    struct config *conf = (struct config *)calloc(1, sizeof(struct config));
    check_mem(conf);
    config_set_defaults(conf);

    const char *server_id = app_cfg_get_id();
    conf->sqlite_db = app_cfg_get_sqlite_db();
    conf->pg_cfg = app_cfg_get_pgcfg();

    conf->row_unread = config_read_pgsql(conf, server_id) ? 0 : 1;

    config_check_retention(conf);
    config_check_schedule(conf);
    config_resolve_dir(conf->tempdir, conf->disable_tempdir, "tmp", "temp");
    config_resolve_dir(conf->logdir, conf->disable_logfile, "log", "log");
    return conf;
}

void config_destroy(struct config *conf) {
    if (conf == nullptr)
        return;
    free(conf->cdr_store_uuid);
    free(conf->pcap_store_uuid);
    free(conf->logdir);
    free(conf->tempdir);
    http_conf_clear(&conf->http_cfg);
    free(conf);
}

struct config *config_get(void) {
    config_lock();
    if (current_conf == nullptr) {
        config_unlock();
        return nullptr;
    }
    return current_conf;
}

void config_release(struct config *conf) {
    if (conf != nullptr)
        config_unlock();
}

struct config *config_set(struct config *next) {
    config_lock();
    struct config *prev = current_conf;
    current_conf = next;
    config_unlock();
    return prev;
}
