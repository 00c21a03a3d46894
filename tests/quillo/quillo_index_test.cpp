// The file index on a real local database and generated CDR/PCAP trees: the row primitives,
// the storage list, the local mark-and-sweep pass, the per-minute indexing and the full
// re-index without remote storages.
#include "quillo.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "daemon.h"
#include "data_tree.h"
#include "fs_probe.h"
#include "local_db.h"
#include "log_capture.h"
#include "service_settings.h"
#include "switch_fixture.h"
#include "sqlite.h"
#include "status_calls.h"
#include "switch_pass.h"
#include "time_zone.h"

namespace {

using harness::DataTree;
using harness::LocalDb;
using harness::LogCapture;
using harness::utc;

const time_t jan5 = utc(2024, 1, 5);  // 1704412800
const time_t jan6 = utc(2024, 1, 6);

using Switch = harness::TestSwitch;
using harness::break_commits_after_insert;
using harness::refuse_inserts;
using harness::stop_after_inserts;
using harness::transaction_left_open;

std::string local_rows(const LocalDb &db, const std::string &uuid, const char *type) {
    return db.local_rows(uuid, type);
}
std::string row(const std::string &path, time_t day, const char *compressed, const char *updated = "NULL") {
    return harness::local_row(path, day, compressed, updated);
}
std::string join(const std::vector<std::string> &rows) { return harness::join_lines(rows); }

/* ---- row primitives ---- */

class IndexRows : public ::testing::Test {
protected:
    LocalDb db;
    LogCapture log{DEBUG_VERBOSE};
    Switch sw{db, "sw1"};
};

TEST_F(IndexRows, LocalInsertIgnoresOrUpdatesInPlaceByPathAndCreatesTheDayRow) {
    const std::string path = sw.tree.cdr_dir() + "/2024/01/05/10/202401051030.cdr";
    sqlite3 *h = sqlite_open();
    ASSERT_NE(h, nullptr);
    // An ordinary insert: new row with NULL flags, day row of the UTC day.
    EXPECT_EQ(db_local_insert(h, sw.uuid.c_str(), DATA_CDR, jan5 + 10 * 3600 + 1800, path.c_str(), 0, 0), 0);
    // A second ordinary insert of the same path leaves the row as it is.
    EXPECT_EQ(db_local_insert(h, sw.uuid.c_str(), DATA_CDR, jan5 + 10 * 3600 + 1800, path.c_str(), 1, 0), 0);
    sqlite_close(h);
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), row(path, jan5, "NULL"));
    long first_id = db.number("SELECT id FROM local_files");

    // The re-index updates it in place: the same row, flag true, its own compressed value.
    h = sqlite_open();
    EXPECT_EQ(db_local_insert(h, sw.uuid.c_str(), DATA_CDR, jan5 + 100, path.c_str(), 1, 1), 0);
    sqlite_close(h);
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), row(path, jan5, "1", "1"));
    EXPECT_EQ(db.number("SELECT id FROM local_files"), first_id);
    EXPECT_EQ(db.text("SELECT switch_uuid, type, ts, has_backup FROM data_index"), sw.uuid + "|cdr|1704412800|0");
}

TEST_F(IndexRows, LocalInsertFailsForAnUnknownSwitch) {
    sqlite3 *h = sqlite_open();
    EXPECT_EQ(db_local_insert(h, "no-such-switch", DATA_PCAP, jan5, "/x/20240105/202401050000.pcap", 0, 0), -1);
    sqlite_close(h);
    EXPECT_TRUE(log.contains("SQLite statement 'INSERT OR IGNORE INTO data_index (switch_uuid, type, ts) VALUES (?1, "
                             "?2, ?3)' failed: FOREIGN KEY constraint failed"))
        << log.text();
    EXPECT_EQ(log.module_of("SQLite statement 'INSERT OR IGNORE INTO data_index"), "Quillo") << log.text();
    EXPECT_EQ(db.number("SELECT count(*) FROM data_index"), 0);
}

TEST_F(IndexRows, RemoteInsertKeepsTheRowIdAndMarksTheDayBackedUp) {
    db.add_storage("st1");
    sqlite3 *h = sqlite_open();
    EXPECT_EQ(db_remote_insert(h, sw.uuid.c_str(), DATA_CDR, jan5 + 500, "sw1/2024/01/05.tar.gz", 0, "st1"), 0);
    long id = db.number("SELECT id FROM remote_files");
    EXPECT_EQ(db_remote_insert(h, sw.uuid.c_str(), DATA_CDR, jan5 + 600, "sw1/2024/01/05.tar.gz", 1, "st1"), 0);
    sqlite_close(h);
    EXPECT_EQ(db.text("SELECT id, storage_uuid, path, updated FROM remote_files"),
              std::to_string(id) + "|st1|sw1/2024/01/05.tar.gz|1");
    EXPECT_EQ(db.text("SELECT type, ts, has_backup FROM data_index"), "cdr|1704412800|1");
}

TEST_F(IndexRows, MarkSweepAndResetTouchOnlyOneSwitchAndType) {
    Switch other(db, "sw2");
    db.add_storage("st1");
    db.add_storage("st2");
    sqlite3 *h = sqlite_open();
    for (const Switch *s : {&sw, &other}) {
        for (DataType t : {DATA_CDR, DATA_PCAP}) {
            std::string p = s->name + "/" + data_types[t];
            ASSERT_EQ(db_local_insert(h, s->uuid.c_str(), t, jan5, ("/l/" + p).c_str(), 0, 0), 0);
            ASSERT_EQ(db_remote_insert(h, s->uuid.c_str(), t, jan5, ("r1/" + p).c_str(), 0, "st1"), 0);
            ASSERT_EQ(db_remote_insert(h, s->uuid.c_str(), t, jan5, ("r2/" + p).c_str(), 0, "st2"), 0);
        }
    }
    sqlite_close(h);
    auto flags = [&](const char *table) {
        return db.text(std::string("SELECT path, updated FROM ") + table + " ORDER BY path");
    };

    EXPECT_EQ(db_local_set_upd_status(sw.uuid.c_str(), DATA_CDR, 0), 0);
    EXPECT_EQ(flags("local_files"), "/l/sw1/cdr|0\n/l/sw1/pcap|NULL\n/l/sw2/cdr|NULL\n/l/sw2/pcap|NULL");
    // Remote marks cover every storage.
    EXPECT_EQ(db_remote_set_upd_status(sw.uuid.c_str(), DATA_PCAP, 0), 0);
    EXPECT_EQ(flags("remote_files"), "r1/sw1/cdr|NULL\nr1/sw1/pcap|0\nr1/sw2/cdr|NULL\nr1/sw2/pcap|NULL\n"
                                     "r2/sw1/cdr|NULL\nr2/sw1/pcap|0\nr2/sw2/cdr|NULL\nr2/sw2/pcap|NULL");

    // A row found meanwhile (true) and one inserted by another worker (NULL) survive the sweep.
    db.exec("UPDATE remote_files SET updated = true WHERE path = 'r2/sw1/pcap'");
    db.exec("UPDATE remote_files SET updated = NULL WHERE path = 'r1/sw1/pcap'");
    db.exec("UPDATE remote_files SET updated = false WHERE path = 'r1/sw2/pcap'");
    EXPECT_EQ(db_remote_delete_missing(sw.uuid.c_str(), DATA_PCAP), 0);
    EXPECT_EQ(db.number("SELECT count(*) FROM remote_files"), 8);
    db.exec("UPDATE remote_files SET updated = false WHERE path = 'r1/sw1/pcap'");
    EXPECT_EQ(db_remote_delete_missing(sw.uuid.c_str(), DATA_PCAP), 0);
    EXPECT_EQ(db.number("SELECT count(*) FROM remote_files WHERE path = 'r1/sw1/pcap'"), 0);
    EXPECT_EQ(db.number("SELECT count(*) FROM remote_files WHERE path = 'r1/sw2/pcap'"), 1);

    EXPECT_EQ(db_local_delete_missing(sw.uuid.c_str(), DATA_CDR), 0);
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files WHERE path = '/l/sw1/cdr'"), 0);
    EXPECT_EQ(db_local_set_upd_status(sw.uuid.c_str(), DATA_PCAP, 1), 0);
    EXPECT_EQ(db_remote_set_upd_status(sw.uuid.c_str(), DATA_PCAP, 1), 0);
    EXPECT_EQ(db.number("SELECT count(*) FROM remote_files WHERE path LIKE '%sw1%' AND updated IS NOT NULL"), 0);
}

