// RDMA devices as the RC and XRC transports share them: finding the device and GID index that
// carry a local address, opening the device and checking what it offers, reading queue-pair
// states. Every verbs call goes through qx_verbs() (verbs_ops.h), and the GID tables are read
// below its `sysfs_root`, which stands for "/sys/class/infiniband".
//
// Records. A device record (qx_dev_t, context.h) exists per local address of QxInit; each RDMA
// transport that runs keeps one qx_rdma_dev_t per device record (in its transport_dev slot),
// which holds the opened verbs context and protection domain from the transport's init_ctx to
// its clean_ctx. The device record's flags (QX_RDMA_DEV_*) say what the device's asynchronous
// events reported (async_event.h).
//
// Errors. Opening gives -1713 when the device cannot be found or opened, -1714 without a
// protection domain, -1700 when the port, the GID or the epoll registration of its
// asynchronous-event descriptor fails; the capability check -1744. Every failure is logged with
// the verbs result and errno, and what was taken is given back.
//
// Threads. Opening, the capability check, the clean-up and the update run at QxInit, at the
// teardown or on the connection thread; the GID lookup reads files only and may run anywhere.
#pragma once

#include <infiniband/verbs.h>

#include <atomic>
#include <cstdint>

#include "network/transport/context.h"

namespace zumet::vorn::network {

struct qx_ctx_t;

// Flags of a device record (qx_dev_t::flags).
inline constexpr uint32_t QX_RDMA_DEV_FATAL = 0x1;        // IBV_EVENT_DEVICE_FATAL
inline constexpr uint32_t QX_RDMA_DEV_GID_CHANGED = 0x2;  // IBV_EVENT_GID_CHANGE, until re-read
inline constexpr uint32_t QX_RDMA_DEV_CQ_ERROR = 0x4;     // IBV_EVENT_CQ_ERR

// The device record's flags, read and changed atomically (any thread).
inline uint32_t qx_dev_flags(const qx_dev_t* dev) {
    return std::atomic_ref<uint32_t>(const_cast<qx_dev_t*>(dev)->flags)
        .load(std::memory_order_acquire);
}
inline void qx_dev_set_flags(qx_dev_t* dev, uint32_t bits) {
    std::atomic_ref<uint32_t>(dev->flags).fetch_or(bits, std::memory_order_acq_rel);
}
inline void qx_dev_clear_flags(qx_dev_t* dev, uint32_t bits) {
    std::atomic_ref<uint32_t>(dev->flags).fetch_and(~bits, std::memory_order_acq_rel);
}

inline constexpr int QX_RDMA_GID_LEN = 16;
inline constexpr size_t QX_RDMA_SYSFS_PATH_MAX = 128;  // longest sysfs path built
inline constexpr size_t QX_RDMA_SYSFS_LINE_MAX = 1024;
inline constexpr int QX_RDMA_MIN_QP_WR = 4096;  // send and receive queue entries a device must take
inline constexpr char QX_RDMA_GID_TYPE_ROCE_V2[] = "RoCE v2";

// One device as one RDMA transport uses it (owner: that transport's context).
struct qx_rdma_dev_t {
    qx_dev_t* dev;     // the device record
    uint32_t port;     // verbs port number
    uint32_t gid_idx;  // GID index of the device record's address
    ibv_context* context;
    ibv_pd* pd;
    ibv_gid gid;          // the local GID
    uint16_t lid;         // the port's LID
    uint32_t active_mtu;  // ibv_mtu
    bool async_in_epoll;  // its asynchronous-event descriptor is in the connection thread's epoll
};

// ---- GID lookup (sysfs) ----

// GID `index` of `port` of device `name`: reads "<root>/<name>/ports/<port>/gids/<index>" (one
// line, its trailing newline removed) as an IPv6 address into `gid` (16 bytes). 0, or -1 for a
// missing or empty file, a text that is no address, or a path longer than 128 bytes.
int get_gid(const char* name, int port, int index, uint8_t* gid);
// The port and GID index of device `name` whose GID equals `addr` (16 bytes; an IPv4-mapped GID
// compares in the device record's form: the 4 IPv4 bytes, then 12 zero bytes) and whose GID type
// is exactly "RoCE v2". 0, or -1 when no GID qualifies.
int get_gid_idx_by_ip_addr(const char* name, uint32_t* port, uint32_t* gid_idx,
                           const uint8_t* addr);
// The first device of the device list that carries `addr` (as above): its name into `name`
// (QX_DEV_NAME_LEN bytes, zeroed by the caller; a name that would not fit with its terminator is
// refused), its port and GID index. 0, or -1 (no device list, no such device).
int get_ib_device_by_ip_addr(char* name, uint32_t* port, uint32_t* gid_idx, const uint8_t* addr);

// ---- Opening and closing ----

// Opens device `name` for `rdma_dev`, whose back pointer, port and GID index the caller has set:
// the verbs context, the active MTU (1024 when the port query fails), the protection domain, the
// LID and the GID, and the asynchronous-event descriptor in the connection thread's epoll of
// `ctx`. 0, -1713, -1714 or -1700; on a failure nothing stays open.
int qx_rdma_init_dev(qx_ctx_t* ctx, const char* name, qx_rdma_dev_t* rdma_dev);
// Whether the device offers what the context is configured for: 0, the failing result of
// ibv_query_device, or -1744 (with the line of wanted and offered values).
int qx_rdma_check_dev_cap(const qx_ctx_t* ctx, ibv_context* context);
// Gives back what qx_rdma_init_dev took: the protection domain, the epoll registration, the verbs
// context. NULL is ignored; a record cleaned twice is cleaned once.
void qx_rdma_clean_dev(qx_ctx_t* ctx, qx_rdma_dev_t* rdma_dev);
// Re-reads the port and GID index of the device record's address, then the port's LID and the
// GID, and clears the device's GID-changed flag (after a GID table change). 0 or -1.
int rdma_update_local_ibv_info(qx_rdma_dev_t* rdma_dev);

// The state of `qp` (an ibv_qp_state), or -1 for NULL or a failed query.
int query_qp_state(ibv_qp* qp);

}  // namespace zumet::vorn::network
