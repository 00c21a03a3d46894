#include "curl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "child.h"
#include "daemon.h"
#include "harness.h"
#include "log_capture.h"
#include "net_tools.h"
#include "transfer_setup.h"

namespace {

using harness::md5_of;

class Curl : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::transfer_suite_setup(); }
};

std::string final_of(MD5_CTX *ctx) {
    unsigned char sum[MD5_DIGEST_LENGTH];
    MD5_Final(sum, ctx);
    return std::string(reinterpret_cast<char *>(sum), sizeof sum);
}

void *fd_data(int fd) { return reinterpret_cast<void *>(static_cast<intptr_t>(fd)); }

TEST_F(Curl, MemBufReadHandsOutTheAreaOnce) {
    unsigned char digest[16];
    for (int i = 0; i < 16; i++)
        digest[i] = static_cast<unsigned char>(i * 7);
    MemBuf in;
    curl_membuf_init(&in, digest, sizeof digest);
    std::string buf(16384, '\0');
    EXPECT_EQ(curl_membuf_read(buf.data(), 1, buf.size(), &in), 16u);
    EXPECT_EQ(memcmp(buf.data(), digest, 16), 0);
    EXPECT_EQ(curl_membuf_read(buf.data(), 1, buf.size(), &in), 0u);
    curl_membuf_init(nullptr, digest, 1);  // ignored
}

TEST_F(Curl, MemBufWriteStopsAtCapacity) {
    unsigned char area[16];
    MemBuf out;
    std::string data(20, 'a');
    curl_membuf_init(&out, area, sizeof area);
    EXPECT_EQ(curl_membuf_write(data.data(), 1, 20, &out), 16u);

    curl_membuf_init(&out, area, sizeof area);
    EXPECT_EQ(curl_membuf_write(data.data(), 1, 10, &out), 10u);
    EXPECT_EQ(curl_membuf_write(data.data(), 2, 3, &out), 6u);
    EXPECT_EQ(out.sz, 16u);
    EXPECT_EQ(curl_membuf_write(data.data(), 1, 1, &out), 0u);
}

TEST_F(Curl, StrBufAndChecksumWriters) {
    StrBuf *sbuf = strbuf_create();
    std::string a = "first ", b = "second";
    EXPECT_EQ(curl_strbuf_write(a.data(), 1, a.size(), sbuf), a.size());
    EXPECT_EQ(curl_strbuf_write(b.data(), 1, 0, sbuf), 0u);
    EXPECT_EQ(curl_strbuf_write(b.data(), 2, 3, sbuf), 6u);
    EXPECT_STREQ(strbuf_cstr(sbuf), "first second");
    strbuf_destroy(sbuf);

    MD5_CTX ctx;
    MD5_Init(&ctx);
    EXPECT_EQ(curl_calc_checksum(a.data(), 1, a.size(), &ctx), a.size());
    EXPECT_EQ(curl_calc_checksum(b.data(), 1, b.size(), &ctx), b.size());
    EXPECT_EQ(final_of(&ctx), md5_of("first second"));

    EXPECT_EQ(curl_nowrite(a.data(), 3, 2, nullptr), 6u);
}

TEST_F(Curl, FileReaderAbortsOnReadErrors) {
    harness::TempDir dir;
    harness::write_file(dir / "f", "0123456789");
    FILE *f = fopen((dir / "f").c_str(), "rb");
    char buf[8];
    EXPECT_EQ(curl_fread(buf, 1, sizeof buf, f), 8u);
    EXPECT_EQ(curl_fread(buf, 1, sizeof buf, f), 2u);
    EXPECT_EQ(curl_fread(buf, 1, sizeof buf, f), 0u);
    fclose(f);

    harness::LogCapture log;
    FILE *d = fopen(dir.path().c_str(), "rb");  // reading a directory fails with EISDIR
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(curl_fread(buf, 1, sizeof buf, d), static_cast<size_t>(CURL_READFUNC_ABORT));
    fclose(d);
    EXPECT_TRUE(log.contains("Failed to read 8 bytes from file!")) << log.text();
}

