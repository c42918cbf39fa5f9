// The futex operations the runtime's waits are built on, on a 32-bit atomic word private to this
// process.
//
// FutexWait sleeps while the word holds `expected` (it returns at once when it does not, and may
// return spuriously: callers re-check their condition); FutexWaitFor sleeps at most `micros`
// microseconds. FutexWake wakes up to `count` threads sleeping on the word and may name a word
// whose owner has moved on: the kernel only hashes the address, and a thread sleeping there wakes
// spuriously.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace zumet::vorn::rpc {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "an atomic 32-bit word is a futex word");

inline void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

inline void FutexWaitFor(std::atomic<uint32_t>* word, uint32_t expected, int64_t micros) {
    const timespec timeout{static_cast<time_t>(micros / 1000000),
                           static_cast<long>(micros % 1000000 * 1000)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &timeout,
            nullptr, 0);
}

inline void FutexWake(std::atomic<uint32_t>* word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

}  // namespace zumet::vorn::rpc
