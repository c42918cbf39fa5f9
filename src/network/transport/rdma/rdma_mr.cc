// Registration of memory regions with the RDMA devices, whole or in 4 GiB pieces on demand, and
// the lookups that turn a send's buffers into keys and scatter-gather entries; see rdma_mr.h.
#include "network/transport/rdma/rdma_mr.h"

#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "network/transport/connection.h"
#include "network/transport/context.h"
#include "network/transport/memory_region.h"
#include "network/transport/net_log.h"
#include "network/transport/rdma/rdma_device.h"
#include "network/transport/rdma/verbs/verbs_ops.h"

namespace zumet::vorn::network {

namespace {

// Selects the offset of an address inside its 4 GiB window; the complement selects the window's
// base. For 0x1C0000000 these are 0xC0000000 and 0x100000000.
constexpr uint64_t kLowMask = QX_RDMA_PIECE_BYTES - 1;
constexpr uint32_t kMaxPiecesPerMessage = 0xFF;  // the MR message's 8-bit count

// Wall-clock time, used here only for the durations in the log. The seconds are widened to 64 bits
// before the multiplication so that it cannot overflow a narrower type.
uint64_t NowUs() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

uint64_t StartOf(const qx_mr_t* mr) {
    return reinterpret_cast<uintptr_t>(mr->addr);
}

bool OnDemand(const qx_mr_t* mr) {
    return (mr->flags & QX_MR_ON_DEMAND) != 0;
}

// The device's protection domain for transport `type`, or NULL when the transport did not open
// the device.
ibv_pd* PdOf(const qx_dev_t& dev, int type) {
    // Callers take NULL as "skip this device", not as an error, so one region can be registered on
    // the devices that a transport opened and pass over the rest.
    const auto* rdma_dev = static_cast<const qx_rdma_dev_t*>(dev.transport_dev[type]);
    return dev.type == 0 && rdma_dev != nullptr ? rdma_dev->pd : nullptr;
}

// Registers [addr, addr + len) into `piece`: true, or false (logged) when the device refuses.
bool RegisterPiece(ibv_pd* pd, uint64_t addr, uint64_t len, int access, qx_rdma_piece_t* piece) {
    ibv_mr* handle = qx_verbs()->reg_mr(pd, reinterpret_cast<void*>(addr), len, access);
    if (handle == nullptr) {
        QX_LOG(QX_LOG_ERROR, "ibv_reg_mr failed: addr=0x%lx len=%lu, flags %d errno %d.\n",
               static_cast<unsigned long>(addr), static_cast<unsigned long>(len), access, errno);
        return false;
    }
    // Plain stores are enough for the keys as long as the handle comes last: moving the handle up
    // would let a worker see a registered piece with stale keys.
    piece->lkey = handle->lkey;
    piece->rkey = handle->rkey;
    piece->mr.store(handle, std::memory_order_release);  // publishes the keys
    return true;
}

// The range of on-demand piece `k`: from the start (piece 0) or its 4 GiB boundary, up to the
// next boundary or the region's end.
void PieceRange(const qx_mr_t* mr, uint32_t k, uint64_t* addr, uint64_t* len) {
    // A 6 GiB region at 0x1C0000000 ends at 0x340000000 and has three pieces: 1 GiB up to
    // 0x200000000, a full 4 GiB window, then 1 GiB from 0x300000000. `k` must be below the piece
    // count, or the length would wrap.
    const uint64_t start = StartOf(mr);
    const uint64_t end = start + mr->len;
    const uint64_t begin = k == 0 ? start : (start & ~kLowMask) + uint64_t{k} * QX_RDMA_PIECE_BYTES;
    const uint64_t window_end = (begin & ~kLowMask) + QX_RDMA_PIECE_BYTES;
    *addr = begin;
    *len = (window_end < end ? window_end : end) - begin;
}

// Makes the table of `type` and, for a region that is not on demand, registers it whole.
int RegisterTable(qx_ctx_t* ctx, qx_mr_t* mr, int type) {
    // Zeroed memory makes every device start with count 0 and no pieces, a state that
    // rdma_dereg_mr can already take apart. The table comes from calloc and the piece arrays from
    // new[], so each needs its own way of freeing.
    auto* table = static_cast<qx_rdma_mr_t*>(
        std::calloc(1, sizeof(qx_rdma_mr_t) + ctx->dev_num * sizeof(qx_rdma_mr_dev_t)));
    if (table == nullptr) {
        QX_LOG(QX_LOG_ERROR, "failed to allocate rdma mr, errno %d.\n", errno);
        return QX_E_NO_MEM;
    }
    // The table remembers the device count it was sized for; later walks and index checks use this
    // copy.
    table->dev_num = ctx->dev_num;
    // Attached before it is filled, because the error paths below call rdma_dereg_mr, which finds
    // the table through the entry.
    mr->reg[type] = table;
    const uint32_t count = qx_rdma_mr_piece_count(mr);
    const int access = qx_rdma_mr_access(mr->flags);
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        ibv_pd* pd = PdOf(ctx->devs[i], type);
        if (pd == nullptr) {
            // The device keeps a null piece array: get_sub_mr answers QX_E_NO_MR for it and
            // rdma_dereg_mr finds nothing to release.
            continue;
        }
        qx_rdma_mr_dev_t& dev = table->devs[i];
        // The trailing parentheses value-initialize the array, so each handle starts NULL, meaning
        // not registered.
        dev.pieces = new (std::nothrow) qx_rdma_piece_t[count]();
        if (dev.pieces == nullptr) {
            QX_LOG(QX_LOG_ERROR, "failed to allocate rdma mr, errno %d.\n", ENOMEM);
            rdma_dereg_mr(ctx, mr, type);
            return QX_E_NO_MEM;
        }
        // Set only once the array exists, so that the cleanup loop never indexes a null pointer.
        dev.count = count;
        // The pieces stay empty here; RegisterSubMr fills them one index at a time.
        if (OnDemand(mr)) {
            continue;
        }
        const uint64_t began = NowUs();
        // A failure on one device also undoes the devices before it and clears the entry's table
        // pointer, so the next rdma_reg_mr starts from nothing.
        if (!RegisterPiece(pd, StartOf(mr), mr->len, access, &dev.pieces[0])) {
            rdma_dereg_mr(ctx, mr, type);
            return QX_E_REG_MR;
        }
        QX_LOG(QX_LOG_INFO, "Register mr id %d for range <0x%lx %llu> cost %llu us.\n", mr->id,
               static_cast<unsigned long>(StartOf(mr)), static_cast<unsigned long long>(mr->len),
               static_cast<unsigned long long>(NowUs() - began));
    }
    return 0;
}

// rdma_reg_sub_mr: registers on-demand piece `mr->piece` with every device that lacks it.
int RegisterSubMr(qx_ctx_t* ctx, qx_mr_t* mr, int type) {
    auto* table = static_cast<qx_rdma_mr_t*>(mr->reg[type]);
    // The piece to register travels in the entry itself, so the caller has to set mr->piece before
    // calling rdma_reg_mr.
    const uint32_t k = mr->piece;
    const uint32_t count = qx_rdma_mr_piece_count(mr);
    // Protects both the array index and PieceRange, whose length calculation assumes a piece
    // inside the region.
    if (k >= count) {
        QX_LOG(QX_LOG_ERROR,
               "rdma register sub mr failed, current sub mr id %d, total sub mr cnt %d.\n", k,
               count);
        return QX_E_REG_MR;
    }
    uint64_t addr = 0;
    uint64_t len = 0;
    PieceRange(mr, k, &addr, &len);
    for (uint32_t i = 0; i < table->dev_num; ++i) {
        qx_rdma_mr_dev_t& dev = table->devs[i];
        ibv_pd* pd = PdOf(ctx->devs[i], type);
        // A piece that already has a handle is passed over, which makes a repeated request
        // harmless: a second request for the same piece registers nothing twice.
        if (pd == nullptr || dev.pieces == nullptr ||
            dev.pieces[k].mr.load(std::memory_order_acquire) != nullptr) {
            continue;
        }
        const uint64_t began = NowUs();
        // Local reads need no access flag in verbs, so remote read alone also lets the device send
        // from this memory.
        if (!RegisterPiece(pd, addr, len, IBV_ACCESS_REMOTE_READ, &dev.pieces[k])) {
            // Devices handled earlier in the loop keep their registration. A later call skips them
            // and tries again at the one that failed.
            return QX_E_REG_MR;
        }
        QX_LOG(QX_LOG_INFO,
               "ondemand mr id %d register sub mr idx %d for range <0x%lx %llu> cost %llu us.\n",
               mr->id, k, static_cast<unsigned long>(addr), static_cast<unsigned long long>(len),
               static_cast<unsigned long long>(NowUs() - began));
    }
    return 0;
}

const qx_rdma_mr_t* TableOf(const qx_mr_t* mr, int type) {
    // The bounds test comes before the array access, so callers may pass a transport type without
    // a table slot and simply get NULL.
    return type >= 0 && type < QX_RDMA_MR_TYPES ? static_cast<const qx_rdma_mr_t*>(mr->reg[type])
                                                : nullptr;
}

}  // namespace

