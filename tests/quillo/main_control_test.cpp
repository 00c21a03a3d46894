/*
 * The service core with stand-in tasks: the worker threads, the status flags through which
 * the full re-index and the daily backup cycle coordinate, the control entry points and the
 * settings reloader. The stand-ins record their calls and can be held at a gate, so every
 * scenario steps the threads deterministically. A stop is one-way for a process, so each
 * scenario runs in a child of its own.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_config.h"
#include "child.h"
#include "config.h"
#include "control.h"
#include "daemon.h"
#include "gate.h"
#include "harness.h"
#include "log_capture.h"
#include "pg_harness.h"
#include "quillo.h"
#include "server.h"
#include "sqlite.h"
#include "sync.h"
#include "thread.h"
#include "xstring.h"

// The service headers' guards have the form of config.h's.
#if !defined(__CONFIG_H__) || !defined(__CONTROL_H__) || !defined(__SERVER_H__) || !defined(__QUILLO_H__)
#error "service headers are guarded by __<NAME>_H__"
#endif

namespace {

using harness::Gate;
using harness::LogCapture;
using harness::TempDir;
using harness::eventually;

/* The stand-in tasks' state. Children end with _exit, so nothing here is torn down while a
 * thread still uses it. */
struct Fakes {
    std::mutex m;
    std::vector<std::string> trace;
    std::vector<time_t> minutes, hours;
    std::deque<struct config *> configs; // snapshots load_config hands out next
    int loads = 0;
    std::atomic<int> reindex_rc{0}, cleanup_rc{0}, backup_rc{0}, storages_rc{0};
    Gate reindex_gate, cleanup_gate, backup_gate, load_gate;
} fakes;

void note(const std::string &event) {
    std::lock_guard<std::mutex> l(fakes.m);
    fakes.trace.push_back(event);
}

std::vector<std::string> trace() {
    std::lock_guard<std::mutex> l(fakes.m);
    return fakes.trace;
}

size_t count(const std::string &event) {
    auto t = trace();
    return (size_t)std::count(t.begin(), t.end(), event);
}

int fake_reindex() {
    note("reindex");
    fakes.reindex_gate.pass();
    return fakes.reindex_rc.load();
}
int fake_populate(time_t minute) {
    std::lock_guard<std::mutex> l(fakes.m);
    fakes.minutes.push_back(minute);
    return 0;
}
int fake_cleanup(time_t) {
    note("cleanup");
    fakes.cleanup_gate.pass();
    return fakes.cleanup_rc.load();
}
int fake_backup(time_t) {
    note("backup");
    fakes.backup_gate.pass();
    return fakes.backup_rc.load();
}
int fake_hourly(time_t hour) {
    std::lock_guard<std::mutex> l(fakes.m);
    fakes.hours.push_back(hour);
    fakes.trace.push_back("hourly");
    return 0;
}
int fake_update_storages() {
    note("storages");
    return fakes.storages_rc.load();
}

struct SnapshotShape {
    std::string logdir;
    int disable_logfile = 0;
    std::string cdr_store;
    int hourly = 0;
    time_t startup_delay = 10800;
    int run_on_start = 0;
    long port = 33500;
    int unread = 0; // defaults standing in for a settings row that could not be read
};

struct config *make_snapshot(const SnapshotShape &s) {
    struct config *c = static_cast<struct config *>(calloc(1, sizeof(struct config)));
    c->logdir = s.logdir.empty() ? nullptr : strdup(s.logdir.c_str());
    c->disable_logfile = s.disable_logfile;
    c->cdr_store_uuid = s.cdr_store.empty() ? nullptr : strdup(s.cdr_store.c_str());
    c->hourly_cdr_backup = s.hourly;
    c->startup_delay = s.startup_delay;
    c->run_on_start = s.run_on_start;
    c->log_level = 1; // DEBUG, as the log capture reads
    strcpy(c->http_cfg.addr.host, "127.0.0.1");
    c->http_cfg.addr.port = s.port;
    c->row_unread = s.unread;
    return c;
}

