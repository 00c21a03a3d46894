/*
 * The FTP driver against a scripted FTP server: the exact server commands, and the faults a
 * real server does not produce on demand (corrupted read-backs, dropped and stalled
 * downloads, refused renames), plus an RFC 959 listing with CRLF line ends.
 */
#include "storage_ftp.h"

#include "curl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "daemon.h"
#include "ftp_harness.h"
#include "ftp_script_server.h"
#include "harness.h"
#include "list.h"
#include "list_items.h"
#include "log_capture.h"
#include "pg_harness.h"
#include "pgsql.h"
#include "transfer_setup.h"

using harness::Columns;
using harness::list_strings;
using harness::md5_of;

namespace {

using Store = harness::FtpStore;

int by_switch(long lvl, const char *name, const char *sw) {
    if (zstr(name))
        return -1;
    if (lvl == 0)
        return strcmp(name, sw) == 0 ? 0 : -1;
    return lvl == 1 && strstr(name, ".tar.gz") != nullptr && strstr(name, ".md5.txt") == nullptr ? 1 : -1;
}

// switch/YYYY/MM/DD.tar.gz
int by_day(long lvl, const char *name, const char *sw) {
    if (zstr(name))
        return -1;
    if (lvl == 0)
        return strcmp(name, sw) == 0 ? 0 : -1;
    if (lvl < 3)
        return 0;
    return lvl == 3 && strlen(name) == 9 && strcmp(name + 2, ".tar.gz") == 0 ? 1 : -1;
}

class ScriptedFtp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::transfer_suite_setup(); }

    Store open(const Columns &changes = {}) { return open_on(server, changes); }

    Store open_on(harness::ScriptedFtpServer &srv, const Columns &changes = {}) {
        Columns cols = {{"ip", "127.0.0.1"}, {"port", std::to_string(srv.port())}, {"username", "u"},
                        {"password", "p"},   {"workdir", "backup/cdr"}};
        cols = harness::with_changes(cols, changes);
        std::string uuid = "scripted-" + std::to_string(++count);
        harness::insert_storage(db, false, uuid, cols);
        PQconn *conn = pgsql_connect(db.conf());
        FTPconf *store = ftp_store_init(conn, uuid.c_str());
        pgsql_close(conn);
        return Store(store);
    }

    std::string path(const std::string &rel) { return root / ("backup/cdr/" + rel); }

    void put(const std::string &rel, const std::string &content) {
        harness::write_file(path(rel), content);
        harness::write_file(path(rel) + ".md5.txt", md5_of(content));
    }

    std::vector<std::string> files() {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::recursive_directory_iterator(root.path()))
            if (e.is_regular_file())
                out.push_back(std::filesystem::relative(e.path(), root.path()).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    int upload(FTPconf *s, const std::string &content, const std::string &remote) {
        harness::write_file(tmp / "up", content);
        return ftp_store_upload(s, (tmp / "up").c_str(), remote.c_str());
    }

    int download(FTPconf *s, const std::string &remote, std::string *out) {
        std::string file = tmp / "down";
        harness::write_file(file, "");
        int fd = ::open(file.c_str(), O_RDWR);
        int res = ftp_store_download(s, remote.c_str(), fd);
        close(fd);
        *out = harness::read_file(file);
        return res;
    }

    bool sent(const std::string &command) {
        std::vector<std::string> cmds = server.commands();
        return std::find(cmds.begin(), cmds.end(), command) != cmds.end();
    }

    harness::TempDir root, tmp;
    harness::ScriptedFtpServer server{root.path()};
    harness::PgDatabase db;
    harness::LogCapture log{DEBUG_VERBOSE};
    int count = 0;
};

TEST_F(ScriptedFtp, ListingLinesEndingInCrLf) {
    put("sw1/a.tar.gz", "a");
    put("sw1/b.tar.gz", "b");
    Store s = open();
    List *list = ftp_store_list(s.get(), by_switch, "sw1");
    ASSERT_NE(list, nullptr) << log.text();
    ASSERT_EQ(list_len(list), 2u);
    EXPECT_STREQ(static_cast<char *>(list_get(list, 0)), "sw1/a.tar.gz");
    EXPECT_STREQ(static_cast<char *>(list_get(list, 1)), "sw1/b.tar.gz");
    list_destroy(list);
}