// The tests add up instead of excluding each other: a pool entry ends with local write, remote
// write and remote read.
int qx_rdma_mr_access(uint16_t flags) {
    int access = 0;
    if ((flags & (QX_MR_META_RX | QX_MR_RAW_RX | QX_MR_BUF_POOL)) != 0) {
        access |= IBV_ACCESS_LOCAL_WRITE;
    }
    if ((flags & QX_MR_REMOTE_READ) != 0) {
        access |= IBV_ACCESS_REMOTE_READ;
    }
    // Verbs accepts remote write only together with local write, which the first test has already
    // set for a pool entry.
    if ((flags & QX_MR_BUF_POOL) != 0) {
        access |= IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
    }
    return access;
}

uint32_t qx_rdma_mr_piece_count(const qx_mr_t* mr) {
    // An empty region is settled here because `len - 1` below would wrap.
    if (!OnDemand(mr) || mr->len == 0) {
        return 1;
    }
    // Start offset plus len - 1 is the last byte's distance from the first window's base, and the
    // shift turns it into a window index. An 8 KiB region at offset 0xFFFFF000 reaches
    // 0x100000FFF, so it has 2 pieces; with 4 KiB it stops at 0xFFFFFFFF and has 1.
    return static_cast<uint32_t>(((StartOf(mr) & kLowMask) + mr->len - 1) >> QX_RDMA_PIECE_SHIFT) +
           1;
}