struct config *fake_load_config() {
    fakes.load_gate.pass();
    std::lock_guard<std::mutex> l(fakes.m);
    fakes.loads++;
    fakes.trace.push_back("load");
    if (fakes.configs.empty())
        return make_snapshot(SnapshotShape{});
    struct config *c = fakes.configs.front();
    fakes.configs.pop_front();
    return c;
}

void queue_snapshot(const SnapshotShape &s) {
    std::lock_guard<std::mutex> l(fakes.m);
    fakes.configs.push_back(make_snapshot(s));
}

int loads() {
    std::lock_guard<std::mutex> l(fakes.m);
    return fakes.loads;
}

std::string status() {
    char *s = quillo_get_status();
    std::string out = s != nullptr ? s : "<none>";
    free(s);
    return out;
}

/* The service core of one child process, with the stand-in tasks. */
class Service {
public:
    explicit Service(const SnapshotShape &first = SnapshotShape{}) {
        daemon_init();
        threads_init();
        struct quillo_tasks t = {fake_reindex,         fake_populate,         fake_cleanup, fake_backup,
                                 fake_hourly, fake_update_storages, fake_load_config};
        quillo_set_tasks(&t);
        config_set(make_snapshot(first));
    }
    /* Every worker thread but the log rotation. */
    void start() {
        quillo_start_conf_updater();
        quillo_start_workers();
    }
    /* Started and past the start-up re-index, which succeeded. */
    void start_running() {
        start();
        NEED(quillo_first_reindex() == 0);
    }
    /* The start-up re-index, on a thread of its own so that the test can hold it. */
    void first_reindex_async() {
        first_ = std::thread([] { quillo_first_reindex(); });
    }
    void stop() {
        terminate();
        fakes.reindex_gate.open();
        fakes.cleanup_gate.open();
        fakes.backup_gate.open();
        fakes.load_gate.open();
        quillo_wake_all();
        quillo_join_threads();
        if (first_.joinable())
            first_.join();
        config_destroy(config_set(nullptr));
        threads_shutdown();
        daemon_cleanup();
    }

private:
    std::thread first_;
};

TEST(ControlStatus, StartsAsReIndexingUntilTheStartUpReindexEnds) {
    IN_CHILD({
        LogCapture log;
        Service svc;
        NEED(status() == "Re-indexing database");
        fakes.reindex_gate.close();
        svc.start();
        svc.first_reindex_async();
        NEED(eventually([] { return fakes.reindex_gate.entered() == 1; }));
        NEED(status() == "Re-indexing database");
        fakes.reindex_gate.open();
        NEED(eventually([] { return status() == "<none>"; }));
        NEED(log.contains("Database re-indexed"));
        svc.stop();
    });
}

TEST(ControlStatus, BackupWordWhileACycleRunsAndReindexWordWhileItsReindexRuns) {
    IN_CHILD({
        LogCapture log;
        Service svc;
        svc.start_running();
        fakes.reindex_gate.close();
        fakes.cleanup_gate.close();
        quillo_run_backup();
        // The cycle runs a full re-index of its own first.
        NEED(eventually([] { return fakes.reindex_gate.entered() == 2; }));
        NEED(status() == "Re-indexing database");
        fakes.reindex_gate.open();
        NEED(eventually([] { return fakes.cleanup_gate.entered() == 1; }));
        NEED(status() == "Database backup");
        fakes.cleanup_gate.open();
        NEED(eventually([] { return count("cleanup") == 2; }));
        NEED(eventually([] { return status() == "<none>"; }));
        std::vector<std::string> expected = {"reindex", "reindex", "cleanup", "backup", "cleanup"};
        NEED(trace() == expected);
        NEED(log.contains("DB cleanup finished") && log.contains("DB backup finished"));
        svc.stop();
    });
}