TEST_F(ScriptedFtp, LoginRefusedFailsTheListing) {
    server.refuse_logins(true);
    Store s = open();
    EXPECT_EQ(ftp_store_list(s.get(), by_switch, "sw1"), nullptr);
}

TEST_F(ScriptedFtp, UserNameAndPasswordTravelSeparately) {
    Store s = open({{"username", "we:ird"}, {"password", "pa:ss@x"}});
    List *list = ftp_store_list(s.get(), by_switch, "sw1");
    ASSERT_NE(list, nullptr) << log.text();
    list_destroy(list);
    EXPECT_TRUE(sent("USER we:ird"));
    EXPECT_TRUE(sent("PASS pa:ss@x"));
}

TEST_F(ScriptedFtp, CommandsNameTheWholePathFromTheLoginDirectory) {
    put("sw1/2020/01/05.tar.gz", "x");
    Store s = open();
    EXPECT_EQ(ftp_store_delete(s.get(), "sw1/2020/01/05.tar.gz"), 0) << log.text();
    EXPECT_TRUE(sent("DELE backup/cdr/sw1/2020/01/05.tar.gz"));
    EXPECT_TRUE(sent("DELE backup/cdr/sw1/2020/01/05.tar.gz.md5.txt"));
    EXPECT_TRUE(sent("RMD backup/cdr/sw1/2020/01"));
    EXPECT_TRUE(sent("RMD backup/cdr/sw1/2020"));
    EXPECT_FALSE(sent("RMD backup/cdr/sw1"));
}

TEST_F(ScriptedFtp, RelativeCommandsActInTheObjectsDirectory) {
    put("sw1/2020/01/05.tar.gz", "x");
    Store s = open({{"use_relative_paths", "true"}});
    EXPECT_EQ(ftp_store_delete(s.get(), "sw1/2020/01/05.tar.gz"), 0) << log.text();
    std::vector<std::string> cmds = server.commands();
    auto dele = std::find(cmds.begin(), cmds.end(), "DELE 05.tar.gz");
    ASSERT_NE(dele, cmds.end());
    // The bare name is sent once the request is in sw1/2020/01/.
    EXPECT_EQ(*(dele - 1), "CWD 01");
    EXPECT_TRUE(sent("RMD 01"));
    EXPECT_EQ(files(), std::vector<std::string>{});

    // A whole upload (its renames included) works the same way.
    EXPECT_EQ(upload(s.get(), "relative", "sw1/2020/02/07.tar.gz"), 0) << log.text();
    EXPECT_TRUE(sent("RNFR 07.tar.gz.temp"));
    EXPECT_TRUE(sent("RNTO 07.tar.gz"));
    EXPECT_EQ(harness::read_file(path("sw1/2020/02/07.tar.gz")), "relative");
    EXPECT_EQ(harness::read_file(path("sw1/2020/02/07.tar.gz.md5.txt")), md5_of("relative"));
}

// Whether a file stands, on servers that answer otherwise than vsftpd: one that takes bare
// names only (what a storage with use_relative_paths is for) and one without SIZE. An object
// that stands is found, one that does not is answered absent (no such file, no such
// directory), on each.
TEST_F(ScriptedFtp, WhatStandsIsToldOnServersOfOtherWays) {
    struct Case {
        const char *what;
        bool bare, no_size;
    } cases[] = {{"bare names", true, false}, {"no SIZE", false, true}, {"bare names and no SIZE", true, true}};
    put("sw1/2020/01/05.tar.gz", "12345");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server.bare_names_only(c.bare);
        server.without_size(c.no_size);
        Store s = open({{"use_relative_paths", c.bare ? "true" : "false"}});
        ASSERT_TRUE(s);
        EXPECT_EQ(ftp_store_get_file_info(s.get(), "sw1/2020/01/05.tar.gz", nullptr), 0) << log.text();
        off_t size = -7;
        errno = 0;
        if (c.no_size) {
            EXPECT_EQ(ftp_store_get_file_info(s.get(), "sw1/2020/01/05.tar.gz", &size), -1); /* no size to give */
            EXPECT_NE(errno, ENOENT);
            EXPECT_EQ(size, -7);
        } else {
            EXPECT_EQ(ftp_store_get_file_info(s.get(), "sw1/2020/01/05.tar.gz", &size), 0) << log.text();
            EXPECT_EQ(size, 5);
        }
        for (const char *missing : {"sw1/2020/01/06.tar.gz", "sw1/2020/02/01.tar.gz", "sw9/2020/01/05.tar.gz"}) {
            SCOPED_TRACE(missing);
            errno = 0;
            EXPECT_EQ(ftp_store_get_file_info(s.get(), missing, nullptr), -1);
            EXPECT_EQ(errno, ENOENT) << log.text();
        }
        ListPtr names(ftp_store_dir_names(s.get(), "sw1/2020/01/06.tar.gz"));
        ASSERT_TRUE(names) << log.text();
        EXPECT_EQ(list_strings(names.get()), (std::vector<std::string>{"05.tar.gz", "05.tar.gz.md5.txt"}));
        names.reset(ftp_store_dir_names(s.get(), "sw9/2020/01/05.tar.gz"));
        ASSERT_TRUE(names) << log.text();
        EXPECT_EQ(list_len(names.get()), 0u);
    }
}

