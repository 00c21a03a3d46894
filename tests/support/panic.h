/*
 * Death-test helper for fatal reports: runs a statement in a child with standard-error
 * logging on, expecting exit status 1 and a PANIC line that matches regex.
 */
#ifndef HALVESTA_TEST_PANIC_H
#define HALVESTA_TEST_PANIC_H

#include <gtest/gtest.h>

#include "log.h"

#define EXPECT_PANIC(statement, regex) \
    EXPECT_EXIT(                       \
        {                              \
            log_set_stderr(1);         \
            statement;                 \
        },                             \
        ::testing::ExitedWithCode(1), "PANIC.*" regex)

#endif
