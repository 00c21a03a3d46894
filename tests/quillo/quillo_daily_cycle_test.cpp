// The daily cycle as the service runs it (re-index, clean-up, backup, clean-up) and the
// hourly backup, on generated trees, a real local database and the throwaway vsftpd: what
// leaves the local disk must be in a verified remote day archive, whatever happens to the
// files between two cycles. "now" is always given.
#include "quillo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "data_tree.h"
#include "fs_probe.h"
#include "ftp_harness.h"
#include "local_db.h"
#include "log_capture.h"
#include "service_settings.h"
#include "sqlite.h"
#include "storage_env.h"
#include "switch_fixture.h"
#include "test_points.h"
#include "time_zone.h"
#include "transfer_setup.h"
#include "unnamed_files_refused.h"

namespace {

namespace fs = std::filesystem;
using harness::LocalDb;
using harness::LogCapture;
using harness::TempDir;
using harness::utc;
using Switch = harness::TestSwitch;
using Contents = std::map<std::string, std::string>; /* minute file name -> content */

const auto *env = ::testing::AddGlobalTestEnvironment(new harness::StorageEnv);

const char *const store = "st-ftp";

bool exists(const std::string &path) { return fs::exists(fs::symlink_status(path)); }

std::string base_name(const std::string &path) { return fs::path(path).filename().string(); }

/* The minute files a remote day archive holds, by file name: a CDR archive's entries as
 * they are, a PCAP archive's single-file archives opened. */
Contents archived_minutes(const std::string &archive, DataType type) {
    Contents out;
    for (const auto &[name, content] : harness::read_archive(archive)) {
        if (type == DATA_CDR) {
            out[base_name(name)] = content;
            continue;
        }
        TempDir tmp;
        harness::write_file(tmp / "minute", content);
        for (const auto &[inner, data] : harness::read_archive(tmp / "minute"))
            out[inner] = data;
    }
    return out;
}

/* The local files below a directory, by file name, with their contents. */
Contents local_minutes(const std::string &dir) {
    Contents out;
    for (const std::string &path : harness::files_below(dir))
        out[base_name(path)] = harness::read_file(path);
    return out;
}

/* The minute files a remote day archive holds, by file name, those in a kept directory
 * under "kept-<n>/" and their name. */
Contents archived_versions(const std::string &archive, DataType type) {
    Contents out;
    for (const auto &[name, content] : harness::read_archive(archive)) {
        const fs::path entry(name);
        const std::string dir = entry.parent_path().filename().string();
        const std::string prefix = dir.rfind("kept-", 0) == 0 ? dir + "/" : "";
        if (type == DATA_CDR) {
            out[prefix + entry.filename().string()] = content;
            continue;
        }
        TempDir tmp;
        harness::write_file(tmp / "minute", content);
        for (const auto &[inner, data] : harness::read_archive(tmp / "minute"))
            out[prefix + inner] = data;
    }
    return out;
}

/* Appends to a file and moves its modification time on, as a writer that comes back does. */
void append(const std::string &path, const std::string &more) {
    harness::write_file(path, harness::read_file(path) + more);
    struct utimbuf times = {time(nullptr) + 5, time(nullptr) + 5};
    utime(path.c_str(), &times);
}

class DailyCycle : public ::testing::Test {
protected:
    DailyCycle() {
        harness::StoreServers::require_running();
        harness::insert_storage(pg, false, store, harness::ftp_columns(area.name()));
        db.add_storage(store);
        settings.get()->tempdir = strdup(tmp.path().c_str());
    }

    /* One daily cycle of the service on `now`. */
    void cycle(time_t now) {
        ASSERT_EQ(db_reindex(), 0) << log.text();
        ASSERT_EQ(db_cleanup(now), 0) << log.text();
        ASSERT_EQ(db_backup(now), 0) << log.text();
        ASSERT_EQ(db_cleanup(now), 0) << log.text();
    }
    void retention(DataType type, long raw, long archives, long remote) {
        struct config *c = settings.get();
        (type == DATA_CDR ? c->keep_cdr : c->keep_pcap) = raw;
        (type == DATA_CDR ? c->keep_cdr_archives : c->keep_pcap_archives) = archives;
        (type == DATA_CDR ? c->keep_cdr_remote : c->keep_pcap_remote) = remote;
    }
    std::string minute(DataType type, time_t t) const {
        return type == DATA_CDR ? sw.tree.cdr_minute(t) : sw.tree.pcap_minute(t);
    }
    std::string minute_at(DataType type, time_t t) const {
        return type == DATA_CDR ? harness::cdr_minute_path(sw.tree.cdr_dir(), t)
                                : harness::pcap_minute_path(sw.tree.pcap_dir(), t);
    }
    std::string day_dir(DataType type, time_t day) const {
        return type == DATA_CDR ? harness::cdr_day_dir(sw.tree.cdr_dir(), day)
                                : harness::pcap_day_dir(sw.tree.pcap_dir(), day);
    }
    /* The day archive's path below the storage's work directory, and on the server's disk. */
    std::string remote_rel(DataType type, time_t day) const {
        return type == DATA_CDR ? harness::remote_cdr_day(sw.name, day) : harness::remote_pcap_day(sw.name, day);
    }
    std::string remote_day(DataType type, time_t day) const { return area.local(remote_rel(type, day)); }
    long uploads() const {
        long n = 0;
        for (size_t at = 0; (at = log.text().find("Uploading backup file to '", at)) != std::string::npos; at++)
            n++;
        return n;
    }

    harness::ScopedTimeZone tz; /* day boundaries are UTC's, whatever the local zone */
    harness::PgDatabase pg;
    harness::StoreArea area;
    TempDir tmp;
    LocalDb db;
    LogCapture log{DEBUG_VERBOSE};
    Switch sw{db, "sw1"};
    harness::ServiceSettings settings{store, store, pg.conf()};
};

/* ---- files that come or change after their day was backed up ---- */

enum class Change { Late, Grown, LateIntoPurgedDay };

struct ChangeCase {
    const char *name;
    DataType type;
    Change change;
};

void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

class AfterTheBackup : public DailyCycle, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(AfterTheBackup, EveryFileLeavesOnlyInsideTheVerifiedDayArchive) {
    const ChangeCase &c = GetParam();
    const time_t day = utc(2024, 1, 19);
    retention(c.type, 2, 2, 0); /* backed-up days go after two days; nothing is compressed */
    const std::string first = minute(c.type, day + 10 * 3600);
    const std::string second = minute(c.type, day + 10 * 3600 + 60);
    cycle(utc(2024, 1, 20, 3));
    ASSERT_TRUE(exists(remote_day(c.type, day))) << log.text();
    ASSERT_TRUE(exists(second));

    time_t next = utc(2024, 1, 22, 3);
    std::string late;
    switch (c.change) {
    case Change::Late:
        late = minute(c.type, day + 23 * 3600 + 59 * 60);
        break;
    case Change::Grown:
        append(second, "written after the backup\n");
        break;
    case Change::LateIntoPurgedDay:
        cycle(next);
        ASSERT_FALSE(exists(first));
        late = minute(c.type, day + 23 * 3600 + 59 * 60);
        next = utc(2024, 1, 23, 3);
        break;
    }
    Contents want = local_minutes(day_dir(c.type, day));
    if (c.change == Change::LateIntoPurgedDay) {
        Contents before = archived_minutes(remote_day(c.type, day), c.type);
        want.insert(before.begin(), before.end());
    }
    ASSERT_EQ(db_reindex(), 0) << log.text(); /* as a re-index request does */

