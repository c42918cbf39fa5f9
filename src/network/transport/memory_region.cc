// RegisterMem, UnRegisterMem, RegisterMems, UnRegisterMems and the carving of receive work
// requests; see memory_region.h.
//
// A registration takes the lowest free entry, lets every transport of the context register the
// range (reg_mr), then carves WRs when it is a receive region and builds the buffer pool when it
// is the pool region, and finally runs the REG_MR hooks. Unregistration runs the DEREG_MR hooks
// (which may keep the region), every transport's dereg_mr, empties the shared WR pools when the
// region held receive WRs or the pool, releases the buffer pool, and frees the entry.
#include "network/transport/memory_region.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "network/transport/api_lock.h"
#include "network/transport/buf.h"
#include "network/transport/context.h"
#include "network/transport/hooks.h"
#include "network/transport/net_log.h"
#include "network/transport/wr_pool.h"

namespace zumet::vorn::network {

namespace {

constexpr unsigned kRegionsOfSplit = 3;

void LogRegion(const char* func, const qx_mr_t* mr) {
    if (qx_log_enabled(QX_LOG_INFO)) {
        NetLogRedirect(func, __FILE__, __LINE__, QX_LOG_INFO,
                       "mr_id=%d start_addr=0x%lx len=%lu flags=0x%x.\n", mr->id,
                       reinterpret_cast<unsigned long>(mr->addr),
                       static_cast<unsigned long>(mr->len), mr->flags);
    }
}

// Workers walk the table without the API lock (qx_mr_lookup) while its holder fills and frees
// entries: an entry's range is withdrawn first when it is freed and published last when it is
// filled, and the walked length moves with it, so a walker sees a free entry or a range the entry
// covered. The other fields matter only to users of a region they know to be registered.
void SetEnd(qx_ctx_t* ctx, uint32_t end) {
    std::atomic_ref(ctx->mr_end).store(end, std::memory_order_release);
}

void ClearEntry(qx_ctx_t* ctx, qx_mr_t* mr) {
    std::atomic_ref(mr->addr).store(nullptr, std::memory_order_release);
    std::atomic_ref(mr->len).store(0, std::memory_order_relaxed);
    mr->used = 0;
    mr->flags = 0;
    mr->piece = 0;
    std::fill(std::begin(mr->reg), std::end(mr->reg), nullptr);
    uint32_t end = ctx->mr_end;
    while (end > 0 && ctx->mrs[end - 1].addr == nullptr) {
        --end;
    }
    SetEnd(ctx, end);
}

void FillEntry(qx_ctx_t* ctx, qx_mr_t* mr, void* addr, uint64_t len, uint16_t flags) {
    mr->used = 0;
    mr->flags = flags;
    std::atomic_ref(mr->len).store(len, std::memory_order_relaxed);
    std::atomic_ref(mr->addr).store(addr, std::memory_order_release);
    if (addr != nullptr && mr->id >= ctx->mr_end) {
        SetEnd(ctx, mr->id + 1u);
    }
}

// The first region with `flag` and at least `bytes` left after its carved part, or NULL.
qx_mr_t* RegionWithRoom(qx_ctx_t* ctx, uint16_t flag, uint32_t bytes) {
    for (uint32_t i = 0; i < ctx->mr_end; ++i) {
        qx_mr_t* mr = &ctx->mrs[i];
        if (mr->addr != nullptr && (mr->flags & flag) != 0 && mr->len - mr->used >= bytes) {
            return mr;
        }
    }
    return nullptr;
}

// create_wr_pool: carves WRs into every domain's shared pool, in domain order, while a meta and
// a raw region both have room, up to qx_wr_total_num records per domain.
void CreateWrPool(qx_ctx_t* ctx) {
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        qx_wr_pool_t* pool = ctx->wr_pools[d];
        qx_mr_t* meta = RegionWithRoom(ctx, QX_MR_META_RX, ctx->meta_block);
        qx_mr_t* raw = RegionWithRoom(ctx, QX_MR_RAW_RX, ctx->raw_len);
        const uint64_t total = qx_wr_total_num(ctx, d);
        for (uint64_t count = qx_wr_pool_count(pool);
             meta != nullptr && raw != nullptr && count < total; ++count) {
            char* block = static_cast<char*>(meta->addr) + meta->used;
            auto* wr = reinterpret_cast<qx_rx_wr_t*>(block + ctx->rx_wr_off);
            *wr = qx_rx_wr_t{};
            wr->meta = block;
            wr->raw = static_cast<char*>(raw->addr) + raw->used;
            wr->flags = static_cast<uint8_t>(d << 4);
            if (qx_ring_enqueue(pool->ring, wr) != 0) {
                QX_LOG(QX_LOG_ERROR, "shared wr poll is full(%d).\n",
                       static_cast<int>(qx_wr_pool_count(pool)));
                break;
            }
            meta->used += ctx->meta_block;
            raw->used += ctx->raw_len;
            if (meta->len - meta->used < ctx->meta_block) {
                meta = RegionWithRoom(ctx, QX_MR_META_RX, ctx->meta_block);
            }
            if (raw->len - raw->used < ctx->raw_len) {
                raw = RegionWithRoom(ctx, QX_MR_RAW_RX, ctx->raw_len);
            }
        }
        if (qx_wr_pool_count(pool) > 0) {
            QX_LOG(QX_LOG_INFO, "global wr num is %d, domain %d.\n",
                   static_cast<int>(qx_wr_pool_count(pool)), static_cast<int>(d));
        }
    }
}

// destroy_wr_pool: empties every domain's shared pool.
void DestroyWrPool(qx_ctx_t* ctx) {
    void* discard[QX_WR_BURST];
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        while (qx_ring_dequeue_burst(ctx->wr_pools[d]->ring, discard, QX_WR_BURST) > 0) {
        }
        QX_LOG(QX_LOG_INFO, "clear global wr pool, domain %d.\n", static_cast<int>(d));
    }
}

