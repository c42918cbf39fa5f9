// The API lock: sides of the control entries, refusal of indices outside the table, writers
// alone, readers together, and a writer waiting for the readers inside.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/api_lock.h"

namespace zumet::vorn::network {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGenerous = std::chrono::seconds(20);

// Spins until `done` holds or the generous bound passes; whether it held.
template <typename Predicate>
bool WaitFor(Predicate done) {
    const auto deadline = Clock::now() + kGenerous;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST(ApiLock, StatisticsDumpIsTheOneReaderAndEveryOtherEntryAWriter) {
    for (int index = 0; index < QX_RPC_NUM; ++index) {
        int32_t state_inside = 0;
        const int64_t result = rpc_call(index, [&] {
            state_inside = qx_rpc_lock_state();
            return index + 100;
        });
        EXPECT_EQ(result, index + 100);
        EXPECT_EQ(state_inside, index == QX_RPC_DUMP_STAT ? 1 : -1) << "entry " << index;
        EXPECT_EQ(qx_rpc_lock_state(), 0);
    }
}

TEST(ApiLock, IndicesOutsideTheTableRunNothingAndLeaveTheLockAlone) {
    for (const int index : {int{QX_RPC_NUM}, QX_RPC_NUM + 1, -1, 1000}) {
        bool ran = false;
        EXPECT_EQ(rpc_call(index,
                           [&] {
                               ran = true;
                               return 7;
                           }),
                  0);
        EXPECT_FALSE(ran) << index;
        EXPECT_EQ(qx_rpc_lock_state(), 0);
    }
}

TEST(ApiLock, ResultsWidenTo64BitsAndNothingGivesZero) {
    const unsigned long handle = 0xFFFF800012345678ul;  // a connection handle (an address)
    EXPECT_EQ(static_cast<unsigned long>(rpc_call(QX_RPC_OPEN_CONNECTION, [&] { return handle; })),
              handle);
    EXPECT_EQ(rpc_call(QX_RPC_INIT, [] { return -1759; }), -1759);
    bool ran = false;
    EXPECT_EQ(rpc_call(QX_RPC_EXIT, [&] { ran = true; }), 0);
    EXPECT_TRUE(ran);
}

TEST(ApiLock, WritersRunAlone) {
    constexpr int kCalls = 20000;
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    auto writer = [&](int index) {
        for (int i = 0; i < kCalls; ++i) {
            rpc_call(index, [&] {
                const int now = inside.fetch_add(1) + 1;
                int seen = most_inside.load();
                while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
                }
                inside.fetch_sub(1);
            });
        }
    };
    std::thread a(writer, QX_RPC_CLOSE_CONNECTION);
    std::thread b(writer, QX_RPC_PROC_CONNECTION_EVENT);
    a.join();
    b.join();
    EXPECT_EQ(most_inside.load(), 1);
    EXPECT_EQ(qx_rpc_lock_state(), 0);
}

// Two dumps run at the same time; a CloseConnection issued meanwhile gets in only after both
// have left.
TEST(ApiLock, ReadersShareAndAWriterWaitsForThemToLeave) {
    std::atomic<int> readers_inside{0};
    std::atomic<bool> release{false};
    std::atomic<bool> both_seen[2] = {false, false};
    auto reader = [&](int id) {
        rpc_call(QX_RPC_DUMP_STAT, [&] {
            readers_inside.fetch_add(1);
            // Shared: the other reader gets in while this one is still inside.
            both_seen[id] = WaitFor([&] { return readers_inside.load() == 2; });
            WaitFor([&] { return release.load(); });
            readers_inside.fetch_sub(1);
            return 0;
        });
    };
    std::thread r0(reader, 0);
    std::thread r1(reader, 1);
    ASSERT_TRUE(WaitFor([&] { return readers_inside.load() == 2; }));

    std::atomic<bool> writer_started{false};
    std::atomic<int> readers_at_writer_entry{-1};
    std::thread writer([&] {
        writer_started = true;
        rpc_call(QX_RPC_CLOSE_CONNECTION, [&] { readers_at_writer_entry = readers_inside.load(); });
    });
    ASSERT_TRUE(WaitFor([&] { return writer_started.load(); }));
    // Give the writer time to reach the lock; correctness does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(readers_at_writer_entry.load(), -1);
    release = true;
    r0.join();
    r1.join();
    writer.join();
    EXPECT_TRUE(both_seen[0].load());
    EXPECT_TRUE(both_seen[1].load());
    EXPECT_EQ(readers_at_writer_entry.load(), 0);
    EXPECT_EQ(qx_rpc_lock_state(), 0);
}

}  // namespace
}  // namespace zumet::vorn::network
