#define MODULE "Quillo"

#include "log.h"

/*
 * The service core: the entry point with its start-up and shutdown order, the six worker
 * threads and their schedules, the status flags through which the full re-index and the
 * daily backup cycle coordinate, and the control entry points the HTTP control API calls.
 *
 * Nothing here has a destructor: a PANIC may end the process while worker threads run, so
 * the locks are plain statically initialised pthread objects and the flags lock-free atomics.
 */

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "application.h"
#include "config.h"
#include "control.h"
#include "daemon.h"
#include "fs.h"
#include "log_pgsql.h"
#include "quillo.h"
#include "server.h"
#include "sqlite.h"
#include "sync.h"
#include "thread.h"
#include "xstring.h"

/* Seconds between scheduled log-file rotations (each UTC midnight). */
#define LOGROTATE_TIMEOUT 86400
/* Suffix of the log file names. */
#define LOG_APP_NAME "zorv_cloud_quillo"

#define DAY_SECONDS 86400
#define HOUR_SECONDS 3600
#define MINUTE_SECONDS 60
/* The per-minute pass runs this long after its minute starts: 15 s into the next minute. */
#define MINUTE_PASS_OFFSET 75
/* The hourly pass runs this long after its hour starts: 5 minutes into the next hour. */
#define HOURLY_PASS_OFFSET 3900

/* The daily backup time while no settings have been published. */
#define DEFAULT_STARTUP_DELAY 10800

#define STATUS_REINDEX "Re-indexing database"
#define STATUS_BACKUP "Database backup"

