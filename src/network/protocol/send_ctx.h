// The records of one request of a protocol client (protocol_client.h) and the per-thread pools
// they come from.
//
// SendMsgCtx lives from Send to the end of the request (reply, time-out, refused resend, or the
// client's destruction): it is the entry of the client's in-flight table and the context of the
// request's timer, which is armed whenever the request waits. It points at its client; a client
// ends every request it holds before it goes, so the pointer never dangles.
//
// SendDataCtx is what the transport carries with a send and hands back in the send completion:
// the registered header copy (a block of the thread's head pool, given back by its destructor)
// and a reference to the data, which keep what the transport reads alive until it has finished.
// It knows nothing of the SendMsgCtx, so a completion may come after its request ended. It
// reaches its client only through a ClientLink, which outlives the client for as long as sends
// of it are in the transport: a completion after the client's destruction finds the link empty.
//
// Pools. Each thread keeps one CtxPool per record type, made on its first use with 1,024 idle
// blocks; taking gives the block given back last (last in, first out), a fresh heap block when
// none is idle, or null when the heap has none; a block given back while 1,024 are idle goes to
// the heap. A record is always given back on the thread that took it. ClearPool (via
// ProtocolClient::ClearPool) frees the idle blocks and the pools; the next use makes new ones.
//
// Threads: all of it belongs to the owning thread of the client; no lock, no atomic.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "common/buffer/ioslice.h"
#include "common/local_timer.h"
#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

class ProtocolClient;

// A client as its in-transport sends see it: null once the client is destroyed. Counted by the
// client itself and by each SendDataCtx; the last release deletes it.
struct ClientLink {
    ProtocolClient* client;
    uint32_t refs;

    void Acquire() { ++refs; }
    void Release() {
        if (--refs == 0) {
            delete this;
        }
    }
};

struct SendDataCtx {
    SendDataCtx(ClientLink* link, int64_t seq);
    // Gives the header block back to the thread's head pool (an error line when it refuses) and
    // drops the data reference and the link.
    ~SendDataCtx();
    SendDataCtx(const SendDataCtx&) = delete;
    SendDataCtx& operator=(const SendDataCtx&) = delete;

    // Copies `header` into a head-pool block and references `data`: 0, or the pool's code
    // (-11825 no idle block, -11810 a header above 128 bytes, -11807 no pool on this thread).
    int BuildData(const iovec& header, const common::IOSlice& data);

    ClientLink* link;
    int64_t seq;
    iovec header{nullptr, 0};    // the registered copy; base is the block start
    common::IOSlice data;        // what the transport sends, possibly a one-piece copy
    uint32_t crc = 0;            // the header's data_crc when it was built
    uint64_t send_start_ns = 0;  // PerfClock time of the last hand-over; 0 when not measured
};

struct SendMsgCtx final : common::LocalTimerContext {
    SendMsgCtx() = default;
    SendMsgCtx(const SendMsgCtx&) = delete;
    SendMsgCtx& operator=(const SendMsgCtx&) = delete;

    // The timer fired: a resend when the last hand-over was refused, else the reply time-out.
    void Run(uint64_t timer_id) override;
    void Cancel(uint64_t /*timer_id*/) override {}

    ProtocolClient* client = nullptr;
    int64_t seq = 0;
    uint8_t type = 0;           // the request's message type
    Mode mode{};                // flag, channel priority, peer sub-queue of every hand-over
    unsigned long conn = 0;     // the connection of the last hand-over (replies come on it)
    uint64_t timer_id = 0;      // 0 while no timer is armed
    uint64_t start_us = 0;      // client clock at Send
    uint64_t delay_us = 0;      // interval of the timer armed last
    uint64_t reply_due_us = 0;  // client clock at which the last accepted hand-over times out
    uint32_t holds = 0;         // looks at the reply time-out put off since that hand-over
    int32_t send_ret = 0;       // the passing code of the refused hand-over awaiting a resend
    void* ctx = nullptr;        // the caller's, handed back with the outcome
    SendDataCtx* data_ctx = nullptr;
    iovec header{nullptr, 0};  // data_ctx's header copy
    common::IOSlice data;      // the caller's data, as it was given (for the checksum recheck)
    uint32_t crc = 0;          // the data checksum sent
};

class CtxPool {
  public:
    static constexpr uint32_t kCapacity = 1024;

    explicit CtxPool(size_t block_size);
    ~CtxPool();
    CtxPool(const CtxPool&) = delete;
    CtxPool& operator=(const CtxPool&) = delete;

    // A raw block of block_size bytes, or null.
    void* Take();
    void Give(void* block);

    uint32_t idle() const { return count_; }
    // Records taken and not given back through this pool (negative after a ClearPool, when
    // records of the old pool come back to the new one).
    int64_t handed_out() const { return handed_out_; }

  private:
    const size_t block_size_;
    uint32_t count_ = 0;
    int64_t handed_out_ = 0;
    void* blocks_[kCapacity];
};

// The calling thread's pools, made on first use.
CtxPool& GetSendDataCtxPool();
CtxPool& GetSendMsgCtxPool();
// Send data records of the calling thread taken and not given back (those the transport holds
// once the thread's clients are gone); 0 when the thread never made its pool.
int64_t HeldSendDataCtxs();
// Frees the calling thread's pools and their idle blocks (records in use stay valid and go to a
// new pool when given back).
void ClearCtxPools();

// A record constructed in a block of the thread's pool of its type, or null when no memory.
template <typename T, typename... Args>
T* NewFromPool(Args&&... args) {
    CtxPool& pool = std::is_same_v<T, SendDataCtx> ? GetSendDataCtxPool() : GetSendMsgCtxPool();
    void* block = pool.Take();
    return block == nullptr ? nullptr : new (block) T(std::forward<Args>(args)...);
}
// Destroys the record and gives its block back to the thread's pool.
template <typename T>
void DeleteToPool(T* record) {
    CtxPool& pool = std::is_same_v<T, SendDataCtx> ? GetSendDataCtxPool() : GetSendMsgCtxPool();
    record->~T();
    pool.Give(record);
}

}  // namespace zumet::vorn::network