void DeregisterWithTransports(qx_ctx_t* ctx, qx_mr_t* mr) {
    for (int type = 0; type < QX_TRANSPORT_TYPE_NUM; ++type) {
        const qx_transport_t* transport = ctx->transports[type];
        if (transport != nullptr && transport->dereg_mr != nullptr) {
            transport->dereg_mr(ctx, mr);
        }
    }
}

// Unregistration of a registered entry (the DEREG_MR hooks may keep it).
void Unregister(qx_ctx_t* ctx, qx_mr_t* mr) {
    if (qx_hook_run(QX_HOOK_DEREG_MR, ctx, mr) != QX_HOOK_CONTINUE) {
        return;
    }
    DeregisterWithTransports(ctx, mr);
    // Receive WRs point into the meta and raw regions: none may stay in a pool once either goes.
    if ((mr->flags & (QX_MR_META_RX | QX_MR_RAW_RX | QX_MR_BUF_POOL)) != 0) {
        DestroyWrPool(ctx);
    }
    if ((mr->flags & QX_MR_BUF_POOL) != 0) {
        qx_buf_uninit();
    }
    LogRegion("unregister_mem_internal", mr);
    ClearEntry(ctx, mr);
}

// register_mem: the filled entry `mr` is registered with the transports and put to use. The
// region's id, or a failure (the entry is then free again, except when the buffer pool failed).
int RegisterEntry(qx_ctx_t* ctx, qx_mr_t* mr) {
    if (mr->addr == nullptr || mr->len < QX_MR_MIN_LEN) {
        QX_LOG(QX_LOG_ERROR, "Invalid argument: addr 0x%lx len %d, mr minimum is %d.\n",
               reinterpret_cast<unsigned long>(mr->addr), static_cast<int>(mr->len),
               static_cast<int>(QX_MR_MIN_LEN));
        ClearEntry(ctx, mr);
        return QX_E_REG_MR;
    }
    for (int type = 0; type < QX_TRANSPORT_TYPE_NUM; ++type) {
        const qx_transport_t* transport = ctx->transports[type];
        if (transport == nullptr || transport->reg_mr == nullptr) {
            continue;
        }
        if (transport->reg_mr(ctx, mr) != 0) {
            QX_LOG(QX_LOG_ERROR, "Not initialized, or transport is NULL ");
            DeregisterWithTransports(ctx, mr);
            ClearEntry(ctx, mr);
            return QX_E_REG_MR;
        }
    }
    if ((mr->flags & (QX_MR_META_RX | QX_MR_RAW_RX)) != 0) {
        CreateWrPool(ctx);
    }
    if ((mr->flags & QX_MR_BUF_POOL) != 0) {
        const int rc = qx_buf_init(mr);
        if (rc != 0) {
            QX_LOG(QX_LOG_ERROR,
                   "Buf init failed, mr_id=%d start_addr=0x%lx len=%lu flags=0x%x errno %d.\n",
                   mr->id, reinterpret_cast<unsigned long>(mr->addr),
                   static_cast<unsigned long>(mr->len), mr->flags, rc);
            return rc;
        }
    }
    LogRegion("register_mem_internal", mr);
    const int32_t rc = qx_hook_run(QX_HOOK_REG_MR, ctx, mr);
    return rc == QX_HOOK_CONTINUE ? mr->id : rc;
}

}  // namespace

