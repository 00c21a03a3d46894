// The daily and hourly backups on a real local database and generated CDR/PCAP trees,
// uploading to the cloud storage stand-in (which can be told to fail) and to the throwaway
// vsftpd and sshd. "now" is always given.
#include "quillo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cdr_pcap.h"
#include "child.h"
#include "cloud_storages.h"
#include "control.h"
#include "data_tree.h"
#include "fs.h"
#include "fs_probe.h"
#include "ftp_harness.h"
#include "local_db.h"
#include "log_capture.h"
#include "once_on_thread.h"
#include "service_settings.h"
#include "sqlite.h"
#include "storage_env.h"
#include "switch_fixture.h"
#include "test_points.h"
#include "time_zone.h"
#include "xstring.h"

namespace {

namespace fs = std::filesystem;
using harness::CloudStorages;
using harness::LocalDb;
using harness::LogCapture;
using harness::TempDir;
using harness::entries_of;
using harness::utc;
using Switch = harness::TestSwitch;
using Entries = std::vector<std::pair<std::string, std::string>>;

const auto *env = ::testing::AddGlobalTestEnvironment(new harness::StorageEnv);

const time_t now = utc(2024, 1, 20, 12, 34, 56);
const time_t jan5 = utc(2024, 1, 5), jan6 = utc(2024, 1, 6), jan7 = utc(2024, 1, 7);

/* The files below dir that are temporary archives of the backups or temporary files. */
std::vector<std::string> temp_files_below(const std::string &dir) {
    std::vector<std::string> out;
    for (const std::string &p : harness::files_below(dir)) {
        const std::string name = fs::path(p).filename();
        if (name.rfind("temp_", 0) == 0 || temp_file_name(name.c_str()))
            out.push_back(p);
    }
    return out;
}

bool exists(const std::string &path) { return fs::exists(fs::symlink_status(path)); }

std::string strftime_utc(const char *fmt, time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), fmt, &tm);
    return buf;
}

/* What a CDR day or hour archive of these minutes holds, newest first; `dir_fmt` names the
 * archived directory's own component ("%d" for a day, "%H" for an hour). */
Entries cdr_entries(std::vector<time_t> minutes, const char *dir_fmt) {
    std::sort(minutes.rbegin(), minutes.rend());
    Entries out;
    for (time_t t : minutes) {
        std::string name = strftime_utc(dir_fmt, t) + (std::string(dir_fmt) == "%d" ? strftime_utc("/%H", t) : "") +
                           strftime_utc("/%Y%m%d%H%M.cdr", t);
        out.emplace_back(name, harness::cdr_minute_content(t));
    }
    return out;
}

/* A PCAP day archive: each minute's single-file archive under "YYYYMMDD/<minute>.pcap.gz". */
void expect_pcap_day_archive(const std::string &content, std::vector<time_t> minutes) {
    std::sort(minutes.rbegin(), minutes.rend());
    Entries got = entries_of(content);
    ASSERT_EQ(got.size(), minutes.size());
    for (size_t i = 0; i < minutes.size(); i++) {
        SCOPED_TRACE(got[i].first);
        EXPECT_EQ(got[i].first, strftime_utc("%Y%m%d/%Y%m%d%H%M.pcap.gz", minutes[i]));
        Entries inner = entries_of(got[i].second);
        ASSERT_EQ(inner.size(), 1u);
        EXPECT_EQ(inner[0].first, strftime_utc("%Y%m%d%H%M.pcap", minutes[i]));
        EXPECT_EQ(inner[0].second, harness::pcap_minute_content(minutes[i]));
    }
}

std::vector<time_t> two_minutes(time_t day) { return {day + 10 * 3600, day + 10 * 3600 + 60}; }

class Backup : public ::testing::Test {
protected:
    void index_local(const Switch &s, DataType type) {
        struct switch_conf swi = s.conf();
        ASSERT_EQ(reindex_local_switch(&swi, type), 0);
    }
    void use_tempdir() { settings.get()->tempdir = strdup(tempdir.path().c_str()); }
    long uploads() const { return st.standin.count("/upload/storage/v1/b/bucket-1/o", "POST"); }
    /* The object name of the n-th upload. */
    std::string uploaded(long n) const {
        std::string body = st.standin.request("/upload/storage/v1/b/bucket-1/o", "body", n, "POST").value_or("");
        size_t at = body.find("\"name\"");
        size_t q1 = body.find('"', body.find(':', at) + 1);
        return body.substr(q1 + 1, body.find('"', q1 + 1) - q1 - 1);
    }
    std::string remote_rows() const {
        return db.text("SELECT r.storage_uuid, r.path, i.ts, r.updated FROM remote_files r JOIN data_index i ON "
                       "r.index_id = i.id ORDER BY r.path");
    }
    long backed_up_days(const char *type) const {
        return db.number(std::string("SELECT count(*) FROM data_index WHERE has_backup AND type = '") + type + "'");
    }

    harness::ScopedTimeZone tz; /* day and hour boundaries are UTC's, whatever the local zone */
    LocalDb db;
    CloudStorages st{db};
    harness::ServiceSettings settings{CloudStorages::cdr, CloudStorages::pcap, st.pg_conf()};
    LogCapture log{DEBUG_VERBOSE};
    TempDir tempdir;
    Switch sw{db, "sw1"};
};

std::string rrow(const char *store, const std::string &path, time_t day) {
    return std::string(store) + "|" + path + "|" + std::to_string(day) + "|NULL";
}

/* ---- daily backup ---- */

