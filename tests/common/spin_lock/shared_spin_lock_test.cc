#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/shared_spin_lock.h"

namespace zumet::vorn::common {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

// Waits until `done()` holds; fails the test after a generous bound instead of hanging.
template <typename Pred>
void WaitFor(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
        std::this_thread::yield();
    }
}

// Runs `op` on its own thread and records when it returned.
class Attempt {
  public:
    template <typename Op>
    explicit Attempt(Op op)
        : thread_([this, op] {
              op();
              done_.store(true);
          }) {}
    ~Attempt() { thread_.join(); }
    bool Done() const { return done_.load(); }
    // The operation still spins after a while: it cannot succeed in the current state.
    void ExpectStillSpinning() const {
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(Done());
    }

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(SharedSpinLock, WriterWaitsForReadersAndBlocksNewReaders) {
    SharedSpinLock lock;
    EXPECT_EQ(lock.State(), 0u);
    lock.lock_shared();
    lock.lock_shared();
    EXPECT_EQ(lock.State(), 2u);

    Attempt writer([&] { lock.lock(); });
    WaitFor([&] { return lock.State() == 0x10002u; });  // registered, waiting
    writer.ExpectStillSpinning();

    Attempt reader([&] { lock.lock_shared(); });
    reader.ExpectStillSpinning();  // a registered writer keeps new readers out
    EXPECT_EQ(lock.State(), 0x10002u);

    lock.unlock_shared();
    lock.unlock_shared();
    WaitFor([&] { return writer.Done(); });
    EXPECT_EQ(lock.State(), 0x80010000u);
    reader.ExpectStillSpinning();

    lock.unlock();
    WaitFor([&] { return reader.Done(); });
    EXPECT_EQ(lock.State(), 1u);
    lock.unlock_shared();
    EXPECT_EQ(lock.State(), 0u);
}

TEST(SharedSpinLock, OneUpgraderBesideReaders) {
    SharedSpinLock lock;
    lock.lock_upgrade();
    lock.lock_shared();
    lock.lock_shared();
    EXPECT_EQ(lock.State(), 0x8003u);

    Attempt second_upgrader([&] { lock.lock_upgrade(); });
    second_upgrader.ExpectStillSpinning();
    lock.unlock_upgrade();
    WaitFor([&] { return second_upgrader.Done(); });
    EXPECT_EQ(lock.State(), 0x8003u);

    lock.unlock_upgrade();
    lock.unlock_shared();
    lock.unlock_shared();
    EXPECT_EQ(lock.State(), 0u);
}

TEST(SharedSpinLock, UpgradeWaitsForOtherReadersAndRecordsOwner) {
    SharedSpinLock lock;
    EXPECT_EQ(lock.OwnerTid(), 0);
    std::atomic<int32_t> upgrader_tid{0};
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    lock.lock_shared();
    {
        Attempt upgrader([&] {
            upgrader_tid.store(SharedSpinLock::GetTid());
            lock.lock_upgrade();
            lock.unlock_upgrade_and_lock();
            holding.store(true);
            while (!release.load()) {
                std::this_thread::yield();
            }
            lock.unlock();
        });
        WaitFor([&] { return lock.State() == 0x18002u; });  // upgrader registered as writer
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(lock.State(), 0x18002u);  // still waiting for this thread's shared hold

        lock.unlock_shared();
        WaitFor([&] { return holding.load(); });
        EXPECT_EQ(lock.State(), 0x80010000u);
        EXPECT_EQ(lock.OwnerTid(), upgrader_tid.load());
        release.store(true);
        WaitFor([&] { return upgrader.Done(); });
    }
    EXPECT_EQ(lock.State(), 0u);
    EXPECT_EQ(lock.OwnerTid(), upgrader_tid.load());  // kept after unlock
    EXPECT_NE(upgrader_tid.load(), SharedSpinLock::GetTid());

    lock.lock();
    lock.unlock();
    EXPECT_EQ(lock.OwnerTid(), SharedSpinLock::GetTid());
}

// Readers, writers and upgraders hammer one lock. The guarded pair must always be equal, no reader
// may overlap a writer, at most one upgrader may be inside, and no write may be lost. The lock
// never yields, so on a machine with fewer cores than threads a round can take a scheduler
// quantum: the run stops after kRounds or a few seconds, whichever comes first.
TEST(SharedSpinLock, StressKeepsInvariant) {
    constexpr int kReaders = 3;
    constexpr int kWriters = 2;
    constexpr int kUpgraders = 2;
    constexpr int kRounds = kUnderThreadSanitizer ? 5000 : 100000;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    std::atomic<bool> started{false};  // all threads begin together
    auto keep_going = [&started, deadline](int round) {
        while (round == 0 && !started.load()) {
            std::this_thread::yield();
        }
        return round < kRounds && std::chrono::steady_clock::now() < deadline;
    };

    SharedSpinLock lock;
    uint64_t first = 0;  // plain memory: only the lock orders access to it
    uint64_t second = 0;
    std::atomic<int> readers_inside{0};
    std::atomic<int> writers_inside{0};
    std::atomic<int> upgraders_inside{0};
    std::atomic<int> violations{0};
    std::atomic<uint64_t> writes{0};
    std::atomic<uint64_t> upgraded_writes{0};
    std::atomic<uint64_t> upgrade_rounds{0};

    auto write = [&] {
        if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) {
            violations.fetch_add(1);
        }
        ++first;
        ++second;
        writes.fetch_add(1);
        writers_inside.fetch_sub(1);
    };
    auto read = [&] {
        readers_inside.fetch_add(1);
        if (first != second || writers_inside.load() != 0) {
            violations.fetch_add(1);
        }
        readers_inside.fetch_sub(1);
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; keep_going(round); ++round) {
                lock.lock_shared();
                read();
                lock.unlock_shared();
            }
        });
    }
    for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; keep_going(round); ++round) {
                lock.lock();
                write();
                lock.unlock();
            }
        });
    }
    for (int i = 0; i < kUpgraders; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; keep_going(round); ++round) {
                lock.lock_upgrade();
                if (upgraders_inside.fetch_add(1) != 0) {
                    violations.fetch_add(1);
                }
                read();
                upgraders_inside.fetch_sub(1);
                upgrade_rounds.fetch_add(1);
                if (round % 2 == 0) {
                    lock.unlock_upgrade_and_lock();
                    write();
                    upgraded_writes.fetch_add(1);
                    lock.unlock();
                } else {
                    lock.unlock_upgrade();
                }
            }
        });
    }
    started.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, writes.load());
    EXPECT_GT(upgraded_writes.load(), 0u);
    EXPECT_GE(upgraded_writes.load() * 2, upgrade_rounds.load());  // every even round upgraded
    EXPECT_EQ(lock.State(), 0u);
}

}  // namespace
}  // namespace zumet::vorn::common