TEST(IndexRowsFatal, BrokenPreconditionsEndTheProcess) {
    static harness::FatalCase cases[] = {
        {"mark without switch", [] { db_set_upd_status(1, "", DATA_CDR, 0); },
         "Assertion \\(!zstr\\(switch_uuid\\)\\) failed!"},
        {"sweep without switch", [] { db_delete_missing(0, nullptr, DATA_PCAP); },
         "Assertion \\(!zstr\\(switch_uuid\\)\\) failed!"},
        {"local insert without connection",
         [] { db_local_insert(nullptr, "u", DATA_CDR, 86400, "/p", 0, 0); }, "Assertion \\(db != NULL\\) failed!"},
        {"local pass without switch", [] { reindex_local_switch(nullptr, DATA_CDR); },
         "Assertion \\(swi != NULL\\) failed!"},
        {"per-minute without switch", [] { db_populate_switch(nullptr, DATA_CDR, 86400); },
         "Assertion \\(swi != NULL\\) failed!"},
        {"per-minute at time 0", [] { db_populate(0); }, "Assertion \\(now > 0\\) failed!"},
        {"backup insert without storage",
         [] {
             struct switch_conf swi = {};
             db_backup_insert((sqlite3 *)8, &swi, 3600, "p", "", 0);
         },
         "Assertion \\(!zstr\\(store_uuid\\)\\) failed!"},
    };
    harness::expect_fatal(cases);
}

/* ---- the storage list ---- */

TEST_F(IndexRows, UpdateStoragesKeepsExactlyTheConfiguredStorages) {
    struct Case {
        const char *cdr, *pcap;
        const char *want;
    } cases[] = {
        {"st-a", "st-b", "st-a\nst-b"},
        {"st-a", "st-a", "st-a"},
        {"st-c", "", "st-c"},
        {"", "st-b", "st-b"},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cdr) + "/" + c.pcap);
        db.exec("INSERT OR IGNORE INTO storage_connections (uuid) VALUES ('st-a'), ('st-old')");
        harness::ServiceSettings settings(c.cdr, c.pcap);
        EXPECT_EQ(db_update_storages(), 0) << log.text();
        EXPECT_EQ(db.text("SELECT uuid FROM storage_connections ORDER BY uuid"), c.want);
    }
}

TEST_F(IndexRows, DroppingAStorageDropsItsRowsAndBackedUpDaysWithoutLocalFiles) {
    db.add_storage("st-old");
    sqlite3 *h = sqlite_open();
    const std::string local = sw.tree.cdr_dir() + "/2024/01/05.tar.gz";
    ASSERT_EQ(db_local_insert(h, sw.uuid.c_str(), DATA_CDR, jan5, local.c_str(), 1, 0), 0);
    ASSERT_EQ(db_remote_insert(h, sw.uuid.c_str(), DATA_CDR, jan5, "sw1/2024/01/05.tar.gz", 0, "st-old"), 0);
    ASSERT_EQ(db_remote_insert(h, sw.uuid.c_str(), DATA_CDR, jan6, "sw1/2024/01/06.tar.gz", 0, "st-old"), 0);
    struct switch_conf swi = sw.conf();
    ASSERT_EQ(db_backup_insert(h, &swi, jan5 + 3600, "sw1/2024/01/05/01.tar.gz", "st-old", 0), 0);
    sqlite_close(h);
    EXPECT_EQ(db.text("SELECT ts, has_backup FROM data_index ORDER BY ts"), "1704412800|1\n1704499200|1");

    harness::ServiceSettings none;
    EXPECT_EQ(db_update_storages(), 0);
    EXPECT_EQ(db.number("SELECT count(*) FROM storage_connections"), 0);
    EXPECT_EQ(db.number("SELECT count(*) FROM remote_files"), 0);
    EXPECT_EQ(db.number("SELECT count(*) FROM backup_files"), 0);
    EXPECT_EQ(db.text("SELECT ts, has_backup FROM data_index ORDER BY ts"), "1704412800|0");
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), row(local, jan5, "1"));
}

TEST_F(IndexRows, UpdateStoragesWithoutPublishedSettingsChangesNothing) {
    db.add_storage("st-a");
    EXPECT_EQ(db_update_storages(), -1);
    EXPECT_EQ(db.text("SELECT uuid FROM storage_connections"), "st-a");
}

TEST_F(IndexRows, UpdateStoragesFromUnreadSettingsChangesNothing) {
    db.add_storage("st-a");
    harness::ServiceSettings fallback; // no storage named, as the defaults name none
    fallback.get()->row_unread = 1;
    EXPECT_EQ(db_update_storages(), -1);
    EXPECT_EQ(db.text("SELECT uuid FROM storage_connections"), "st-a");
    EXPECT_TRUE(log.contains("The service settings could not be read; the index's storages stay as they are"))
        << log.text();
}

/* ---- the local pass ---- */

class LocalPass : public ::testing::Test {
protected:
    LocalDb db;
    LogCapture log{DEBUG_VERBOSE};
    Switch sw{db, "sw1"};
};