qx_mr_t* qx_mr_lookup(qx_ctx_t* ctx, const void* addr) {
    const auto* at = static_cast<const char*>(addr);
    const uint32_t end = std::atomic_ref(ctx->mr_end).load(std::memory_order_acquire);
    for (uint32_t i = 0; i < end; ++i) {
        qx_mr_t* mr = &ctx->mrs[i];
        const auto* start =
            static_cast<const char*>(std::atomic_ref(mr->addr).load(std::memory_order_acquire));
        if (start != nullptr && at >= start &&
            static_cast<uint64_t>(at - start) <
                std::atomic_ref(mr->len).load(std::memory_order_relaxed)) {
            return mr;
        }
    }
    return nullptr;
}

int register_mem_internal(void* addr, uint64_t len, int flags) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr) {
        QX_LOG(QX_LOG_ERROR, "QX context not initialized or already exit.\n");
        return QX_E_NOT_INIT;
    }
    uint32_t idx = 0;
    while (idx < ctx->max_mr_num && ctx->mrs[idx].addr != nullptr) {
        ++idx;
    }
    if (idx == ctx->max_mr_num) {
        QX_LOG(QX_LOG_ERROR, "Too many MR registered, idx %d, max num %d.\n", static_cast<int>(idx),
               static_cast<int>(ctx->max_mr_num));
        return QX_E_TOO_MANY_MR;
    }
    qx_mr_t* mr = &ctx->mrs[idx];
    FillEntry(ctx, mr, addr, len, static_cast<uint16_t>(flags));
    return RegisterEntry(ctx, mr);
}

int unregister_mem_internal(int id) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr) {
        QX_LOG(QX_LOG_ERROR, "QX context not initialized or already exit.\n");
        return 0;
    }
    if (id < 0 || static_cast<uint32_t>(id) >= ctx->max_mr_num) {
        QX_LOG(QX_LOG_WARNING, "MR(%d) doesn't exists, max num.\n", id);
        return 0;
    }
    qx_mr_t* mr = &ctx->mrs[id];
    if (mr->addr == nullptr) {
        QX_LOG(QX_LOG_WARNING, "MR(%d) is an empty MR.\n", id);
        return 0;
    }
    Unregister(ctx, mr);
    return 0;
}