TEST_F(Backup, SendsEveryDueDayOldestFirstAndRecordsIt) {
    for (time_t t : two_minutes(jan5))
        sw.tree.cdr_minute(t);
    const std::string jan6_archive = sw.tree.cdr_day_archive(jan6, 3);
    for (time_t t : two_minutes(jan7))
        sw.tree.cdr_minute(t);
    sw.tree.cdr_minute(utc(2024, 1, 8, 1));
    sw.tree.cdr_minute(now); /* today: never due */
    index_local(sw, DATA_CDR);
    sqlite3 *h = sqlite_open();
    ASSERT_EQ(db_remote_insert(h, sw.uuid.c_str(), DATA_CDR, utc(2024, 1, 8), "sw1/2024/01/08.tar.gz", 0, "st-cdr"), 0);
    sqlite_close(h);
    db.record_archived(sw.uuid, "cdr", utc(2024, 1, 8));
    use_tempdir();
    const std::string local_before = harness::join_lines(harness::files_below(sw.tree.cdr_dir()));

    struct switch_conf swi = sw.conf();
    ASSERT_EQ(backup_switch(&swi, DATA_CDR, now), 0) << log.text();
    ASSERT_EQ(uploads(), 3);
    EXPECT_EQ(uploaded(0), "cdr/sw1/2024/01/05.tar.gz");
    EXPECT_EQ(uploaded(1), "cdr/sw1/2024/01/06.tar.gz");
    EXPECT_EQ(uploaded(2), "cdr/sw1/2024/01/07.tar.gz");
    EXPECT_EQ(remote_rows(), harness::join_lines({rrow("st-cdr", "sw1/2024/01/05.tar.gz", jan5),
                                                  rrow("st-cdr", "sw1/2024/01/06.tar.gz", jan6),
                                                  rrow("st-cdr", "sw1/2024/01/07.tar.gz", jan7),
                                                  rrow("st-cdr", "sw1/2024/01/08.tar.gz", utc(2024, 1, 8))}));
    EXPECT_EQ(backed_up_days("cdr"), 4);
    EXPECT_EQ(db.number("SELECT has_backup FROM data_index WHERE ts = " + std::to_string(harness::day_of(now))), 0);

    EXPECT_EQ(entries_of(*st.object("st-cdr", "sw1/2024/01/05.tar.gz")), cdr_entries(two_minutes(jan5), "%d"));
    EXPECT_EQ(entries_of(*st.object("st-cdr", "sw1/2024/01/07.tar.gz")), cdr_entries(two_minutes(jan7), "%d"));
    // A compressed day goes as its own archive, which stays.
    EXPECT_EQ(*st.object("st-cdr", "sw1/2024/01/06.tar.gz"), harness::read_file(jan6_archive));
    EXPECT_EQ(harness::join_lines(harness::files_below(sw.tree.cdr_dir())), local_before);
    EXPECT_TRUE(harness::files_below(tempdir.path()).empty());
    EXPECT_TRUE(log.contains("Creating a backup archive of CDR directory '" +
                             harness::cdr_day_dir(sw.tree.cdr_dir(), jan5) + "'"));
    EXPECT_EQ(log.module_of("Creating a backup archive of CDR directory '"), "Quillo");
    EXPECT_FALSE(log.contains("Creating a backup archive of CDR directory '" +
                              harness::cdr_day_dir(sw.tree.cdr_dir(), jan6) + "'"));
    EXPECT_TRUE(log.contains("Uploading backup file to 'sw1/2024/01/07.tar.gz'"));

    // Nothing is left to send.
    ASSERT_EQ(backup_switch(&swi, DATA_CDR, now), 0);
    EXPECT_EQ(uploads(), 3);
}

TEST_F(Backup, TheRemoteRetentionBoundsTheDaysSent) {
    // limit(7) on 2024-01-20 is 2024-01-13: the remote purge deletes the days before it.
    const time_t days[] = {utc(2024, 1, 12), utc(2024, 1, 13), utc(2024, 1, 19)};
    for (time_t d : days)
        sw.tree.pcap_minute(d + 60);
    index_local(sw, DATA_PCAP);
    struct Case {
        long keep;
        std::vector<std::string> sent;
    } cases[] = {
        {7, {"sw1/2024/01/20240113.tar", "sw1/2024/01/20240119.tar"}},
        {1, {"sw1/2024/01/20240119.tar"}},
        {0, {"sw1/2024/01/20240112.tar", "sw1/2024/01/20240113.tar", "sw1/2024/01/20240119.tar"}},
    };
    struct switch_conf swi = sw.conf();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keep);
        settings.get()->keep_pcap_remote = c.keep;
        ASSERT_EQ(backup_switch(&swi, DATA_PCAP, now), 0) << log.text();
        EXPECT_EQ(st.objects("st-pcap"), c.sent);
        db.exec("DELETE FROM remote_files");
        st.standin.reset();
    }
}

TEST_F(Backup, PcapDaysAreSentAsArchivesOfTheirMinuteFiles) {
    // Raw minute files are compressed on the way in; compressed ones are sent unchanged.
    for (time_t t : two_minutes(jan5))
        sw.tree.pcap_minute(t);
    std::vector<std::string> gz;
    for (time_t t : two_minutes(jan6))
        gz.push_back(sw.tree.pcap_minute_gz(t));
    sw.tree.pcap_file("20240106/notes.txt");
    index_local(sw, DATA_PCAP);

    struct switch_conf swi = sw.conf();
    ASSERT_EQ(backup_switch(&swi, DATA_PCAP, now), 0) << log.text();
    EXPECT_EQ(st.objects("st-pcap"),
              (std::vector<std::string>{"sw1/2024/01/20240105.tar", "sw1/2024/01/20240106.tar"}));
    expect_pcap_day_archive(*st.object("st-pcap", "sw1/2024/01/20240105.tar"), two_minutes(jan5));
    Entries jan6_entries = entries_of(*st.object("st-pcap", "sw1/2024/01/20240106.tar"));
    ASSERT_EQ(jan6_entries.size(), 2u);
    EXPECT_EQ(jan6_entries[0], Entries::value_type("20240106/202401061001.pcap.gz", harness::read_file(gz[1])));
    EXPECT_EQ(jan6_entries[1], Entries::value_type("20240106/202401061000.pcap.gz", harness::read_file(gz[0])));
    // Without a temporary directory the archive was made beside the data and is gone.
    EXPECT_EQ(temp_files_below(sw.tree.pcap_dir()), std::vector<std::string>{});
    EXPECT_EQ(backed_up_days("pcap"), 2);
}

