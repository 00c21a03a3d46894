// The retention clean-up and the local compression on a real local database, generated
// CDR/PCAP trees and remote archives on the cloud storage stand-in. "now" is always given;
// the current UTC day of every test is 2024-01-20.
#include "quillo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cdr_pcap.h"
#include "child.h"
#include "cloud_storages.h"
#include "control.h"
#include "daemon.h"
#include "data_tree.h"
#include "fs.h"
#include "fs_probe.h"
#include "local_db.h"
#include "log_capture.h"
#include "once_on_thread.h"
#include "replaced_before_removal.h"
#include "service_settings.h"
#include "sqlite.h"
#include "storage_env.h"
#include "switch_fixture.h"
#include "switch_tree.h"
#include "test_points.h"
#include "time_zone.h"

namespace {

namespace fs = std::filesystem;
using harness::CloudStorages;
using harness::LocalDb;
using harness::LogCapture;
using harness::utc;
using Switch = harness::TestSwitch;
using Entries = std::vector<std::pair<std::string, std::string>>;

const auto *env = ::testing::AddGlobalTestEnvironment(new harness::StorageEnv);

const time_t now = utc(2024, 1, 20, 12, 34, 56);

bool exists(const std::string &path) { return fs::exists(fs::symlink_status(path)); }

/* Whether a line of the log at `level` ("ERROR", "WARNING") holds msg. */
bool logged_at(const LogCapture &log, const std::string &level, const std::string &msg) {
    std::istringstream in(log.text());
    for (std::string line; std::getline(in, line);)
        if (line.find("] " + level + ": ") != std::string::npos && line.find(msg) != std::string::npos)
            return true;
    return false;
}

/* The name of a minute's entry in a CDR day archive: "DD/HH/YYYYMMDDHHMM.cdr". */
std::string cdr_entry(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof(buf), "%d/%H/%Y%m%d%H%M.cdr", &tm);
    return buf;
}

/* The two minute files every generated day has. */
std::vector<time_t> minutes_of(time_t day) { return {day + 10 * 3600, day + 10 * 3600 + 60}; }

/* Writes the raw minute files of a day. */
void raw_day(const Switch &sw, DataType type, time_t day) {
    for (time_t t : minutes_of(day)) {
        if (type == DATA_CDR)
            sw.tree.cdr_minute(t);
        else
            sw.tree.pcap_minute(t);
    }
}

void index_local(const Switch &sw, DataType type) {
    struct switch_conf swi = sw.conf();
    ASSERT_EQ(reindex_local_switch(&swi, type), 0);
}

std::string remote_path(const Switch &sw, DataType type, time_t day) {
    return type == DATA_CDR ? harness::remote_cdr_day(sw.name, day) : harness::remote_pcap_day(sw.name, day);
}

/* A remote archive of the day, indexed through the service's own primitive (which marks the
 * day as backed up) and present on the stand-in, holding every local file of the day as it
 * is now. */
void backed_up(const LocalDb &db, const CloudStorages &st, const Switch &sw, DataType type, time_t day,
               bool identity = true) {
    const char *store = type == DATA_CDR ? CloudStorages::cdr : CloudStorages::pcap;
    std::string path = remote_path(sw, type, day);
    st.put(store, path);
    sqlite3 *h = sqlite_open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(db_remote_insert(h, sw.uuid.c_str(), type, day, path.c_str(), 0, store), 0);
    sqlite_close(h);
    db.record_archived(sw.uuid, data_types[type], day, identity);
}

/* What a generated day looks like on disk and in the index: "raw" (its minute files and only
 * raw rows), "compressed" (only its compressed form and rows), "gone" (nothing), or the
 * counts when it is anything else. */
std::string day_state(const LocalDb &db, const Switch &sw, DataType type, time_t day) {
    int raw_files = 0, compressed_files = 0;
    for (time_t t : minutes_of(day)) {
        if (type == DATA_CDR) {
            raw_files += exists(harness::cdr_minute_path(sw.tree.cdr_dir(), t));
        } else {
            raw_files += exists(harness::pcap_minute_path(sw.tree.pcap_dir(), t));
            compressed_files += exists(harness::pcap_minute_gz_path(sw.tree.pcap_dir(), t));
        }
    }
    if (type == DATA_CDR)
        compressed_files = exists(harness::cdr_day_archive_path(sw.tree.cdr_dir(), day)) ? 2 : 0;
    const std::string where = " FROM local_files l JOIN data_index i ON l.index_id = i.id WHERE i.switch_uuid = '" +
                              sw.uuid + "' AND i.type = '" + data_types[type] + "' AND i.ts = " + std::to_string(day);
    long raw_rows = db.number("SELECT count(*)" + where + " AND l.compressed IS NULL");
    long compressed_rows = db.number("SELECT count(*)" + where + " AND l.compressed");
    const long want_compressed_rows = type == DATA_CDR ? 1 : 2;
    if (raw_files == 2 && compressed_files == 0 && raw_rows == 2 && compressed_rows == 0)
        return "raw";
    if (raw_files == 0 && compressed_files == 2 && raw_rows == 0 && compressed_rows == want_compressed_rows)
        return "compressed";
    if (raw_files == 0 && compressed_files == 0 && raw_rows == 0 && compressed_rows == 0)
        return "gone";
    return "files " + std::to_string(raw_files) + " raw, " + std::to_string(compressed_files) + " compressed; rows " +
           std::to_string(raw_rows) + " raw, " + std::to_string(compressed_rows) + " compressed";
}

class Cleanup : public ::testing::Test {
protected:
    /* Settings with both storages and the given periods for both types. */
    void periods(long raw, long archives, long remote, bool with_store = true) {
        struct config *c = settings.get();
        c->keep_cdr = c->keep_pcap = raw;
        c->keep_cdr_archives = c->keep_pcap_archives = archives;
        c->keep_cdr_remote = c->keep_pcap_remote = remote;
        if (!with_store) {
            free(c->cdr_store_uuid);
            free(c->pcap_store_uuid);
            c->cdr_store_uuid = c->pcap_store_uuid = nullptr;
        }
    }

    harness::ScopedTimeZone tz; /* day boundaries are UTC's, whatever the local zone */
    LocalDb db;
    CloudStorages st{db};
    harness::ServiceSettings settings{CloudStorages::cdr, CloudStorages::pcap, st.pg_conf()};
    LogCapture log{DEBUG_VERBOSE};
    Switch sw{db, "sw1"};
};

/* ---- which phases run, and what they leave ---- */

struct PhaseCase {
    const char *name;
    long raw, archives, remote;
    bool store;
    /* old_nb, old_b, mid_nb, mid_b, recent, edge */
    const char *want[6];
    bool old_remote_kept; /* the remote archive of old_b */
};

void PrintTo(const PhaseCase &c, std::ostream *os) { *os << c.name; }

/* Days before 2024-01-20: 2023-10-21 (no backup) and 2023-10-20 (backed up) are outdated
 * for 90 days, 2023-12-19 (no backup) and 2023-12-20 (backed up) for 30 but not 40,
 * 2024-01-16 for 3; 2024-01-17 is exactly at the limit of 3 days and is not outdated. */
const time_t old_nb = utc(2023, 10, 21), old_b = utc(2023, 10, 20), mid_nb = utc(2023, 12, 19),
             mid_b = utc(2023, 12, 20), recent = utc(2024, 1, 16), edge = utc(2024, 1, 17);

const PhaseCase phase_cases[] = {
    {"AllPhases", 3, 30, 90, true, {"gone", "gone", "compressed", "gone", "compressed", "raw"}, false},
    {"NoRemoteRetention", 3, 30, 0, true, {"compressed", "gone", "compressed", "gone", "compressed", "raw"}, true},
    {"NoStorage", 3, 30, 0, false, {"gone", "gone", "gone", "gone", "compressed", "raw"}, true},
    {"NoArchiveRetention", 3, 0, 90, true,
     {"compressed", "compressed", "compressed", "compressed", "compressed", "raw"}, false},
    {"RawEqualsArchives", 30, 30, 0, true, {"raw", "gone", "raw", "gone", "raw", "raw"}, true},
    {"RawLongerThanArchives", 40, 30, 0, true, {"raw", "gone", "raw", "raw", "raw", "raw"}, true},
    {"NothingSet", 0, 0, 0, true, {"raw", "raw", "raw", "raw", "raw", "raw"}, true},
    {"OnlyRemote", 0, 30, 90, true, {"raw", "raw", "raw", "raw", "raw", "raw"}, false},
};

class CleanupPhases : public Cleanup, public ::testing::WithParamInterface<std::tuple<PhaseCase, DataType>> {};

