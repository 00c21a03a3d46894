#include "thread.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <vector>

#include "child.h"
#include "daemon.h"
#include "list.h"
#include "log.h"
#include "utils.h"

/*
 * Registered threads report their results through their return value, read by
 * thread_join. Deadlines are short and nothing asserts how long a call took, only what it
 * returned. Stop scenarios run in a child process (the stop is one-way).
 */

namespace {

class Threads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        log_init(INFO);
        daemon_init();
        threads_init();
    }
};

std::atomic<bool> go{false};

void wait_for_go() {
    while (!go.load())
        sched_yield();
}

intptr_t join_result(threadinfo *t) { return reinterpret_cast<intptr_t>(thread_join(t)); }

void *as_result(long v) { return reinterpret_cast<void *>(static_cast<intptr_t>(v)); }

/* After go: one wait that must return 0 at once, then a wait that must sleep to its
 * deadline because the first one consumed every pending wake-up. 0 when both held. */
void *wait_once_then_sleep(void *) {
    wait_for_go();
    if (thread_wait() != 0)
        return as_result(1);
    if (thread_timedwait(time(nullptr) + 2) != 0)
        return as_result(2);
    return as_result(0);
}

TEST_F(Threads, JoinReturnsBodyResult) {
    threadinfo *t = thread_create([](void *arg) -> void * { return arg; }, as_result(42));
    EXPECT_EQ(join_result(t), 42);
}

TEST_F(Threads, WakeUpsBeforeWaitCountAsOne) {
    go = false;
    threadinfo *t = thread_create(wait_once_then_sleep, nullptr);
    for (int i = 0; i < 5; i++)
        thread_signal(t);
    go = true;
    EXPECT_EQ(join_result(t), 0);
}

TEST_F(Threads, PastDeadlineReturnsAtOnceAndKeepsPendingWakeUps) {
    go = false;
    threadinfo *t = thread_create(
        [](void *) -> void * {
            wait_for_go();
            if (thread_timedwait(time(nullptr) - 1) != 0)
                return as_result(-100);
            // The pending wake-up ends this wait at once with the seconds left.
            return as_result(thread_timedwait(time(nullptr) + 60));
        },
        nullptr);
    thread_signal(t);
    go = true;
    intptr_t left = join_result(t);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 60);
}

TEST_F(Threads, EarlyWakeUpReportsSecondsLeftEvenBeyondOnePollSpan) {
    const time_t far = time(nullptr) + 30L * 86400;  // beyond INT_MAX milliseconds
    const time_t never = std::numeric_limits<time_t>::max();
    struct Case {
        time_t deadline;
        time_t min_left;
    } cases[] = {{time(nullptr) + 30, 1}, {far, 25L * 86400}, {never, never / 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.deadline);
        static time_t deadline;
        deadline = c.deadline;
        threadinfo *t = thread_create([](void *) -> void * { return as_result(thread_timedwait(deadline)); }, nullptr);
        thread_signal(t);
        intptr_t left = join_result(t);
        EXPECT_GE(left, c.min_left);
        EXPECT_LE(left, c.deadline - time(nullptr) + 1);
    }
}

TEST_F(Threads, FullWakeUpPipeAbsorbsFurtherWakeUps) {
    go = false;
    threadinfo *t = thread_create(wait_once_then_sleep, nullptr);
    // Far more than a pipe holds, by every way of waking.
    for (int i = 0; i < 70000; i++)
        thread_signal(t);
    for (int i = 0; i < 70000; i++)
        thread_signal_all();
    for (int i = 0; i < 70000; i++)
        ASSERT_EQ(thread_signal_async(t), 0);
    go = true;
    EXPECT_EQ(join_result(t), 0);
}