TEST_F(Backup, ADayWithRawAndCompressedFilesIsSentWhole) {
    // A PCAP day whose compression was cut short, and a CDR day archive whose directory
    // came back with another minute: each archive sent holds every minute of its day.
    const std::vector<time_t> pcap_minutes = {jan5 + 600, jan5 + 660, jan5 + 720};
    sw.tree.pcap_minute(pcap_minutes[0]);
    sw.tree.pcap_minute_gz(pcap_minutes[1]);
    sw.tree.pcap_minute(pcap_minutes[2]);
    const std::string archive = sw.tree.cdr_day_archive(jan6, 2);
    sw.tree.cdr_minute(jan6 + 5 * 3600);
    index_local(sw, DATA_PCAP);
    index_local(sw, DATA_CDR);
    use_tempdir();

    struct switch_conf swi = sw.conf();
    ASSERT_EQ(backup_switch(&swi, DATA_PCAP, now), 0) << log.text();
    expect_pcap_day_archive(*st.object("st-pcap", "sw1/2024/01/20240105.tar"), pcap_minutes);
    std::vector<std::string> rows;
    for (time_t t : pcap_minutes) {
        std::string path = harness::pcap_minute_gz_path(sw.tree.pcap_dir(), t);
        EXPECT_FALSE(exists(harness::pcap_minute_path(sw.tree.pcap_dir(), t)));
        rows.push_back(harness::local_row(path, jan5, "1"));
    }
    EXPECT_EQ(db.local_rows(sw.uuid, "pcap"), harness::join_lines(rows));

    ASSERT_EQ(backup_switch(&swi, DATA_CDR, now), 0) << log.text();
    EXPECT_EQ(entries_of(*st.object("st-cdr", "sw1/2024/01/06.tar.gz")),
              cdr_entries({jan6, jan6 + 60, jan6 + 5 * 3600}, "%d"));
    EXPECT_EQ(*st.object("st-cdr", "sw1/2024/01/06.tar.gz"), harness::read_file(archive));
    EXPECT_FALSE(exists(harness::cdr_day_dir(sw.tree.cdr_dir(), jan6)));
    EXPECT_EQ(db.local_rows(sw.uuid, "cdr"), harness::local_row(archive, jan6, "1"));
    EXPECT_TRUE(log.contains("has raw and compressed files: compressing the rest before its backup"));
}

TEST_F(Backup, AMinuteFileOfHolesIsLeftAloneAndHoldsBackNoneOfItsDay) {
    // The switch's account truncates a minute file's name far beyond what it holds. The file
    // stays where it is, unread; its day, raw or compressed, is sent once with everything else
    // it holds, not again while nothing changes, and a late minute of it is sent too.
    const struct {
        DataType type;
        bool compressed;
        time_t day;
        const char *remote;
    } cases[] = {
        {DATA_CDR, false, jan5, "sw1/2024/01/05.tar.gz"},
        {DATA_CDR, true, jan6, "sw1/2024/01/06.tar.gz"},
        {DATA_PCAP, false, jan5, "sw1/2024/01/20240105.tar"},
        {DATA_PCAP, true, jan6, "sw1/2024/01/20240106.tar"},
    };
    use_tempdir();
    struct switch_conf swi = sw.conf();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(data_types[c.type]) + (c.compressed ? " compressed" : " raw"));
        const bool cdr = c.type == DATA_CDR;
        const char *store = cdr ? CloudStorages::cdr : CloudStorages::pcap;
        const time_t first = c.day + 10 * 3600, late = c.day + 11 * 3600;
        std::string hollow;
        if (cdr && c.compressed)
            sw.tree.cdr_day_archive(c.day, 1);
        else if (cdr)
            sw.tree.cdr_minute(first);
        else if (c.compressed)
            sw.tree.pcap_minute_gz(first);
        else
            sw.tree.pcap_minute(first);
        hollow = cdr ? harness::cdr_minute_path(sw.tree.cdr_dir(), first + 60)
                     : harness::pcap_minute_path(sw.tree.pcap_dir(), first + 60);
        harness::write_file(hollow, "");
        ASSERT_EQ(truncate(hollow.c_str(), 64LL << 20), 0);
        const auto cycle = [&] {
            index_local(sw, c.type);
            ASSERT_EQ(backup_switch(&swi, c.type, now), 0) << log.text();
        };
        const auto names = [&] {
            std::vector<std::string> out;
            for (const auto &[name, content] : entries_of(st.object(store, c.remote).value_or("")))
                out.push_back(fs::path(name).filename());
            return out;
        };
        const auto minute_name = [&](time_t t) {
            return strftime_utc(cdr ? "%Y%m%d%H%M.cdr" : "%Y%m%d%H%M.pcap.gz", t);
        };

        long before = uploads();
        cycle();
        EXPECT_EQ(uploads(), before + 1);
        EXPECT_EQ(names(), std::vector<std::string>{minute_name(c.compressed && cdr ? c.day : first)});
        cycle();
        EXPECT_EQ(uploads(), before + 1);

        if (cdr)
            sw.tree.cdr_minute(late);
        else
            sw.tree.pcap_minute(late);
        cycle();
        EXPECT_EQ(uploads(), before + 2);
        const std::vector<std::string> held = names();
        EXPECT_NE(std::find(held.begin(), held.end(), minute_name(late)), held.end()) << log.text();
        cycle();
        EXPECT_EQ(uploads(), before + 2);

        EXPECT_EQ(fs::file_size(hollow), (uintmax_t)(64LL << 20));
        EXPECT_TRUE(log.contains("Left minute file '" + hollow + "' alone"));
        EXPECT_EQ(db.number("SELECT count(*) FROM local_files WHERE path = '" + hollow + "'"), 0);
    }
    EXPECT_FALSE(log.contains("could not be joined")) << log.text();
}

