#include "list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "log.h"

namespace {

int freed_count;
std::vector<int> freed_values;

void count_free(void *data) {
    freed_count++;
    freed_values.push_back(*static_cast<int *>(data));
}

class ListTest : public ::testing::Test {
protected:
    void SetUp() override {
        freed_count = 0;
        freed_values.clear();
    }
    int v[5] = {10, 11, 12, 13, 14};
};

std::vector<int> contents(List *list) {
    std::vector<int> out;
    list_foreach(
        list, [](void *data, void *arg) { static_cast<std::vector<int> *>(arg)->push_back(*static_cast<int *>(data)); },
        &out);
    return out;
}

TEST_F(ListTest, AppendsAndReadsByPositionOldestFirst) {
    List *list = list_create(0, nullptr);
    for (int &x : v)
        ASSERT_EQ(list_produce(list, &x), 0);
    EXPECT_EQ(list_len(list), 5u);
    EXPECT_EQ(list_get(list, 0), &v[0]);
    EXPECT_EQ(list_get(list, 4), &v[4]);
    EXPECT_EQ(list_get(list, 5), nullptr);
    EXPECT_EQ(contents(list), (std::vector<int>{10, 11, 12, 13, 14}));
    EXPECT_EQ(list_consume_noblock(list), &v[0]);
    EXPECT_EQ(list_consume(list), &v[1]);
    EXPECT_EQ(list_len(list), 3u);
    list_destroy(list);
}

TEST_F(ListTest, FindAndRemoveByIdentity) {
    List *list = list_create(0, count_free);
    int copy = 11;
    list_produce_noblock(list, &v[0]);
    list_produce_noblock(list, &v[1]);
    list_produce_noblock(list, &v[0]);
    list_produce_noblock(list, &v[2]);

    EXPECT_EQ(list_find(list, &v[1]), &v[1]);
    EXPECT_EQ(list_find(list, &copy), nullptr);  // equal value, other pointer
    EXPECT_EQ(list_remove(list, &copy), -1);

    // A pointer stored twice: only the oldest occurrence goes, the data is not released.
    EXPECT_EQ(list_remove(list, &v[0]), 0);
    EXPECT_EQ(freed_count, 0);
    EXPECT_EQ(contents(list), (std::vector<int>{11, 10, 12}));
    EXPECT_EQ(list_find(list, &v[0]), &v[0]);

    // Removing the head, the tail and the last item keeps both ends linked.
    EXPECT_EQ(list_remove(list, &v[1]), 0);
    EXPECT_EQ(list_remove(list, &v[2]), 0);
    EXPECT_EQ(contents(list), (std::vector<int>{10}));
    EXPECT_EQ(list_remove(list, &v[0]), 0);
    EXPECT_EQ(list_len(list), 0u);
    EXPECT_EQ(list_get(list, 0), nullptr);
    list_produce_noblock(list, &v[3]);
    list_produce_noblock(list, &v[4]);
    EXPECT_EQ(contents(list), (std::vector<int>{13, 14}));
    list_destroy(list);
    EXPECT_EQ(freed_values, (std::vector<int>{13, 14}));
}

TEST_F(ListTest, DestroyAndClearRunDestructorOncePerItem) {
    list_destroy(nullptr);

    List *list = list_create(0, count_free);
    for (int &x : v)
        list_produce(list, &x);
    list_clear(list);
    EXPECT_EQ(freed_values, (std::vector<int>{10, 11, 12, 13, 14}));
    EXPECT_EQ(list_len(list), 0u);
    EXPECT_EQ(list_consume_noblock(list), nullptr);
    list_produce(list, &v[2]);
    EXPECT_EQ(contents(list), (std::vector<int>{12}));
    list_destroy(list);
    EXPECT_EQ(freed_count, 6);

    // Without a destructor the data is left alone (heap data would show up under ASan).
    List *plain = list_create(0, nullptr);
    int *owned = new int(7);
    list_produce(plain, owned);
    list_destroy(plain);
    EXPECT_EQ(*owned, 7);
    delete owned;
}

TEST_F(ListTest, BoundedListRefusesWhenFullAndNobodyConsumes) {
    List *list = list_create(2, nullptr);
    EXPECT_EQ(list_produce(list, &v[0]), 0);
    EXPECT_EQ(list_produce(list, &v[1]), 0);
    EXPECT_EQ(list_produce(list, &v[2]), -1);         // no consumer: does not wait
    EXPECT_EQ(list_produce_noblock(list, &v[2]), -1);
    list_set_max_len(list, 3);
    EXPECT_EQ(list_produce(list, &v[2]), 0);
    list_set_max_len(list, 0);
    EXPECT_EQ(list_produce(list, &v[3]), 0);
    EXPECT_EQ(list_len(list), 4u);
    list_destroy(list);
}

TEST_F(ListTest, ConsumeWithoutProducerReturnsAtOnce) {
    List *list = list_create(0, nullptr);
    EXPECT_EQ(list_consume(list), nullptr);
    list_destroy(list);
}

TEST_F(ListTest, BlockedConsumerGetsItemOrNullWhenLastProducerLeaves) {
    List *list = list_create(0, nullptr);
    list_add_producer(list);
    void *got = &v[4];
    std::thread consumer([&] { got = list_consume(list); });
    list_produce(list, &v[0]);
    consumer.join();
    EXPECT_EQ(got, &v[0]);

    std::thread waiter([&] { got = list_consume(list); });
    list_remove_producer(list);
    waiter.join();
    EXPECT_EQ(got, nullptr);
    list_destroy(list);
}

TEST_F(ListTest, BlockedProducerWaitsForRoomOrGivesUpWhenLastConsumerLeaves) {
    List *list = list_create(1, nullptr);
    list_add_consumer(list);
    list_produce(list, &v[0]);
    int result = 5;
    std::thread producer([&] { result = list_produce(list, &v[1]); });
    // The producer either waits for room or finds it; in both cases it lands second.
    EXPECT_EQ(list_consume(list), &v[0]);
    producer.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(list_get(list, 0), &v[1]);

    std::thread refused([&] { result = list_produce(list, &v[2]); });
    list_remove_consumer(list);
    refused.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(list_len(list), 1u);
    list_destroy(list);
}

TEST_F(ListTest, HandOverDeliversEveryItemOnce) {
    List *list = list_create(4, nullptr);
    constexpr int N = 2000;
    std::vector<int> data(N);
    list_add_producer(list);
    list_add_consumer(list);
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; c++)
        consumers.emplace_back([&] {
            void *p;
            while ((p = list_consume(list)) != nullptr) {
                sum += *static_cast<int *>(p);
                count++;
            }
        });
    for (int i = 0; i < N; i++) {
        data[i] = i;
        ASSERT_EQ(list_produce(list, &data[i]), 0);
    }
    // Leaving wakes the consumers, which drain the list and then get NULL.
    list_remove_producer(list);
    for (auto &t : consumers)
        t.join();
    list_remove_consumer(list);
    EXPECT_EQ(list_len(list), 0u);
    EXPECT_EQ(count.load(), N);
    EXPECT_EQ(sum.load(), static_cast<long>(N) * (N - 1) / 2);
    list_destroy(list);
}

