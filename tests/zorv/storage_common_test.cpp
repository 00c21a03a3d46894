#include "storage_common.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "child.h"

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

} // namespace