TEST_F(Backup, ALocalDayArchiveOfHolesOrOfNothingIsNeitherCopiedNorSent) {
    // The switch's account puts its own CDR day archive in place of a compressed day: a name
    // truncated to 64 MiB of holes, a small archive whose entries say they hold hundreds of
    // MiB, or an archive without entries. None is copied, read past its bound or sent, cycle
    // after cycle, and none keeps the day due with an error.
    const struct {
        const char *what;
        std::function<void(const std::string &)> write;
        const char *said;
    } cases[] = {
        {"64 MiB of holes",
         [](const std::string &p) {
             harness::write_file(p, "");
             ASSERT_EQ(truncate(p.c_str(), 64LL << 20), 0);
         },
         "Left CDR day archive '%s' alone: of its"},
        {"entries past its bound",
         [](const std::string &p) {
             std::vector<std::pair<std::string, long long>> entries;
             for (int m = 0; m < 4; m++)
                 entries.emplace_back(strftime_utc("05/10/%Y%m%d%H%M.cdr", jan5 + 10 * 3600 + 60 * m), 256LL << 20);
             harness::write_sparse_tar_gz(p, entries);
         },
         "Left CDR day archive '%s' alone: reading it would cost more than"},
        {"no entries", [](const std::string &p) { harness::write_tar_gz(p, {}); },
         "The cdr day 1704412800 of switch 'sw1' holds no file to send"},
    };
    use_tempdir();
    struct switch_conf swi = sw.conf();
    const std::string archive = cdr_day_archive_path(sw.tree.cdr_dir(), jan5);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.write(archive);
        const std::string kept = harness::read_file(archive);
        const long before = uploads();
        for (int cycle = 0; cycle < 2; cycle++) {
            index_local(sw, DATA_CDR);
            EXPECT_EQ(backup_switch(&swi, DATA_CDR, now), 0) << log.text();
        }
        EXPECT_EQ(uploads(), before) << log.text();
        EXPECT_TRUE(log.contains(str_format(c.said, archive.c_str()))) << log.text();
        EXPECT_FALSE(log.contains("Couldn't back up")) << log.text();
        EXPECT_EQ(harness::read_file(archive), kept);
        EXPECT_TRUE(harness::files_below(tempdir.path()).empty());
        EXPECT_EQ(db.number("SELECT count(*) FROM data_index WHERE has_backup"), 0);
        fs::remove(archive);
        log.clear();
    }
}

TEST_F(Backup, AnArchiveThatCannotBeBuiltSendsNothingAndKeepsTheDayDue) {
    // The day's data is larger than this process may write: its archive cannot be built.
    // The names created meanwhile show where it was made.
    struct Case {
        const char *name;
        DataType type;
        bool tempdir;
        bool compressed;
        std::string place;  /* the directory of the temporary archive */
        std::string fixed;  /* its name before the temporary mark */
        const char *message;
    } cases[] = {
        {"CDR beside the data", DATA_CDR, false, false, sw.tree.cdr_dir() + "/2024/01", "temp_sw1_20240105.tar.gz",
         "Couldn't compress CDR directory '"},
        {"CDR in the temporary directory", DATA_CDR, true, false, tempdir.path(), "temp_sw1_20240105.tar.gz",
         "Couldn't compress CDR directory '"},
        {"raw PCAP beside the data", DATA_PCAP, false, false, sw.tree.pcap_dir(), "temp_sw1_20240105.tar",
         "Couldn't compress PCAP directory '"},
        {"compressed PCAP in the temporary directory", DATA_PCAP, true, true, tempdir.path(), "temp_sw1_20240105.tar",
         "Couldn't generate TAR file from directory '"},
    };
    const std::string big = harness::incompressible(2 << 20);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (time_t t : two_minutes(jan5)) {
            if (c.type == DATA_CDR)
                harness::write_file(sw.tree.cdr_minute(t), big);
            else if (c.compressed)
                harness::write_file(sw.tree.pcap_minute_gz(t), big);
            else
                harness::write_file(sw.tree.pcap_minute(t), big);
        }
        index_local(sw, c.type);
        free(settings.get()->tempdir);
        settings.get()->tempdir = c.tempdir ? strdup(tempdir.path().c_str()) : nullptr;
        const std::string before = harness::join_lines(harness::files_below(db.dir().path()));
        const std::vector<std::string> in_place = harness::files_below(c.place);

        struct switch_conf swi = sw.conf();
        harness::CreatedNames created(c.place);
        {
            harness::FileSizeLimit limit(1 << 20);
            EXPECT_EQ(backup_switch(&swi, c.type, now), -1);
        }
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        EXPECT_EQ(log.module_of(c.message), "Quillo") << log.text();
        bool made_there = false;
        for (const std::string &n : created.names())
            made_there = made_there || n.rfind(c.fixed + TEMP_MARK, 0) == 0;
        EXPECT_TRUE(made_there);
        EXPECT_EQ(uploads(), 0);
        EXPECT_EQ(db.number("SELECT count(*) FROM data_index WHERE has_backup"), 0);
        EXPECT_EQ(harness::join_lines(harness::files_below(db.dir().path())), before);
        EXPECT_TRUE(harness::files_below(tempdir.path()).empty());
        EXPECT_EQ(harness::files_below(c.place), in_place);
        fs::remove_all(sw.tree.cdr_dir() + "/2024");
        fs::remove_all(sw.tree.pcap_dir() + "/20240105");
        index_local(sw, c.type);
        log.clear();
    }
}

TEST_F(Backup, AFailedUploadLosesNothing) {
    for (time_t t : two_minutes(jan5))
        sw.tree.cdr_minute(t);
    index_local(sw, DATA_CDR);
    use_tempdir();
    st.standin.config(R"({"fail":{"upload_put":{"status":503}}})");

    struct switch_conf swi = sw.conf();
    EXPECT_EQ(backup_switch(&swi, DATA_CDR, now), -1);
    EXPECT_TRUE(log.contains("Couldn't upload cdr backup file to 'storage://sw1/2024/01/05.tar.gz'")) << log.text();
    EXPECT_TRUE(harness::files_below(tempdir.path()).empty());
    EXPECT_EQ(remote_rows(), "");
    EXPECT_EQ(backed_up_days("cdr"), 0);

    // The clean-up that follows keeps the day that has no backup (compressing it).
    settings.get()->keep_cdr = 3;
    settings.get()->keep_cdr_archives = 10;
    ASSERT_EQ(db_cleanup(now), 0);
    EXPECT_EQ(harness::read_archive(harness::cdr_day_archive_path(sw.tree.cdr_dir(), jan5)),
              cdr_entries(two_minutes(jan5), "%d"));

    // Once uploads work the day goes, now from its local archive.
    st.standin.reset();
    EXPECT_EQ(backup_switch(&swi, DATA_CDR, now), 0) << log.text();
    EXPECT_EQ(backed_up_days("cdr"), 1);
}

