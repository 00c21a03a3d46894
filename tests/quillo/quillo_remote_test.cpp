// The remote re-index and the hourly backup rows against real listings: storages described in
// a fresh PostgreSQL test database, objects on the cloud storage stand-in (which can be told
// to fail) and on the throwaway vsftpd, rows in a real local database.
#include "quillo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.h"
#include "cloud_standin.h"
#include "ftp_harness.h"
#include "local_db.h"
#include "log_capture.h"
#include "pg_harness.h"
#include "service_settings.h"
#include "sqlite.h"
#include "storage_env.h"
#include "storage_gcs.h"
#include "switch_fixture.h"

namespace {

using harness::LocalDb;
using harness::LogCapture;
using harness::utc;
using Switch = harness::TestSwitch;

const auto *env = ::testing::AddGlobalTestEnvironment(new harness::StorageEnv);

const time_t jan5 = utc(2024, 1, 5);

// Remote rows as "storage|path|day|updated", sorted.
std::string remote_rows(const LocalDb &db, const std::string &where = "1") {
    return db.text("SELECT r.storage_uuid, r.path, i.ts, r.updated FROM remote_files r JOIN data_index i ON "
                   "r.index_id = i.id WHERE " +
                   where + " ORDER BY r.storage_uuid, r.path");
}

std::string rrow(const std::string &store, const std::string &path, time_t day, const char *updated = "NULL") {
    return store + "|" + path + "|" + std::to_string(day) + "|" + updated;
}

std::string backup_rows(const LocalDb &db) {
    return db.text("SELECT switch_uuid, storage_uuid, path, ts, updated FROM backup_files ORDER BY path");
}

// Two cloud storages on the stand-in (work directories "cdr" and "pcap" of one bucket) and
// the rows that describe them.
class RemoteIndex : public ::testing::Test {
protected:
    void SetUp() override {
        gcs_endpoints ep{standin.url("/token"), standin.url("/o/oauth2/token"), standin.url(), standin.url(),
                         standin.ca_file()};
        gcs_set_endpoints(&ep);
        pg.exec("INSERT INTO zorv_cloud_storages (uuid, type) VALUES ('st-cdr', 'gcloud'), ('st-pcap', 'gcloud')");
        pg.exec("INSERT INTO zorv_cloud_gcloud_cfg (uuid, type, bucket, workdir, json_key) VALUES "
                "('st-cdr', 'service', 'bucket-1', 'cdr', $1), ('st-pcap', 'service', 'bucket-1', 'pcap', $1)",
                {standin.json_key()});
        db.add_storage("st-cdr");
        db.add_storage("st-pcap");
    }
    void TearDown() override { gcs_set_endpoints(nullptr); }

    void put(const std::string &workdir, const std::string &path) { standin.put_object(workdir + "/" + path, path); }
    // Seeds a remote row through the service's own primitive.
    void seed(const Switch &s, DataType type, time_t ts, const std::string &path, const std::string &store) {
        sqlite3 *h = sqlite_open();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(db_remote_insert(h, s.uuid.c_str(), type, ts, path.c_str(), 0, store.c_str()), 0);
        sqlite_close(h);
    }