// A pass whose data directory did not open says why itself, whatever ran since it was opened.
TEST_F(LocalPass, APassWhoseDirectoryDidNotOpenSaysWhy) {
    const std::string dir = sw.tree.cdr_dir();
    struct Case {
        const char *name;
        std::function<void(struct switch_conf &)> setup;
        SwitchPass::Closed::Reason reason;
        int error;
        std::string text;
    } cases[] = {
        {"open", [](struct switch_conf &) {}, SwitchPass::Closed::OPEN, 0, ""},
        {"unset", [](struct switch_conf &swi) { swi.cdr_dir = const_cast<char *>(""); }, SwitchPass::Closed::UNSET,
         ENOENT, "no cdr directory is set"},
        {"missing", [&](struct switch_conf &) { std::filesystem::remove_all(dir); }, SwitchPass::Closed::UNREADABLE,
         ENOENT, strerror(ENOENT)},
        {"not a directory", [&](struct switch_conf &) { std::ofstream(dir) << "x"; }, SwitchPass::Closed::UNREADABLE,
         ENOTDIR, strerror(ENOTDIR)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct switch_conf swi = sw.conf();
        c.setup(swi);
        std::optional<SwitchPass> pass = SwitchPass::open(&swi, DATA_CDR, SwitchPass::Needs::TREE);
        ASSERT_TRUE(pass) << log.text();
        EXPECT_EQ(errno, 0);
        errno = EIO; /* what runs between the opening and a step */
        EXPECT_EQ(pass->tree().is_open(), c.reason == SwitchPass::Closed::OPEN);
        EXPECT_EQ(pass->closed().reason, c.reason);
        EXPECT_EQ(pass->closed().error, c.error);
        EXPECT_EQ(pass->closed().text, c.text);
    }
}

TEST_F(LocalPass, IndexesEveryLayoutUnderItsUtcDay) {
    harness::ScopedTimeZone tz;
    const std::string raw = sw.tree.cdr_minute(utc(2024, 1, 5, 10, 30));
    const std::string late = sw.tree.cdr_minute(utc(2024, 1, 5, 23, 59));
    const std::string archive = sw.tree.cdr_day_archive(utc(2024, 1, 4));
    const std::string bak = sw.tree.cdr_file("2024/01/05/10/202401051030.cdr.bak");
    const std::string praw = sw.tree.pcap_minute(utc(2024, 1, 6, 0, 0));
    sw.tree.pcap_minute(utc(2024, 1, 5, 12, 1));
    const std::string pgz = sw.tree.compress_pcap_minute(utc(2024, 1, 5, 12, 1));

    struct switch_conf swi = sw.conf();
    EXPECT_EQ(reindex_local_switch(&swi, DATA_CDR), 0) << log.text();
    EXPECT_EQ(reindex_local_switch(&swi, DATA_PCAP), 0) << log.text();
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"),
              join({row(archive, utc(2024, 1, 4), "1"), row(raw, jan5, "NULL"), row(late, jan5, "NULL")}));
    EXPECT_EQ(local_rows(db, sw.uuid, "pcap"), join({row(pgz, jan5, "1"), row(praw, jan6, "NULL")}));
    EXPECT_TRUE(log.contains("Skipping '" + bak + "': not a cdr data file name")) << log.text();
    EXPECT_TRUE(access(bak.c_str(), F_OK) == 0);
}

TEST_F(LocalPass, SweepsRowsOfGoneFilesAndKeepsOneRowPerFoundFile) {
    std::vector<std::string> files = sw.tree.cdr_minutes(utc(2024, 1, 5, 10, 0), utc(2024, 1, 5, 10, 3));
    const std::string gone = sw.tree.cdr_dir() + "/2024/01/03/00/202401030000.cdr";
    Switch other(db, "sw2");
    const std::string other_file = other.tree.cdr_minute(utc(2024, 1, 3));
    sqlite3 *h = sqlite_open();
    ASSERT_EQ(db_local_insert(h, sw.uuid.c_str(), DATA_CDR, utc(2024, 1, 3), gone.c_str(), 0, 0), 0);
    ASSERT_EQ(db_local_insert(h, sw.uuid.c_str(), DATA_CDR, utc(2024, 1, 5), files[0].c_str(), 0, 0), 0);
    ASSERT_EQ(db_local_insert(h, other.uuid.c_str(), DATA_CDR, utc(2024, 1, 3), other_file.c_str(), 0, 0), 0);
    sqlite_close(h);

    struct switch_conf swi = sw.conf();
    for (int pass = 0; pass < 2; pass++) {
        EXPECT_EQ(reindex_local_switch(&swi, DATA_CDR), 0) << log.text();
        EXPECT_EQ(local_rows(db, sw.uuid, "cdr"),
                  join({row(files[0], jan5, "NULL"), row(files[1], jan5, "NULL"), row(files[2], jan5, "NULL")}));
    }
    // The day of the gone file had nothing else: its day row went with it; the other switch's
    // rows of the same day stay.
    EXPECT_EQ(db.number("SELECT count(*) FROM data_index WHERE switch_uuid = '" + sw.uuid + "'"), 1);
    EXPECT_EQ(local_rows(db, other.uuid, "cdr"), row(other_file, utc(2024, 1, 3), "NULL"));
}

TEST_F(LocalPass, ASecondPassOverAFullIndexKeepsEveryRowAndItsId) {
    sw.tree.cdr_minutes(utc(2024, 1, 4, 23, 58), utc(2024, 1, 5, 0, 2));
    sw.tree.cdr_day_archive(utc(2024, 1, 3));
    sw.tree.pcap_minutes(utc(2024, 1, 5, 23, 59), utc(2024, 1, 6, 0, 1));
    sw.tree.compress_pcap_minute(utc(2024, 1, 6, 0, 0));
    struct switch_conf swi = sw.conf();
    const std::string all = "SELECT l.id, l.index_id, l.path, l.compressed, l.updated, i.switch_uuid, i.type, i.ts "
                            "FROM local_files l, data_index i ON l.index_id = i.id ORDER BY l.id";
    std::string first;
    for (int pass = 0; pass < 3; pass++) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(reindex_local_switch(&swi, DATA_CDR), 0) << log.text();
        EXPECT_EQ(reindex_local_switch(&swi, DATA_PCAP), 0) << log.text();
        if (pass == 0)
            first = db.text(all);
        EXPECT_EQ(db.text(all), first);
    }
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files"), 4 + 1 + 2);
    EXPECT_EQ(db.number("SELECT count(*) FROM data_index"), 5);
}

TEST_F(LocalPass, APassLooksAtNoDataFilesStatusToIndexIt) {
    // Files are taken by their names, as the directory listing gives them: from an empty
    // index and over a full one alike, no data file's status is looked at.
    const std::vector<std::string> cdr = sw.tree.cdr_minutes(utc(2024, 1, 5, 10, 0), utc(2024, 1, 5, 10, 3));
    const std::string archive = sw.tree.cdr_day_archive(utc(2024, 1, 4));
    const std::vector<std::string> pcap = sw.tree.pcap_minutes(utc(2024, 1, 5, 23, 59), utc(2024, 1, 6, 0, 1));
    const std::string pgz = sw.tree.compress_pcap_minute(utc(2024, 1, 6, 0, 0));
    struct switch_conf swi = sw.conf();
    for (const char *index : {"an empty index", "a full index"}) {
        SCOPED_TRACE(index);
        harness::StatusCalls calls({".cdr", ".pcap", ".gz"});
        EXPECT_EQ(reindex_local_switch(&swi, DATA_CDR), 0) << log.text();
        EXPECT_EQ(reindex_local_switch(&swi, DATA_PCAP), 0) << log.text();
        EXPECT_EQ(calls.names(), std::vector<std::string>{});
        EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), join({row(archive, utc(2024, 1, 4), "1"), row(cdr[0], jan5, "NULL"),
                                                        row(cdr[1], jan5, "NULL"), row(cdr[2], jan5, "NULL")}));
        EXPECT_EQ(local_rows(db, sw.uuid, "pcap"), join({row(pcap[0], jan5, "NULL"), row(pgz, jan6, "1")}));
    }
}

