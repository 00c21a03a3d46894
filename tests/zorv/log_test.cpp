#define MODULE "LogTest"

#include "log.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "fs.h"
#include "harness.h"

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init(INFO);
        log_set_stderr(0);
        log_set_level(INFO);
        ASSERT_EQ(log_set_file(file.c_str()), 0);
    }
    void TearDown() override { log_close_file(); }

    std::string lines() { return harness::read_file(file); }

    harness::TempDir dir;
    std::string file = dir / "test.log";
};

TEST_F(LogTest, LongFormCarriesModulePlaceAndErrno) {
    errno = ENOENT;
    log_err("Couldn't open '%s'", "x");
    EXPECT_EQ(errno, 0);
    std::string out = lines();
    EXPECT_NE(out.find("ERROR: LogTest (TestBody() tests/zorv/log_test.cpp:"), std::string::npos) << out;
    EXPECT_NE(out.find(") - [errno 2: No such file or directory] Couldn't open 'x'\n"), std::string::npos);
    // The source path is relative to the tree, never the build machine's absolute path.
    EXPECT_EQ(out.find(HALVESTA_SOURCE_DIR), std::string::npos);
}

TEST_F(LogTest, ErrnoIsNoneWhenZeroAndUntouchedByInfo) {
    errno = 0;
    log_warn("w");
    EXPECT_NE(lines().find("WARNING: LogTest"), std::string::npos);
    EXPECT_NE(lines().find("[errno 0: None] w"), std::string::npos);
    errno = EINVAL;
    log_info("i");
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(LogTest, ThresholdIsLargerOfAdminAndUserLevel) {
    log_debug("hidden");
    log_set_level(DEBUG);
    log_debug("shown");
    log_debug_verbose("verbose hidden");
    log_init(DEBUG_VERBOSE);
    log_set_stderr(0);
    log_debug_verbose("verbose shown");
    std::string out = lines();
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_NE(out.find("DEBUG: LogTest"), std::string::npos);
    EXPECT_NE(out.find("verbose shown"), std::string::npos);
    EXPECT_EQ(out.find("DEBUG_VERBOSE"), std::string::npos);
}

TEST_F(LogTest, EmptyFormatWritesNothing) {
    std::string before = lines();
    log_write(ERROR, nullptr);
    const char *empty = "";
    log_write(PANIC, empty, 0);
    EXPECT_EQ(lines(), before);
}

TEST_F(LogTest, FileLineHasTimeAndPid) {
    log_info("hello %d", 5);
    std::string out = lines();
    std::string pid = "[" + std::to_string(getpid()) + "] INFO: LogTest (";
    EXPECT_NE(out.find(pid), std::string::npos) << out;
    EXPECT_EQ(out.back(), '\n');
}

TEST_F(LogTest, UnwritablePathKeepsPreviousFile) {
    EXPECT_EQ(log_set_file("/nonexistent-dir/x.log"), -1);
    log_info("still here");
    std::string out = lines();
    EXPECT_NE(out.find("Couldn't open logfile at path: '/nonexistent-dir/x.log'"), std::string::npos);
    EXPECT_NE(out.find("still here"), std::string::npos);
    EXPECT_EQ(log_set_file(nullptr), 0);
    log_info("nowhere");
    EXPECT_EQ(lines().find("nowhere"), std::string::npos);
}

TEST_F(LogTest, ALinkOrAnotherUsersFileUnderTheLogFilesNameIsNotWritten) {
    // The log directory may be one that others write: a link planted under the log file's
    // name (to an existing or a missing file) and a file of another user are refused, and
    // the previous file goes on.
    harness::TempDir logdir;
    const std::string victim = logdir / "victim", missing = logdir / "missing", planted = logdir / "planted.log",
                      foreign = logdir / "foreign.log";
    harness::write_file(victim, "precious\n");
    harness::write_file(foreign, "theirs\n");
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    for (const std::string &target : {victim, missing}) {
        ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
        EXPECT_EQ(log_set_file(planted.c_str()), -1) << target;
        log_info("not through the link");
        unlink(planted.c_str());
    }
    EXPECT_EQ(log_set_file(foreign.c_str()), -1);
    log_info("not into their file");
    EXPECT_EQ(harness::read_file(victim), "precious\n");
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
    EXPECT_EQ(harness::read_file(foreign), "theirs\n");
    EXPECT_NE(lines().find("not into their file"), std::string::npos);
}

TEST_F(LogTest, ReopeningSameFileKeepsWriting) {
    ASSERT_EQ(log_set_file(file.c_str()), 0);
    log_info("after reopen");
    std::string out = lines();
    EXPECT_NE(out.find("Opened logfile at path: '" + file + "'"), std::string::npos);
    EXPECT_NE(out.find("after reopen"), std::string::npos);
}

/* A log file removed under the logger (the file, its directory, or the path taken by
 * another file) is seen as lost; when no new file can be opened then, the lost one is closed
 * and the failure goes to the other sinks. */
TEST_F(LogTest, LostFileIsClosedWhenNoNewOneOpens) {
    const std::string sub = dir / "sub", path = sub + "/a.log";
    const struct {
        const char *name;
        std::string command;
    } cases[] = {
        {"file unlinked", "rm -f '" + path + "'"},
        {"directory removed", "rm -rf '" + sub + "'"},
        {"path taken by another file", "rm -f '" + path + "' && echo other > '" + path + "'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(create_dir(sub.c_str()), 0);
        ASSERT_EQ(log_set_file(path.c_str()), 0);
        EXPECT_EQ(log_file_lost(), 0);
        ASSERT_EQ(system(c.command.c_str()), 0);
        EXPECT_EQ(log_file_lost(), 1);

        log_set_stderr(1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(log_set_file("/nonexistent-dir/x.log"), -1);
        std::string err = testing::internal::GetCapturedStderr();
        log_set_stderr(0);
        EXPECT_NE(err.find("Couldn't open logfile at path: '/nonexistent-dir/x.log'"), std::string::npos) << err;
        EXPECT_NE(err.find("logging to the file stops"), std::string::npos) << err;
        EXPECT_EQ(log_file_lost(), 0);  // closed: nothing is written to it any more
    }
}

TEST_F(LogTest, LinkAtTheFilePathIsNotFollowed) {
    std::string target = dir / "target", link = dir / "link.log";
    harness::write_file(target, "");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(log_set_file(link.c_str()), -1);
    log_info("not through the link");
    EXPECT_EQ(harness::read_file(target), "");
    EXPECT_NE(lines().find("Couldn't open logfile at path: '" + link + "'"), std::string::npos);
}

TEST(LogStderr, SystemdAndColouredStyles) {
    log_init(DEBUG);
    testing::internal::CaptureStderr();
    log_warn("coloured");
    log_debug("plain");
    std::string coloured = testing::internal::GetCapturedStderr();
    EXPECT_NE(coloured.find(ANSI_COLOR_YELLOW "WARNING" ANSI_COLOR_RESET ": LogTest"), std::string::npos);
    EXPECT_NE(coloured.find("] DEBUG: LogTest"), std::string::npos);

    log_set_tty_systemd_style();
    testing::internal::CaptureStderr();
    log_debug_verbose("v");
    log_info("i");
    log_err("e");
    std::string systemd = testing::internal::GetCapturedStderr();
    EXPECT_NE(systemd.find("<6>INFO: LogTest"), std::string::npos) << systemd;
    EXPECT_NE(systemd.find("<3>ERROR: LogTest"), std::string::npos);
    EXPECT_EQ(systemd.find("DEBUG"), std::string::npos);  // above the DEBUG threshold
    log_init(INFO);
}

TEST(LogDeath, PanicAssertAndCheckMemExitWithOne) {
    EXPECT_EXIT(
        {
            log_init(INFO);
            log_panic("boom %d", 1);
        },
        testing::ExitedWithCode(1), "PANIC.*boom 1");
    EXPECT_EXIT(
        {
            log_init(INFO);
            int *p = nullptr;
            check_mem(p);
        },
        testing::ExitedWithCode(1), "Couldn't allocate memory for \\(p\\)!");
    EXPECT_EXIT(
        {
            log_init(INFO);
            log_assert(1 == 2);
        },
        testing::ExitedWithCode(1), "Assertion \\(1 == 2\\) failed!");
}

// Exit handlers of the program and its libraries must not run while other threads still
// work: a handler that would turn the status into 42 shows whether any ran. One thread hashes
// a file the whole time, as the backups do when another thread fails an assertion.
TEST(LogDeath, PanicRunsNoExitHandlersUnderWorkingThreads) {
    harness::TempDir dir;
    std::string file = dir / "data";
    harness::write_file(file, std::string(64 * 1024, 'x'));
    for (int run = 0; run < 3; run++) {
        SCOPED_TRACE(run);
        EXPECT_EXIT(
            {
                log_init(INFO);
                atexit([] { _exit(42); });
                std::atomic<int> hashed{0};
                std::thread([&] {
                    unsigned char sum[16];
                    for (;;) {
                        file_md5sum(sum, file.c_str());
                        hashed++;
                    }
                }).detach();
                while (hashed.load() == 0)
                    usleep(1000);
                log_assert(hashed.load() < 0);
            },
            testing::ExitedWithCode(1), "PANIC.*Assertion \\(hashed.load\\(\\) < 0\\) failed!");
    }
}

}  // namespace