TEST(ControlReindex, RequestDuringTheStartUpReindexIsDropped) {
    IN_CHILD({
        LogCapture log;
        Service svc;
        fakes.reindex_gate.close();
        svc.start();
        svc.first_reindex_async();
        NEED(eventually([] { return fakes.reindex_gate.entered() == 1; }));
        quillo_reindex();
        NEED(eventually([&] { return log.contains("re-index request dropped"); }));
        fakes.reindex_gate.open();
        NEED(eventually([] { return status() == "<none>"; }));
        NEED(count("reindex") == 1);
        NEED(!log.contains("Manual re-index started"));
        svc.stop();
    });
}

TEST(ControlReindex, RequestRunsOneReindexAndReportsItsOutcome) {
    const struct {
        int rc;
        const char *line;
    } cases[] = {{0, "Database re-indexed"}, {-1, "Failed to re-index database!"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        IN_CHILD({
            LogCapture log;
            Service svc;
            svc.start_running();
            log.clear();
            fakes.reindex_rc = c.rc;
            quillo_reindex();
            NEED(eventually([&] { return log.contains(c.line); }));
            NEED(log.contains("Manual re-index started"));
            NEED(eventually([] { return status() == "<none>"; }));
            NEED(count("reindex") == 2);
            svc.stop();
        });
    }
}

TEST(ControlBackup, RequestsWhileACycleIsRequestedOrRunsAreDropped) {
    IN_CHILD({
        LogCapture log;
        Service svc;
        svc.start_running();
        fakes.cleanup_gate.close();
        quillo_run_backup();
        NEED(eventually([] { return fakes.cleanup_gate.entered() == 1; }));
        log.clear();
        quillo_run_backup();
        NEED(log.contains("backup request dropped"));
        fakes.cleanup_gate.open();
        NEED(eventually([] { return status() == "<none>" && count("cleanup") == 2; }));
        std::vector<std::string> one_cycle = {"reindex", "reindex", "cleanup", "backup", "cleanup"};
        NEED(trace() == one_cycle);
        svc.stop();
    });
}

TEST(ControlBackup, FailedStepsDoNotStopTheCycle) {
    IN_CHILD({
        LogCapture log;
        Service svc;
        svc.start_running();
        fakes.cleanup_rc = -1;
        fakes.backup_rc = -1;
        quillo_run_backup();
        NEED(eventually([] { return status() == "<none>" && count("cleanup") == 2; }));
        NEED(count("backup") == 1);
        NEED(log.contains("DB cleanup failed!") && log.contains("DB backup failed!"));
        svc.stop();
    });
}

/* A stop that arrives during a step of the cycle ends the cycle after that step; the step,
 * which fails because of the stop, is no failure to report, and no later step runs. */
TEST(ControlBackup, StopDuringAStepEndsTheCycleWithoutAnError) {
    const struct {
        const char *name;
        Gate *gate;
        std::atomic<int> *rc;
        std::vector<std::string> steps;
    } cases[] = {
        {"first clean-up", &fakes.cleanup_gate, &fakes.cleanup_rc, {"cleanup"}},
        {"backup", &fakes.backup_gate, &fakes.backup_rc, {"cleanup", "backup"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        IN_CHILD({
            LogCapture log;
            Service svc;
            svc.start_running();
            c.rc->store(-1);  // as the real step ends once no connection is lent
            c.gate->close();
            quillo_run_backup();
            NEED(eventually([&] { return c.gate->entered() == 1; }));
            terminate();
            c.gate->open();
            quillo_wake_all();
            quillo_join_threads();
            auto t = trace();
            std::vector<std::string> cycle(t.begin() + (long)std::min<size_t>(t.size(), 2), t.end());
            NEED(cycle == c.steps);  // after the start-up and the cycle's re-index
            NEED(!log.contains("ERROR"));
            svc.stop();
        });
    }
}

/* A cycle requested while an on-demand re-index runs waits for it instead of running its
 * own, and is skipped when it failed. */
TEST(ControlBackup, CycleWaitsForARunningReindexAndFollowsItsOutcome) {
    for (int rc : {0, -1}) {
        SCOPED_TRACE(rc);
        IN_CHILD({
            LogCapture log;
            Service svc;
            svc.start_running();
            fakes.reindex_gate.close();
            fakes.reindex_rc = rc;
            quillo_reindex();
            NEED(eventually([] { return fakes.reindex_gate.entered() == 2; }));
            quillo_run_backup();
            NEED(eventually([&] { return log.contains("Backup: waiting for re-index to complete"); }));
            NEED(status() == "Re-indexing database");
            fakes.reindex_gate.open();
            NEED(eventually([] { return status() == "<none>"; }));
            NEED(count("reindex") == 2);
            NEED(count("cleanup") == (rc == 0 ? 2u : 0u));
            NEED(count("backup") == (rc == 0 ? 1u : 0u));
            svc.stop();
        });
    }
}

/* With run_on_start the first cycle starts at once, waits for the start-up re-index and is
 * skipped when that failed. */
TEST(ControlBackup, RunOnStartWaitsForTheStartUpReindex) {
    for (int rc : {0, -1}) {
        SCOPED_TRACE(rc);
        IN_CHILD({
            LogCapture log;
            SnapshotShape shape;
            shape.run_on_start = 1;
            Service svc(shape);
            fakes.reindex_gate.close();
            fakes.reindex_rc = rc;
            svc.start();
            svc.first_reindex_async();
            NEED(eventually([&] { return log.contains("Backup: waiting for re-index to complete"); }));
            NEED(eventually([] { return fakes.reindex_gate.entered() == 1; }));
            fakes.reindex_gate.open();
            NEED(eventually([] { return status() == "<none>"; }));
            NEED(count("reindex") == 1);
            NEED(count("cleanup") == (rc == 0 ? 2u : 0u));
            if (rc != 0)
                NEED(log.contains("Database re-index failed!"));
            svc.stop();
        });
    }
}

TEST(ControlBackup, StopWhileWaitingForAReindexEndsTheThreadWithoutWork) {
    IN_CHILD({
        LogCapture log;
        SnapshotShape shape;
        shape.run_on_start = 1;
        Service svc(shape);
        fakes.reindex_gate.close();
        svc.start();
        svc.first_reindex_async();
        NEED(eventually([&] { return log.contains("Backup: waiting for re-index to complete"); }));
        // The re-index is still held while every worker thread is joined.
        terminate();
        quillo_wake_all();
        quillo_join_threads();
        NEED(count("cleanup") == 0 && count("backup") == 0);
        svc.stop();
    });
}

TEST(ControlWorkers, IndexerAndHourlyBackupRunAtStartWithTheirPeriodStart) {
    for (int hourly : {0, 1}) {
        SCOPED_TRACE(hourly);
        IN_CHILD({
            LogCapture log;
            SnapshotShape shape;
            shape.hourly = hourly;
            Service svc(shape);
            time_t before = time(nullptr);
            svc.start();
            NEED(eventually([] {
                std::lock_guard<std::mutex> l(fakes.m);
                return !fakes.minutes.empty();
            }));
            if (hourly)
                NEED(eventually([&] { return log.contains("Starting hourly backup"); }));
            svc.stop();
            time_t after = time(nullptr);
            std::lock_guard<std::mutex> l(fakes.m);
            time_t minute = fakes.minutes.front();
            NEED(minute % 60 == 0 && minute >= before - before % 60 && minute <= after);
            if (hourly) {
                NEED(fakes.hours.size() >= 1);
                time_t hour = fakes.hours.front();
                NEED(hour % 3600 == 0 && hour >= before - before % 3600 && hour <= after);
            } else {
                NEED(fakes.hours.empty());
            }
        });
    }
}

TEST(ControlStop, RestartFlagFollowsTheLastRequest) {
    const struct {
        const char *name;
        void (*first)(void);
        void (*second)(void);
        int restart;
    } cases[] = {
        {"restart", quillo_restart, nullptr, 1},
        {"shutdown", quillo_shutdown, nullptr, 0},
        {"restart then shutdown", quillo_restart, quillo_shutdown, 0},
        {"shutdown then restart", quillo_shutdown, quillo_restart, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        IN_CHILD({
            LogCapture log;
            Service svc;
            svc.start();
            NEED(quillo_restart_requested() == 0);
            c.first();
            NEED(is_killed() == 1);
            if (c.second != nullptr)
                c.second();
            // A signal during the stop does not change the decision.
            daemon_kill();
            NEED(quillo_restart_requested() == c.restart);
            quillo_wake_all();
            quillo_join_threads();
            // A SIGHUP that arrives once the reloader has been joined finds nothing to wake.
            quillo_reload_async();
            svc.stop();
        });
    }
}

/* ---- the switch entry points, on a local database of their own ---- */

class ControlSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir((dir_ / "a-cdr").c_str(), 0755);
        mkdir((dir_ / "a-pcap").c_str(), 0755);
        harness::write_file(dir_ / "a-file", "");
    }
    /* Runs in the child: the configuration and the local database. */
    void open() {
        daemon_init();
        app_ = std::make_unique<harness::AppConfig>();
        sqlite_init();
    }
    struct switch_p sw(const std::string &name, const std::string &cdr, const std::string &pcap) {
        texts_.push_back(name);
        texts_.push_back(cdr);
        texts_.push_back(pcap);
        struct switch_p s = {};
        s.name = const_cast<char *>(texts_[texts_.size() - 3].c_str());
        s.cdr_dir = const_cast<char *>(texts_[texts_.size() - 2].c_str());
        s.pcap_dir = const_cast<char *>(texts_[texts_.size() - 1].c_str());
        s.detected = 1;
        return s;
    }
    TempDir dir_;
    std::unique_ptr<harness::AppConfig> app_;
    std::deque<std::string> texts_;
};

TEST_F(ControlSwitch, InsertListAndDelete) {
    IN_CHILD({
        LogCapture log;
        open();
        ListPtr empty(quillo_switch_list());
        NEED(empty != nullptr && list_len(empty.get()) == 0);

        struct switch_p a = sw("sw-a", dir_ / "a-cdr", dir_ / "a-pcap");
        NEED(quillo_switch_insert(&a) == 0);
        ListPtr one(quillo_switch_list());
        NEED(one != nullptr && list_len(one.get()) == 1);
        auto *got = static_cast<struct switch_p *>(list_get(one.get(), 0));
        NEED(std::string(got->name) == "sw-a");
        NEED(std::string(got->cdr_dir) == dir_ / "a-cdr");
        NEED(std::string(got->pcap_dir) == dir_ / "a-pcap");
        // Added by hand, whatever the record said.
        NEED(got->detected == 0);

        NEED(quillo_switch_delete("no-such-switch") == 0);
        NEED(quillo_switch_delete("sw-a") == 0);
        ListPtr none(quillo_switch_list());
        NEED(none != nullptr && list_len(none.get()) == 0);
    });
}

TEST_F(ControlSwitch, RefusedInsertsAndDeletesGiveMinusOne) {
    IN_CHILD({
        LogCapture log;
        open();
        const struct {
            const char *name;
            struct switch_p swi;
        } cases[] = {
            {"missing CDR directory", sw("sw-b", dir_ / "absent", dir_ / "a-pcap")},
            {"PCAP directory is a file", sw("sw-b", dir_ / "a-cdr", dir_ / "a-file")},
            {"empty name", sw("", dir_ / "a-cdr", dir_ / "a-pcap")},
            {"empty CDR directory", sw("sw-b", "", dir_ / "a-pcap")},
            {"empty PCAP directory", sw("sw-b", dir_ / "a-cdr", "")},
        };
        for (const auto &c : cases) {
            if (quillo_switch_insert(&c.swi) != -1) {
                fprintf(stderr, "accepted: %s\n", c.name);
                _exit(2);
            }
        }
        struct switch_p no_name = {};
        NEED(quillo_switch_insert(&no_name) == -1);
        NEED(quillo_switch_delete("") == -1);
        NEED(quillo_switch_delete(nullptr) == -1);
        ListPtr none(quillo_switch_list());
        NEED(none != nullptr && list_len(none.get()) == 0);
    });
}

TEST(ControlSwitchFatal, NullRecordIsABrokenPrecondition) {
    const harness::FatalCase cases[] = {
        {"insert NULL", [] { quillo_switch_insert(nullptr); }, "Assertion \\(swi != NULL\\) failed!"},
    };
    harness::expect_fatal(cases);
}

TEST(ControlSwitchFatal, DestroyIgnoresNull) { switch_p_destroy(nullptr); }

/* ---- the settings reloader, beside a real status exchange and HTTP server handle ---- */

class ControlReload : public ::testing::Test {
protected:
    void SetUp() override { db_ = std::make_unique<harness::PgDatabase>(); }
    /* Runs in the child: the service with its HTTP handle (which never listens: it only
     * takes the reloads) and its status exchange. */
    void start(Service &svc) {
        prepare();
        svc.start_running();
    }
    /* What start does before the worker threads. */
    void prepare() {
        app_ = std::make_unique<harness::AppConfig>(db_->conf());
        sqlite_init();
        struct config *c = config_get();
        NEED(c != nullptr);
        server_init(&c->http_cfg);
        sync_init("quillo", quillo_get_status, server_is_running);
        sync_run(&c->http_cfg);
        config_release(c);
    }
    void stop(Service &svc) {
        terminate();
        quillo_stop_services();
        sqlite_shutdown();
        svc.stop();
    }
    /* Waits until the reloader has taken n snapshots and finished with the last one: a
     * further reload is queued behind it and its load marks the end. */
    void reload_and_settle(int n) {
        quillo_reload();
        NEED(eventually([&] { return loads() >= n; }));
    }
    /* Two reloads, the first with `once` and the second with `then`; returns when the first
     * has finished. */
    void reload_twice(const SnapshotShape &once, const SnapshotShape &then) {
        queue_snapshot(once);
        queue_snapshot(then);
        reload_and_settle(1);
        reload_and_settle(2);
    }
    std::unique_ptr<harness::PgDatabase> db_;
    std::unique_ptr<harness::AppConfig> app_;
    TempDir dir_;
};

TEST_F(ControlReload, StorageChangeUpdatesStoragesThenReindexes) {
    for (int storages_rc : {0, -1}) {
        SCOPED_TRACE(storages_rc);
        IN_CHILD({
            LogCapture log;
            SnapshotShape first;
            first.cdr_store = "store-1";
            Service svc(first);
            start(svc);
            fakes.storages_rc = storages_rc;
            SnapshotShape changed = first;
            changed.cdr_store = "store-2";
            reload_twice(changed, changed);
            if (storages_rc == 0) {
                NEED(eventually([] { return count("reindex") == 2; }));
                std::vector<std::string> t = trace();
                NEED(std::find(t.begin(), t.end(), "storages") < std::find(t.begin() + 1, t.end(), "reindex"));
                NEED(count("storages") == 1);
            } else {
                // The second reload changes nothing, yet retries the failed update.
                NEED(log.contains("Failed to update remote storages configuration!"));
                NEED(eventually([] { return count("storages") == 2; }));
                NEED(count("reindex") == 1);
            }
            stop(svc);
        });
    }
}

TEST_F(ControlReload, FailedStartUpStorageUpdateIsRetriedByTheNextReload) {
    IN_CHILD({
        LogCapture log;
        SnapshotShape first;
        first.cdr_store = "store-1";
        Service svc(first);
        start(svc);
        fakes.storages_rc = -1;
        quillo_update_storages();
        NEED(log.contains("Couldn't update remote storage connection settings!"));
        fakes.storages_rc = 0;
        reload_twice(first, first);
        NEED(count("storages") == 2);              // the failed one and its retry
        NEED(eventually([] { return count("reindex") == 2; })); // the retry succeeded
        stop(svc);
    });
}

TEST_F(ControlReload, UnreadSettingsLeaveTheRunningOnesInForce) {
    IN_CHILD({
        LogCapture log;
        SnapshotShape first;
        first.cdr_store = "store-1";
        first.port = 33600;
        Service svc(first);
        start(svc);
        SnapshotShape fallback; // defaults: no storage, default port, hourly backup on
        fallback.unread = 1;
        fallback.hourly = 1;
        fallback.startup_delay = 600;
        reload_twice(fallback, first);
        NEED(log.contains("Couldn't read the service settings; the running settings stay in force"));
        NEED(count("storages") == 0 && count("hourly") == 0 && count("reindex") == 1);
        struct config *c = config_get();
        NEED(c != nullptr);
        std::string store = cstr(c->cdr_store_uuid);
        long port = c->http_cfg.addr.port;
        int hourly = c->hourly_cdr_backup;
        config_release(c);
        NEED(store == "store-1" && port == 33600 && hourly == 0);
        stop(svc);
    });
}

TEST_F(ControlReload, ReloadsWhileTheWorkersStartReachThem) {
    // The reloader runs before main has made the other threads: every reload here wakes the
    // threads whose handles main is writing at that moment (a race the sanitizers see).
    IN_CHILD({
        LogCapture log;
        Service svc;
        prepare();
        const int n = 20;
        for (int i = 0; i < n; i++) {
            SnapshotShape s;
            s.cdr_store = i % 2 != 0 ? "store-a" : "store-b";
            s.hourly = i % 2;
            s.startup_delay = 600 + i;
            queue_snapshot(s);
        }
        quillo_start_conf_updater();
        std::thread reloads([] {
            for (int i = 0; i < n; i++) {
                quillo_reload();
                std::this_thread::yield();
            }
        });
        quillo_start_workers();
        reloads.join();
        NEED(quillo_first_reindex() == 0);
        NEED(eventually([] { return loads() >= 1; }));
        stop(svc);
    });
}

TEST_F(ControlReload, HourlyBackupSwitchedOnRunsAtOnce) {
    IN_CHILD({
        LogCapture log;
        SnapshotShape first;
        Service svc(first);
        start(svc);
        SnapshotShape on = first;
        on.hourly = 1;
        queue_snapshot(on);
        reload_and_settle(1);
        // Whether its first pass saw the old or the new snapshot, the thread runs the backup
        // without waiting for 5 minutes past the next hour.
        NEED(eventually([] { return count("hourly") >= 1; }));
        {
            std::lock_guard<std::mutex> l(fakes.m);
            NEED(fakes.hours.front() % 3600 == 0);
        }
        stop(svc);
    });
}

TEST_F(ControlReload, UnchangedSettingsWakeNoWorker) {
    IN_CHILD({
        LogCapture log;
        SnapshotShape first;
        first.cdr_store = "store-1";
        Service svc(first);
        start(svc);
        reload_twice(first, first);
        NEED(count("storages") == 0 && count("hourly") == 0 && count("reindex") == 1);
        stop(svc);
    });
}

TEST_F(ControlReload, SignalHandlerWakeUpReloads) {
    IN_CHILD({
        LogCapture log;
        Service svc;
        start(svc);
        SnapshotShape on;
        on.hourly = 1;
        queue_snapshot(on);
        quillo_reload_async();
        NEED(eventually([] { return loads() == 1; }));
        NEED(eventually([] { return count("hourly") >= 1; }));
        stop(svc);
    });
}

std::vector<std::string> log_files(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0)
            out.push_back(n);
    }
    closedir(d);
    return out;
}

