#include "storage.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "child.h"
#include "cloud_standin.h"
#include "daemon.h"
#include "ftp_harness.h"
#include "ftp_script_server.h"
#include "harness.h"
#include "list.h"
#include "list_items.h"
#include "log_capture.h"
#include "pg_harness.h"
#include "storage_gcs.h"
#include "switch_tree.h"
#include "thread.h"
#include "transfer_setup.h"
#include "xstring.h"

namespace {

using harness::LogCapture;

struct Env : ::testing::Environment {
    void SetUp() override {
        daemon_init();
        threads_init();
        curl_global_init(CURL_GLOBAL_ALL);
    }
    void TearDown() override {
        curl_global_cleanup();
        threads_shutdown();
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new Env);

using Names = ListPtr;

/* A descriptor (the caller closes it) of a new file at `path` holding `content`, moved 4 bytes
 * in, whose path has since been given to another, longer file. -1 when it cannot be made. */
int open_then_replaced(const std::string &path, const std::string &content) {
    harness::write_file(path, content);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || lseek(fd, 4, SEEK_SET) != 4 || unlink(path.c_str()) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    harness::write_file(path, "another, longer file put in its place");
    return fd;
}

/* Uploads of a link to a file (by path) and of a pipe (by descriptor) both fail as sources that
 * are no regular files; the caller checks that nothing reached the storage. */
void expect_only_regular_files_sent(Store *s, const harness::TempDir &tmp, const LogCapture &log) {
    harness::write_file(tmp / "secret", "not for the archive");
    ASSERT_EQ(symlink((tmp / "secret").c_str(), (tmp / "link").c_str()), 0);
    EXPECT_EQ(store_upload(s, (tmp / "link").c_str(), "sw1/2020/01/05.tar.gz"), -1);
    EXPECT_TRUE(log.contains("File '" + (tmp / "link") + "' is not a regular file")) << log.text();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(store_upload_fd(s, p[0], "the pipe", "sw1/2020/01/05.tar.gz"), -1);
    EXPECT_TRUE(log.contains("File 'the pipe' is not a regular file")) << log.text();
    close(p[0]);
    close(p[1]);
}

/* The base64 form of data's MD5 digest, as the provider's md5Hash carries it. */
std::string md5_b64(const std::string &data) {
    std::string raw = harness::md5_of(data);
    char out[32];
    base64_encode(reinterpret_cast<const unsigned char *>(raw.data()), raw.size(), out, sizeof out);
    return out;
}


/* ---- storages opened from PostgreSQL rows ---- */

class StorageGcs : public ::testing::Test {
protected:
    void SetUp() override {
        gcs_endpoints ep{standin.url("/token"), standin.url("/o/oauth2/token"), standin.url(), standin.url(),
                         standin.ca_file()};
        gcs_set_endpoints(&ep);
        db.exec("INSERT INTO zorv_cloud_storages (uuid, type) VALUES ('gcs-1', ' gcloud '), ('upper', 'FTP'), "
                "('null-type', NULL), ('no-row', 'gcloud')");
        db.exec("INSERT INTO zorv_cloud_gcloud_cfg (uuid, type, bucket, workdir, json_key) "
                "VALUES ('gcs-1', 'service', 'bucket-1', 'backup', $1)",
                {standin.json_key()});
    }
    void TearDown() override { gcs_set_endpoints(nullptr); }