TEST_F(Backup, AFailedCdrBackupStopsNeitherThatSwitchsPcapNorOtherSwitches) {
    Switch sw2(db, "sw2");
    for (const Switch *s : {&sw, &sw2}) {
        s->tree.cdr_minute(jan5 + 60);
        s->tree.pcap_minute(jan5 + 60);
        index_local(*s, DATA_CDR);
        index_local(*s, DATA_PCAP);
    }
    // sw1's CDR archive cannot be made: its day is larger than this process may write.
    harness::write_file(harness::cdr_minute_path(sw.tree.cdr_dir(), jan5 + 60), harness::incompressible(2 << 20));

    {
        harness::FileSizeLimit limit(1 << 20);
        EXPECT_EQ(db_backup(now), 0);
    }
    EXPECT_TRUE(log.contains("ERROR: Quillo")) << log.text();
    EXPECT_TRUE(log.contains("CDR backup failed for switch 'uuid-sw1'!"));
    EXPECT_TRUE(log.contains("Couldn't back up the cdr day 2024-01-05 of switch 'sw1' (uuid-sw1): its archive could "
                             "not be built; it stays due"));
    EXPECT_TRUE(log.contains("Starting CDR data backup for switch 'sw1' (uuid-sw1)"));
    EXPECT_TRUE(log.contains("Starting PCAP data backup for switch 'sw1' (uuid-sw1)"));
    EXPECT_TRUE(log.contains("Starting PCAP data backup for switch 'sw2' (uuid-sw2)"));
    EXPECT_EQ(st.objects("st-cdr"), std::vector<std::string>{"sw2/2024/01/05.tar.gz"});
    EXPECT_EQ(st.objects("st-pcap"),
              (std::vector<std::string>{"sw1/2024/01/20240105.tar", "sw2/2024/01/20240105.tar"}));
}

TEST_F(Backup, AnUploadWhoseRowCannotBeWrittenIsFoundByTheNextReindex) {
    sw.tree.cdr_minute(jan5 + 60);
    index_local(sw, DATA_CDR);
    use_tempdir();
    harness::refuse_inserts("remote_files", "%/05.tar.gz");

    struct switch_conf swi = sw.conf();
    EXPECT_EQ(backup_switch(&swi, DATA_CDR, now), -1);
    EXPECT_TRUE(log.contains("Couldn't insert remote cdr file 'storage://sw1/2024/01/05.tar.gz' into the database!"));
    EXPECT_TRUE(st.object("st-cdr", "sw1/2024/01/05.tar.gz").has_value());
    EXPECT_EQ(backed_up_days("cdr"), 0);
    EXPECT_TRUE(harness::files_below(tempdir.path()).empty());

    harness::on_service_connection("DROP TRIGGER temp.refuse_remote_files");
    ASSERT_EQ(reindex_remote_switch(&swi, DATA_CDR), 0);
    EXPECT_EQ(backed_up_days("cdr"), 1);
    // What a listed archive holds is not known: it is read back; as it holds every local
    // file of the day as it is, that is recorded and nothing is sent again.
    EXPECT_EQ(backup_switch(&swi, DATA_CDR, now), 0) << log.text();
    EXPECT_TRUE(log.contains("Remote archive 'sw1/2024/01/05.tar.gz' holds every local cdr file of its day as it is"));
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(backup_switch(&swi, DATA_CDR, now), 0);
    EXPECT_EQ(uploads(), 1);
    EXPECT_TRUE(harness::files_below(tempdir.path()).empty());
}

TEST_F(Backup, WithoutAWorkingStorageNothingIsSent) {
    sw.tree.cdr_minute(jan5 + 60);
    index_local(sw, DATA_CDR);
    struct switch_conf swi = sw.conf();

    free(settings.get()->cdr_store_uuid);
    settings.get()->cdr_store_uuid = nullptr;
    EXPECT_EQ(backup_switch(&swi, DATA_CDR, now), 0);
    settings.get()->cdr_store_uuid = strdup("st-missing");
    EXPECT_EQ(backup_switch(&swi, DATA_CDR, now), -1);
    EXPECT_EQ(uploads(), 0);
    EXPECT_EQ(backed_up_days("cdr"), 0);
}

TEST_F(Backup, AVanishedBackupIsSentAgainBeforeTheLocalDayGoes) {
    // The road of a day through the daily cycles (re-index, clean-up, backup, clean-up), when
    // its remote archive disappears behind the index's back.
    for (time_t t : two_minutes(jan5))
        sw.tree.cdr_minute(t);
    index_local(sw, DATA_CDR);
    struct switch_conf swi = sw.conf();
    ASSERT_EQ(backup_switch(&swi, DATA_CDR, now), 0);
    st.standin.reset(); /* the object is gone */
    settings.get()->keep_cdr = 3;
    settings.get()->keep_cdr_archives = 10;

    // A listing that fails is no empty listing: the re-index fails and changes no row, and
    // the daily cycle stops there.
    st.standin.config(R"({"fail":{"list":{"status":500}}})");
    EXPECT_EQ(db_reindex(), -1);
    EXPECT_EQ(backed_up_days("cdr"), 1);

    // A listing that works clears the backup; the clean-up keeps the day and the backup
    // sends it again before the next clean-up lets it go.
    st.standin.reset();
    ASSERT_EQ(db_reindex(), 0) << log.text();
    EXPECT_EQ(backed_up_days("cdr"), 0);
    ASSERT_EQ(db_cleanup(now), 0);
    const std::string archive = harness::cdr_day_archive_path(sw.tree.cdr_dir(), jan5);
    EXPECT_EQ(harness::read_archive(archive), cdr_entries(two_minutes(jan5), "%d"));
    ASSERT_EQ(db_backup(now), 0);
    EXPECT_EQ(*st.object("st-cdr", "sw1/2024/01/05.tar.gz"), harness::read_file(archive));
    ASSERT_EQ(db_cleanup(now), 0);
    EXPECT_FALSE(exists(archive));
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files"), 0);
}

