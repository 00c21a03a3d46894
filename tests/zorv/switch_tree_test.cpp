// The data layout of a switch's tree and the one way it is touched: through descriptors,
// never through a link below the data directory.
#include "switch_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "data_tree.h"
#include "fs_probe.h"
#include "child.h"
#include "harness.h"
#include "local_db.h"
#include "log_capture.h"
#include "test_points.h"

namespace fs = std::filesystem;
using harness::LogCapture;
using harness::TempDir;
using harness::utc;
using harness::write_file;

namespace {

TEST(DataLayout, DataTypeWords) {
    EXPECT_STREQ(data_types[DATA_CDR], "cdr");
    EXPECT_STREQ(data_types[DATA_PCAP], "pcap");
    EXPECT_STREQ(data_locations[0], "local");
    EXPECT_STREQ(data_locations[1], "remote");
}

TEST(DataLayout, PathsOfMinutesDaysArchivesAndKeptVersions) {
    const time_t t = utc(2024, 1, 5, 7, 8);
    std::string dir;
    EXPECT_EQ(minute_path("/d", DATA_CDR, t, &dir), "/d/2024/01/05/07/202401050708.cdr");
    EXPECT_EQ(dir, "/d/2024/01/05/07");
    EXPECT_EQ(minute_path("/d", DATA_PCAP, t, &dir), "/d/20240105/202401050708.pcap");
    EXPECT_EQ(dir, "/d/20240105");
    EXPECT_EQ(day_dir_path("/d", DATA_CDR, t), "/d/2024/01/05");
    EXPECT_EQ(cdr_day_archive_path("/d", t), "/d/2024/01/05.tar.gz");
    EXPECT_EQ(hour_dir_path("/d", t), "/d/2024/01/05/07");

    const std::string home = "/d/20240105/202401050708.pcap.gz";
    EXPECT_EQ(kept_path(home, 2), "/d/20240105/kept-2/202401050708.pcap.gz");
    EXPECT_EQ(home_path(kept_path(home, 2)), home);
    for (const char *not_kept : {"/d/20240105/kept-0/x", "/d/20240105/kept-01/x", "/d/20240105/kept-1a/x"})
        EXPECT_EQ(home_path(not_kept), not_kept);

    time_t ts = 0;
    const LocalKind *kind = local_kind_of("/d", DATA_PCAP, kept_path(home, 1).c_str(), &ts);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->compressed, 1);
    EXPECT_EQ(ts, t);
    EXPECT_EQ(local_kind_of("/d", DATA_CDR, "/d/2024/01/05/08/202401050709.cdr", &ts), nullptr)
        << "the hour directory and the minute disagree";
    EXPECT_EQ(archived_minute_path("05/07/202401050708.cdr", "05"), "07/202401050708.cdr");
    EXPECT_EQ(archived_minute_path("05/../202401050708.cdr", "05"), "");

    // What time a directory holds data of: its day, month or year.
    const struct {
        DataType type;
        const char *rel;
        time_t end;
    } spans[] = {
        {DATA_CDR, "2024", utc(2025, 1, 1)},          {DATA_CDR, "2024/12", utc(2025, 1, 1)},
        {DATA_CDR, "2024/02/29", utc(2024, 3, 1)},    {DATA_CDR, "2024/01/05/07/kept-1", utc(2024, 1, 6)},
        {DATA_PCAP, "20240105", utc(2024, 1, 6)},     {DATA_PCAP, "20240105/kept-2", utc(2024, 1, 6)},
        {DATA_CDR, "2024/13", -1},                    {DATA_CDR, "old", -1},
        {DATA_PCAP, "2024010", -1},                   {DATA_CDR, "2024/01/05x", -1},
    };
    for (const auto &c : spans)
        EXPECT_EQ(data_dir_span_end(c.type, c.rel), c.end) << c.rel;
}

/* ---- the archive layout on a storage: the listing filters ---- */

