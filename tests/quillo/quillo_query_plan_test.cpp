// Every statement the daily cycle runs on the local index (re-index, per-minute pass,
// clean-up, backups, hourly backups, remote purge), and every search its triggers and
// foreign-key cascades make, finds its rows through an index: the statements are caught on
// the service's own connections while a few cycles run, then planned with EXPLAIN QUERY
// PLAN. A whole-table scan of a table that grows with the data kept fails here, and so does
// a search for a day's raw files that reads table rows rather than the index alone.
// Work the cycle does not repeat: what the re-index has just compared is not compared again
// by the backup that follows it, the backup reads its due days once, a re-index prepares its
// per-file statements once per pass and writes nothing for files found as indexed, a clean-up
// reads its days once per phase, and a clean-up with no remote archive to delete does not open
// the storage; counted by statement name at the local index's hook and at libpq's connect
// call, never timed.
#include "quillo.h"

#include "day_compress.h"

#include <ctype.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "data_tree.h"
#include "index_db.h"
#include "ftp_harness.h"
#include "local_db.h"
#include "log_capture.h"
#include "service_settings.h"
#include "sqlite.h"
#include "statement_trace.h"
#include "storage_env.h"
#include "switch_fixture.h"
#include "test_points.h"
#include "time_zone.h"
#include "transfer_setup.h"

namespace {

std::atomic<long> pg_connections{0};

} // namespace

/* Every PostgreSQL connection of this process is counted here, then opened by libpq. */
extern "C" PGconn *PQconnectdbParams(const char *const *keywords, const char *const *values, int expand_dbname) {
    using Connect = PGconn *(*)(const char *const *, const char *const *, int);
    static const Connect real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "PQconnectdbParams"));
    pg_connections++;
    return real(keywords, values, expand_dbname);
}

namespace {

using harness::LocalDb;
using harness::LogCapture;
using harness::TempDir;
using harness::utc;

const auto *env = ::testing::AddGlobalTestEnvironment(new harness::StorageEnv);

const char *const store = "st-ftp";

/* Tables whose whole-table scan is accepted, and why; every other table grows with the
 * switches, days and files kept. */
const std::set<std::string> scan_allowed = {
    "switch_connections",  // one row per softswitch of the host, each visited by the cycle anyway
    "storage_connections", // at most the CDR and the PCAP storage
    "db_info",             // one row
    "CONSTANT ROW",        // a VALUES list, no table
};

/* The texts of the statements run on the service's connections while it lives. */
class StatementLog {
public:
    std::set<std::string> statements() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return std::set<std::string>(runs_.begin(), runs_.end());
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> runs_;
    harness::StatementTrace trace_{[this](const char *sql) {
        std::lock_guard<std::mutex> lk(mutex_);
        runs_.emplace_back(sql);
    }};
};

/* Counts, by name, the statements of the local index prepared and run while it lives;
 * `on_run`, when set, is called with the name of each statement about to run. One at a time. */
class IndexStatements {
public:
    explicit IndexStatements(std::function<void(const std::string &name)> on_run = nullptr)
        : on_run_(std::move(on_run)),
          point_(TEST_POINT_INDEX_STATEMENT, [this](const test_point_at &at) { seen(at.name, at.flag); }) {}
    IndexStatements(const IndexStatements &) = delete;
    IndexStatements &operator=(const IndexStatements &) = delete;

    long runs(const std::string &name) const { return count(runs_, name); }
    long prepares(const std::string &name) const { return count(prepares_, name); }

private:
    void seen(const char *name, int prepared) {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            (prepared ? prepares_ : runs_)[name]++;
        }
        if (!prepared && on_run_)
            on_run_(name);
    }
    long count(const std::map<std::string, long> &counts, const std::string &name) const {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = counts.find(name);
        return it == counts.end() ? 0 : it->second;
    }

    std::function<void(const std::string &name)> on_run_;
    mutable std::mutex mutex_;
    std::map<std::string, long> runs_, prepares_;
    harness::AtPoint point_; /* last: set once the counts are there */
};

/* sql with every OLD.<column> and NEW.<column> of a trigger body made a parameter. */
std::string row_refs_as_parameters(const std::string &sql) {
    std::string out;
    auto ident = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (size_t i = 0; i < sql.size();) {
        bool ref = (sql.compare(i, 4, "OLD.") == 0 || sql.compare(i, 4, "NEW.") == 0) && (i == 0 || !ident(sql[i - 1]));
        if (!ref) {
            out += sql[i++];
            continue;
        }
        for (i += 4; i < sql.size() && ident(sql[i]); i++) {
        }
        out += '?';
    }
    return out;
}

