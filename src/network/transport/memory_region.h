// An entry of the context's memory-region table: one registered range of the application's
// memory, and what the transport uses it for.
//
// The table has `max_mr_num` entries (QxInit); an entry is free while its address is NULL. The
// memory belongs to the application from registration to unregistration; the transport carves
// receive meta blocks and raw buffers from the META_RX and RAW_RX regions and builds the buffer
// pool of buffer domains (buf.h) over the BUF_POOL region. Entries change under the API lock;
// workers read them without it.
#pragma once

#include <cstdint>

namespace zumet::vorn::network {

// Flags of a region.
inline constexpr uint16_t QX_MR_META_RX = 0x1;      // receive meta blocks ("META_RX")
inline constexpr uint16_t QX_MR_META_TX = 0x2;      // meta blocks of the send side
inline constexpr uint16_t QX_MR_RAW_RX = 0x4;       // raw receive buffers
inline constexpr uint16_t QX_MR_REMOTE_READ = 0x8;  // registered for remote reads
inline constexpr uint16_t QX_MR_BUF_POOL = 0x10;    // the pool of the buffer domains
inline constexpr uint16_t QX_MR_ON_DEMAND = 0x20;   // registered on demand in pieces of 4 GiB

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

}  // namespace zumet::vorn::network