// The first call for a type builds the table. Later calls register one more piece of an on-demand
// entry, or do nothing for an entry that was registered whole.
int rdma_reg_mr(qx_ctx_t* ctx, qx_mr_t* mr, int type) {
    if (type != 0 && type != 1) {
        QX_LOG(QX_LOG_WARNING, "don't support to create rdma mr for transport %d.\n", type);
        return QX_E_TRANSPORT;
    }
    if (mr->reg[type] == nullptr) {
        return RegisterTable(ctx, mr, type);
    }
    return OnDemand(mr) ? RegisterSubMr(ctx, mr, type) : 0;
}

// Works on a complete table, on one abandoned halfway by RegisterTable, and on a type without a
// table, where it returns at once.
void rdma_dereg_mr(qx_ctx_t*, qx_mr_t* mr, int type) {
    auto* table = const_cast<qx_rdma_mr_t*>(TableOf(mr, type));
    if (table == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < table->dev_num; ++i) {
        qx_rdma_mr_dev_t& dev = table->devs[i];
        for (uint32_t k = 0; k < dev.count; ++k) {
            // Swapping in NULL takes the handle out of the table in the same step, so no second
            // pass can deregister it again.
            ibv_mr* handle = dev.pieces[k].mr.exchange(nullptr, std::memory_order_acq_rel);
            if (handle == nullptr) {
                continue;
            }
            // A refusal is only logged: the walk goes on and the table is freed regardless, since
            // the function has no result to report it with.
            if (const int ret = qx_verbs()->dereg_mr(handle); ret != 0) {
                QX_LOG(QX_LOG_WARNING, "Failed to dereg mr, i %d, ret %d, errno %d\n", i, ret,
                       errno);
            }
        }
        delete[] dev.pieces;
    }
    std::free(table);
    // The empty slot is what makes a later rdma_reg_mr build a new table.
    mr->reg[type] = nullptr;
}

