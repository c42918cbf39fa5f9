// SharedSpinLock: the reader-writer spin lock of small shared tables (the shards of ShardedMap,
// registered-memory lists, connection tables, small shared records).
//
// Three modes: shared, upgrade (one shared holder that may later become exclusive) and exclusive.
// It never sleeps or yields: every wait retries its compare-and-swap at once, so it suits short
// critical sections only (a hash probe or an insertion). Writers take precedence: once a writer
// has registered, no new shared or upgrade holder gets in; the writer only waits for the present
// holders to leave. No operation fails or times out.
//
// It meets the standard Lockable and SharedLockable names (lock/unlock, lock_shared/
// unlock_shared), so std::unique_lock and std::shared_lock manage it. Any thread may use it; a hold
// is released by the thread that took it. Two 32-bit words, zero when new; no initialisation.
#pragma once

#include <atomic>
#include <cstdint>

namespace zumet::vorn::common {

class SharedSpinLock {
  public:
    // State word layout.
    static constexpr uint32_t kReaderMask = 0x7FFF;      // shared holders (an upgrader counts)
    static constexpr uint32_t kUpgradeFlag = 0x8000;     // an upgrade holder is present
    static constexpr uint32_t kWriterUnit = 0x10000;     // one registered writer
    static constexpr uint32_t kWriterMask = 0x7FFF0000;  // registered writers
    static constexpr uint32_t kExclusiveFlag = 0x80000000;

    SharedSpinLock() = default;
    SharedSpinLock(const SharedSpinLock&) = delete;
    SharedSpinLock& operator=(const SharedSpinLock&) = delete;

    // Shared: succeeds while no writer is registered; an upgrade holder does not stop it.
    void lock_shared() {
        uint32_t expected = state_.load(std::memory_order_relaxed) & (kUpgradeFlag | kReaderMask);
        while (!state_.compare_exchange_weak(expected, expected + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            expected &= kUpgradeFlag | kReaderMask;
        }
    }
    void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

    // Exclusive: registers as a writer first (which stops new readers and upgraders), then waits
    // until no shared holder is left and the exclusive bit is free. The caller stays counted among
    // the registered writers while it holds the lock. Records the owner thread.
    void lock() {
        state_.fetch_add(kWriterUnit, std::memory_order_relaxed);
        uint32_t expected = state_.load(std::memory_order_relaxed) & kWriterMask;
        while (!state_.compare_exchange_weak(expected, expected | kExclusiveFlag,
                                             std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            expected &= kWriterMask;
        }
        owner_tid_.store(GetTid(), std::memory_order_relaxed);
    }
    // One addition: minus one registered writer and minus the exclusive bit (modulo 2^32).
    void unlock() { state_.fetch_add(kWriterMask, std::memory_order_release); }

    // Upgrade: a shared hold plus the upgrade flag; at most one upgrader, and none while a writer
    // is registered. Released with unlock_upgrade, or turned exclusive with
    // unlock_upgrade_and_lock.
    void lock_upgrade() {
        uint32_t expected = state_.load(std::memory_order_relaxed) & kReaderMask;
        while (!state_.compare_exchange_weak(expected, expected + kUpgradeFlag + 1,
                                             std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            expected &= kReaderMask;
        }
    }
    void unlock_upgrade() { state_.fetch_sub(kUpgradeFlag + 1, std::memory_order_release); }

    // Turns the caller's upgrade hold into the exclusive lock: registers as a writer, then waits
    // until the caller is the only shared holder. Released with unlock().
    void unlock_upgrade_and_lock() {
        uint32_t current = state_.fetch_add(kWriterUnit, std::memory_order_relaxed) + kWriterUnit;
        uint32_t expected = (current & kWriterMask) + kUpgradeFlag + 1;
        while (!state_.compare_exchange_weak(expected, (expected & kWriterMask) | kExclusiveFlag,
                                             std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            expected = (expected & kWriterMask) + kUpgradeFlag + 1;
        }
        owner_tid_.store(GetTid(), std::memory_order_relaxed);
    }

    // The state word, for diagnostics and tests; a snapshot that may be stale at once.
    uint32_t State() const { return state_.load(std::memory_order_relaxed); }
    // Kernel thread id of the last exclusive owner (0 before the first); kept after unlock.
    int32_t OwnerTid() const { return owner_tid_.load(std::memory_order_relaxed); }

    // Kernel thread id of the calling thread, cached per thread.
    static int32_t GetTid();

  private:
    std::atomic<uint32_t> state_{0};
    // Written by each exclusive acquirer while it holds the lock; atomic only so that OwnerTid()
    // may read it from any thread.
    std::atomic<int32_t> owner_tid_{0};
};

}  // namespace zumet::vorn::common