TEST_P(CleanupPhases, EachDayEndsAsItsAgeAndBackupAllow) {
    const PhaseCase &c = std::get<0>(GetParam());
    const DataType type = std::get<1>(GetParam());
    const time_t days[6] = {old_nb, old_b, mid_nb, mid_b, recent, edge};
    for (time_t day : days)
        raw_day(sw, type, day);
    raw_day(sw, type, harness::day_of(now));
    index_local(sw, type);
    backed_up(db, st, sw, type, old_b);
    backed_up(db, st, sw, type, mid_b);
    periods(c.raw, c.archives, c.remote, c.store);

    struct switch_conf swi = sw.conf();
    ASSERT_EQ(cleanup_switch(&swi, type, now), 0) << log.text();
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(day_state(db, sw, type, days[i]), c.want[i]) << "day " << i;
    EXPECT_EQ(day_state(db, sw, type, harness::day_of(now)), "raw");
    // A day that left the disk leaves no directory behind (nor does a month it emptied);
    // every day still on the disk keeps its own.
    auto day_dir = [&](time_t day) {
        return type == DATA_CDR ? harness::cdr_day_dir(sw.tree.cdr_dir(), day)
                                : harness::pcap_day_dir(sw.tree.pcap_dir(), day);
    };
    for (int i = 0; i < 6; i++) {
        if (std::string(c.want[i]) == "gone") {
            EXPECT_FALSE(exists(day_dir(days[i]))) << "day " << i;
        } else if (std::string(c.want[i]) == "raw") {
            EXPECT_TRUE(exists(day_dir(days[i]))) << "day " << i;
        }
    }
    if (type == DATA_CDR && std::string(c.want[0]) == "gone" && std::string(c.want[1]) == "gone") {
        EXPECT_FALSE(exists(sw.tree.cdr_dir() + "/2023/10"));
    }
    EXPECT_TRUE(exists(day_dir(harness::day_of(now))));

    const char *store = type == DATA_CDR ? CloudStorages::cdr : CloudStorages::pcap;
    const std::string old_remote = remote_path(sw, type, old_b), mid_remote = remote_path(sw, type, mid_b);
    EXPECT_EQ(st.object(store, old_remote).has_value(), c.old_remote_kept);
    EXPECT_EQ(db.number("SELECT count(*) FROM remote_files WHERE path = '" + old_remote + "'"),
              c.old_remote_kept ? 1 : 0);
    EXPECT_TRUE(st.object(store, mid_remote).has_value());
    EXPECT_EQ(db.number("SELECT count(*) FROM remote_files WHERE path = '" + mid_remote + "'"), 1);
    // The other type is never touched.
    EXPECT_EQ(db.number(std::string("SELECT count(*) FROM data_index WHERE type = '") +
                        data_types[type == DATA_CDR ? DATA_PCAP : DATA_CDR] + "'"),
              0);
}

INSTANTIATE_TEST_SUITE_P(Retention, CleanupPhases,
                         ::testing::Combine(::testing::ValuesIn(phase_cases), ::testing::Values(DATA_CDR, DATA_PCAP)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == DATA_CDR ? "Cdr" : "Pcap");
                         });

TEST_F(Cleanup, EmptyDirectoriesOfDaysLongGoneAreRemovedAndNoOthers) {
    // Directories that earlier runs left empty when their days left the disk go at the first
    // clean-up; those of days inside retention, of today, with anything in them, or behind a
    // link stay.
    harness::TempDir target;
    const std::string cdr = sw.tree.cdr_dir(), pcap = sw.tree.pcap_dir();
    for (const std::string &d : {cdr + "/2023/10/20/10/kept-1", cdr + "/2023/12/25/10", cdr + "/2024/01/20/12",
                                 pcap + "/20231020/kept-1", pcap + "/20231222", pcap + "/20240120"})
        fs::create_directories(d);
    harness::write_file(cdr + "/2023/11/02/07/notes.txt", "the operator's\n");
    fs::create_directory_symlink(target.path(), pcap + "/20231021");
    periods(3, 30, 0); /* backed-up days older than 2023-12-21 leave the disk */

    struct switch_conf swi = sw.conf();
    for (DataType type : {DATA_CDR, DATA_PCAP})
        ASSERT_EQ(cleanup_switch(&swi, type, now), 0) << log.text();
    for (const std::string &gone : {cdr + "/2023/10", pcap + "/20231020"})
        EXPECT_FALSE(exists(gone)) << gone;
    for (const std::string &kept : {cdr + "/2023/12/25/10", cdr + "/2024/01/20/12", cdr + "/2023/11/02/07/notes.txt",
                                    pcap + "/20231222", pcap + "/20240120", pcap + "/20231021"})
        EXPECT_TRUE(exists(kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(pcap + "/20231021"));
}

TEST_F(Cleanup, ThePurgeTakesTheEmptyDirectoriesOfItsDaysButNotTheMonthTheSwitchWritesIn) {
    // A backed-up day of the current month is purged: its directory goes, the month and year
    // it emptied stay (the switch makes today's day in them). A purged CDR day archive takes
    // along the day directory beside it that a compression cut short left with its empty hour
    // directories; the month and year that lie wholly before the purge go with it.
    const time_t current = utc(2024, 1, 5), old = utc(2023, 10, 20);
    periods(3, 3, 0);
    struct switch_conf swi = sw.conf();
    for (DataType type : {DATA_CDR, DATA_PCAP}) /* the first clean-up of the process sweeps */
        ASSERT_EQ(cleanup_switch(&swi, type, old + 86400), 0) << log.text();
    raw_day(sw, DATA_CDR, current);
    raw_day(sw, DATA_PCAP, current);
    sw.tree.cdr_day_archive(old);
    for (int hour = 0; hour < 24; hour++)
        fs::create_directories(harness::cdr_hour_dir(sw.tree.cdr_dir(), old + hour * 3600));
    index_local(sw, DATA_CDR);
    index_local(sw, DATA_PCAP);
    for (time_t day : {current, old})
        backed_up(db, st, sw, DATA_CDR, day);
    backed_up(db, st, sw, DATA_PCAP, current);

    for (DataType type : {DATA_CDR, DATA_PCAP})
        ASSERT_EQ(cleanup_switch(&swi, type, now), 0) << log.text();
    EXPECT_EQ(day_state(db, sw, DATA_CDR, current), "gone");
    EXPECT_EQ(day_state(db, sw, DATA_PCAP, current), "gone");
    EXPECT_FALSE(exists(harness::cdr_day_dir(sw.tree.cdr_dir(), current)));
    EXPECT_FALSE(exists(harness::pcap_day_dir(sw.tree.pcap_dir(), current)));
    EXPECT_TRUE(fs::is_directory(sw.tree.cdr_dir() + "/2024/01"));
    EXPECT_FALSE(exists(harness::cdr_day_archive_path(sw.tree.cdr_dir(), old)));
    EXPECT_FALSE(exists(sw.tree.cdr_dir() + "/2023")) << harness::join_lines(harness::files_below(sw.tree.cdr_dir()));
}

TEST_F(Cleanup, ADataDirectoryLeadingIntoAnotherSwitchsOrTheServicesOwnIsLeftAlone) {
    // A link (root's own) put in place of the data directory after registration leads into
    // another registered switch's directory, or into the service's temporary directory: the
    // passes leave the switch's directory alone and report it, and nothing there changes.
    harness::TempDir tempdir;
    settings.get()->tempdir = strdup(tempdir.path().c_str());
    periods(3, 30, 0);
    const Switch other{db, "sw2"};
    raw_day(other, DATA_CDR, utc(2024, 1, 5));
    harness::write_file(tempdir / harness::cdr_minute_path("", utc(2024, 1, 5, 10)).substr(1), "held\n");
    const struct {
        std::string target, met;
    } cases[] = {
        {other.tree.cdr_dir(), "CDR directory '" + other.tree.cdr_dir() + "' of switch 'sw2'"},
        {tempdir.path(), "the service's own directory '" + tempdir.path() + "'"},
    };
    const std::string dir = sw.tree.cdr_dir();
    fs::remove_all(dir);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        log.clear();
        fs::create_directory_symlink(c.target, dir);
        const auto before = harness::snapshot(c.target);
        struct switch_conf swi = sw.conf();
        EXPECT_EQ(reindex_local_switch(&swi, DATA_CDR), 0) << log.text();
        EXPECT_EQ(cleanup_switch(&swi, DATA_CDR, now), -1) << log.text();
        // The control API's compression of one day goes through the same door.
        EXPECT_EQ(db_local_compress_cdr(&swi, utc(2024, 1, 5)), -1) << log.text();
        EXPECT_EQ(harness::snapshot(c.target), before) << log.text();
        EXPECT_TRUE(logged_at(log, "ERROR", "Left cdr directory '" + dir + "' of switch 'sw1' alone: it now leads to '" +
                                                c.target + "', which is, holds or lies inside " + c.met))
            << log.text();
        EXPECT_EQ(db.number("SELECT count(*) FROM local_files l JOIN data_index i ON l.index_id = i.id WHERE "
                            "i.switch_uuid = '" + sw.uuid + "'"),
                  0);
        fs::remove(dir);
    }
}

/* ---- local compression ---- */

TEST_F(Cleanup, PcapMinuteFilesAreCompressedOneByOne) {
    const time_t day = utc(2024, 1, 5);
    const std::vector<time_t> minutes = {day, day + 3600 + 60, day + 86400 - 60};
    for (time_t t : minutes)
        sw.tree.pcap_minute(t);
    const std::string foreign = sw.tree.pcap_file("20240105/notes.pcap");
    index_local(sw, DATA_PCAP);
    periods(3, 30, 0);

    struct switch_conf swi = sw.conf();
    ASSERT_EQ(cleanup_switch(&swi, DATA_PCAP, now), 0) << log.text();
    std::vector<std::string> rows;
    for (time_t t : minutes) {
        const std::string raw = harness::pcap_minute_path(sw.tree.pcap_dir(), t);
        const std::string gz = raw + ".gz";
        EXPECT_FALSE(exists(raw));
        auto entries = harness::read_archive(gz);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].first, fs::path(raw).filename().string());
        EXPECT_EQ(entries[0].second, harness::pcap_minute_content(t));
        rows.push_back(harness::local_row(gz, day, "1"));
        EXPECT_TRUE(log.contains("Compressing outdated PCAP file '" + raw + "'"));
    }
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(db.local_rows(sw.uuid, "pcap"), harness::join_lines(rows));
    EXPECT_EQ(harness::read_file(foreign), "foreign\n");
}

