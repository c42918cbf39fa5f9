/*
 * Allocates one aligned region for the process and has the transport register it. The expected
 * order is Init, RegisterMemory, UnRegisterMemory, Clear. The steps share inited_, which says only
 * that a region is allocated, not that it is registered. Clear does not unregister, so that has to
 * be done before it.
 */
#include "network/mempool/proxy_pool.h"

#include "common/buffer/aligned.h"
#include "common/error_code.h"
#include "network/interface.h"
#include "vorn_log.h"

namespace zumet::vorn::network::mempool {

namespace {
constexpr size_t kRegionAlignment = 4096;
}  // namespace

// The static is built on the first call, which the language makes thread-safe. No destructor frees
// the region; that is left to Clear.
ProxyPool* ProxyPool::Get() {
    static ProxyPool pool;
    return &pool;
}

int ProxyPool::Init(int64_t size) {
    if (inited_) {
        CHANNEL_LOG(network_logger, info) << "hava inited already. please do not init repeatly"
                                          << ", pool size: " << pool_size_;
        return 0;
    }
    // The aligned allocation takes no size of 0 (a failed assertion), and a negative one would
    // wrap to an enormous request: a size the options left at 0 is a configuration error.
    if (size <= 0) {
        CHANNEL_LOG(network_logger, error) << "wrong proxy pool size: " << size;
        return -error::kNetParameterIsWrong;
    }
    void* base = common::AlignedAlloc(kRegionAlignment, static_cast<size_t>(size));
    if (base == nullptr) {
        CHANNEL_LOG(network_logger, error) << "malloc failed, pool size: " << size;
        return -error::kNoMemoryAvailable;
    }
    // Members change only once the allocation has succeeded, so after a failed Init the pool is
    // still uninitialised and Init can be called again.
    region_base_ = base;
    pool_size_ = size;
    inited_ = true;
    CHANNEL_LOG(network_logger, info)
        << "malloc success, region_base_: " << region_base_ << ", pool size: " << size;
    return 0;
}

int ProxyPool::RegisterMemory() {
    if (!inited_) {
        CHANNEL_LOG(network_logger, info) << "the proxy is not inited yet.";
        return -error::kNetProxyPoolIsNotInitYet;
    }
    mr_id_ = TransportInterface::Get()->RegisterMems(region_base_,
                                                     static_cast<unsigned long>(pool_size_));
    // inited_ stays true on a refusal, so the registration can be tried again and Clear still
    // frees the region.
    if (mr_id_ < 0) {
        CHANNEL_LOG(network_logger, error) << "register failed, region_base_:" << region_base_
                                           << ", pool size: " << pool_size_ << ", ret: " << mr_id_;
        return -error::kNetRegisterMemoryFailed;
    }
    CHANNEL_LOG(network_logger, info) << "register success, region_base_:" << region_base_
                                      << ", pool size:" << pool_size_ << ", mr id:" << mr_id_;
    return 0;
}

void ProxyPool::UnRegisterMemory() {
    if (!inited_) {
        CHANNEL_LOG(network_logger, info) << "the proxy is not inited yet.";
        return;
    }
    // The first id stands for the whole run: with mr_id_ 7, regions 7, 8 and 9 are meant.
    TransportInterface::Get()->UnRegisterMems(mr_id_);
    CHANNEL_LOG(network_logger, info) << "unregister success, mr id:" << mr_id_;
}

void ProxyPool::Clear() {
    if (!inited_) {
        CHANNEL_LOG(network_logger, info) << "hava clear already or not init yet.";
        return;
    }
    CHANNEL_LOG(network_logger, info)
        << "free success, region_base_: " << region_base_ << ", pool size: " << pool_size_;
    common::AlignedFree(region_base_);
    // Resetting both members makes a second Clear stop at the test above instead of freeing the
    // address twice, and lets Init allocate anew.
    region_base_ = nullptr;
    inited_ = false;
}

}  // namespace zumet::vorn::network::mempool