TEST_F(Backup, AStopEndsTheBackupQuietly) {
    for (int d = 5; d <= 8; d++)
        sw.tree.cdr_minute(utc(2024, 1, d, 1));
    index_local(sw, DATA_CDR);
    IN_CHILD({
        harness::stop_after_inserts("remote_files", "SELECT count(*) FROM main.remote_files", 1);
        NEED(db_backup(now) == 0);
        NEED(!log.contains("backup failed"));
        NEED(!log.contains("Couldn't upload"));
        NEED(db.number("SELECT count(*) FROM remote_files") == 1);
        NEED(uploads() == 1);
    });
}

TEST_F(Backup, AStorageThatCannotBeListedBeforeItsFirstDayKeepsTheDaysDue) {
    // The switch's remote CDR files were last listed from another storage than the one the
    // settings name now, which cannot be listed: nothing is sent, and the failure is reported
    // as the full re-index reports it.
    sw.tree.cdr_minute(jan5 + 3600);
    index_local(sw, DATA_CDR);
    struct switch_conf swi = sw.conf();
    auto cdr_store = [&](const char *store) {
        free(settings.get()->cdr_store_uuid);
        settings.get()->cdr_store_uuid = strdup(store);
    };
    cdr_store(CloudStorages::pcap);
    ASSERT_EQ(reindex_remote_switch(&swi, DATA_CDR), 0) << log.text();
    cdr_store(CloudStorages::cdr);
    st.standin.config(R"({"fail":{"list":{"status":500}}})");
    EXPECT_EQ(backup_switch(&swi, DATA_CDR, now), -1);
    EXPECT_EQ(uploads(), 0);
    EXPECT_EQ(backed_up_days("cdr"), 0);
    EXPECT_TRUE(log.contains("ERROR: Quillo") &&
                log.contains("Failed to re-index remote CDR files for switch 'uuid-sw1'!"))
        << log.text();
    // Listed as the settings name it again, for the tests that follow in this process.
    st.standin.reset();
    EXPECT_EQ(reindex_remote_switch(&swi, DATA_CDR), 0) << log.text();
}

/* ---- hourly backup ---- */

TEST_F(Backup, HourlyBackupSendsTheHourJustEndedOnce) {
    const std::vector<time_t> hour9 = {utc(2024, 1, 5, 9, 0), utc(2024, 1, 5, 9, 30), utc(2024, 1, 5, 9, 59)};
    for (time_t t : hour9)
        sw.tree.cdr_minute(t);
    sw.tree.cdr_minute(utc(2024, 1, 5, 10, 0));

    ASSERT_EQ(db_hourly_cdr_backup(utc(2024, 1, 5, 10, 0, 0)), 0) << log.text();
    EXPECT_EQ(st.objects("st-cdr"), std::vector<std::string>{"sw1/2024/01/05/09.tar.gz"});
    EXPECT_EQ(entries_of(*st.object("st-cdr", "sw1/2024/01/05/09.tar.gz")), cdr_entries(hour9, "%H"));
    EXPECT_EQ(db.text("SELECT switch_uuid, storage_uuid, ts, path, updated FROM backup_files"),
              "uuid-sw1|st-cdr|1704445200|sw1/2024/01/05/09.tar.gz|NULL");
    EXPECT_EQ(temp_files_below(sw.tree.cdr_dir()), std::vector<std::string>{});
    EXPECT_TRUE(log.contains("Creating a temporary backup of CDR directory '" +
                             harness::cdr_hour_dir(sw.tree.cdr_dir(), utc(2024, 1, 5, 9)) + "'"));

    // The same hour again: nothing is sent.
    ASSERT_EQ(db_hourly_cdr_backup(utc(2024, 1, 5, 10, 59, 59)), 0);
    EXPECT_EQ(uploads(), 1);
    // The next hour.
    ASSERT_EQ(db_hourly_cdr_backup(utc(2024, 1, 5, 11, 5)), 0);
    EXPECT_EQ(st.objects("st-cdr"),
              (std::vector<std::string>{"sw1/2024/01/05/09.tar.gz", "sw1/2024/01/05/10.tar.gz"}));
    // Local data is never touched.
    EXPECT_EQ(harness::files_below(sw.tree.cdr_dir()).size(), 4u);
}

TEST_F(Backup, HourlyBackupNeedsAnHourDirectoryAndAStorage) {
    const time_t hour = utc(2024, 1, 5, 9);
    struct switch_conf swi = sw.conf();
    EXPECT_EQ(db_create_temp_backup(&swi, hour), 0);
    harness::write_file(harness::cdr_hour_dir(sw.tree.cdr_dir(), hour), "not a directory");
    EXPECT_EQ(db_create_temp_backup(&swi, hour), 0);
    EXPECT_TRUE(log.contains("'" + harness::cdr_hour_dir(sw.tree.cdr_dir(), hour) + "' is not a directory!"));
    fs::remove(harness::cdr_hour_dir(sw.tree.cdr_dir(), hour));

    sw.tree.cdr_minute(hour + 60);
    free(settings.get()->cdr_store_uuid);
    settings.get()->cdr_store_uuid = nullptr;
    EXPECT_EQ(db_create_temp_backup(&swi, hour), 0);
    EXPECT_EQ(db_backup_cleanup(&swi), 0);
    EXPECT_EQ(st.standin.count("/"), 0);
    EXPECT_EQ(db.number("SELECT count(*) FROM backup_files"), 0);
}

