/*
 * The running service's control door and shared state. The HTTP control API acts on the
 * service only through the entry points below: restart, shutdown, reload, re-index, run a
 * backup, report the running operation, and add, list and delete switches. Behind them sit
 * the handles of the six worker threads and four status flags (re-index running, last
 * re-index failed, backup running, backup requested) guarded by one mutex and one condition
 * variable, through which the full re-index and the daily backup cycle coordinate.
 *
 * Thread-safety: every entry point may be called from any thread, several at a time. The
 * request entry points (restart to run-backup) return as soon as the work has been handed
 * over, never after it has been done; the switch entry points finish their database work
 * before they return. Lock order: the status mutex before the thread registry's lock; the
 * status mutex and the settings mutex are never held together.
 */
#ifndef __CONTROL_H__
#define __CONTROL_H__

#include <time.h>

#include "list.h"

/* The service's instance name in the cluster's status table. */
#define QUILLO_SYNC_INSTANCE "quillo"

/* A registered switch as the control API shows it; the strings are malloc'ed and owned by
 * the record. */
struct switch_p {
    char *name;
    char *cdr_dir;
    char *pcap_dir;
    int detected; /* 1 when registered by discovery, 0 when added over the control API */
};

/* Requests a stop that ends in re-executing the program. The last of restart and shutdown
 * called before the stop completes decides; signals never change it. */
void quillo_restart(void);
/* Requests a stop that ends the process with status 0 (cancels an earlier restart request). */
void quillo_shutdown(void);
/* Wakes the settings reloader; wake-ups that arrive while it works count as one. */
void quillo_reload(void);
/* Wakes the on-demand re-index thread; dropped while a full re-index runs. */
void quillo_reindex(void);
/* Requests one daily backup cycle now; dropped while a cycle runs or one is already
 * requested. */
void quillo_run_backup(void);
/* The running operation as a new heap string the caller frees: "Re-indexing database"
 * while a full re-index runs (from process start until the first one ends), else
 * "Database backup" while a backup cycle runs, else NULL. Takes no lock. */
char *quillo_get_status(void);

/* Registers a switch added by hand: 0, or -1 when a field is empty, a directory is not a
 * readable directory or the insert fails. `detected` is ignored. NULL swi is fatal. */
int quillo_switch_insert(const struct switch_p *swi);
/* Every registered switch as a List of struct switch_p that frees its records in
 * list_destroy; empty when none, NULL when the registry cannot be read. */
List *quillo_switch_list(void);
/* Removes the switch of that name with its index rows: 0, also when no switch has the name;
 * -1 for an empty name or a local database failure. */
int quillo_switch_delete(const char *switch_name);
/* List item destructor of struct switch_p; NULL ignored. */
void switch_p_destroy(void *it);

/* ---- Service core: the worker threads as main drives them ----------------------------
 * main starts the threads in its start-up order, runs the first full re-index, and at
 * shutdown wakes and joins them; tests drive the same functions in a process of their own.
 * Single-threaded use from the main thread, in the order listed.
 */

struct config;

/* The work the worker threads hand off. quillo_tasks_default() gives the service's own
 * functions; tests substitute stand-ins to drive schedules and flags without a database,
 * storages or PostgreSQL. Every result is 0 or -1; load_config never gives NULL. */
struct quillo_tasks {
    int (*reindex)(void);            /* full re-index */
    int (*populate)(time_t minute);  /* per-minute indexing of the minute before `minute` */
    int (*cleanup)(time_t now);      /* retention clean-up and local compression */
    int (*backup)(time_t now);       /* daily backup of every switch */
    int (*hourly_backup)(time_t hour); /* CDR backup of the hour before `hour` */
    int (*update_storages)(void);    /* re-reads the storage connection settings */
    struct config *(*load_config)(void); /* a new settings snapshot */
};
struct quillo_tasks quillo_tasks_default(void);
/* Replaces the tasks; before any worker thread exists. */
void quillo_set_tasks(const struct quillo_tasks *tasks);

/* Starts the log-rotation thread; the first snapshot is published first (config_set). */
void quillo_start_logger(void);
/* Starts the settings reloader. */
void quillo_start_conf_updater(void);
/* Starts the on-demand re-index, per-minute indexer, daily backup and hourly backup
 * threads, in that order. */
void quillo_start_workers(void);
/* The start-up storage update (update_storages): a failure is reported at ERROR, and every
 * later reload retries it until it succeeds, whether or not the storage ids changed. */
void quillo_update_storages(void);
/* The start-up re-index on the calling thread, then the start-up "Re-indexing database"
 * state ends; the re-index result (0 or -1). */
int quillo_first_reindex(void);
/* Shutdown, once a stop has been requested: wakes every registered thread and every wait
 * for a re-index. */
void quillo_wake_all(void);
/* Joins the threads that were started, in the order reloader, log rotation, re-index,
 * indexer, daily backup, hourly backup. */
void quillo_join_threads(void);
/* The service's shutdown once a stop has been requested: wakes and joins the workers around
 * stopping the HTTP server, then ends the status exchange before freeing the server handle it
 * asks about, then closes the local database. */
void quillo_stop_services(void);
/* 1 when the stop was requested as a restart. */
int quillo_restart_requested(void);
/* Wakes the settings reloader from a signal handler: async-signal-safe, takes no lock,
 * does nothing once the reloader is being joined. */
void quillo_reload_async(void);

/* Schedules. Times are seconds since the epoch, UTC. */
/* Next log rotation: the UTC midnight after now. */
time_t quillo_next_log_rotation(time_t now);
/* Per-minute indexing: the start of the minute of now (the minute handed to populate). */
time_t quillo_minute_start(time_t now);
/* Next per-minute pass: 15 seconds into the minute after now's. */
time_t quillo_next_minute_pass(time_t now);
/* Next daily backup cycle: today's UTC midnight plus startup_delay, or tomorrow's when that
 * lies before now; never at or before last_slot (a slot already served; 0 for none). */
time_t quillo_next_daily_backup(time_t now, time_t startup_delay, time_t last_slot);
/* Hourly backup: the start of the hour of now (the hour handed to the backup). */
time_t quillo_hour_start(time_t now);
/* Next hourly pass: 5 minutes into the hour after now's. */
time_t quillo_next_hourly_pass(time_t now);

/* What a reload changed, as the threads to wake. */
enum quillo_reload_change {
    RELOAD_LOGFILE = 1,  /* log directory or log-file switch: new log file */
    RELOAD_STORAGES = 2, /* CDR or PCAP storage id: update storages, then re-index */
    RELOAD_HOURLY = 4,   /* hourly backup switch: hourly backup thread */
    RELOAD_DAILY = 8,    /* daily backup time: daily backup thread */
};
/* The changes from old to cur (both non-NULL), a mask of quillo_reload_change; unset texts
 * compare as empty. */
unsigned quillo_reload_changes(const struct config *old, const struct config *cur);

#endif /* __CONTROL_H__ */