TEST(StorageFilters, GoodAndBadNamesTable) {
    using Filter = int (*)(long, const char *, const char *);
    struct Case {
        Filter f;
        long lvl;
        const char *path;
        int want;
    } cases[] = {
        // Level -1: a whole path below the work directory; the date part needs only a prefix.
        {check_cdr, -1, "sw1/2020/01/05.tar.gz", 1},
        {check_cdr, -1, "sw1/2020/01/05.tar.gz.md5.txt", 1},
        {check_cdr, -1, "sw2/2020/01/05.tar.gz", -1},
        {check_cdr, -1, "sw10/2020/01/05.tar.gz", -1},
        {check_cdr, -1, "sw1/2020/01/xx.tar.gz", -1},
        {check_cdr, -1, "sw1/2020/01/05.tar", -1},
        {check_hourly_cdr, -1, "sw1/2020/01/05/23.tar.gz", 1},
        {check_hourly_cdr, -1, "sw1/2020/01/05.tar.gz", -1},
        {check_pcap, -1, "sw1/2020/01/20200105.tar", 1},
        {check_pcap, -1, "sw1/2020/01/05.tar.gz", -1},
        // Level 0: the switch's own directory.
        {check_cdr, 0, "sw1", 0},
        {check_cdr, 0, "sw10", -1},
        {check_pcap, 0, "SW1", -1},
        // Level 1: year.
        {check_cdr, 1, "1900", 0},
        {check_cdr, 1, "2020", 0},
        {check_cdr, 1, "1899", -1},
        {check_cdr, 1, "202", -1},
        {check_cdr, 1, "20200", -1},
        {check_cdr, 1, "20a0", -1},
        // Level 2: month.
        {check_cdr, 2, "01", 0},
        {check_cdr, 2, "12", 0},
        {check_cdr, 2, "1", -1},
        {check_cdr, 2, "00", -1},
        {check_cdr, 2, "13", -1},
        // Level 3 and 4: the archives themselves.
        {check_cdr, 3, "05.tar.gz", 1},
        {check_cdr, 3, "05.tar.gz.md5.txt", -1},
        {check_cdr, 3, "05.tar.gz.temp", -1},
        {check_cdr, 3, "5.tar.gz", -1},
        {check_cdr, 3, "32.tar.gz", -1},
        {check_cdr, 3, "5.tar.gzx", -1},
        {check_cdr, 4, "05.tar.gz", -1},
        {check_hourly_cdr, 3, "31", 0},
        {check_hourly_cdr, 3, "01", 0},
        {check_hourly_cdr, 3, "32", -1},
        {check_hourly_cdr, 3, "00", -1},
        {check_hourly_cdr, 3, "05.tar.gz", -1},
        {check_hourly_cdr, 4, "23.tar.gz", 1},
        {check_hourly_cdr, 4, "00.tar.gz", 1},
        {check_hourly_cdr, 4, "24.tar.gz", -1},
        {check_hourly_cdr, 4, "23.tar.gz.temp", -1},
        {check_pcap, 3, "20200105.tar", 1},
        {check_pcap, 3, "20200105.tar.gz", -1},
        {check_pcap, 3, "20201305.tar", -1},
        {check_pcap, 3, "20200105.tar.md5.txt", -1},
        // Empty names, levels out of range.
        {check_cdr, 0, "", -1},
        {check_cdr, -1, "", -1},
        {check_pcap, 2, nullptr, -1},
        {check_cdr, 5, "05.tar.gz", -1},
        {check_hourly_cdr, 5, "23.tar.gz", -1},
        {check_pcap, -2, "sw1/2020/01/20200105.tar", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.f(c.lvl, c.path, "sw1"), c.want) << "level " << c.lvl << " '" << (c.path ? c.path : "(null)")
                                                      << "'";
}

TEST(StorageFilters, SwitchNameIsTextNotAPattern) {
    EXPECT_EQ(check_cdr(-1, "a%Yb/2020/01/05.tar.gz", "a%Yb"), 1);
    EXPECT_EQ(check_cdr(-1, "a2020b/2020/01/05.tar.gz", "a%Yb"), -1);
    EXPECT_EQ(check_cdr(-1, "sw 1/2020/01/05.tar.gz", "sw 1"), 1);
    EXPECT_EQ(check_cdr(-1, "sw1/2020/01/05.tar.gz", "sw 1"), -1);
}

class Tree : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::service_process_init(); }
    Tree() {
        fs::create_directories(root + "/2024/01/05");
        fs::create_directory(elsewhere);
        write_file(elsewhere + "/secret", "root's own\n");
    }

    TempDir tmp;
    const std::string root = tmp / "cdr";
    const std::string elsewhere = tmp / "elsewhere";
    LogCapture log{DEBUG_VERBOSE};
};