TEST_F(Backup, AnHourlyBackupOfADirectoryLeftAloneIsNothingToDoWithoutAStorage) {
    // Its account replaced the CDR directory by a link of its own: with a storage, the hour
    // cannot be examined (a failure); without one, there is nothing to do.
    const time_t hour = utc(2024, 1, 5, 9);
    const std::string elsewhere = sw.tree.pcap_dir();
    fs::remove_all(sw.tree.cdr_dir());
    fs::create_directory_symlink(elsewhere, sw.tree.cdr_dir());
    ASSERT_EQ(lchown(sw.tree.cdr_dir().c_str(), 4242, 4242), 0);
    struct switch_conf swi = sw.conf();
    EXPECT_EQ(db_create_temp_backup(&swi, hour), -1);
    free(settings.get()->cdr_store_uuid);
    settings.get()->cdr_store_uuid = nullptr;
    EXPECT_EQ(db_create_temp_backup(&swi, hour), 0);
    EXPECT_EQ(st.standin.count("/"), 0);
}

TEST_F(Backup, AFailedHourlyBackupRemovesItsArchiveAndStillCleansUp) {
    const time_t hour = utc(2024, 1, 5, 9);
    sw.tree.cdr_minute(hour + 60);
    use_tempdir();
    const std::string hour_dir = harness::cdr_hour_dir(sw.tree.cdr_dir(), hour);
    struct switch_conf swi = sw.conf();

    st.standin.config(R"({"fail":{"upload_start":{"status":500}}})");
    EXPECT_EQ(db_create_temp_backup(&swi, hour), -1);
    EXPECT_TRUE(log.contains("Failed to upload temporary CDR archive '" + hour_dir + "'!"));
    EXPECT_TRUE(harness::files_below(tempdir.path()).empty());
    st.standin.reset();

    harness::refuse_inserts("backup_files", "%");
    EXPECT_EQ(db_create_temp_backup(&swi, hour), -1);
    EXPECT_TRUE(log.contains("Failed to insert temporary CDR archive into the database!"));
    EXPECT_TRUE(harness::files_below(tempdir.path()).empty());
    harness::on_service_connection("DROP TRIGGER temp.refuse_backup_files");

    // An hour larger than this process may write cannot be packed.
    harness::write_file(harness::cdr_minute_path(sw.tree.cdr_dir(), hour + 60), harness::incompressible(2 << 20));
    log.clear();
    {
        harness::FileSizeLimit limit(1 << 20);
        EXPECT_EQ(db_hourly_cdr_backup(hour + 3600), 0);
    }
    EXPECT_TRUE(harness::files_below(tempdir.path()).empty());
    EXPECT_TRUE(log.contains("Failed to compress directory '" + hour_dir + "'!"));
    EXPECT_TRUE(log.contains("Failed to create hourly CDR backup file for switch 'uuid-sw1'"));
    EXPECT_TRUE(log.contains("Starting hourly backup cleanup routine for switch 'sw1' (uuid-sw1)"));
    EXPECT_EQ(db.number("SELECT count(*) FROM backup_files"), 0);
}

TEST_F(Backup, HourlyBackupsGoOnceTheirDayHasADailyBackup) {
    for (time_t t : {utc(2024, 1, 5, 9, 1), utc(2024, 1, 5, 10, 1), utc(2024, 1, 6, 9, 1)})
        sw.tree.cdr_minute(t);
    struct switch_conf swi = sw.conf();
    for (time_t h : {utc(2024, 1, 5, 9), utc(2024, 1, 5, 10), utc(2024, 1, 6, 9)})
        ASSERT_EQ(db_create_temp_backup(&swi, h), 0) << log.text();
    ASSERT_EQ(db_backup_cleanup(&swi), 0);
    EXPECT_EQ(db.number("SELECT count(*) FROM backup_files"), 3);

    // The daily backup of 2024-01-05 (run on 2024-01-06) makes its hourly backups redundant.
    index_local(sw, DATA_CDR);
    ASSERT_EQ(backup_switch(&swi, DATA_CDR, utc(2024, 1, 6, 3)), 0);
    ASSERT_EQ(db_hourly_cdr_backup(utc(2024, 1, 6, 10, 5)), 0) << log.text();
    EXPECT_EQ(uploads(), 4);
    EXPECT_EQ(st.objects("st-cdr"),
              (std::vector<std::string>{"sw1/2024/01/05.tar.gz", "sw1/2024/01/06/09.tar.gz"}));
    EXPECT_EQ(db.text("SELECT path FROM backup_files"), "sw1/2024/01/06/09.tar.gz");
    EXPECT_TRUE(log.contains("Removing outdated temporary backup file 'sw1/2024/01/05/09.tar.gz'"));

    // A delete that fails loses its row all the same, without a message.
    ASSERT_EQ(backup_switch(&swi, DATA_CDR, utc(2024, 1, 7, 3)), 0);
    st.standin.config(R"({"fail":{"delete":{"status":500}}})");
    log.clear();
    EXPECT_EQ(db_backup_cleanup(&swi), 0);
    EXPECT_EQ(db.number("SELECT count(*) FROM backup_files"), 0);
    EXPECT_EQ(st.objects("st-cdr").size(), 3u);
    EXPECT_FALSE(log.contains("Failed")) << log.text();
}


TEST_F(Backup, ASwitchRemovedDuringTheHourlyPassSendsNothingFromTheDirectoriesAnotherTook) {
    // While the hourly pass packs the first switch's hour, the second switch is deleted
    // through the control API and its directories are registered to a new switch. The
    // removed switch sends nothing: not the new switch's hour, and nothing under its own name.
    Switch second{db, "sw2"};
    const time_t hour = utc(2024, 1, 5, 9);
    sw.tree.cdr_minute(hour + 60);
    second.tree.cdr_minute(hour + 120);
    /* Run at the first file an archive builder is about to open. */
    harness::OnceOnThread at_first_open;
    at_first_open.set([&] {
        EXPECT_EQ(quillo_switch_delete("sw2"), 0);
        std::string cdr = second.tree.cdr_dir(), pcap = second.tree.pcap_dir();
        struct switch_p taker = {const_cast<char *>("sw3"), cdr.data(), pcap.data(), 0};
        EXPECT_EQ(quillo_switch_insert(&taker), 0);
    });
    {
        harness::AtPoint point(TEST_POINT_BUILDER_OPEN, [&](const test_point_at &) { at_first_open.run(); });
        EXPECT_EQ(db_hourly_cdr_backup(hour + 3600), 0) << log.text();
    }
    EXPECT_TRUE(at_first_open.ran()) << "the hook never ran";

    EXPECT_EQ(st.objects("st-cdr"), std::vector<std::string>{"sw1/2024/01/05/09.tar.gz"}) << log.text();
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(db.text("SELECT switch_uuid FROM backup_files"), "uuid-sw1");
    EXPECT_TRUE(log.contains("Switch 'sw2' (uuid-sw2) is no longer registered: its CDR data is left alone"))
        << log.text();
    EXPECT_EQ(db.text("SELECT name FROM switch_connections ORDER BY name"), "sw1\nsw3");
}

