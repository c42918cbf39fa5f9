/*
 * Keeps one process-wide callback in an atomic word; the first non-null registration wins.
 */
#include "tcpstack/capture/pdump_ext_filter.h"

#include <rte_errno.h>

#include <atomic>
#include <cerrno>

namespace zumet::vorn::tcpstack {
namespace {

std::atomic<rte_pdump_ext_filter_cb> g_ext_filter{nullptr};

}  // namespace

int rte_pdump_register_ext_filter(rte_pdump_ext_filter_cb cb) {
    if (cb == nullptr) {
        rte_errno = EINVAL;
        return -1;
    }
    rte_pdump_ext_filter_cb none = nullptr;
    // The exchange succeeds only while the slot is null, so of two racing registrations one gets
    // EEXIST.
    if (!g_ext_filter.compare_exchange_strong(none, cb, std::memory_order_acq_rel)) {
        rte_errno = EEXIST;
        return -1;
    }
    return 0;
}

rte_pdump_ext_filter_cb rte_pdump_ext_filter() {
    return g_ext_filter.load(std::memory_order_acquire);
}

}  // namespace zumet::vorn::tcpstack