    harness::CloudStandIn standin;
    harness::PgDatabase pg;
    LocalDb db;
    LogCapture log{DEBUG_VERBOSE};
    Switch sw{db, "sw1"};
};

TEST_F(RemoteIndex, IndexesTheListingAndSweepsWhatIsGone) {
    Switch sw10(db, "sw10");
    put("cdr", "sw1/2024/01/05.tar.gz");
    put("cdr", "sw1/2024/01/06.tar.gz");
    put("cdr", "sw10/2024/01/05.tar.gz");
    put("pcap", "sw1/2024/01/20240105.tar");
    // A row of an object that is gone, and one of the other type that stays.
    seed(sw, DATA_CDR, utc(2024, 1, 2), "sw1/2024/01/02.tar.gz", "st-cdr");
    seed(sw, DATA_PCAP, utc(2024, 1, 2), "sw1/2024/01/20240102.tar", "st-pcap");
    harness::ServiceSettings settings("st-cdr", "st-pcap", pg.conf());

    struct switch_conf swi = sw.conf();
    EXPECT_EQ(reindex_remote_switch(&swi, DATA_CDR), 0) << log.text();
    EXPECT_EQ(remote_rows(db, "i.type = 'cdr'"),
              harness::join_lines({rrow("st-cdr", "sw1/2024/01/05.tar.gz", jan5),
                                   rrow("st-cdr", "sw1/2024/01/06.tar.gz", utc(2024, 1, 6))}));
    EXPECT_EQ(remote_rows(db, "i.type = 'pcap'"), rrow("st-pcap", "sw1/2024/01/20240102.tar", utc(2024, 1, 2)));
    // The gone day had nothing else and went; the new days are backed up.
    EXPECT_EQ(db.text("SELECT ts, has_backup FROM data_index WHERE type = 'cdr' ORDER BY ts"),
              "1704412800|1\n1704499200|1");

    EXPECT_EQ(reindex_remote_switch(&swi, DATA_PCAP), 0) << log.text();
    EXPECT_EQ(remote_rows(db, "i.type = 'pcap'"), rrow("st-pcap", "sw1/2024/01/20240105.tar", jan5));
    for (const char *msg : {"Mark all pcap files as outdated", "Initialize remote storage", "List remote pcap files",
                            "Start sqlite transaction", "Insert new pcap files", "Commit the sqlite transaction"})
        EXPECT_TRUE(log.contains(msg)) << msg;
}

TEST_F(RemoteIndex, AnAlreadyIndexedObjectKeepsItsRow) {
    put("cdr", "sw1/2024/01/05.tar.gz");
    seed(sw, DATA_CDR, jan5, "sw1/2024/01/05.tar.gz", "st-cdr");
    long id = db.number("SELECT id FROM remote_files");
    harness::ServiceSettings settings("st-cdr", "st-pcap", pg.conf());
    struct switch_conf swi = sw.conf();
    EXPECT_EQ(reindex_remote_switch(&swi, DATA_CDR), 0);
    EXPECT_EQ(db.text("SELECT id, updated FROM remote_files"), std::to_string(id) + "|NULL");
}

TEST_F(RemoteIndex, NamesThatDoNotParseAreLeftAloneAndReported) {
    struct Case {
        const char *path;
        bool listed; /* passes the cloud listing's own filter and reaches the index */
    } bad[] = {
        {"sw1/2024/01/05.tar.gz.md5.txt", true}, /* the filter matches a prefix */
        {"sw1/2024/01/05.tar.gz.temp", true},
        {"sw1/2024/02/05.tar.gz/x", true},
        {"sw1/2024/ 1/05.tar.gz", true},
        {"sw1/1970/01/01.tar.gz", true}, /* the epoch's own day: no valid day row */
        {"sw1/2024/13/05.tar.gz", false},
    };
    for (const Case &c : bad)
        put("cdr", c.path);
    put("cdr", "sw1/2024/01/07.tar.gz");
    // An old row of an object whose name is now refused goes with the sweep.
    seed(sw, DATA_CDR, jan5, "sw1/2024/01/05.tar.gz.md5.txt", "st-cdr");
    harness::ServiceSettings settings("st-cdr", "st-pcap", pg.conf());

    struct switch_conf swi = sw.conf();
    EXPECT_EQ(reindex_remote_switch(&swi, DATA_CDR), 0) << log.text();
    EXPECT_EQ(remote_rows(db), rrow("st-cdr", "sw1/2024/01/07.tar.gz", utc(2024, 1, 7)));
    EXPECT_EQ(db.number("SELECT count(*) FROM data_index WHERE ts = 1704412800"), 0);
    for (const Case &c : bad) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(log.contains(std::string("Couldn't parse remote cdr file '") + c.path + "'!"), c.listed);
    }
    EXPECT_TRUE(log.contains("remote cdr files of switch 'sw1' alone whose names could not be parsed, such as 'sw1/"))
        << log.text();
}