// Writes of a large block into a pipe are interrupted by a timer signal (no SA_RESTART), so
// that write() returns short counts or fails with EINTR; the whole block must still arrive,
// in order.
TEST_F(Curl, DescriptorWritersDeliverWholeBlocks) {
    struct sigaction sa = {}, old;
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old);
    struct itimerval every_ms = {{0, 1000}, {0, 1000}}, off = {};
    setitimer(ITIMER_REAL, &every_ms, nullptr);

    std::string block(8 << 20, '\0');
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<char>(i * 31 + i / 4096);
    for (bool hashing : {false, true}) {
        SCOPED_TRACE(hashing);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::string got;
        std::thread reader([&] {
            char buf[1000];
            ssize_t n;
            while ((n = read(fds[0], buf, sizeof buf)) != 0)
                if (n > 0)
                    got.append(buf, static_cast<size_t>(n));
        });
        curl_write_arg arg;
        MD5_Init(&arg.ctx);
        arg.fd = fds[1];
        size_t res = hashing ? curl_write(block.data(), 1, block.size(), &arg)
                             : curl_pipe_write(block.data(), 1, block.size(), fd_data(fds[1]));
        close(fds[1]);
        reader.join();
        close(fds[0]);
        EXPECT_EQ(res, block.size());
        EXPECT_TRUE(got == block);
        if (hashing) {
            EXPECT_EQ(final_of(&arg.ctx), md5_of(block));
        }
    }
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
}

TEST_F(Curl, DescriptorWriterFailsWhenTheReaderIsGone) {
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    char data[10] = {};
    EXPECT_EQ(curl_pipe_write(data, 1, sizeof data, fd_data(fds[1])), 0u);
    close(fds[1]);
}

TEST_F(Curl, StopRequestMakesEveryCallbackAbort) {
    IN_CHILD({
        terminate();
        char data[10] = "abcdefghi";
        unsigned char area[16];
        MemBuf mb;
        curl_membuf_init(&mb, area, sizeof area);
        NEED(curl_membuf_read(data, 1, 10, &mb) == CURL_READFUNC_ABORT);
        NEED(curl_membuf_write(data, 1, 10, &mb) == 0);
        NEED(curl_nowrite(data, 1, 10, nullptr) == 0);
        StrBuf *sbuf = strbuf_create();
        NEED(curl_strbuf_write(data, 1, 10, sbuf) == 0);
        NEED(sbuf->len == 0);
        MD5_CTX ctx;
        MD5_Init(&ctx);
        NEED(curl_calc_checksum(data, 1, 10, &ctx) == 0);
        FILE *f = tmpfile();
        NEED(curl_fread(data, 1, 10, f) == CURL_READFUNC_ABORT);
        int fds[2];
        NEED(pipe(fds) == 0);
        NEED(curl_pipe_write(data, 1, 10, fd_data(fds[1])) == 0);
        // curl_write still counts the block into its digest.
        curl_write_arg arg;
        MD5_Init(&arg.ctx);
        arg.fd = fds[1];
        NEED(curl_write(data, 1, 10, &arg) == 0);
        NEED(final_of(&arg.ctx) == md5_of(std::string(data, 10)));
    });
}