TEST_F(Tree, NothingIsReadWrittenOrRemovedThroughALinkBelowTheRoot) {
    fs::create_directory_symlink(elsewhere, root + "/2024/01/05/07");
    fs::create_symlink(elsewhere + "/secret", root + "/2024/01/05/202401050600.cdr");
    SwitchTree tree(root, "cdr", "sw1");
    ASSERT_TRUE(tree.is_open());
    const std::string through = root + "/2024/01/05/07/secret";

    EXPECT_EQ(tree.dir(root + "/2024/01/05/07", true), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(tree.open_file(through), -1);
    EXPECT_EQ(tree.open_file(root + "/2024/01/05/202401050600.cdr"), -1);
    EXPECT_EQ(errno, ELOOP);
    struct stat st;
    EXPECT_EQ(tree.probe(through, &st), -1);
    EXPECT_EQ(tree.unlink(through), -1);
    std::string tmp_path;
    EXPECT_EQ(tree.create_temp(root + "/2024/01/05/07/08/new.cdr", tmp_path), -1);
    EXPECT_EQ(tree.rename(root + "/2024/01/05/202401050600.cdr", through), -1);
    EXPECT_EQ(tree.dir("/etc"), -1) << "a path outside the tree";
    EXPECT_EQ(errno, EXDEV);

    EXPECT_EQ(harness::read_file(elsewhere + "/secret"), "root's own\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator{}), 1);
    EXPECT_TRUE(fs::is_symlink(root + "/2024/01/05/07"));
    // Each link is reported once, however often it is met.
    const std::string line = "Left symbolic link '" + root + "/2024/01/05/07' alone in cdr directory of switch 'sw1'";
    EXPECT_TRUE(log.contains("WARNING: Tree")) << log.text();
    EXPECT_EQ(log.text().find(line), log.text().rfind(line)) << log.text();
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();

    // A link removed as a link: its target stays.
    EXPECT_EQ(tree.unlink(root + "/2024/01/05/202401050600.cdr"), 0);
    EXPECT_TRUE(fs::exists(elsewhere + "/secret"));
}

TEST_F(Tree, AKeptDirectoryIsWrittenIntoOnlyWhileItsPathLeadsToIt) {
    // The root is followed when it is a link. A directory the tree opened below it is written
    // into, renamed in and removed from only while its path still leads to it: once the path
    // is moved away, the directory that now stands there is used, or nothing when a link
    // stands there; the moved one is never touched. A temporary file renamed never replaces a
    // name.
    const std::string linked_root = tmp / "linked";
    fs::create_directory_symlink(root, linked_root);
    SwitchTree tree(linked_root, "cdr", "sw1");
    const std::string day = linked_root + "/2024/01/05";
    std::string tmp_path;
    Fd fd(tree.create_temp(day + "/07/202401050708.cdr", tmp_path));
    ASSERT_GE(fd.get(), 0) << log.text();
    EXPECT_TRUE(fs::is_regular_file(root + "/2024/01/05/07/" + fs::path(tmp_path).filename().string()));
    write_file(root + "/2024/01/05/07/202401050708.cdr", "the switch's\n");
    EXPECT_EQ(tree.rename(tmp_path, day + "/07/202401050708.cdr", true), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(harness::read_file(root + "/2024/01/05/07/202401050708.cdr"), "the switch's\n");

    // The day moved away, a new one in its place: the new one is written into.
    fs::rename(root + "/2024/01/05", tmp / "moved");
    fs::create_directories(root + "/2024/01/05/07");
    const auto moved = harness::snapshot(tmp / "moved");
    std::string new_tmp;
    Fd in_new(tree.create_temp(day + "/07/202401050710.cdr", new_tmp));
    ASSERT_GE(in_new.get(), 0) << log.text();
    EXPECT_EQ(tree.rename(new_tmp, day + "/07/202401050710.cdr", true), 0);
    EXPECT_TRUE(fs::is_regular_file(root + "/2024/01/05/07/202401050710.cdr"));
    EXPECT_EQ(tree.unlink(day + "/07/202401050708.cdr"), 0);
    EXPECT_EQ(harness::snapshot(tmp / "moved"), moved);

    // A link in its place: nothing is written, renamed or removed, there or in the moved one.
    fs::remove_all(root + "/2024/01/05");
    fs::create_directory_symlink(elsewhere, root + "/2024/01/05");
    write_file(root + "/2024/01/202401050709.cdr", "the switch's\n");
    EXPECT_EQ(tree.rename(linked_root + "/2024/01/202401050709.cdr", day + "/07/202401050709.cdr", true), -1);
    EXPECT_EQ(tree.unlink(day + "/07/202401050708.cdr"), -1);
    EXPECT_EQ(tree.create_temp(day + "/07/202401050711.cdr", new_tmp), -1);
    EXPECT_EQ(harness::snapshot(tmp / "moved"), moved);
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator{}), 1);

    // A new tree meets the link and goes no further.
    SwitchTree again(linked_root, "cdr", "sw1");
    EXPECT_EQ(again.dir(day + "/07"), -1);
}

TEST_F(Tree, AWalkGoesNewestFirstIntoDirectoriesButNeverIntoLinks) {
    write_file(root + "/2024/01/05/07/202401050701.cdr", "a");
    write_file(root + "/2024/01/05/07/202401050702.cdr", "b");
    write_file(root + "/2024/01/04/23/202401042359.cdr", "c");
    fs::create_directory_symlink(elsewhere, root + "/2024/01/05/08");
    fs::create_symlink(elsewhere + "/secret", root + "/2024/01/05/07/202401050703.cdr");
    SwitchTree tree(root, "cdr", "sw1");
    std::vector<std::string> seen, left;
    auto visit = [&](const SwitchTree::Entry &e) {
        seen.push_back(e.path.substr(root.size()) + (e.type == DT_LNK ? " link" : ""));
        return 0;
    };
    auto unreadable = [](const std::string &path, int) { ADD_FAILURE() << path; };
    ASSERT_EQ(tree.walk(root, visit, unreadable, [&](const std::string &d) { left.push_back(d.substr(root.size())); }),
              0);
    EXPECT_EQ(seen, (std::vector<std::string>{"/2024/01/05/08 link", "/2024/01/05/07/202401050703.cdr link",
                                              "/2024/01/05/07/202401050702.cdr", "/2024/01/05/07/202401050701.cdr",
                                              "/2024/01/04/23/202401042359.cdr"}));
    EXPECT_EQ(left, (std::vector<std::string>{"/2024/01/05/07", "/2024/01/05", "/2024/01/04/23", "/2024/01/04",
                                              "/2024/01", "/2024", ""}));
    seen.clear();
    ASSERT_EQ(tree.walk(root, visit, unreadable, nullptr, 3), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"/2024/01/05/08 link"})) << "no directory deeper than 3";
    EXPECT_EQ(tree.walk(root + "/2024/02", visit, unreadable), 0) << "a missing directory is an empty walk";
}

} // namespace