qx_mr_t* get_mr_by_range(qx_ctx_t* ctx, uint64_t addr, uint64_t len) {
    // Workers walk the table without the API lock while its holder fills and frees entries: the
    // words are read as the region table publishes them (qx_mr_lookup's order).
    const uint32_t end = std::atomic_ref(ctx->mr_end).load(std::memory_order_acquire);
    for (uint32_t i = 0; i < end; ++i) {
        qx_mr_t* mr = &ctx->mrs[i];
        // The address is loaded first and with acquire, so the relaxed load of the length after it
        // cannot move ahead. A null address or zero length marks an entry that cannot match.
        const void* at = std::atomic_ref(mr->addr).load(std::memory_order_acquire);
        const uint64_t mr_len = std::atomic_ref(mr->len).load(std::memory_order_relaxed);
        const uint64_t start = reinterpret_cast<uintptr_t>(at);
        // Compares by subtraction because addr + len could overflow; testing len <= mr_len first
        // keeps mr_len - len from wrapping. In a region of 0x3000 bytes at 0x1000, a range of
        // 0x2000 at 0x2000 fits exactly and one byte more does not.
        if (at != nullptr && mr_len != 0 && addr >= start && len <= mr_len &&
            addr - start <= mr_len - len) {
            return mr;
        }
    }
    return nullptr;
}

int get_sub_mr(qx_ctx_t* ctx, uint64_t addr, uint64_t len, uint8_t dev_idx, int type,
               qx_rdma_piece_t** piece) {
    qx_mr_t* mr = get_mr_by_range(ctx, addr, len);
    if (mr == nullptr) {
        QX_LOG(QX_LOG_ERROR, "No MR for range <0x%lx %d>, type %d.\n",
               static_cast<unsigned long>(addr), static_cast<int>(len), type);
        return QX_E_NO_MR;
    }
    const qx_rdma_mr_t* table = TableOf(mr, type);
    // Also rejects a device index beyond the table and a device that the transport did not open,
    // both with the same code as an unknown address.
    if (table == nullptr || dev_idx >= table->dev_num || table->devs[dev_idx].pieces == nullptr) {
        QX_LOG(QX_LOG_ERROR, "No rdma MR for range <0x%lx %d>, type %d.\n",
               static_cast<unsigned long>(addr), static_cast<int>(len), type);
        return QX_E_NO_MR;
    }
    qx_rdma_piece_t* pieces = table->devs[dev_idx].pieces;
    if (!OnDemand(mr)) {
        *piece = &pieces[0];
        return 1;
    }
    // An empty range counts as its first byte.
    const uint64_t last_byte = addr + (len != 0 ? len - 1 : 0);
    // Piece indexes are differences of upper address bits, matching PieceRange. For a region
    // starting at 0x1C0000000, 0x2000 bytes at 0x2FFFFF000 end at 0x300000FFF, so first is 1, last
    // is 2 and the count is 2.
    const uint64_t start_window = StartOf(mr) >> QX_RDMA_PIECE_SHIFT;
    const auto first = static_cast<uint32_t>((addr >> QX_RDMA_PIECE_SHIFT) - start_window);
    const auto last = static_cast<uint32_t>((last_byte >> QX_RDMA_PIECE_SHIFT) - start_window);
    const uint32_t count = last - first + 1;
    // The acquire loads must come before any use of the keys, which callers read through *piece.
    // For a range of one or two pieces the two ends are all there is to test.
    if (pieces[first].mr.load(std::memory_order_acquire) != nullptr &&
        pieces[last].mr.load(std::memory_order_acquire) != nullptr) {
        *piece = &pieces[first];
        return static_cast<int>(count);
    }
    QX_LOG(QX_LOG_INFO,
           "ondemand mr id %d need register for range <0x%lx %d>, start_idx %d, end_idx %d type "
           "%d.\n",
           mr->id, static_cast<unsigned long>(addr), static_cast<int>(len), first, last, type);
    // The lookup itself registers nothing: it passes on the first index and the count, then
    // returns a code that the caller can tell from a missing region.
    qx_internal_mr_msg_notify(
        ctx, mr, static_cast<uint8_t>(type), static_cast<uint16_t>(first),
        static_cast<uint8_t>(count < kMaxPiecesPerMessage ? count : kMaxPiecesPerMessage));
    return QX_E_MR_PENDING;
}

