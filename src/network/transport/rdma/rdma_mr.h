// Memory registration of the RDMA transports and the key lookups of their data path.
//
// Every entry of the context's memory-region table (memory_region.h) gets, per RDMA transport
// type (RC index 0, XRC index 1), a registration table: per device record, its pieces. An entry
// that is not on demand has one piece per device, registered at RegisterMem with the access its
// flags ask for: local write for meta blocks, raw buffers and the buffer-domain pool, remote read
// for raw buffers and remotely readable regions, remote write and read for the buffer-domain
// pool (peers write into it with immediate data). An on-demand entry has one piece per 4 GiB
// window it touches (piece k covers the addresses whose upper 32 bits are those of its start plus
// k), registered for remote read only when a send first needs it: the send gets -1753 and the
// connection thread registers the missing pieces (qx_internal_mr_msg_notify, connection.h); the
// caller retries.
//
// Threads. Tables are made, filled and freed under the API lock or on the connection thread;
// workers look keys up without a lock. A piece is published by its handle: the keys are stored
// first and the handle last (release), and readers load the handle (acquire) before the keys, so
// a worker that sees a piece registered sees its keys.
#pragma once

#include <infiniband/verbs.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_mr_t;

inline constexpr int QX_RDMA_MR_TYPES = 2;  // RC, XRC
inline constexpr uint32_t QX_RDMA_PIECE_SHIFT = 32;
inline constexpr uint64_t QX_RDMA_PIECE_BYTES = 1ull << QX_RDMA_PIECE_SHIFT;

struct qx_rdma_piece_t {
    std::atomic<ibv_mr*> mr;  // NULL: not registered (yet)
    uint32_t lkey;
    uint32_t rkey;
};

struct qx_rdma_mr_dev_t {
    uint32_t count;  // pieces
    qx_rdma_piece_t* pieces;
};

// The registration table of one entry and transport type.
struct qx_rdma_mr_t {
    uint32_t dev_num;
    qx_rdma_mr_dev_t devs[];  // by device index
};

// The access flags of an entry's flags.
int qx_rdma_mr_access(uint16_t flags);
// Pieces of an entry: 1, or for an on-demand entry one per 4 GiB window it touches.
uint32_t qx_rdma_mr_piece_count(const qx_mr_t* mr);

// RegisterMem (type 0 RC, 1 XRC): makes the entry's table and registers its pieces with every
// device the transport opened; for an on-demand entry whose table exists, registers piece
// `mr->piece` where missing. 0, -1723 (other type), -1701 (no memory) or -1710 (registration; a
// failed first registration leaves nothing registered).
int rdma_reg_mr(qx_ctx_t* ctx, qx_mr_t* mr, int type);
// Deregisters every registered piece and frees the table of `type`.
void rdma_dereg_mr(qx_ctx_t* ctx, qx_mr_t* mr, int type);

// The first entry, in table order, whose range holds [addr, addr + len), or NULL.
qx_mr_t* get_mr_by_range(qx_ctx_t* ctx, uint64_t addr, uint64_t len);
// The pieces of device `dev_idx` that cover [addr, addr + len): the number of pieces (1 or more)
// with the first in *piece, -1708 (no region, no table) or -1753 (a piece is not registered yet:
// its registration was requested).
int get_sub_mr(qx_ctx_t* ctx, uint64_t addr, uint64_t len, uint8_t dev_idx, int type,
               qx_rdma_piece_t** piece);
// The local key (remote 0) or remote key (remote 1) of the one piece that covers the range; 0
// when there is none or the range needs two.
uint32_t get_mr_key_by_range(qx_ctx_t* ctx, uint64_t addr, uint64_t len, uint8_t dev_idx, int type,
                             int remote);
// Scatter-gather entries for `count` iovecs, with local keys (remote 0) or remote keys: the
// number of entries written (an iovec across a 4 GiB boundary gives two), or the negative code
// of the first iovec that cannot be mapped (-1708, -1753; -1752 across more than two pieces).
// `sge` has room for 2 x count entries.
int get_sgl_from_iovs(qx_ctx_t* ctx, ibv_sge* sge, const iovec* iovs, int count, uint8_t dev_idx,
                      int type, int remote);

}  // namespace zumet::vorn::network