namespace {

/* Written by main while the reloader and the HTTP connection threads already run and read
 * them, hence atomic; each is cleared before its thread is joined. */
std::atomic<threadinfo *> logger_thread{nullptr};
std::atomic<threadinfo *> conf_upd_thread{nullptr};
std::atomic<threadinfo *> manual_reindex_thread{nullptr};
std::atomic<threadinfo *> db_upd_thread{nullptr};
std::atomic<threadinfo *> backup_thread{nullptr};
std::atomic<threadinfo *> hourly_cdr_backup_thread{nullptr};

std::atomic<int> restarted{0};
/* Set from process start until the start-up re-index ends. */
std::atomic<int> status_in_reindex{1};
std::atomic<int> reindex_failure{0};
std::atomic<int> status_in_backup{0};
std::atomic<int> backup_triggered{0};
/* The last storage update failed or was refused: the next reload retries it even when the
 * storage ids did not change. Set by the start-up update and by the reloader. */
std::atomic<bool> storages_pending{false};
pthread_mutex_t status_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t status_cond = PTHREAD_COND_INITIALIZER;

struct quillo_tasks tasks = {};
bool tasks_set = false;

class StatusLock {
public:
    StatusLock() { pthread_mutex_lock(&status_mutex); }
    ~StatusLock() { pthread_mutex_unlock(&status_mutex); }
    StatusLock(const StatusLock &) = delete;
    StatusLock &operator=(const StatusLock &) = delete;
};

const struct quillo_tasks &current_tasks(void) {
    if (!tasks_set) {
        tasks = quillo_tasks_default();
        tasks_set = true;
    }
    return tasks;
}

/* Wakes a worker thread; a thread that was never started (or is being joined) has nothing
 * to wake. */
void wake(const std::atomic<threadinfo *> &handle) {
    threadinfo *thread = handle.load();
    if (thread != nullptr)
        thread_signal(thread);
}

/* Claims the full re-index: false when one runs already. */
bool reindex_claim(void) {
    StatusLock lock;
    if (status_in_reindex.load())
        return false;
    status_in_reindex.store(1);
    reindex_failure.store(0);
    return true;
}

/* Runs the full re-index the caller has claimed, logs its outcome, ends the re-index state
 * and wakes whoever waits for it. failure_msg is the caller's ERROR line. */
int reindex_run(const char *failure_msg) {
    int rc = current_tasks().reindex();
    if (rc != 0)
        log_err("%s", failure_msg);
    else
        log_info("Database re-indexed");
    StatusLock lock;
    reindex_failure.store(rc != 0 ? 1 : 0);
    status_in_reindex.store(0);
    pthread_cond_broadcast(&status_cond);
    return rc;
}

bool text_differs(const char *a, const char *b) { return strcmp(cstr(a), cstr(b)) != 0; }

/* ---- worker threads ---- */

void *run_logger(void *) {
    log_debug("Log rotation thread started");
    std::string path;
    for (;;) {
        time_t now = time(nullptr);
        std::string logdir;
        struct config *c = config_get();
        if (c != nullptr && !zstr(c->logdir))
            logdir = c->logdir;
        config_release(c);
        // The lines go out after the settings lock is released: a report may reach the
        // PostgreSQL sink, and nothing that waits on the network runs under that lock.
        if (!logdir.empty()) {
            struct tm tm;
            char stamp[32];
            localtime_r(&now, &tm);
            strftime(stamp, sizeof(stamp), "%Y%m%d-%H:%M:%S", &tm);
            path = logdir + "/" + stamp + "-" LOG_APP_NAME ".log";
            log_debug("Creating new logfile at '%s'", path.c_str());
            // The directory may have been removed since (a clean-up by hand); a failure is
            // reported by the file-system helper and then by the failed open.
            create_dir(logdir.c_str());
        } else if (!path.empty()) {
            path.clear();
            log_debug("Disabling logfile creation");
        }
        log_set_file(path.empty() ? nullptr : path.c_str());
        if (thread_timedwait(quillo_next_log_rotation(now)) == -1)
            break;
    }
    log_debug("Log rotation thread terminated");
    return nullptr;
}

/* Brings the index's storages in line with the settings; a failure is reported with
 * failure_msg and leaves the update pending for the next reload. Whether it succeeded. */
bool update_storages(const char *failure_msg) {
    bool done = current_tasks().update_storages() == 0;
    storages_pending.store(!done);
    if (!done)
        log_err("%s", failure_msg);
    return done;
}

void *run_conf_updater(void *) {
    log_debug("Configuration updater thread started");
    while (thread_wait() == 0) {
        struct config *cur = current_tasks().load_config();
        if (cur->row_unread) {
            // Defaults are no news: the address, lists, storages and schedules stay as they run.
            errno = 0;
            log_err("Couldn't read the service settings; the running settings stay in force");
            config_destroy(cur);
            continue;
        }
        struct config *old = config_set(cur);
        // Only this thread replaces the snapshot, so both stay valid until old is freed.
        log_set_level((log_level)(cur->log_level + 3));
        if (cur->enable_pgsql_log)
            log_enable_pgsql(cur->pg_cfg, "zorv_cloud_log", "Quillo", 2);
        else
            log_disable_pgsql();
        unsigned changes = old != nullptr ? quillo_reload_changes(old, cur) : 0;
        // A log file that was removed is replaced by a new one, as when its directory changes.
        if ((changes & RELOAD_LOGFILE) || log_file_lost())
            wake(logger_thread);
        server_reload(&cur->http_cfg);
        sync_reload(&cur->http_cfg);
        if (((changes & RELOAD_STORAGES) || storages_pending.load()) &&
            update_storages("Failed to update remote storages configuration!"))
            wake(manual_reindex_thread);
        if (changes & RELOAD_HOURLY)
            wake(hourly_cdr_backup_thread);
        if (changes & RELOAD_DAILY)
            wake(backup_thread);
        config_destroy(old);
    }
    log_debug("Configuration updater thread terminated");
    return nullptr;
}

void *run_manual_reindex(void *) {
    while (thread_wait() == 0) {
        if (!reindex_claim()) {
            log_debug("A full re-index is already running; re-index request dropped");
            continue;
        }
        log_debug("Manual re-index started");
        reindex_run("Failed to re-index database!");
    }
    return nullptr;
}

void *run_db_updater(void *) {
    do {
        time_t now = time(nullptr);
        if (current_tasks().populate(quillo_minute_start(now)) != 0)
            log_err("Failed to re-index latest data!");
        if (thread_timedwait(quillo_next_minute_pass(now)) == -1)
            break;
    } while (true);
    return nullptr;
}

/* Logs the outcome of one step of the daily cycle. A step that fails once a stop has been
 * requested was ended by the stop (no local database connection is lent any more), which is
 * no failure of the step. */
void report_cycle_step(int rc, const char *failed, const char *finished) {
    if (rc == 0)
        log_info("%s", finished);
    else if (is_killed())
        log_debug("Backup cycle ended by the stop");
    else
        log_err("%s", failed);
}

void cleanup_step(const struct quillo_tasks &t) {
    report_cycle_step(t.cleanup(time(nullptr)), "DB cleanup failed!", "DB cleanup finished");
}

/* One daily backup cycle, once it has been decided to run one. false when a stop ended it
 * while it waited for a re-index. */
bool backup_cycle(void) {
    {
        StatusLock lock;
        status_in_backup.store(1);
        backup_triggered.store(0);
    }
    log_debug("Backup: waiting for re-index to complete");
    pthread_mutex_lock(&status_mutex);
    bool reindexed;
    if (status_in_reindex.load()) {
        while (!is_killed() && status_in_reindex.load())
            pthread_cond_wait(&status_cond, &status_mutex);
        // Read before the mutex goes: a re-index that starts right after resets the flag.
        reindexed = reindex_failure.load() == 0;
        pthread_mutex_unlock(&status_mutex);
        if (is_killed())
            return false;
    } else {
        status_in_reindex.store(1);
        reindex_failure.store(0);
        pthread_mutex_unlock(&status_mutex);
        reindexed = reindex_run("Database re-index failed!") == 0;
    }
    if (reindexed) {
        log_debug("Starting backup");
        const struct quillo_tasks &t = current_tasks();
        // A stop ends the cycle between its steps.
        cleanup_step(t);
        if (!is_killed())
            report_cycle_step(t.backup(time(nullptr)), "DB backup failed!", "DB backup finished");
        if (!is_killed())
            cleanup_step(t);
    }
    StatusLock lock;
    status_in_backup.store(0);
    return true;
}

void *run_backup(void *) {
    bool first = true;
    time_t served = 0; // the scheduled time of the last cycle that ran on schedule
    for (;; first = false) {
        if (is_killed())
            break;
        time_t now = time(nullptr);
        int run_on_start = 0;
        time_t startup_delay = DEFAULT_STARTUP_DELAY;
        struct config *c = config_get();
        if (c != nullptr) {
            run_on_start = c->run_on_start;
            startup_delay = c->startup_delay;
        }
        config_release(c);
        if (!backup_triggered.load() && !(first && run_on_start)) {
            time_t next = quillo_next_daily_backup(now, startup_delay, served);
            time_t rc = thread_timedwait(next);
            if (rc == -1)
                break;
            if (rc > 0)
                continue; // woken early: re-read the settings and the request flag
            served = next;
        }
        if (!backup_cycle())
            break;
    }
    return nullptr;
}

void *run_hourly_cdr_backup(void *) {
    do {
        time_t now = time(nullptr);
        struct config *c = config_get();
        int enabled = c != nullptr ? c->hourly_cdr_backup : 0;
        config_release(c);
        if (enabled) {
            log_debug("Starting hourly backup");
            if (current_tasks().hourly_backup(quillo_hour_start(now)) != 0)
                log_err("Failed to backup latest CDR data!");
        }
        if (thread_timedwait(quillo_next_hourly_pass(now)) == -1)
            break;
    } while (true);
    return nullptr;
}

/* Takes the handle out of its variable (so that nothing wakes the thread any more) and joins
 * the thread. */
void join(std::atomic<threadinfo *> &handle, const char *debug_line) {
    threadinfo *thread = handle.exchange(nullptr);
    if (thread == nullptr)
        return;
    if (debug_line != nullptr)
        log_debug("%s", debug_line);
    thread_join(thread);
}

} // namespace