TEST_F(ListTest, WaitConsumedReturnsOnceEmpty) {
    List *list = list_create(0, nullptr);
    for (int &x : v)
        list_produce(list, &x);
    std::thread drain([&] {
        while (list_consume_noblock(list) != nullptr || list_len(list) > 0) {
        }
    });
    list_wait_consumed(list);
    EXPECT_EQ(list_len(list), 0u);
    drain.join();
    list_wait_consumed(list);  // already empty: returns at once
    list_destroy(list);
}

TEST_F(ListTest, SingleOperationsWorkUnderCallerLock) {
    List *list = list_create(0, nullptr);
    list_lock(list);
    list_produce(list, &v[0]);
    if (list_find(list, &v[0]) != nullptr)
        list_remove(list, &v[0]);
    EXPECT_EQ(list_len(list), 0u);
    list_unlock(list);
    list_destroy(list);
}

TEST(ListDeath, BrokenPreconditionsAreFatal) {
    static int x = 1;
    const harness::FatalCase cases[] = {
        {"null list", [] { list_len(nullptr); }, "PANIC.*Assertion \\(list != NULL\\) failed!"},
        {"negative position",
         [] {
             List *l = list_create(0, nullptr);
             list_get(l, -1);
         },
         "PANIC.*Assertion \\(pos >= 0\\) failed!"},
        {"find null",
         [] {
             List *l = list_create(0, nullptr);
             list_find(l, nullptr);
         },
         "PANIC.*Assertion \\(data != NULL\\) failed!"},
        {"remove null",
         [] {
             List *l = list_create(0, nullptr);
             list_remove(l, nullptr);
         },
         "PANIC.*Assertion \\(data != NULL\\) failed!"},
        {"foreach without callback",
         [] {
             List *l = list_create(0, nullptr);
             list_foreach(l, nullptr, nullptr);
         },
         "PANIC.*Assertion \\(cb != NULL\\) failed!"},
        {"destroy with a consumer",
         [] {
             List *l = list_create(0, nullptr);
             list_add_consumer(l);
             list_destroy(l);
         },
         "PANIC.*Assertion \\(list->consumers == 0\\) failed!"},
        {"destroy with a producer",
         [] {
             List *l = list_create(0, nullptr);
             list_add_producer(l);
             list_destroy(l);
         },
         "PANIC.*Assertion \\(list->producers == 0\\) failed!"},
        {"unregister unknown consumer",
         [] {
             List *l = list_create(0, nullptr);
             list_remove_consumer(l);
         },
         "PANIC.*Assertion \\(list->consumers > 0\\) failed!"},
        {"unregister unknown producer",
         [] {
             List *l = list_create(0, nullptr);
             list_remove_producer(l);
         },
         "PANIC.*Assertion \\(list->producers > 0\\) failed!"},
        {"wait consumed with a producer",
         [] {
             List *l = list_create(0, nullptr);
             list_add_producer(l);
             list_produce(l, &x);
             list_wait_consumed(l);
         },
         "PANIC.*Assertion \\(list->producers == 0\\) failed!"},
    };
    harness::expect_fatal(cases);
}

}  // namespace
