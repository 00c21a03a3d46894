/*
 * The service's run-time settings: one row per server in the cluster's PostgreSQL table
 * zorv_cloud_quillo_cfg, keyed by the server id of the configuration file. config_init builds
 * an immutable snapshot from defaults, that row and the application configuration, with every
 * value validated or clamped and the log and temporary directories resolved and created; a
 * server without a row gets a default row inserted. A snapshot never fails to build: whatever
 * cannot be read falls back to its default.
 *
 * The settings holder keeps the current snapshot behind one mutex. Readers take it with
 * config_get, copy what they need (strings duplicated, numbers copied; the pg_cfg pointer may
 * be kept, it belongs to the application configuration) and give it back with config_release
 * at once; no pointer into the snapshot is used after the release, and nothing that may block
 * on the network or the local database runs in between. The settings reloader is the only
 * thread that replaces the snapshot (config_set) and destroys the old one after the swap.
 * Lock order: the settings mutex before the logger's lock; never together with the service's
 * status mutex.
 */
#ifndef __CONFIG_H__
#define __CONFIG_H__

#include <time.h>

#include "http_conf.h"

struct pgsql_conf;

#define DEFAULT_SERVER_HOST "127.0.0.1"
#define DEFAULT_SERVER_PORT 33500

/* Retention values are days; 0 switches the rule off. */
struct config {
    const char *sqlite_db;            /* local database path; borrowed from the application configuration */
    const struct pgsql_conf *pg_cfg;  /* borrowed, valid until app_shutdown */
    char *cdr_store_uuid;             /* storage id for CDR backups; NULL when none */
    int hourly_cdr_backup;            /* 1: hourly CDR backups on */
    char *pcap_store_uuid;            /* storage id for PCAP backups; NULL when none */
    long keep_cdr;                    /* raw CDR data */
    long keep_cdr_archives;           /* compressed CDR data */
    long keep_cdr_remote;             /* remote CDR archives */
    long keep_pcap;                   /* raw PCAP data */
    long keep_pcap_archives;          /* compressed PCAP data */
    long keep_pcap_remote;            /* remote PCAP archives */
    struct http_conf http_cfg;        /* HTTP control server; owns its two IP list buffers */
    char *logdir;                     /* resolved log directory; NULL when log files are off */
    int disable_logfile;
    int log_level;                    /* user log level offset, -1 to 2 */
    int enable_pgsql_log;             /* PostgreSQL log sink on */
    char *tempdir;                    /* resolved temporary directory; NULL (or empty) when none */
    int disable_tempdir;
    time_t startup_delay;             /* seconds after UTC midnight of the daily backup, 59 to 86399 */
    int run_on_start;                 /* one daily backup cycle right after start-up */
    int row_unread;                   /* 1 when the settings row could not be read (PostgreSQL
                                         unreachable or the query failed): the values above are
                                         defaults, not this server's settings */
};

/* A new snapshot; never NULL (out of memory is fatal). Reads this server's settings row over
 * a PostgreSQL connection of its own, inserting a default row when there is none; when
 * PostgreSQL cannot be reached or read, the defaults apply and row_unread is set, so that
 * callers never take them for a change of the settings. Every value is validated (bad
 * ones are replaced and reported at WARNING), and the log and temporary directories are
 * resolved and created (one that cannot be used is reported at ERROR and left NULL). Needs
 * the application configuration (app_init or app_cfg_read). Takes no lock; not to be run on
 * two threads at once. */
struct config *config_init(void);
/* Frees the snapshot and everything it owns (not sqlite_db or pg_cfg); NULL is ignored. */
void config_destroy(struct config *conf);

/* ---- settings holder ---- */

/* Locks the settings mutex and returns the current snapshot. NULL (and the mutex left
 * unlocked) while no snapshot has been published. */
struct config *config_get(void);
/* Unlocks the settings mutex when conf is not NULL. */
void config_release(struct config *conf);
/* Publishes next (may be NULL) as the current snapshot under the settings mutex and returns
 * the previous one, which the caller destroys once it no longer reads it. The holder owns the
 * published snapshot until it is swapped out. */
struct config *config_set(struct config *next);

#endif /* __CONFIG_H__ */