TEST_F(Threads, WakingAJoinedThreadIsHarmless) {
    threadinfo *t = thread_create([](void *) -> void * { return nullptr; }, nullptr);
    thread_join(t);
    // Descriptors the joined thread held are handed out again; nothing may land in them.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    thread_signal(t);
    EXPECT_EQ(thread_signal_async(t), -1);
    EXPECT_EQ(thread_join(t), nullptr);
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(fds[0]);
    close(fds[1]);

    int not_a_thread;
    EXPECT_EQ(thread_join(reinterpret_cast<threadinfo *>(&not_a_thread)), nullptr);
    EXPECT_EQ(thread_signal_async(nullptr), -1);
}

TEST_F(Threads, SignalHandlerWakesRegisteredThread) {
    static threadinfo *target;
    go = false;
    target = thread_create(
        [](void *) -> void * {
            wait_for_go();
            return as_result(thread_timedwait(time(nullptr) + 60));
        },
        nullptr);
    struct sigaction sa = {}, old;
    sa.sa_handler = [](int) { thread_signal_async(target); };
    sigaction(SIGUSR1, &sa, &old);
    raise(SIGUSR1);
    sigaction(SIGUSR1, &old, nullptr);
    go = true;
    EXPECT_GT(join_result(target), 0);  // woken early, not at the deadline
}

TEST_F(Threads, DetachedThreadsUnregisterThemselves) {
    std::vector<threadinfo *> handles;
    for (int i = 0; i < 20; i++)
        handles.push_back(thread_create_detached([](void *) -> void * { return nullptr; }, nullptr));
    for (threadinfo *t : handles) {
        while (thread_signal_async(t) == 0)
            sched_yield();
        EXPECT_EQ(thread_join(t), nullptr);
    }
}

TEST_F(Threads, DataSlotHandsOverAndReleasesReplacedData) {
    static std::vector<int> released;
    released.clear();
    auto release = [](void *p) -> void * {
        released.push_back(*static_cast<int *>(p));
        return nullptr;
    };
    static int a = 1, b = 2, c = 3;
    go = false;
    threadinfo *t = thread_create(
        [](void *) -> void * {
            wait_for_go();
            void *got = thread_data_consume();
            if (thread_data_consume() != nullptr)
                return nullptr;
            return got;
        },
        nullptr);
    thread_data_push(t, &a, release);
    thread_data_push(t, &b, release);
    EXPECT_EQ(released, std::vector<int>{1});
    go = true;
    EXPECT_EQ(thread_join(t), &b);
    EXPECT_EQ(released, std::vector<int>{1});  // consumed: the caller owns it

    // Data left in the slot is released with the handle.
    go = false;
    t = thread_create([](void *) -> void * { return nullptr; }, nullptr);
    thread_data_push(t, &c, release);
    thread_join(t);
    EXPECT_EQ(released, (std::vector<int>{1, 3}));
}

TEST_F(Threads, KillDeliversSignalToThread) {
    static std::atomic<int> hits{0};
    struct sigaction sa = {}, old;
    sa.sa_handler = [](int) { hits++; };
    sigaction(SIGUSR2, &sa, &old);
    go = false;
    threadinfo *t = thread_create(
        [](void *) -> void * {
            while (hits.load() == 0)
                sched_yield();
            return nullptr;
        },
        nullptr);
    thread_kill(t, SIGUSR2);
    thread_join(t);
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_EQ(hits.load(), 1);
}

TEST(ThreadsStop, StopEndsEveryWait) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process without the fixture's set-up
    IN_CHILD({
        daemon_init();
        threads_init();
        auto waiter = [](void *) -> void * {
            while (thread_wait() == 0) {
            }
            return as_result(-1);
        };
        auto sleeper = [](void *) -> void * { return as_result(thread_timedwait(time(nullptr) + 600)); };
        std::vector<threadinfo *> ts = {thread_create(waiter, nullptr), thread_create(sleeper, nullptr),
                                        thread_create(waiter, nullptr)};
        terminate();
        thread_signal_all();
        for (threadinfo *t : ts)
            NEED(join_result(t) == -1);
        threadinfo *late = thread_create([](void *) -> void * { return as_result(thread_timedwait(0)); }, nullptr);
        NEED(join_result(late) == -1);
        threads_shutdown();
        daemon_cleanup();
    });
}

