#include "daemon.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "child.h"
#include "log.h"
#include "utils.h"

// The termination state goes one way per process: each scenario runs in a child of its own.

namespace {

std::atomic<int> hups{0};
void on_hup(int) { hups++; }
void on_term(int) { daemon_kill(); }

void install(int sig, void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;  // no SA_RESTART: the wait's poll sees EINTR
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

TEST(Daemon, KillIsSeenAtOnceAndEndsTheWait) {
    IN_CHILD({
        daemon_init();
        NEED(is_killed() == 0);
        NEED(wake_up_at(1) == 1);  // still running when the second has passed
        daemon_kill();
        NEED(is_killed() == 1);
        daemon_wait();
        NEED(is_killed() == 1);
        NEED(wake_up_at(30) == 0);
        NEED(wake_up_at(0) == 0);
        daemon_cleanup();
    });
}

TEST(Daemon, ConcurrentTerminateRequestsStopOnce) {
    IN_CHILD({
        daemon_init();
        std::thread a(terminate), b(terminate);
        daemon_wait();
        a.join();
        b.join();
        NEED(is_killed() == 1);
        terminate();  // further requests change nothing
        NEED(is_killed() == 1);
        daemon_cleanup();
    });
}

TEST(Daemon, WaitIgnoresOtherSignalsAndEndsOnStopSignal) {
    IN_CHILD({
        install(SIGHUP, on_hup);
        install(SIGTERM, on_term);
        daemon_init();
        pthread_t main_thread = pthread_self();
        std::atomic<bool> stop_sent{false};
        std::thread sender([&] {
            for (int i = 0; i < 3; i++) {
                msleep(50);
                pthread_kill(main_thread, SIGHUP);
            }
            msleep(50);
            stop_sent = true;
            pthread_kill(main_thread, SIGTERM);
        });
        daemon_wait();
        NEED(stop_sent.load());
        NEED(hups.load() == 3);
        NEED(is_killed() == 1);
        sender.join();
        daemon_cleanup();
    });
}

TEST(Daemon, WakeUpAtLearnsOfStopFromSignalHandler) {
    // A stop through daemon_kill broadcasts nothing; the sleeper must still wake.
    for (time_t timeout : {time_t(0), time_t(600)}) {
        SCOPED_TRACE(timeout);
        IN_CHILD({
            install(SIGTERM, on_term);
            daemon_init();
            std::atomic<int> result{-1};
            std::thread sleeper([&] { result = wake_up_at(timeout); });
            msleep(50);
            kill(getpid(), SIGTERM);
            sleeper.join();
            NEED(result.load() == 0);
            daemon_cleanup();
        });
    }
}

TEST(Daemon, StopRequestedBeforeWaitOrAcrossReinitEndsWaitAtOnce) {
    IN_CHILD({
        daemon_init();
        terminate();
        daemon_wait();
        daemon_cleanup();
        daemon_cleanup();  // second clean-up does nothing
        daemon_init();
        NEED(is_killed() == 1);
        daemon_wait();
        NEED(wake_up_at(0) == 0);
        daemon_cleanup();
    });
}

TEST(Daemon, FullWakeUpPipeAbsorbsFurtherRequests) {
    // Far more requests than a pipe holds: none of them may end the process.
    IN_CHILD({
        daemon_init();
        for (int i = 0; i < 70000; i++)
            terminate();
        for (int i = 0; i < 70000; i++)
            daemon_kill();
        daemon_wait();
        NEED(is_killed() == 1);
        daemon_cleanup();
    });
}

TEST(Daemon, StopRequestsAfterCleanupWriteNothing) {
    IN_CHILD({
        daemon_init();
        daemon_cleanup();
        // The freed descriptor numbers are handed out again at once.
        int fds[2];
        NEED(pipe(fds) == 0);
        NEED(fcntl(fds[0], F_SETFL, O_NONBLOCK) == 0);
        terminate();
        daemon_kill();
        char c;
        NEED(read(fds[0], &c, 1) == -1 && errno == EAGAIN);
        daemon_init();
        NEED(is_killed() == 1);
        daemon_cleanup();
    });
}

TEST(DaemonDeath, BrokenPreconditionsAreFatal) {
    const harness::FatalCase cases[] = {
        {"is_killed before init", [] { is_killed(); }, "PANIC.*Daemon.*Assertion \\(initialized\\) failed!"},
        {"terminate before init", [] { terminate(); }, "PANIC.*Assertion \\(initialized\\) failed!"},
        {"wait before init", [] { daemon_wait(); }, "PANIC.*Assertion \\(initialized\\) failed!"},
        {"wake_up_at before init", [] { wake_up_at(1); }, "PANIC.*Assertion \\(initialized\\) failed!"},
        {"init twice",
         [] {
             daemon_init();
             daemon_init();
         },
         "PANIC.*Assertion \\(!initialized\\) failed!"},
        {"is_killed after cleanup",
         [] {
             daemon_init();
             daemon_cleanup();
             is_killed();
         },
         "PANIC.*Assertion \\(initialized\\) failed!"},
        // From signal context: a fixed line, no logger.
        {"kill before init", [] { daemon_kill(); }, "^PANIC: Daemon - Assertion \\(initialized\\) failed!\n$"},
        {"stop signal before init",
         [] {
             install(SIGTERM, on_term);
             raise(SIGTERM);
         },
         "^PANIC: Daemon - Assertion \\(initialized\\) failed!\n$"},
    };
    harness::expect_fatal(cases);
}

}  // namespace
