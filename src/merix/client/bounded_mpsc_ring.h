// BoundedMpscRing: a fixed ring of values that many threads push and one thread pops.
//
// Each slot holds its value in place and a sequence number that says whose turn it is: a
// producer claims the next position with one compare-and-swap on the tail, moves its value into
// the slot and publishes it by storing the slot's sequence; the consumer takes the value at the
// head once that sequence says it is published, and hands the slot back to the producers of the
// next lap. Nothing is allocated after construction and no lock is taken; a push costs one CAS,
// a pop none.
//
// Capacity: exactly `capacity` values fit (a power of two); TryEmplace refuses the next one and
// leaves its arguments untouched. Order: values leave in the order in which their positions were
// claimed. A producer stopped between its claim and its publish holds back the values claimed
// after it (the consumer sees the ring as empty at that slot) until it resumes; nothing is lost.
//
// Threads: TryEmplace from any thread; TryPop, and the destructor (which destroys values still in
// the ring), only from the one consumer thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace zumet::vorn::merix::client {

template <typename T>
class BoundedMpscRing {
  public:
    explicit BoundedMpscRing(size_t capacity)
        : slots_(std::make_unique<Slot[]>(capacity)), mask_(capacity - 1) {
        for (size_t i = 0; i < capacity; ++i) {
            slots_[i].sequence.store(i, std::memory_order_relaxed);
        }
    }
    BoundedMpscRing(const BoundedMpscRing&) = delete;
    BoundedMpscRing& operator=(const BoundedMpscRing&) = delete;
    ~BoundedMpscRing() {
        T value;
        while (TryPop(&value)) {
        }
    }

    static constexpr bool IsValidCapacity(size_t capacity) {
        return capacity != 0 && (capacity & (capacity - 1)) == 0;
    }

    // Any thread: builds a value in the ring as T{args...}; false (arguments untouched) when the
    // ring is full.
    template <typename... Args>
    bool TryEmplace(Args&&... args) {
        uint64_t position = tail_.load(std::memory_order_relaxed);
        Slot* slot = nullptr;
        for (;;) {
            slot = &slots_[position & mask_];
            const uint64_t sequence = slot->sequence.load(std::memory_order_acquire);
            const auto lag = static_cast<int64_t>(sequence - position);
            if (lag == 0) {
                if (tail_.compare_exchange_weak(position, position + 1,
                                                std::memory_order_relaxed)) {
                    break;
                }
            } else if (lag < 0) {
                return false;  // the slot still holds the value of the previous lap
            } else {
                position = tail_.load(std::memory_order_relaxed);
            }
        }
        new (slot->storage) T{std::forward<Args>(args)...};
        slot->sequence.store(position + 1, std::memory_order_release);
        return true;
    }

    // Consumer thread: moves the oldest published value out; false when there is none.
    bool TryPop(T* out) {
        Slot& slot = slots_[head_ & mask_];
        if (slot.sequence.load(std::memory_order_acquire) != head_ + 1) {
            return false;
        }
        T* value = std::launder(reinterpret_cast<T*>(slot.storage));
        *out = std::move(*value);
        value->~T();
        slot.sequence.store(head_ + mask_ + 1, std::memory_order_release);
        ++head_;
        return true;
    }

  private:
    struct alignas(64) Slot {
        std::atomic<uint64_t> sequence{0};  // position + 1 once published, + capacity once free
        alignas(T) unsigned char storage[sizeof(T)];
    };

    std::unique_ptr<Slot[]> slots_;
    const uint64_t mask_;
    alignas(64) std::atomic<uint64_t> tail_{0};  // next position to claim: producers
    alignas(64) uint64_t head_ = 0;              // next position to take: the consumer
};

}  // namespace zumet::vorn::merix::client