/* The searches a trigger or a cascade makes when it fires, as plain statements: the body of
 * every trigger with OLD./NEW. columns as parameters, and for every foreign key the search
 * of the child rows of one parent. */
std::vector<std::string> trigger_and_cascade_searches(const LocalDb &db) {
    std::vector<std::string> out;
    for (const harness::DbRow &row : db.rows("SELECT sql FROM sqlite_master WHERE type = 'trigger'")) {
        std::string sql = row.at(0).value_or("");
        size_t begin = sql.find("BEGIN");
        size_t end = sql.rfind("END");
        if (begin == std::string::npos || end == std::string::npos || end < begin)
            continue;
        std::string body = row_refs_as_parameters(sql.substr(begin + 5, end - begin - 5));
        for (size_t at = 0; at < body.size();) {
            size_t semi = body.find(';', at);
            std::string one = body.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
            if (one.find_first_not_of(" \t\n") != std::string::npos)
                out.push_back(one);
            if (semi == std::string::npos)
                break;
            at = semi + 1;
        }
    }
    for (const harness::DbRow &table : db.rows("SELECT name FROM sqlite_master WHERE type = 'table'")) {
        const std::string name = table.at(0).value_or("");
        for (const harness::DbRow &fk : db.rows("SELECT \"from\" FROM pragma_foreign_key_list('" + name + "')"))
            out.push_back("SELECT 1 FROM " + name + " WHERE " + fk.at(0).value_or("") + " = ?");
    }
    return out;
}

/* The plan lines of sql that read a whole table not in scan_allowed, or build a temporary
 * index over one (which reads it whole too); empty when every row is found through an index. */
std::vector<std::string> whole_table_reads(const LocalDb &db, const std::string &sql) {
    std::vector<std::string> out;
    for (const harness::DbRow &row : db.rows("EXPLAIN QUERY PLAN " + sql)) {
        const std::string detail = row.back().value_or("");
        if (detail.find("AUTOMATIC") != std::string::npos) {
            out.push_back(detail);
            continue;
        }
        if (detail.rfind("SCAN ", 0) != 0)
            continue;
        std::string what = detail.substr(5);
        if (what.rfind("(subquery", 0) == 0 || what.rfind("CONSTANT ROW", 0) == 0)
            continue;
        what = what.substr(0, what.find(' '));
        if (scan_allowed.count(what) == 0)
            out.push_back(detail);
    }
    return out;
}

/* The plan lines of sql that read rows of local_files (alias l) rather than only its index. */
std::vector<std::string> local_row_reads(const LocalDb &db, const std::string &sql) {
    std::vector<std::string> out;
    for (const harness::DbRow &row : db.rows("EXPLAIN QUERY PLAN " + sql)) {
        const std::string detail = row.back().value_or("");
        if ((detail.rfind("SEARCH local_files ", 0) == 0 || detail.rfind("SEARCH l ", 0) == 0) &&
            detail.find("COVERING INDEX") == std::string::npos)
            out.push_back(detail);
    }
    return out;
}

class QueryPlan : public ::testing::Test {
protected:
    QueryPlan() {
        harness::StoreServers::require_running();
        harness::insert_storage(pg, false, store, harness::ftp_columns(area.name()));
        db.add_storage(store);
        struct config *c = settings.get();
        c->tempdir = strdup(tmp.path().c_str());
        c->keep_cdr = 2;
        c->keep_cdr_archives = 4;
        c->keep_cdr_remote = 6;
        c->keep_pcap = 1;
        c->keep_pcap_archives = 4;
        c->keep_pcap_remote = 6;
    }

    void cycle(time_t now) {
        ASSERT_EQ(db_reindex(), 0) << log.text();
        ASSERT_EQ(db_populate(now), 0) << log.text();
        ASSERT_EQ(db_cleanup(now), 0) << log.text();
        ASSERT_EQ(db_backup(now), 0) << log.text();
        ASSERT_EQ(db_cleanup(now), 0) << log.text();
        ASSERT_EQ(db_hourly_cdr_backup(now), 0) << log.text();
    }

    harness::ScopedTimeZone tz;
    harness::PgDatabase pg;
    harness::StoreArea area;
    TempDir tmp;
    LocalDb db;
    LogCapture log{DEBUG_VERBOSE};
    harness::TestSwitch sw{db, "sw1"};
    harness::ServiceSettings settings{store, store, pg.conf()};
};

