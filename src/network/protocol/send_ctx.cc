/*
 * Builds and tears down the record a send carries into the transport, and keeps per-thread stacks
 * of raw blocks for it and for the request's own record. BuildData has to succeed before a
 * hand-over, because it makes the header copy the transport is given. NewFromPool constructs a
 * record in a taken block; DeleteToPool destroys it before the block goes back.
 */
#include "network/protocol/send_ctx.h"

#include <cstring>
#include <memory>

#include "network/mempool/block_pool.h"
#include "network/messages/message.h"
#include "vorn_log.h"

namespace zumet::vorn::network {

namespace {

// The calling thread's pools; ClearCtxPools resets them, thread exit frees them.
thread_local std::unique_ptr<CtxPool> p_send_data_ctx_pool;
thread_local std::unique_ptr<CtxPool> p_send_msg_ctx_pool;

CtxPool& PoolOf(std::unique_ptr<CtxPool>& slot, size_t block_size) {
    if (slot == nullptr) {
        slot = std::make_unique<CtxPool>(block_size);
    }
    return *slot;
}

}  // namespace

SendDataCtx::SendDataCtx(ClientLink* link_in, int64_t seq_in) : link(link_in), seq(seq_in) {
    // Paired with the Release in the destructor, so the link outlives this record even when the
    // client goes first.
    link->Acquire();
}

SendDataCtx::~SendDataCtx() {
    // The base is still null when BuildData got no block, so there is nothing to return.
    if (header.iov_base != nullptr) {
        const common::Error err = mempool::GetHeadPool().ReturnMem(header.iov_base);
        if (err.Code() != 0) {
            CHANNEL_LOG(network_logger, error)
                << "return header memory failed. err: " << err << ", addr: " << header.iov_base;
        }
    }
    link->Release();
}

int SendDataCtx::BuildData(const iovec& request, const common::IOSlice& request_data) {
    void* block = nullptr;
    int32_t block_len = 0;
    const common::Error err =
        mempool::GetHeadPool().GetMem(static_cast<int32_t>(request.iov_len), &block, &block_len);
    if (err.Code() != 0) {
        CHANNEL_LOG(network_logger, error) << "get head mem failed. err: " << err;
        return err.Code();
    }
    const iovec request_buf{block, static_cast<size_t>(block_len)};
    ASSERTION(request_buf.iov_len >= request.iov_len);
    std::memcpy(block, request.iov_base, request.iov_len);
    // The length is the request's, not the block's: a 100-byte header in a larger block is sent as
    // 100 bytes.
    header = iovec{block, request.iov_len};
    data = request_data;
    crc = static_cast<const Message*>(request.iov_base)->data_crc;
    return 0;
}

CtxPool::CtxPool(size_t block_size) : block_size_(block_size) {
    // Filled up front so that the data path does not reach the heap; a heap that runs dry stops
    // the filling, and the pool then takes from the heap on demand.
    while (count_ < kCapacity) {
        void* block = ::operator new(block_size_, std::nothrow);
        if (block == nullptr) {
            break;
        }
        blocks_[count_++] = block;
    }
}

CtxPool::~CtxPool() {
    while (count_ > 0) {
        ::operator delete(blocks_[--count_]);
    }
}

void* CtxPool::Take() {
    // count_ is also the next free index: with 3 idle, this takes blocks_[2] and leaves 2.
    void* block = count_ > 0 ? blocks_[--count_] : ::operator new(block_size_, std::nothrow);
    // A failed take is not counted, since no Give will follow it.
    if (block != nullptr) {
        ++handed_out_;
    }
    return block;
}

void CtxPool::Give(void* block) {
    --handed_out_;
    if (count_ == kCapacity) {
        ::operator delete(block);
        return;
    }
    blocks_[count_++] = block;
}

CtxPool& GetSendDataCtxPool() {
    return PoolOf(p_send_data_ctx_pool, sizeof(SendDataCtx));
}

CtxPool& GetSendMsgCtxPool() {
    return PoolOf(p_send_msg_ctx_pool, sizeof(SendMsgCtx));
}

int64_t HeldSendDataCtxs() {
    // Reads the slot directly, so that asking does not create and fill a pool.
    return p_send_data_ctx_pool != nullptr ? p_send_data_ctx_pool->handed_out() : 0;
}

void ClearCtxPools() {
    p_send_data_ctx_pool.reset();
    p_send_msg_ctx_pool.reset();
}

}  // namespace zumet::vorn::network