TEST_F(Tree, AVerifiedRemovalTakesTheFileOnlyInTheStateItWasCheckedIn) {
    // The state of a minute is taken when it is opened for the check; a record appended
    // afterwards (same inode) keeps the file where it is, as a file renamed over its name does.
    const std::string minute = root + "/2024/01/05/202401050600.cdr";
    const struct {
        const char *what;
        std::function<void()> change; /* after the check, before the removal */
        bool removed;
    } cases[] = {
        {"unchanged", [] {}, true},
        {"a record appended", [&] { std::ofstream(minute, std::ios::app) << "late\n"; }, false},
        {"rewritten, size and times put back",
         [&] {
             struct stat before;
             ASSERT_EQ(stat(minute.c_str(), &before), 0);
             std::ofstream(minute, std::ios::in | std::ios::out) << "chec!\n"; /* in place */
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, minute.c_str(), times, 0), 0);
         },
         false},
        {"another file renamed over it",
         [&] {
             write_file(minute + ".new", "other\n");
             fs::rename(minute + ".new", minute);
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        write_file(minute, "check\n");
        // A change from here on gets a later change time: the clock that stamps it moves on.
        struct stat made;
        ASSERT_EQ(stat(minute.c_str(), &made), 0);
        for (struct timespec t{};; ) {
            clock_gettime(CLOCK_REALTIME_COARSE, &t);
            if (t.tv_sec > made.st_ctim.tv_sec || (t.tv_sec == made.st_ctim.tv_sec && t.tv_nsec > made.st_ctim.tv_nsec))
                break;
        }
        SwitchTree tree(root, "cdr", "sw1");
        struct stat checked;
        Fd fd(tree.open_file(minute, &checked));
        ASSERT_GE(fd.get(), 0);
        const std::string content = harness::read_file(minute);
        c.change();
        const std::string now = harness::read_file(minute);
        EXPECT_EQ(tree.unlink_verified(minute, fd.get(), checked), c.removed ? 1 : 0) << log.text();
        EXPECT_EQ(fs::exists(minute), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(harness::read_file(minute), now);
            EXPECT_TRUE(log.contains("WARNING: Tree")) << log.text();
        }
        for (const auto &e : fs::directory_iterator(root + "/2024/01/05"))
            EXPECT_EQ(e.path().string().find(REMOVAL_MARK), std::string::npos) << e.path();
        fs::remove(minute);
    }
}