// A server that cannot look into a directory its parent lists answers 550 there, as for one
// that is not there: nothing in it is ever taken as absent. A listing that walks into it
// fails rather than come back without its archives; whether an object stands there is
// unknown; an upload into it fails and leaves what is there as it was. A file of the parent
// taken for a directory is still passed over.
TEST_F(ScriptedFtp, ADirectoryTheServerCannotLookIntoHoldsNothingAbsent) {
    put("sw1/2020/01/05.tar.gz", "former");
    put("sw1/2020/02/01.tar.gz", "other");
    harness::write_file(path("sw1/2021"), "a file where a year would be");
    server.cannot_look("sw1/2020/01");
    Store s = open();
    EXPECT_EQ(ListPtr(ftp_store_list(s.get(), by_day, "sw1")), nullptr) << log.text();
    for (const char *object : {"sw1/2020/01/05.tar.gz", "sw1/2020/01/06.tar.gz"}) {
        SCOPED_TRACE(object);
        errno = ENOENT;
        EXPECT_EQ(ftp_store_get_file_info(s.get(), object, nullptr), -1);
        EXPECT_NE(errno, ENOENT) << log.text();
        EXPECT_EQ(ListPtr(ftp_store_dir_names(s.get(), object)), nullptr) << log.text();
        EXPECT_EQ(upload(s.get(), "new", object), -1) << log.text();
    }
    server.cannot_look("");
    EXPECT_EQ(harness::read_file(path("sw1/2020/01/05.tar.gz")), "former");
    EXPECT_FALSE(std::filesystem::exists(path("sw1/2020/01/06.tar.gz")));
    ListPtr list(ftp_store_list(s.get(), by_day, "sw1"));
    ASSERT_TRUE(list) << log.text();
    EXPECT_EQ(list_strings(list.get()), (std::vector<std::string>{"sw1/2020/01/05.tar.gz", "sw1/2020/02/01.tar.gz"}));
}