TEST_F(QueryPlan, EveryStatementTriggerAndCascadeOfTheCycleFindsItsRowsThroughAnIndex) {
    StatementLog caught;
    const time_t first = utc(2024, 1, 1);
    for (int d = 0; d < 8; d++)
        for (time_t m : {first + d * 86400 + 10 * 3600, first + d * 86400 + 10 * 3600 + 300}) {
            sw.tree.cdr_minute(m);
            sw.tree.pcap_minute(m);
        }
    // Days sent, compressed and purged locally; then a late file into a sent day and, days
    // on, the remote purge.
    cycle(first + 8 * 86400 + 3 * 3600);
    sw.tree.cdr_minute(first + 6 * 86400 + 11 * 3600);
    sw.tree.pcap_minute(first + 7 * 86400 + 11 * 3600);
    cycle(first + 9 * 86400 + 3 * 3600);
    cycle(first + 13 * 86400 + 3 * 3600);

    std::vector<std::string> statements;
    for (const std::string &sql : caught.statements())
        if (sql.rfind("--", 0) != 0)
            statements.push_back(sql);
    // The cycles above reach every kind of row the index keeps.
    for (const char *table : {"data_index", "local_files", "remote_files", "archived_files", "backup_files"}) {
        bool deleted = false;
        for (const std::string &sql : statements)
            deleted = deleted || sql.find(std::string("DELETE FROM ") + table) != std::string::npos;
        EXPECT_TRUE(deleted || std::string(table) == "data_index") << "no DELETE from " << table << " ran";
    }
    EXPECT_GE(statements.size(), 30u);

    // Which days have raw files is asked in every clean-up, due or not: the index alone
    // answers a search for raw files that needs nothing of them but their day.
    for (const std::string &sql : statements) {
        if (sql.find("compressed IS NULL") == std::string::npos || sql.find("path") != std::string::npos)
            continue;
        std::vector<std::string> reads = local_row_reads(db, sql);
        EXPECT_TRUE(reads.empty()) << sql << "\n    " << (reads.empty() ? "" : reads.front());
    }

    // Five trigger statements and seven foreign keys at least.
    const std::vector<std::string> searches = trigger_and_cascade_searches(db);
    EXPECT_GE(searches.size(), 12u);
    statements.insert(statements.end(), searches.begin(), searches.end());
    for (const std::string &sql : statements) {
        std::vector<std::string> scans = whole_table_reads(db, sql);
        std::string lines;
        for (const std::string &s : scans)
            lines += "\n    " + s;
        EXPECT_TRUE(scans.empty()) << sql << lines;
    }
}

/* Two minute files of each type on each of the `days` days from `first`. */
void days_of_files(const harness::TestSwitch &sw, time_t first, int days) {
    for (int d = 0; d < days; d++)
        for (time_t m : {first + d * 86400 + 10 * 3600, first + d * 86400 + 10 * 3600 + 300}) {
            sw.tree.cdr_minute(m);
            sw.tree.pcap_minute(m);
        }
}

void two_days(const harness::TestSwitch &sw, time_t first) { days_of_files(sw, first, 2); }

TEST_F(QueryPlan, TheBackupDoesNotCompareAgainWhatTheReindexHasJustCompared) {
    const time_t first = utc(2024, 1, 1), now = first + 2 * 86400 + 3 * 3600;
    two_days(sw, first);
    cycle(now);
    ASSERT_GT(db.rows("SELECT id FROM archived_files").size(), 0u) << log.text();

    IndexStatements counted;
    auto compares = [&] { return counted.runs("archived_of_switch"); };
    // The cycle: each type compared once, by the re-index.
    cycle(now);
    EXPECT_EQ(compares(), 2) << log.text();
    // A backup with no re-index just before compares everything itself.
    ASSERT_EQ(db_backup(now), 0) << log.text();
    EXPECT_EQ(compares(), 4) << log.text();
}

