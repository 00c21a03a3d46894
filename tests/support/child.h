/*
 * Scenarios that need a fresh process (one-way process state such as the termination
 * flag): IN_CHILD runs its body in a forked child that exits 0 when every NEED held, or 2
 * with the failed check on standard error. expect_fatal runs a table of broken
 * preconditions, each of which must end its child with status 1 and a matching report.
 */
#ifndef HALVESTA_TEST_CHILD_H
#define HALVESTA_TEST_CHILD_H

#include <gtest/gtest.h>

#include <grp.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "log.h"

namespace harness {

[[noreturn]] inline void run_child(const std::function<void()> &scenario) {
    scenario();
    _exit(0);
}

struct FatalCase {
    const char *name;
    void (*run)();
    const char *message; /* regular expression over standard error */
};

template <size_t N>
void expect_fatal(const FatalCase (&cases)[N]) {
    for (const FatalCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                log_init(INFO);
                c.run();
            },
            testing::ExitedWithCode(1), c.message);
    }
}

/* Runs `act` in a forked child as the account uid would (user and group uid, no supplementary
 * groups): true when the child got there and act answered 0. For what a switch's account may
 * do in the directories it owns. */
inline bool as_account(uid_t uid, const std::function<int()> &act) {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0 &&
                      act() == 0
                  ? 0
                  : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace harness

#define NEED(cond)                                                               \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);  \
            _exit(2);                                                            \
        }                                                                        \
    } while (0)

#define IN_CHILD(...) \
    EXPECT_EXIT(harness::run_child([&] { __VA_ARGS__; }), testing::ExitedWithCode(0), "")

#endif
