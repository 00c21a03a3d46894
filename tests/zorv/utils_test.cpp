#include "utils.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include "child.h"

#ifndef __LIBZORV_UTILS_H__
#error "utils.h is guarded by __LIBZORV_UTILS_H__"
#endif

namespace {

struct Big {
    char bytes[600];
};

TEST(AllocNext, GrowsByChunksAndHandsOutZeroedSlots) {
    const struct {
        size_t item_size, first_slots, second_slots;
    } cases[] = {
        {8, 128, 256},   // 1024 bytes a growth
        {600, 3, 6},     // chunk doubled to 2048: three slots a growth
        {1, 1024, 2048},
        {513, 3, 6},     // chunk 2048 holds three slots of 513
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.item_size);
        void *buf = nullptr;
        size_t used = 0, allocated = 0;
        for (size_t i = 0; i < c.first_slots; i++) {
            unsigned char *slot = static_cast<unsigned char *>(alloc_next(&buf, &used, &allocated, c.item_size));
            ASSERT_EQ(slot, static_cast<unsigned char *>(buf) + i * c.item_size);
            for (size_t b = 0; b < c.item_size; b++)
                ASSERT_EQ(slot[b], 0);
            memset(slot, static_cast<int>(i + 1), c.item_size);  // dirty it; the next slot must still be zero
        }
        EXPECT_EQ(used, c.first_slots);
        EXPECT_EQ(allocated, c.first_slots);
        alloc_next(&buf, &used, &allocated, c.item_size);
        EXPECT_EQ(allocated, c.second_slots);
        EXPECT_EQ(used, c.first_slots + 1);
        // Earlier slots survive the move.
        EXPECT_EQ(static_cast<unsigned char *>(buf)[0], 1);
        EXPECT_EQ(static_cast<unsigned char *>(buf)[(c.first_slots - 1) * c.item_size], (c.first_slots) & 0xff);
        free(buf);
    }
}

TEST(AllocNext, TypedUse) {
    Big *items = nullptr;
    size_t n = 0, cap = 0;
    for (int i = 0; i < 10; i++) {
        Big *b = static_cast<Big *>(alloc_next(reinterpret_cast<void **>(&items), &n, &cap, sizeof(Big)));
        b->bytes[0] = static_cast<char>('a' + i);
    }
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(items[9].bytes[0], 'j');
    EXPECT_EQ(items[9].bytes[599], 0);
    free(items);
}

TEST(AllocNextDeath, BrokenArgumentsAndExhaustedMemoryAreFatal) {
    static void *buf;
    static size_t used, allocated;
    const harness::FatalCase cases[] = {
        {"no block", [] { alloc_next(nullptr, &used, &allocated, 8); }, "PANIC.*Assertion \\(buf != NULL\\) failed!"},
        // The allocator's reports carry the empty module name: the place follows at once.
        {"module name", [] { alloc_next(nullptr, &used, &allocated, 8); },
         "PANIC[^:]*:  \\(alloc_next\\(\\) src/zorv/utils\\.cpp:"},
        {"no count", [] { alloc_next(&buf, nullptr, &allocated, 8); }, "PANIC.*Assertion \\(buf_sz != NULL\\) failed!"},
        {"no capacity", [] { alloc_next(&buf, &used, nullptr, 8); },
         "PANIC.*Assertion \\(allocated != NULL\\) failed!"},
        {"empty slots", [] { alloc_next(&buf, &used, &allocated, 0); }, "PANIC.*Assertion \\(item_size > 0\\) failed!"},
        {"slot larger than memory", [] { alloc_next(&buf, &used, &allocated, SIZE_MAX / 2 + 2); },
         "PANIC.*Couldn't allocate memory for \\(next\\)!"},
    };
    harness::expect_fatal(cases);
}

}  // namespace