uint32_t get_mr_key_by_range(qx_ctx_t* ctx, uint64_t addr, uint64_t len, uint8_t dev_idx, int type,
                             int remote) {
    qx_rdma_piece_t* piece = nullptr;
    // Errors and ranges over several pieces both become 0, as one key cannot cover them. A piece
    // that is not registered yet has still been requested by this call, so a later attempt can
    // succeed.
    if (get_sub_mr(ctx, addr, len, dev_idx, type, &piece) != 1) {
        return 0;
    }
    return remote != 0 ? piece->rkey : piece->lkey;
}

int get_sgl_from_iovs(qx_ctx_t* ctx, ibv_sge* sge, const iovec* iovs, int count, uint8_t dev_idx,
                      int type, int remote) {
    int written = 0;
    for (int i = 0; i < count; ++i) {
        const auto base = reinterpret_cast<uintptr_t>(iovs[i].iov_base);
        const uint64_t len = iovs[i].iov_len;
        qx_rdma_piece_t* piece = nullptr;
        const int pieces = get_sub_mr(ctx, base, len, dev_idx, type, &piece);
        // Stops at the first failure. Entries for earlier iovecs may already be in `sge`, but
        // their number is not reported, so the caller must not use them.
        if (pieces < 0) {
            return pieces;
        }
        // With at most two entries per iovec the output stays within the promised 2 x count.
        if (pieces > 2) {
            return QX_E_SGE_MAP;
        }
        const uint32_t key = remote != 0 ? piece[0].rkey : piece[0].lkey;
        if (pieces == 1) {
            sge[written++] = ibv_sge{base, static_cast<uint32_t>(len), key};
            continue;
        }
        // Splits at the window boundary, since each piece has its own key. For 0x2000 bytes at
        // 0x2FFFFF000 the boundary is 0x300000000: 0x1000 bytes go out under piece[0] and the
        // remaining 0x1000 under piece[1], its neighbour in the array.
        const uint64_t boundary = (base & ~kLowMask) + QX_RDMA_PIECE_BYTES;
        const uint64_t head = boundary - base;
        sge[written++] = ibv_sge{base, static_cast<uint32_t>(head), key};
        sge[written++] = ibv_sge{boundary, static_cast<uint32_t>(len - head),
                                 remote != 0 ? piece[1].rkey : piece[1].lkey};
    }
    return written;
}

}  // namespace zumet::vorn::network
