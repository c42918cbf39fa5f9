// Deferred free with fake workers: the release rule, silent and stopped workers, forced cleaning,
// refusals, and readers on threads against a reclaimer (run under ASan and TSan).
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/context.h"
#include "network/transport/rcu.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::LogCapture;

std::vector<int> g_ran;  // ids of the calls run, in order

void Record(void* arg) {
    g_ran.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
}

void* Id(int id) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(id));
}

class Rcu : public ::testing::Test {
  protected:
    void SetUp() override {
        g_ran.clear();
        ctx_ = std::make_unique<qx_ctx_t>();
        ASSERT_EQ(rcu_init(ctx_.get(), 0), 0);
        for (rcu_node_t& node : nodes_) {
            ASSERT_EQ(register_rcu_thread(ctx_.get(), 0, &node), 0);
        }
    }
    void TearDown() override {
        for (rcu_node_t& node : nodes_) {
            unregister_rcu_thread(ctx_.get(), 0, &node);
        }
        rcu_clean(ctx_.get(), 0);
        rcu_destroy(ctx_.get(), 0);
    }

    void Postpone(int id) { ASSERT_EQ(rcu_postpone(ctx_.get(), 0, &Record, Id(id)), 0); }
    // A fake worker's poll of domain 0 ends.
    void Poll(int worker) { rcu_quiescent_state(ctx_->rcu[0], &nodes_[worker]); }
    std::vector<int> Pass() {
        g_ran.clear();
        rcu_try_free(ctx_.get(), 0, 0);
        return g_ran;
    }
    uint64_t Serial() const { return ctx_->rcu[0]->serial.load(); }

    std::unique_ptr<qx_ctx_t> ctx_;
    rcu_node_t nodes_[2]{};
};