TEST_F(Cleanup, CdrDayBecomesOneArchiveOfItsMinuteFiles) {
    const time_t day = utc(2024, 1, 5);
    const std::vector<time_t> minutes = {day + 60, day + 5 * 3600, day + 23 * 3600 + 59 * 60};
    for (time_t t : minutes)
        sw.tree.cdr_minute(t);
    index_local(sw, DATA_CDR);

    struct switch_conf swi = sw.conf();
    ASSERT_EQ(db_local_compress_cdr(&swi, day + 4321), 0) << log.text();
    const std::string archive = harness::cdr_day_archive_path(sw.tree.cdr_dir(), day);
    EXPECT_FALSE(exists(harness::cdr_day_dir(sw.tree.cdr_dir(), day)));
    Entries want;
    for (auto it = minutes.rbegin(); it != minutes.rend(); ++it) /* newest first */
        want.emplace_back(cdr_entry(*it), harness::cdr_minute_content(*it));
    EXPECT_EQ(harness::read_archive(archive), want);
    // The archive is indexed beside the raw rows, which the clean-up deletes afterwards.
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files WHERE compressed AND path = '" + archive + "'"), 1);
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files WHERE compressed IS NULL"), 3);
    EXPECT_FALSE(log.contains("WARNING"));

    // Files that are no minute files are in no archive: they stay, with their directories.
    // A minute file out of its hour directory is archived, and goes.
    const time_t day2 = utc(2024, 1, 6);
    sw.tree.cdr_minute(day2 + 3600);
    sw.tree.cdr_minute(day2 + 7200);
    const std::string notes = sw.tree.cdr_file("2024/01/06/01/notes.txt");
    sw.tree.cdr_file("2024/01/06/202401060000.cdr");
    ASSERT_EQ(db_local_compress_cdr(&swi, day2), 0) << log.text();
    EXPECT_EQ(harness::files_below(harness::cdr_day_dir(sw.tree.cdr_dir(), day2)), std::vector<std::string>{notes});
    EXPECT_FALSE(exists(harness::cdr_hour_dir(sw.tree.cdr_dir(), day2 + 7200)));
    std::vector<std::string> names;
    for (const auto &entry : harness::read_archive(harness::cdr_day_archive_path(sw.tree.cdr_dir(), day2)))
        names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"06/202401060000.cdr", "06/02/202401060200.cdr",
                                               "06/01/202401060100.cdr"}));
    EXPECT_TRUE(log.contains("Left '" + harness::cdr_day_dir(sw.tree.cdr_dir(), day2) +
                             "' in place after compressing it: it holds files that are no CDR minute files"));
}

TEST_F(Cleanup, AnExistingDayArchiveNeverLosesMinutes) {
    // An archive of four minutes (one of them outside an hour directory) whose directory came
    // back with one of them and a new one: the new archive holds all five, each once.
    const time_t day = utc(2024, 1, 5);
    const std::vector<time_t> archived = {day, day + 60, day + 120};
    const time_t loose = day + 5 * 3600, late = day + 10 * 3600;
    Entries old_entries = {{cdr_entry(loose).substr(0, 3) + cdr_entry(loose).substr(6),
                            harness::cdr_minute_content(loose)}};
    for (time_t t : archived)
        old_entries.emplace_back(cdr_entry(t), harness::cdr_minute_content(t));
    const std::string archive = harness::cdr_day_archive_path(sw.tree.cdr_dir(), day);
    harness::write_tar_gz(archive, old_entries);
    sw.tree.cdr_minute(day + 60);
    const std::string late_path = sw.tree.cdr_minute(late);
    index_local(sw, DATA_CDR);
    periods(3, 30, 0);

    struct switch_conf swi = sw.conf();
    ASSERT_EQ(cleanup_switch(&swi, DATA_CDR, now), 0) << log.text();
    Entries want = {old_entries[0], {cdr_entry(late), harness::cdr_minute_content(late)}};
    for (auto it = archived.rbegin(); it != archived.rend(); ++it)
        want.emplace_back(cdr_entry(*it), harness::cdr_minute_content(*it));
    EXPECT_EQ(harness::read_archive(archive), want);
    EXPECT_FALSE(exists(late_path));
    EXPECT_FALSE(exists(harness::cdr_day_dir(sw.tree.cdr_dir(), day)));
    EXPECT_EQ(db.local_rows(sw.uuid, "cdr"), harness::local_row(archive, day, "1"));
}

TEST_F(Cleanup, ADirectoryReplacedByALinkIsNeverWrittenThroughOrEmptied) {
    // The account that owns the data moves an hour, a day or a kept directory and leaves a
    // link; a compression that would restore into it, or compress and remove minute files
    // below it, must leave the link's target (here a root-only directory outside the tree) as
    // it was, report the link and keep every local file. A kept directory is passed over: the
    // archived version goes to the next free kept path, and the day is compressed anew.
    const time_t day = utc(2024, 1, 5), ten = day + 10 * 3600, eleven = day + 11 * 3600;
    struct Case {
        const char *name;
        DataType type;
        std::function<void()> prepare;      /* the files, indexed afterwards */
        std::function<std::string()> link; /* makes the link; its path */
        bool passed_over = false;           /* the link is a kept directory the restore passes */
    };
    harness::TempDir target;
    const std::string cdr_day = harness::cdr_day_dir(sw.tree.cdr_dir(), day);
    const std::string pcap_day = harness::pcap_day_dir(sw.tree.pcap_dir(), day);
    const std::string archive = harness::cdr_day_archive_path(sw.tree.cdr_dir(), day);
    /* The day compressed once with two minutes of hour 10; a late minute of hour 11 since. */
    auto compressed_cdr_day = [&] {
        harness::write_tar_gz(archive, {{cdr_entry(ten + 60), "ten-one\n"}, {cdr_entry(ten), "ten\n"}});
        sw.tree.cdr_minute(eleven);
    };
    auto move_to_target = [&](const std::string &dir) {
        for (const auto &e : fs::directory_iterator(dir))
            fs::rename(e.path(), target / e.path().filename().string());
        fs::remove(dir);
        fs::create_directory_symlink(target.path(), dir);
        return dir;
    };
    Case cases[] = {
        {"CDR hour", DATA_CDR, compressed_cdr_day,
         [&] {
             const std::string hour = harness::cdr_hour_dir(sw.tree.cdr_dir(), ten);
             fs::create_directory_symlink(target.path(), hour);
             return hour;
         }},
        {"CDR day", DATA_CDR, compressed_cdr_day, [&] { return move_to_target(cdr_day); }},
        {"CDR kept version", DATA_CDR,
         [&] {
             compressed_cdr_day();
             harness::write_file(harness::cdr_minute_path(sw.tree.cdr_dir(), ten), "ten, another version\n");
         },
         [&] {
             const std::string kept = harness::cdr_hour_dir(sw.tree.cdr_dir(), ten) + "/kept-1";
             fs::create_directory_symlink(target.path(), kept);
             return kept;
         },
         true},
        {"PCAP day", DATA_PCAP, [&] { raw_day(sw, DATA_PCAP, day); }, [&] { return move_to_target(pcap_day); }},
    };
    periods(3, 30, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        raw_day(sw, c.type, day - 86400); /* another day, compressed as usual */
        c.prepare();
        index_local(sw, c.type);
        harness::write_file(target / "drop-in.conf", "root's own\n");
        const std::string link = c.link();
        const auto before = harness::snapshot(target.path());
        const std::string archived = exists(archive) ? harness::read_file(archive) : "";

        struct switch_conf swi = sw.conf();
        EXPECT_EQ(cleanup_switch(&swi, c.type, now), 0) << log.text();
        EXPECT_EQ(harness::snapshot(target.path()), before) << log.text();
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(logged_at(log, "WARNING", "'" + link + "'")) << log.text();
        if (c.passed_over) {
            const auto entries = harness::read_archive(archive);
            const std::string minute = cdr_entry(ten), kept = minute.substr(0, minute.rfind('/')) + "/kept-2" +
                                                              minute.substr(minute.rfind('/'));
            EXPECT_NE(std::find(entries.begin(), entries.end(), std::make_pair(kept, std::string("ten\n"))),
                      entries.end());
            EXPECT_NE(std::find(entries.begin(), entries.end(),
                                std::make_pair(minute, std::string("ten, another version\n"))),
                      entries.end());
        } else if (c.type == DATA_CDR) {
            EXPECT_EQ(exists(archive) ? harness::read_file(archive) : "", archived);
        }
        EXPECT_EQ(day_state(db, sw, c.type, day - 86400), "compressed") << log.text();

        fs::remove(link);
        fs::remove_all(sw.tree.cdr_dir());
        fs::remove_all(sw.tree.pcap_dir());
        fs::create_directories(sw.tree.cdr_dir());
        fs::create_directories(sw.tree.pcap_dir());
        for (const auto &e : fs::directory_iterator(target.path()))
            fs::remove_all(e.path());
        index_local(sw, c.type);
        log.clear();
    }
}

/* What a test's point writes once at a path it watches. */
const char *const appearing_content = "the switch's new version\n";

/* At a rename onto `to`: writes appearing_content there once, when `to` is appearing_path
 * (which is emptied then). */
void write_appearing(std::string &appearing_path, const char *to) {
    if (to != appearing_path)
        return;
    harness::write_file(to, appearing_content);
    appearing_path.clear();
}

TEST_F(Cleanup, AMinuteWrittenWhileItsArchivedVersionIsRestoredIsNeverReplaced) {
    // A day archive is restored before its day is packed anew; the switch writes one of its
    // minutes between the restore's look at the name and its rename: the switch's file stays,
    // and the archived version is kept beside it. Both go into the new archive.
    const time_t day = utc(2024, 1, 5), ten = day + 10 * 3600;
    const std::string archive = harness::cdr_day_archive_path(sw.tree.cdr_dir(), day);
    harness::write_tar_gz(archive, {{cdr_entry(ten + 60), "ten-one\n"}, {cdr_entry(ten), "ten\n"}});
    sw.tree.cdr_minute(day + 11 * 3600);
    index_local(sw, DATA_CDR);
    periods(3, 30, 0);
    std::string appearing_path = harness::cdr_minute_path(sw.tree.cdr_dir(), ten);

    struct switch_conf swi = sw.conf();
    {
        harness::AtPoint point(TEST_POINT_BEFORE_RENAME,
                               [&](const test_point_at &at) { write_appearing(appearing_path, at.path); });
        EXPECT_EQ(cleanup_switch(&swi, DATA_CDR, now), 0) << log.text();
    }
    EXPECT_TRUE(appearing_path.empty()) << "the hook never ran";
    EXPECT_TRUE(logged_at(log, "WARNING", "appeared while an archived version of it was restored")) << log.text();
    std::map<std::string, std::string> held;
    for (const auto &[name, content] : harness::read_archive(archive))
        held[name] = content;
    const std::string hour = cdr_entry(ten).substr(0, 6); /* "DD/HH/" */
    const std::string name = cdr_entry(ten).substr(6);
    EXPECT_EQ(held[cdr_entry(ten)], appearing_content) << log.text();
    EXPECT_EQ(held[hour + "kept-1/" + name], "ten\n") << log.text();
    EXPECT_EQ(held[cdr_entry(ten + 60)], "ten-one\n");
    EXPECT_EQ(held.size(), 4u);
}

