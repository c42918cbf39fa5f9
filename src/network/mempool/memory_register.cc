/*
 * Maps application address ranges to the region ids the transport gave them, in one list shared by
 * the whole process. Register asks the transport for an id and appends an entry only on success;
 * UnRegister searches the same list by address, passes the stored id back to the transport and
 * drops the entry.
 */
#include "network/mempool/memory_register.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "common/error_code.h"
#include "common/shared_spin_lock.h"
#include "network/interface.h"
#include "vorn_log.h"

namespace zumet::vorn::network::mempool {

namespace {

common::SharedSpinLock mr_infos_spin_;
std::deque<MRInfo> mr_infos_;  // registration order; guarded by mr_infos_spin_

}  // namespace

int Register(void* addr, int64_t len, int32_t access_flags) {
    TransportInterface* transport = TransportInterface::Get();
    const int mr_id =
        transport != nullptr
            ? transport->RegisterMem(addr, static_cast<unsigned long>(len), access_flags)
            : QX_E_NOT_INIT;
    if (mr_id < 0) {
        CHANNEL_LOG(network_logger, error)
            << "register mem failed, addr: " << addr << " , len: " << len
            << " , access_flags: " << access_flags;
        return -error::kNetRegisterMemoryFailed;
    }
    CHANNEL_LOG(network_logger, info)
        << "register mem success, addr: " << addr << " , len: " << len << ", mr_id: " << mr_id
        << " , access_flags: " << access_flags;
    // Taken only for the append, so other threads do not spin on the lock while the transport
    // registers.
    std::lock_guard<common::SharedSpinLock> lock(mr_infos_spin_);
    mr_infos_.push_back({addr, len, mr_id, access_flags});
    return 0;
}

int UnRegister(void* addr, int64_t len) {
    std::lock_guard<common::SharedSpinLock> lock(mr_infos_spin_);
    const auto entry = std::find_if(mr_infos_.begin(), mr_infos_.end(), [&](const MRInfo& info) {
        // With (A, 4096) and (A, 8192) registered in that order, UnRegister(A, 0) takes the first
        // entry and UnRegister(A, 8192) the second.
        return info.addr == addr && (len == 0 || info.len == len);
    });
    if (entry == mr_infos_.end()) {
        CHANNEL_LOG(network_logger, error)
            << "unregister mem failed, out of bounds. addr: " << addr << " , len: " << len;
        return -error::kNetMemoryIsOutofBounds;
    }
    CHANNEL_LOG(network_logger, info)
        << "unregister mem success, addr: " << addr << " , len: " << len
        << ", mr_id: " << entry->mr_id << " , access_flags: " << entry->access_flags;
    if (TransportInterface* transport = TransportInterface::Get()) {
        transport->UnRegisterMem(entry->mr_id);
    }
    // Comes last because it invalidates `entry`, whose id the log line and the transport call
    // still need.
    mr_infos_.erase(entry);
    return 0;
}

}  // namespace zumet::vorn::network::mempool