/* ---- control entry points ---- */

void quillo_restart(void) {
    restarted.store(1);
    terminate();
}

void quillo_shutdown(void) {
    restarted.store(0);
    terminate();
}

void quillo_reload(void) { wake(conf_upd_thread); }

void quillo_reindex(void) { wake(manual_reindex_thread); }

void quillo_run_backup(void) {
    {
        StatusLock lock;
        if (!status_in_backup.load() && !backup_triggered.load()) {
            backup_triggered.store(1);
            wake(backup_thread);
            return;
        }
    }
    log_debug("A backup cycle is already running or requested; backup request dropped");
}

char *quillo_get_status(void) {
    if (status_in_reindex.load())
        return xstrdup(STATUS_REINDEX);
    if (status_in_backup.load())
        return xstrdup(STATUS_BACKUP);
    return nullptr;
}

int quillo_switch_insert(const struct switch_p *swi) {
    log_assert(swi != NULL);
    if (zstr(swi->name) || zstr(swi->cdr_dir) || zstr(swi->pcap_dir)) {
        errno = EINVAL;
        log_err("A switch needs a name, a CDR and a PCAP directory!");
        return -1;
    }
    return switch_add(swi->name, swi->cdr_dir, swi->pcap_dir);
}

List *quillo_switch_list(void) {
    List *in = switch_list();
    if (in == nullptr)
        return nullptr;
    List *out = list_create(0, switch_p_destroy);
    check_mem(out);
    size_t n = list_len(in);
    for (size_t i = 0; i < n; i++) {
        struct switch_conf *swi = static_cast<struct switch_conf *>(list_get(in, (long)i));
        struct switch_p *proto = static_cast<struct switch_p *>(calloc(1, sizeof(struct switch_p)));
        check_mem(proto);
        proto->name = swi->name;
        proto->cdr_dir = swi->cdr_dir;
        proto->pcap_dir = swi->pcap_dir;
        swi->name = swi->cdr_dir = swi->pcap_dir = nullptr;
        proto->detected = swi->detected;
        list_produce_noblock(out, proto);
    }
    list_destroy(in);
    return out;
}

