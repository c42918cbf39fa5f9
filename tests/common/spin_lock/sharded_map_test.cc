/*
 * Exercises ShardedMap through its insert and lookup calls, first on one thread and then with
 * eight threads racing over the same keys. The checks compare addresses as well as text, since
 * callers keep references and pointers to stored values while others go on inserting.
 */
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/sharded_map.h"

namespace zumet::vorn::common {
namespace {

TEST(ShardedMap, InsertKeepsTheFirstValue) {
    ShardedMap<int, std::string> map;
    EXPECT_EQ(map.Find(7), nullptr);
    const std::string& stored = map.Insert(7, "first");
    EXPECT_EQ(stored, "first");
    EXPECT_EQ(&map.Insert(7, "second"), &stored);
    EXPECT_EQ(stored, "first");
    EXPECT_EQ(map.Find(7), &stored);
    int calls = 0;
    // The builder would raise `calls` before returning its string, so a count of 0 shows that a
    // present key never invokes it.
    EXPECT_EQ(&map.FindOrInsertWith(7, [&] { return ++calls, std::string("third"); }), &stored);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(map.Size(), 1u);
}

TEST(ShardedMap, ValuesStayInPlaceWhileTheMapGrows) {
    ShardedMap<int, std::string> map;
    const std::string* first = &map.Insert(0, "zero");
    for (int key = 1; key < 20000; ++key) {
        map.Insert(key, std::to_string(key));
    }
    // `first` was taken before 19999 further inserts; an equal address means growth did not move
    // the value.
    EXPECT_EQ(map.Find(0), first);
    EXPECT_EQ(*first, "zero");
    EXPECT_EQ(*map.Find(12345), "12345");
    EXPECT_EQ(map.Size(), 20000u);
}

TEST(ShardedMap, FailedBuilderLeavesMapUnchangedAndUnlocked) {
    ShardedMap<int, std::string> map;
    EXPECT_THROW(
        map.FindOrInsertWith(5, []() -> std::string { throw std::runtime_error("no text"); }),
        std::runtime_error);
    EXPECT_EQ(map.Find(5), nullptr);
    // Retrying the same key shows that the failed call left neither an entry nor a held lock,
    // which could hang here.
    EXPECT_EQ(map.FindOrInsertWith(5, [] { return std::string("five"); }), "five");
}

// Threads race for the same keys: each key's builder runs once and every thread sees one value.
TEST(ShardedMap, ConcurrentBuildersRunOncePerKey) {
    constexpr int kThreads = 8;
    constexpr int kKeys = 2000;
    ShardedMap<int, std::string> map;
    std::vector<std::atomic<int>> builds(kKeys);
    std::vector<std::vector<const std::string*>> seen(kThreads,
                                                      std::vector<const std::string*>(kKeys));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kKeys; ++i) {
                // Each thread visits every key once from its own offset: thread 7 starts at 1757
                // and wraps to 0 after 1999.
                const int key = (i + t * 251) % kKeys;
                if (t % 2 == 0) {
                    seen[t][key] = &map.FindOrInsertWith(key, [&builds, key] {
                        builds[key].fetch_add(1);
                        return std::to_string(key);
                    });
                } else {
                    seen[t][key] = &map.Insert(key, std::to_string(key));
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(map.Size(), size_t{kKeys});
    for (int key = 0; key < kKeys; ++key) {
        // Zero builds is valid too: an odd thread's Insert may have stored the key first.
        EXPECT_LE(builds[key].load(), 1) << key;
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_EQ(seen[t][key], seen[0][key]) << key;
        }
        EXPECT_EQ(*seen[0][key], std::to_string(key));
    }
}

}  // namespace
}  // namespace zumet::vorn::common