TEST_F(Rcu, CallsWaitForEveryStartedWorkerToEndAPoll) {
    // Nobody takes part yet: the next pass runs it.
    Postpone(0);
    EXPECT_EQ(Pass(), std::vector<int>{0});

    // A started worker that never polled (seen 1) holds serials 2, 3 and 4 back.
    start_rcu_thread(&nodes_[0]);
    Postpone(1);
    Postpone(2);
    Postpone(3);
    EXPECT_EQ(Pass(), std::vector<int>{});
    EXPECT_EQ(ctx_->rcu[0]->pending_cnt, 3u);

    // Its poll ends with serial 5: all three run, in the order they were postponed.
    Poll(0);
    EXPECT_EQ(nodes_[0].seen.load(), Serial());
    EXPECT_EQ(Pass(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ctx_->rcu[0]->pending_cnt, 0u);
}

TEST_F(Rcu, TheSlowestWorkerSetsTheThreshold) {
    start_rcu_thread(&nodes_[0]);
    start_rcu_thread(&nodes_[1]);
    Postpone(0);  // serial 1
    Postpone(1);  // serial 2
    Poll(1);      // seen 3
    Postpone(2);  // serial 3
    Postpone(3);  // serial 4
    Poll(0);      // seen 5
    // Seen 5 and 3: serials 1 and 2 run, 3 and 4 wait for worker 1.
    EXPECT_EQ(Pass(), (std::vector<int>{0, 1}));
    Poll(1);
    EXPECT_EQ(Pass(), (std::vector<int>{2, 3}));
}

TEST_F(Rcu, ASilentWorkerHoldsEverythingUntilItStops) {
    start_rcu_thread(&nodes_[0]);
    start_rcu_thread(&nodes_[1]);
    Postpone(0);
    for (int pass = 0; pass < 3; ++pass) {
        Poll(0);  // worker 0 keeps polling, worker 1 never does
        EXPECT_EQ(Pass(), std::vector<int>{});
    }
    stop_rcu_thread(&nodes_[1]);  // QxWorkerExit of worker 1
    EXPECT_EQ(Pass(), std::vector<int>{0});
    // A stopped worker holds nothing back, also when every started one is gone.
    stop_rcu_thread(&nodes_[0]);
    Postpone(1);
    EXPECT_EQ(Pass(), std::vector<int>{1});
}

// A call that postpones its successor until `left` reaches 0.
struct Chain {
    qx_ctx_t* ctx;
    int left;
};
void ChainStep(void* arg) {
    auto* chain = static_cast<Chain*>(arg);
    g_ran.push_back(chain->left);
    if (--chain->left > 0) {
        rcu_postpone(chain->ctx, 0, &ChainStep, chain);
    }
}

TEST_F(Rcu, CleaningRunsEveryCallOnceIncludingTheCallsTheyPostpone) {
    start_rcu_thread(&nodes_[0]);  // silent: only force can release
    std::atomic<int> freed{0};
    struct Object {
        std::atomic<int>* freed;
    };
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(rcu_postpone(
                      ctx_.get(), 0,
                      [](void* arg) {
                          auto* object = static_cast<Object*>(arg);
                          object->freed->fetch_add(1);
                          delete object;  // a second run would be a double free under ASan
                      },
                      new Object{&freed}),
                  0);
    }
    Chain chain{ctx_.get(), 3};
    ASSERT_EQ(rcu_postpone(ctx_.get(), 0, &ChainStep, &chain), 0);
    EXPECT_EQ(Pass(), std::vector<int>{});  // the silent worker holds everything

    g_ran.clear();
    rcu_clean(ctx_.get(), 0);
    EXPECT_EQ(freed.load(), 5);
    EXPECT_EQ(g_ran, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(ctx_->rcu[0]->pending_cnt, 0u);
}

TEST_F(Rcu, BadDomainsAreRefusedAndLogged) {
    LogCapture capture;
    EXPECT_EQ(rcu_postpone(ctx_.get(), 4, &Record, Id(0)), -1);
    EXPECT_EQ(capture.Count("valid rcu id 4, max rcu num 4.\n"), 1);
    EXPECT_EQ(rcu_postpone(ctx_.get(), 1, &Record, Id(0)), -1);  // an empty slot
    EXPECT_EQ(capture.Count("valid rcu id 1, max rcu num 4.\n"), 1);
    rcu_node_t stray{};
    EXPECT_EQ(register_rcu_thread(ctx_.get(), 2, &stray), -1);
    rcu_try_free(ctx_.get(), 3, 1);
    EXPECT_EQ(capture.Count("valid rcu id 3, max rcu num 4.\n"), 1);
    EXPECT_EQ(rcu_init(ctx_.get(), 4), -1);
    EXPECT_EQ(capture.Count("rcu init failed valid rcu id 4, max rcu num 4.\n"), 1);
    EXPECT_EQ(Serial(), 1u);  // nothing was postponed
}

// Readers on threads follow a published object and end a poll after each read; the reclaimer
// swaps the object, postpones the old one's free and runs passes. A free that came too early is
// a use after free under ASan; a missing ordering between the quiescent store and the reclaimer's
// load is a race under TSan.
TEST_F(Rcu, ReadersNeverSeeAnObjectFreedUnderThem) {
    struct Object {
        uint64_t canary;
    };
    constexpr uint64_t kCanary = 0x5eed5eed5eed5eedull;
    std::atomic<Object*> published{new Object{kCanary}};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bad_reads{0};
    std::atomic<uint64_t> reads{0};
    start_rcu_thread(&nodes_[0]);
    start_rcu_thread(&nodes_[1]);
    std::vector<std::thread> readers;
    for (int worker = 0; worker < 2; ++worker) {
        readers.emplace_back([&, worker] {
            while (!stop.load(std::memory_order_relaxed)) {
                const Object* object = published.load(std::memory_order_acquire);
                if (object->canary != kCanary) {
                    bad_reads.fetch_add(1);
                }
                reads.fetch_add(1, std::memory_order_relaxed);
                rcu_quiescent_state(ctx_->rcu[0], &nodes_[worker]);
            }
        });
    }
    static std::atomic<int> frees{0};
    frees = 0;
    constexpr int kSwaps = 2000;
    for (int swap = 0; swap < kSwaps; ++swap) {
        Object* old = published.exchange(new Object{kCanary}, std::memory_order_acq_rel);
        ASSERT_EQ(rcu_postpone(
                      ctx_.get(), 0,
                      [](void* arg) {
                          auto* object = static_cast<Object*>(arg);
                          object->canary = 0;
                          delete object;
                          frees.fetch_add(1);
                      },
                      old),
                  0);
        rcu_try_free(ctx_.get(), 0, 0);
    }
    // The readers keep polling: everything postponed is released by passes, without force.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (frees.load() < kSwaps && std::chrono::steady_clock::now() < deadline) {
        rcu_try_free(ctx_.get(), 0, 0);
        std::this_thread::yield();
    }
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(frees.load(), kSwaps);
    EXPECT_EQ(bad_reads.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
    delete published.load();
}

}  // namespace
}  // namespace zumet::vorn::network