TEST(ThreadsStop, WakeUpsAfterShutdownAreDropped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process without the fixture's set-up
    IN_CHILD({
        daemon_init();
        threads_init();
        // Both made before the join, so that the second handle cannot take the freed
        // address of the first.
        threadinfo *joined = thread_create([](void *) -> void * { return nullptr; }, nullptr);
        threadinfo *left = thread_create([](void *) -> void * { return nullptr; }, nullptr);
        thread_join(joined);
        threads_shutdown();  // frees the registry, not the handle still in it
        thread_signal(joined);
        thread_signal(left);
        thread_signal_all();
        NEED(thread_signal_async(joined) == -1);
        threads_init();
        NEED(thread_join(left) == nullptr);  // not in the new registry
        threads_shutdown();
        threads_shutdown();
    });
}

TEST(ThreadsDeath, BrokenPreconditionsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const harness::FatalCase cases[] = {
        {"create before init", [] { thread_create([](void *) -> void * { return nullptr; }, nullptr); },
         "PANIC.*Assertion \\(initialized\\) failed!"},
        {"signal before init", [] { thread_signal_all(); }, "PANIC.*Assertion \\(initialized\\) failed!"},
        {"init twice",
         [] {
             threads_init();
             threads_init();
         },
         "PANIC.*Assertion \\(!initialized\\) failed!"},
        {"wait on main thread",
         [] {
             threads_init();
             thread_wait();
         },
         "PANIC.*Threading.*Assertion \\(thread != NULL\\) failed!"},
        {"timed wait on main thread",
         [] {
             threads_init();
             thread_timedwait(0);
         },
         "PANIC.*Assertion \\(thread != NULL\\) failed!"},
        {"signal null",
         [] {
             threads_init();
             thread_signal(nullptr);
         },
         "PANIC.*Assertion \\(thread != NULL\\) failed!"},
        {"create without body",
         [] {
             threads_init();
             thread_create(nullptr, nullptr);
         },
         "PANIC.*Assertion \\(func != NULL\\) failed!"},
        {"join a registered detached thread",
         [] {
             threads_init();
             threadinfo *t = thread_create_detached(
                 [](void *) -> void * {
                     pause();
                     return nullptr;
                 },
                 nullptr);
             thread_join(t);
         },
         "PANIC.*Assertion \\(!thread->detached\\) failed!"},
        {"kill a joined thread",
         [] {
             threads_init();
             threadinfo *t = thread_create([](void *) -> void * { return nullptr; }, nullptr);
             thread_join(t);
             thread_kill(t, SIGUSR1);
         },
         "PANIC.*Attempted to signal joined or non-existent thread!"},
        {"push data to a joined thread",
         [] {
             threads_init();
             threadinfo *t = thread_create([](void *) -> void * { return nullptr; }, nullptr);
             thread_join(t);
             thread_data_push(t, nullptr, nullptr);
         },
         "PANIC.*Attempted to interact with joined or non-existent thread!"},
        {"panic while registered threads are busy",
         [] {
             daemon_init();
             threads_init();
             static List *shared = list_create(0, nullptr);
             for (int i = 0; i < 4; i++)
                 thread_create(
                     [](void *) -> void * {
                         static int item;
                         while (is_killed() == 0) {
                             list_produce(shared, &item);
                             list_remove(shared, &item);
                             thread_timedwait(time(nullptr) + 1);
                             thread_signal_all();
                         }
                         return nullptr;
                     },
                     nullptr);
             msleep(20);
             log_panic("stopping under load");
         },
         "PANIC.*stopping under load"},
    };
    harness::expect_fatal(cases);
}

}  // namespace