/* Rows written (inserted, changed or deleted, triggers included) on the service's
 * read-write connection so far. */
long long rows_written() {
    sqlite3 *h = sqlite_open();
    long long n = sqlite3_total_changes64(h);
    sqlite_close(h);
    return n;
}

TEST_F(LocalPass, APassWritesOnlyTheRowsOfFilesThatChanged) {
    std::vector<std::string> cdr = sw.tree.cdr_minutes(utc(2024, 1, 5, 10, 0), utc(2024, 1, 5, 10, 5));
    sw.tree.cdr_day_archive(utc(2024, 1, 4));
    sw.tree.pcap_minutes(utc(2024, 1, 5, 23, 58), utc(2024, 1, 6, 0, 1));
    const std::string pgz = sw.tree.compress_pcap_minute(utc(2024, 1, 6, 0, 0));
    struct switch_conf swi = sw.conf();
    auto pass = [&] {
        EXPECT_EQ(reindex_local_switch(&swi, DATA_CDR), 0) << log.text();
        EXPECT_EQ(reindex_local_switch(&swi, DATA_PCAP), 0) << log.text();
    };
    pass();
    const std::string all = "SELECT l.id, l.index_id, l.path, l.compressed, l.updated FROM local_files l ORDER BY l.id";
    const std::string first = db.text(all);

    // Nothing changed on disk: nothing is written, however many rows the index holds.
    long long before = rows_written();
    pass();
    EXPECT_EQ(rows_written() - before, 0);
    EXPECT_EQ(db.text(all), first);

    // One file came to a day that has rows, one went: its insert, at rest, and the delete of
    // the other are all the pass writes.
    const std::string late = sw.tree.cdr_minute(utc(2024, 1, 5, 11, 0));
    ASSERT_EQ(unlink(cdr[0].c_str()), 0);
    before = rows_written();
    pass();
    EXPECT_EQ(rows_written() - before, 2);
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files WHERE path = '" + cdr[0] + "'"), 0);
    EXPECT_EQ(db.text("SELECT updated FROM local_files WHERE path = '" + late + "'"), "NULL");
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files WHERE updated IS NOT NULL"), 0);

    // A file found under another compression flag than its row says is written again, once.
    db.exec("UPDATE local_files SET compressed = NULL WHERE path = '" + pgz + "'");
    before = rows_written();
    pass();
    EXPECT_EQ(rows_written() - before, 1);
    EXPECT_EQ(db.text("SELECT compressed FROM local_files WHERE path = '" + pgz + "'"), "1");
}

TEST_F(LocalPass, AnEmptyOrMissingDirectoryLeavesNoLocalRowButKeepsBackedUpDays) {
    db.add_storage("st1");
    sqlite3 *h = sqlite_open();
    const std::string a = sw.tree.pcap_dir() + "/20240105/202401050000.pcap";
    const std::string b = sw.tree.pcap_dir() + "/20240106/202401060000.pcap";
    ASSERT_EQ(db_local_insert(h, sw.uuid.c_str(), DATA_PCAP, jan5, a.c_str(), 0, 0), 0);
    ASSERT_EQ(db_local_insert(h, sw.uuid.c_str(), DATA_PCAP, jan6, b.c_str(), 0, 0), 0);
    ASSERT_EQ(db_remote_insert(h, sw.uuid.c_str(), DATA_PCAP, jan6, "sw1/2024/01/20240106.tar", 0, "st1"), 0);
    sqlite_close(h);
    sw.tree.pcap_file("readme.txt");

    struct switch_conf swi = sw.conf();
    EXPECT_EQ(reindex_local_switch(&swi, DATA_PCAP), 0);
    EXPECT_EQ(local_rows(db, sw.uuid, "pcap"), "");
    EXPECT_EQ(db.text("SELECT ts, has_backup FROM data_index"), "1704499200|1");
    EXPECT_TRUE(log.contains("Left 1 files alone in pcap directory '" + sw.tree.pcap_dir() + "' of switch 'sw1'"))
        << log.text();

    // A directory that is gone: reported, and the pass ends like an empty one.
    ASSERT_EQ(db_local_insert(h = sqlite_open(), sw.uuid.c_str(), DATA_PCAP, jan5, a.c_str(), 0, 0), 0);
    sqlite_close(h);
    std::filesystem::remove_all(sw.tree.pcap_dir());
    log.clear();
    EXPECT_EQ(reindex_local_switch(&swi, DATA_PCAP), 0);
    EXPECT_EQ(local_rows(db, sw.uuid, "pcap"), "");
    EXPECT_TRUE(log.contains("WARNING: Quillo")) << log.text();
    EXPECT_TRUE(log.contains("Couldn't read '" + sw.tree.pcap_dir() + "' in pcap directory of switch 'sw1'"))
        << log.text();
}

TEST_F(LocalPass, ForeignAndMalformedNamesAreLeftAloneAndReported) {
    const std::string dir = sw.tree.cdr_dir();
    const std::string good = sw.tree.cdr_minute(utc(2024, 1, 5, 10, 30));
    struct Case {
        const char *rel;
        const char *why;
    } cases[] = {
        {"notes.txt", "foreign name"},
        {"2024/01/05/10/202401051030.cdr.bak", "longer than the layout"},
        {"2024/01/05/10/2024010510x0.cdr", "right length, does not parse"},
        {"2024/01/05/10/202401051030.cdX", "wrong suffix"},
        {"2024/01/06/10/202401051030.cdr", "name of another day than its directories"},
        {"2024/01/05/11/202401051030.cdr", "name of another hour than its directory"},
        {"2024/ 1/05/10/202401051030.cdr", "blank instead of a zero"},
        {"2024/13/05/10/202413051030.cdr", "month 13"},
        {"2024/02/30/10/202402301030.cdr", "30 February"},
        {"1970/01/01/00/197001010000.cdr", "the epoch's own day"},
        {"1969/12/31/23/196912312359.cdr", "before the epoch"},
        {"2024/01/05.tar.gz.AbC123", "an archive builder's temporary file"},
        {"2024/01/5.tar.gz", "unpadded day archive"},
        {"2024/01/05/10/sub/202401051030.cdr", "one level too deep"},
    };
    for (const Case &c : cases)
        sw.tree.cdr_file(c.rel);

    struct switch_conf swi = sw.conf();
    EXPECT_EQ(reindex_local_switch(&swi, DATA_CDR), 0) << log.text();
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), row(good, jan5, "NULL"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string path = dir + "/" + c.rel;
        EXPECT_TRUE(log.contains("Skipping '" + path + "'")) << log.text();
        EXPECT_EQ(access(path.c_str(), F_OK), 0);
    }
    EXPECT_TRUE(log.contains("WARNING: Quillo (reindex_local_walk")) << log.text();
    EXPECT_TRUE(log.contains("Left " + std::to_string(std::size(cases)) + " files alone in cdr directory '" + dir +
                             "' of switch 'sw1' that are no cdr data files, such as '"))
        << log.text();
    EXPECT_EQ(db.number("SELECT count(*) FROM data_index"), 1);
}