/* Puts the compressed file `appearing_gz` (emptied then) at the name a PCAP minute is
 * compressed to, once, just before the builder opens the minute `name`. */
void put_appearing_gz(std::string &appearing_gz, const char *name) {
    if (appearing_gz.empty() || fs::path(appearing_gz).stem() != name)
        return;
    harness::write_zip(appearing_gz, name, appearing_content);
    appearing_gz.clear();
}

TEST_F(Cleanup, ACompressedMinuteThatAppearsWhileItsMinuteIsCompressedIsNeverReplaced) {
    // A compressed PCAP minute is put back by hand (or by a restore) at the name the
    // compression of its raw minute chose: it stays, and the new one is kept beside it.
    const time_t day = utc(2024, 1, 5), ten = day + 10 * 3600;
    const std::string raw = sw.tree.pcap_minute(ten), gz = raw + ".gz";
    const std::string name = fs::path(raw).filename(), content = harness::read_file(raw);
    index_local(sw, DATA_PCAP);
    periods(3, 30, 0);
    std::string appearing_gz = gz;

    struct switch_conf swi = sw.conf();
    {
        harness::AtPoint point(TEST_POINT_BUILDER_OPEN,
                               [&](const test_point_at &at) { put_appearing_gz(appearing_gz, at.name); });
        EXPECT_EQ(cleanup_switch(&swi, DATA_PCAP, now), 0) << log.text();
    }
    EXPECT_TRUE(appearing_gz.empty()) << "the hook never ran";
    using Entries = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(harness::read_archive(gz), (Entries{{name, appearing_content}})) << log.text();
    const std::string kept = harness::pcap_day_dir(sw.tree.pcap_dir(), day) + "/kept-1/" + name + ".gz";
    ASSERT_TRUE(fs::exists(kept)) << log.text();
    EXPECT_EQ(harness::read_archive(kept), (Entries{{name, content}}));
    EXPECT_FALSE(fs::exists(raw)) << log.text();
}

TEST_F(Cleanup, AnUnreadableDayArchiveIsNeverReplaced) {
    const time_t day = utc(2024, 1, 5);
    struct Case {
        const char *name;
        Entries entries; /* empty: not an archive at all */
    } cases[] = {
        {"not an archive", {}},
        {"foreign entry", {{"05/00/202401050000.cdr", "a"}, {"05/notes.txt", "b"}}},
        {"entry of another day directory", {{"06/00/202401060000.cdr", "a"}}},
        {"entry outside the day directory", {{"05/../06/00/202401060000.cdr", "a"}}},
    };
    const std::string archive = harness::cdr_day_archive_path(sw.tree.cdr_dir(), day);
    const std::string raw = sw.tree.cdr_minute(day + 3600);
    struct switch_conf swi = sw.conf();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.entries.empty())
            harness::write_file(archive, "garbage");
        else
            harness::write_tar_gz(archive, c.entries);
        const std::string before = harness::read_file(archive);
        EXPECT_EQ(db_local_compress_cdr(&swi, day), -1);
        EXPECT_EQ(harness::read_file(archive), before);
        EXPECT_TRUE(exists(raw));
        EXPECT_TRUE(log.contains("Couldn't compress CDR directory '" + harness::cdr_day_dir(sw.tree.cdr_dir(), day) +
                                 "'"));
    }
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files"), 0);
}

TEST_F(Cleanup, ADayThatCannotBeCompressedIsReportedAndKeptWhileTheRestGoesOn) {
    // PCAP: the second minute's compressed name is taken by a directory and the place of
    // another version by a file, so its archive cannot be put anywhere. CDR: the day has raw
    // rows but its directory is gone. A later day of each type is compressed all the same,
    // and the remote purge still runs.
    const time_t day = utc(2024, 1, 5), later = utc(2024, 1, 6);
    const std::vector<time_t> minutes = minutes_of(day);
    for (DataType type : {DATA_PCAP, DATA_CDR}) {
        raw_day(sw, type, day);
        raw_day(sw, type, later);
        index_local(sw, type);
    }
    fs::create_directories(harness::pcap_minute_gz_path(sw.tree.pcap_dir(), minutes[1]) + "/x");
    sw.tree.pcap_file("20240105/kept-1");
    fs::remove_all(harness::cdr_day_dir(sw.tree.cdr_dir(), day));
    backed_up(db, st, sw, DATA_PCAP, utc(2023, 10, 1)); /* goes in phase 4 */
    backed_up(db, st, sw, DATA_CDR, utc(2023, 10, 1));
    periods(3, 30, 90);

    struct switch_conf swi = sw.conf();
    EXPECT_EQ(cleanup_switch(&swi, DATA_PCAP, now), 0) << log.text();
    const std::string failed = harness::pcap_minute_path(sw.tree.pcap_dir(), minutes[1]);
    EXPECT_TRUE(log.contains("Couldn't compress PCAP file '" + failed + "'"));
    EXPECT_TRUE(logged_at(log, "ERROR",
                          "Couldn't compress the pcap day 2024-01-05 of switch 'sw1': '" + failed +
                              "' cannot be compressed; the day is left as it is"))
        << log.text();
    EXPECT_TRUE(exists(failed));
    EXPECT_EQ(harness::read_archive(harness::pcap_minute_gz_path(sw.tree.pcap_dir(), minutes[0])).size(), 1u);
    // The failing day keeps its raw rows; the later day is compressed.
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files WHERE compressed IS NULL AND path LIKE '%.pcap'"), 2);
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files WHERE compressed AND path LIKE '%.pcap.gz'"), 3);
    EXPECT_EQ(day_state(db, sw, DATA_PCAP, later), "compressed");

    EXPECT_EQ(cleanup_switch(&swi, DATA_CDR, now), 0) << log.text();
    EXPECT_TRUE(logged_at(log, "ERROR", "Couldn't compress the cdr day 2024-01-05 of switch 'sw1': "));
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files WHERE compressed IS NULL AND path LIKE '%.cdr'"), 2);
    EXPECT_EQ(day_state(db, sw, DATA_CDR, later), "compressed");
    // Phase 4 ran for both types.
    EXPECT_EQ(db.number("SELECT count(*) FROM remote_files"), 0);
}

TEST_F(Cleanup, AFailedInsertKeepsTheRawData) {
    const time_t day = utc(2024, 1, 5);
    raw_day(sw, DATA_CDR, day);
    raw_day(sw, DATA_PCAP, day);
    index_local(sw, DATA_CDR);
    index_local(sw, DATA_PCAP);
    harness::refuse_inserts("local_files", "%.gz");
    periods(3, 30, 0);

    struct switch_conf swi = sw.conf();
    EXPECT_EQ(cleanup_switch(&swi, DATA_CDR, now), 0);
    EXPECT_TRUE(log.contains("Couldn't insert new CDR archive into the database!"));
    EXPECT_TRUE(logged_at(log, "ERROR",
                          "Couldn't compress the cdr day 2024-01-05 of switch 'sw1': archive '" +
                              harness::cdr_day_archive_path(sw.tree.cdr_dir(), day) + "' cannot be indexed"));
    EXPECT_TRUE(exists(harness::cdr_day_dir(sw.tree.cdr_dir(), day)));
    EXPECT_EQ(cleanup_switch(&swi, DATA_PCAP, now), 0);
    EXPECT_TRUE(log.contains("Couldn't insert new PCAP archive into the database!"));
    for (time_t t : minutes_of(day)) {
        EXPECT_TRUE(exists(harness::cdr_minute_path(sw.tree.cdr_dir(), t)));
        EXPECT_TRUE(exists(harness::pcap_minute_path(sw.tree.pcap_dir(), t)));
    }
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files WHERE compressed IS NULL"), 4);

    // Once inserts work again the archive left beside the directory is made anew and indexed.
    harness::on_service_connection("DROP TRIGGER temp.refuse_local_files");
    EXPECT_EQ(cleanup_switch(&swi, DATA_CDR, now), 0) << log.text();
    EXPECT_EQ(day_state(db, sw, DATA_CDR, day), "compressed");
}

/* Runs `hook` inside the service each time it indexes a new compressed file: after the file
 * is built and before any raw file of it is removed. */