TEST_F(Curl, NullUserDataIsFatal) {
    static char data[4];
    harness::FatalCase cases[] = {
        {"log init", [] { curl_log_init(nullptr, nullptr); }, "Assertion \\(handle != NULL\\) failed!"},
        {"strbuf", [] { curl_strbuf_write(data, 1, 1, nullptr); }, "Assertion \\(sbuf != NULL\\) failed!"},
        {"checksum", [] { curl_calc_checksum(data, 1, 1, nullptr); }, "Assertion \\(ctx != NULL\\) failed!"},
        {"membuf read", [] { curl_membuf_read(data, 1, 1, nullptr); }, "Assertion \\(in != NULL\\) failed!"},
        {"membuf read area",
         [] {
             MemBuf mb = {nullptr, 0, 4};
             curl_membuf_read(data, 1, 1, &mb);
         },
         "Assertion \\(in->buf != NULL\\) failed!"},
        {"membuf write", [] { curl_membuf_write(data, 1, 1, nullptr); }, "Assertion \\(out != NULL\\) failed!"},
        {"membuf write area",
         [] {
             MemBuf mb = {nullptr, 0, 4};
             curl_membuf_write(data, 1, 1, &mb);
         },
         "Assertion \\(out->buf != NULL\\) failed!"},
        {"write", [] { curl_write(data, 1, 1, nullptr); }, "Assertion \\(arg != NULL\\) failed!"},
    };
    harness::expect_fatal(cases);
}

// ---- trace ----

struct TraceCase {
    const char *name;
    curl_infotype type;
    std::string data;
    int trace;
    const char *expected;  // the line's text after the place, NULL: nothing written
    const char *absent;    // must not appear anywhere
};

TEST_F(Curl, TraceLines) {
    const std::string block(512, 'Q');
    const TraceCase cases[] = {
        {"info", CURLINFO_TEXT, "Connected\n", 0, "M <u> == Info: Connected\n\n", nullptr},
        {"header in", CURLINFO_HEADER_IN, "220 ready\r\n", 0, "M <u> <= Recv header: 220 ready\r\n\n", nullptr},
        {"header out", CURLINFO_HEADER_OUT, "USER bob\r\n", 0, "M <u> => Send header: USER bob\r\n\n", nullptr},
        {"data in, no trace", CURLINFO_DATA_IN, block, 0, "M <u> <= Recv data of size 512\n", "QQQQ"},
        {"data out, traced", CURLINFO_DATA_OUT, "abc", 1, "M <u> => Send data of size 3: abc\n", nullptr},
        {"ssl in, no trace", CURLINFO_SSL_DATA_IN, "xyz", 0, "M <u> <= Recv SSL data of size 3\n", "xyz"},
        {"ssl out, traced", CURLINFO_SSL_DATA_OUT, "xyz", 1, "M <u> => Send SSL data: xyz\n", nullptr},
        {"other kind", CURLINFO_END, "zzz", 1, nullptr, "zzz"},
        {"empty", CURLINFO_TEXT, "", 1, nullptr, "== Info"},
        // Credentials never reach the logs.
        {"ftp password", CURLINFO_HEADER_OUT, "PASS s3cr3t\r\n", 0, "M <u> => Send header: PASS ****\r\n", "s3cr3t"},
        {"authorization", CURLINFO_HEADER_OUT, "GET /x HTTP/1.1\r\nAuthorization: Bearer ya29.tok\r\nAccept: */*\r\n", 0,
         "Authorization: Bearer ****\r\nAccept: */*", "ya29"},
        {"form secrets", CURLINFO_DATA_OUT,
         "grant_type=refresh_token&client_id=id1&client_secret=sh&refresh_token=1//rt&assertion=eyJ.x", 1,
         "grant_type=refresh_token&client_id=id1&client_secret=****&refresh_token=****&assertion=****", "1//rt"},
        {"json secrets", CURLINFO_DATA_IN, "{\n \"access_token\": \"ya29.\\\"q\", \"expires_in\": 3599,\"token\":\"t2\"}", 1,
         "{\n \"access_token\": \"****\", \"expires_in\": 3599,\"token\":\"****\"}", "ya29"},
    };
    for (const TraceCase &c : cases) {
        SCOPED_TRACE(c.name);
        harness::LogCapture log;
        curl_log_ident id = {"M", "u", 1, c.trace};
        std::string data = c.data;
        EXPECT_EQ(curl_log(nullptr, c.type, data.empty() ? nullptr : data.data(), data.size(), &id), 0);
        if (c.expected == nullptr) {
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_TRUE(log.contains(c.expected)) << log.text();
            EXPECT_TRUE(log.contains("DEBUG:  (curl_log() src/zorv/curl.cpp:")) << log.text();
        }
        if (c.absent != nullptr) {
            EXPECT_FALSE(log.contains(c.absent)) << log.text();
        }
    }
}

