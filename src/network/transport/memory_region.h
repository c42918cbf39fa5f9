// Memory regions: the context's table of registered ranges of the application's memory, and what
// the transport uses each for.
//
// The table has `max_mr_num` entries (QxInit: 128 by default, at most 2048); an entry is free
// while its address is NULL. The memory belongs to the application from registration to
// unregistration. Registering a receive region (META_RX or RAW_RX) carves receive work requests
// (wr_pool.h) into the shared WR pools while a META_RX and a RAW_RX region both have room:
// a meta block of `meta_block` bytes and a raw buffer of `raw_len` bytes each, until every
// domain's pool holds qx_wr_total_num records. Registering a BUF_POOL region builds the buffer
// domains' pool over it (buf.h). RegisterMems makes the standard split of one range into the
// three: meta blocks, raw buffers, buffer pool.
//
// Threads. Entries change only under the writer side of the API lock (the public entries run
// through it); workers read them without it (ReturnMem finds the region of a message). The
// teardown unregisters what the application left registered.
#pragma once

#include <cstdint>

namespace zumet::vorn::network {

struct qx_ctx_t;

// Flags of a region.
inline constexpr uint16_t QX_MR_META_RX = 0x1;      // receive meta blocks ("META_RX")
inline constexpr uint16_t QX_MR_META_TX = 0x2;      // meta blocks of the send side
inline constexpr uint16_t QX_MR_RAW_RX = 0x4;       // raw receive buffers
inline constexpr uint16_t QX_MR_REMOTE_READ = 0x8;  // registered for remote reads
inline constexpr uint16_t QX_MR_BUF_POOL = 0x10;    // the pool of the buffer domains
inline constexpr uint16_t QX_MR_ON_DEMAND = 0x20;   // registered on demand in pieces of 4 GiB

inline constexpr uint64_t QX_MR_MIN_LEN = 4096;  // shortest region RegisterMem takes

inline constexpr int QX_TRANSPORT_TYPE_NUM = 4;  // RC, XRC, ovat TCP, POSIX TCP

struct qx_mr_t {
    void* addr;                        // NULL: the entry is free
    uint64_t len;                      // bytes
    uint64_t used;                     // bytes carved by the WR-pool filling
    uint16_t flags;                    // QX_MR_*
    uint16_t id;                       // its index in the table
    uint32_t piece;                    // the 4 GiB piece the next on-demand registration covers
    void* reg[QX_TRANSPORT_TYPE_NUM];  // per transport type, owned by its reg_mr / dereg_mr
};

// The internal functions of RegisterMem, UnRegisterMem, RegisterMems and UnRegisterMems
// (transport_api.h); the API lock's writer side is held.
int register_mem_internal(void* addr, uint64_t len, int flags);
int unregister_mem_internal(int id);
int register_mems_internal(void* addr, uint64_t size);
int unregister_mems_internal(int id);

// The registered region that contains `addr`, or NULL. Any thread.
qx_mr_t* qx_mr_lookup(qx_ctx_t* ctx, const void* addr);

// Unregisters every region still registered (teardown, before the transports are cleaned).
void qx_unregister_all_mems(qx_ctx_t* ctx);

}  // namespace zumet::vorn::network
