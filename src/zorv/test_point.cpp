/*
 * Points where a test may step in (contracts in test_point.h).
 */
#include "test_point.h"

#include <atomic>

namespace {

struct Slot {
    std::atomic<test_point_cb *> cb{nullptr};
    std::atomic<void *> context{nullptr};
};

Slot slots[TEST_POINT_COUNT];

} // namespace

void test_point_set(enum test_point_id point, test_point_cb *cb, void *context) {
    Slot &slot = slots[point];
    /* The context is in place before the callback that reads it, and the callback gone
     * before the context changes. */
    slot.cb.store(nullptr);
    slot.context.store(context);
    slot.cb.store(cb);
}

void test_point_reach(const struct test_point_at *at) {
    const Slot &slot = slots[at->point];
    if (test_point_cb *cb = slot.cb.load())
        cb(slot.context.load(), at);
}