TEST_F(RemoteIndex, AFailedListingChangesNoRow) {
    seed(sw, DATA_CDR, jan5, "sw1/2024/01/05.tar.gz", "st-cdr");
    harness::ServiceSettings settings("st-cdr", "st-pcap", pg.conf());
    standin.config(R"({"fail":{"list":{"status":500}}})");
    struct switch_conf swi = sw.conf();
    EXPECT_EQ(reindex_remote_switch(&swi, DATA_CDR), -1);
    EXPECT_EQ(remote_rows(db), rrow("st-cdr", "sw1/2024/01/05.tar.gz", jan5));
    EXPECT_TRUE(log.contains("ERROR: Quillo")) << log.text();
    EXPECT_TRUE(log.contains("Couldn't list remote files!")) << log.text();
    EXPECT_EQ(log.function_of("Couldn't list remote files!"), "reindex_remote_switch");

    // The same through the full re-index: the run fails at that switch.
    log.clear();
    EXPECT_EQ(db_reindex(), -1);
    EXPECT_TRUE(log.contains("Failed to re-index remote CDR files for switch 'uuid-sw1'!")) << log.text();
    EXPECT_EQ(remote_rows(db), rrow("st-cdr", "sw1/2024/01/05.tar.gz", jan5));
}

TEST_F(RemoteIndex, AStorageThatCannotBeOpenedChangesNoRow) {
    seed(sw, DATA_PCAP, jan5, "sw1/2024/01/20240105.tar", "st-pcap");
    harness::ServiceSettings settings("st-cdr", "st-missing", pg.conf());
    struct switch_conf swi = sw.conf();
    EXPECT_EQ(reindex_remote_switch(&swi, DATA_PCAP), -1);
    EXPECT_EQ(remote_rows(db), rrow("st-pcap", "sw1/2024/01/20240105.tar", jan5));
}

TEST_F(RemoteIndex, AnEmptyListingOrNoStorageLeavesNoRowOfThatType) {
    seed(sw, DATA_CDR, jan5, "sw1/2024/01/05.tar.gz", "st-cdr");
    seed(sw, DATA_PCAP, jan5, "sw1/2024/01/20240105.tar", "st-pcap");
    struct switch_conf swi = sw.conf();
    {
        harness::ServiceSettings settings("st-cdr", "st-pcap", pg.conf());
        EXPECT_EQ(reindex_remote_switch(&swi, DATA_CDR), 0) << log.text();
        EXPECT_EQ(remote_rows(db), rrow("st-pcap", "sw1/2024/01/20240105.tar", jan5));
    }
    harness::ServiceSettings settings("st-cdr", "", pg.conf());
    EXPECT_EQ(reindex_remote_switch(&swi, DATA_PCAP), 0);
    EXPECT_EQ(remote_rows(db), "");
    EXPECT_EQ(db.number("SELECT count(*) FROM data_index"), 0);
}

TEST_F(RemoteIndex, AFailedInsertOrCommitRollsBackAndSweepsNothing) {
    put("cdr", "sw1/2024/01/05.tar.gz");
    put("cdr", "sw1/2024/01/06.tar.gz");
    seed(sw, DATA_CDR, utc(2024, 1, 2), "sw1/2024/01/02.tar.gz", "st-cdr");
    harness::ServiceSettings settings("st-cdr", "st-pcap", pg.conf());
    struct switch_conf swi = sw.conf();
    const std::string before = rrow("st-cdr", "sw1/2024/01/02.tar.gz", utc(2024, 1, 2));

    harness::refuse_inserts("remote_files", "%/05.tar.gz");
    EXPECT_EQ(reindex_remote_switch(&swi, DATA_CDR), -1);
    EXPECT_TRUE(log.contains("Couldn't insert remote cdr file 'sw1/2024/01/05.tar.gz' in the database!"))
        << log.text();
    EXPECT_EQ(remote_rows(db), before);
    harness::on_service_connection("DROP TRIGGER temp.refuse_remote_files");

    log.clear();
    harness::break_commits_after_insert("remote_files");
    EXPECT_EQ(reindex_remote_switch(&swi, DATA_CDR), -1);
    EXPECT_EQ(remote_rows(db), before);
    EXPECT_FALSE(harness::transaction_left_open());
    // The commit is announced as it begins, a failing one too.
    const std::string text = log.text();
    EXPECT_LT(text.find("Commit the sqlite transaction"), text.find("Failed to end SQLite transaction")) << text;
}