TEST_F(Tree, AFileWhosePrivateNamesAreAllTakenStaysAndIsReportedOnce) {
    // The switch's account plants every private name a minute would take on its way out: the
    // minute stays, and that is said at WARNING with its path, once per tree.
    const std::string day = root + "/2024/01/05";
    for (const std::string name : {"202401050600.cdr", "202401050601.cdr"}) {
        write_file(day + "/" + name, "minute\n");
        for (int n = 0; n < REMOVAL_NAMES_MAX; n++)
            write_file(day + "/" + name + REMOVAL_MARK + std::to_string(n), "planted\n");
    }
    SwitchTree tree(root, "cdr", "sw1");
    for (const std::string name : {"202401050600.cdr", "202401050601.cdr"}) {
        struct stat checked;
        Fd fd(tree.open_file(day + "/" + name, &checked));
        ASSERT_GE(fd.get(), 0);
        EXPECT_EQ(tree.unlink_verified(day + "/" + name, fd.get(), checked), -1);
        EXPECT_EQ(harness::read_file(day + "/" + name), "minute\n");
    }
    const std::string line = "Kept '" + day + "/202401050600.cdr' in cdr directory of switch 'sw1': every private name";
    EXPECT_TRUE(log.contains("WARNING: Tree")) << log.text();
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("every private name"), log.text().rfind("every private name")) << log.text();
    EXPECT_EQ(harness::read_file(day + "/202401050600.cdr" REMOVAL_MARK "99"), "planted\n");
}

TEST_F(Tree, AFilePutBackPassesOverKeptDirectoriesTheAccountReplacedByLinks) {
    // The minute's own name is taken and its first kept directories are links the account
    // made: the file goes to the first kept path that is a directory of the tree, and nothing
    // is written behind a link.
    const std::string hour = root + "/2024/01/05/10", minute = hour + "/202401051000.cdr";
    write_file(minute, "the switch's own\n");
    fs::create_directory_symlink(elsewhere, hour + "/kept-1");
    fs::create_directory(tmp / "other");
    fs::create_directory_symlink(tmp / "other", hour + "/kept-2");
    const std::string marked = minute + REMOVAL_MARK "1";
    write_file(marked, "left aside\n");
    SwitchTree tree(root, "cdr", "sw1");
    std::string where;
    ASSERT_EQ(tree.put_back(marked, &where), 0) << log.text();
    EXPECT_EQ(where, hour + "/kept-3/202401051000.cdr");
    EXPECT_EQ(harness::read_file(where), "left aside\n");
    EXPECT_FALSE(fs::exists(marked));
    EXPECT_EQ(harness::read_file(minute), "the switch's own\n");
    EXPECT_TRUE(fs::is_empty(tmp / "other"));
    EXPECT_EQ(harness::files_below(elsewhere), std::vector<std::string>{elsewhere + "/secret"});
    EXPECT_FALSE(log.contains("ERROR")) << log.text();
}

/* Where the account acts once, when the tree made its first directory `made` in `account_dir`:
 * it puts root's directory `roots_dir` (emptied then) in place of the new one. */