int register_mems_internal(void* addr, uint64_t size) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr) {
        QX_LOG(QX_LOG_ERROR, "QX context not initialized or already exit.\n");
        return QX_E_NOT_INIT;
    }
    uint64_t total = 0;
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        total += qx_wr_total_num(ctx, d);
    }
    const uint64_t meta = uint64_t{ctx->meta_block} * total;
    const uint64_t raw = uint64_t{ctx->raw_len} * total;
    if (size <= meta + raw) {
        QX_LOG(QX_LOG_ERROR,
               "Register memory failed cause of memory size(%lu) less than raw and meta(%lu).\n",
               static_cast<unsigned long>(size), static_cast<unsigned long>(meta + raw));
        return QX_E_NOT_INIT;
    }
    uint32_t k = 0;
    while (k + kRegionsOfSplit <= ctx->max_mr_num &&
           (ctx->mrs[k].addr != nullptr || ctx->mrs[k + 1].addr != nullptr ||
            ctx->mrs[k + 2].addr != nullptr)) {
        ++k;
    }
    if (k + kRegionsOfSplit > ctx->max_mr_num) {
        QX_LOG(QX_LOG_ERROR, "Too many MR registered,num %d, max num %d.\n",
               static_cast<int>(kRegionsOfSplit), static_cast<int>(ctx->max_mr_num));
        return QX_E_TOO_MANY_MR;
    }
    char* base = static_cast<char*>(addr);
    const struct {
        void* addr;
        uint64_t len;
        uint16_t flags;
    } split[kRegionsOfSplit] = {
        {base, meta, QX_MR_META_RX | QX_MR_META_TX},
        {base + meta, raw, QX_MR_RAW_RX | QX_MR_REMOTE_READ},
        {base + meta + raw, size - meta - raw, QX_MR_BUF_POOL},
    };
    for (uint32_t i = 0; i < kRegionsOfSplit; ++i) {
        FillEntry(ctx, &ctx->mrs[k + i], split[i].addr, split[i].len, split[i].flags);
    }
    for (uint32_t i = 0; i < kRegionsOfSplit; ++i) {
        if (RegisterEntry(ctx, &ctx->mrs[k + i]) != static_cast<int>(k + i)) {
            for (uint32_t j = 0; j < kRegionsOfSplit; ++j) {
                qx_mr_t* mr = &ctx->mrs[k + j];
                if (j > i) {
                    ClearEntry(ctx, mr);  // filled, never registered
                } else if (mr->addr != nullptr) {
                    Unregister(ctx, mr);
                }
            }
            return QX_E_REG_MR;
        }
    }
    return static_cast<int>(k);
}

int unregister_mems_internal(int id) {
    for (int i = 0; i < static_cast<int>(kRegionsOfSplit); ++i) {
        unregister_mem_internal(id + i);
    }
    return 0;
}

void qx_unregister_all_mems(qx_ctx_t* ctx) {
    for (uint32_t i = ctx->mr_end; i > 0; --i) {
        if (ctx->mrs[i - 1].addr != nullptr) {
            Unregister(ctx, &ctx->mrs[i - 1]);
        }
    }
}

int RegisterMem(void* addr, unsigned long len, int flags) {
    return static_cast<int>(
        rpc_call(QX_RPC_REGISTER_MEM, [&] { return register_mem_internal(addr, len, flags); }));
}

int UnRegisterMem(int id) {
    return static_cast<int>(
        rpc_call(QX_RPC_UNREGISTER_MEM, [&] { return unregister_mem_internal(id); }));
}

int RegisterMems(void* addr, unsigned long size) {
    return static_cast<int>(
        rpc_call(QX_RPC_REGISTER_MEMS, [&] { return register_mems_internal(addr, size); }));
}

int UnRegisterMems(int id) {
    return static_cast<int>(
        rpc_call(QX_RPC_UNREGISTER_MEMS, [&] { return unregister_mems_internal(id); }));
}

}  // namespace zumet::vorn::network
