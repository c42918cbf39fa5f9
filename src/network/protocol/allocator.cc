#include "network/protocol/allocator.h"

#include <cstdint>

#include "network/interface.h"
#include "vorn_log.h"

namespace zumet::vorn::network::protocol {

namespace alloc {

libcuckoo::cuckoohash_map<int, std::shared_ptr<ReturnQueue>> g_rdma_buf_map;

TlsRdma& ThreadState() {
    thread_local TlsRdma tls_rdma;
    return tls_rdma;
}

namespace {

// The domain id a buffer was taken for, as AllocateBuf tagged it.
int32_t OwnerDomain(const qx_buf_t* buf) {
    return static_cast<int32_t>(buf->user_data);
}

void DrainReturnQueue(TlsRdma& state) {
    qx_buf_t* buf = nullptr;
    while (state.q->pop(buf)) {
        state.free_local_buf(buf);
    }
}

}  // namespace

qx_buf_t* TlsRdma::alloc_buf(size_t size) {
    ASSERTION(domain_id >= 0);
    const auto user_tag = static_cast<uint64_t>(static_cast<int64_t>(domain_id));
    qx_buf_t* buf = BufInterface::Get()->GetBuf(domain_id, static_cast<uint32_t>(size), user_tag);
    if (buf != nullptr) {
        ASSERTION(buf->len >= size);
        ASSERTION(buf->user_data == user_tag);
        used_bytes += buf->len;
    }
    return buf;
}

void TlsRdma::free_buf(qx_buf_t* buf) {
    const int32_t buf_domain = OwnerDomain(buf);
    ASSERTION(buf_domain >= 0);
    if (buf_domain == domain_id) {
        free_local_buf(buf);
    } else if (domain_id != kShutDown) {
        // Any thread that is not shut down queues a foreign buffer to its owner, also one that
        // never took a domain (an RPC thread dropping a received slice).
        free_domain_buf(buf_domain, buf);
    }
}

void TlsRdma::free_local_buf(qx_buf_t* buf) {
    ASSERTION(buf);
    const uint32_t len = buf->len;
    BufInterface::Get()->PutBuf(buf);
    used_bytes -= len;
}

void TlsRdma::free_domain_buf(int domain, qx_buf_t* buf) {
    std::shared_ptr<ReturnQueue> buf_q;
    const bool found = g_rdma_buf_map.find(domain, buf_q);
    ASSERTION(found && "Invalid domain");
    ASSERTION(buf_q);
    buf_q->push(buf);
}

int init_tls_domain_id(bool io_thread) {
    TlsRdma& tls_rdma = ThreadState();
    if (tls_rdma.domain_id != kNoDomain) {
        return -1;
    }
    const int id = BufInterface::Get()->AllocDomainId();
    if (id < 0) {
        return -1;
    }
    if (io_thread) {
        ASSERTION(tls_rdma.q == nullptr);
    }
    tls_rdma.domain_id = id;
    // Every domain gets a queue, so that its buffers may be freed on any thread; it replaces the
    // queue an earlier owner of the id left in the map.
    tls_rdma.q = std::make_shared<ReturnQueue>(kReturnQueueNodes);
    g_rdma_buf_map.insert_or_assign(id, tls_rdma.q);
    return 0;
}

int ThreadInitialize() {
    return init_tls_domain_id(true);
}

void ThreadTick() {
    TlsRdma& tls_rdma = ThreadState();
    if (tls_rdma.used_bytes <= 0 || tls_rdma.q == nullptr) {
        return;
    }
    DrainReturnQueue(tls_rdma);
}

void ThreadShutdown() {
    TlsRdma& tls_rdma = ThreadState();
    if (tls_rdma.domain_id < 0) {
        return;
    }
    if (tls_rdma.q != nullptr) {
        DrainReturnQueue(tls_rdma);
    }
    BufInterface::Get()->FreeDomainId(tls_rdma.domain_id);
    tls_rdma.q.reset();
    tls_rdma.domain_id = kShutDown;
}

}  // namespace alloc

void* AllocateBuf(size_t size, void** handle) {
    ASSERTION(size > 0);
    ASSERTION(size < UINT32_MAX);
    alloc::TlsRdma& tls_rdma = alloc::ThreadState();
    if (tls_rdma.domain_id < 0) {
        if (alloc::init_tls_domain_id(false) != 0) {
            CHANNEL_LOG(network_logger, error)
                << "failed to init tls domain id: " << tls_rdma.domain_id;
            return nullptr;
        }
        ASSERTION(tls_rdma.domain_id >= 0);
        CHANNEL_LOG(network_logger, warning)
            << "alloc buf in non-io thread, domain id: " << tls_rdma.domain_id;
    } else {
        alloc::ThreadTick();
    }
    qx_buf_t* buf = tls_rdma.alloc_buf(size);
    *handle = buf;
    return buf != nullptr ? buf->addr : nullptr;
}

void FreeBuf(void* handle) {
    // Once the network layer has stopped, the buffer's record went with the transport's memory:
    // a block dropped later (a thread-local cache emptied at thread exit, say) is not read.
    if (handle != nullptr && BufInterface::Get() != nullptr) {
        alloc::ThreadState().free_buf(static_cast<qx_buf_t*>(handle));
    }
}

int DumpBuf(qx_buf_stats_t* stats) {
    BufInterface* buf = BufInterface::Get();
    return buf != nullptr ? buf->DumpBuf(stats) : -1;
}

int DumpBuf() {
    qx_buf_stats_t stats{};
    return DumpBuf(&stats);
}

}  // namespace zumet::vorn::network::protocol