TEST_F(LocalPass, ADataDirectoryThatIsALinkIsWalkedButLinksBelowItAreNot) {
    const std::string real = db.dir() / "disk2/cdr";
    DataTree tree(real, db.dir() / "disk2/pcap");
    const std::string f = tree.cdr_minute(utc(2024, 1, 5, 7, 7));
    const std::string link = db.dir() / "linked-cdr";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    // A link inside the tree is taken by its name, never followed into.
    ASSERT_EQ(symlink(db.dir().path().c_str(), (real + "/2024/01/05/loop").c_str()), 0);
    Switch linked(db, "linked");
    struct switch_conf swi = linked.conf();
    swi.cdr_dir = const_cast<char *>(link.c_str());
    EXPECT_EQ(reindex_local_switch(&swi, DATA_CDR), 0) << log.text();
    EXPECT_EQ(local_rows(db, linked.uuid, "cdr"),
              row(link + "/2024/01/05/07/202401050707.cdr", jan5, "NULL"));
    // The per-minute indexing sees the same paths.
    const std::string g = tree.cdr_minute(utc(2024, 1, 5, 7, 8));
    EXPECT_EQ(db_populate_switch(&swi, DATA_CDR, utc(2024, 1, 5, 7, 8)), 0);
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files"), 2);
}

TEST_F(LocalPass, DirectoryNamesAreNeverTakenAsPatterns) {
    Switch odd(db, "odd");
    const std::string cdr = db.dir() / "100%d%Y/cdr";
    DataTree tree(cdr, db.dir() / "100%d%Y/pcap");
    db.exec("UPDATE switch_connections SET cdr_dir = '" + cdr + "' WHERE name = 'odd'");
    const std::string f = tree.cdr_minute(utc(2024, 1, 5, 7, 7));
    struct switch_conf swi = odd.conf();
    swi.cdr_dir = const_cast<char *>(cdr.c_str());
    EXPECT_EQ(reindex_local_switch(&swi, DATA_CDR), 0);
    EXPECT_EQ(local_rows(db, odd.uuid, "cdr"), row(f, jan5, "NULL"));
}

TEST_F(LocalPass, AFailedInsertRollsBackAndSweepsNothing) {
    std::vector<std::string> files = sw.tree.cdr_minutes(utc(2024, 1, 5, 10, 0), utc(2024, 1, 5, 10, 4));
    const std::string gone = sw.tree.cdr_dir() + "/2024/01/03/00/202401030000.cdr";
    sqlite3 *h = sqlite_open();
    ASSERT_EQ(db_local_insert(h, sw.uuid.c_str(), DATA_CDR, utc(2024, 1, 3), gone.c_str(), 0, 0), 0);
    sqlite_close(h);
    refuse_inserts("local_files", "%202401051001.cdr");

    struct switch_conf swi = sw.conf();
    EXPECT_EQ(reindex_local_switch(&swi, DATA_CDR), -1);
    EXPECT_TRUE(log.contains("Couldn't insert cdr file '" + files[1] + "' into the database!")) << log.text();
    // The row of the gone file is kept (no sweep) and every flag is back at rest.
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), row(gone, utc(2024, 1, 3), "NULL"));
}

// A text the index passes write names the entry point it belongs to, whichever step of the
// pass writes it: the operator greps for the entry point's name.
TEST_F(LocalPass, EachTextNamesTheEntryPointItBelongsTo) {
    struct switch_conf swi = sw.conf();
    const time_t now = utc(2024, 1, 5, 10, 3);
    const std::string hour = harness::cdr_hour_dir(sw.tree.cdr_dir(), now);
    const struct {
        const char *text;     /* what the line holds */
        const char *function; /* the function it names */
        std::function<void()> run;
    } cases[] = {
        {"' is not a directory!", "db_populate_switch",
         [&] {
             harness::write_file(hour, "not a directory");
             db_populate_switch(&swi, DATA_CDR, now);
             std::filesystem::remove(hour);
         }},
        {"Compressing outdated CDR directory '", "db_local_compress_cdr",
         [&] {
             sw.tree.cdr_minute(utc(2024, 1, 3, 10));
             db_local_compress_cdr(&swi, utc(2024, 1, 3));
         }},
        {"Compressing outdated PCAP file '", "db_local_compress_pcap",
         [&] {
             sw.tree.pcap_minute(utc(2024, 1, 3, 10));
             db_local_compress_pcap(&swi, utc(2024, 1, 3));
         }},
        {"Couldn't insert cdr file '", "db_populate_switch",
         [&] {
             refuse_inserts("local_files", "%.cdr");
             sw.tree.cdr_minute(now);
             db_populate_switch(&swi, DATA_CDR, now);
         }},
        {"Couldn't insert cdr file '", "reindex_local_switch", [&] { reindex_local_switch(&swi, DATA_CDR); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        log.clear();
        c.run();
        EXPECT_EQ(log.function_of(c.text), c.function) << log.text();
    }
}

TEST_F(LocalPass, AFailedCommitRollsBackAndSweepsNothing) {
    const std::string f = sw.tree.cdr_minute(utc(2024, 1, 5, 10, 0));
    const std::string gone = sw.tree.cdr_dir() + "/2024/01/03/00/202401030000.cdr";
    sqlite3 *h = sqlite_open();
    ASSERT_EQ(db_local_insert(h, sw.uuid.c_str(), DATA_CDR, utc(2024, 1, 3), gone.c_str(), 0, 0), 0);
    sqlite_close(h);
    break_commits_after_insert("local_files");

    struct switch_conf swi = sw.conf();
    EXPECT_EQ(reindex_local_switch(&swi, DATA_CDR), -1);
    EXPECT_TRUE(log.contains("Failed to end SQLite transaction")) << log.text();
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), row(gone, utc(2024, 1, 3), "NULL"));
    EXPECT_FALSE(transaction_left_open());
}

TEST(LocalPassStop, AStopInTheWalkRollsBackAndSweepsNothing) {
    IN_CHILD({
        LocalDb db;
        LogCapture log{DEBUG};
        Switch sw(db, "sw1");
        sw.tree.cdr_minutes(utc(2024, 1, 5, 10, 0), utc(2024, 1, 5, 10, 10));
        const std::string gone = sw.tree.cdr_dir() + "/2024/01/03/00/202401030000.cdr";
        sqlite3 *h = sqlite_open();
        NEED(db_local_insert(h, sw.uuid.c_str(), DATA_CDR, utc(2024, 1, 3), gone.c_str(), 0, 0) == 0);
        sqlite_close(h);
        stop_after_inserts("local_files", "SELECT count(*) FROM main.local_files", 4);

        struct switch_conf swi = sw.conf();
        NEED(reindex_local_switch(&swi, DATA_CDR) == -1);
        // Nothing of the pass was kept, nothing swept, no row flagged; the reset of the flags
        // could not run after the stop.
        NEED(db.text("SELECT path, updated FROM local_files") == gone + "|NULL");
        NEED(log.contains("Couldn't reset files status for switch '" + sw.uuid + "'!"));
    });
}