class OnCompressedInsert {
public:
    explicit OnCompressedInsert(std::function<void()> hook) {
        current() = std::move(hook);
        sqlite3 *h = sqlite_open();
        EXPECT_EQ(sqlite3_create_function(h, "on_compressed_insert", 0, SQLITE_UTF8, nullptr, call, nullptr, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(h,
                               "CREATE TEMP TRIGGER on_compressed_insert AFTER INSERT ON main.local_files WHEN "
                               "NEW.compressed BEGIN SELECT on_compressed_insert(); END",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite_close(h);
    }
    ~OnCompressedInsert() {
        harness::on_service_connection("DROP TRIGGER temp.on_compressed_insert");
        current() = nullptr;
    }

private:
    static std::function<void()> &current() {
        static std::function<void()> hook;
        return hook;
    }
    static void call(sqlite3_context *ctx, int, sqlite3_value **) {
        if (current())
            current()();
        sqlite3_result_null(ctx);
    }
};

TEST_F(Cleanup, OnlyFilesTheArchiveHoldsAsTheyAreGoAfterCompression) {
    // Between the build of a day's archive and the removal of its files, a CDR minute file
    // grows, a late one appears, and a PCAP minute file grows: each is kept, reported, and
    // indexed again as raw; the others go.
    const time_t day = utc(2024, 1, 5);
    const std::vector<time_t> minutes = minutes_of(day);
    const time_t late = day + 12 * 3600;
    raw_day(sw, DATA_CDR, day);
    raw_day(sw, DATA_PCAP, day);
    index_local(sw, DATA_CDR);
    index_local(sw, DATA_PCAP);
    periods(3, 30, 0);
    const std::string grown = harness::cdr_minute_path(sw.tree.cdr_dir(), minutes[0]);
    const std::string grown_pcap = harness::pcap_minute_path(sw.tree.pcap_dir(), minutes[1]);
    std::string late_path;
    OnCompressedInsert hook([&] {
        if (exists(harness::cdr_day_archive_path(sw.tree.cdr_dir(), day)) && late_path.empty()) {
            harness::write_file(grown, harness::cdr_minute_content(minutes[0]) + "late line\n");
            late_path = sw.tree.cdr_minute(late);
        }
        if (exists(grown_pcap + ".gz"))
            harness::write_file(grown_pcap, harness::pcap_minute_content(minutes[1]) + "more");
    });

    ASSERT_EQ(db_cleanup(now), 0) << log.text();
    const std::string archive = harness::cdr_day_archive_path(sw.tree.cdr_dir(), day);
    EXPECT_EQ(harness::read_archive(archive), (Entries{{cdr_entry(minutes[1]), harness::cdr_minute_content(minutes[1])},
                                                       {cdr_entry(minutes[0]), harness::cdr_minute_content(minutes[0])}}));
    EXPECT_FALSE(exists(harness::cdr_minute_path(sw.tree.cdr_dir(), minutes[1])));
    EXPECT_EQ(harness::read_file(grown), harness::cdr_minute_content(minutes[0]) + "late line\n");
    EXPECT_EQ(harness::read_file(late_path), harness::cdr_minute_content(late));
    EXPECT_FALSE(exists(harness::pcap_minute_path(sw.tree.pcap_dir(), minutes[0])));
    EXPECT_EQ(harness::read_file(grown_pcap), harness::pcap_minute_content(minutes[1]) + "more");
    for (const std::string &kept : {grown, late_path})
        EXPECT_TRUE(logged_at(log, "WARNING",
                              "Kept CDR minute file '" + kept + "': the day archive '" + archive +
                                  "' does not hold it as it is now"));
    EXPECT_TRUE(logged_at(log, "WARNING", "Kept PCAP file '" + grown_pcap + "': it changed while it was compressed"));
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files WHERE compressed IS NULL"), 3);
    for (const std::string &kept : {grown, late_path, grown_pcap})
        EXPECT_EQ(db.number("SELECT count(*) FROM local_files WHERE compressed IS NULL AND path = '" + kept + "'"), 1);
}

TEST_F(Cleanup, AMinuteFileOfHolesIsLeftAloneAndTheRestOfItsDayIsCompressed) {
    // A switch's account truncates a minute file to a size far beyond what it holds (no byte
    // written): it holds no records, and reading it to its size would hold back every other
    // switch. It stays as it is, reported, and the rest of its day is compressed.
    const time_t day = utc(2024, 1, 5);
    const std::vector<time_t> minutes = minutes_of(day);
    const off_t size = 64LL << 20;
    const struct {
        DataType type;
        std::string hollow, other;
    } cases[] = {
        {DATA_CDR, harness::cdr_minute_path(sw.tree.cdr_dir(), minutes[0]),
         harness::cdr_minute_path(sw.tree.cdr_dir(), minutes[1])},
        {DATA_PCAP, harness::pcap_minute_path(sw.tree.pcap_dir(), minutes[0]),
         harness::pcap_minute_path(sw.tree.pcap_dir(), minutes[1])},
    };
    for (const auto &c : cases) {
        raw_day(sw, c.type, day);
        ASSERT_EQ(truncate(c.hollow.c_str(), size), 0);
        index_local(sw, c.type);
    }
    periods(3, 30, 0);
    ASSERT_EQ(db_cleanup(now), 0) << log.text();
    for (const auto &c : cases) {
        SCOPED_TRACE(data_types[c.type]);
        EXPECT_EQ(fs::file_size(c.hollow), (uintmax_t)size);
        /* Said by the service; the archive builders that pass over it say it only at DEBUG. */
        const std::string said = "Left minute file '" + c.hollow + "' alone";
        EXPECT_TRUE(logged_at(log, "WARNING", said) && log.contains("WARNING: Quillo")) << log.text();
        EXPECT_FALSE(log.contains("WARNING: CDR PCAP")) << log.text();
        EXPECT_FALSE(exists(c.other)) << log.text();
    }
    const Entries held = harness::read_archive(harness::cdr_day_archive_path(sw.tree.cdr_dir(), day));
    EXPECT_EQ(held, (Entries{{cdr_entry(minutes[1]), harness::cdr_minute_content(minutes[1])}}));
    EXPECT_FALSE(exists(cases[1].hollow + ".gz"));
    EXPECT_EQ(harness::read_archive(cases[1].other + ".gz"),
              (Entries{{fs::path(cases[1].other).filename().string(), harness::pcap_minute_content(minutes[1])}}));
}

TEST_F(Cleanup, AMinuteReplacedOrAppendedToJustBeforeItsRemovalStays) {
    // The switch's writer renames a new version over a minute, or appends a late record to the
    // minute it holds open (seen under the private name the minute takes on its way out),
    // between the check of the minute (against the day archive just built, its compressed
    // form, or the verified remote archive) and its removal: what the writer made stays under
    // the minute's name, with its row, reported; the version that was checked is the one in
    // the archive.
    const time_t day = utc(2024, 1, 5), old_day = utc(2023, 10, 20);
    const char *const fresh = "the switch's version, renamed in place\n";
    const char *const late = "a late record, appended in place\n";
    const struct {
        const char *what;
        DataType type;
        time_t day;
        bool backed_up;
        const char *warning;
    } cases[] = {
        {"after a CDR compression", DATA_CDR, day, false, "Kept CDR minute file '"},
        {"after a PCAP compression", DATA_PCAP, day, false, "Kept PCAP file '"},
        {"at the purge of a backed-up CDR day", DATA_CDR, old_day, true, "no verified remote archive holds"},
        {"at the purge of a backed-up PCAP day", DATA_PCAP, old_day, true, "no verified remote archive holds"},
    };
    for (const bool appended : {false, true})
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (appended ? ", a record appended" : ", a version renamed over it"));
            log.clear();
            periods(c.backed_up ? 30 : 3, 30, 0); /* a purge without compression, or a compression */
            raw_day(sw, c.type, c.day);
            index_local(sw, c.type);
            if (c.backed_up)
                backed_up(db, st, sw, c.type, c.day);
            const time_t t = minutes_of(c.day)[0];
            const std::string path = c.type == DATA_CDR ? harness::cdr_minute_path(sw.tree.cdr_dir(), t)
                                                        : harness::pcap_minute_path(sw.tree.pcap_dir(), t);
            const std::string checked = harness::read_file(path);
            const std::string name = fs::path(path).filename().string();
            {
                std::optional<harness::ReplacedBeforeRemoval> writer;
                std::optional<harness::AppendedBeforeRemoval> appender;
                if (appended)
                    appender.emplace(name, late);
                else
                    writer.emplace(name, fresh);
                struct switch_conf swi = sw.conf();
                EXPECT_EQ(cleanup_switch(&swi, c.type, now), 0) << log.text();
                ASSERT_TRUE(appended ? appender->appended() : writer->replaced()) << log.text();
            }
            EXPECT_EQ(exists(path) ? harness::read_file(path) : "(gone)", appended ? checked + late : fresh)
                << log.text();
            EXPECT_TRUE(logged_at(log, "WARNING", c.warning)) << log.text();
            EXPECT_EQ(db.number("SELECT count(*) FROM local_files WHERE path = '" + path + "'"), 1);
            if (c.type == DATA_CDR && !c.backed_up) {
                std::map<std::string, std::string> held;
                const std::string archive = harness::cdr_day_archive_path(sw.tree.cdr_dir(), c.day);
                for (const auto &[entry, content] : harness::read_archive(archive))
                    held[entry] = content;
                EXPECT_EQ(held[cdr_entry(t)], checked);
            } else if (c.type == DATA_PCAP && !c.backed_up) {
                EXPECT_EQ(harness::read_archive(path + ".gz"), (Entries{{name, checked}}));
            }
            // No private name is left behind.
            for (const std::string &f :
                 harness::files_below(c.type == DATA_CDR ? sw.tree.cdr_dir() : sw.tree.pcap_dir()))
                EXPECT_EQ(f.find(".halvesta-"), std::string::npos) << f;
            // The next case starts from a tree of its own.
            fs::remove_all(c.type == DATA_CDR ? sw.tree.cdr_dir() : sw.tree.pcap_dir());
            fs::create_directories(c.type == DATA_CDR ? sw.tree.cdr_dir() : sw.tree.pcap_dir());
            db.exec("DELETE FROM data_index");
        }
}

TEST_F(Cleanup, ADayArchivedWithoutInodeAndChangeTimeIsComparedAgainBeforeItIsPurged) {
    // An index upgraded from a release that recorded size and modification time only: a minute
    // rewritten in place with both put back (cp -p, touch -r) matches its row. Such rows
    // license no removal: the day stays whole and is due, to be compared with its remote
    // archive once; when that comparison recorded the rest, the day goes.
    const time_t old_day = utc(2023, 10, 20);
    for (const DataType type : {DATA_CDR, DATA_PCAP}) {
        SCOPED_TRACE(data_types[type]);
        log.clear();
        periods(30, 30, 0);
        raw_day(sw, type, old_day);
        index_local(sw, type);
        backed_up(db, st, sw, type, old_day, false);
        const time_t t = minutes_of(old_day)[0];
        const std::string path = type == DATA_CDR ? harness::cdr_minute_path(sw.tree.cdr_dir(), t)
                                                  : harness::pcap_minute_path(sw.tree.pcap_dir(), t);
        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        std::string corrected = harness::read_file(path);
        corrected[0] = corrected[0] == 'x' ? 'y' : 'x';
        std::ofstream(path, std::ios::in | std::ios::out) << corrected; /* in place */
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

        struct switch_conf swi = sw.conf();
        ASSERT_EQ(cleanup_switch(&swi, type, now), 0) << log.text();
        EXPECT_EQ(day_state(db, sw, type, old_day), "raw") << log.text();
        EXPECT_EQ(harness::read_file(path), corrected);
        EXPECT_TRUE(logged_at(log, "INFO", "whose archived state has no inode and change time")) << log.text();
        const std::string day_rows = "FROM archived_files a JOIN data_index i ON a.index_id = i.id WHERE i.type = '" +
                                     std::string(data_types[type]) + "' AND i.ts = " + std::to_string(old_day);
        EXPECT_EQ(db.number("SELECT count(*) " + day_rows + " AND a.changed IS NULL"), 0);
        EXPECT_GT(db.number("SELECT count(*) " + day_rows), 0);

        // The comparison with the remote archive recorded every state whole (in place of the
        // flagged ones).
        db.record_archived(sw.uuid, data_types[type], old_day);
        ASSERT_EQ(cleanup_switch(&swi, type, now), 0) << log.text();
        EXPECT_EQ(day_state(db, sw, type, old_day), "gone") << log.text();
    }
}

TEST_F(Cleanup, AnotherVersionOfACompressedMinuteIsKeptBesideIt) {
    // Each round brings back a minute file whose compressed form exists already, with the
    // content of the round: a version that differs from every kept one is kept beside them,
    // one already kept is not kept twice, and nothing is ever replaced.
    const time_t day = utc(2024, 1, 5), minute = day + 10 * 3600;
    const std::string cdr_raw = harness::cdr_minute_path(sw.tree.cdr_dir(), minute);
    const std::string pcap_raw = harness::pcap_minute_path(sw.tree.pcap_dir(), minute);
    const std::string pcap_gz = pcap_raw + ".gz";
    const std::string archive = harness::cdr_day_archive_path(sw.tree.cdr_dir(), day);
    const std::string hour_entry = cdr_entry(minute).substr(0, 6); /* "DD/HH/" */
    const std::string pcap_day_dir = harness::pcap_day_dir(sw.tree.pcap_dir(), day);
    const std::string cdr_name = fs::path(cdr_raw).filename(), pcap_name = fs::path(pcap_raw).filename();
    harness::write_tar_gz(archive, {{cdr_entry(minute), "first\n"}});
    harness::write_zip(pcap_gz, pcap_name, "first\n");
    periods(3, 30, 0);
    /* The compressed file and its kept versions are compressed files of the day. */
    const auto pcap_rows = [&](size_t versions) {
        std::vector<std::string> rows = {harness::local_row(pcap_gz, day, "1")};
        for (size_t n = 1; n < versions; n++)
            rows.push_back(harness::local_row(pcap_day_dir + "/kept-" + std::to_string(n) + "/" + pcap_name + ".gz",
                                              day, "1"));
        return harness::join_lines(rows);
    };

    struct Round {
        const char *content;
        std::set<std::string> versions; /* every content kept afterwards */
        bool cdr_warned, pcap_warned;   /* the version at the minute's own path differed */
    } rounds[] = {
        {"second\n", {"first\n", "second\n"}, true, true},
        {"first\n", {"first\n", "second\n"}, true, false},
        {"third\n", {"first\n", "second\n", "third\n"}, true, true},
    };
    for (const Round &r : rounds) {
        SCOPED_TRACE(r.content);
        log.clear();
        harness::write_file(cdr_raw, r.content);
        harness::write_file(pcap_raw, r.content);
        index_local(sw, DATA_CDR);
        index_local(sw, DATA_PCAP);
        ASSERT_EQ(db_cleanup(now), 0) << log.text();
        EXPECT_FALSE(exists(cdr_raw));
        EXPECT_FALSE(exists(harness::cdr_day_dir(sw.tree.cdr_dir(), day)));
        EXPECT_FALSE(exists(pcap_raw));
        // The CDR day archive: the directory's version at the minute's own path, the others
        // at kept-1, kept-2, ... in the same hour directory.
        Entries cdr = harness::read_archive(archive);
        std::set<std::string> cdr_names, cdr_versions;
        for (const auto &e : cdr) {
            cdr_names.insert(e.first);
            cdr_versions.insert(e.second);
            if (e.first == cdr_entry(minute)) {
                EXPECT_EQ(e.second, r.content);
            }
        }
        std::set<std::string> want_names = {cdr_entry(minute)};
        for (size_t n = 1; n < r.versions.size(); n++)
            want_names.insert(hour_entry + "kept-" + std::to_string(n) + "/" + cdr_name);
        EXPECT_EQ(cdr_names, want_names);
        EXPECT_EQ(cdr_versions, r.versions);
        EXPECT_EQ(cdr.size(), r.versions.size());
        // PCAP: the compressed file stays as it was, the other versions beside it.
        EXPECT_EQ(harness::read_archive(pcap_gz), (Entries{{pcap_name, "first\n"}}));
        std::set<std::string> pcap_versions;
        for (const std::string &path : harness::files_below(pcap_day_dir)) {
            Entries e = harness::read_archive(path);
            ASSERT_EQ(e.size(), 1u) << path;
            EXPECT_EQ(e[0].first, pcap_name);
            pcap_versions.insert(e[0].second);
            EXPECT_TRUE(path == pcap_gz || path.find(pcap_day_dir + "/kept-") == 0) << path;
        }
        EXPECT_EQ(pcap_versions, r.versions);
        EXPECT_EQ(harness::files_below(pcap_day_dir).size(), r.versions.size());
        EXPECT_EQ(logged_at(log, "WARNING", "CDR minute file '" + cdr_raw + "' differs from its copy in day archive"),
                  r.cdr_warned);
        EXPECT_EQ(logged_at(log, "WARNING", "PCAP file '" + pcap_raw + "' differs from its compressed copy"),
                  r.pcap_warned);
        EXPECT_EQ(db.local_rows(sw.uuid, "cdr"), harness::local_row(archive, day, "1"));
        EXPECT_EQ(db.local_rows(sw.uuid, "pcap"), pcap_rows(r.versions.size()));
    }
    // The re-index keeps kept versions as files of their day, and the day's backups carry
    // every version.
    index_local(sw, DATA_PCAP);
    EXPECT_EQ(harness::files_below(pcap_day_dir).size(), 3u);
    EXPECT_EQ(db.local_rows(sw.uuid, "pcap"), pcap_rows(3));
    EXPECT_FALSE(log.contains("that are no pcap data files")) << log.text();
    ASSERT_EQ(db_backup(now), 0);
    const std::set<std::string> all = {"first\n", "second\n", "third\n"};
    std::set<std::string> sent;
    harness::TempDir tmp;
    harness::write_file(tmp / "cdr.tar.gz", st.object(CloudStorages::cdr, remote_path(sw, DATA_CDR, day)).value_or(""));
    for (const auto &e : harness::read_archive(tmp / "cdr.tar.gz"))
        sent.insert(e.second);
    EXPECT_EQ(sent, all);
    sent.clear();
    harness::write_file(tmp / "pcap.tar", st.object(CloudStorages::pcap, remote_path(sw, DATA_PCAP, day)).value_or(""));
    for (const auto &e : harness::read_archive(tmp / "pcap.tar")) {
        harness::write_file(tmp / "minute.gz", e.second);
        for (const auto &inner : harness::read_archive(tmp / "minute.gz"))
            sent.insert(inner.second);
    }
    EXPECT_EQ(sent, all);
}

TEST_F(Cleanup, AnUnreadableDayArchiveIsReportedAndTheRestGoesOn) {
    // Every run reports the day and leaves it; the other days and the PCAP data are
    // compressed.
    const time_t bad = utc(2024, 1, 5), good = utc(2024, 1, 6);
    for (time_t day : {bad, good}) {
        raw_day(sw, DATA_CDR, day);
        raw_day(sw, DATA_PCAP, day);
    }
    const std::string archive = harness::cdr_day_archive_path(sw.tree.cdr_dir(), bad);
    harness::write_file(archive, "garbage");
    index_local(sw, DATA_CDR);
    index_local(sw, DATA_PCAP);
    periods(3, 30, 0);

    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        log.clear();
        ASSERT_EQ(db_cleanup(now), 0);
        EXPECT_TRUE(logged_at(log, "ERROR",
                              "Couldn't compress the cdr day 2024-01-05 of switch 'sw1': archive '" + archive +
                                  "' cannot be"))
            << log.text();
        EXPECT_FALSE(log.contains("cleanup failed"));
        EXPECT_EQ(harness::read_file(archive), "garbage");
        for (time_t t : minutes_of(bad))
            EXPECT_TRUE(exists(harness::cdr_minute_path(sw.tree.cdr_dir(), t)));
        EXPECT_EQ(db.number("SELECT count(*) FROM local_files WHERE compressed IS NULL AND path LIKE '%.cdr'"), 2);
        EXPECT_EQ(day_state(db, sw, DATA_CDR, good), "compressed");
        EXPECT_EQ(day_state(db, sw, DATA_PCAP, bad), "compressed");
        EXPECT_EQ(day_state(db, sw, DATA_PCAP, good), "compressed");
    }
}

