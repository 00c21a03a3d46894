/*
 * Process-wide set-up of a test program that reaches remote storages through the service's
 * code (header-only: it needs gtest): the termination state, the thread registry and
 * libcurl's global state, made once before the first test and released after the last.
 *
 *     const auto *env = ::testing::AddGlobalTestEnvironment(new harness::StorageEnv);
 */
#ifndef HALVESTA_TEST_STORAGE_ENV_H
#define HALVESTA_TEST_STORAGE_ENV_H

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "local_db.h"
#include "thread.h"

namespace harness {

struct StorageEnv : ::testing::Environment {
    void SetUp() override {
        service_process_init();
        threads_init();
        curl_global_init(CURL_GLOBAL_ALL);
    }
    void TearDown() override {
        curl_global_cleanup();
        threads_shutdown();
    }
};

} // namespace harness

#endif
