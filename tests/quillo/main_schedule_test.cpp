/*
 * The worker threads' schedules and the reload comparison, computed from a given `now`:
 * log rotation at UTC midnight, the per-minute pass 15 s into the next minute, the daily
 * cycle at midnight plus the start delay, the hourly pass 5 minutes into the next hour.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "config.h"
#include "control.h"

namespace {

/* "YYYY-MM-DD HH:MM:SS" UTC as seconds since the epoch. */
time_t utc(const char *text) {
    struct tm tm = {};
    const char *end = strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_TRUE(end != nullptr && *end == '\0') << text;
    return timegm(&tm);
}

std::string text(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

TEST(Schedule, LogRotationAtTheNextUtcMidnight) {
    const struct {
        const char *now, *next;
    } cases[] = {
        {"2024-03-10 00:00:00", "2024-03-11 00:00:00"},
        {"2024-03-10 12:34:56", "2024-03-11 00:00:00"},
        {"2024-03-10 23:59:59", "2024-03-11 00:00:00"},
        {"2024-02-29 18:00:00", "2024-03-01 00:00:00"},
        {"2023-12-31 23:00:00", "2024-01-01 00:00:00"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text(quillo_next_log_rotation(utc(c.now))), c.next) << c.now;
}

TEST(Schedule, MinutePassIndexesTheCurrentMinuteStartAndWakes15sIntoTheNext) {
    const struct {
        const char *now, *minute, *next;
    } cases[] = {
        {"2024-03-10 10:20:00", "2024-03-10 10:20:00", "2024-03-10 10:21:15"},
        {"2024-03-10 10:20:14", "2024-03-10 10:20:00", "2024-03-10 10:21:15"},
        {"2024-03-10 10:20:59", "2024-03-10 10:20:00", "2024-03-10 10:21:15"},
        {"2024-03-10 23:59:30", "2024-03-10 23:59:00", "2024-03-11 00:00:15"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(text(quillo_minute_start(utc(c.now))), c.minute) << c.now;
        EXPECT_EQ(text(quillo_next_minute_pass(utc(c.now))), c.next) << c.now;
    }
}

TEST(Schedule, HourlyPassBacksUpTheCurrentHourStartAndWakes5MinutesIntoTheNext) {
    const struct {
        const char *now, *hour, *next;
    } cases[] = {
        {"2024-03-10 10:00:00", "2024-03-10 10:00:00", "2024-03-10 11:05:00"},
        {"2024-03-10 10:20:00", "2024-03-10 10:00:00", "2024-03-10 11:05:00"},
        {"2024-03-10 10:59:59", "2024-03-10 10:00:00", "2024-03-10 11:05:00"},
        {"2024-03-10 23:30:00", "2024-03-10 23:00:00", "2024-03-11 00:05:00"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(text(quillo_hour_start(utc(c.now))), c.hour) << c.now;
        EXPECT_EQ(text(quillo_next_hourly_pass(utc(c.now))), c.next) << c.now;
    }
}

TEST(Schedule, DailyBackupAtMidnightPlusTheStartDelay) {
    const struct {
        const char *name, *now;
        time_t delay;
        const char *last, *next;
    } cases[] = {
        {"default delay, before", "2024-03-10 02:59:00", 10800, nullptr, "2024-03-10 03:00:00"},
        {"default delay, at the second", "2024-03-10 03:00:00", 10800, nullptr, "2024-03-10 03:00:00"},
        {"default delay, just after", "2024-03-10 03:00:01", 10800, nullptr, "2024-03-11 03:00:00"},
        {"largest delay", "2024-03-10 12:00:00", 86399, nullptr, "2024-03-10 23:59:59"},
        {"largest delay, at the second", "2024-03-10 23:59:59", 86399, nullptr, "2024-03-10 23:59:59"},
        {"smallest delay", "2024-03-10 00:00:00", 59, nullptr, "2024-03-10 00:00:59"},
        {"smallest delay, passed", "2024-03-10 00:01:00", 59, nullptr, "2024-03-11 00:00:59"},
        // A reload moved the time to one already passed today: tomorrow, not at once.
        {"delay changed to a passed time", "2024-03-10 10:00:00", 3600, nullptr, "2024-03-11 01:00:00"},
        // A requested cycle at 02:59 ended before 03:00: the scheduled one still follows.
        {"after a requested cycle", "2024-03-10 02:59:40", 10800, "2024-03-09 03:00:00", "2024-03-10 03:00:00"},
        // A scheduled cycle that ended within its own second does not run again.
        {"cycle ended in its second", "2024-03-10 03:00:00", 10800, "2024-03-10 03:00:00", "2024-03-11 03:00:00"},
        {"month end", "2024-02-29 04:00:00", 10800, nullptr, "2024-03-01 03:00:00"},
    };
    for (const auto &c : cases) {
        time_t last = c.last != nullptr ? utc(c.last) : 0;
        EXPECT_EQ(text(quillo_next_daily_backup(utc(c.now), c.delay, last)), c.next) << c.name;
    }
}

/* A zeroed snapshot with the fields a reload compares; strings are malloc'ed like the
 * real ones, so config_destroy frees them. */
struct config *snapshot(const char *logdir, int disable_logfile, const char *cdr, const char *pcap, int hourly,
                        time_t delay) {
    struct config *c = static_cast<struct config *>(calloc(1, sizeof(struct config)));
    c->logdir = logdir ? strdup(logdir) : nullptr;
    c->disable_logfile = disable_logfile;
    c->cdr_store_uuid = cdr ? strdup(cdr) : nullptr;
    c->pcap_store_uuid = pcap ? strdup(pcap) : nullptr;
    c->hourly_cdr_backup = hourly;
    c->startup_delay = delay;
    return c;
}

TEST(Schedule, ReloadWakesOnlyTheThreadsWhoseSettingsChanged) {
    struct Side {
        const char *logdir;
        int disable_logfile;
        const char *cdr, *pcap;
        int hourly;
        time_t delay;
    };
    const Side base = {"/var/log/q", 0, "cdr-store", "pcap-store", 0, 10800};
    const struct {
        const char *name;
        Side old_side, new_side;
        unsigned changes;
    } cases[] = {
        {"nothing", base, base, 0},
        {"log directory", base, {"/var/log/r", 0, "cdr-store", "pcap-store", 0, 10800}, RELOAD_LOGFILE},
        {"log directory unset", base, {nullptr, 0, "cdr-store", "pcap-store", 0, 10800}, RELOAD_LOGFILE},
        {"log file switched off", base, {nullptr, 1, "cdr-store", "pcap-store", 0, 10800}, RELOAD_LOGFILE},
        {"log file switch alone", {nullptr, 0, "c", "p", 0, 10800}, {nullptr, 1, "c", "p", 0, 10800}, RELOAD_LOGFILE},
        {"unset and empty log directory are alike", {nullptr, 0, "c", "p", 0, 1}, {"", 0, "c", "p", 0, 1}, 0},
        {"CDR storage", base, {"/var/log/q", 0, "other", "pcap-store", 0, 10800}, RELOAD_STORAGES},
        {"PCAP storage removed", base, {"/var/log/q", 0, "cdr-store", nullptr, 0, 10800}, RELOAD_STORAGES},
        {"unset and empty storage are alike", {nullptr, 0, nullptr, "", 0, 1}, {nullptr, 0, "", nullptr, 0, 1}, 0},
        {"hourly backup", base, {"/var/log/q", 0, "cdr-store", "pcap-store", 1, 10800}, RELOAD_HOURLY},
        {"start delay", base, {"/var/log/q", 0, "cdr-store", "pcap-store", 0, 3600}, RELOAD_DAILY},
        {"everything",
         base,
         {"/tmp/l", 1, "x", "y", 1, 59},
         RELOAD_LOGFILE | RELOAD_STORAGES | RELOAD_HOURLY | RELOAD_DAILY},
    };
    for (const auto &c : cases) {
        struct config *o = snapshot(c.old_side.logdir, c.old_side.disable_logfile, c.old_side.cdr, c.old_side.pcap,
                                    c.old_side.hourly, c.old_side.delay);
        struct config *n = snapshot(c.new_side.logdir, c.new_side.disable_logfile, c.new_side.cdr, c.new_side.pcap,
                                    c.new_side.hourly, c.new_side.delay);
        EXPECT_EQ(quillo_reload_changes(o, n), c.changes) << c.name;
        config_destroy(o);
        config_destroy(n);
    }
}

} // namespace
