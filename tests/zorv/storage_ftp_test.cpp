/*
 * The FTP/SFTP driver against the real test servers (vsftpd and OpenSSH's internal-sftp),
 * each storage described by its PostgreSQL row. Every case runs for both protocols unless it
 * is about one of them.
 */
#include "storage_ftp.h"

#include "curl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "daemon.h"
#include "ftp_harness.h"
#include "harness.h"
#include "list.h"
#include "list_items.h"
#include "log_capture.h"
#include "net_tools.h"
#include "pg_harness.h"
#include "pgsql.h"
#include "transfer_setup.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using harness::Columns;
using harness::list_strings;
using harness::md5_of;
using harness::PgDatabase;
using harness::StoreArea;
using harness::StoreServers;
using harness::TempDir;

namespace {

// libcurl leaves the libssh2 session of an SSH connection that it abandons mid-transfer
// (after a stall) allocated; the leak checker is told to look away while that happens.
struct AbandonedSessionsIgnored {
#if defined(__SANITIZE_ADDRESS__)
    AbandonedSessionsIgnored() { __lsan_disable(); }
    ~AbandonedSessionsIgnored() { __lsan_enable(); }
#endif
};

using Store = harness::FtpStore;


std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

bool all_digits(const char *s, size_t n) {
    if (strlen(s) != n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// The daily CDR layout <switch>/YYYY/MM/DD.tar.gz, as the storage front filters it.
int cdr_filter(long lvl, const char *name, const char *sw) {
    if (zstr(name))
        return -1;
    switch (lvl) {
    case 0:
        return strcmp(name, sw) == 0 ? 0 : -1;
    case 1:
        return all_digits(name, 4) && atoi(name) >= 1900 ? 0 : -1;
    case 2:
        return all_digits(name, 2) && atoi(name) >= 1 && atoi(name) <= 12 ? 0 : -1;
    case 3:
        return strlen(name) == 9 && all_digits(std::string(name, 2).c_str(), 2) &&
                       strcmp(name + 2, ".tar.gz") == 0
                   ? 1
                   : -1;
    default:
        return -1;
    }
}

// Takes every entry of the work directory for a directory.
int everything_is_a_dir(long lvl, const char *name, const char *) { return lvl == 0 && !zstr(name) && name[0] != '.' ? 0 : -1; }

class StorageFtp : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() { harness::transfer_suite_setup(); }

    void SetUp() override { harness::write_known_hosts(known_hosts, StoreServers::sftp_port()); }

    bool sftp() const { return GetParam(); }

    // Work directory of the test area as the protocol sees it.
    std::string workdir(const std::string &sub = "") const {
        std::string base = sftp() ? area.absolute() : area.name();
        return sub.empty() ? base : base + "/" + sub;
    }

    Columns columns(const std::string &wd) const {
        return sftp() ? harness::sftp_columns(wd, known_hosts) : harness::ftp_columns(wd);
    }

    // Opens a storage whose row holds the working columns, changed or extended by `changes`
    // (a NULL value removes nothing: it stores SQL NULL).
    Store open(const Columns &changes = {}, const std::string &wd = "") {
        Columns cols = harness::with_changes(columns(wd.empty() ? workdir() : wd), changes);
        std::string uuid = "store-" + std::to_string(++count);
        harness::insert_storage(db, sftp(), uuid, cols);
        PQconn *conn = pgsql_connect(db.conf());
        EXPECT_NE(conn, nullptr);
        FTPconf *store = sftp() ? sftp_store_init(conn, uuid.c_str()) : ftp_store_init(conn, uuid.c_str());
        pgsql_close(conn);
        return Store(store);
    }

    std::string local_file(const std::string &name, const std::string &content) {
        std::string path = tmp / name;
        harness::write_file(path, content);
        return path;
    }

    int upload(FTPconf *s, const std::string &content, const std::string &remote) {
        return ftp_store_upload(s, local_file("upload.bin", content).c_str(), remote.c_str());
    }

    std::string remote(const std::string &rel) { return harness::read_file(area.local(rel)); }

    int download(FTPconf *s, const std::string &path, std::string *out, const std::string &initial = "") {
        std::string file = tmp / "download.bin";
        harness::write_file(file, initial);
        int fd = ::open(file.c_str(), O_RDWR);
        int res = ftp_store_download(s, path.c_str(), fd);
        close(fd);
        *out = harness::read_file(file);
        return res;
    }

    PgDatabase db;
    StoreArea area;
    TempDir tmp;
    std::string known_hosts = tmp / "known_hosts";
    harness::LogCapture log{DEBUG_VERBOSE};
    int count = 0;
};

INSTANTIATE_TEST_SUITE_P(Protocols, StorageFtp, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "SFTP" : "FTP"; });

TEST_P(StorageFtp, UploadPlacesObjectAndRawDigestCompanionCreatingDirectories) {
    Store s = open();
    ASSERT_TRUE(s);
    std::string data(300000, 'x');
    data += "tail";
    ASSERT_EQ(upload(s.get(), data, "sw1/2020/01/05.tar.gz"), 0) << log.text();
    EXPECT_EQ(area.files(), (std::vector<std::string>{"sw1/2020/01/05.tar.gz", "sw1/2020/01/05.tar.gz.md5.txt"}));
    EXPECT_EQ(remote("sw1/2020/01/05.tar.gz"), data);
    EXPECT_EQ(remote("sw1/2020/01/05.tar.gz.md5.txt"), md5_of(data));
}

TEST_P(StorageFtp, ReuploadReplacesObjectAndCompanion) {
    Store s = open();
    ASSERT_EQ(upload(s.get(), "first version", "sw1/2020/01/05.tar.gz"), 0) << log.text();
    ASSERT_EQ(upload(s.get(), "second, longer version", "sw1/2020/01/05.tar.gz"), 0) << log.text();
    EXPECT_EQ(area.files(), (std::vector<std::string>{"sw1/2020/01/05.tar.gz", "sw1/2020/01/05.tar.gz.md5.txt"}));
    EXPECT_EQ(remote("sw1/2020/01/05.tar.gz"), "second, longer version");
    EXPECT_EQ(remote("sw1/2020/01/05.tar.gz.md5.txt"), md5_of("second, longer version"));
}

TEST_P(StorageFtp, FailedReuploadLeavesExistingObjectAndCompanion) {
    Store s = open();
    ASSERT_EQ(upload(s.get(), "good copy", "sw1/2020/01/05.tar.gz"), 0) << log.text();
    // A directory where the temporary object would go makes sending the data fail.
    area.make_dir("sw1/2020/01/05.tar.gz.temp/x");
    EXPECT_EQ(upload(s.get(), "new copy", "sw1/2020/01/05.tar.gz"), -1);
    EXPECT_TRUE(log.contains("Couldn't upload file to")) << log.text();
    EXPECT_EQ(remote("sw1/2020/01/05.tar.gz"), "good copy");
    EXPECT_EQ(remote("sw1/2020/01/05.tar.gz.md5.txt"), md5_of("good copy"));
    EXPECT_EQ(area.files(), (std::vector<std::string>{"sw1/2020/01/05.tar.gz", "sw1/2020/01/05.tar.gz.md5.txt"}));
}

TEST_P(StorageFtp, UploadOfMissingLocalFileSendsNothing) {
    Store s = open();
    EXPECT_EQ(ftp_store_upload(s.get(), (tmp / "gone").c_str(), "sw1/2020/01/05.tar.gz"), -1);
    EXPECT_TRUE(log.contains("File '" + (tmp / "gone") + "' does not exist!"));
    EXPECT_TRUE(area.files().empty());
}

// A link in place of the local file would send whatever it points at, a file only root may
// read among them; a FIFO would hold the upload until someone writes to it.
TEST_P(StorageFtp, UploadOfALinkOrAFifoSendsNothing) {
    Store s = open();
    std::string secret = local_file("secret", "not for the archive");
    ASSERT_EQ(symlink(secret.c_str(), (tmp / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    for (const char *name : {"link", "fifo"}) {
        SCOPED_TRACE(name);
        log.clear();
        EXPECT_EQ(ftp_store_upload(s.get(), (tmp / name).c_str(), "sw1/2020/01/05.tar.gz"), -1);
        EXPECT_TRUE(log.contains("File '" + (tmp / name) + "' is not a regular file")) << log.text();
    }
    EXPECT_TRUE(area.files().empty());
}

TEST_P(StorageFtp, ListingWalksLevelsThroughTheFilter) {
    Store s = open();
    for (const char *p : {"sw1/2020/01/05.tar.gz", "sw1/2020/01/06.tar.gz", "sw1/2021/12/31.tar.gz"})
        ASSERT_EQ(upload(s.get(), p, p), 0) << log.text();
    // Entries the filter refuses: other switches, bad years and months, companions, temporary
    // and stray files.
    area.make_dir("sw2/2020/01");
    harness::write_file(area.local("sw2/2020/01/05.tar.gz"), "x");
    area.make_dir("sw1/2020/13");
    harness::write_file(area.local("sw1/2020/13/05.tar.gz"), "x");
    harness::write_file(area.local("sw1/2020/01/07.tar.gz.temp"), "x");
    harness::write_file(area.local("sw1/2020/01/notes"), "x");
    area.make_dir("sw1/1899/01");

    ListPtr list(ftp_store_list(s.get(), cdr_filter, "sw1"));
    ASSERT_TRUE(list) << log.text();
    EXPECT_EQ(sorted(list_strings(list.get())),
              (std::vector<std::string>{"sw1/2020/01/05.tar.gz", "sw1/2020/01/06.tar.gz", "sw1/2021/12/31.tar.gz"}));
}

TEST_P(StorageFtp, ListingOfAWorkDirectoryNotYetCreatedIsEmpty) {
    Store s = open({}, workdir("not/yet"));
    ListPtr list(ftp_store_list(s.get(), cdr_filter, "sw1"));
    ASSERT_TRUE(list) << log.text();
    EXPECT_EQ(list_len(list.get()), 0u);
}

TEST_P(StorageFtp, ListingSkipsAFileTakenForADirectory) {
    Store s = open();
    area.make_dir("a");
    harness::write_file(area.local("b"), "x");
    ListPtr list(ftp_store_list(s.get(), everything_is_a_dir, nullptr));
    ASSERT_TRUE(list) << log.text();
    EXPECT_EQ(list_len(list.get()), 0u);
    EXPECT_TRUE(log.contains("Couldn't traverse path '" + std::string(ftp_conf_get_url(s.get())) + "b/'")) << log.text();
}

TEST_P(StorageFtp, ListingFailsWhenTheServerCannotBeReached) {
    int closed_port;
    close(harness::listen_loopback(&closed_port));
    Store s = open({{"port", std::to_string(closed_port)}});
    ASSERT_TRUE(s);
    EXPECT_EQ(ftp_store_list(s.get(), cdr_filter, "sw1"), nullptr);
    EXPECT_TRUE(log.contains("Coudln't list storage!"));
}

TEST_P(StorageFtp, WrongPasswordFailsEveryOperation) {
    Store s = open({{"password", "not-the-password"}});
    ASSERT_TRUE(s);
    EXPECT_EQ(ftp_store_list(s.get(), cdr_filter, "sw1"), nullptr);
    EXPECT_EQ(upload(s.get(), "data", "sw1/2020/01/05.tar.gz"), -1);
    std::string out;
    EXPECT_EQ(download(s.get(), "sw1/2020/01/05.tar.gz", &out), -1);
    EXPECT_EQ(ftp_store_delete(s.get(), "sw1/2020/01/05.tar.gz"), -1);
    EXPECT_TRUE(area.files().empty());
}

TEST_P(StorageFtp, SizeQuery) {
    Store s = open();
    ASSERT_EQ(upload(s.get(), std::string(12345, 'z'), "sw1/2020/01/05.tar.gz"), 0) << log.text();
    off_t size = -7;
    EXPECT_EQ(ftp_store_get_file_info(s.get(), "sw1/2020/01/05.tar.gz", &size), 0) << log.text();
    EXPECT_EQ(size, 12345);
    EXPECT_EQ(ftp_store_get_file_info(s.get(), "/sw1/2020/01/05.tar.gz", nullptr), 0);
    size = -7;
    EXPECT_EQ(ftp_store_get_file_info(s.get(), "sw1/2020/01/missing.tar.gz", &size), -1);
    EXPECT_EQ(size, -7);
    // No file there is an answer (errno ENOENT), also where its directory is missing; a
    // server that refuses the query gives none.
    for (const char *missing : {"sw1/2020/01/missing.tar.gz", "sw1/2020/02/missing.tar.gz", "sw9/2020/01/05.tar.gz"}) {
        SCOPED_TRACE(missing);
        errno = 0;
        EXPECT_EQ(ftp_store_get_file_info(s.get(), missing, nullptr), -1);
        EXPECT_EQ(errno, ENOENT) << log.text();
    }
    Store refused = open({{"password", "not-the-password"}});
    ASSERT_TRUE(refused);
    errno = ENOENT;
    EXPECT_EQ(ftp_store_get_file_info(refused.get(), "sw1/2020/01/missing.tar.gz", nullptr), -1);
    EXPECT_NE(errno, ENOENT);
}

// A file in a directory the server cannot look into is neither found nor answered absent
// (vsftpd answers 550 there, as for a file that is not there).
TEST_P(StorageFtp, SizeQueryOfAPathTheServerCannotLookAt) {
    Store s = open();
    ASSERT_EQ(upload(s.get(), "payload", "sw1/2020/01/05.tar.gz"), 0) << log.text();
    ASSERT_EQ(chmod(area.local("sw1/2020/01").c_str(), 0), 0);
    for (const char *path : {"sw1/2020/01/05.tar.gz", "sw1/2020/01/06.tar.gz"}) {
        SCOPED_TRACE(path);
        errno = ENOENT;
        EXPECT_EQ(ftp_store_get_file_info(s.get(), path, nullptr), -1);
        EXPECT_NE(errno, ENOENT) << log.text();
        EXPECT_EQ(ListPtr(ftp_store_dir_names(s.get(), path)), nullptr) << log.text();
    }
    ASSERT_EQ(chmod(area.local("sw1/2020/01").c_str(), 0755), 0);
}

// The bytes a piped download streams from `path`; *failed receives the record's error flag.
std::string piped(FTPconf *s, bool sftp, const char *path, int *failed) {
    return harness::piped_download(sftp ? sftp_store_pipe_download : ftp_store_pipe_download, s, path, failed);
}

// An archive that an interrupted upload left aside with nothing in its place is never
// replaced unread: whatever asks for it (its directory, its size, a download, a piped one)
// finds it back in place and reads it; an upload over it fails and puts it back. Also when
// the new companion was in place already.
TEST_P(StorageFtp, APairLeftAsideWithNothingInPlaceIsNeverReplaced) {
    Store s = open();
    const std::string day = "sw1/2020/01/05.tar.gz";
    const std::vector<std::pair<const char *, std::function<void()>>> ways = {
        {"asked for",
         [&] {
             ListPtr names(ftp_store_dir_names(s.get(), day.c_str()));
             ASSERT_TRUE(names) << log.text();
             EXPECT_EQ(list_strings(names.get()), (std::vector<std::string>{"05.tar.gz", "05.tar.gz.md5.txt"}));
         }},
        {"uploaded over", [&] { EXPECT_EQ(upload(s.get(), "new", day), -1) << log.text(); }},
        {"its size asked",
         [&] {
             off_t size = -1;
             EXPECT_EQ(ftp_store_get_file_info(s.get(), day.c_str(), &size), 0) << log.text();
             EXPECT_EQ(size, 6);
         }},
        {"downloaded",
         [&] {
             std::string out;
             EXPECT_EQ(download(s.get(), day, &out), 0) << log.text();
             EXPECT_EQ(out, "former");
         }},
        {"streamed",
         [&] {
             int failed = -1;
             EXPECT_EQ(piped(s.get(), sftp(), day.c_str(), &failed), "former") << log.text();
             EXPECT_EQ(failed, 0);
         }},
    };
    for (bool new_companion : {false, true})
        for (const auto &[way, ask] : ways) {
            SCOPED_TRACE(std::string(way) + (new_companion ? ", the new companion in place" : ""));
            area.make_dir("sw1/2020/01");
            harness::write_file(area.local(day + ".old"), "former");
            harness::write_file(area.local(day + ".old.md5.txt"), md5_of("former"));
            if (new_companion)
                harness::write_file(area.local(day + ".md5.txt"), md5_of("new"));
            ask();
            const std::vector<std::string> in_place = {day, day + ".md5.txt"};
            EXPECT_EQ(area.files(), in_place);
            if (area.files() == in_place) {
                EXPECT_EQ(remote(day), "former");
                EXPECT_EQ(remote(day + ".md5.txt"), md5_of("former"));
            }
            for (const std::string &f : area.files())
                unlink(area.local(f).c_str());
        }
}

TEST_P(StorageFtp, VerifiedDownload) {
    Store s = open();
    std::string data(200000, 'd');
    ASSERT_EQ(upload(s.get(), data, "sw1/2020/01/05.tar.gz"), 0) << log.text();
    std::string out;
    // Whatever the output file held before is replaced, also when it was longer.
    EXPECT_EQ(download(s.get(), "sw1/2020/01/05.tar.gz", &out, std::string(300000, 'g')), 0) << log.text();
    EXPECT_EQ(out, data);
}

TEST_P(StorageFtp, DownloadDetectsACorruptedCopy) {
    Store s = open();
    ASSERT_EQ(upload(s.get(), "the real content", "sw1/2020/01/05.tar.gz"), 0) << log.text();
    harness::write_file(area.local("sw1/2020/01/05.tar.gz"), "the real c0ntent");
    std::string out;
    EXPECT_EQ(download(s.get(), "sw1/2020/01/05.tar.gz", &out), -1);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(log.contains("Try " + std::to_string(i) + ": Downloaded corrupted file from")) << log.text();
}

TEST_P(StorageFtp, DownloadWithoutCompanionLeavesTheOutputAlone) {
    Store s = open();
    ASSERT_EQ(upload(s.get(), "content", "sw1/2020/01/05.tar.gz"), 0) << log.text();
    unlink(area.local("sw1/2020/01/05.tar.gz.md5.txt").c_str());
    std::string out;
    EXPECT_EQ(download(s.get(), "sw1/2020/01/05.tar.gz", &out, "untouched"), -1);
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(log.contains("Couldn't download md5 sum file from"));
}

TEST_P(StorageFtp, DownloadRefusesACompanionOfTheWrongLength) {
    Store s = open();
    ASSERT_EQ(upload(s.get(), "content", "sw1/2020/01/05.tar.gz"), 0) << log.text();
    harness::write_file(area.local("sw1/2020/01/05.tar.gz.md5.txt"), "short");
    std::string out;
    EXPECT_EQ(download(s.get(), "sw1/2020/01/05.tar.gz", &out, "untouched"), -1);
    EXPECT_EQ(out, "untouched");
}

TEST_P(StorageFtp, PipedDownloadStreamsTheFile) {
    Store s = open();
    std::string data(500000, 'p');
    ASSERT_EQ(upload(s.get(), data, "sw1/2020/01/05.tar.gz"), 0) << log.text();
    for (const char *path : {"sw1/2020/01/05.tar.gz", "sw1/2020/01/missing.tar.gz"}) {
        SCOPED_TRACE(path);
        int failed = -1;
        const std::string got = piped(s.get(), sftp(), path, &failed);
        bool missing = strstr(path, "missing") != nullptr;
        EXPECT_EQ(failed, missing ? 1 : 0);
        if (!missing) {
            EXPECT_EQ(got, data);
        }
    }
}

TEST_P(StorageFtp, DeleteRemovesCompanionAndEmptiedDirectories) {
    Store s = open();
    ASSERT_EQ(upload(s.get(), "a", "sw1/2020/01/05.tar.gz"), 0) << log.text();
    ASSERT_EQ(upload(s.get(), "b", "sw1/2020/01/06.tar.gz"), 0) << log.text();
    ASSERT_EQ(upload(s.get(), "c", "sw1/2020/02/01.tar.gz"), 0) << log.text();

    EXPECT_EQ(ftp_store_delete(s.get(), "sw1/2020/01/05.tar.gz"), 0);
    EXPECT_EQ(area.files(), (std::vector<std::string>{"sw1/2020/01/06.tar.gz", "sw1/2020/01/06.tar.gz.md5.txt",
                                                      "sw1/2020/02/01.tar.gz", "sw1/2020/02/01.tar.gz.md5.txt"}));
    EXPECT_EQ(ftp_store_delete(s.get(), "/sw1/2020/01/06.tar.gz"), 0);
    EXPECT_EQ(area.dirs(), (std::vector<std::string>{"sw1", "sw1/2020", "sw1/2020/02"}));
    EXPECT_EQ(ftp_store_delete(s.get(), "sw1/2020/02/01.tar.gz"), 0);
    // The first component (the switch's directory) stays.
    EXPECT_EQ(area.dirs(), (std::vector<std::string>{"sw1"}));
    EXPECT_TRUE(area.files().empty());

}

// A delete succeeds once the object is gone, also when it was gone before; an object that is
// still there after a refused removal fails it.
TEST_P(StorageFtp, DeleteOfAnObjectAlreadyGone) {
    Store s = open();
    struct Case {
        const char *what;
        std::vector<std::string> before; // files of sw1/2020/01/ before the delete
        bool read_only;                  // the directory refuses removals
        int result;
        std::vector<std::string> after;
    };
    const std::vector<Case> cases = {
        {"object and directory gone", {}, false, 0, {}},
        {"object gone, companion left", {"05.tar.gz.md5.txt"}, false, 0, {}},
        {"object gone, a neighbour stays", {"06.tar.gz"}, false, 0, {"sw1/2020/01/06.tar.gz"}},
        {"object there but not removable", {"05.tar.gz", "05.tar.gz.md5.txt"}, true, -1,
         {"sw1/2020/01/05.tar.gz", "sw1/2020/01/05.tar.gz.md5.txt"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        area.make_dir("sw1");
        if (!c.before.empty())
            area.make_dir("sw1/2020/01");
        for (const std::string &f : c.before)
            harness::write_file(area.local("sw1/2020/01/" + f), f);
        if (c.read_only)
            chmod(area.local("sw1/2020/01").c_str(), 0555);
        EXPECT_EQ(ftp_store_delete(s.get(), "sw1/2020/01/05.tar.gz"), c.result) << log.text();
        EXPECT_EQ(area.files(), c.after);
        if (c.read_only)
            chmod(area.local("sw1/2020/01").c_str(), 0755);
        for (const std::string &f : area.files())
            unlink(area.local(f).c_str());
        for (const char *d : {"sw1/2020/01", "sw1/2020"})
            rmdir(area.local(d).c_str());
    }
}

// A pair that an upload interrupted between its renames left aside (the object under
// "<name>.old") is put back by the next listing that looks for the object.
TEST_P(StorageFtp, ListingPutsBackAPairLeftAside) {
    Store s = open();
    const std::string day = "sw1/2020/01/05.tar.gz";
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files; // suffix after day, content
    };
    const std::vector<Case> cases = {
        {"after the object was moved aside", {{".old", "former"}, {".md5.txt", md5_of("former")}}},
        {"after its companion was moved aside", {{".old", "former"}, {".old.md5.txt", md5_of("former")}}},
        {"after the new companion was put in place",
         {{".old", "former"}, {".old.md5.txt", md5_of("former")}, {".md5.txt", md5_of("new")}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        area.make_dir("sw1/2020/01");
        for (const auto &[suffix, content] : c.files)
            harness::write_file(area.local(day + suffix), content);
        ListPtr list(ftp_store_list(s.get(), cdr_filter, "sw1"));
        ASSERT_TRUE(list) << log.text();
        EXPECT_EQ(list_strings(list.get()), std::vector<std::string>{day});
        std::string out;
        EXPECT_EQ(download(s.get(), day, &out), 0) << log.text();
        EXPECT_EQ(out, "former");
        EXPECT_TRUE(log.contains("where an interrupted upload had left it"));
        // The next upload replaces the pair and leaves nothing of the interrupted one aside.
        ASSERT_EQ(upload(s.get(), "newer", day), 0) << log.text();
        EXPECT_EQ(area.files(), (std::vector<std::string>{day, day + ".md5.txt"}));
        EXPECT_EQ(remote(day), "newer");
        ASSERT_EQ(ftp_store_delete(s.get(), day.c_str()), 0);
    }
}

// A pair that an upload left aside after its new pair was in place (a run that ended before
// the removal) goes with the next listing that looks for the object, once the object in place
// matches its companion; beside an object that cannot be verified it stays.
TEST_P(StorageFtp, ListingRemovesAPairLeftAsideBesideAVerifiedObject) {
    Store s = open();
    const std::string day = "sw1/2020/01/05.tar.gz";
    const std::vector<std::pair<std::string, std::string>> aside = {{".old", "former"},
                                                                    {".old.md5.txt", md5_of("former")}};
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files; // suffix after day, content
        bool removed;
    };
    const std::vector<Case> cases = {
        {"the whole pair aside", {{"", "new"}, {".md5.txt", md5_of("new")}, aside[0], aside[1]}, true},
        {"its companion already removed", {{"", "new"}, {".md5.txt", md5_of("new")}, aside[0]}, true},
        {"an object that does not match its companion",
         {{"", "new"}, {".md5.txt", md5_of("other")}, aside[0], aside[1]},
         false},
        {"an object without companion", {{"", "new"}, aside[0], aside[1]}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        area.make_dir("sw1/2020/01");
        std::vector<std::string> before;
        for (const auto &[suffix, content] : c.files) {
            harness::write_file(area.local(day + suffix), content);
            before.push_back(day + suffix);
        }
        std::sort(before.begin(), before.end());
        ListPtr list(ftp_store_list(s.get(), cdr_filter, "sw1"));
        ASSERT_TRUE(list) << log.text();
        EXPECT_EQ(list_strings(list.get()), std::vector<std::string>{day});
        std::vector<std::string> after = before;
        if (c.removed)
            std::erase_if(after, [&](const std::string &f) { return f.find(".old") != std::string::npos; });
        EXPECT_EQ(area.files(), after) << log.text();
        EXPECT_EQ(remote(day), "new");
        EXPECT_EQ(log.contains("left aside by an interrupted upload beside its verified replacement"), c.removed);
        for (const std::string &f : area.files())
            unlink(area.local(f).c_str());
        log.clear();
    }
}

// One connection and one login per operation.
TEST_P(StorageFtp, EachOperationLogsInOnce) {
    Store s = open({{"debug", "1"}});
    std::string out;
    const std::vector<std::pair<const char *, std::function<int()>>> steps = {
        {"first upload", [&] { return upload(s.get(), "first", "sw1/2020/01/05.tar.gz"); }},
        {"upload over an existing pair", [&] { return upload(s.get(), "second", "sw1/2020/01/05.tar.gz"); }},
        {"neighbour", [&] { return upload(s.get(), "other", "sw1/2020/02/01.tar.gz"); }},
        {"listing", [&] {
             ListPtr list(ftp_store_list(s.get(), cdr_filter, "sw1"));
             return list && list_len(list.get()) == 2 ? 0 : -1;
         }},
        {"download", [&] { return download(s.get(), "sw1/2020/01/05.tar.gz", &out); }},
        {"delete", [&] { return ftp_store_delete(s.get(), "sw1/2020/01/05.tar.gz"); }},
    };
    for (const auto &[what, run] : steps) {
        SCOPED_TRACE(what);
        log.clear();
        ASSERT_EQ(run(), 0) << log.text();
        // What the trace shows of each login.
        const std::string login = sftp() ? "== Info: SSH authentication methods available" : "=> Send header: USER ";
        std::string text = log.text();
        size_t logins = 0;
        for (size_t at = text.find(login); at != std::string::npos; at = text.find(login, at + 1))
            logins++;
        EXPECT_EQ(logins, 1u) << text;
    }
    EXPECT_EQ(out, "second");
    EXPECT_EQ(area.files(), (std::vector<std::string>{"sw1/2020/02/01.tar.gz", "sw1/2020/02/01.tar.gz.md5.txt"}));
}

TEST_P(StorageFtp, ServerCommands) {
    Store s = open();
    area.make_dir("d/e");
    harness::write_file(area.local("d/f"), "f");
    EXPECT_EQ(ftp_rename(s.get(), "d/f", "g"), 0) << log.text();
    EXPECT_EQ(remote("d/g"), "f");
    EXPECT_EQ(ftp_rename(s.get(), "d/f", "h"), -1);
    EXPECT_EQ(ftp_rmdir(s.get(), "d", "e/"), 0) << log.text();
    EXPECT_EQ(ftp_rmdir(s.get(), nullptr, "d"), -1);  // not empty
    EXPECT_EQ(ftp_remove_file(s.get(), "d/", "g"), 0);
    EXPECT_EQ(ftp_remove_file(s.get(), "d/", "g"), -1);
    EXPECT_EQ(ftp_rmdir(s.get(), nullptr, "d"), 0);
    EXPECT_TRUE(area.dirs().empty());
    EXPECT_TRUE(log.contains("Successfully renamed file '" + std::string(ftp_conf_get_url(s.get())) + "d/f' to '" +
                             ftp_conf_get_url(s.get()) + "d/g'"))
        << log.text();
}

TEST_P(StorageFtp, WorkDirectoryAndNamesWithSpecialCharacters) {
    std::string sub = "odd dir #1 %41 'q'";
    area.make_dir(sub);
    Store s = open({}, workdir(sub));
    ASSERT_EQ(upload(s.get(), "x", "sw 1/2020/01/05.tar.gz"), 0) << log.text();
    EXPECT_EQ(remote(sub + "/sw 1/2020/01/05.tar.gz"), "x");
    ListPtr list(ftp_store_list(s.get(), cdr_filter, "sw 1"));
    ASSERT_TRUE(list);
    EXPECT_EQ(list_strings(list.get()), (std::vector<std::string>{"sw 1/2020/01/05.tar.gz"}));
    std::string out;
    EXPECT_EQ(download(s.get(), "sw 1/2020/01/05.tar.gz", &out), 0);
    EXPECT_EQ(ftp_store_delete(s.get(), "sw 1/2020/01/05.tar.gz"), 0) << log.text();
    EXPECT_EQ(area.dirs(), (std::vector<std::string>{sub, sub + "/sw 1"}));
}

TEST_P(StorageFtp, TraceMasksThePassword) {
    Store s = open({{"debug", "2"}});
    ListPtr list(ftp_store_list(s.get(), cdr_filter, "sw1"));
    ASSERT_TRUE(list);
    EXPECT_TRUE(log.contains(sftp() ? "SFTP Storage <store-1> == Info:" : "FTP Storage <store-1> == Info:")) << log.text();
    if (!sftp()) {
        EXPECT_TRUE(log.contains("=> Send header: PASS ****")) << log.text();
    }
    EXPECT_FALSE(log.contains(StoreServers::password()));
}

TEST_P(StorageFtp, NoTraceWithoutDebug) {
    Store s = open({{"debug", std::nullopt}});
    ListPtr list(ftp_store_list(s.get(), cdr_filter, "sw1"));
    ASSERT_TRUE(list);
    EXPECT_FALSE(log.contains("== Info:"));
}

// ---- settings ----

TEST_P(StorageFtp, SettingsRows) {
    const char *scheme = sftp() ? "sftp" : "ftp";
    struct Case {
        Columns changes;
        const char *reason;  // NULL: the storage opens
        const char *url;     // expected base URL (after the scheme)
        const char *workdir;
    } cases[] = {
        {{{"workdir", "/backup/cdr"}, {"ip", "10.0.0.5"}, {"port", "21"}}, nullptr, "://10.0.0.5:21/backup/cdr/", "backup/cdr/"},
        {{{"workdir", "backup/cdr/"}}, nullptr, nullptr, "backup/cdr/"},
        {{{"workdir", "//backup/cdr//"}}, nullptr, nullptr, "backup/cdr/"},
        {{{"workdir", "/"}, {"port", "65535"}, {"ip", "127.0.0.1"}}, nullptr, "://127.0.0.1:65535/", nullptr},
        {{{"workdir", ""}}, nullptr, nullptr, nullptr},
        {{{"workdir", "a b#c"}, {"ip", "127.0.0.1"}, {"port", "7"}}, nullptr, "://127.0.0.1:7/a%20b%23c/", "a b#c/"},
        {{{"port", "65536"}}, "invalid port '65536' provided", nullptr, nullptr},
        {{{"port", "0"}}, "invalid port '0' provided", nullptr, nullptr},
        {{{"port", std::nullopt}}, "invalid port '0' provided", nullptr, nullptr},
        {{{"ip", "10.0.0.256"}}, "invalid IP address '10.0.0.256' provided", nullptr, nullptr},
        {{{"ip", "   "}}, "invalid IP address '' provided", nullptr, nullptr},
        {{{"ip", std::nullopt}}, "missing IP address", nullptr, nullptr},
        {{{"ip", ""}}, "missing IP address", nullptr, nullptr},
        {{{"workdir", "a\r\nDELE x"}}, "invalid work directory", nullptr, nullptr},
        {{{"username", "us\ner"}}, "invalid user name provided", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason ? c.reason : (c.workdir ? c.workdir : "no workdir"));
        log.clear();
        Store s = open(c.changes);
        if (c.reason != nullptr) {
            EXPECT_FALSE(s);
            EXPECT_TRUE(log.contains(std::string("] Couldn't initialize storage - ") + c.reason)) << log.text();
            continue;
        }
        ASSERT_TRUE(s) << log.text();
        if (c.url != nullptr) {
            EXPECT_EQ(ftp_conf_get_url(s.get()), std::string(scheme) + c.url);
        }
        if (c.workdir != nullptr) {
            EXPECT_STREQ(ftp_conf_get_workdir(s.get()), c.workdir);
        } else {
            EXPECT_EQ(ftp_conf_get_workdir(s.get()), nullptr);
        }
    }
}

TEST_P(StorageFtp, SettingsRowMissingOrWithoutPortColumn) {
    PQconn *conn = pgsql_connect(db.conf());
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(sftp() ? sftp_store_init(conn, "nope") : ftp_store_init(conn, "nope"), nullptr);
    std::string table = sftp() ? "zorv_cloud_sftp_cfg" : "zorv_cloud_ftp_cfg";
    EXPECT_TRUE(log.contains("Couldn't initialize storage - uuid 'nope' not found in " + table + " table!"))
        << log.text();
    db.exec("ALTER TABLE " + table + " DROP COLUMN port");
    db.exec("INSERT INTO " + table + " (uuid, ip) VALUES ('u', '127.0.0.1')");
    EXPECT_EQ(sftp() ? sftp_store_init(conn, "u") : ftp_store_init(conn, "u"), nullptr);
    EXPECT_TRUE(log.contains("Couldn't initialize storage - missing port!")) << log.text();
    db.exec("DROP TABLE " + table);
    EXPECT_EQ(sftp() ? sftp_store_init(conn, "u") : ftp_store_init(conn, "u"), nullptr);
    EXPECT_TRUE(log.contains("] Couldn't initialize storage!")) << log.text();
    pgsql_close(conn);
}

TEST(StorageFtpFatal, BrokenPreconditions) {
    static FTPconf *const dummy = reinterpret_cast<FTPconf *>(16);
    harness::FatalCase cases[] = {
        {"init conn", [] { ftp_store_init(nullptr, "u"); }, "Assertion \\(pg_conn != NULL\\) failed!"},
        {"init uuid", [] { sftp_store_init(reinterpret_cast<PQconn *>(16), ""); }, "Assertion \\(!zstr\\(cfg_uuid\\)\\) failed!"},
        {"list store", [] { ftp_store_list(nullptr, cdr_filter, "x"); }, "Assertion \\(store != NULL\\) failed!"},
        {"list filter", [] { ftp_store_list(dummy, nullptr, "x"); }, "Assertion \\(cb != NULL\\) failed!"},
        {"upload store", [] { ftp_store_upload(nullptr, "f", "p"); }, "Assertion \\(store != NULL\\) failed!"},
        {"upload file", [] { ftp_store_upload(dummy, "", "p"); }, "Assertion \\(!zstr\\(fpath\\)\\) failed!"},
        {"upload path", [] { sftp_store_upload(dummy, "f", nullptr); }, "Assertion \\(!zstr\\(ul_path\\)\\) failed!"},
        {"size path", [] { ftp_store_get_file_info(dummy, "", nullptr); }, "Assertion \\(!zstr\\(path\\)\\) failed!"},
        {"size slashes", [] { ftp_store_get_file_info(dummy, "///", nullptr); }, "Assertion \\(!zstr\\(fpath\\)\\) failed!"},
        {"download fd", [] { ftp_store_download(dummy, "p", 0); }, "Assertion \\(out_fd > 0\\) failed!"},
        {"download slashes", [] { ftp_store_download(dummy, "/", 1); }, "Assertion \\(!zstr\\(fpath\\)\\) failed!"},
        {"delete path", [] { ftp_store_delete(dummy, nullptr); }, "Assertion \\(!zstr\\(path\\)\\) failed!"},
        {"rename name", [] { ftp_rename(dummy, "a/b", ""); }, "Assertion \\(!zstr\\(new_name\\)\\) failed!"},
        {"remove file", [] { ftp_remove_file(dummy, "a", nullptr); }, "Assertion \\(!zstr\\(file\\)\\) failed!"},
        {"rmdir store", [] { ftp_rmdir(nullptr, "a", "b"); }, "Assertion \\(store != NULL\\) failed!"},
        {"rmdir name", [] { ftp_rmdir(dummy, "a", ""); }, "Assertion \\(!zstr\\(name\\)\\) failed!"},
        {"pipe store",
         [] {
             struct pipe_ctl *ctl = pipe_ctl_create(nullptr, nullptr, "p", 5);
             ftp_store_pipe_download(ctl);
         },
         "Assertion \\(store != NULL\\) failed!"},
        {"pipe fd",
         [] {
             struct pipe_ctl *ctl = pipe_ctl_create(nullptr, dummy, "p", 0);
             sftp_store_pipe_download(ctl);
         },
         "Assertion \\(fd > 0\\) failed!"},
    };
    harness::expect_fatal(cases);
}

// ---- FTP only ----

class StorageFtpOnly : public StorageFtp {};
INSTANTIATE_TEST_SUITE_P(Ftp, StorageFtpOnly, ::testing::Values(false), [](const auto &) { return "FTP"; });

TEST_P(StorageFtpOnly, RelativePathsOnARealServer) {
    Store s = open({{"use_relative_paths", "true"}});
    ASSERT_EQ(upload(s.get(), "one", "sw1/2020/01/05.tar.gz"), 0) << log.text();
    ASSERT_EQ(upload(s.get(), "two", "sw1/2020/01/05.tar.gz"), 0) << log.text();
    EXPECT_EQ(area.files(), (std::vector<std::string>{"sw1/2020/01/05.tar.gz", "sw1/2020/01/05.tar.gz.md5.txt"}));
    EXPECT_EQ(remote("sw1/2020/01/05.tar.gz"), "two");
    EXPECT_EQ(ftp_store_delete(s.get(), "sw1/2020/01/05.tar.gz"), 0) << log.text();
    EXPECT_EQ(area.dirs(), (std::vector<std::string>{"sw1"}));
}

TEST_P(StorageFtpOnly, NetrcLogin) {
    harness::write_file(tmp / "netrc", "machine 127.0.0.1 login " + StoreServers::user() + " password " +
                                           StoreServers::password() + "\n");
    Store s = open({{"username", std::nullopt}, {"password", std::nullopt}, {"netrc_path", tmp / "netrc"}});
    ASSERT_EQ(upload(s.get(), "via netrc", "sw1/2020/01/05.tar.gz"), 0) << log.text();
    EXPECT_EQ(remote("sw1/2020/01/05.tar.gz"), "via netrc");
}

// ---- SFTP only ----

class StorageSftp : public StorageFtp {};
INSTANTIATE_TEST_SUITE_P(Sftp, StorageSftp, ::testing::Values(true), [](const auto &) { return "SFTP"; });

TEST_P(StorageSftp, UnknownOrChangedHostKeyIsRefused) {
    struct Case {
        const char *name;
        void (*write)(const std::string &, int);
        const char *message;
    } cases[] = {
        {"no entry", [](const std::string &p, int) { harness::write_file(p, ""); }, "is not in"},
        {"no file", [](const std::string &p, int) { unlink(p.c_str()); }, "is not in"},
        {"other port", [](const std::string &p, int port) { harness::write_known_hosts(p, port + 1); }, "is not in"},
        {"changed key", harness::write_wrong_known_hosts, "does not match"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.write(known_hosts, StoreServers::sftp_port());
        log.clear();
        Store s = open();
        ASSERT_TRUE(s);
        EXPECT_EQ(ftp_store_list(s.get(), cdr_filter, "sw1"), nullptr);
        EXPECT_EQ(upload(s.get(), "data", "sw1/2020/01/05.tar.gz"), -1);
        EXPECT_TRUE(log.contains("ERROR: FTP Storage")) << log.text();
        EXPECT_TRUE(log.contains(std::string("Host key of SFTP server 127.0.0.1:") +
                                 std::to_string(StoreServers::sftp_port()) + " " + c.message))
            << log.text();
        EXPECT_TRUE(area.files().empty());
    }
}

TEST_P(StorageSftp, KeyLogin) {
    for (bool with_passphrase : {false, true}) {
        SCOPED_TRACE(with_passphrase);
        std::string key = with_passphrase ? StoreServers::client_key_with_passphrase() : StoreServers::client_key();
        Columns changes = {{"password", std::nullopt}, {"privkey_path", key}, {"pubkey_path", key + ".pub"}};
        if (with_passphrase)
            changes.push_back({"passphrase", StoreServers::key_passphrase()});
        Store s = open(changes);
        ASSERT_EQ(upload(s.get(), "by key", "sw1/2020/01/05.tar.gz"), 0) << log.text();
        EXPECT_EQ(remote("sw1/2020/01/05.tar.gz"), "by key");
    }
}

TEST_P(StorageSftp, UnreadableDirectoryFailsTheListing) {
    Store s = open();
    ASSERT_EQ(upload(s.get(), "x", "sw1/2020/01/05.tar.gz"), 0) << log.text();
    chmod(area.local("sw1/2020").c_str(), 0);
    EXPECT_EQ(ftp_store_list(s.get(), cdr_filter, "sw1"), nullptr);
    chmod(area.local("sw1/2020").c_str(), 0755);
}

// A stalled server (the proxy stops forwarding mid-upload) and a stop request.
TEST_P(StorageSftp, StopRequestAbortsAStalledUpload) {
    IN_CHILD({
        harness::TcpProxy proxy(StoreServers::sftp_port());
        harness::write_known_hosts(known_hosts, proxy.port());
        Store s = open({{"port", std::to_string(proxy.port())}});
        NEED(s);
        proxy.freeze_after(256 * 1024, 0);
        std::string path = local_file("big", std::string(4 << 20, 'b'));
        int res = 0;
        std::thread up([&] { res = ftp_store_upload(s.get(), path.c_str(), "sw1/2020/01/05.tar.gz"); });
        NEED(proxy.wait_frozen());
        terminate();
        up.join();
        NEED(res == -1);
        // The stop leaves the temporary files for the next upload to replace.
        std::vector<std::string> files = area.files();
        NEED(files == (std::vector<std::string>{"sw1/2020/01/05.tar.gz.temp", "sw1/2020/01/05.tar.gz.temp.md5.txt"}));
    });
}

TEST_P(StorageSftp, StalledTransferFails) {
    harness::TcpProxy proxy(StoreServers::sftp_port());
    harness::write_known_hosts(known_hosts, proxy.port());
    Store s = open({{"port", std::to_string(proxy.port())}});
    ASSERT_EQ(upload(s.get(), std::string(4 << 20, 's'), "sw1/2020/01/05.tar.gz"), 0) << log.text();
    proxy.freeze_after(0, 256 * 1024);
    long saved = curl_get_stall_timeout();
    curl_set_stall_timeout(1);
    std::string out;
    {
        [[maybe_unused]] AbandonedSessionsIgnored ignored;
        EXPECT_EQ(download(s.get(), "sw1/2020/01/05.tar.gz", &out), -1);
    }
    curl_set_stall_timeout(saved);
    EXPECT_TRUE(log.contains("Timeout was reached")) << log.text();
}

} // namespace