TEST_F(Cleanup, TemporaryFilesOfAnEarlierRunAreRemoved) {
    // What a run killed in the middle of its work leaves: temporary files beside a day
    // archive, a compressed minute and a restored minute, temporary backup archives with
    // their own temporary and scratch files, and copies of remote archives, in the data trees
    // and the temporary directory. They were written before this process started, have the
    // mode they were created with, and carry the program's temporary mark. Nothing else is
    // removed: not an operator's copy that looks like one of the service's names, nor a file
    // with the mark in a place where the service makes none.
    harness::TempDir tempdir;
    settings.get()->tempdir = strdup(tempdir.path().c_str());
    periods(3, 30, 0);
    const std::string mark = TEMP_MARK;
    const std::vector<std::string> stale = {
        sw.tree.cdr_file("2024/01/05.tar.gz" + mark + "AbC123"),
        sw.tree.cdr_file("2024/01/05/10/202401051000.cdr" + mark + "x1Y2z3"),
        sw.tree.cdr_file("2024/01/05/10/kept-1/202401051000.cdr" + mark + "Q0q0Q0"),
        sw.tree.cdr_file("2024/01/temp_sw1_20240105.tar.gz" + mark + "aaaaaa"),
        sw.tree.cdr_file("2024/01/temp_sw1_20240105.tar.gz" + mark + "aaaaaa" + mark + "bbbbbb"),
        sw.tree.cdr_file("2024/01/05/temp_sw1_2024010510.tar.gz" + mark + "Zz9Zz9"),
        sw.tree.cdr_file("temp_sw1_20240105_remote.tar.gz" + mark + "Rr1Rr1"),
        sw.tree.pcap_file("20240105/202401050000.pcap.gz" + mark + "Qw3rTy"),
        sw.tree.pcap_file("20240105/kept-2/202401050000.pcap.gz" + mark + "Qw3rTy"),
        sw.tree.pcap_file("temp_sw1_20240105.tar" + mark + "cccccc"),
        sw.tree.pcap_file("temp_sw1_20240105.tar" + mark + "cccccc_202401050000.pcap.gz" + mark + "dddddd"),
        tempdir / ("temp_sw1_20240105.tar.gz" + mark + "aaaaaa"),
        tempdir / ("temp_sw1_20240105.tar.gz" + mark + "aaaaaa" + mark + "bbbbbb"),
        tempdir / ("temp_sw1_2024010510.tar.gz" + mark + "eeeeee"),
        tempdir / ("temp_sw1_20240105_remote.tar" + mark + "ffffff"),
    };
    struct Other {
        std::string path;
        mode_t mode;
        bool old;
    };
    const std::vector<Other> others = {
        {sw.tree.cdr_file("2024/01/06.tar.gz" + mark + "AbC123"), 0600, false}, /* written by this process */
        {sw.tree.cdr_file("2026/12/08/12/202612081200.cdr.backup"), 0600, true}, /* an operator's cp -p */
        {sw.tree.cdr_file("2024/01/05/10/202401051001.cdr.backup"), 0644, true},
        {sw.tree.cdr_file("2024/01/05.tar.gz.AbC123"), 0600, true},
        {sw.tree.cdr_file("2024/01/05/notes.txt"), 0600, true},
        {sw.tree.cdr_file("2024/01/05/10/202401051002.cdr"), 0600, true},
        {sw.tree.cdr_file("2024/01/temp_sw1_20240105.tar.gz"), 0600, true},
        {sw.tree.cdr_file("2024/01/05/10/202401051003.cdr" + mark + "1234567"), 0600, true},
        {sw.tree.cdr_file("2024/01/05/10/202401051003.cdr" + mark + "12345"), 0600, true},
        {sw.tree.cdr_file("2024/01/05/10/202401051003.cdr" + mark + "12-456"), 0600, true},
        {sw.tree.cdr_file("2024/01/05/10/202401051004.cdr" + mark + "x1Y2z3"), 0644, true},
        {sw.tree.cdr_file("saved/202401051000.cdr" + mark + "x1Y2z3"), 0600, true}, /* not a place of ours */
        {sw.tree.cdr_file("2024/01/05/10/extra/202401051000.cdr" + mark + "x1Y2z3"), 0600, true},
        {sw.tree.cdr_file("2024/01/05/10/kept-1/x/202401051000.cdr" + mark + "x1Y2z3"), 0600, true},
        {sw.tree.pcap_file("20240105/202401050000.pcap.gz.tmp"), 0600, true},
        {sw.tree.pcap_file("20240105/202401050000.pcap.gz.Qw3rTy"), 0600, true},
        {sw.tree.pcap_file("old/202401050000.pcap.gz" + mark + "Qw3rTy"), 0600, true},
        {tempdir / "temp_sw1_20240105.tar.gz", 0600, true},
        {tempdir / "temp_sw1_20240105.tar.gz.aaaaaa", 0600, true},
        {tempdir / ("sub/temp_sw1_20240105.tar.gz" + mark + "aaaaaa"), 0600, true}, /* below the directory */
    };
    for (const std::string &p : stale)
        if (p.compare(0, tempdir.path().size(), tempdir.path()) == 0)
            harness::write_file(p, "x");
    for (const Other &o : others)
        if (o.path.compare(0, tempdir.path().size(), tempdir.path()) == 0)
            harness::write_file(o.path, "x");
    const struct timeval before[2] = {{1700000000, 0}, {1700000000, 0}};
    for (const std::string &p : stale) {
        chmod(p.c_str(), 0600);
        utimes(p.c_str(), before);
    }
    for (const Other &o : others) {
        chmod(o.path.c_str(), o.mode);
        if (o.old)
            utimes(o.path.c_str(), before);
    }

    ASSERT_EQ(db_cleanup(now), 0) << log.text();
    for (const std::string &p : stale) {
        EXPECT_FALSE(exists(p)) << p;
        EXPECT_TRUE(log.contains("Removed temporary file '" + p + "' that an earlier run left behind")) << p;
    }
    for (const Other &o : others)
        EXPECT_TRUE(exists(o.path)) << o.path;
}