TEST_F(Curl, TraceIdentityDefaults) {
    harness::LogCapture log;
    char text[] = "hello\n";
    curl_log_ident empty = {"", nullptr, 1, 1};
    curl_log(nullptr, CURLINFO_TEXT, text, 6, &empty);
    EXPECT_TRUE(log.contains("CURL <undefined> == Info: hello")) << log.text();
    log.clear();
    curl_log(nullptr, CURLINFO_DATA_IN, text, 6, nullptr);
    EXPECT_TRUE(log.contains("CURL <undefined> <= Recv data of size 6\n")) << log.text();
}

// curl_log_init switches the trace of a real transfer (of a local file) on and off.
TEST_F(Curl, TraceFollowsTheIdentity) {
    harness::TempDir dir;
    harness::write_file(dir / "f", "content");
    std::string url = "file://" + (dir / "f");
    curl_log_ident on = {"Mod", "unit-1", 1, 0}, off = {"Mod", "unit-1", 0, 0};
    for (curl_log_ident *id : {&on, &off, static_cast<curl_log_ident *>(nullptr)}) {
        harness::LogCapture log;
        CurlEasy hnd(curl_easy_init());
        curl_log_init(hnd.get(), id);
        curl_easy_setopt(hnd.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(hnd.get(), CURLOPT_WRITEFUNCTION, curl_nowrite);
        EXPECT_EQ(curl_perform(hnd.get()), CURLE_OK);
        EXPECT_EQ(log.contains("Mod <unit-1> == Info: "), id == &on) << log.text();
    }
}

// ---- guarded perform ----

TEST_F(Curl, StalledServerFailsTheTransfer) {
    harness::SilentServer silent;
    long saved = curl_get_stall_timeout();
    curl_set_stall_timeout(1);
    for (const char *scheme : {"ftp", "sftp"}) {
        SCOPED_TRACE(scheme);
        CurlEasy hnd(curl_easy_init());
        std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(silent.port()) + "/";
        curl_easy_setopt(hnd.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(hnd.get(), CURLOPT_WRITEFUNCTION, curl_nowrite);
        EXPECT_EQ(curl_perform(hnd.get()), CURLE_OPERATION_TIMEDOUT);
    }
    curl_set_stall_timeout(saved);
    curl_set_stall_timeout(0);
    EXPECT_EQ(curl_get_stall_timeout(), 1);
    curl_set_stall_timeout(saved);
}

TEST_F(Curl, StopRequestAbortsAStalledTransfer) {
    IN_CHILD({
        harness::SilentServer silent;
        CurlEasy hnd(curl_easy_init());
        std::string url = "ftp://127.0.0.1:" + std::to_string(silent.port()) + "/";
        curl_easy_setopt(hnd.get(), CURLOPT_URL, url.c_str());
        CURLcode rc = CURLE_OK;
        std::thread t([&] { rc = curl_perform(hnd.get()); });
        usleep(200000);
        terminate();
        t.join();
        NEED(rc == CURLE_ABORTED_BY_CALLBACK);
    });
}

TEST_F(Curl, PathEscaping) {
    EXPECT_EQ(curl_escape_path(nullptr), "");
    EXPECT_EQ(curl_escape_path("sw1/2020/01/05.tar.gz"), "sw1/2020/01/05.tar.gz");
    EXPECT_EQ(curl_escape_path("a b/#?%/~x_-."), "a%20b/%23%3F%25/~x_-.");
    EXPECT_EQ(curl_escape_path("\xc3\xa9/\r\n"), "%C3%A9/%0D%0A");
}

} // namespace