/* ---- per-minute indexing ---- */

class PerMinute : public ::testing::Test {
protected:
    LocalDb db;
    LogCapture log{DEBUG_VERBOSE};
    Switch sw{db, "sw1"};
};

TEST_F(PerMinute, IndexesEveryMinuteFileOfTheHourAndTheDayOfTheMinuteBefore) {
    // At 10:00:00 the minute indexed is 09:59: every CDR file of hour 09 and every PCAP file
    // of that day (10:00's included), however many there are; nothing of hour 10 or the day
    // before.
    std::vector<std::string> cdr = sw.tree.cdr_minutes(utc(2024, 1, 5, 9, 0), utc(2024, 1, 5, 10, 1));
    std::vector<std::string> pcap = sw.tree.pcap_minutes(utc(2024, 1, 5, 0, 0), utc(2024, 1, 5, 10, 1));
    sw.tree.pcap_minute(utc(2024, 1, 4, 23, 59));

    EXPECT_EQ(db_populate(utc(2024, 1, 5, 10, 0, 0)), 0) << log.text();
    std::vector<std::string> crows, prows;
    for (size_t i = 0; i < cdr.size() - 1; i++)
        crows.push_back(row(cdr[i], jan5, "NULL"));
    for (const std::string &p : pcap)
        prows.push_back(row(p, jan5, "NULL"));
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), join(crows));
    EXPECT_EQ(local_rows(db, sw.uuid, "pcap"), join(prows));
}

TEST_F(PerMinute, AtMidnightTheLastHourAndTheWholeDayBefore) {
    harness::ScopedTimeZone tz;
    const time_t jan4 = utc(2024, 1, 4);
    const std::string c = sw.tree.cdr_minute(utc(2024, 1, 4, 23, 59));
    const std::string c2 = sw.tree.cdr_minute(utc(2024, 1, 4, 23, 0));
    const std::string p = sw.tree.pcap_minute(utc(2024, 1, 4, 23, 56));
    const std::string p2 = sw.tree.pcap_minute(utc(2024, 1, 4, 3, 3));
    sw.tree.cdr_minute(utc(2024, 1, 4, 22, 59));
    sw.tree.cdr_minute(utc(2024, 1, 5, 0, 0));
    sw.tree.pcap_minute(utc(2024, 1, 5, 0, 0));
    EXPECT_EQ(db_populate(utc(2024, 1, 5, 0, 0, 30)), 0);
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), join({row(c2, jan4, "NULL"), row(c, jan4, "NULL")}));
    EXPECT_EQ(local_rows(db, sw.uuid, "pcap"), join({row(p2, jan4, "NULL"), row(p, jan4, "NULL")}));
}

TEST_F(PerMinute, AFileWrittenLateIntoTheCurrentHourOrDayIsIndexedByTheNextPass) {
    const std::string on_time = sw.tree.cdr_minute(utc(2024, 1, 5, 10, 29));
    EXPECT_EQ(db_populate(utc(2024, 1, 5, 10, 30)), 0);
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), row(on_time, jan5, "NULL"));
    // Written 20 minutes after their minute, into the hour and the day still being indexed.
    const std::string late = sw.tree.cdr_minute(utc(2024, 1, 5, 10, 10));
    const std::string late_pcap = sw.tree.pcap_minute(utc(2024, 1, 5, 10, 10));
    EXPECT_EQ(db_populate(utc(2024, 1, 5, 10, 31)), 0);
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), join({row(late, jan5, "NULL"), row(on_time, jan5, "NULL")}));
    EXPECT_EQ(local_rows(db, sw.uuid, "pcap"), row(late_pcap, jan5, "NULL"));

    // A row deleted meanwhile by other work, its file still there, is written again.
    db.exec("DELETE FROM local_files WHERE path = '" + late + "'");
    EXPECT_EQ(db_populate(utc(2024, 1, 5, 10, 32)), 0);
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), join({row(late, jan5, "NULL"), row(on_time, jan5, "NULL")}));

    // Written into an hour after its last pass: left to the next full re-index.
    const std::string after = sw.tree.cdr_minute(utc(2024, 1, 5, 9, 40));
    EXPECT_EQ(db_populate(utc(2024, 1, 5, 10, 33)), 0);
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), join({row(late, jan5, "NULL"), row(on_time, jan5, "NULL")}));
    harness::ServiceSettings settings;
    EXPECT_EQ(db_reindex(), 0) << log.text();
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"),
              join({row(after, jan5, "NULL"), row(late, jan5, "NULL"), row(on_time, jan5, "NULL")}));

    // A row deleted and another written below the same directory meanwhile, so that it has as
    // many rows as before: the deleted row's file is written again.
    const std::string elsewhere = harness::cdr_hour_dir(sw.tree.cdr_dir(), utc(2024, 1, 5, 10, 0)) +
                                  "/kept-1/202401051050.cdr";
    db.exec("DELETE FROM local_files WHERE path = '" + late + "'; INSERT INTO local_files (index_id, path) SELECT "
            "index_id, '" + elsewhere + "' FROM local_files WHERE path = '" + on_time + "'");
    EXPECT_EQ(db_populate(utc(2024, 1, 5, 10, 34)), 0);
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), join({row(after, jan5, "NULL"), row(late, jan5, "NULL"),
                                                    row(on_time, jan5, "NULL"), row(elsewhere, jan5, "NULL")}));
}

TEST_F(PerMinute, AFileMadeInTheSecondOfAListingIsIndexedByTheNextPass) {
    // Where change times are whole seconds, a file made just after a listing, within the
    // second in which its directory last changed, leaves the directory's change time as it
    // was: the next pass still lists the directory.
    const harness::WholeSecondTimesFs coarse;
    if (coarse.path().empty())
        GTEST_SKIP() << coarse.why();
    const harness::DataTree tree(coarse.path() + "/cdr", coarse.path() + "/pcap");
    const std::string uuid = db.add_switch("sw2", tree.cdr_dir(), tree.pcap_dir());
    struct switch_conf swi = {const_cast<char *>(uuid.c_str()), const_cast<char *>("sw2"),
                              const_cast<char *>(tree.cdr_dir().c_str()), const_cast<char *>(tree.pcap_dir().c_str()), 0};
    const time_t now = utc(2024, 1, 5, 10, 59);
    const std::string hour = harness::cdr_hour_dir(tree.cdr_dir(), now);
    std::vector<std::string> made;
    /* Until a file is made after the listing in the directory's second: the first try, but for
     * the rare one that crosses a second. */
    for (int m = 0; m < 20; m += 2) {
        made.push_back(tree.cdr_minute(utc(2024, 1, 5, 10, m)));
        struct stat listed, after;
        ASSERT_EQ(stat(hour.c_str(), &listed), 0);
        ASSERT_EQ(db_populate_switch(&swi, DATA_CDR, now), 0) << log.text();
        made.push_back(tree.cdr_minute(utc(2024, 1, 5, 10, m + 1)));
        ASSERT_EQ(stat(hour.c_str(), &after), 0);
        if (after.st_ctim.tv_sec == listed.st_ctim.tv_sec && after.st_ctim.tv_nsec == listed.st_ctim.tv_nsec)
            break;
    }
    EXPECT_EQ(db_populate_switch(&swi, DATA_CDR, now), 0) << log.text();
    std::vector<std::string> rows;
    for (const std::string &path : made)
        rows.push_back(row(path, jan5, "NULL"));
    EXPECT_EQ(local_rows(db, uuid, "cdr"), join(rows));
}

