// rpc_lock and the table of control entries; see api_lock.h.
#include "network/transport/api_lock.h"

#include <atomic>

namespace zumet::vorn::network {

namespace {

// 0 free, n > 0 readers inside, -1 one writer inside.
std::atomic<int32_t> rpc_lock{0};

}  // namespace

// Rows follow the order of qx_rpc_index_t, since rpc_call picks the lock side by index.
const qx_rpc_t registered_rpc[QX_RPC_NUM] = {
    {1},  // QX_RPC_DUMP_STAT: the one reader
    {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0},
};

void qx_rpc_lock_reader() {
    for (;;) {
        int32_t value = rpc_lock.load(std::memory_order_relaxed);
        // Waits on plain loads, so the exchange is tried only once no writer was seen.
        while (value < 0) {
            __builtin_ia32_pause();
            value = rpc_lock.load(std::memory_order_relaxed);
        }
        // Fails if the word changed since the load, or spuriously; the outer loop then reads
        // afresh. Two readers inside: 2 becomes 3.
        if (rpc_lock.compare_exchange_weak(value, value + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
            return;
        }
    }
}

void qx_rpc_unlock_reader() {
    // Subtracts because other readers may remain: 3 becomes 2, and only the last one's 0 admits a
    // writer.
    rpc_lock.fetch_sub(1, std::memory_order_release);
}

void qx_rpc_lock_writer() {
    for (;;) {
        int32_t value = rpc_lock.load(std::memory_order_relaxed);
        while (value != 0) {
            __builtin_ia32_pause();
            value = rpc_lock.load(std::memory_order_relaxed);
        }
        if (rpc_lock.compare_exchange_weak(value, -1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
            return;
        }
    }
}

void qx_rpc_unlock_writer() {
    // A plain store suffices: while the word is -1, neither side's lock loop changes it.
    rpc_lock.store(0, std::memory_order_release);
}

int32_t qx_rpc_lock_state() {
    return rpc_lock.load(std::memory_order_relaxed);
}

}  // namespace zumet::vorn::network