TEST_F(Cleanup, AFileAnEarlierRunLeftOnItsWayOutIsPutBack) {
    // A run killed between moving a file to its private name and removing it: the file goes
    // back under its own name, or beside it as a kept version when that name is taken again.
    // The private mark in a place where the service removes nothing is left alone.
    const std::string mark = REMOVAL_MARK;
    const std::string cdr_hour = sw.tree.cdr_dir() + "/2024/01/05/10";
    const struct {
        std::string left, back;
    } cases[] = {
        {sw.tree.cdr_file("2024/01/05/10/202401051000.cdr" + mark + "0", "a\n"), cdr_hour + "/202401051000.cdr"},
        {sw.tree.cdr_file("2024/01/05/10/202401051001.cdr" + mark + "3", "b\n"),
         cdr_hour + "/kept-1/202401051001.cdr"},
        {sw.tree.cdr_file("2024/01/05.tar.gz" + mark + "0", "c\n"), sw.tree.cdr_dir() + "/2024/01/05.tar.gz"},
        {sw.tree.pcap_file("20240105/202401050000.pcap.gz" + mark + "1", "d\n"),
         sw.tree.pcap_dir() + "/20240105/202401050000.pcap.gz"},
    };
    sw.tree.cdr_file("2024/01/05/10/202401051001.cdr", "the switch's own\n");
    const std::string elsewhere = sw.tree.cdr_file("saved/202401051000.cdr" + mark + "0", "e\n");

    ASSERT_EQ(db_cleanup(now), 0) << log.text();
    for (const auto &c : cases) {
        EXPECT_FALSE(exists(c.left)) << c.left;
        EXPECT_TRUE(exists(c.back)) << c.back;
        EXPECT_TRUE(logged_at(log, "WARNING", "Put back '" + c.left + "' that an earlier run left on its way out"))
            << log.text();
    }
    EXPECT_EQ(harness::read_file(cases[1].back), "b\n");
    EXPECT_EQ(harness::read_file(cdr_hour + "/202401051001.cdr"), "the switch's own\n");
    EXPECT_TRUE(exists(elsewhere));
}

TEST_F(Cleanup, MinuteFilesLeftAloneGoWithTheirOutdatedDay) {
    // Minute files that every step leaves alone (mostly holes, or over the bound) have no row;
    // the purge of an outdated day takes them with the rest of the day, also from a day that
    // holds nothing else. Those of a younger day stay, and so does a file of an outdated day
    // that is no minute file.
    harness::MinuteSizeBound bound(1 << 20);
    const time_t old_day = utc(2023, 10, 20), lone_day = utc(2023, 10, 21), young = utc(2024, 1, 10);
    for (DataType type : {DATA_CDR, DATA_PCAP}) {
        SCOPED_TRACE(data_types[type]);
        const bool cdr = type == DATA_CDR;
        const std::string &dir = cdr ? sw.tree.cdr_dir() : sw.tree.pcap_dir();
        auto minute = [&](time_t t) {
            return cdr ? harness::cdr_minute_path(dir, t) : harness::pcap_minute_path(dir, t);
        };
        auto day_dir = [&](time_t day) { return cdr ? harness::cdr_day_dir(dir, day) : harness::pcap_day_dir(dir, day); };
        raw_day(sw, type, old_day);
        const std::string hollow = minute(old_day + 11 * 3600), big = minute(lone_day + 3600),
                          young_hollow = minute(young + 3600), notes = day_dir(old_day) + "/notes.txt";
        for (const std::string &p : {hollow, young_hollow}) {
            harness::write_file(p, "");
            ASSERT_EQ(truncate(p.c_str(), 64LL << 20), 0);
        }
        harness::write_file(big, harness::incompressible(2 << 20));
        harness::write_file(notes, "the operator's\n");
        index_local(sw, type);
        periods(3, 30, 90);

        struct switch_conf swi = sw.conf();
        ASSERT_EQ(cleanup_switch(&swi, type, now), 0) << log.text();
        EXPECT_EQ(day_state(db, sw, type, old_day), "gone") << log.text();
        EXPECT_FALSE(exists(hollow));
        EXPECT_FALSE(exists(big));
        EXPECT_FALSE(exists(day_dir(lone_day)));
        EXPECT_TRUE(exists(young_hollow));
        EXPECT_TRUE(exists(notes));
    }
}

