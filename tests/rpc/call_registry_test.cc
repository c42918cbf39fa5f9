// The call registry against a plain map: calls registered and taken in a random order, many more
// at once than a shard's first table holds and with the removals shifting entries back, are each
// found exactly once; a connection failure takes exactly the calls of its socket.
#include "rpc/call_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace zumet::vorn::rpc {
namespace {

Controller* FakeCall(uint64_t n) {
    // Never dereferenced: the registry only stores the pointer.
    return reinterpret_cast<Controller*>(static_cast<uintptr_t>(n) << 4);
}

TEST(CallRegistryTest, TakesEachRegisteredCallOnceWhateverTheOrder) {
    CallRegistry& registry = CallRegistry::Instance();
    std::mt19937_64 random(7);
    std::map<uint64_t, Controller*> expected;
    std::vector<uint64_t> ids;
    for (int round = 0; round < 20000; ++round) {
        if (ids.empty() || random() % 3 != 0) {
            const uint64_t id = registry.NextCorrelationId();
            registry.Insert(id, FakeCall(id), 1);
            expected[id] = FakeCall(id);
            ids.push_back(id);
        } else {
            const size_t pick = random() % ids.size();
            const uint64_t id = ids[pick];
            ids[pick] = ids.back();
            ids.pop_back();
            ASSERT_EQ(registry.Take(id), expected[id]) << "id " << id;
            expected.erase(id);
            ASSERT_EQ(registry.Take(id), nullptr) << "taken twice: " << id;
        }
    }
    for (uint64_t id : ids) {
        EXPECT_EQ(registry.Take(id), expected[id]) << "id " << id;
    }
}

TEST(CallRegistryTest, AnAttemptRegisteredAgainReplacesItsEntry) {
    CallRegistry& registry = CallRegistry::Instance();
    const uint64_t id = registry.NextCorrelationId();
    registry.Insert(id, FakeCall(1), 1);
    registry.Insert(id, FakeCall(2), 2);
    std::vector<Controller*> on_first;
    registry.TakeAllOnSocket(1, &on_first);
    EXPECT_TRUE(on_first.empty());
    EXPECT_EQ(registry.Take(id), FakeCall(2));
    EXPECT_EQ(registry.Take(id), nullptr);
}

TEST(CallRegistryTest, AFailedSocketTakesItsCallsAndNoOther) {
    CallRegistry& registry = CallRegistry::Instance();
    constexpr uint64_t kFailed = 41;
    constexpr uint64_t kOther = 42;
    std::vector<uint64_t> failed;
    std::vector<uint64_t> other;
    for (int i = 0; i < 3000; ++i) {
        const uint64_t id = registry.NextCorrelationId();
        const bool on_failed = i % 3 != 0;
        registry.Insert(id, FakeCall(id), on_failed ? kFailed : kOther);
        (on_failed ? failed : other).push_back(id);
    }
    std::vector<Controller*> taken;
    registry.TakeAllOnSocket(kFailed, &taken);
    ASSERT_EQ(taken.size(), failed.size());
    std::vector<Controller*> want;
    for (uint64_t id : failed) {
        want.push_back(FakeCall(id));
    }
    std::sort(taken.begin(), taken.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(taken, want);
    for (uint64_t id : failed) {
        EXPECT_EQ(registry.Take(id), nullptr);
    }
    for (uint64_t id : other) {
        EXPECT_EQ(registry.Take(id), FakeCall(id));
    }
}

}  // namespace
}  // namespace zumet::vorn::rpc