    cycle(next);
    EXPECT_EQ(archived_minutes(remote_day(c.type, day), c.type), want);
    EXPECT_EQ(harness::files_below(day_dir(c.type, day)), std::vector<std::string>{});
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files"), 0);
    EXPECT_TRUE(harness::files_below(tmp.path()).empty());
    // Nothing is sent again once the archive holds everything.
    const long sent = uploads();
    cycle(next + 86400);
    EXPECT_EQ(uploads(), sent);
}

const ChangeCase change_cases[] = {
    {"LateCdr", DATA_CDR, Change::Late},
    {"LatePcap", DATA_PCAP, Change::Late},
    {"GrownCdr", DATA_CDR, Change::Grown},
    {"GrownPcap", DATA_PCAP, Change::Grown},
    {"LateIntoPurgedCdrDay", DATA_CDR, Change::LateIntoPurgedDay},
    {"LateIntoPurgedPcapDay", DATA_PCAP, Change::LateIntoPurgedDay},
};

INSTANTIATE_TEST_SUITE_P(Files, AfterTheBackup, ::testing::ValuesIn(change_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- directories replaced by links ---- */

TEST_F(DailyCycle, ARestoreFromTheRemoteArchiveNeverWritesThroughALinkedDirectory) {
    // A day sent and purged gets a late minute file, so its remote archive is restored into
    // it before it is sent again. The directory the restore writes into was replaced by a
    // link to a root-only directory elsewhere: a CDR hour (moved to another disk), or the kept
    // directory that a PCAP minute's other version goes to. Nothing is made there and the link
    // is reported; the new remote archive carries what lies behind the CDR hour's link from
    // the old one, the PCAP minute's archived version goes to the next free kept path past the
    // link, so the new archive holds every version the old one held, and the late file.
    const time_t day = utc(2024, 1, 19), ten = day + 10 * 3600;
    for (DataType type : {DATA_CDR, DATA_PCAP}) {
        SCOPED_TRACE(data_types[type]);
        TempDir target;
        harness::write_file(target / "drop-in.conf", "root's own\n");
        retention(type, 2, 2, 0);
        minute(type, ten);
        cycle(utc(2024, 1, 20, 3));
        cycle(utc(2024, 1, 22, 3));
        ASSERT_FALSE(exists(minute_at(type, ten))) << log.text();
        Contents want = archived_versions(remote_day(type, day), type);
        std::string link;
        if (type == DATA_CDR) {
            link = harness::cdr_hour_dir(sw.tree.cdr_dir(), ten);
            fs::remove_all(link);
            fs::create_directories(fs::path(link).parent_path());
            fs::create_directory_symlink(target.path(), link);
            const std::string late = minute(type, day + 23 * 3600 + 59 * 60);
            want[base_name(late)] = harness::read_file(late);
        } else {
            fs::create_directories(day_dir(type, day));
            harness::write_file(minute_at(type, ten), "another version\n");
            link = day_dir(type, day) + "/kept-1";
            fs::create_directory_symlink(target.path(), link);
            const std::string name = base_name(minute_at(type, ten));
            want["kept-2/" + name] = want[name];
            want[name] = "another version\n";
        }
        const auto before = harness::snapshot(target.path());
        const long sent = uploads();
        cycle(utc(2024, 1, 23, 3));
        EXPECT_EQ(harness::snapshot(target.path()), before) << log.text();
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(log.contains("WARNING: Tree") && log.contains("'" + link + "'")) << log.text();
        EXPECT_EQ(uploads(), sent + 1) << log.text();
        EXPECT_EQ(archived_versions(remote_day(type, day), type), want) << log.text();
        // Once sent, the day is not sent again; what lies behind the link stays held.
        cycle(utc(2024, 1, 24, 3));
        EXPECT_EQ(uploads(), sent + 1) << log.text();
        EXPECT_EQ(archived_versions(remote_day(type, day), type), want) << log.text();
        EXPECT_EQ(harness::snapshot(target.path()), before) << log.text();
        fs::remove(link);
        log.clear();
    }
}

/* Puts an archive holding `entries` in place of the remote archive's copy at path. */
void put_substitute(const char *path, const std::vector<std::pair<std::string, std::string>> &entries) {
    const std::string tmp = std::string(path) + ".substitute";
    harness::write_tar_gz(tmp, entries);
    fs::rename(tmp, path);
}

TEST_F(DailyCycle, ADataDirectoryLinkedElsewhereIsFollowedOnlyWhenRootOwnsTheLink) {
    // After registration the switch's account replaces both data directories by links to
    // another tree: no pass follows them (nothing there is indexed, sent, compressed, restored
    // or removed) and an ERROR names each link. A link root made, after registration or
    // before it (the operator moving the data to another disk), is followed.
    const time_t day = utc(2024, 1, 19);
    for (DataType type : {DATA_CDR, DATA_PCAP})
        retention(type, 1, 3, 0); /* compressed after a day, purged after three */
    TempDir other, moved;
    const harness::DataTree elsewhere(other / "cdr", other / "pcap");
    const harness::DataTree operators(moved / "cdr", moved / "pcap");
    for (const harness::DataTree *tree : {&elsewhere, &operators}) {
        tree->cdr_minutes(utc(2024, 1, 10, 10), utc(2024, 1, 10, 10, 2));
        tree->pcap_minutes(utc(2024, 1, 10, 10), utc(2024, 1, 10, 10, 2));
        tree->cdr_minute(day + 10 * 3600);
        tree->pcap_minute(day + 10 * 3600);
    }
    const std::string dirs[2] = {sw.tree.cdr_dir(), sw.tree.pcap_dir()};
    const std::string targets[2] = {elsewhere.cdr_dir(), elsewhere.pcap_dir()};
    for (int i = 0; i < 2; i++) {
        fs::remove_all(dirs[i]);
        fs::create_directory_symlink(targets[i], dirs[i]);
        ASSERT_EQ(lchown(dirs[i].c_str(), 4242, 4242), 0);
    }
    const auto before = harness::snapshot(other.path());
    db_reindex();
    db_cleanup(utc(2024, 1, 20, 3));
    db_backup(utc(2024, 1, 20, 3));
    db_cleanup(utc(2024, 1, 20, 3));
    EXPECT_EQ(harness::snapshot(other.path()), before) << log.text();
    for (int i = 0; i < 2; i++)
        EXPECT_TRUE(log.contains("ERROR") && log.contains("directory '" + dirs[i] + "' of switch 'sw1' alone: its path "
                                                            "goes through symbolic link '" + dirs[i] + "'"))
            << log.text();
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files"), 0);
    EXPECT_EQ(uploads(), 0);

    // Root's links: the one that replaced the directory, and one registered as it is.
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(lchown(dirs[i].c_str(), 0, 0), 0);
    TempDir place;
    fs::create_directory_symlink(moved.path(), place / "moved");
    db.add_switch("sw2", place / "moved/cdr", place / "moved/pcap");
    cycle(utc(2024, 1, 20, 3));
    for (const char *name : {"sw1", "sw2"}) {
        EXPECT_TRUE(exists(area.local(harness::remote_cdr_day(name, day)))) << name << log.text();
        EXPECT_TRUE(exists(area.local(harness::remote_pcap_day(name, day)))) << name << log.text();
    }
}

TEST_F(DailyCycle, ASubstituteForTheCopyOfARemoteArchiveIsNeverTakenForIt) {
    // A day whose record of what its remote archive holds was lost gets a late minute: its
    // remote archive is downloaded and compared with the day. Someone puts an archive that
    // holds every local file, the late one included, in place of the copy: the day is still
    // sent, since the real remote archive lacks the late minute.
    free(settings.get()->tempdir);
    settings.get()->tempdir = nullptr; /* the copy lies beside the data */
    const time_t day = utc(2024, 1, 17);
    retention(DATA_CDR, 30, 30, 0);
    minute(DATA_CDR, day + 3600);
    cycle(utc(2024, 1, 18, 3));
    ASSERT_EQ(uploads(), 1) << log.text();
    const std::string late = minute(DATA_CDR, day + 5 * 3600);
    db.exec("DELETE FROM archived_files");
    std::vector<std::pair<std::string, std::string>> substitute_entries;
    for (const std::string &path : harness::files_below(day_dir(DATA_CDR, day)))
        substitute_entries.emplace_back(path.substr(harness::cdr_day_dir(sw.tree.cdr_dir(), day).size() - 2),
                                        harness::read_file(path));
    log.clear();
    {
        harness::AtPoint point(TEST_POINT_REMOTE_COPY,
                               [&](const test_point_at &at) { put_substitute(at.path, substitute_entries); });
        cycle(utc(2024, 1, 19, 3));
    }
    EXPECT_FALSE(log.contains("holds every local cdr file of its day as it is")) << log.text();
    EXPECT_EQ(uploads(), 1) << log.text();
    EXPECT_EQ(archived_minutes(remote_day(DATA_CDR, day), DATA_CDR), local_minutes(day_dir(DATA_CDR, day)));
    EXPECT_EQ(archived_minutes(remote_day(DATA_CDR, day), DATA_CDR).count(base_name(late)), 1u);
}

/* ---- names planted in the switch's directories ---- */

TEST_F(DailyCycle, ALinkUnderTheNameOfARemoteArchivesCopyIsNeverWrittenThrough) {
    // A day purged after its backup gets a late file: before it is sent again its remote
    // archive is copied beside the data (no temporary directory). A link planted under the
    // name that copy had leads to a file elsewhere, which stays as it was; the day is sent.
    free(settings.get()->tempdir);
    settings.get()->tempdir = nullptr;
    TempDir elsewhere;
    const time_t day = utc(2024, 1, 19);
    for (DataType type : {DATA_CDR, DATA_PCAP}) {
        SCOPED_TRACE(data_types[type]);
        retention(type, 2, 2, 0);
        const std::string first = minute(type, day + 10 * 3600);
        const Contents first_content = local_minutes(day_dir(type, day));
        cycle(utc(2024, 1, 20, 3));
        cycle(utc(2024, 1, 22, 3));
        ASSERT_FALSE(exists(first)) << log.text();
        const std::string late = minute(type, day + 23 * 3600 + 59 * 60);
        Contents want = local_minutes(day_dir(type, day));
        want.insert(first_content.begin(), first_content.end());

        const std::string victim = elsewhere / (std::string("victim-") + data_types[type]);
        harness::write_file(victim, "not the daemon's\n");
        const std::string link = type == DATA_CDR ? sw.tree.cdr_dir() + "/temp_sw1_20240119_remote.tar.gz"
                                                  : sw.tree.pcap_dir() + "/temp_sw1_20240119_remote.tar";
        fs::create_symlink(victim, link);
        log.clear();
        ASSERT_EQ(db_reindex(), 0) << log.text();
        cycle(utc(2024, 1, 23, 3));

        EXPECT_TRUE(log.contains("Restoring the files of remote archive '" + remote_rel(type, day) + "'"))
            << log.text();
        EXPECT_EQ(harness::read_file(victim), "not the daemon's\n");
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), victim);
        EXPECT_EQ(archived_minutes(remote_day(type, day), type), want);
        EXPECT_EQ(harness::files_below(day_dir(type, day)), std::vector<std::string>{});
        fs::remove(link);
    }
}

TEST_F(DailyCycle, TheCopyOfARemoteArchiveBesideTheDataNeverHasAName) {
    // Without a temporary directory the copy of a remote archive lies beside the data, in a
    // directory the switch's account writes: it never has a name there that the account could
    // rename away (root's copy left in its tree), not even where the file system refuses
    // unnamed files.
    free(settings.get()->tempdir);
    settings.get()->tempdir = nullptr;
    const time_t day = utc(2024, 1, 19);
    for (DataType type : {DATA_CDR, DATA_PCAP}) {
        SCOPED_TRACE(data_types[type]);
        retention(type, 2, 2, 0);
        minute(type, day + 10 * 3600);
        cycle(utc(2024, 1, 20, 3));
        cycle(utc(2024, 1, 22, 3));
        Contents want = archived_minutes(remote_day(type, day), type);
        ASSERT_FALSE(want.empty()) << log.text();
        const std::string late = minute(type, day + 23 * 3600 + 59 * 60);
        want[base_name(late)] = harness::read_file(late);
        const std::string root = type == DATA_CDR ? sw.tree.cdr_dir() : sw.tree.pcap_dir();
        log.clear();
        ASSERT_EQ(db_reindex(), 0) << log.text();
        {
            harness::CreatedNames created(root);
            harness::UnnamedFilesRefused refused;
            ASSERT_EQ(db_backup(utc(2024, 1, 23, 3)), 0) << log.text();
            for (const std::string &name : created.names())
                EXPECT_EQ(name.find("_remote"), std::string::npos) << name;
        }
        EXPECT_TRUE(log.contains("Restoring the files of remote archive '" + remote_rel(type, day) + "'"))
            << log.text();
        EXPECT_EQ(archived_minutes(remote_day(type, day), type), want) << log.text();
        for (const std::string &path : harness::files_below(root))
            EXPECT_EQ(path.find("_remote"), std::string::npos) << path;
    }
}

TEST_F(DailyCycle, ALocalDayArchiveLeftAloneBesideRawMinutesHoldsBackNoneOfThem) {
    // The switch's account puts a CDR day archive of its own beside a day of raw minutes: a
    // small archive whose entries say they hold 128 MiB each, or a name truncated to 64 MiB of
    // holes. The archive is left alone (read no further than its bound, restored into the day
    // by no step); the day is sent with the raw minutes it holds, once, without an error, and
    // the minutes stay raw beside it.
    const struct {
        const char *what;
        std::function<void(time_t, const std::string &)> write;
        const char *said;
    } cases[] = {
        {"entries past its bound",
         [](time_t day, const std::string &archive) {
             std::vector<std::pair<std::string, long long>> entries;
             for (int m = 1; m <= 2; m++)
                 entries.emplace_back(harness::cdr_minute_path("", day + 10 * 3600 + 60 * m).substr(9),
                                      128LL << 20); /* "DD/HH/<minute>" */
             harness::write_sparse_tar_gz(archive, entries);
         },
         "reading it would cost more than"},
        {"an entry of holes within its bound, named as the raw minute",
         [](time_t day, const std::string &archive) {
             harness::write_sparse_tar_gz(
                 archive, {{harness::cdr_minute_path("", day + 10 * 3600).substr(9), 24LL << 20}});
         },
         "would be a minute file left alone: of its"},
        {"64 MiB of holes",
         [](time_t, const std::string &archive) {
             harness::write_file(archive, "");
             ASSERT_EQ(truncate(archive.c_str(), 64LL << 20), 0);
         },
         "of its"},
    };
    retention(DATA_CDR, 1, 30, 0);
    time_t day = utc(2024, 1, 10);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        day += 5 * 86400;
        const std::string raw = minute(DATA_CDR, day + 10 * 3600);
        const std::string held = harness::read_file(raw);
        const std::string archive = cdr_day_archive_path(sw.tree.cdr_dir(), day);
        c.write(day, archive);
        const std::string kept = harness::read_file(archive);
        const long before = uploads();
        for (time_t now : {day + 86400 + 3 * 3600, day + 2 * 86400 + 3 * 3600}) {
            ASSERT_EQ(db_reindex(), 0) << log.text();
            ASSERT_EQ(db_backup(now), 0) << log.text();
            ASSERT_EQ(db_cleanup(now), 0) << log.text();
        }
        EXPECT_EQ(uploads(), before + 1) << log.text();
        EXPECT_EQ(archived_minutes(remote_day(DATA_CDR, day), DATA_CDR), (Contents{{base_name(raw), held}}))
            << log.text();
        EXPECT_EQ(harness::files_below(day_dir(DATA_CDR, day)), std::vector<std::string>{raw}) << log.text();
        EXPECT_EQ(harness::read_file(archive), kept);
        EXPECT_TRUE(log.contains("Left CDR day archive '" + archive + "' alone: ")) << log.text();
        EXPECT_TRUE(log.contains(c.said)) << log.text();
        EXPECT_FALSE(log.contains("stays due")) << log.text();
        EXPECT_FALSE(log.contains("ERROR")) << log.text();
        log.clear();
    }
}

TEST_F(DailyCycle, ALocalDayArchiveOfMinutesOfHolesAloneInItsDayIsNeitherSentNorHeldDue) {
    // A day the switch's account holds only as a CDR day archive of its own whose entries, within
    // its bound, are minutes of holes: nothing of it is sent, restored or removed, and no cycle
    // reports an error for it.
    retention(DATA_CDR, 1, 30, 0);
    const time_t day = utc(2024, 1, 20);
    const std::string archive = cdr_day_archive_path(sw.tree.cdr_dir(), day);
    harness::write_sparse_tar_gz(archive, {{harness::cdr_minute_path("", day + 10 * 3600).substr(9), 24LL << 20}});
    const std::string kept = harness::read_file(archive);
    const long before = uploads();
    for (time_t now : {day + 86400 + 3 * 3600, day + 2 * 86400 + 3 * 3600})
        cycle(now);
    EXPECT_EQ(uploads(), before) << log.text();
    EXPECT_FALSE(fs::exists(remote_day(DATA_CDR, day))) << log.text();
    EXPECT_EQ(harness::read_file(archive), kept);
    EXPECT_FALSE(fs::exists(day_dir(DATA_CDR, day))) << log.text();
    EXPECT_TRUE(log.contains("Left CDR day archive '" + archive + "' alone: its entry ")) << log.text();
    EXPECT_FALSE(log.contains("ERROR")) << log.text();
}

/* ---- days compressed after their backup ---- */

class CompressedAfterTheBackup : public DailyCycle, public ::testing::WithParamInterface<DataType> {};

TEST_P(CompressedAfterTheBackup, IsNotSentAgainAndGoesAtItsTime) {
    const DataType type = GetParam();
    const time_t day = utc(2024, 1, 17);
    retention(type, 1, 3, 0);
    for (int m = 0; m < 3; m++)
        minute(type, day + 3600 + m * 60);
    const Contents want = local_minutes(day_dir(type, day));
    cycle(utc(2024, 1, 18, 3));
    ASSERT_EQ(uploads(), 1) << log.text();

    cycle(utc(2024, 1, 19, 3)); /* the day is compressed: its archive holds the same files */
    EXPECT_TRUE(log.contains(type == DATA_CDR ? "Compressing outdated CDR directory" : "Compressing outdated PCAP file"));
    EXPECT_EQ(uploads(), 1) << log.text();
    EXPECT_GT(db.number("SELECT count(*) FROM local_files WHERE compressed"), 0);

    cycle(utc(2024, 1, 21, 3));
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files"), 0);
    EXPECT_EQ(archived_minutes(remote_day(type, day), type), want);
}

INSTANTIATE_TEST_SUITE_P(Types, CompressedAfterTheBackup, ::testing::Values(DATA_CDR, DATA_PCAP),
                         [](const auto &info) { return info.param == DATA_CDR ? "Cdr" : "Pcap"; });

/* ---- the end of a day ---- */

TEST_F(DailyCycle, ADayIsSentOnlyOnceItsLastMinuteFileCanBeComplete) {
    const time_t day = utc(2024, 1, 19);
    for (int m = 0; m < 59; m++)
        sw.tree.cdr_minute(day + 23 * 3600 + m * 60);
    // A backup of the switch just after midnight, while 23:59 is still being written.
    ASSERT_EQ(db_reindex(), 0);
    struct switch_conf swi = sw.conf();
    ASSERT_EQ(backup_switch(&swi, DATA_CDR, utc(2024, 1, 20, 0, 0, 20)), 0);
    EXPECT_FALSE(exists(remote_day(DATA_CDR, day)));
    const std::string last = sw.tree.cdr_minute(day + 23 * 3600 + 59 * 60);
    // The hourly backup holds the last hour whole and stays while the day has no archive.
    ASSERT_EQ(db_hourly_cdr_backup(utc(2024, 1, 20, 0, 5)), 0) << log.text();
    const std::string hour = area.local(harness::remote_cdr_hour(sw.name, day + 23 * 3600));
    ASSERT_TRUE(exists(hour));
    EXPECT_EQ(archived_minutes(hour, DATA_CDR).count(base_name(last)), 1u);

    cycle(utc(2024, 1, 20, 3));
    EXPECT_EQ(archived_minutes(remote_day(DATA_CDR, day), DATA_CDR), local_minutes(day_dir(DATA_CDR, day)));
    ASSERT_EQ(db_hourly_cdr_backup(utc(2024, 1, 20, 4, 5)), 0);
    EXPECT_FALSE(exists(hour));
}

