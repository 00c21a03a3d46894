#include "storage_common.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "harness.h"
#include "log_capture.h"
#include "transfer_setup.h"

namespace {

TEST(PipeCtl, RecordKeepsItsArgumentsAndAOneWayErrorFlag) {
    int cfg = 0;
    struct pipe_ctl *ctl = pipe_ctl_create(reinterpret_cast<struct store *>(8), &cfg, "sw1/2020/01/05.tar.gz", 7);
    struct pipe_args *args = pipe_ctl_get_args(ctl);
    EXPECT_EQ(args->store, &cfg);
    EXPECT_STREQ(args->path, "sw1/2020/01/05.tar.gz");
    EXPECT_EQ(args->fd, 7);
    EXPECT_EQ(pipe_ctl_get_store(ctl), reinterpret_cast<struct store *>(8));
    EXPECT_EQ(pipe_ctl_get_thread(ctl), nullptr);
    pipe_ctl_set_thread(ctl, reinterpret_cast<threadinfo *>(16));
    EXPECT_EQ(pipe_ctl_get_thread(ctl), reinterpret_cast<threadinfo *>(16));

    EXPECT_EQ(pipe_ctl_get_error(ctl), 0);
    std::vector<std::thread> setters;
    for (int i = 0; i < 4; i++)
        setters.emplace_back([ctl] { pipe_ctl_set_error(ctl); });
    for (std::thread &t : setters)
        t.join();
    EXPECT_EQ(pipe_ctl_get_error(ctl), 1);
    pipe_ctl_destroy(ctl);
    pipe_ctl_destroy(nullptr);
}

TEST(PipeCtl, NullRecordIsFatal) {
    harness::FatalCase cases[] = {
        {"get error", [] { pipe_ctl_get_error(nullptr); }, "Storage .*Assertion \\(ctl != NULL\\) failed!"},
        {"set error", [] { pipe_ctl_set_error(nullptr); }, "Assertion \\(ctl != NULL\\) failed!"},
        {"get args", [] { pipe_ctl_get_args(nullptr); }, "Assertion \\(ctl != NULL\\) failed!"},
    };
    harness::expect_fatal(cases);
}

class UploadSource : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::transfer_suite_setup(); }

    /* What upload_source_read gives from src's offset to its end; *aborted tells whether it
     * ended the transfer. */
    static std::string send(upload_source &src, bool *aborted) {
        std::string sent;
        char buf[4];
        *aborted = false;
        for (;;) {
            size_t n = upload_source_read(buf, 1, sizeof buf, &src);
            if (n == CURL_READFUNC_ABORT) {
                *aborted = true;
                return sent;
            }
            if (n == 0)
                return sent;
            sent.append(buf, n);
        }
    }

    harness::TempDir tmp;
    harness::LogCapture log;
};

// The size, the digest and the bytes a transfer sends describe the file as fstat saw it, read
// from offset 0 whatever the descriptor's offset: bytes added later are not sent, a file cut
// shorter fails the transfer, and the caller's descriptor is neither moved nor closed.
TEST_F(UploadSource, SizeDigestAndDataComeFromTheDescriptorAsOpened) {
    std::string path = tmp / "day";
    harness::write_file(path, "0123456789");
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);
    {
        upload_source src;
        ASSERT_EQ(upload_source_open(src, fd, "day"), 0) << log.text();
        EXPECT_EQ(src.size, 10);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(src.md5), sizeof src.md5), harness::md5_of("0123456789"));

        ASSERT_EQ(pwrite(fd, "more", 4, 10), 4);
        bool aborted;
        EXPECT_EQ(send(src, &aborted), "0123456789");
        EXPECT_FALSE(aborted);

        src.offset = 0;
        ASSERT_EQ(ftruncate(fd, 6), 0);
        EXPECT_EQ(send(src, &aborted), "012345");
        EXPECT_TRUE(aborted);
        EXPECT_TRUE(log.contains("File 'day' ended after 6 of its 10 bytes")) << log.text();
    }
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
    EXPECT_EQ(close(fd), 0);
}

// A read that fails ends the transfer with the system error and the size asked for.
TEST_F(UploadSource, AFailedReadEndsTheTransferWithTheSystemError) {
    std::string path = tmp / "day";
    harness::write_file(path, "0123456789");
    upload_source src;
    ASSERT_EQ(upload_source_open(src, path.c_str()), 0) << log.text();
    Fd write_only(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(write_only.get(), 0);
    src.fd = write_only.get();
    bool aborted;
    EXPECT_EQ(send(src, &aborted), "");
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(log.contains("[errno 9: Bad file descriptor] Failed to read 4 bytes from file!")) << log.text();
    // The text of the transfer callbacks, under their empty module name.
    EXPECT_EQ(log.module_of("Failed to read 4 bytes from file!"), "") << log.text();
}

} // namespace