TEST(BackupFatal, BrokenPreconditionsEndTheProcess) {
    static harness::FatalCase cases[] = {
        {"backup without switch", [] { backup_switch(nullptr, DATA_PCAP, 86400 * 10); },
         "Assertion \\(swi != NULL\\) failed!"},
        {"hourly backup without switch", [] { db_create_temp_backup(nullptr, 86400); },
         "Assertion \\(swi != NULL\\) failed!"},
        {"hourly clean-up without switch", [] { db_backup_cleanup(nullptr); }, "Assertion \\(swi != NULL\\) failed!"},
        {"hour check without storage",
         [] {
             struct switch_conf swi = {};
             db_backup_exists(&swi, "", 3600);
         },
         "Assertion \\(!zstr\\(store_uuid\\)\\) failed!"},
    };
    harness::expect_fatal(cases);
}

/* ---- FTP and SFTP storages ---- */

class BackupOverFtp : public ::testing::TestWithParam<bool> {
protected:
    bool sftp() const { return GetParam(); }
    harness::ScopedTimeZone tz;
};

TEST_P(BackupOverFtp, DaysAndHoursGoUpAndOutdatedDaysComeDown) {
    harness::StoreServers::require_running();
    harness::PgDatabase pg;
    harness::StoreArea area;
    TempDir tmp;
    harness::write_known_hosts(tmp / "known_hosts", harness::StoreServers::sftp_port());
    harness::insert_storage(pg, sftp(), "st-ftp",
                            sftp() ? harness::sftp_columns(area.absolute(), tmp / "known_hosts")
                                   : harness::ftp_columns(area.name()));
    LocalDb db;
    db.add_storage("st-ftp");
    LogCapture log{DEBUG};
    Switch sw(db, "sw1");
    Switch sw2(db, "sw2");
    harness::ServiceSettings settings("st-ftp", "st-ftp", pg.conf());
    settings.get()->tempdir = strdup(tmp.path().c_str());
    sw.tree.cdr_minute(utc(2024, 1, 20, 11, 30));
    for (const Switch *s : {&sw, &sw2}) {
        for (time_t t : two_minutes(jan5)) {
            s->tree.cdr_minute(t);
            s->tree.pcap_minute(t);
        }
        struct switch_conf swi = s->conf();
        ASSERT_EQ(reindex_local_switch(&swi, DATA_CDR), 0);
        ASSERT_EQ(reindex_local_switch(&swi, DATA_PCAP), 0);
    }
    // sw2's switch directory cannot be made on the server: its uploads fail.
    harness::write_file(area.local("sw2"), "in the way");

    ASSERT_EQ(db_backup(now), 0);
    ASSERT_EQ(db_hourly_cdr_backup(now), 0);
    EXPECT_EQ(area.files(), (std::vector<std::string>{
                                "sw1/2024/01/05.tar.gz", "sw1/2024/01/05.tar.gz.md5.txt", "sw1/2024/01/20/11.tar.gz",
                                "sw1/2024/01/20/11.tar.gz.md5.txt", "sw1/2024/01/20240105.tar",
                                "sw1/2024/01/20240105.tar.md5.txt", "sw2"}));
    EXPECT_EQ(harness::read_archive(area.local("sw1/2024/01/05.tar.gz")), cdr_entries(two_minutes(jan5), "%d"));
    EXPECT_EQ(harness::read_archive(area.local("sw1/2024/01/20/11.tar.gz")),
              cdr_entries({utc(2024, 1, 20, 11, 30)}, "%H"));
    expect_pcap_day_archive(harness::read_file(area.local("sw1/2024/01/20240105.tar")), two_minutes(jan5));
    EXPECT_EQ(db.number("SELECT count(*) FROM data_index WHERE has_backup AND switch_uuid = 'uuid-sw1'"), 2);
    EXPECT_EQ(db.number("SELECT count(*) FROM data_index WHERE has_backup AND switch_uuid = 'uuid-sw2'"), 0);
    EXPECT_TRUE(log.contains("CDR backup failed for switch 'uuid-sw2'!"));
    EXPECT_EQ(harness::files_below(tmp.path()).size(), 1u); /* known_hosts only */

    // The next day's daily backup makes the hourly one redundant.
    struct switch_conf swi = sw.conf();
    ASSERT_EQ(backup_switch(&swi, DATA_CDR, utc(2024, 1, 21, 3)), 0) << log.text();
    ASSERT_EQ(db_backup_cleanup(&swi), 0);
    EXPECT_FALSE(exists(area.local("sw1/2024/01/20/11.tar.gz")));
    EXPECT_EQ(db.number("SELECT count(*) FROM backup_files"), 0);

    // The remote purge past one day, on 2024-01-30.
    settings.get()->keep_cdr_remote = settings.get()->keep_pcap_remote = 1;
    ASSERT_EQ(db_cleanup(utc(2024, 1, 30)), 0) << log.text();
    EXPECT_EQ(area.files(), std::vector<std::string>{"sw2"});
    EXPECT_EQ(db.number("SELECT count(*) FROM remote_files"), 0);
    // Local data stays until its own retention.
    EXPECT_EQ(harness::files_below(sw.tree.cdr_dir()).size(), 3u);
    EXPECT_EQ(harness::files_below(sw.tree.pcap_dir()).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Servers, BackupOverFtp, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Sftp" : "Ftp"; });

} // namespace