TEST_F(ScriptedFtp, CorruptedCompanionReadBackStopsTheUpload) {
    server.corrupt_reads(".md5.txt", 1);
    Store s = open();
    EXPECT_EQ(upload(s.get(), "data", "sw1/2020/01/05.tar.gz"), -1);
    EXPECT_TRUE(log.contains("Uploaded corrupted MD5 file")) << log.text();
    EXPECT_FALSE(sent("STOR 05.tar.gz.temp"));  // no data sent
    EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(ScriptedFtp, CorruptedDataReadBackRemovesTheTemporaryFiles) {
    put("sw1/2020/01/05.tar.gz", "old");
    server.corrupt_writes(".temp");
    Store s = open();
    EXPECT_EQ(upload(s.get(), "new", "sw1/2020/01/05.tar.gz"), -1);
    EXPECT_TRUE(log.contains("Uploaded corrupted file")) << log.text();
    EXPECT_EQ(files(), (std::vector<std::string>{"backup/cdr/sw1/2020/01/05.tar.gz", "backup/cdr/sw1/2020/01/05.tar.gz.md5.txt"}));
    EXPECT_EQ(harness::read_file(path("sw1/2020/01/05.tar.gz")), "old");
    EXPECT_EQ(harness::read_file(path("sw1/2020/01/05.tar.gz.md5.txt")), md5_of("old"));
}

TEST_F(ScriptedFtp, FailedRenameRestoresTheExistingPair) {
    put("sw1/2020/01/05.tar.gz", "old");
    server.refuse_renames("05.tar.gz.md5.txt", 1);
    Store s = open();
    EXPECT_EQ(upload(s.get(), "new", "sw1/2020/01/05.tar.gz"), -1);
    EXPECT_EQ(files(), (std::vector<std::string>{"backup/cdr/sw1/2020/01/05.tar.gz", "backup/cdr/sw1/2020/01/05.tar.gz.md5.txt"}));
    EXPECT_EQ(harness::read_file(path("sw1/2020/01/05.tar.gz")), "old");
    EXPECT_EQ(harness::read_file(path("sw1/2020/01/05.tar.gz.md5.txt")), md5_of("old"));
}

// One connection and one login per operation, in both command forms; every command acts on
// its own object whatever directory the requests before it on that connection used.
TEST_F(ScriptedFtp, EachOperationLogsInOnce) {
    for (const char *relative : {"false", "true"}) {
        SCOPED_TRACE(std::string("use_relative_paths ") + relative);
        Store s = open({{"use_relative_paths", relative}});
        put("sw1/2020/01/06.tar.gz", "neighbour");
        put("sw1/2020/02/01.tar.gz", "alone in its month");
        struct Step {
            const char *what;
            std::function<int()> run;
        };
        std::string out;
        const std::vector<Step> steps = {
            {"first upload", [&] { return upload(s.get(), "first", "sw1/2020/01/05.tar.gz"); }},
            {"upload over an existing pair", [&] { return upload(s.get(), "second", "sw1/2020/01/05.tar.gz"); }},
            {"listing", [&] {
                 List *list = ftp_store_list(s.get(), by_day, "sw1");
                 int n = list != nullptr ? static_cast<int>(list_len(list)) : -1;
                 list_destroy(list);
                 return n == 3 ? 0 : -1;
             }},
            {"download", [&] { return download(s.get(), "sw1/2020/01/05.tar.gz", &out); }},
            {"delete with emptied parents", [&] { return ftp_store_delete(s.get(), "sw1/2020/02/01.tar.gz"); }},
            {"delete", [&] { return ftp_store_delete(s.get(), "sw1/2020/01/05.tar.gz"); }},
        };
        for (const Step &step : steps) {
            SCOPED_TRACE(step.what);
            size_t before = server.commands().size();
            ASSERT_EQ(step.run(), 0) << log.text();
            std::vector<std::string> cmds = server.commands();
            EXPECT_EQ(std::count_if(cmds.begin() + static_cast<long>(before), cmds.end(),
                                    [](const std::string &c) { return c.rfind("USER ", 0) == 0; }),
                      1);
        }
        EXPECT_EQ(out, "second");  // the re-upload's pair, verified against its companion
        EXPECT_EQ(files(), (std::vector<std::string>{"backup/cdr/sw1/2020/01/06.tar.gz",
                                                     "backup/cdr/sw1/2020/01/06.tar.gz.md5.txt"}));
        std::filesystem::remove_all(root / "backup");
    }
}

// An upload that finds the former pair aside (an earlier upload ended between its renames) and
// then fails keeps that pair, back under its own name.
TEST_F(ScriptedFtp, FailedUploadOverAPairLeftAsideRestoresIt) {
    harness::write_file(path("sw1/2020/01/05.tar.gz.old"), "only copy");
    harness::write_file(path("sw1/2020/01/05.tar.gz.md5.txt"), md5_of("only copy"));
    server.refuse_renames("05.tar.gz.md5.txt", 1);
    Store s = open();
    EXPECT_EQ(upload(s.get(), "new", "sw1/2020/01/05.tar.gz"), -1);
    EXPECT_EQ(files(), (std::vector<std::string>{"backup/cdr/sw1/2020/01/05.tar.gz", "backup/cdr/sw1/2020/01/05.tar.gz.md5.txt"}));
    EXPECT_EQ(harness::read_file(path("sw1/2020/01/05.tar.gz")), "only copy");
    EXPECT_EQ(harness::read_file(path("sw1/2020/01/05.tar.gz.md5.txt")), md5_of("only copy"));
}

// A listing (another thread, another settings record of the same storage) while an upload of
// the object is between its renames, its new companion in place and its object not yet,
// leaves the pair aside to that upload, which puts its own whole pair in place.
TEST_F(ScriptedFtp, ListingDuringAnUploadLeavesItsSwapAlone) {
    put("sw1/2020/01/05.tar.gz", "old");
    server.hold_rename("05.tar.gz");
    Store uploader = open(), lister = open();
    int uploaded = -2;
    std::thread upload_thread([&] { uploaded = upload(uploader.get(), "new", "sw1/2020/01/05.tar.gz"); });
    bool held = server.wait_rename_held();
    List *list = held ? ftp_store_list(lister.get(), by_day, "sw1") : nullptr;
    server.release_rename();
    upload_thread.join();
    ASSERT_TRUE(held);
    ASSERT_NE(list, nullptr) << log.text();
    EXPECT_EQ(list_len(list), 0u);  // the object is between its renames
    list_destroy(list);
    EXPECT_EQ(uploaded, 0) << log.text();
    EXPECT_FALSE(log.contains("where an interrupted upload had left it"));
    EXPECT_EQ(files(), (std::vector<std::string>{"backup/cdr/sw1/2020/01/05.tar.gz",
                                                 "backup/cdr/sw1/2020/01/05.tar.gz.md5.txt"}));
    std::string out;
    EXPECT_EQ(download(lister.get(), "sw1/2020/01/05.tar.gz", &out), 0) << log.text();
    EXPECT_EQ(out, "new");
}

TEST_F(ScriptedFtp, DownloadRetriesCorruptedCopies) {
    put("sw1/x.tar.gz", "payload");
    server.corrupt_reads("x.tar.gz", 2);
    Store s = open();
    std::string out;
    EXPECT_EQ(download(s.get(), "sw1/x.tar.gz", &out), 0) << log.text();
    EXPECT_EQ(out, "payload");
    EXPECT_TRUE(log.contains("Try 0: Downloaded corrupted file from"));
    EXPECT_TRUE(log.contains("Try 1: Downloaded corrupted file from"));
    EXPECT_FALSE(log.contains("Try 2:"));
}

TEST_F(ScriptedFtp, DownloadRetriesADroppedConnection) {
    put("sw1/x.tar.gz", std::string(100000, 'y'));
    server.drop_reads("x.tar.gz", 1);
    Store s = open();
    std::string out;
    EXPECT_EQ(download(s.get(), "sw1/x.tar.gz", &out), 0) << log.text();
    EXPECT_EQ(out, std::string(100000, 'y'));
    EXPECT_TRUE(log.contains("Try 0: Failed to download file from"));
}

TEST_F(ScriptedFtp, DroppedPipedDownloadIsReportedToTheReader) {
    put("sw1/x.tar.gz", std::string(100000, 'y'));
    server.drop_reads("x.tar.gz", 1);
    Store s = open();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct pipe_ctl *ctl = pipe_ctl_create(nullptr, s.get(), "sw1/x.tar.gz", fds[1]);
    std::thread body(ftp_store_pipe_download, ctl);
    char buf[4096];
    size_t total = 0;
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        total += static_cast<size_t>(n);
    body.join();
    close(fds[0]);
    EXPECT_LT(total, 100000u);
    EXPECT_EQ(pipe_ctl_get_error(ctl), 1);
    pipe_ctl_destroy(ctl);
}

TEST_F(ScriptedFtp, StopRequestEndsAStalledDownloadQuietly) {
    // The fixture's server threads run here: the child is a fresh process, not a fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    IN_CHILD({
        // The termination flag is one-way: the stop and its own server belong to the child.
        harness::ScriptedFtpServer own(root.path());
        put("sw1/x.tar.gz", std::string(100000, 'y'));
        own.stall_reads("x.tar.gz", 3);
        Store s = open_on(own);
        int res = 0;
        std::string out;
        std::thread t([&] { res = download(s.get(), "sw1/x.tar.gz", &out); });
        NEED(own.wait_stalled());
        log.clear();
        terminate();
        t.join();
        NEED(res == -1);
        NEED(!log.contains("Try"));
    });
}

TEST_F(ScriptedFtp, StalledDownloadFailsAfterTheStallTime) {
    put("sw1/x.tar.gz", std::string(100000, 'y'));
    server.stall_reads("x.tar.gz", 3);
    Store s = open();
    long saved = curl_get_stall_timeout();
    curl_set_stall_timeout(1);
    std::string out;
    EXPECT_EQ(download(s.get(), "sw1/x.tar.gz", &out), -1);
    curl_set_stall_timeout(saved);
    EXPECT_TRUE(log.contains("Try 2: Failed to download file from")) << log.text();
    EXPECT_TRUE(log.contains("Timeout was reached"));
}

} // namespace