TEST_F(PerMinute, TakesOnlyTheDirectorysOwnMinuteFiles) {
    const time_t m = utc(2024, 1, 5, 10, 31);
    const std::string a = sw.tree.cdr_minute(utc(2024, 1, 5, 10, 30));
    const std::string b = sw.tree.cdr_minute(utc(2024, 1, 5, 10, 31));
    const std::string hour = harness::cdr_hour_dir(sw.tree.cdr_dir(), m);
    for (const char *name : {"notes.txt", "2024010510x0.cdr", "202401051130.cdr", "202401061030.cdr",
                             "202401051029.pcap", "sub/202401051029.cdr", "202401051028.cdr/x"})
        harness::write_file(hour + "/" + name, "x");
    struct switch_conf swi = sw.conf();
    EXPECT_EQ(db_populate_switch(&swi, DATA_CDR, m), 0);
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), join({row(a, jan5, "NULL"), row(b, jan5, "NULL")}));
}

TEST_F(PerMinute, AMinuteFileLeftAloneIsNeverIndexedAndReportedOnce) {
    // A minute file of holes, or one longer than a minute file may be, is left alone by the
    // per-minute pass and by the full pass alike; the per-minute pass reports it once, however
    // often its directory is listed again.
    const time_t m = utc(2024, 1, 5, 10, 31);
    harness::MinuteSizeBound bound(1 << 20);
    const std::string a = sw.tree.cdr_minute(utc(2024, 1, 5, 10, 28));
    const std::string hollow = harness::cdr_minute_path(sw.tree.cdr_dir(), utc(2024, 1, 5, 10, 29));
    const std::string large = harness::cdr_minute_path(sw.tree.cdr_dir(), utc(2024, 1, 5, 10, 30));
    harness::write_file(hollow, "");
    ASSERT_EQ(truncate(hollow.c_str(), 64LL << 20), 0);
    harness::write_file(large, std::string((1 << 20) + 1, 'x'));
    struct switch_conf swi = sw.conf();
    EXPECT_EQ(db_populate_switch(&swi, DATA_CDR, m), 0) << log.text();
    const std::string b = sw.tree.cdr_minute(m);
    EXPECT_EQ(db_populate_switch(&swi, DATA_CDR, m + 60), 0) << log.text();
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), join({row(a, jan5, "NULL"), row(b, jan5, "NULL")}));
    for (const std::string &left : {hollow, large}) {
        const std::string said = "Left minute file '" + left + "' alone";
        const std::string text = log.text();
        EXPECT_NE(text.find(said), std::string::npos) << text;
        EXPECT_EQ(text.find(said, text.find(said) + 1), std::string::npos) << text;
    }
    EXPECT_EQ(reindex_local_switch(&swi, DATA_CDR), 0);
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), join({row(a, jan5, "NULL"), row(b, jan5, "NULL")}));
}

TEST_F(PerMinute, ExistingRowsAreLeftAsTheyAre) {
    const time_t m = utc(2024, 1, 5, 12, 0);
    const std::string p = sw.tree.pcap_minute(m);
    sqlite3 *h = sqlite_open();
    ASSERT_EQ(db_local_insert(h, sw.uuid.c_str(), DATA_PCAP, m, p.c_str(), 1, 1), 0);
    sqlite_close(h);
    struct switch_conf swi = sw.conf();
    EXPECT_EQ(db_populate_switch(&swi, DATA_PCAP, m), 0);
    EXPECT_EQ(local_rows(db, sw.uuid, "pcap"), row(p, jan5, "1", "1"));
}

TEST_F(PerMinute, MissingDirectoryIsNothingToDoAndAFileInItsPlaceAFailure) {
    Switch other(db, "sw2");
    const time_t now = utc(2024, 1, 5, 10, 0);
    struct switch_conf swi = sw.conf();
    EXPECT_EQ(db_populate_switch(&swi, DATA_CDR, now), 0);
    EXPECT_EQ(db_populate_switch(&swi, DATA_PCAP, now), 0);
    EXPECT_EQ(log.text(), "");
    // A path that cannot be examined: reported, and still nothing to index.
    harness::write_file(sw.tree.cdr_dir() + "/2024", "a file where a year directory belongs");
    EXPECT_EQ(db_populate_switch(&swi, DATA_CDR, now), 0);
    EXPECT_TRUE(log.contains("[errno 20: Not a directory] stat() failed on path '" +
                             harness::cdr_hour_dir(sw.tree.cdr_dir(), now) + "'!"))
        << log.text();
    EXPECT_EQ(log.module_of("stat() failed on path '"), "Quillo");
    std::filesystem::remove(sw.tree.cdr_dir() + "/2024");
    log.clear();

    // sw1's hour path is a file: its CDR fails, its PCAP is not looked at; sw2 goes on.
    const std::string hour = harness::cdr_hour_dir(sw.tree.cdr_dir(), now - 60);
    harness::write_file(hour, "not a directory");
    sw.tree.pcap_minute(now - 60);
    const std::string op = other.tree.pcap_minute(now - 60);
    EXPECT_EQ(db_populate(now), 0);
    EXPECT_TRUE(log.contains("'" + hour + "' is not a directory!")) << log.text();
    EXPECT_TRUE(log.contains("Failed to re-index recent CDR data for switch '" + sw.uuid + "'!")) << log.text();
    EXPECT_EQ(local_rows(db, sw.uuid, "pcap"), "");
    EXPECT_EQ(local_rows(db, other.uuid, "pcap"), row(op, jan5, "NULL"));
}

TEST_F(PerMinute, ADirectoryLeftAloneIsNothingToIndex) {
    // Its account replaced the CDR directory by a link of its own: it cannot be examined.
    std::filesystem::remove_all(sw.tree.cdr_dir());
    std::filesystem::create_directory_symlink(sw.tree.pcap_dir(), sw.tree.cdr_dir());
    ASSERT_EQ(lchown(sw.tree.cdr_dir().c_str(), 4242, 4242), 0);
    struct switch_conf swi = sw.conf();
    EXPECT_EQ(db_populate_switch(&swi, DATA_CDR, utc(2024, 1, 5, 10, 0)), 0);
    EXPECT_TRUE(log.contains("Left cdr directory '" + sw.tree.cdr_dir() + "' of switch 'sw1' alone")) << log.text();
}