TEST_F(QueryPlan, ACompressionDuringARequestedReindexLeavesTheBackupToCompareItself) {
    const time_t first = utc(2024, 1, 1), now = first + 2 * 86400 + 3 * 3600;
    two_days(sw, first);
    cycle(now);
    struct switch_conf swi = sw.conf();
    // While the re-index compares, the daily clean-up compresses a day of the switch (here one
    // without a directory, so that it fails before it needs the index the re-index holds; its
    // pass is opened before, as the clean-up's own thread would have it).
    bool compressed = false;
    std::optional<SwitchPass> pass = SwitchPass::open(&swi, DATA_CDR, SwitchPass::Needs::TREE);
    ASSERT_TRUE(pass.has_value()) << log.text();
    {
        IndexStatements hook([&](const std::string &name) {
            if (!compressed && name == "archived_of_switch") {
                compressed = true;
                DayCompression(*pass, utc(2023, 6, 1)).run();
            }
        });
        ASSERT_EQ(reindex_local_switch(&swi, DATA_CDR), 0) << log.text();
    }
    ASSERT_TRUE(compressed);
    // The re-index did not see that compression: the backup compares for itself.
    IndexStatements counted;
    ASSERT_EQ(backup_switch(&swi, DATA_CDR, now), 0) << log.text();
    EXPECT_EQ(counted.runs("archived_of_switch"), 1) << log.text();
}

TEST_F(QueryPlan, TheArchivedStatesOfDaysPurgedLocallyAreNotReadAgain) {
    const time_t first = utc(2024, 1, 1);
    days_of_files(sw, first, 8);
    cycle(first + 8 * 86400 + 3 * 3600);
    // Days sent, then purged locally while their remote archives stay: so do their states.
    ASSERT_GT(db.number("SELECT count(*) FROM archived_files a WHERE NOT EXISTS (SELECT 1 FROM local_files l "
                        "WHERE l.index_id = a.index_id)"),
              0)
        << log.text();

    {
        IndexStatements counted;
        ASSERT_EQ(db_reindex(), 0) << log.text();
        ASSERT_EQ(counted.runs("archived_of_switch"), 2);
    }
    // Each type's read of archived states, run again: no row of a day without local files.
    for (DataType type : {DATA_CDR, DATA_PCAP}) {
        std::vector<IndexFile> read;
        ASSERT_EQ(index_db_archived_of_switch(sw.uuid.c_str(), type, read), 0);
        for (const IndexFile &f : read)
            EXPECT_GT(db.number("SELECT count(*) FROM archived_files a, local_files l ON l.index_id = a.index_id "
                                "WHERE a.id = " + std::to_string(f.id)),
                      0)
                << f.path;
    }
}

TEST_F(QueryPlan, TheBackupReadsItsDueDaysOnceNotOncePerDaySent) {
    const time_t first = utc(2024, 1, 1), now = first + 4 * 86400 + 3 * 3600;
    days_of_files(sw, first, 4);
    ASSERT_EQ(db_reindex(), 0) << log.text();
    auto sent_days = [&] { return db.number("SELECT count(*) FROM data_index WHERE has_backup"); };

    IndexStatements counted;
    auto reads = [&] { return counted.runs("due_days"); };
    // Four days of each type sent: per type, the read of the range and the read of what is
    // left of it after the last day sent.
    ASSERT_EQ(db_backup(now), 0) << log.text();
    EXPECT_EQ(sent_days(), 8) << log.text();
    EXPECT_EQ(reads(), 4);
    // What is asked and recorded for each day is prepared once per type, not once per day.
    for (const char *name : {"day_kinds", "day_remote", "archived_insert", "remote_insert"}) {
        EXPECT_EQ(counted.prepares(name), 2) << name;
        EXPECT_EQ(counted.runs(name), name == std::string("archived_insert") ? 16 : 8) << name;
    }
    // Nothing due: one read per type.
    ASSERT_EQ(db_backup(now), 0) << log.text();
    EXPECT_EQ(reads(), 6);
    // A late file in the second day: it alone is sent again.
    sw.tree.cdr_minute(first + 86400 + 11 * 3600);
    ASSERT_EQ(db_reindex(), 0) << log.text();
    ASSERT_EQ(db_backup(now), 0) << log.text();
    EXPECT_EQ(reads(), 9);
    EXPECT_EQ(db.number("SELECT count(*) FROM local_files l WHERE NOT EXISTS (SELECT 1 FROM archived_files a WHERE "
                        "a.index_id = l.index_id AND a.path = l.path)"),
              0)
        << log.text();
}

