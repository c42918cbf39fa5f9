// The process's dispatcher queue: lookup by type in registration order, and Clear.
#include <gtest/gtest.h>

#include <set>

#include "network/protocol/dispatcher.h"

namespace zumet::vorn::network {
namespace {

// Accepts a fixed set of types and counts its destruction through a pointer, so the counter has to
// outlive the object.
class TypeSetDispatcher : public Dispatcher {
  public:
    TypeSetDispatcher(std::set<int> types, int* destroyed)
        : types_(std::move(types)), destroyed_(destroyed) {}
    ~TypeSetDispatcher() override { *destroyed_ += 1; }
    bool MsgCanDispatch(int type) override { return types_.count(type) != 0; }

  private:
    std::set<int> types_;
    int* destroyed_;
};

class DispatcherQueueTest : public ::testing::Test {
  protected:
    // The queue is shared by the whole process, so it is emptied for the next test. The tests also
    // call Clear themselves, while their local counters still exist.
    void TearDown() override { queue.Clear(); }
    DispatcherQueue& queue = DispatcherQueue::GetDispatcherQueue();
};

TEST_F(DispatcherQueueTest, FirstRegisteredDispatcherOfATypeWins) {
    EXPECT_EQ(queue.GetDispatcher(5), nullptr);  // empty

    int destroyed_a = 0;
    int destroyed_b = 0;
    auto* a = new TypeSetDispatcher({5, 6}, &destroyed_a);
    auto* b = new TypeSetDispatcher({6, 7}, &destroyed_b);
    queue.AddDispatch(new Dispatcher());  // the base accepts no type
    queue.AddDispatch(nullptr);           // not refused, never matches
    queue.AddDispatch(a);
    queue.AddDispatch(b);
    EXPECT_EQ(queue.GetDispatcher(5), a);
    // Both a and b accept type 6; a was registered earlier and wins.
    EXPECT_EQ(queue.GetDispatcher(6), a);
    EXPECT_EQ(queue.GetDispatcher(7), b);
    EXPECT_EQ(queue.GetDispatcher(8), nullptr);

    // The queue owns what was added and deletes it here; the null entry must be passed over.
    queue.Clear();
    EXPECT_EQ(destroyed_a, 1);
    EXPECT_EQ(destroyed_b, 1);
    for (int type : {5, 6, 7}) {
        EXPECT_EQ(queue.GetDispatcher(type), nullptr);
    }
}

TEST_F(DispatcherQueueTest, DispatcherRegisteredTwiceIsDestroyedOnce) {
    int destroyed = 0;
    auto* a = new TypeSetDispatcher({5}, &destroyed);
    queue.AddDispatch(a);
    // The same pointer is now in the queue twice. Clear has to delete it once, or the memory would
    // be freed twice.
    queue.AddDispatch(a);
    EXPECT_EQ(queue.GetDispatcher(5), a);
    queue.Clear();
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace zumet::vorn::network