/* Whether this process holds a descriptor on path. */
bool file_open(const std::string &path) {
    DIR *d = opendir("/proc/self/fd");
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0 && path == std::string(target, (size_t)n))
            found = true;
    }
    closedir(d);
    return found;
}

TEST_F(ControlReload, LogDirectoryChangeOpensANewFileThereAndDisablingClosesIt) {
    IN_CHILD({
        harness::LogCapture capture; // quiet standard error; the rotation replaces its file
        std::string a = dir_ / "logs-a", b = dir_ / "logs-b";
        mkdir(a.c_str(), 0755);
        mkdir(b.c_str(), 0755);
        SnapshotShape first;
        first.logdir = a;
        Service svc(first);
        quillo_start_logger();
        NEED(eventually([&] { return log_files(a).size() == 1; }));
        std::string name = log_files(a).front();
        // "YYYYmmdd-HH:MM:SS-zorv_cloud_quillo.log"
        NEED(name.size() == 17 + 1 + strlen("zorv_cloud_quillo.log"));
        NEED(name.substr(17) == "-zorv_cloud_quillo.log");
        start(svc);

        SnapshotShape moved = first;
        moved.logdir = b;
        queue_snapshot(moved);
        reload_and_settle(1);
        NEED(eventually([&] { return log_files(b).size() == 1; }));
        std::string in_b = b + "/" + log_files(b).front();
        NEED(eventually([&] {
            log_write(INFO, "marker-in-b\n");
            return harness::read_file(in_b).find("marker-in-b") != std::string::npos;
        }));

        SnapshotShape off = moved;
        off.logdir.clear();
        off.disable_logfile = 1;
        queue_snapshot(off);
        reload_and_settle(2);
        NEED(eventually([&] { return harness::read_file(in_b).find("Disabling logfile creation") != std::string::npos; }));
        NEED(eventually([&] { return !file_open(in_b); }));
        log_write(INFO, "marker-after-close\n");
        NEED(harness::read_file(in_b).find("marker-after-close") == std::string::npos);
        NEED(log_files(b).size() == 1);
        stop(svc);
    });
}