TEST_F(PerMinute, AFailedInsertUndoesOnlyItsDirectory) {
    Switch other(db, "sw2");
    const time_t now = utc(2024, 1, 5, 10, 0);
    sw.tree.cdr_minutes(now - 180, now);
    sw.tree.pcap_minute(now - 60);
    const std::string oc = other.tree.cdr_minute(now - 60);
    const std::string op = other.tree.pcap_minute(now - 60);
    refuse_inserts("local_files", "%sw1/cdr/%202401050957.cdr");
    EXPECT_EQ(db_populate(now), 0);
    EXPECT_TRUE(log.contains("Failed to re-index recent CDR data for switch '" + sw.uuid + "'!")) << log.text();
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), "");
    EXPECT_EQ(local_rows(db, sw.uuid, "pcap"), "");
    EXPECT_EQ(local_rows(db, other.uuid, "cdr"), row(oc, jan5, "NULL"));
    EXPECT_EQ(local_rows(db, other.uuid, "pcap"), row(op, jan5, "NULL"));
    EXPECT_EQ(db.number("SELECT count(*) FROM data_index"), 2);
    EXPECT_FALSE(transaction_left_open());
}

TEST_F(PerMinute, AFailedCommitIsAFailureAndLeavesNoOpenTransaction) {
    const time_t m = utc(2024, 1, 5, 10, 5);
    sw.tree.cdr_minute(m);
    break_commits_after_insert("local_files");
    struct switch_conf swi = sw.conf();
    EXPECT_EQ(db_populate_switch(&swi, DATA_CDR, m), -1);
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), "");
    EXPECT_FALSE(transaction_left_open());
}

TEST(PerMinuteStop, AStopInTheWalkAddsNothingAndIsNotReported) {
    IN_CHILD({
        LocalDb db;
        LogCapture log{DEBUG};
        Switch sw(db, "sw1");
        sw.tree.cdr_minutes(utc(2024, 1, 5, 10, 0), utc(2024, 1, 5, 10, 20));
        stop_after_inserts("local_files", "SELECT count(*) FROM main.local_files", 2);
        NEED(db_populate(utc(2024, 1, 5, 10, 20)) == 0);
        NEED(db.number("SELECT count(*) FROM local_files") == 0);
        NEED(!log.contains("Failed to re-index recent"));
    });
}

TEST(StopRequested, NoSwitchListOnceAStopIsRequested) {
    IN_CHILD({
        LocalDb db;
        LogCapture log{DEBUG};
        harness::ServiceSettings settings;
        Switch sw(db, "sw1");
        sw.tree.cdr_minute(utc(2024, 1, 5, 9, 59));
        terminate();
        NEED(db_populate(utc(2024, 1, 5, 10, 0)) == -1);
        NEED(log.contains("DEBUG: Quillo (db_populate"));
        NEED(db_reindex() == -1);
        NEED(log.contains("ERROR: Quillo (db_reindex"));
        NEED(log.contains("Couldn't retrieve list of switches!"));
        NEED(db_update_storages() == -1);
        NEED(db.number("SELECT count(*) FROM local_files") == 0);
    });
}

/* ---- full re-index, local data ---- */

class FullReindex : public ::testing::Test {
protected:
    LocalDb db;
    LogCapture log{DEBUG};
};

TEST_F(FullReindex, NoSwitchIsNothingToDo) {
    harness::ServiceSettings settings;
    EXPECT_EQ(db_reindex(), 0);
    EXPECT_EQ(db.number("SELECT count(*) FROM data_index"), 0);
}

TEST_F(FullReindex, WithoutStoragesIndexesLocalDataAndDropsRemoteRows) {
    Switch sw(db, "sw1");
    const std::string c = sw.tree.cdr_minute(utc(2024, 1, 5, 1, 1));
    const std::string p = sw.tree.pcap_minute(utc(2024, 1, 6, 2, 2));
    db.add_storage("st1");
    sqlite3 *h = sqlite_open();
    ASSERT_EQ(db_remote_insert(h, sw.uuid.c_str(), DATA_CDR, jan5, "sw1/2024/01/05.tar.gz", 0, "st1"), 0);
    ASSERT_EQ(db_remote_insert(h, sw.uuid.c_str(), DATA_PCAP, jan5, "sw1/2024/01/20240105.tar", 0, "st1"), 0);
    struct switch_conf swi = sw.conf();
    ASSERT_EQ(db_backup_insert(h, &swi, jan5 + 7200, "sw1/2024/01/05/02.tar.gz", "st1", 0), 0);
    sqlite_close(h);

    harness::ServiceSettings settings;
    EXPECT_EQ(db_reindex(), 0) << log.text();
    EXPECT_EQ(local_rows(db, sw.uuid, "cdr"), row(c, jan5, "NULL"));
    EXPECT_EQ(local_rows(db, sw.uuid, "pcap"), row(p, jan6, "NULL"));
    EXPECT_EQ(db.number("SELECT count(*) FROM remote_files"), 0);
    // Hourly backup rows are not touched without a CDR storage.
    EXPECT_EQ(db.text("SELECT path, updated FROM backup_files"), "sw1/2024/01/05/02.tar.gz|NULL");
    for (const char *step : {"Re-indexing CDR files of switch 'sw1' (uuid-sw1)",
                             "Re-indexing PCAP files of switch 'sw1' (uuid-sw1)",
                             "Re-indexing remote CDR files of switch 'sw1' (uuid-sw1)",
                             "Re-indexing remote PCAP files of switch 'sw1' (uuid-sw1)",
                             "Re-indexing temporary CDR backup files of switch 'sw1' (uuid-sw1)"})
        EXPECT_TRUE(log.contains(step)) << step;
}

TEST_F(FullReindex, TheFirstFailureEndsTheRun) {
    Switch first(db, "sw1");
    Switch second(db, "sw2");
    first.tree.pcap_minute(utc(2024, 1, 5, 1, 1));
    const std::string c = first.tree.cdr_minute(utc(2024, 1, 5, 1, 1));
    second.tree.cdr_minute(utc(2024, 1, 5, 1, 1));
    refuse_inserts("local_files", "%.pcap");

    harness::ServiceSettings settings;
    EXPECT_EQ(db_reindex(), -1);
    EXPECT_TRUE(log.contains("ERROR: Quillo")) << log.text();
    EXPECT_TRUE(log.contains("Failed to re-index local PCAP files for switch 'uuid-sw1'!")) << log.text();
    EXPECT_FALSE(log.contains("Re-indexing remote CDR files"));
    EXPECT_FALSE(log.contains("switch 'sw2'"));
    EXPECT_EQ(local_rows(db, first.uuid, "cdr"), row(c, jan5, "NULL"));
    EXPECT_EQ(local_rows(db, second.uuid, "cdr"), "");
}

TEST(FullReindexStop, AStopInALocalPassIsAFailure) {
    IN_CHILD({
        LocalDb db;
        LogCapture log{DEBUG};
        harness::ServiceSettings settings;
        Switch sw(db, "sw1");
        sw.tree.cdr_minutes(utc(2024, 1, 5, 10, 0), utc(2024, 1, 5, 10, 10));
        stop_after_inserts("local_files", "SELECT count(*) FROM main.local_files", 2);
        NEED(db_reindex() == -1);
        NEED(log.contains("Failed to re-index local CDR files for switch 'uuid-sw1'!"));
    });
}

} // namespace