int quillo_switch_delete(const char *switch_name) {
    if (zstr(switch_name)) {
        errno = EINVAL;
        log_err("No switch name given for deletion!");
        return -1;
    }
    return switch_delete(switch_name);
}

void switch_p_destroy(void *it) {
    struct switch_p *swi = static_cast<struct switch_p *>(it);
    if (swi == nullptr)
        return;
    free(swi->name);
    free(swi->cdr_dir);
    free(swi->pcap_dir);
    free(swi);
}

/* ---- service core ---- */

struct quillo_tasks quillo_tasks_default(void) {
    struct quillo_tasks t;
    t.reindex = db_reindex;
    t.populate = db_populate;
    t.cleanup = db_cleanup;
    t.backup = db_backup;
    t.hourly_backup = db_hourly_cdr_backup;
    t.update_storages = db_update_storages;
    t.load_config = config_init;
    return t;
}

void quillo_set_tasks(const struct quillo_tasks *t) {
    log_assert(t != NULL);
    tasks = *t;
    tasks_set = true;
}

void quillo_start_logger(void) {
    current_tasks();
    logger_thread.store(thread_create(run_logger, nullptr));
}

void quillo_start_conf_updater(void) {
    current_tasks();
    conf_upd_thread.store(thread_create(run_conf_updater, nullptr));
}

void quillo_start_workers(void) {
    current_tasks();
    manual_reindex_thread.store(thread_create(run_manual_reindex, nullptr));
    db_upd_thread.store(thread_create(run_db_updater, nullptr));
    backup_thread.store(thread_create(run_backup, nullptr));
    hourly_cdr_backup_thread.store(thread_create(run_hourly_cdr_backup, nullptr));
}

void quillo_update_storages(void) { update_storages("Couldn't update remote storage connection settings!"); }

int quillo_first_reindex(void) { return reindex_run("Database re-index failed!"); }

void quillo_wake_all(void) {
    thread_signal_all();
    // Under the mutex, so that a backup cycle between its stop check and its wait cannot
    // miss the wake-up.
    StatusLock lock;
    pthread_cond_broadcast(&status_cond);
}

void quillo_join_threads(void) {
    join(conf_upd_thread, nullptr);
    join(logger_thread, nullptr);
    join(manual_reindex_thread, "Waiting for re-index thread");
    join(db_upd_thread, "Waiting for db updater thread");
    join(backup_thread, "Waiting for backup thread");
    join(hourly_cdr_backup_thread, "Waiting for the hourly backup thread");
}

int quillo_restart_requested(void) { return restarted.load(); }

void quillo_reload_async(void) {
    threadinfo *reloader = conf_upd_thread.load();
    // The registry only compares the handle with its live threads, so a handle that is
    // being joined at this moment is simply not found.
    if (reloader != nullptr)
        thread_signal_async(reloader);
}

/* ---- schedules ---- */

time_t quillo_next_log_rotation(time_t now) { return now - now % DAY_SECONDS + LOGROTATE_TIMEOUT; }

time_t quillo_minute_start(time_t now) { return now - now % MINUTE_SECONDS; }

time_t quillo_next_minute_pass(time_t now) { return quillo_minute_start(now) + MINUTE_PASS_OFFSET; }