/* A log directory removed by hand: the next reload, though it changes nothing, makes the
 * rotation create the directory again and open a new file there, and the removed file is
 * no longer written. */
TEST_F(ControlReload, RemovedLogDirectoryIsCreatedAgainAtTheNextReload) {
    IN_CHILD({
        harness::LogCapture capture; // quiet standard error; the rotation replaces its file
        std::string logs = dir_ / "logs";
        mkdir(logs.c_str(), 0755);
        SnapshotShape shape;
        shape.logdir = logs;
        Service svc(shape);
        quillo_start_logger();
        NEED(eventually([&] { return log_files(logs).size() == 1; }));
        std::string removed = logs + "/" + log_files(logs).front();
        start(svc);
        NEED(system(("rm -rf '" + logs + "'").c_str()) == 0);
        NEED(log_file_lost() == 1);

        queue_snapshot(shape);
        reload_and_settle(1);
        NEED(eventually([&] { return log_files(logs).size() == 1; }));
        std::string fresh = logs + "/" + log_files(logs).front();
        NEED(eventually([&] {
            log_write(INFO, "marker-in-new-file\n");
            return harness::read_file(fresh).find("marker-in-new-file") != std::string::npos;
        }));
        NEED(log_file_lost() == 0);
        NEED(!file_open(removed + " (deleted)"));
        stop(svc);
    });
}

} // namespace