TEST_F(DailyCycle, HourlyBackupsStayUntilTheDayArchiveHoldsEveryLocalFile) {
    const time_t day = utc(2024, 1, 19);
    struct switch_conf swi = sw.conf();
    sw.tree.cdr_minute(day + 10 * 3600);
    cycle(utc(2024, 1, 20, 3));
    ASSERT_TRUE(exists(remote_day(DATA_CDR, day)));
    // A file restored into the hour after the day was sent, and an hourly backup of it.
    const std::string late = sw.tree.cdr_minute(day + 10 * 3600 + 30 * 60);
    ASSERT_EQ(db_create_temp_backup(&swi, day + 10 * 3600), 0) << log.text();
    const std::string hour = area.local(harness::remote_cdr_hour(sw.name, day + 10 * 3600));
    ASSERT_TRUE(exists(hour));
    ASSERT_EQ(db_reindex(), 0);

    ASSERT_EQ(db_hourly_cdr_backup(utc(2024, 1, 20, 5, 5)), 0) << log.text();
    EXPECT_TRUE(exists(hour));
    EXPECT_EQ(db.number("SELECT count(*) FROM backup_files"), 1);

    cycle(utc(2024, 1, 21, 3));
    EXPECT_EQ(archived_minutes(remote_day(DATA_CDR, day), DATA_CDR).count(base_name(late)), 1u);
    ASSERT_EQ(db_hourly_cdr_backup(utc(2024, 1, 21, 5, 5)), 0);
    EXPECT_FALSE(exists(hour));
    EXPECT_EQ(db.number("SELECT count(*) FROM backup_files"), 0);
}

/* ---- a remote pair an interrupted upload left aside ---- */

struct AsideCase {
    const char *name;
    DataType type;
    bool purged; /* the day's local files went before the pair was found aside */
};

void PrintTo(const AsideCase &c, std::ostream *os) { *os << c.name; }

class LeftAside : public DailyCycle, public ::testing::WithParamInterface<AsideCase> {};

TEST_P(LeftAside, IsPutBackAndIndexedWithoutBeingSentAgain) {
    const AsideCase &c = GetParam();
    const time_t day = utc(2024, 1, 19);
    retention(c.type, 2, 2, 0);
    minute(c.type, day + 10 * 3600);
    minute(c.type, day + 10 * 3600 + 60);
    cycle(utc(2024, 1, 20, 3));
    time_t next = utc(2024, 1, 21, 3);
    if (c.purged) {
        cycle(utc(2024, 1, 22, 3));
        ASSERT_TRUE(harness::files_below(day_dir(c.type, day)).empty());
        next = utc(2024, 1, 23, 3);
    }
    const std::string rel = remote_rel(c.type, day), object = area.local(rel);
    const Contents want = archived_minutes(object, c.type);
    ASSERT_FALSE(want.empty()) << log.text();
    // The swap of a re-upload ended after moving the former pair aside.
    fs::rename(object, object + ".old");
    fs::rename(object + ".md5.txt", object + ".old.md5.txt");
    const long sent = uploads();

    ASSERT_EQ(db_reindex(), 0) << log.text();
    EXPECT_TRUE(log.contains("where an interrupted upload had left it")) << log.text();
    EXPECT_EQ(db.number("SELECT count(*) FROM remote_files WHERE path = '" + rel + "'"), 1);
    EXPECT_EQ(db.number("SELECT count(*) FROM data_index WHERE has_backup"), 1);

    cycle(next);
    cycle(next + 86400);
    EXPECT_EQ(uploads(), sent) << log.text();
    EXPECT_EQ(area.files(), (std::vector<std::string>{rel, rel + ".md5.txt"}));
    EXPECT_EQ(archived_minutes(object, c.type), want);
    EXPECT_EQ(harness::read_file(object + ".md5.txt"), harness::md5_of(harness::read_file(object)));
    EXPECT_EQ(db.number("SELECT count(*) FROM remote_files WHERE path = '" + rel + "'"), 1);
}

const AsideCase aside_cases[] = {
    {"PurgedCdrDay", DATA_CDR, true},
    {"PurgedPcapDay", DATA_PCAP, true},
    {"LocalCdrDay", DATA_CDR, false},
    {"LocalPcapDay", DATA_PCAP, false},
};