time_t quillo_next_daily_backup(time_t now, time_t startup_delay, time_t last_slot) {
    time_t next = now - now % DAY_SECONDS + startup_delay;
    if (next < now)
        next += DAY_SECONDS;
    // A cycle that ended within its own scheduled second must not start again.
    while (next <= last_slot)
        next += DAY_SECONDS;
    return next;
}

time_t quillo_hour_start(time_t now) { return now - now % HOUR_SECONDS; }

time_t quillo_next_hourly_pass(time_t now) { return quillo_hour_start(now) + HOURLY_PASS_OFFSET; }

unsigned quillo_reload_changes(const struct config *old, const struct config *cur) {
    log_assert(old != NULL && cur != NULL);
    unsigned changes = 0;
    if (text_differs(old->logdir, cur->logdir) || old->disable_logfile != cur->disable_logfile)
        changes |= RELOAD_LOGFILE;
    if (text_differs(old->cdr_store_uuid, cur->cdr_store_uuid) ||
        text_differs(old->pcap_store_uuid, cur->pcap_store_uuid))
        changes |= RELOAD_STORAGES;
    if (old->hourly_cdr_backup != cur->hourly_cdr_backup)
        changes |= RELOAD_HOURLY;
    if (old->startup_delay != cur->startup_delay)
        changes |= RELOAD_DAILY;
    return changes;
}

/* ---- entry point ---- */

void quillo_stop_services(void) {
    quillo_wake_all();
    server_stop();
    quillo_join_threads();
    log_debug("Terminating...");
    sync_shutdown();
    server_shutdown();
}

#ifndef QUILLO_NO_ENTRY
namespace {

void sig_handler(int sig) {
    switch (sig) {
    case SIGINT:
    case SIGTERM:
        daemon_kill();
        break;
    case SIGHUP:
        quillo_reload_async();
        break;
    default:
        break;
    }
}

/* Holds (blocks) or releases SIGHUP on the calling thread. Threads created while it is held
 * keep it held, so the handler runs on the main thread; a held signal stays pending across an
 * exec, where its default action would end the new image before its handler exists. */
void hold_sighup(bool hold) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void install_signal_handlers(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = sig_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

} // namespace

int main(int argc, char **argv) {
    // Until its handler is in place a SIGHUP (a reload right after a start, or during a
    // restart's exec) would end the daemon, and systemd counts that as a clean exit.
    hold_sighup(true);
    if (geteuid() != 0) {
        fputs("Root permissions required!\n", stderr);
        exit(1);
    }
    errno = 0;
    app_init(argc, argv);
    daemon_init();
    threads_init();
    curl_global_init(CURL_GLOBAL_SSL);

    struct config *first = config_init();
    config_set(first);
    quillo_start_logger();
    // Nothing replaces the snapshot before the reloader starts, so main reads it directly.
    log_set_level((log_level)(first->log_level + 3));
    if (first->enable_pgsql_log)
        log_enable_pgsql(first->pg_cfg, "zorv_cloud_log", "Quillo", 2);

    sqlite_init();
    server_init(&first->http_cfg);
    sync_init(QUILLO_SYNC_INSTANCE, quillo_get_status, server_is_running);
    sync_run(&first->http_cfg);
    quillo_start_conf_updater();
    // Only now: a SIGHUP must find the reloader. One that came earlier is delivered here.
    install_signal_handlers();
    hold_sighup(false);

    if (switch_detector() != 0)
        log_err("Switch detection failed!");
    quillo_update_storages();
    quillo_start_workers();
    // Only now: a control request must find every worker thread.
    server_run();
    // The status exchange posted before the server listened: post again at once, so that
    // peers do not see this server offline until the next regular post. (The reloader may
    // have replaced the first snapshot by now; the address stays as the exchange has it.)
    sync_reload(nullptr);
    quillo_first_reindex();

    daemon_wait();

    quillo_stop_services();
    config_destroy(config_set(nullptr));
    int restart = quillo_restart_requested();
    if (restart)
        log_info("Restarting daemon");
    sqlite_shutdown();
    threads_shutdown();
    daemon_cleanup();
    app_shutdown();
    curl_global_cleanup();
    if (restart) {
        hold_sighup(true);
        app_restart(argv);
    }
    log_exit(0);
}
#endif
