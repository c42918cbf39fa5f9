// The spin locks of kwbuf: one 32-bit word each, 0 when free. Taking one exchanges 1 into the
// word and, while it was taken, spins reading it with a pause instruction before trying again.
// Never sleeps; for the short critical sections of the page heap and the caches only.
#pragma once

#include <atomic>
#include <cstdint>

namespace zumet::vorn::tcpstack {

using kwbuf_spinlock = std::atomic<int32_t>;

inline void kwbuf_spin_lock(kwbuf_spinlock* lock) {
    while (lock->exchange(1, std::memory_order_acquire) != 0) {
        while (lock->load(std::memory_order_relaxed) != 0) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
}

inline void kwbuf_spin_unlock(kwbuf_spinlock* lock) {
    lock->store(0, std::memory_order_release);
}

}  // namespace zumet::vorn::tcpstack