    harness::CloudStandIn standin;
    harness::PgDatabase db;
    LogCapture log;
    harness::TempDir tmp;
};

TEST_F(StorageGcs, ListsUploadsSizesDownloadsAndDeletesThroughTheDriver) {
    StorePtr s(store_init(db.conf(), "gcs-1"));
    ASSERT_TRUE(s) << log.text();
    EXPECT_EQ(store_get_type(s.get()), StoreGCS);

    for (const char *name : {"sw1/2020/01/05.tar.gz", "sw1/2020/01/06.tar.gz", "sw1/2020/01/05/13.tar.gz",
                             "sw1/2020/01/20200105.tar", "sw2/2020/01/05.tar.gz", "sw1/notes.txt"})
        standin.put_object(std::string("backup/") + name, name);
    Names cdr(store_list_cdr(s.get(), "sw1"));
    Names hourly(store_list_backup_cdr(s.get(), "sw1"));
    Names pcap(store_list_pcap(s.get(), "sw1"));
    ASSERT_TRUE(cdr && hourly && pcap) << log.text();
    EXPECT_EQ(harness::list_strings(cdr.get()), (std::vector<std::string>{"sw1/2020/01/05.tar.gz", "sw1/2020/01/06.tar.gz"}));
    EXPECT_EQ(harness::list_strings(hourly.get()), (std::vector<std::string>{"sw1/2020/01/05/13.tar.gz"}));
    EXPECT_EQ(harness::list_strings(pcap.get()), (std::vector<std::string>{"sw1/2020/01/20200105.tar"}));

    harness::write_file(tmp / "day.tar.gz", "archive bytes");
    ASSERT_EQ(store_upload(s.get(), (tmp / "day.tar.gz").c_str(), "sw1/2020/02/01.tar.gz"), 0) << log.text();
    EXPECT_EQ(standin.object("backup/sw1/2020/02/01.tar.gz"), "archive bytes");
    off_t size = 0;
    EXPECT_EQ(store_get_file_info(s.get(), "sw1/2020/02/01.tar.gz", &size), 0);
    EXPECT_EQ(size, 13);

    harness::write_file(tmp / "out", "");
    int fd = open((tmp / "out").c_str(), O_WRONLY);
    EXPECT_EQ(store_download(s.get(), "sw1/2020/02/01.tar.gz", fd), 0);
    close(fd);
    EXPECT_EQ(harness::read_file(tmp / "out"), "archive bytes");

    EXPECT_EQ(store_stands(s.get(), "sw1/2020/02/01.tar.gz"), 1) << log.text();
    EXPECT_EQ(store_stands(s.get(), "sw1/2020/02/02.tar.gz"), 0) << log.text();

    EXPECT_EQ(store_delete(s.get(), "sw1/2020/02/01.tar.gz"), 0);
    EXPECT_FALSE(standin.object("backup/sw1/2020/02/01.tar.gz"));
    EXPECT_EQ(store_delete(s.get(), "sw1/2020/02/01.tar.gz"), 0);  // already gone
}

// What travels is the file of the descriptor, whatever its path names by then: the size
// announced, the digest the provider checks and the bytes sent. The descriptor stays open and
// unmoved for its holder, who can send it again.
TEST_F(StorageGcs, UploadFdSendsTheDescriptorsFileAndLeavesItOpen) {
    StorePtr s(store_init(db.conf(), "gcs-1"));
    ASSERT_TRUE(s) << log.text();
    const std::string content = "the day as archived";
    std::string day = tmp / "day.tar.gz";
    int fd = open_then_replaced(day, content);
    ASSERT_GE(fd, 0);
    const std::string start = "/upload/storage/v1/b/bucket-1/o";
    for (const char *remote : {"sw1/2020/01/05.tar.gz", "sw1/2020/01/06.tar.gz"}) {
        SCOPED_TRACE(remote);
        ASSERT_EQ(store_upload_fd(s.get(), fd, day.c_str(), remote), 0) << log.text();
        EXPECT_EQ(standin.object(std::string("backup/") + remote), content);
        EXPECT_EQ(standin.request(start, "header:X-Upload-Content-Length", -1, "POST"), std::to_string(content.size()));
        EXPECT_NE(standin.request(start, "body", -1, "POST")->find("\"md5Hash\" : \"" + md5_b64(content) + "\""),
                  std::string::npos);
    }
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 4);
    close(fd);
}

// A link in place of the file would send whatever it points at; only regular files travel.
TEST_F(StorageGcs, LinksAndOtherNonRegularSourcesSendNothing) {
    StorePtr s(store_init(db.conf(), "gcs-1"));
    ASSERT_TRUE(s) << log.text();
    expect_only_regular_files_sent(s.get(), tmp, log);
    EXPECT_EQ(standin.count("/upload/"), 0);
}

TEST_F(StorageGcs, PipedDownloadEndsWhenTheReaderStopsReading) {
    // Far more than a pipe holds: the download thread waits for room when the reader stops.
    standin.put_object("backup/sw1/2020/01/05.tar.gz", std::string(4 << 20, 'q'));
    IN_CHILD({
        Store *s = store_init(db.conf(), "gcs-1");
        NEED(s != nullptr);
        int p[2];
        NEED(pipe(p) == 0);
        struct pipe_ctl *ctl = store_pipe_download(s, "sw1/2020/01/05.tar.gz", p[1]);
        char buf[100];
        NEED(read(p[0], buf, sizeof buf) > 0); // the stream has begun; the reader gives up
        std::atomic<bool> ended{false};
        std::thread shutdown([&] {
            pipe_ctl_shutdown(ctl);
            ended = true;
        });
        NEED(harness::eventually([&] { return ended.load(); }));
        shutdown.join();
        close(p[0]);
    });
}

TEST_F(StorageGcs, FailedListingIsAFailureNotAnEmptyList) {
    StorePtr s(store_init(db.conf(), "gcs-1"));
    ASSERT_TRUE(s);
    standin.config(R"({"fail":{"list":{"status":500}}})");
    EXPECT_EQ(store_list_cdr(s.get(), "sw1"), nullptr);
    standin.config(R"({"fail":{}})");
    Names empty(store_list_pcap(s.get(), "sw1"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(list_len(empty.get()), 0u);
}

TEST_F(StorageGcs, PipedDownloadOwnsTheStore) {
    standin.put_object("backup/sw1/2020/01/05.tar.gz", std::string(100000, 'q'));
    for (const char *path : {"sw1/2020/01/05.tar.gz", "sw1/missing"}) {
        Store *s = store_init(db.conf(), "gcs-1");
        ASSERT_NE(s, nullptr);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        struct pipe_ctl *ctl = store_pipe_download(s, path, p[1]);
        std::string got;
        char buf[8192];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        close(p[0]);
        bool missing = strstr(path, "missing") != nullptr;
        EXPECT_EQ(pipe_ctl_get_error(ctl), missing ? 1 : 0);
        EXPECT_EQ(got, missing ? "" : std::string(100000, 'q'));
        pipe_ctl_shutdown(ctl); /* joins and shuts the Store down (ASan checks the rest) */
    }
    pipe_ctl_shutdown(nullptr);
}

TEST_F(StorageGcs, RefusedStoragesTable) {
    struct {
        const char *uuid;
        const char *message;
    } cases[] = {
        {"absent", "Couldn't find storage with uuid 'absent' in zorv_cloud_storages table!"},
        {"upper", "Unrecognized storage type 'FTP' read from zorv_cloud_storages table for uuid 'upper'!"},
        {"null-type", "Unrecognized storage type '' read from zorv_cloud_storages table for uuid 'null-type'!"},
        {"no-row", "Couldn't initialize storage - uuid 'no-row' not found in zorv_cloud_gcloud_cfg table!"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.uuid);
        log.clear();
        EXPECT_EQ(store_init(db.conf(), k.uuid), nullptr);
        EXPECT_TRUE(log.contains(k.message)) << log.text();
        EXPECT_TRUE(log.contains(std::string("DEBUG: Storage (store_init() ")) &&
                    log.contains(std::string("Couldn't initialize remote storage '") + k.uuid + "'"));
    }
    // An unreachable database: the connection's own ERROR, nothing more.
    harness::PgConf closed = db.conf();
    closed.set_port(1);
    log.clear();
    EXPECT_EQ(store_init(closed, "gcs-1"), nullptr);
    EXPECT_TRUE(log.contains("Couldn't connect to the database")) << log.text();
    EXPECT_FALSE(log.contains("Couldn't initialize remote storage"));
    // The kind query fails.
    db.exec("DROP TABLE zorv_cloud_storages");
    log.clear();
    EXPECT_EQ(store_init(db.conf(), "gcs-1"), nullptr);
    EXPECT_TRUE(log.contains("Couldn't initialize remote storage 'gcs-1'")) << log.text();
}

/* The same front over the real FTP and SFTP servers. */
class StorageFtp : public ::testing::TestWithParam<bool> {
protected:
    bool sftp() const { return GetParam(); }
    void SetUp() override {
        harness::StoreServers::require_running();
        harness::write_known_hosts(tmp / "known_hosts", harness::StoreServers::sftp_port());
        harness::insert_storage(db, sftp(), "st-1",
                                sftp() ? harness::sftp_columns(area.absolute(), tmp / "known_hosts")
                                       : harness::ftp_columns(area.name()));
        /* Blanks around the kind are trimmed before the comparison. */
        db.exec("UPDATE zorv_cloud_storages SET type = ' ' || type || ' ' WHERE uuid = 'st-1'");
    }

    harness::TempDir tmp;
    harness::StoreArea area;
    harness::PgDatabase db;
    LogCapture log;
};

TEST_P(StorageFtp, OpensFromItsRowsAndForwardsEveryOperation) {
    StorePtr s(store_init(db.conf(), "st-1"));
    ASSERT_TRUE(s) << log.text();
    EXPECT_EQ(store_get_type(s.get()), sftp() ? StoreSFTP : StoreFTP);

    harness::write_file(tmp / "a", "cdr day");
    harness::write_file(tmp / "b", "pcap day");
    harness::write_file(tmp / "c", "cdr hour");
    ASSERT_EQ(store_upload(s.get(), (tmp / "a").c_str(), "sw1/2020/01/05.tar.gz"), 0) << log.text();
    ASSERT_EQ(store_upload(s.get(), (tmp / "b").c_str(), "sw1/2020/01/20200105.tar"), 0);
    ASSERT_EQ(store_upload(s.get(), (tmp / "c").c_str(), "sw1/2020/01/05/13.tar.gz"), 0);
    ASSERT_EQ(store_upload(s.get(), (tmp / "a").c_str(), "sw2/2020/01/06.tar.gz"), 0);

    Names cdr(store_list_cdr(s.get(), "sw1"));
    Names hourly(store_list_backup_cdr(s.get(), "sw1"));
    Names pcap(store_list_pcap(s.get(), "sw1"));
    ASSERT_TRUE(cdr && hourly && pcap) << log.text();
    EXPECT_EQ(harness::list_strings(cdr.get()), std::vector<std::string>{"sw1/2020/01/05.tar.gz"});
    EXPECT_EQ(harness::list_strings(hourly.get()), std::vector<std::string>{"sw1/2020/01/05/13.tar.gz"});
    EXPECT_EQ(harness::list_strings(pcap.get()), std::vector<std::string>{"sw1/2020/01/20200105.tar"});

    off_t size = 0;
    EXPECT_EQ(store_get_file_info(s.get(), "sw1/2020/01/20200105.tar", &size), 0);
    EXPECT_EQ(size, 8);
    harness::write_file(tmp / "out", "");
    int fd = open((tmp / "out").c_str(), O_WRONLY);
    EXPECT_EQ(store_download(s.get(), "sw1/2020/01/05.tar.gz", fd), 0) << log.text();
    close(fd);
    EXPECT_EQ(harness::read_file(tmp / "out"), "cdr day");

    EXPECT_EQ(store_delete(s.get(), "sw1/2020/01/05.tar.gz"), 0) << log.text();
    Names after(store_list_cdr(s.get(), "sw1"));
    ASSERT_TRUE(after);
    EXPECT_EQ(list_len(after.get()), 0u);

    /* A piped download takes the Store with it. */
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct pipe_ctl *ctl = store_pipe_download(s.release(), "sw1/2020/01/05/13.tar.gz", p[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(p[0]);
    EXPECT_EQ(got, "cdr hour");
    EXPECT_EQ(pipe_ctl_get_error(ctl), 0);
    pipe_ctl_shutdown(ctl);
}

// What travels is the file of the descriptor, whatever its path names by then: the data and
// its digest companion. The descriptor stays open and unmoved for its holder, who can send it
// again.
TEST_P(StorageFtp, UploadFdSendsTheDescriptorsFileAndLeavesItOpen) {
    StorePtr s(store_init(db.conf(), "st-1"));
    ASSERT_TRUE(s) << log.text();
    const std::string content = "the day as archived";
    std::string day = tmp / "day.tar.gz";
    int fd = open_then_replaced(day, content);
    ASSERT_GE(fd, 0);
    for (const char *remote : {"sw1/2020/01/05.tar.gz", "sw1/2020/01/06.tar.gz"}) {
        SCOPED_TRACE(remote);
        ASSERT_EQ(store_upload_fd(s.get(), fd, day.c_str(), remote), 0) << log.text();
        EXPECT_EQ(harness::read_file(area.local(remote)), content);
        EXPECT_EQ(harness::read_file(area.local(std::string(remote) + ".md5.txt")), harness::md5_of(content));
    }
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 4);
    close(fd);
}

// A link in place of the file would send whatever it points at; only regular files travel.
TEST_P(StorageFtp, LinksAndOtherNonRegularSourcesSendNothing) {
    StorePtr s(store_init(db.conf(), "st-1"));
    ASSERT_TRUE(s) << log.text();
    expect_only_regular_files_sent(s.get(), tmp, log);
    EXPECT_TRUE(area.files().empty());
}

TEST_P(StorageFtp, UnreachableServerListsAsFailure) {
    db.exec(std::string("UPDATE ") + (sftp() ? "zorv_cloud_sftp_cfg" : "zorv_cloud_ftp_cfg") + " SET port = 1");
    StorePtr s(store_init(db.conf(), "st-1"));
    ASSERT_TRUE(s) << log.text();
    EXPECT_EQ(store_list_cdr(s.get(), "sw1"), nullptr);
}

// Whether an object stands, asked for many days of one month directory, costs one listing
// of it: the Store keeps it, adds its own uploads to it and lists again after a delete or a
// failed upload there.
TEST(StorageStands, AnswersTheDaysOfADirectoryFromOneListingKeptUpToDate) {
    harness::TempDir root, tmp;
    harness::ScriptedFtpServer server(root.path());
    harness::PgDatabase db;
    LogCapture log;
    harness::insert_storage(db, false, "st-1",
                            {{"ip", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"username", "u"},
                             {"password", "p"}, {"workdir", "backup"}});
    harness::write_file(root / "backup/sw1/2020/01/03.tar.gz", "stands");
    StorePtr s(store_init(db.conf(), "st-1"));
    ASSERT_TRUE(s) << log.text();
    auto listings = [&] {
        std::vector<std::string> cmds = server.commands();
        return std::count(cmds.begin(), cmds.end(), "NLST");
    };
    for (int day = 1; day <= 5; day++)
        EXPECT_EQ(store_stands(s.get(), str_format("sw1/2020/01/%02d.tar.gz", day).c_str()), day == 3 ? 1 : 0)
            << day << log.text();
    EXPECT_EQ(listings(), 1);
    /* A month not there: its parent's listing, read without it, shows it absent. */
    EXPECT_EQ(store_stands(s.get(), "sw1/2020/02/01.tar.gz"), 0) << log.text();
    EXPECT_EQ(listings(), 2);

    harness::write_file(tmp / "day", "sent");
    ASSERT_EQ(store_upload(s.get(), (tmp / "day").c_str(), "sw1/2020/01/04.tar.gz"), 0) << log.text();
    const long after_upload = listings();
    EXPECT_EQ(store_stands(s.get(), "sw1/2020/01/04.tar.gz"), 1);
    EXPECT_EQ(listings(), after_upload);
    ASSERT_EQ(store_delete(s.get(), "sw1/2020/01/04.tar.gz"), 0) << log.text();
    EXPECT_EQ(store_stands(s.get(), "sw1/2020/01/04.tar.gz"), 0);
    EXPECT_EQ(listings(), after_upload + 1);

    // Unreachable: unknown, never absent.
    server.refuse_logins(true);
    EXPECT_EQ(store_stands(s.get(), "sw1/2020/03/01.tar.gz"), -1);
}

INSTANTIATE_TEST_SUITE_P(Protocols, StorageFtp, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Sftp" : "Ftp"; });

TEST(StorageDeath, NullArgumentsAreFatal) {
    EXPECT_EXIT(store_list(nullptr, check_cdr, "sw1"), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(store_upload(nullptr, "a", "b"), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(store_init(nullptr, "u"), ::testing::ExitedWithCode(1), "");
}

} // namespace