TEST_F(RemoteIndex, FullReindexRunsEveryStepForEverySwitch) {
    Switch sw2(db, "sw2");
    const std::string local = sw2.tree.cdr_minute(utc(2024, 1, 5, 3, 4));
    put("cdr", "sw1/2024/01/05.tar.gz");
    put("cdr", "sw2/2024/01/06.tar.gz");
    put("cdr", "sw2/2024/01/06/10.tar.gz");
    put("pcap", "sw2/2024/01/20240107.tar");
    harness::ServiceSettings settings("st-cdr", "st-pcap", pg.conf());
    EXPECT_EQ(db_reindex(), 0) << log.text();
    EXPECT_EQ(remote_rows(db), harness::join_lines({rrow("st-cdr", "sw1/2024/01/05.tar.gz", jan5),
                                                    rrow("st-cdr", "sw2/2024/01/06.tar.gz", utc(2024, 1, 6)),
                                                    rrow("st-pcap", "sw2/2024/01/20240107.tar", utc(2024, 1, 7))}));
    EXPECT_EQ(db.local_rows(sw2.uuid, "cdr"), harness::local_row(local, jan5, "NULL"));
    EXPECT_EQ(backup_rows(db), "uuid-sw2|st-cdr|sw2/2024/01/06/10.tar.gz|1704535200|NULL");
}

TEST_F(RemoteIndex, FullReindexAddsAStorageTheIndexLacks) {
    // Named in the settings, missing from the index's storages (an update that failed or has
    // not run yet): the re-index brings the storages in line instead of failing every insert.
    db.exec("DELETE FROM storage_connections WHERE uuid = 'st-cdr'");
    put("cdr", "sw1/2024/01/05.tar.gz");
    harness::ServiceSettings settings("st-cdr", "st-pcap", pg.conf());
    EXPECT_EQ(db_reindex(), 0) << log.text();
    EXPECT_EQ(remote_rows(db), rrow("st-cdr", "sw1/2024/01/05.tar.gz", jan5));
}

TEST_F(RemoteIndex, FullReindexOnUnreadSettingsLeavesRemoteRows) {
    seed(sw, DATA_CDR, jan5, "sw1/2024/01/05.tar.gz", "st-cdr");
    sqlite3 *h = sqlite_open();
    ASSERT_NE(h, nullptr);
    struct switch_conf swi = sw.conf();
    EXPECT_EQ(db_backup_insert(h, &swi, jan5 + 3600, "sw1/2024/01/05/01.tar.gz", "st-cdr", 0), 0);
    sqlite_close(h);
    const std::string local = sw.tree.cdr_minute(utc(2024, 1, 6, 3, 4));
    harness::ServiceSettings fallback("", "", pg.conf()); // the defaults name no storage
    fallback.get()->row_unread = 1;
    EXPECT_EQ(db_reindex(), 0) << log.text();
    EXPECT_EQ(remote_rows(db), rrow("st-cdr", "sw1/2024/01/05.tar.gz", jan5));
    EXPECT_EQ(db.number("SELECT count(*) FROM backup_files"), 1);
    EXPECT_EQ(db.local_rows(sw.uuid, "cdr"), harness::local_row(local, utc(2024, 1, 6), "NULL"));
    EXPECT_TRUE(log.contains("remote rows are left as they are")) << log.text();
}