TEST_F(Cleanup, DirectoriesARunCutShortLeftUnderATemporaryNameAreRemoved) {
    // A run killed between making a directory and moving it into place leaves it under its
    // temporary name: empty, root's, of mode 0 (a set-group-ID bit from its parent aside),
    // made before this process started. Such directories go, wherever a tree makes
    // directories; one of such a name that is not empty, is another owner's, has another mode
    // or was made since stays.
    periods(3, 30, 0);
    const std::string mark = TEMP_MARK, cdr = sw.tree.cdr_dir(), pcap = sw.tree.pcap_dir();
    struct Case {
        std::string path;
        mode_t mode;
        uid_t owner;
        bool old, holds, gone;
    };
    const std::vector<Case> cases = {
        {cdr + "/2024" + mark + "AbC123", 0, 0, true, false, true},
        {cdr + "/2024/01/05/10/kept-1" + mark + "x1Y2z3", 0, 0, true, false, true},
        {pcap + "/20240105" + mark + "Qw3rTy", 0, 0, true, false, true},
        {pcap + "/20240105/kept-2" + mark + "Qw3rTy", S_ISGID, 0, true, false, true},
        {cdr + "/2024/01/06" + mark + "AbC123", 0, 0, true, true, false},    /* not empty */
        {cdr + "/2024/01/07" + mark + "AbC123", 0, 4242, true, false, false}, /* another owner's */
        {cdr + "/2024/01/08" + mark + "AbC123", 0755, 0, true, false, false}, /* another mode */
        {cdr + "/2024/01/09" + mark + "AbC123", 0, 0, false, false, false},   /* made since */
    };
    const struct timeval before[2] = {{1700000000, 0}, {1700000000, 0}};
    for (const Case &c : cases) {
        fs::create_directories(c.path);
        if (c.holds)
            harness::write_file(c.path + "/x", "x");
        ASSERT_EQ(chown(c.path.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        if (c.old) {
            ASSERT_EQ(utimes(c.path.c_str(), before), 0);
        }
    }

    ASSERT_EQ(db_cleanup(now), 0) << log.text();
    for (const Case &c : cases) {
        EXPECT_EQ(exists(c.path), !c.gone) << c.path;
        EXPECT_EQ(log.contains("Removed temporary directory '" + c.path + "' that an earlier run left behind"), c.gone)
            << c.path;
    }
}

/* ---- remote purge ---- */

TEST_F(Cleanup, AFailedRemoteDeleteKeepsEveryRemoteRow) {
    std::vector<std::string> paths;
    for (int d = 1; d <= 5; d++) {
        backed_up(db, st, sw, DATA_CDR, utc(2023, 10, d));
        paths.push_back(harness::remote_cdr_day(sw.name, utc(2023, 10, d)));
    }
    periods(0, 0, 90);
    struct switch_conf swi = sw.conf();

    struct Case {
        const char *name;
        int skip;    /* deletes that succeed first */
        int removed; /* objects gone afterwards */
    } cases[] = {{"first delete fails", 0, 0}, {"third delete fails", 2, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        st.standin.config(R"({"fail":{"delete":{"status":503,"skip":)" + std::to_string(c.skip) + "}}}");
        EXPECT_EQ(cleanup_switch(&swi, DATA_CDR, now), -1);
        EXPECT_EQ(st.objects(CloudStorages::cdr).size(), 5u - c.removed);
        EXPECT_EQ(db.number("SELECT count(*) FROM remote_files"), 5);
        EXPECT_EQ(db.number("SELECT count(*) FROM data_index WHERE has_backup"), 5);
        EXPECT_TRUE(log.contains("Couldn't remove outdated remote cdr file '"));
        st.standin.reset();
        for (const std::string &p : paths)
            st.put(CloudStorages::cdr, p);
    }
    // Working deletes: every object and row goes, day rows without local files with them.
    EXPECT_EQ(cleanup_switch(&swi, DATA_CDR, now), 0) << log.text();
    EXPECT_TRUE(st.objects(CloudStorages::cdr).empty());
    EXPECT_EQ(db.number("SELECT count(*) FROM remote_files"), 0);
    EXPECT_EQ(db.number("SELECT count(*) FROM data_index"), 0);
    for (const std::string &p : paths)
        EXPECT_TRUE(log.contains("Removing outdated remote file '" + p + "'"));
    EXPECT_EQ(log.function_of("Removing outdated remote file '"), "cleanup_switch");
}

TEST_F(Cleanup, TheRemoteArchivesOfASwitchRemovedDuringThePurgeStay) {
    // The switch is deleted through the control API once the purge has read which of its
    // remote archives are outdated: a switch's deletion leaves its remote data as it is, and
    // the purge deletes none of them.
    for (int d = 1; d <= 3; d++)
        backed_up(db, st, sw, DATA_CDR, utc(2023, 10, d));
    periods(0, 0, 90);
    struct switch_conf swi = sw.conf();
    /* Run before the first delete of the remote purge. */
    harness::OnceOnThread at_first_remote_delete;
    at_first_remote_delete.set([] { EXPECT_EQ(quillo_switch_delete("sw1"), 0); });
    {
        harness::AtPoint point(TEST_POINT_BEFORE_REMOTE_DELETE,
                               [&](const test_point_at &) { at_first_remote_delete.run(); });
        EXPECT_EQ(cleanup_switch(&swi, DATA_CDR, now), 0) << log.text();
    }
    EXPECT_TRUE(at_first_remote_delete.ran()) << "the hook never ran";
    EXPECT_EQ(st.objects(CloudStorages::cdr).size(), 3u) << log.text();
    EXPECT_EQ(st.standin.count("/storage/v1/b", "DELETE"), 0);
    EXPECT_TRUE(log.contains("Switch 'sw1' (uuid-sw1) is no longer registered: its CDR data is left alone"))
        << log.text();
}

TEST_F(Cleanup, RemotePurgeKeepsTheLocalCopyAndOtherStorages) {
    // The remote archive of an old day goes; its local files stay until their own limit.
    const time_t day = utc(2023, 12, 1);
    raw_day(sw, DATA_PCAP, day);
    index_local(sw, DATA_PCAP);
    backed_up(db, st, sw, DATA_PCAP, day);
    sqlite3 *h = sqlite_open();
    db.add_storage("st-other");
    ASSERT_EQ(db_remote_insert(h, sw.uuid.c_str(), DATA_PCAP, day, "sw1/2023/12/20231201.tar", 0, "st-other"), 0);
    sqlite_close(h);
    periods(0, 0, 30);

    struct switch_conf swi = sw.conf();
    ASSERT_EQ(cleanup_switch(&swi, DATA_PCAP, now), 0) << log.text();
    EXPECT_FALSE(st.object(CloudStorages::pcap, remote_path(sw, DATA_PCAP, day)).has_value());
    EXPECT_EQ(db.text("SELECT storage_uuid FROM remote_files"), "st-other");
    EXPECT_EQ(day_state(db, sw, DATA_PCAP, day), "raw");
}

/* ---- all switches ---- */

TEST_F(Cleanup, ACdrFailureStopsNeitherThatSwitchsPcapNorOtherSwitches) {
    Switch sw2(db, "sw2");
    const time_t day = utc(2024, 1, 5);
    for (const Switch *s : {&sw, &sw2}) {
        raw_day(*s, DATA_CDR, day);
        raw_day(*s, DATA_PCAP, day);
        index_local(*s, DATA_CDR);
        index_local(*s, DATA_PCAP);
    }
    // Only sw1 has a remote CDR archive to purge, and the storage refuses to delete it.
    backed_up(db, st, sw, DATA_CDR, utc(2023, 10, 1));
    st.standin.config(R"({"fail":{"delete":{"status":503}}})");
    periods(3, 30, 90);

    EXPECT_EQ(db_cleanup(now), 0);
    EXPECT_TRUE(log.contains("CDR cleanup failed for switch 'uuid-sw1'!")) << log.text();
    EXPECT_EQ(day_state(db, sw, DATA_CDR, day), "compressed");
    EXPECT_EQ(day_state(db, sw, DATA_PCAP, day), "compressed");
    EXPECT_EQ(day_state(db, sw2, DATA_CDR, day), "compressed");
    EXPECT_EQ(day_state(db, sw2, DATA_PCAP, day), "compressed");
}

TEST_F(Cleanup, AStopEndsTheCleanupQuietlyWithEveryCompressedFileComplete) {
    const time_t days[] = {utc(2024, 1, 5), utc(2024, 1, 6)};
    for (time_t day : days)
        for (int m = 0; m < 3; m++)
            sw.tree.pcap_minute(day + m * 60);
    index_local(sw, DATA_PCAP);
    periods(3, 30, 0);
    IN_CHILD({
        // The stop comes with the last insert of the first day compressed.
        harness::stop_after_inserts("local_files", "SELECT count(*) FROM main.local_files WHERE compressed", 3);
        NEED(db_cleanup(now) == 0);
        NEED(!log.contains("cleanup failed"));
        // One day was compressed and indexed, the other not started; each raw file is either
        // still there or has its complete compressed form beside it.
        for (time_t day : days)
            for (int m = 0; m < 3; m++) {
                std::string raw = harness::pcap_minute_path(sw.tree.pcap_dir(), day + m * 60);
                NEED(exists(raw) || harness::read_archive(raw + ".gz").size() == 1);
            }
        NEED(db.number("SELECT count(*) FROM local_files WHERE compressed") == 3);
        NEED(db.number("SELECT count(*) FROM local_files WHERE compressed IS NULL") == 6);
    });
}

TEST(CleanupFatal, BrokenPreconditionsEndTheProcess) {
    static harness::FatalCase cases[] = {
        {"clean-up without switch", [] { cleanup_switch(nullptr, DATA_CDR, 86400 * 10); },
         "Assertion \\(swi != NULL\\) failed!"},
        {"CDR compression without switch", [] { db_local_compress_cdr(nullptr, 86400); },
         "Assertion \\(swi != NULL\\) failed!"},
        {"PCAP compression at time 0",
         [] {
             struct switch_conf swi = {};
             db_local_compress_pcap(&swi, 0);
         },
         "Assertion \\(ts > 0\\) failed!"},
    };
    harness::expect_fatal(cases);
}

} // namespace
