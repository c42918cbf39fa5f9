// The deferred replies of the fake services: delayed replies run on time, Close sends whatever
// is pending, and the sending thread survives a Close that empties the queue it waits on.
#include "cluster/deferred_replies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zumet::vorn::testcluster {
namespace {

using std::chrono::milliseconds;

TEST(DeferredRepliesTest, SendsDelayedRepliesInTimeOrder) {
    DeferredReplies replies;
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> sent{0};
    auto record = [&](int id) {
        return [&, id] {
            std::lock_guard lock(mutex);
            order.push_back(id);
            ++sent;
        };
    };
    ASSERT_TRUE(replies.SendAfter(milliseconds(60), record(2)));
    ASSERT_TRUE(replies.SendAfter(milliseconds(10), record(1)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sent < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(5));
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(DeferredRepliesTest, CloseSendsPendingRepliesWhileTheThreadWaitsOnThem) {
    int sent = 0;
    {
        DeferredReplies replies;
        ASSERT_TRUE(replies.SendAfter(std::chrono::hours(1), [&] { ++sent; }));
        ASSERT_TRUE(replies.Hold([&] { ++sent; }));
        EXPECT_EQ(replies.held(), 1u);
        // Let the thread start waiting for the delayed reply's time before Close erases it.
        std::this_thread::sleep_for(milliseconds(20));
        replies.Close();
        EXPECT_EQ(sent, 2);
        EXPECT_EQ(replies.held(), 0u);
        EXPECT_FALSE(replies.SendAfter(milliseconds(1), [&] { ++sent; }));
        EXPECT_FALSE(replies.Hold([&] { ++sent; }));
        replies.Open();
        EXPECT_TRUE(replies.Hold([&] { ++sent; }));
    }  // the destructor wakes the thread and sends the held reply
    EXPECT_EQ(sent, 3);
}

}  // namespace
}  // namespace zumet::vorn::testcluster