INSTANTIATE_TEST_SUITE_P(Days, LeftAside, ::testing::ValuesIn(aside_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- remote archives deleted by hand ---- */

enum class Gone { Archive, ArchiveAndCompanion, MonthDirectory };

struct GoneCase {
    const char *name;
    DataType type;
    Gone gone;
};

void PrintTo(const GoneCase &c, std::ostream *os) { *os << c.name; }

class DeletedByHand : public DailyCycle, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(DeletedByHand, TheRemotePurgeTakesItAsDeletedAndGoesOn) {
    const GoneCase &c = GetParam();
    // Each day in its own month; the first two are past the remote retention.
    const time_t gone = utc(2023, 10, 1), old = utc(2023, 11, 1), recent = utc(2024, 1, 10);
    retention(c.type, 400, 400, 0);
    for (time_t d : {gone, old, recent})
        minute(c.type, d + 3600);
    cycle(utc(2024, 1, 11, 3));
    for (time_t d : {gone, old, recent})
        ASSERT_TRUE(exists(remote_day(c.type, d))) << log.text();
    retention(c.type, 400, 400, 30);
    const time_t now = utc(2024, 1, 20, 3);
    ASSERT_EQ(db_reindex(), 0) << log.text();

    // Deleted by hand after the re-index saw it.
    const std::string object = remote_day(c.type, gone);
    switch (c.gone) {
    case Gone::Archive:
        fs::remove(object);
        break;
    case Gone::ArchiveAndCompanion:
        fs::remove(object);
        fs::remove(object + ".md5.txt");
        break;
    case Gone::MonthDirectory:
        fs::remove_all(fs::path(object).parent_path());
        break;
    }
    log.clear();
    EXPECT_EQ(db_cleanup(now), 0) << log.text();
    EXPECT_FALSE(log.contains("cleanup failed for switch")) << log.text();
    EXPECT_FALSE(log.contains("Couldn't remove outdated remote")) << log.text();
    for (time_t d : {gone, old})
        EXPECT_EQ(db.number("SELECT count(*) FROM remote_files WHERE path = '" + remote_rel(c.type, d) + "'"), 0);
    EXPECT_EQ(db.number("SELECT count(*) FROM remote_files"), 1);
    const std::string kept = remote_rel(c.type, recent);
    EXPECT_EQ(area.files(), (std::vector<std::string>{kept, kept + ".md5.txt"}));

    // The rest of the cycle sends nothing again.
    const long sent = uploads();
    ASSERT_EQ(db_backup(now), 0) << log.text();
    ASSERT_EQ(db_cleanup(now), 0) << log.text();
    EXPECT_EQ(uploads(), sent);
    EXPECT_EQ(area.files(), (std::vector<std::string>{kept, kept + ".md5.txt"}));
}

const GoneCase gone_cases[] = {
    {"CdrArchive", DATA_CDR, Gone::Archive},
    {"CdrArchiveAndCompanion", DATA_CDR, Gone::ArchiveAndCompanion},
    {"PcapMonthDirectory", DATA_PCAP, Gone::MonthDirectory},
};

INSTANTIATE_TEST_SUITE_P(Archives, DeletedByHand, ::testing::ValuesIn(gone_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- a day that keeps failing ---- */

TEST_F(DailyCycle, ADayThatKeepsFailingHoldsBackNoOtherDayOrType) {
    // The CDR archive of 2024-01-06 cannot be built (the day is larger than this process may
    // write); for the PCAP day 2023-12-31 the storage cannot tell whether an archive stands at
    // its path (a file stands where its month's remote directory belongs, which cannot be
    // listed), so it is not sent.
    const time_t cdr_days[] = {utc(2024, 1, 5), utc(2024, 1, 6), utc(2024, 1, 7)};
    const time_t pcap_days[] = {utc(2024, 1, 5), utc(2023, 12, 31), utc(2024, 1, 7)};
    for (DataType type : {DATA_CDR, DATA_PCAP}) {
        retention(type, 10, 10, 0);
        for (time_t d : type == DATA_CDR ? cdr_days : pcap_days)
            minute(type, d + 3600);
    }
    harness::write_file(harness::cdr_minute_path(sw.tree.cdr_dir(), cdr_days[1] + 3600),
                        harness::incompressible(2 << 20));
    area.make_dir("sw1/2023");
    harness::write_file(area.local("sw1/2023/12"), "in the way");

    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        log.clear();
        {
            harness::FileSizeLimit limit(1 << 20);
            cycle(utc(2024, 1, 20, 3));
        }
        EXPECT_TRUE(log.contains("ERROR: Quillo (backup_switch() src/quillo/quillo.cpp"));
        EXPECT_TRUE(log.contains(") - Couldn't back up the cdr day 2024-01-06 of switch 'sw1' (uuid-sw1): its archive "
                                 "could not be built; it stays due"))
            << log.text();
        EXPECT_TRUE(log.contains(") - Couldn't back up the pcap day 2023-12-31 of switch 'sw1' (uuid-sw1): whether a "
                                 "remote archive stands at its path could not be learned; it stays due"))
            << log.text();
        for (DataType type : {DATA_CDR, DATA_PCAP}) {
            const time_t *days = type == DATA_CDR ? cdr_days : pcap_days;
            SCOPED_TRACE(data_types[type]);
            EXPECT_TRUE(exists(remote_day(type, days[0])));
            EXPECT_TRUE(exists(remote_day(type, days[2])));
            EXPECT_TRUE(harness::files_below(day_dir(type, days[0])).empty());
            EXPECT_TRUE(harness::files_below(day_dir(type, days[2])).empty());
            EXPECT_EQ(harness::files_below(day_dir(type, days[1])).size(), 1u);
        }
    }
    EXPECT_EQ(db.number("SELECT count(*) FROM data_index WHERE has_backup = false"), 2);
}

/* ---- just after midnight ---- */

TEST_F(DailyCycle, JustAfterMidnightTheBackupWaitsForTheDayBefore) {
    const time_t day = utc(2024, 1, 19);
    for (DataType type : {DATA_CDR, DATA_PCAP})
        minute(type, day + 23 * 3600 + 59 * 60);
    ASSERT_EQ(db_reindex(), 0) << log.text();
    // Two seconds before the day before has been over for five minutes.
    ASSERT_EQ(db_backup(utc(2024, 1, 20, 0, 4, 58)), 0) << log.text();
    EXPECT_TRUE(log.contains("Waiting 2 seconds until the day before has been over for 5 minutes")) << log.text();
    for (DataType type : {DATA_CDR, DATA_PCAP})
        EXPECT_EQ(archived_minutes(remote_day(type, day), type), local_minutes(day_dir(type, day))) << log.text();
}

/* ---- what is not a regular file ---- */

class ALink : public DailyCycle, public ::testing::WithParamInterface<DataType> {};

TEST_P(ALink, NamedLikeAMinuteFileIsLeftAloneAndHoldsBackNoDay) {
    const DataType type = GetParam();
    const time_t day = utc(2024, 1, 17);
    retention(type, 1, 3, 0); /* sent, then compressed, then purged */
    minute(type, day + 3600);
    minute(type, day + 3600 + 60);
    const Contents want = local_minutes(day_dir(type, day));
    TempDir elsewhere;
    const std::string target = elsewhere / "not-ours";
    harness::write_file(target, "not ours\n");
    const std::string link = type == DATA_CDR ? harness::cdr_minute_path(sw.tree.cdr_dir(), day + 3600 + 120)
                                              : harness::pcap_minute_path(sw.tree.pcap_dir(), day + 3600 + 120);
    fs::create_symlink(target, link);
    const auto written = fs::last_write_time(target);

    for (time_t now : {utc(2024, 1, 18, 3), utc(2024, 1, 19, 3), utc(2024, 1, 21, 3), utc(2024, 1, 22, 3)})
        cycle(now);
    EXPECT_EQ(uploads(), 1) << log.text();
    EXPECT_FALSE(log.contains("ERROR")) << log.text();
    EXPECT_TRUE(log.contains("WARNING")) << log.text();
    EXPECT_TRUE(log.contains("are named like " + std::string(data_types[type]) +
                             " data files but are no regular files (never archived, followed or deleted), such as '" +
                             link + "'"));
    EXPECT_EQ(archived_minutes(remote_day(type, day), type), want);
    // The link stays as the only entry of its day, and its target as it was.
    EXPECT_EQ(harness::files_below(day_dir(type, day)), std::vector<std::string>{link});
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(harness::read_file(target), "not ours\n");
    EXPECT_EQ(fs::last_write_time(target), written);
    EXPECT_EQ(harness::files_below(elsewhere.path()), std::vector<std::string>{target});
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files"), 0);
}

INSTANTIATE_TEST_SUITE_P(Types, ALink, ::testing::Values(DATA_CDR, DATA_PCAP),
                         [](const auto &info) { return info.param == DATA_CDR ? "Cdr" : "Pcap"; });

/* ---- versions of a minute ---- */

struct VersionCase {
    const char *name;
    DataType type;
    bool grown; /* the minute comes back as it was, then more; otherwise with other content */
};

void PrintTo(const VersionCase &c, std::ostream *os) { *os << c.name; }

class ComesBackAfterThePurge : public DailyCycle, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ComesBackAfterThePurge, EveryVersionIsSentAndLeavesWithItsDay) {
    const VersionCase &c = GetParam();
    const time_t day = utc(2024, 1, 19), t = day + 10 * 3600 + 60;
    retention(c.type, 2, 2, 0); /* backed-up days go after two days; nothing is compressed */
    minute(c.type, day + 10 * 3600);
    const std::string path = minute(c.type, t);
    const std::string name = base_name(path), first = harness::read_file(path);
    cycle(utc(2024, 1, 20, 3));
    cycle(utc(2024, 1, 22, 3));
    ASSERT_TRUE(harness::files_below(day_dir(c.type, day)).empty()) << log.text();
    Contents want = archived_versions(remote_day(c.type, day), c.type);
    ASSERT_EQ(want.size(), 2u) << log.text();

    // The minute is written again after its day left the disk.
    const std::string again = c.grown ? first + "written after the purge\n" : "written again\n";
    harness::write_file(path, again);
    want[name] = again;
    if (!c.grown)
        want["kept-1/" + name] = first;
    log.clear();
    cycle(utc(2024, 1, 23, 3));
    EXPECT_EQ(archived_versions(remote_day(c.type, day), c.type), want) << log.text();
    EXPECT_EQ(log.contains("differs from its copy in day archive"), !c.grown) << log.text();
    // Every version left the disk with the day, as the archive holds them.
    EXPECT_EQ(harness::files_below(day_dir(c.type, day)), std::vector<std::string>{});
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files"), 0);
    EXPECT_TRUE(harness::files_below(tmp.path()).empty());
    const long sent = uploads();
    cycle(utc(2024, 1, 24, 3));
    EXPECT_EQ(uploads(), sent);
}

const VersionCase version_cases[] = {
    {"RewrittenCdr", DATA_CDR, false},
    {"RewrittenPcap", DATA_PCAP, false},
    {"GrownCdr", DATA_CDR, true},
    {"GrownPcap", DATA_PCAP, true},
};

INSTANTIATE_TEST_SUITE_P(Minutes, ComesBackAfterThePurge, ::testing::ValuesIn(version_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* A minute rewritten with other content while its day, already sent, is still local: raw, or
 * compressed locally; or rewritten in place with the same size and its modification time set
 * back (as `cp -p`, `rsync -t` or `touch -r` leave it). */
struct LocalVersionCase {
    const char *name;
    DataType type;
    bool compressed;
    bool same_size_and_mtime = false;
};

void PrintTo(const LocalVersionCase &c, std::ostream *os) { *os << c.name; }

class RewrittenWhileLocal : public DailyCycle, public ::testing::WithParamInterface<LocalVersionCase> {};

TEST_P(RewrittenWhileLocal, TheRemoteArchiveKeepsTheFirstVersionToo) {
    const LocalVersionCase &c = GetParam();
    const time_t day = utc(2024, 1, 19), t = day + 10 * 3600 + 60;
    retention(c.type, c.compressed ? 1 : 5, 5, 0); /* the day stays local for 5 days */
    minute(c.type, day + 10 * 3600);
    const std::string path = minute(c.type, t);
    const std::string name = base_name(path), first = harness::read_file(path);
    cycle(utc(2024, 1, 20, 3));
    if (c.compressed)
        cycle(utc(2024, 1, 21, 3));
    ASSERT_EQ(uploads(), 1) << log.text();
    ASSERT_EQ(db.number("SELECT count(*) FROM local_files WHERE compressed") > 0, c.compressed) << log.text();
    const Contents before = archived_versions(remote_day(c.type, day), c.type);
    ASSERT_EQ(before.size(), 2u) << log.text();
    /* Every version of the minute that the remote archive holds, at its path or kept beside. */
    const auto versions = [&] {
        std::multiset<std::string> out;
        for (const auto &[entry, content] : archived_versions(remote_day(c.type, day), c.type))
            if (entry == name || (entry.rfind("kept-", 0) == 0 && base_name(entry) == name))
                out.insert(content);
        return out;
    };

    // The switch writes the minute again, with other content.
    fs::create_directories(fs::path(path).parent_path());
    std::string again = "written again\n";
    if (c.same_size_and_mtime) {
        struct stat was;
        ASSERT_EQ(stat(path.c_str(), &was), 0);
        again = first;
        again[again.size() / 2] ^= 1;
        harness::write_file(path, again);
        const struct timespec times[2] = {was.st_atim, was.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    } else {
        harness::write_file(path, again);
    }
    const std::multiset<std::string> both = {first, again};
    cycle(utc(2024, 1, 22, 3));
    EXPECT_EQ(versions(), both) << log.text();
    // Both versions leave the disk with their day, and only then.
    cycle(utc(2024, 1, 26, 3));
    EXPECT_EQ(versions(), both) << log.text();
    EXPECT_EQ(archived_versions(remote_day(c.type, day), c.type).size(), 3u) << log.text();
    EXPECT_EQ(harness::files_below(day_dir(c.type, day)), std::vector<std::string>{});
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files"), 0);
}

const LocalVersionCase local_version_cases[] = {
    {"RawCdr", DATA_CDR, false},
    {"RawPcap", DATA_PCAP, false},
    {"CompressedCdr", DATA_CDR, true},
    {"CompressedPcap", DATA_PCAP, true},
    {"SameSizeAndMtimeCdr", DATA_CDR, false, true},
    {"SameSizeAndMtimePcap", DATA_PCAP, false, true},
};

INSTANTIATE_TEST_SUITE_P(Minutes, RewrittenWhileLocal, ::testing::ValuesIn(local_version_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* Every version of the minute file `name` that a remote day archive holds, at its path or
 * kept beside it. */
std::multiset<std::string> versions_held(const std::string &archive, DataType type, const std::string &name) {
    std::multiset<std::string> out;
    for (const auto &[entry, content] : archived_versions(archive, type))
        if (entry == name || (entry.rfind("kept-", 0) == 0 && base_name(entry) == name))
            out.insert(content);
    return out;
}

/* Whether a line of the log is at `level` and holds `text`. */
bool logged_at(const LogCapture &log, const std::string &level, const std::string &text) {
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);)
        if (line.find(level + ": ") != std::string::npos && line.find(text) != std::string::npos)
            return true;
    return false;
}

/* Gives a file other content of the same size and sets its modification time back: only its
 * change time shows it. */
void rewrite_keeping_size_and_time(const std::string &path) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    std::string content = harness::read_file(path);
    content.back() ^= 1;
    harness::write_file(path, content);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

/* Rewrites the minute file `path` names, once (path is emptied). */
void rewrite_before_pack(std::string &path) {
    if (path.empty())
        return;
    rewrite_keeping_size_and_time(path);
    path.clear();
}

/* When a minute of a day already sent is rewritten, in a cycle whose re-index found the day's
 * files as they were archived: after the re-index (so that only the backup can see it), after
 * the backup compared the day with its remote archive (just before it packs the day), or
 * after the re-index while the index cannot be written. */
enum class Rewrite { AfterTheReindex, BeforeThePack, WhileTheIndexIsFull };

struct RewriteCase {
    const char *name;
    DataType type;
    Rewrite when;
};

void PrintTo(const RewriteCase &c, std::ostream *os) { *os << c.name; }

class RewrittenAfterTheComparison : public DailyCycle, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(RewrittenAfterTheComparison, TheRemoteArchiveKeepsBothVersions) {
    const RewriteCase &c = GetParam();
    const bool full = c.when == Rewrite::WhileTheIndexIsFull;
    const time_t day = utc(2024, 1, 19), t = day + 10 * 3600 + 60;
    /* The day stays local for 5 days; with the index full, the clean-up compresses it. */
    retention(c.type, full ? 1 : 5, 5, 0);
    minute(c.type, day + 10 * 3600);
    const std::string path = minute(c.type, t), name = base_name(path);
    const std::string first = harness::read_file(path);
    cycle(utc(2024, 1, 20, 3));
    ASSERT_EQ(uploads(), 1) << log.text();
    const std::string sent = harness::read_file(remote_day(c.type, day));

    // A late minute makes the day due; the re-index finds the archived files as archived.
    minute(c.type, day + 23 * 3600 + 59 * 60);
    const time_t next = utc(2024, 1, 21, 3);
    ASSERT_EQ(db_reindex(), 0) << log.text();
    std::string second = "written again\n";
    /* The minute file the pack point rewrites, once. */
    std::string rewritten_before_pack;
    std::optional<harness::AtPoint> point;
    if (c.when == Rewrite::BeforeThePack) {
        second = first;
        second.back() ^= 1;
        rewritten_before_pack = path;
        point.emplace(TEST_POINT_BEFORE_PACK,
                      [&](const test_point_at &) { rewrite_before_pack(rewritten_before_pack); });
    } else {
        harness::write_file(path, second);
    }
    sqlite_set_writes_fail(full);
    EXPECT_EQ(db_cleanup(next), 0) << log.text();
    EXPECT_EQ(db_backup(next), 0) << log.text();
    sqlite_set_writes_fail(false);
    point.reset();
    EXPECT_TRUE(rewritten_before_pack.empty()) << "the hook never ran";
    if (full) {
        // Nothing is sent, nor replaced, while what changed cannot be recorded; the clean-up's
        // failed write is reported with SQLite's reason.
        EXPECT_EQ(uploads(), 1) << log.text();
        EXPECT_EQ(harness::read_file(remote_day(c.type, day)), sent);
        EXPECT_TRUE(logged_at(log, "ERROR", "database or disk is full")) << log.text();
        EXPECT_TRUE(logged_at(log, "ERROR", "Couldn't compare local")) << log.text();
        ASSERT_EQ(db_cleanup(next), 0) << log.text();
        cycle(utc(2024, 1, 22, 3));
    } else {
        ASSERT_EQ(db_cleanup(next), 0) << log.text();
    }
    EXPECT_EQ(versions_held(remote_day(c.type, day), c.type, name), (std::multiset<std::string>{first, second}))
        << log.text();
    // The day is not due any more.
    const long uploaded = uploads();
    cycle(utc(2024, 1, 23, 3));
    EXPECT_EQ(uploads(), uploaded) << log.text();
}

const RewriteCase rewrite_cases[] = {
    {"AfterTheReindexCdr", DATA_CDR, Rewrite::AfterTheReindex},
    {"AfterTheReindexPcap", DATA_PCAP, Rewrite::AfterTheReindex},
    {"BeforeThePackCdr", DATA_CDR, Rewrite::BeforeThePack},
    {"BeforeThePackPcap", DATA_PCAP, Rewrite::BeforeThePack},
    {"WhileTheIndexIsFullCdr", DATA_CDR, Rewrite::WhileTheIndexIsFull},
    {"WhileTheIndexIsFullPcap", DATA_PCAP, Rewrite::WhileTheIndexIsFull},
};

INSTANTIATE_TEST_SUITE_P(Minutes, RewrittenAfterTheComparison, ::testing::ValuesIn(rewrite_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DailyCycle, VersionsCarriedPastALinkedKeptDirectoryKeepNamesOfTheirOwn) {
    // A day whose remote archive holds a minute and its kept version: the switch's account
    // moves the kept directory aside and links an empty one in its place, then rewrites the
    // minute twice. Every version stays held under a name of its own, and the day is sent
    // each time it changed, and only then.
    const time_t day = utc(2024, 1, 19), t = day + 10 * 3600;
    for (DataType type : {DATA_CDR, DATA_PCAP}) {
        SCOPED_TRACE(data_types[type]);
        retention(type, 5, 5, 0);
        const std::string path = minute(type, t), name = base_name(path);
        std::multiset<std::string> versions = {harness::read_file(path)};
        cycle(utc(2024, 1, 20, 3));
        harness::write_file(path, "second\n");
        versions.insert("second\n");
        cycle(utc(2024, 1, 21, 3));
        ASSERT_EQ(versions_held(remote_day(type, day), type, name), versions) << log.text();
        const std::string kept = fs::path(path).parent_path() / "kept-1";
        ASSERT_TRUE(fs::is_directory(kept)) << log.text();
        TempDir aside, empty;
        fs::rename(kept, aside / "kept-1");
        fs::create_directory_symlink(empty.path(), kept);
        for (const char *content : {"third\n", "fourth\n"}) {
            SCOPED_TRACE(content);
            harness::write_file(path, content);
            versions.insert(content);
            log.clear();
            cycle(utc(2024, 1, 22, 3));
            EXPECT_EQ(uploads(), 1) << log.text();
            std::set<std::string> names;
            for (const auto &[entry, data] : harness::read_archive(remote_day(type, day)))
                EXPECT_TRUE(names.insert(entry).second) << entry << " twice\n" << log.text();
            EXPECT_EQ(versions_held(remote_day(type, day), type, name), versions) << log.text();
            EXPECT_FALSE(log.contains("ERROR")) << log.text();
        }
        log.clear();
        cycle(utc(2024, 1, 23, 3));
        EXPECT_EQ(uploads(), 0) << log.text();
        EXPECT_TRUE(fs::is_empty(empty.path()));
        fs::remove(kept);
        log.clear();
    }
}

/* The day directory a remote copy point moves aside once (emptied then), where it goes, and
 * the late minute (path and content) it puts into the new directory made in its place. */
struct MovedDay {
    std::string day, to, late_path, late_content;
};

void move_the_day_away(MovedDay &moved) {
    if (moved.day.empty())
        return;
    fs::rename(moved.day, moved.to);
    harness::write_file(moved.late_path, moved.late_content);
    moved.day.clear();
}

TEST_F(DailyCycle, ADayDirectoryReplacedDuringTheDownloadOfItsArchiveIsNeverWrittenInto) {
    // A day sent and purged gets a late minute, so its remote archive is downloaded before it
    // is sent again; meanwhile the day directory is moved out of the data directory and a new
    // one holding the late minute takes its place. Nothing is written into the moved one, and
    // the day's new remote archive holds everything the old one did, and the late minute.
    const time_t day = utc(2024, 1, 19);
    for (DataType type : {DATA_CDR, DATA_PCAP}) {
        SCOPED_TRACE(data_types[type]);
        retention(type, 2, 2, 0);
        minute(type, day + 10 * 3600);
        minute(type, day + 10 * 3600 + 60);
        cycle(utc(2024, 1, 20, 3));
        cycle(utc(2024, 1, 22, 3));
        ASSERT_TRUE(harness::files_below(day_dir(type, day)).empty()) << log.text();
        Contents want = archived_minutes(remote_day(type, day), type);
        MovedDay moved;
        moved.late_path = minute(type, day + 23 * 3600 + 59 * 60);
        moved.late_content = harness::read_file(moved.late_path);
        const std::string &late_path = moved.late_path, &moved_to = moved.to;
        want[base_name(late_path)] = moved.late_content;
        TempDir aside;
        moved.day = day_dir(type, day);
        moved.to = aside / "day";
        const long sent = uploads();
        {
            harness::AtPoint point(TEST_POINT_REMOTE_COPY, [&](const test_point_at &) { move_the_day_away(moved); });
            ASSERT_EQ(db_reindex(), 0) << log.text();
            ASSERT_EQ(db_backup(utc(2024, 1, 23, 3)), 0) << log.text();
        }
        ASSERT_TRUE(moved.day.empty()) << "the hook never ran\n" << log.text();
        const std::string late_moved = moved_to + late_path.substr(day_dir(type, day).size());
        EXPECT_EQ(harness::files_below(moved_to), std::vector<std::string>{late_moved}) << log.text();
        EXPECT_EQ(uploads(), sent + 1) << log.text();
        EXPECT_EQ(archived_minutes(remote_day(type, day), type), want) << log.text();
        log.clear();
    }
}

TEST_F(DailyCycle, AKeptVersionIsSentAndLeavesWithItsDay) {
    // A compressed PCAP minute and another version of it: the compression keeps the new one
    // beside it; both go into the day's archive and leave the disk with the day.
    const time_t day = utc(2024, 1, 17), t = day + 3600;
    retention(DATA_PCAP, 1, 3, 0);
    const std::string gz = sw.tree.pcap_minute_gz(t);
    const std::string raw = harness::pcap_minute_path(sw.tree.pcap_dir(), t), name = base_name(raw);
    harness::write_file(raw, "another version\n");
    cycle(utc(2024, 1, 18, 3));
    ASSERT_TRUE(exists(harness::pcap_day_dir(sw.tree.pcap_dir(), day) + "/kept-1/" + name + ".gz")) << log.text();
    ASSERT_EQ(db_reindex(), 0);
    EXPECT_FALSE(log.contains("that are no pcap data files")) << log.text();
    for (time_t now : {utc(2024, 1, 19, 3), utc(2024, 1, 21, 3)})
        cycle(now);
    EXPECT_EQ(archived_versions(remote_day(DATA_PCAP, day), DATA_PCAP),
              (Contents{{name, harness::pcap_minute_content(t)}, {"kept-1/" + name, "another version\n"}}));
    EXPECT_EQ(harness::files_below(day_dir(DATA_PCAP, day)), std::vector<std::string>{});
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files"), 0);
}

/* ---- days whose archived files are not known ---- */

enum class Lost { ArchivedRecord, WholeIndex };

struct LostCase {
    const char *name;
    DataType type;
    bool compressed; /* the day was compressed locally after its backup */
    Lost lost;
};

void PrintTo(const LostCase &c, std::ostream *os) { *os << c.name; }

class KnownOnlyFromTheListing : public DailyCycle, public ::testing::WithParamInterface<LostCase> {};

TEST_P(KnownOnlyFromTheListing, ADayTheStorageHoldsIsNotSentAgain) {
    const LostCase &c = GetParam();
    const time_t day = utc(2024, 1, 17);
    retention(c.type, c.compressed ? 1 : 30, 30, 0);
    for (int m = 0; m < 3; m++)
        minute(c.type, day + 3600 + m * 60);
    const Contents want = local_minutes(day_dir(c.type, day));
    cycle(utc(2024, 1, 18, 3));
    cycle(utc(2024, 1, 19, 3));
    ASSERT_EQ(uploads(), 1) << log.text();
    ASSERT_EQ(db.number("SELECT count(*) FROM local_files WHERE compressed") > 0, c.compressed);
    // One minute file left the disk by hand: the remote archive still holds it.
    if (c.type == DATA_PCAP || !c.compressed)
        fs::remove(harness::files_below(day_dir(c.type, day)).front());
    // As after the upgrade from a database without the record, or with the index lost.
    db.exec(c.lost == Lost::ArchivedRecord ? "DELETE FROM archived_files"
                                           : "DELETE FROM archived_files; DELETE FROM local_files; DELETE FROM "
                                             "remote_files; DELETE FROM data_index");
    log.clear();
    cycle(utc(2024, 1, 20, 3));
    EXPECT_EQ(uploads(), 0) << log.text();
    EXPECT_TRUE(log.contains("holds every local " + std::string(data_types[c.type]) + " file of its day as it is"));
    EXPECT_GT(db.number("SELECT count(*) FROM archived_files"), 0);
    cycle(utc(2024, 1, 21, 3));
    EXPECT_EQ(uploads(), 0) << log.text();

    // A minute that comes late is what the remote archive lacks: the day is sent again, with
    // what the remote archive held.
    const std::string late = minute(c.type, day + 5 * 3600);
    Contents all = want;
    all[base_name(late)] = harness::read_file(late);
    cycle(utc(2024, 1, 22, 3));
    EXPECT_EQ(uploads(), 1) << log.text();
    EXPECT_EQ(archived_minutes(remote_day(c.type, day), c.type), all);
}

const LostCase lost_cases[] = {
    {"CdrRecord", DATA_CDR, false, Lost::ArchivedRecord},
    {"PcapRecord", DATA_PCAP, false, Lost::ArchivedRecord},
    {"CompressedCdrRecord", DATA_CDR, true, Lost::ArchivedRecord},
    {"CompressedPcapIndex", DATA_PCAP, true, Lost::WholeIndex},
    {"CdrIndex", DATA_CDR, false, Lost::WholeIndex},
    {"CompressedCdrIndex", DATA_CDR, true, Lost::WholeIndex},
};

INSTANTIATE_TEST_SUITE_P(Days, KnownOnlyFromTheListing, ::testing::ValuesIn(lost_cases),
                         [](const auto &info) { return std::string(info.param.name); });


/* ---- a re-send never drops what its remote archive held ---- */

/* Removes the restored file `removed` names once (it is emptied then), when a rename puts it
 * at `to`: the switch's account removing it right after the restore put it in place. */
void remove_after_restore(std::string &removed, const char *to) {
    if (removed.empty() || to != removed)
        return;
    fs::remove(to);
    removed.clear();
}

/* Runs `run` while the after-rename point removes the restored file `removed` names, once. */
template <class Run>
void with_removal_after_restore(std::string &removed, Run run) {
    harness::AtPoint point(TEST_POINT_AFTER_RENAME,
                           [&](const test_point_at &at) { remove_after_restore(removed, at.path); });
    run();
}

class RestoredThenRemoved : public DailyCycle, public ::testing::WithParamInterface<DataType> {};

TEST_P(RestoredThenRemoved, TheRemoteArchiveStillHoldsTheMinute) {
    // A minute of a day already sent leaves the disk by hand and a late one comes: before the
    // day is sent again, the minute is restored from the remote archive, and removed again
    // at once. The new archive replaces the remote one only once it holds that minute too.
    const DataType type = GetParam();
    const time_t day = utc(2024, 1, 19);
    retention(type, 5, 5, 0);
    std::vector<std::string> paths;
    for (int m = 0; m < 3; m++)
        paths.push_back(minute(type, day + 10 * 3600 + 60 * m));
    cycle(utc(2024, 1, 20, 3));
    ASSERT_EQ(uploads(), 1) << log.text();
    Contents want = archived_minutes(remote_day(type, day), type);
    ASSERT_EQ(want.size(), 3u);
    fs::remove(paths[1]);
    const std::string late = minute(type, day + 23 * 3600);
    want[base_name(late)] = harness::read_file(late);
    std::string removed_after_restore = type == DATA_CDR ? paths[1] : paths[1] + ".gz";
    with_removal_after_restore(removed_after_restore, [&] { cycle(utc(2024, 1, 21, 3)); });
    EXPECT_TRUE(removed_after_restore.empty()) << "the hook never ran\n" << log.text();
    EXPECT_EQ(archived_minutes(remote_day(type, day), type), want) << log.text();
    EXPECT_FALSE(log.contains("ERROR")) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Types, RestoredThenRemoved, ::testing::Values(DATA_CDR, DATA_PCAP),
                         [](const auto &info) { return std::string(data_types[info.param]); });

/* ---- a file an earlier run left on its way out ---- */

struct PutBackCase {
    const char *name;
    DataType type;
    bool compressed; /* the day is compressed in the cycle that puts the file back */
};

void PrintTo(const PutBackCase &c, std::ostream *os) { *os << c.name; }

class PutBackBeside : public DailyCycle, public ::testing::WithParamInterface<PutBackCase> {};

TEST_P(PutBackBeside, TheMinuteIsSentWithItsVersionInTheNextBackup) {
    // A day already sent, then a restart: beside one of its minutes lies a file under the
    // private name of a removal. The first clean-up puts it back as a kept version (the
    // minute's own name is taken), and the backup of that cycle sends the day again with it.
    const PutBackCase &c = GetParam();
    const time_t day = utc(2024, 1, 19), now = utc(2024, 1, 21, 3);
    retention(c.type, c.compressed ? 1 : 0, 0, 0);
    const std::string own = minute(c.type, day + 10 * 3600);
    ASSERT_EQ(db_reindex(), 0) << log.text();
    struct switch_conf swi = sw.conf();
    ASSERT_EQ(backup_switch(&swi, c.type, now), 0) << log.text();
    ASSERT_EQ(uploads(), 1) << log.text();
    harness::write_file(own + REMOVAL_MARK "1", "left aside\n");
    const Contents want = {{base_name(own), harness::read_file(own)}, {"kept-1/" + base_name(own), "left aside\n"}};

    cycle(now);
    EXPECT_EQ(archived_versions(remote_day(c.type, day), c.type), want) << log.text();
    EXPECT_FALSE(log.contains("ERROR")) << log.text();
    const long sent = uploads();
    cycle(now + 86400);
    EXPECT_EQ(uploads(), sent) << log.text();
}

const PutBackCase put_back_cases[] = {
    {"RawCdr", DATA_CDR, false},
    {"RawPcap", DATA_PCAP, false},
    {"CompressedCdr", DATA_CDR, true},
    {"CompressedPcap", DATA_PCAP, true},
};

INSTANTIATE_TEST_SUITE_P(Days, PutBackBeside, ::testing::ValuesIn(put_back_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* Rewrites the minute file `rewritten_after_pack` names once (it is emptied then), when the
 * archive builder opens the file named `opened_next`: a file that changes after it was packed,
 * while its archive is on its way to the storage. */
void rewrite_after_pack(std::string &rewritten_after_pack, const std::string &opened_next, const char *name) {
    if (rewritten_after_pack.empty() || opened_next != name)
        return;
    harness::write_file(rewritten_after_pack, "written while its day was sent\n");
    rewritten_after_pack.clear();
}

class RewrittenWhileSent : public DailyCycle, public ::testing::WithParamInterface<DataType> {};

TEST_P(RewrittenWhileSent, TheNextResendKeepsBothVersions) {
    const DataType type = GetParam();
    const time_t day = utc(2024, 1, 19);
    retention(type, 5, 5, 0);
    const std::string first = minute(type, day + 10 * 3600);
    const std::string second = minute(type, day + 10 * 3600 + 60), name = base_name(second);
    const std::string before = harness::read_file(second);
    cycle(utc(2024, 1, 20, 3));
    ASSERT_EQ(uploads(), 1) << log.text();
    // A late minute makes the day due; the builders take newer minutes first, so the second
    // minute is packed before the first one is opened, and rewritten then.
    minute(type, day + 23 * 3600);
    std::string rewritten_after_pack = second;
    const std::string opened_next = base_name(first);
    {
        harness::AtPoint point(TEST_POINT_BUILDER_OPEN, [&](const test_point_at &at) {
            rewrite_after_pack(rewritten_after_pack, opened_next, at.name);
        });
        cycle(utc(2024, 1, 21, 3));
    }
    ASSERT_TRUE(rewritten_after_pack.empty()) << "the hook never ran\n" << log.text();
    EXPECT_EQ(versions_held(remote_day(type, day), type, name), (std::multiset<std::string>{before}));
    cycle(utc(2024, 1, 22, 3));
    EXPECT_EQ(versions_held(remote_day(type, day), type, name),
              (std::multiset<std::string>{before, "written while its day was sent\n"}))
        << log.text();
    const long uploaded = uploads();
    cycle(utc(2024, 1, 23, 3));
    EXPECT_EQ(uploads(), uploaded) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Types, RewrittenWhileSent, ::testing::Values(DATA_CDR, DATA_PCAP),
                         [](const auto &info) { return std::string(data_types[info.param]); });

TEST_F(DailyCycle, AnEntryInADirectoryTheAccountMadeIsTakenBackAsItIs) {
    // A PCAP day compressed locally keeps an earlier version of a minute in kept-1; the
    // switch's account renames that directory, each time. The day's next archive holds the
    // version under the new name (the builders pack minute files wherever they lie in the
    // day), and every later re-send takes that entry back as it is: the day is sent each
    // time, without an ERROR, and every version stays held.
    const time_t day = utc(2024, 1, 19), t = day + 10 * 3600;
    retention(DATA_PCAP, 1, 10, 0);
    const std::string path = minute(DATA_PCAP, t), name = base_name(path);
    const std::string first = harness::read_file(path);
    cycle(utc(2024, 1, 20, 3));
    harness::write_file(path, "second\n");
    cycle(utc(2024, 1, 21, 3));
    const std::string kept = fs::path(path).parent_path() / "kept-1";
    for (int late = 1; late <= 3; late++) {
        SCOPED_TRACE(late);
        // Each time the daemon has kept the earlier version again, the account moves it aside.
        ASSERT_TRUE(fs::is_directory(kept)) << log.text();
        fs::rename(kept, kept + ".aside" + std::to_string(late));
        minute(DATA_PCAP, day + (12 + late) * 3600);
        log.clear();
        cycle(utc(2024, 1, 21 + late, 3));
        EXPECT_EQ(uploads(), 1) << log.text();
        EXPECT_FALSE(log.contains("ERROR")) << log.text();
        const std::multiset<std::string> held = versions_held(remote_day(DATA_PCAP, day), DATA_PCAP, name);
        EXPECT_EQ(std::set<std::string>(held.begin(), held.end()), (std::set<std::string>{first, "second\n"}))
            << log.text();
    }
}

/* ---- the cover check proves from bytes what the remote archive held ---- */

/* Every content a remote day archive holds (minute files, kept versions and anything else;
 * a PCAP entry that is no compressed minute file as it is). */
std::multiset<std::string> contents_held(const std::string &archive, DataType type) {
    std::multiset<std::string> out;
    for (const auto &[name, content] : harness::read_archive(archive)) {
        if (type == DATA_CDR) {
            out.insert(content);
            continue;
        }
        try {
            for (const auto &[inner, data] : harness::entries_of(content))
                out.insert(data);
        } catch (const std::runtime_error &) {
            out.insert(content);
        }
    }
    return out;
}

/* Writes other bytes of the same size at a recorded path and gives them the recorded whole
 * second as modification time: only inode and change time tell them from what was archived. */
void forge_recorded(const std::string &path, long long size, long long mtime_ns) {
    harness::write_file(path, std::string((size_t)size, 'f'));
    const struct timespec times[2] = {{mtime_ns / 1000000000LL, mtime_ns % 1000000000LL},
                                      {mtime_ns / 1000000000LL, mtime_ns % 1000000000LL}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

/* A remote CDR day archive altered on the storage: rewritten with `entries`, and its MD5
 * companion with it. */
void alter_remote(const std::string &archive, const std::vector<std::pair<std::string, std::string>> &entries) {
    harness::write_tar_gz(archive, entries);
    harness::write_file(archive + ".md5.txt", harness::md5_of(harness::read_file(archive)));
}

/* Records of what a remote archive holds that do not identify their files. */
enum class Weak { BeforeTheUpgrade, FoundHeld, Carried };

struct WeakCase {
    const char *name;
    DataType type;
    Weak weak;
};

void PrintTo(const WeakCase &c, std::ostream *os) { *os << c.name; }

class WeakRecord : public DailyCycle, public ::testing::WithParamInterface<WeakCase> {};

TEST_P(WeakRecord, StandsForNoContentAndTheRemoteArchiveIsCompared) {
    // A record without inode and change time (kept before they were, made from an archive
    // found holding the day, or of an entry carried past a link) shows a size and a whole
    // second only: the switch's account puts other bytes with both at its path, and a late
    // minute makes the day due. What the remote archive held stays held.
    const WeakCase &c = GetParam();
    const time_t day = utc(2024, 1, 19);
    retention(c.type, 5, 5, 0);
    const std::string first = minute(c.type, day + 10 * 3600), second = minute(c.type, day + 10 * 3600 + 60);
    cycle(utc(2024, 1, 20, 3));
    ASSERT_EQ(uploads(), 1) << log.text();
    const std::multiset<std::string> sent = contents_held(remote_day(c.type, day), c.type);
    TempDir aside, empty;
    const std::string hour = fs::path(first).parent_path();
    switch (c.weak) {
    case Weak::BeforeTheUpgrade:
        db.exec("UPDATE archived_files SET ino = NULL, ctime = NULL");
        break;
    case Weak::FoundHeld: {
        // The first minute leaves the disk; the second one is touched, so that the day is
        // compared and found held.
        fs::remove(first);
        struct utimbuf times = {time(nullptr) + 5, time(nullptr) + 5};
        ASSERT_EQ(utime(second.c_str(), &times), 0);
        cycle(utc(2024, 1, 21, 3));
        ASSERT_EQ(uploads(), 1) << log.text();
        break;
    }
    case Weak::Carried:
        // The hour directory is moved aside and an empty one linked in its place: the re-send
        // that a late minute causes carries the hour's minutes from the remote archive.
        fs::rename(hour, aside / "hour");
        fs::create_directory_symlink(empty.path(), hour);
        minute(c.type, day + 20 * 3600);
        cycle(utc(2024, 1, 21, 3));
        ASSERT_EQ(uploads(), 2) << log.text();
        fs::remove(hour);
        break;
    }
    ASSERT_GT(db.number("SELECT count(*) FROM archived_files WHERE ino IS NULL"), 0) << log.text();
    std::istringstream weak(db.text("SELECT group_concat(path || ' ' || size || ' ' || mtime, char(10)) FROM "
                                    "archived_files WHERE ino IS NULL"));
    for (std::string path, size, mtime; weak >> path >> size >> mtime;)
        forge_recorded(path, std::stoll(size), std::stoll(mtime));
    minute(c.type, day + 23 * 3600);
    cycle(utc(2024, 1, 22, 3));
    const std::multiset<std::string> held = contents_held(remote_day(c.type, day), c.type);
    for (const std::string &content : sent)
        EXPECT_EQ(held.count(content), sent.count(content)) << content << log.text();
}

const WeakCase weak_cases[] = {
    {"BeforeTheUpgradeCdr", DATA_CDR, Weak::BeforeTheUpgrade},
    {"BeforeTheUpgradePcap", DATA_PCAP, Weak::BeforeTheUpgrade},
    {"FoundHeldCdr", DATA_CDR, Weak::FoundHeld},
    {"FoundHeldPcap", DATA_PCAP, Weak::FoundHeld},
    {"CarriedCdr", DATA_CDR, Weak::Carried},
};

INSTANTIATE_TEST_SUITE_P(Records, WeakRecord, ::testing::ValuesIn(weak_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DailyCycle, ACompressionThatCannotFlagARecordWhichDoesNotIdentifyItsFileRemovesNothing) {
    // Such a record, left standing for a minute that is gone, would let the day archive be
    // taken for the remote one by its entries' sizes and times.
    for (DataType type : {DATA_CDR, DATA_PCAP}) {
        SCOPED_TRACE(data_types[type]);
        const time_t day = utc(2024, 1, 19);
        retention(type, 5, 5, 0);
        const std::string raw = minute(type, day + 10 * 3600);
        cycle(utc(2024, 1, 20, 3));
        ASSERT_GT(db.number("SELECT count(*) FROM archived_files"), 0) << log.text();
        db.exec("UPDATE archived_files SET ino = NULL, ctime = NULL");
        db.exec("CREATE TRIGGER refuse_flags BEFORE UPDATE OF changed ON archived_files BEGIN SELECT "
                "RAISE(ABORT, 'refused'); END");
        struct switch_conf swi = sw.conf();
        EXPECT_EQ(type == DATA_CDR ? db_local_compress_cdr(&swi, day) : db_local_compress_pcap(&swi, day), -1);
        EXPECT_TRUE(fs::exists(raw)) << log.text();
        db.exec("DROP TRIGGER refuse_flags");
    }
}

TEST_F(DailyCycle, ACompressedMinuteTheAccountWroteIsNeverTakenForTheOneItsRemoteArchiveHolds) {
    // A PCAP day sent raw; the account removes a minute and writes its own compressed file in
    // its place: other bytes of the minute's length, the minute's time. Names, sizes and times
    // all match the record; only the content tells them apart. A late minute makes the day due.
    const time_t day = utc(2024, 1, 19);
    retention(DATA_PCAP, 5, 5, 0);
    const std::string raw = minute(DATA_PCAP, day + 10 * 3600), first = harness::read_file(raw);
    minute(DATA_PCAP, day + 11 * 3600);
    const struct timespec at[2] = {{1704412800, 0}, {1704412800, 0}}; /* the time write_zip gives entries */
    ASSERT_EQ(utimensat(AT_FDCWD, raw.c_str(), at, 0), 0);
    cycle(utc(2024, 1, 20, 3));
    ASSERT_EQ(uploads(), 1) << log.text();
    fs::remove(raw);
    const std::string forged(first.size(), 'f');
    harness::write_zip(raw + ".gz", base_name(raw), forged);
    ASSERT_EQ(db_reindex(), 0) << log.text();
    EXPECT_EQ(db.number("SELECT count(*) FROM archived_files WHERE path = '" + raw + ".gz'"), 0) << log.text();
    minute(DATA_PCAP, day + 20 * 3600);
    cycle(utc(2024, 1, 21, 3));
    cycle(utc(2024, 1, 22, 3));
    EXPECT_EQ(versions_held(remote_day(DATA_PCAP, day), DATA_PCAP, base_name(raw)),
              (std::multiset<std::string>{first, forged}))
        << log.text();
}

/* The minute a compression hook acts on, once its raw files are removed: a re-index run on a
 * thread of its own (as the control API's request runs it), or the refusal of every flag. */
enum class AfterRemoval { Reindex, RefuseFlags };

/* At the compression point: acts once (hook_ran set) once the raw files are removed. */
void after_raw_removed(const test_point_at &at, AfterRemoval after_removal, LocalDb &hooked_db, bool &hook_ran) {
    if (at.flag == 0 || hook_ran)
        return;
    hook_ran = true;
    if (after_removal == AfterRemoval::RefuseFlags) {
        hooked_db.exec("CREATE TRIGGER refuse_flags BEFORE UPDATE OF changed ON archived_files BEGIN SELECT "
                        "RAISE(ABORT, 'refused'); END");
        return;
    }
    std::thread reindex([] { db_reindex(); });
    reindex.join();
}

struct RewrittenCase {
    const char *name;
    DataType type;
    AfterRemoval after;
};

void PrintTo(const RewrittenCase &c, std::ostream *os) { *os << c.name; }

class RewrittenKeepingSizeAndTime : public DailyCycle, public ::testing::WithParamInterface<RewrittenCase> {};

TEST_P(RewrittenKeepingSizeAndTime, TheNewVersionIsSentAndNeverPurgedAsHeld) {
    // A minute of a sent day is rewritten with other bytes of its size and time (cp -p) after
    // the cycle's re-index; while the clean-up compresses the day, a re-index runs beside it,
    // or every flag the compression writes after its removals is refused. The new version is
    // sent in the end, and the old one stays held.
    const RewrittenCase &c = GetParam();
    const time_t day = utc(2024, 1, 19);
    retention(c.type, 5, 5, 0);
    const std::string path = minute(c.type, day + 10 * 3600), first = harness::read_file(path);
    minute(c.type, day + 11 * 3600);
    cycle(utc(2024, 1, 20, 3));
    ASSERT_EQ(uploads(), 1) << log.text();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const std::string second(first.size(), 's');
    harness::write_file(path, second);
    const struct timespec times[2] = {st.st_mtim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    bool hook_ran = false;
    struct switch_conf swi = sw.conf();
    {
        harness::AtPoint point(TEST_POINT_COMPRESSION,
                               [&](const test_point_at &at) { after_raw_removed(at, c.after, db, hook_ran); });
        if (c.type == DATA_CDR)
            db_local_compress_cdr(&swi, day);
        else
            db_local_compress_pcap(&swi, day);
    }
    db.exec("DROP TRIGGER IF EXISTS refuse_flags");
    ASSERT_TRUE(hook_ran) << log.text();
    ASSERT_EQ(db_reindex(), 0) << log.text();
    // The compressed file that holds the new version is not held by the remote archive: its
    // day stays due.
    const std::string made = c.type == DATA_CDR ? fs::path(day_dir(c.type, day)).string() + ".tar.gz" : path + ".gz";
    ASSERT_TRUE(fs::exists(made)) << log.text();
    EXPECT_EQ(db.number("SELECT count(*) FROM archived_files WHERE changed IS NULL AND path = '" + made + "'"), 0)
        << log.text();
    cycle(utc(2024, 1, 21, 3));
    cycle(utc(2024, 1, 22, 3));
    EXPECT_EQ(versions_held(remote_day(c.type, day), c.type, base_name(path)),
              (std::multiset<std::string>{first, second}))
        << log.text();
}

const RewrittenCase rewritten_cases[] = {
    {"ReindexBesideCdr", DATA_CDR, AfterRemoval::Reindex},
    {"ReindexBesidePcap", DATA_PCAP, AfterRemoval::Reindex},
    {"RefusedFlagCdr", DATA_CDR, AfterRemoval::RefuseFlags},
    {"RefusedFlagPcap", DATA_PCAP, AfterRemoval::RefuseFlags},
};

INSTANTIATE_TEST_SUITE_P(Compression, RewrittenKeepingSizeAndTime, ::testing::ValuesIn(rewritten_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* Rewrites the file `path` names once (path is emptied), with `to`. */
void rewrite_once(std::string &path, const std::string &to) {
    if (path.empty())
        return;
    harness::write_file(path, to);
    path.clear();
}

class ChangedWhileFoundHeld : public DailyCycle, public ::testing::WithParamInterface<DataType> {};

TEST_P(ChangedWhileFoundHeld, TheVersionTheRemoteArchiveHoldsStaysHeld) {
    // A day is compared with its remote archive and found held; a minute is rewritten right
    // after the comparison read it. The record of the day still says the remote archive holds
    // a version of it, and the next re-send keeps that version.
    const DataType type = GetParam();
    const time_t day = utc(2024, 1, 19);
    retention(type, 5, 5, 0);
    minute(type, day + 10 * 3600);
    const std::string path = minute(type, day + 10 * 3600 + 60), first = harness::read_file(path);
    cycle(utc(2024, 1, 20, 3));
    ASSERT_EQ(uploads(), 1) << log.text();
    struct utimbuf times = {time(nullptr) + 5, time(nullptr) + 5};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
    std::string rewritten_once = path;
    const std::string rewritten_to = "written while its day was compared\n";
    {
        harness::AtPoint point(TEST_POINT_HELD,
                               [&](const test_point_at &) { rewrite_once(rewritten_once, rewritten_to); });
        cycle(utc(2024, 1, 21, 3));
    }
    ASSERT_TRUE(rewritten_once.empty()) << "the hook never ran\n" << log.text();
    ASSERT_EQ(uploads(), 1) << log.text();
    cycle(utc(2024, 1, 22, 3));
    EXPECT_EQ(versions_held(remote_day(type, day), type, base_name(path)),
              (std::multiset<std::string>{first, rewritten_to}))
        << log.text();
}

INSTANTIATE_TEST_SUITE_P(Types, ChangedWhileFoundHeld, ::testing::Values(DATA_CDR, DATA_PCAP),
                         [](const auto &info) { return std::string(data_types[info.param]); });

/* Replaces the linked hour directory once (linked_hour is emptied) by a real one holding a
 * file under the name of a minute carried past the link. */
void take_carried_name(std::string &linked_hour, const std::string &taken_name) {
    if (linked_hour.empty())
        return;
    fs::remove(linked_hour);
    fs::create_directory(linked_hour);
    harness::write_file(linked_hour + "/" + taken_name, "written where a carried minute was\n");
    linked_hour.clear();
}

TEST_F(DailyCycle, ANameACarriedMinuteTookIsNeverPackedTwice) {
    // The hour directory of a day already sent is linked elsewhere, so a re-send carries its
    // minute from the remote archive under the minute's own name; before the pack, the
    // account puts a real directory there with a file of that name. No archive sent holds a
    // name twice, and both versions stay held.
    const time_t day = utc(2024, 1, 19);
    retention(DATA_CDR, 5, 5, 0);
    const std::string path = minute(DATA_CDR, day + 10 * 3600), first = harness::read_file(path);
    cycle(utc(2024, 1, 20, 3));
    TempDir aside, empty;
    const std::string hour = fs::path(path).parent_path();
    fs::rename(hour, aside / "hour");
    fs::create_directory_symlink(empty.path(), hour);
    minute(DATA_CDR, day + 20 * 3600);
    std::string linked_hour = hour;
    const std::string taken_name = base_name(path);
    {
        harness::AtPoint point(TEST_POINT_BEFORE_PACK,
                               [&](const test_point_at &) { take_carried_name(linked_hour, taken_name); });
        cycle(utc(2024, 1, 21, 3));
    }
    ASSERT_TRUE(linked_hour.empty()) << "the hook never ran\n" << log.text();
    std::set<std::string> names;
    for (const auto &[entry, data] : harness::read_archive(remote_day(DATA_CDR, day)))
        EXPECT_TRUE(names.insert(entry).second) << entry << " twice\n" << log.text();
    cycle(utc(2024, 1, 22, 3));
    EXPECT_EQ(versions_held(remote_day(DATA_CDR, day), DATA_CDR, base_name(path)),
              (std::multiset<std::string>{first, "written where a carried minute was\n"}))
        << log.text();
}

TEST_F(DailyCycle, EachOfTwoEntriesOfOneNameIsHeldByItsOwnContent) {
    // A remote archive holds a minute's name twice, the current version then an older one;
    // the minute grows, and the older version, restored beside it, is removed at once. The
    // grown minute extends the current version only: the older one stays held.
    const time_t day = utc(2024, 1, 19);
    retention(DATA_CDR, 5, 5, 0);
    const std::string path = minute(DATA_CDR, day + 10 * 3600), current = harness::read_file(path);
    cycle(utc(2024, 1, 20, 3));
    const std::string entry = harness::read_archive(remote_day(DATA_CDR, day)).front().first;
    alter_remote(remote_day(DATA_CDR, day), {{entry, current}, {entry, "an older version\n"}});
    append(path, "written after the backup\n");
    std::string removed_after_restore = fs::path(path).parent_path() / "kept-1" / base_name(path);
    with_removal_after_restore(removed_after_restore, [&] { cycle(utc(2024, 1, 21, 3)); });
    EXPECT_TRUE(removed_after_restore.empty()) << "the hook never ran\n" << log.text();
    EXPECT_EQ(versions_held(remote_day(DATA_CDR, day), DATA_CDR, base_name(path)),
              (std::multiset<std::string>{current + "written after the backup\n", "an older version\n"}))
        << log.text();
}

class SharedContentRestoredThenRemoved : public DailyCycle, public ::testing::WithParamInterface<DataType> {};

TEST_P(SharedContentRestoredThenRemoved, TheRemoteArchiveStillHoldsTheMinute) {
    // Two minutes hold the same bytes; one leaves the disk by hand, and once a late minute
    // makes the day due it is restored and removed again at once. The other minute's entry
    // does not hold it: the new archive replaces the remote one only with both names.
    const DataType type = GetParam();
    const time_t day = utc(2024, 1, 19);
    retention(type, 5, 5, 0);
    const std::string kept = minute(type, day + 10 * 3600), gone = minute_at(type, day + 10 * 3600 + 60);
    harness::write_file(gone, harness::read_file(kept));
    cycle(utc(2024, 1, 20, 3));
    ASSERT_EQ(uploads(), 1) << log.text();
    Contents want = archived_minutes(remote_day(type, day), type);
    ASSERT_EQ(want.size(), 2u);
    fs::remove(gone);
    const std::string late = minute(type, day + 23 * 3600);
    want[base_name(late)] = harness::read_file(late);
    std::string removed_after_restore = type == DATA_CDR ? gone : gone + ".gz";
    with_removal_after_restore(removed_after_restore, [&] { cycle(utc(2024, 1, 21, 3)); });
    EXPECT_TRUE(removed_after_restore.empty()) << "the hook never ran\n" << log.text();
    EXPECT_EQ(archived_minutes(remote_day(type, day), type), want) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Types, SharedContentRestoredThenRemoved, ::testing::Values(DATA_CDR, DATA_PCAP),
                         [](const auto &info) { return std::string(data_types[info.param]); });

/* Rewrites the local CDR day archive in place once (rewritten_archive is emptied). */
void rewrite_archive_in_place(std::string &rewritten_archive) {
    if (rewritten_archive.empty())
        return;
    harness::write_tar_gz(rewritten_archive, {{"19/10/202401191000.cdr", "put by the account\n"}});
    rewritten_archive.clear();
}

TEST_F(DailyCycle, ALocalDayArchiveIsSentAsItWasChecked) {
    // A CDR day compressed locally gets a late minute and is sent as its local day archive;
    // once that archive was checked, the account rewrites it in place. What is uploaded is
    // what was checked.
    const time_t day = utc(2024, 1, 19);
    retention(DATA_CDR, 1, 5, 0);
    for (int m = 0; m < 3; m++)
        minute(DATA_CDR, day + 10 * 3600 + 60 * m);
    cycle(utc(2024, 1, 20, 3));
    cycle(utc(2024, 1, 21, 3));
    ASSERT_TRUE(exists(harness::cdr_day_archive_path(sw.tree.cdr_dir(), day))) << log.text();
    Contents want = archived_minutes(remote_day(DATA_CDR, day), DATA_CDR);
    const std::string late = minute(DATA_CDR, day + 23 * 3600);
    want[base_name(late)] = harness::read_file(late);
    std::string rewritten_archive = harness::cdr_day_archive_path(sw.tree.cdr_dir(), day);
    {
        harness::AtPoint point(TEST_POINT_BEFORE_UPLOAD,
                               [&](const test_point_at &) { rewrite_archive_in_place(rewritten_archive); });
        cycle(utc(2024, 1, 22, 3));
    }
    ASSERT_TRUE(rewritten_archive.empty()) << "the hook never ran\n" << log.text();
    EXPECT_EQ(archived_minutes(remote_day(DATA_CDR, day), DATA_CDR), want) << log.text();
}

TEST_F(DailyCycle, AMinuteThatGrewIsComparedWithoutACopyOfItsContent) {
    // A minute grows by far more than the largest file this process may write: its check
    // against the remote archive's version streams both, and the day is sent.
    const time_t day = utc(2024, 1, 19);
    retention(DATA_CDR, 5, 5, 0);
    const std::string path = minute(DATA_CDR, day + 10 * 3600);
    const std::string first = harness::read_file(path);
    cycle(utc(2024, 1, 20, 3));
    {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        const std::string zeros(1 << 20, '\0');
        for (int i = 0; i < 24; i++)
            out << zeros;
    }
    {
        harness::FileSizeLimit limit(4 << 20);
        cycle(utc(2024, 1, 21, 3));
    }
    EXPECT_EQ(uploads(), 2) << log.text();
    const Contents held = archived_minutes(remote_day(DATA_CDR, day), DATA_CDR);
    ASSERT_EQ(held.size(), 1u) << log.text();
    EXPECT_EQ(held.begin()->second.size(), first.size() + (24u << 20));
}

TEST_F(DailyCycle, AnEntryNamedOutsideItsDayIsCarriedUnderANameOfItsOwn) {
    // A remote archive altered on the storage holds entries whose names are no plain paths.
    // They go on being held, under names of their own, and the day is sent whenever it has
    // something new, not held back for ever.
    const time_t day = utc(2024, 1, 19);
    retention(DATA_CDR, 5, 5, 0);
    minute(DATA_CDR, day + 10 * 3600);
    cycle(utc(2024, 1, 20, 3));
    auto entries = harness::read_archive(remote_day(DATA_CDR, day));
    entries.push_back({"../outside", "named above the day\n"});
    entries.push_back({"/absolute/file", "named from the root\n"});
    alter_remote(remote_day(DATA_CDR, day), entries);
    db.exec("DELETE FROM archived_files"); /* as after the upgrade from a database without them */
    for (int late = 0; late < 2; late++) {
        SCOPED_TRACE(late);
        minute(DATA_CDR, day + (20 + late) * 3600);
        log.clear();
        cycle(utc(2024, 1, 21 + late, 3));
        EXPECT_EQ(uploads(), 1) << log.text();
        EXPECT_FALSE(log.contains("ERROR")) << log.text();
        const std::multiset<std::string> held = contents_held(remote_day(DATA_CDR, day), DATA_CDR);
        EXPECT_EQ(held.count("named above the day\n"), 1u) << log.text();
        EXPECT_EQ(held.count("named from the root\n"), 1u) << log.text();
    }
    log.clear();
    cycle(utc(2024, 1, 23, 3));
    EXPECT_EQ(uploads(), 0) << log.text();
}

/* Whether the link to "/" that replaces the other switch's directory is root's (an operator's
 * or a package's, renamed into place by the account) rather than the account's own. */
class AnotherSwitchsDirectory : public DailyCycle, public ::testing::WithParamInterface<bool> {};

TEST_P(AnotherSwitchsDirectory, LinkedToTheRootHoldsBackNoOtherSwitch) {
    // The account of a second switch replaces its CDR directory by a link to "/": a link of its
    // own, or one of root's that it renames over the directory in the directory it owns. That
    // switch is left alone, and the first one's cycle runs in full.
    const time_t day = utc(2024, 1, 19);
    retention(DATA_CDR, 5, 5, 0);
    minute(DATA_CDR, day + 10 * 3600);
    const Switch other{db, "sw2"};
    const std::string dir = other.tree.cdr_dir();
    fs::remove_all(dir);
    if (GetParam()) {
        const std::string home = fs::path(dir).parent_path(), roots = home + "/roots";
        ASSERT_EQ(chmod(db.dir().path().c_str(), 0755), 0);
        ASSERT_EQ(chown(home.c_str(), 4242, 4242), 0);
        fs::create_directory_symlink("/", roots);
        ASSERT_TRUE(harness::as_account(4242, [&] { return rename(roots.c_str(), dir.c_str()); }));
        ASSERT_EQ(fs::symlink_status(dir).type(), fs::file_type::symlink);
    } else {
        fs::create_directory_symlink("/", dir);
        ASSERT_EQ(lchown(dir.c_str(), 4242, 4242), 0);
    }
    struct switch_conf swi = sw.conf();
    const time_t now = utc(2024, 1, 20, 3);
    ASSERT_EQ(db_reindex(), 0) << log.text();
    EXPECT_EQ(cleanup_switch(&swi, DATA_CDR, now), 0) << log.text();
    EXPECT_EQ(backup_switch(&swi, DATA_CDR, now), 0) << log.text();
    EXPECT_TRUE(exists(remote_day(DATA_CDR, day))) << log.text();
    EXPECT_FALSE(log.contains("Left cdr directory '" + sw.tree.cdr_dir())) << log.text();
    EXPECT_TRUE(log.contains("Left cdr directory '" + dir + "' of switch 'sw2' alone")) << log.text();
}

/* ---- a re-index that runs during a compression ---- */

TEST_F(DailyCycle, ALateMinuteCompressedWhileARequestedReindexRunsIsSentInTheSameCycle) {
    // A compressed CDR day, already sent, gets a late minute. The clean-up compresses it into
    // the day archive again while a requested re-index runs whole: the backup that follows
    // sends the day with that minute, not a cycle later.
    const time_t day = utc(2024, 1, 17), now = utc(2024, 1, 20, 3);
    retention(DATA_CDR, 1, 30, 0);
    minute(DATA_CDR, day + 10 * 3600);
    minute(DATA_CDR, day + 10 * 3600 + 60);
    cycle(utc(2024, 1, 19, 3));
    ASSERT_EQ(uploads(), 1) << log.text();
    const std::string late = minute(DATA_CDR, day + 11 * 3600);
    ASSERT_EQ(db_reindex(), 0) << log.text();
    struct switch_conf swi = sw.conf();
    bool reindexed = false;
    /* Runs once, at the builders' first open. */
    std::function<void()> on_first_open = [&] { reindexed = reindex_local_switch(&swi, DATA_CDR) == 0; };
    int cleaned;
    {
        harness::AtPoint point(TEST_POINT_BUILDER_OPEN, [&](const test_point_at &) {
            if (on_first_open)
                std::exchange(on_first_open, nullptr)();
        });
        cleaned = cleanup_switch(&swi, DATA_CDR, now);
    }
    ASSERT_EQ(cleaned, 0) << log.text();
    ASSERT_TRUE(reindexed) << log.text();
    ASSERT_FALSE(exists(late)) << log.text();
    ASSERT_EQ(backup_switch(&swi, DATA_CDR, now), 0) << log.text();
    EXPECT_EQ(archived_minutes(remote_day(DATA_CDR, day), DATA_CDR).count(base_name(late)), 1u) << log.text();
}

/* ---- the switch, the storage or the index changing under a backup ---- */

class DueAgain : public DailyCycle {
protected:
    /* Two days of three minutes each, from `first`, sent; then the middle minute of each
     * leaves the disk by hand and a late one comes, and the re-index of the cycle runs: both
     * days are due again, and their remote archives hold what the disk lacks. What each
     * remote archive holds. */
    std::vector<Contents> days_due_again(DataType type) {
        retention(type, 30, 30, 0);
        std::vector<std::string> middle;
        for (int d = 0; d < 2; d++)
            for (int m = 0; m < 3; m++) {
                const std::string path = minute(type, first + d * 86400 + 10 * 3600 + 60 * m);
                if (m == 1)
                    middle.push_back(path);
            }
        cycle(now);
        std::vector<Contents> held;
        for (int d = 0; d < 2; d++) {
            held.push_back(archived_minutes(remote_day(type, first + d * 86400), type));
            EXPECT_EQ(held.back().size(), 3u) << log.text();
            fs::remove(middle[d]);
            minute(type, first + d * 86400 + 23 * 3600);
        }
        EXPECT_EQ(db_reindex(), 0) << log.text();
        log.clear();
        return held;
    }
    /* Runs the backup with `during` run once, as the first day is about to be packed. */
    void backup_with(std::function<void()> during) {
        {
            harness::AtPoint point(TEST_POINT_BEFORE_PACK, [&](const test_point_at &) {
                if (during)
                    std::exchange(during, nullptr)();
            });
            EXPECT_EQ(db_backup(now), 0) << log.text();
        }
        EXPECT_FALSE(during) << "the hook never ran\n" << log.text();
    }

    const time_t first = utc(2024, 1, 18), second = first + 86400, now = first + 2 * 86400 + 3 * 3600;
};

enum class Unregistered { Removed, RemovedAndAddedAgain };

struct UnregisteredCase {
    const char *name;
    DataType type;
    Unregistered how;
};

void PrintTo(const UnregisteredCase &c, std::ostream *os) { *os << c.name; }

class SwitchGoneDuringItsBackup : public DueAgain, public ::testing::WithParamInterface<UnregisteredCase> {};

TEST_P(SwitchGoneDuringItsBackup, ItsRemoteArchivesAreNeverReplacedByWhatIsLeftOnDisk) {
    // The switch is removed (or removed and added again under its name, as a new switch)
    // while the backup packs its first due day: its rows went with it, so nothing tells what
    // the second day's remote archive holds. That archive stays as it was.
    const UnregisteredCase &c = GetParam();
    const std::vector<Contents> held = days_due_again(c.type);
    backup_with([&] {
        ASSERT_EQ(switch_delete(sw.name.c_str()), 0);
        if (c.how == Unregistered::RemovedAndAddedAgain) {
            ASSERT_EQ(switch_add(sw.name.c_str(), sw.tree.cdr_dir().c_str(), sw.tree.pcap_dir().c_str()), 0);
        }
    });
    EXPECT_EQ(archived_minutes(remote_day(c.type, second), c.type), held[1]) << log.text();
    EXPECT_TRUE(log.contains("INFO") && log.contains("Switch 'sw1' (uuid-sw1) was removed during its backup"))
        << log.text();
}

const UnregisteredCase gone_during_backup_cases[] = {
    {"RemovedCdr", DATA_CDR, Unregistered::Removed},
    {"RemovedPcap", DATA_PCAP, Unregistered::Removed},
    {"RemovedAndAddedAgainCdr", DATA_CDR, Unregistered::RemovedAndAddedAgain},
    {"RemovedAndAddedAgainPcap", DATA_PCAP, Unregistered::RemovedAndAddedAgain},
};

INSTANTIATE_TEST_SUITE_P(Switches, SwitchGoneDuringItsBackup, ::testing::ValuesIn(gone_during_backup_cases),
                         [](const auto &info) { return std::string(info.param.name); });

enum class Reload { DuringTheBackup, BetweenTheReindexAndTheBackup };

class StorageChanged : public DueAgain, public ::testing::WithParamInterface<Reload> {
protected:
    StorageChanged() {
        harness::insert_storage(pg, false, other, harness::ftp_columns(other_area.name()));
        db.add_storage(other);
    }
    /* A settings reload that names the other storage for both types, all else as it was. */
    void reload() {
        reloaded = std::make_unique<harness::ServiceSettings>(other, other, pg.conf());
        struct config *c = reloaded->get();
        const struct config *was = settings.get();
        c->tempdir = strdup(was->tempdir);
        c->keep_cdr = was->keep_cdr;
        c->keep_cdr_archives = was->keep_cdr_archives;
    }

    const char *const other = "st-other";
    harness::StoreArea other_area;
    std::unique_ptr<harness::ServiceSettings> reloaded;
};

TEST_P(StorageChanged, WhatTheOtherStorageHoldsIsNeverReplacedUnread) {
    // The other storage already holds the second day's archive, with a minute that is no
    // longer on disk. A reload names that storage, during the backup or between the cycle's
    // re-index and the backup: that archive is never replaced by what is left on disk.
    const std::vector<Contents> held = days_due_again(DATA_CDR);
    const std::string rel = remote_rel(DATA_CDR, second);
    other_area.make_dir(fs::path(rel).parent_path().string());
    for (const std::string suffix : {"", ".md5.txt"})
        fs::copy_file(remote_day(DATA_CDR, second) + suffix, other_area.local(rel) + suffix);
    if (GetParam() == Reload::DuringTheBackup) {
        backup_with([&] { reload(); });
        // The backup stops: the next cycle lists that storage first.
        EXPECT_EQ(archived_minutes(other_area.local(rel), DATA_CDR), held[1]) << log.text();
        EXPECT_TRUE(log.contains("INFO") &&
                    log.contains("The cdr storage of switch 'sw1' changed during its backup; its days are sent in "
                                 "the next cycle"))
            << log.text();
        return;
    }
    reload();
    ASSERT_EQ(db_backup(now), 0) << log.text();
    // Listed before the backup: the day is compared with that storage's archive and sent
    // with what it held.
    EXPECT_TRUE(log.contains("has not been listed since it was set")) << log.text();
    Contents want = local_minutes(day_dir(DATA_CDR, second));
    EXPECT_EQ(want.size(), 4u) << log.text();
    want.insert(held[1].begin(), held[1].end());
    EXPECT_EQ(archived_minutes(other_area.local(rel), DATA_CDR), want) << log.text();
}

TEST_F(DueAgain, ARemoteArchiveHoldingAMinuteOfHolesIsSentOnWithItWrittenNowhere) {
    // The remote archive of a due day holds, beside its minutes, an entry of 24 MiB of zeros
    // under a minute's name the disk lacks (not the daemon's making: it never packs such a
    // file). A restore would write it into the tree as a minute of holes that nothing packs
    // again, and the day would stay due; it is carried into the new archive as it stands
    // instead, and the day is sent with its late minute.
    for (DataType type : {DATA_CDR, DATA_PCAP}) {
        SCOPED_TRACE(type);
        const std::vector<Contents> held = days_due_again(type);
        const std::string object = remote_day(type, first);
        const time_t noon = first + 12 * 3600;
        const std::string hollow = type == DATA_CDR ? harness::cdr_minute_path("", noon).substr(9)
                                                    : harness::pcap_minute_path("", noon).substr(1) + ".gz";
        auto entries = harness::read_archive(object);
        entries.emplace_back(hollow, std::string(24 << 20, '\0'));
        harness::write_tar_gz(object, entries);
        harness::write_file(object + ".md5.txt", harness::md5_of(harness::read_file(object)));
        db.exec("DELETE FROM archived_files");
        db.exec("DELETE FROM remote_files");
        const long before = uploads();
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(db_backup(now), 0) << log.text();
            ASSERT_EQ(db_reindex(), 0) << log.text();
        }
        EXPECT_FALSE(log.contains("ERROR")) << log.text();
        EXPECT_EQ(uploads(), before + 2) << log.text();
        EXPECT_TRUE(log.contains("would be a minute file left alone (of its 25165824 bytes")) << log.text();
        // Nothing of it in the tree; the new archive holds it as it stood, and the late minute.
        const std::vector<std::string> local = harness::files_below(day_dir(type, first));
        EXPECT_EQ(local.size(), 4u) << log.text();
        std::map<std::string, std::string> sent;
        for (auto &[name, content] : harness::read_archive(object))
            sent[name] = std::move(content);
        EXPECT_EQ(sent.size(), 5u) << log.text();
        EXPECT_EQ(sent[hollow], std::string(24 << 20, '\0')) << log.text();
        log.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Reloads, StorageChanged,
                         ::testing::Values(Reload::DuringTheBackup, Reload::BetweenTheReindexAndTheBackup),
                         [](const auto &info) {
                             return std::string(info.param == Reload::DuringTheBackup ? "DuringTheBackup"
                                                                                      : "BetweenTheReindexAndTheBackup");
                         });

TEST_F(DueAgain, ARemoteArchiveTheIndexLostSightOfIsComparedNeverReplaced) {
    // The index forgets the remote archives of both due days after the re-index: the
    // storage, asked, still holds them, so each day is compared with its archive and sent
    // with everything it held.
    const std::vector<Contents> held = days_due_again(DATA_CDR);
    db.exec("DELETE FROM archived_files");
    db.exec("DELETE FROM remote_files");
    ASSERT_EQ(db_backup(now), 0) << log.text();
    for (int d = 0; d < 2; d++) {
        const time_t day = first + d * 86400;
        SCOPED_TRACE(day);
        EXPECT_TRUE(log.contains("Remote archive '" + remote_rel(DATA_CDR, day) + "' is not in the index"))
            << log.text();
        Contents want = local_minutes(day_dir(DATA_CDR, day));
        EXPECT_EQ(want.size(), 4u) << log.text();
        want.insert(held[d].begin(), held[d].end());
        EXPECT_EQ(archived_minutes(remote_day(DATA_CDR, day), DATA_CDR), want) << log.text();
    }
    // Recorded with what it holds: nothing is asked or sent again.
    log.clear();
    ASSERT_EQ(db_backup(now), 0) << log.text();
    EXPECT_EQ(uploads(), 0) << log.text();
    EXPECT_FALSE(log.contains("is not in the index")) << log.text();
}

TEST_F(DueAgain, ARemoteArchiveLeftAsideTheIndexLostSightOfIsComparedNeverReplaced) {
    // The index forgets the remote archives after the re-index, and an upload interrupted
    // between its moves left the second day's archive aside, nothing in its place: asked, the
    // storage still holds it, so the day is compared with it and sent with everything it held.
    const std::vector<Contents> held = days_due_again(DATA_CDR);
    db.exec("DELETE FROM archived_files");
    db.exec("DELETE FROM remote_files");
    const std::string object = remote_day(DATA_CDR, second);
    fs::rename(object, object + ".old");
    fs::rename(object + ".md5.txt", object + ".old.md5.txt");
    ASSERT_EQ(db_backup(now), 0) << log.text();
    EXPECT_TRUE(log.contains("Remote archive '" + remote_rel(DATA_CDR, second) + "' is not in the index")) << log.text();
    Contents want = local_minutes(day_dir(DATA_CDR, second));
    EXPECT_EQ(want.size(), 4u) << log.text();
    want.insert(held[1].begin(), held[1].end());
    EXPECT_EQ(archived_minutes(object, DATA_CDR), want) << log.text();
    EXPECT_FALSE(fs::exists(object + ".old")) << log.text();
}

TEST_F(DueAgain, ARemoteDirectoryTheServerCannotLookIntoIsNeverTakenForAnEmptyOne) {
    // The server answers 550 for the month directory of the due days' archives, as for one
    // that is not there: the re-index cannot list the storage and the index keeps what it
    // knew, the archives are neither replaced nor lost while it does, and once it looks again
    // each day is sent with everything its archive held.
    const std::vector<Contents> held = days_due_again(DATA_CDR);
    const long known = db.number("SELECT count(*) FROM remote_files");
    const std::string month = fs::path(remote_day(DATA_CDR, first)).parent_path();
    ASSERT_EQ(chmod(month.c_str(), 0), 0);
    EXPECT_NE(db_reindex(), 0) << log.text();
    EXPECT_TRUE(log.contains("Couldn't list remote files!")) << log.text();
    EXPECT_EQ(db.number("SELECT count(*) FROM remote_files"), known);
    EXPECT_EQ(db_backup(now), 0) << log.text();
    ASSERT_EQ(chmod(month.c_str(), 0755), 0);
    EXPECT_EQ(uploads(), 0) << log.text();
    for (int d = 0; d < 2; d++)
        EXPECT_EQ(archived_minutes(remote_day(DATA_CDR, first + d * 86400), DATA_CDR), held[d]) << log.text();
    log.clear();
    cycle(now);
    for (int d = 0; d < 2; d++) {
        const time_t day = first + d * 86400;
        SCOPED_TRACE(day);
        Contents want = local_minutes(day_dir(DATA_CDR, day));
        EXPECT_EQ(want.size(), 4u) << log.text();
        want.insert(held[d].begin(), held[d].end());
        EXPECT_EQ(archived_minutes(remote_day(DATA_CDR, day), DATA_CDR), want) << log.text();
    }
}

TEST_F(DueAgain, ARemoteArchiveLeftAsideTheIndexKnowsIsReadNeverReplaced) {
    // An upload interrupted between its moves left each day's archive aside, nothing in its
    // place, after the re-index that listed them: the index still knows them, so no listing
    // comes before the comparison. Each archive is put back and read, and its day sent with
    // everything it held, in the first backup.
    for (DataType type : {DATA_CDR, DATA_PCAP}) {
        SCOPED_TRACE(data_types[type]);
        const std::vector<Contents> held = days_due_again(type);
        for (int d = 0; d < 2; d++) {
            const std::string object = remote_day(type, first + d * 86400);
            fs::rename(object, object + ".old");
            fs::rename(object + ".md5.txt", object + ".old.md5.txt");
        }
        ASSERT_EQ(db_backup(now), 0) << log.text();
        EXPECT_FALSE(log.contains("it stays due")) << log.text();
        for (int d = 0; d < 2; d++) {
            const time_t day = first + d * 86400;
            SCOPED_TRACE(day);
            const std::string object = remote_day(type, day);
            // What it held, and the late minute.
            const Contents got = archived_minutes(object, type);
            EXPECT_EQ(got.size(), 4u) << log.text();
            for (const auto &[name, content] : held[d]) {
                auto it = got.find(name);
                EXPECT_TRUE(it != got.end() && it->second == content) << name;
            }
            EXPECT_FALSE(fs::exists(object + ".old")) << log.text();
            EXPECT_EQ(harness::read_file(object + ".md5.txt"), harness::md5_of(harness::read_file(object)));
        }
        log.clear();
        ASSERT_EQ(db_backup(now), 0) << log.text();
        EXPECT_EQ(uploads(), 0) << log.text();
    }
}

INSTANTIATE_TEST_SUITE_P(Links, AnotherSwitchsDirectory, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "RootsMovedByTheAccount" : "TheAccounts"; });

} // namespace