TEST_F(QueryPlan, AReindexPreparesItsWritesOncePerPassAndWritesOnlyWhatChanged) {
    days_of_files(sw, utc(2024, 1, 1), 4);
    IndexStatements counted;
    ASSERT_EQ(db_reindex(), 0) << log.text();
    // Each local pass (CDR, PCAP) prepares its statements once, and makes each day row once.
    EXPECT_EQ(counted.prepares("local_file_compared"), 2);
    EXPECT_EQ(counted.runs("local_file_compared"), 16);
    EXPECT_EQ(counted.prepares("day_select"), 2);
    EXPECT_EQ(counted.runs("day_insert"), 8);
    // Nothing new: no file row written, no day row made.
    ASSERT_EQ(db_reindex(), 0) << log.text();
    EXPECT_EQ(counted.runs("local_file_compared"), 16);
    EXPECT_EQ(counted.runs("day_insert"), 8);
}

TEST_F(QueryPlan, EveryCleanupRunsInFullReadingItsDaysOncePerPhase) {
    const time_t first = utc(2024, 1, 1), now = first + 4 * 86400 + 3 * 3600;
    days_of_files(sw, first, 4);
    cycle(now);
    auto raw_outdated = [&] {
        return db.number("SELECT count(*) FROM local_files l, data_index i ON l.index_id = i.id WHERE l.compressed IS "
                         "NULL AND i.ts < " + std::to_string(first + 2 * 86400));
    };
    ASSERT_EQ(raw_outdated(), 0) << log.text();

    IndexStatements counted;
    auto selects = [&] { return counted.runs("raw_days"); };
    // A cycle with nothing new (two clean-ups), and a clean-up later the same day: each one
    // reads the days to compress once per type, and deletes their raw rows with one
    // statement per type, not one per day.
    cycle(now);
    ASSERT_EQ(db_cleanup(now + 3600), 0) << log.text();
    EXPECT_EQ(selects(), 6);
    EXPECT_EQ(counted.runs("raw_delete"), 6);
    EXPECT_EQ(raw_outdated(), 0) << log.text();
    // The type moved to another storage: each type reads its archives on its storage once.
    auto set_cdr_store = [&](const char *id) {
        free(settings.get()->cdr_store_uuid);
        settings.get()->cdr_store_uuid = xstrdup(id);
    };
    const long remote_reads = counted.runs("remote_paths_before");
    set_cdr_store("st-other");
    ASSERT_EQ(db_cleanup(now + 3600), 0) << log.text();
    EXPECT_EQ(counted.runs("remote_paths_before") - remote_reads, 2);
    EXPECT_EQ(selects(), 8);
    set_cdr_store(store);

    // Something due: a late raw file in a compressed day; it is compressed in the cycle's first
    // clean-up, and its day sent again.
    sw.tree.cdr_minute(first + 11 * 3600);
    cycle(now);
    EXPECT_EQ(selects(), 12);
    EXPECT_EQ(raw_outdated(), 0) << log.text();
    // A clean-up the next day, with limits of its own.
    ASSERT_EQ(db_cleanup(now + 86400), 0) << log.text();
    EXPECT_EQ(selects(), 14);
    // Rows written by another connection are compressed too.
    sw.tree.cdr_minute(first + 86400 + 11 * 3600);
    db.exec("INSERT INTO local_files (index_id, path) SELECT id, '" + sw.tree.cdr_dir() +
            "/2024/01/02/11/202401021100.cdr' FROM data_index WHERE type = 'cdr' AND ts = " +
            std::to_string(first + 86400));
    ASSERT_EQ(db_cleanup(now + 86400), 0) << log.text();
    EXPECT_EQ(selects(), 16);
    EXPECT_EQ(raw_outdated(), 0) << log.text();
}

TEST_F(QueryPlan, ACleanupOpensTheStorageOnlyForARemoteArchiveToDelete) {
    const time_t first = utc(2024, 1, 1), now = first + 2 * 86400 + 3 * 3600;
    two_days(sw, first);
    cycle(now);
    auto remote_rows = [&] { return (long)db.rows("SELECT id FROM remote_files").size(); };
    const long sent = remote_rows();
    ASSERT_GE(sent, 4) << log.text();

    // Nothing outdated remotely: no connection for the storage's settings.
    long before = pg_connections.load();
    ASSERT_EQ(db_cleanup(now), 0) << log.text();
    EXPECT_EQ(pg_connections.load() - before, 0);
    EXPECT_EQ(remote_rows(), sent);

    // Both days outdated remotely for both types: each type's storage is opened once and
    // its archives are deleted.
    before = pg_connections.load();
    ASSERT_EQ(db_cleanup(first + 9 * 86400 + 3 * 3600), 0) << log.text();
    EXPECT_EQ(pg_connections.load() - before, 2);
    EXPECT_EQ(remote_rows(), 0) << log.text();
}

} // namespace