void account_swaps_in_roots(const std::string &account_dir, std::string &roots_dir, const std::string &made) {
    const std::string path = account_dir + "/" + made, roots = std::exchange(roots_dir, "");
    if (roots.empty())
        return;
    EXPECT_TRUE(harness::as_account(4242, [&] {
        return rmdir(path.c_str()) == 0 && rename(roots.c_str(), path.c_str()) == 0 ? 0 : 1;
    }));
}

TEST_F(Tree, ADirectoryTheTreeMakesGivesNoOtherDirectoryToTheAccount) {
    // Between the make and the owner change, the switch's account puts a directory of root's
    // (beside the new one in the directory it owns) in place of the new directory: that one
    // stays root's, and what it holds stays unreadable to the account.
    const std::string owned = tmp / "owned";
    fs::create_directories(owned + "/2024/01");
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    for (const std::string &d : {owned, owned + "/2024", owned + "/2024/01"})
        ASSERT_EQ(chown(d.c_str(), 4242, 4242), 0);
    const std::string account_dir = owned + "/2024/01";
    std::string roots_dir = account_dir + "/roots";
    fs::create_directory(roots_dir);
    ASSERT_EQ(chmod(roots_dir.c_str(), 0700), 0);
    write_file(roots_dir + "/secret", "root's own\n");
    struct stat roots;
    ASSERT_EQ(stat(roots_dir.c_str(), &roots), 0);
    SwitchTree tree(owned, "cdr", "sw1");
    {
        harness::AtPoint point(TEST_POINT_AFTER_MKDIR, [&](const test_point_at &at) {
            account_swaps_in_roots(account_dir, roots_dir, at.path);
        });
        tree.dir(owned + "/2024/01/06/07", true);
    }
    bool found = false;
    for (const auto &e : fs::directory_iterator(account_dir)) {
        struct stat st;
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        if (st.st_ino != roots.st_ino)
            continue;
        found = true;
        EXPECT_EQ(st.st_uid, 0u) << e.path();
        EXPECT_EQ(st.st_gid, 0u) << e.path();
        EXPECT_EQ(st.st_mode & 07777, 0700u) << e.path();
    }
    EXPECT_TRUE(found) << log.text();
}

TEST_F(Tree, ADirectoryTheTreeMakesIsTheSwitchsAsItsParentIs) {
    // Hours, days and kept directories that a restore or a compression makes stay writable by
    // the switch's account: each takes the owner, group and mode of the directory it is made
    // in. One that was there already is left as it is.
    const std::string owned = tmp / "owned";
    fs::create_directories(owned + "/2024/01");
    fs::create_directories(owned + "/2024/01/05");
    ASSERT_EQ(chown(owned.c_str(), 4242, 4243), 0);
    ASSERT_EQ(chmod(owned.c_str(), 02770), 0);
    ASSERT_EQ(chown((owned + "/2024").c_str(), 4242, 4243), 0);
    ASSERT_EQ(chmod((owned + "/2024").c_str(), 02770), 0);
    ASSERT_EQ(chown((owned + "/2024/01").c_str(), 4244, 4245), 0);
    ASSERT_EQ(chmod((owned + "/2024/01").c_str(), 0751), 0);
    ASSERT_EQ(chmod((owned + "/2024/01/05").c_str(), 0700), 0); /* root's, there already */
    SwitchTree tree(owned, "cdr", "sw1");
    ASSERT_GE(tree.dir(owned + "/2024/01/06/07", true), 0) << log.text();
    std::string tmp_path;
    Fd fd(tree.create_temp(owned + "/2024/01/05/kept-1/202401050700.cdr", tmp_path));
    ASSERT_GE(fd.get(), 0) << log.text();
    const struct {
        std::string dir;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    } cases[] = {
        {owned + "/2024/01/06", 4244, 4245, 0751},
        {owned + "/2024/01/06/07", 4244, 4245, 0751},
        {owned + "/2024/01/05", 0, 0, 0700},
        {owned + "/2024/01/05/kept-1", 0, 0, 0700},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir);
        struct stat st;
        ASSERT_EQ(lstat(c.dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    // A new year in the setgid root: its group and mode as the root's.
    ASSERT_GE(tree.dir(owned + "/2025", true), 0) << log.text();
    struct stat st;
    ASSERT_EQ(lstat((owned + "/2025").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4243u);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
}