TEST_F(RemoteIndex, FullReindexSkipsASwitchDeletedWhileItRuns) {
    Switch sw2(db, "sw2");
    put("cdr", "sw1/2024/01/05.tar.gz");
    put("cdr", "sw2/2024/01/06.tar.gz");
    seed(sw, DATA_CDR, utc(2024, 1, 2), "sw1/2024/01/02.tar.gz", "st-cdr");
    // The switch goes (as a switch/delete request would take it) while its remote pass runs.
    harness::on_service_connection("CREATE TEMP TRIGGER drop_sw1 AFTER UPDATE OF updated ON main.remote_files "
                                   "WHEN NEW.updated = 0 BEGIN DELETE FROM switch_connections WHERE uuid = "
                                   "'uuid-sw1'; END");
    harness::ServiceSettings settings("st-cdr", "st-pcap", pg.conf());
    EXPECT_EQ(db_reindex(), 0) << log.text();
    harness::on_service_connection("DROP TRIGGER temp.drop_sw1");
    EXPECT_TRUE(log.contains("Switch 'sw1' (uuid-sw1) was removed during the re-index; skipped")) << log.text();
    EXPECT_EQ(remote_rows(db), rrow("st-cdr", "sw2/2024/01/06.tar.gz", utc(2024, 1, 6)));
}

TEST_F(RemoteIndex, AStopInARemoteStepEndsTheFullReindexQuietly) {
    Switch second(db, "sw2");
    for (int d = 1; d <= 5; d++)
        put("cdr", harness::remote_cdr_day("sw1", utc(2024, 1, d)));
    IN_CHILD({
        harness::ServiceSettings settings("st-cdr", "", pg.conf());
        harness::stop_after_inserts("remote_files", "SELECT count(*) FROM main.remote_files", 2);
        NEED(db_reindex() == 0);
        // No failure of the run is reported; only the reset that cannot run after a stop.
        NEED(!log.contains("Failed to re-index"));
        NEED(log.contains("Couldn't reset remote files status for switch 'uuid-sw1'!"));
        NEED(db.number("SELECT count(*) FROM remote_files") == 0);
        NEED(!log.contains("switch 'sw2'"));
    });
}

/* ---- hourly backup rows ---- */

TEST_F(RemoteIndex, HourlyBackupRowsFollowTheCdrStorage) {
    Switch sw2(db, "sw2");
    put("cdr", "sw1/2024/01/05/10.tar.gz");
    put("cdr", "sw1/2024/01/05/11.tar.gz");
    put("cdr", "sw1/2024/01/05/1.tar.gz");
    put("cdr", "sw1/2024/01/05.tar.gz");
    struct switch_conf swi = sw.conf();
    struct switch_conf swi2 = sw2.conf();
    sqlite3 *h = sqlite_open();
    // Rows of a gone hour on this storage and of another storage and switch.
    ASSERT_EQ(db_backup_insert(h, &swi, utc(2024, 1, 4, 9, 30), "sw1/2024/01/04/09.tar.gz", "st-cdr", 0), 0);
    ASSERT_EQ(db_backup_insert(h, &swi, utc(2024, 1, 5, 11), "sw1/2024/01/05/11.tar.gz", "st-cdr", 0), 0);
    ASSERT_EQ(db_backup_insert(h, &swi, utc(2024, 1, 4, 9), "sw1/2024/01/04/09.tar.gz", "st-pcap", 0), 0);
    ASSERT_EQ(db_backup_insert(h, &swi2, utc(2024, 1, 4, 9), "sw2/2024/01/04/09.tar.gz", "st-cdr", 0), 0);
    sqlite_close(h);
    long id11 = db.number("SELECT id FROM backup_files WHERE path = 'sw1/2024/01/05/11.tar.gz'");

    {
        harness::ServiceSettings settings("", "st-pcap", pg.conf());
        EXPECT_EQ(db_backup_reindex_switch(&swi), 0);
        EXPECT_EQ(db.number("SELECT count(*) FROM backup_files"), 4);
    }
    harness::ServiceSettings settings("st-cdr", "st-pcap", pg.conf());
    EXPECT_EQ(db_backup_reindex_switch(&swi), 0) << log.text();
    EXPECT_EQ(backup_rows(db), harness::join_lines({
                                   "uuid-sw1|st-pcap|sw1/2024/01/04/09.tar.gz|1704358800|NULL",
                                   "uuid-sw1|st-cdr|sw1/2024/01/05/10.tar.gz|1704448800|NULL",
                                   "uuid-sw1|st-cdr|sw1/2024/01/05/11.tar.gz|1704452400|NULL",
                                   "uuid-sw2|st-cdr|sw2/2024/01/04/09.tar.gz|1704358800|NULL",
                               }));
    EXPECT_EQ(db.number("SELECT id FROM backup_files WHERE path = 'sw1/2024/01/05/11.tar.gz'"), id11);

    standin.config(R"({"fail":{"list":{"status":500}}})");
    EXPECT_EQ(db_backup_reindex_switch(&swi), -1);
    EXPECT_TRUE(log.contains("Couldn't list remote backup files!"));
    EXPECT_EQ(log.function_of("Couldn't list remote backup files!"), "db_backup_reindex_switch");
    EXPECT_EQ(db.number("SELECT count(*) FROM backup_files WHERE updated IS NOT NULL"), 0);
    EXPECT_EQ(db.number("SELECT count(*) FROM backup_files"), 4);
}

/* ---- an FTP storage ---- */

TEST(RemoteIndexFtp, ListsDayArchivesOfTheSwitchDirectoryOnly) {
    harness::StoreServers::require_running();
    harness::PgDatabase pg;
    harness::StoreArea area;
    harness::insert_storage(pg, false, "st-ftp", harness::ftp_columns(area.name()));
    LocalDb db;
    db.add_storage("st-ftp");
    LogCapture log{DEBUG};
    Switch sw(db, "sw1");
    Switch sw10(db, "sw10");
    for (const char *p : {"sw1/2024/01/05.tar.gz", "sw1/2024/01/05.tar.gz.md5.txt", "sw1/2024/01/20240105.tar",
                          "sw10/2024/01/06.tar.gz", "sw1/2024/01/06.tar.gz.temp"}) {
        std::string rel(p);
        area.make_dir(rel.substr(0, rel.rfind('/')));
        harness::write_file(area.local(rel), "x");
    }
    harness::ServiceSettings settings("st-ftp", "st-ftp", pg.conf());
    struct switch_conf swi = sw.conf();
    EXPECT_EQ(reindex_remote_switch(&swi, DATA_CDR), 0) << log.text();
    EXPECT_EQ(reindex_remote_switch(&swi, DATA_PCAP), 0) << log.text();
    EXPECT_EQ(remote_rows(db), harness::join_lines({rrow("st-ftp", "sw1/2024/01/05.tar.gz", jan5),
                                                    rrow("st-ftp", "sw1/2024/01/20240105.tar", jan5)}));
}

// An FTP or SFTP server that is down fails the full re-index. Neither that failure nor the
// re-index's own is a system call's: their reports carry no system error, whatever the
// index's statements in between looked at (a journal that is not there, ENOENT).
TEST(RemoteIndexFtp, AServerThatIsDownIsReportedWithoutAStaleSystemError) {
    for (bool sftp : {false, true}) {
        SCOPED_TRACE(sftp ? "SFTP" : "FTP");
        harness::PgDatabase pg;
        harness::Columns columns = sftp ? harness::sftp_columns("down", "") : harness::ftp_columns("down");
        harness::insert_storage(pg, sftp, "st-down", harness::with_changes(columns, {{"port", "1"}}));
        LocalDb db;
        db.add_storage("st-down");
        LogCapture log{DEBUG};
        Switch sw(db, "sw1");
        harness::ServiceSettings settings("st-down", "st-down", pg.conf());
        errno = 0;
        EXPECT_EQ(db_reindex(), -1);
        // What the caller reports next ("Database re-index failed!") carries errno as it is now.
        EXPECT_EQ(errno, 0);
        for (const char *line : {"[errno 0: None] Couldn't list remote files!",
                                 "[errno 0: None] Failed to re-index remote CDR files for switch 'uuid-sw1'!"})
            EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
    }
}

} // namespace
