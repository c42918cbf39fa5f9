// libibverbs' table and the once-per-process choice of a table; see verbs_ops.h.
#include "network/transport/rdma/verbs/verbs_ops.h"

#include <atomic>
#include <cstdlib>

#include "network/transport/net_log.h"

namespace zumet::vorn::network {

namespace {

// Several libibverbs calls are inline functions or macros over versioned symbols; these
// captureless lambdas give them addresses.
const VerbsOps kLibibverbsOps = {
    .provider = "libibverbs",
    .sysfs_root = "/sys/class/infiniband",
    .get_device_list = [](int* num_devices) { return ibv_get_device_list(num_devices); },
    .free_device_list = &ibv_free_device_list,
    .get_device_name = &ibv_get_device_name,
    .open_device = &ibv_open_device,
    .close_device = &ibv_close_device,
    .query_device = &ibv_query_device,
    .query_port = [](ibv_context* context, uint8_t port,
                     ibv_port_attr* attr) { return ibv_query_port(context, port, attr); },
    .query_gid = &ibv_query_gid,
    .get_async_event = &ibv_get_async_event,
    .ack_async_event = &ibv_ack_async_event,
    .alloc_pd = &ibv_alloc_pd,
    .dealloc_pd = &ibv_dealloc_pd,
    .reg_mr = [](ibv_pd* pd, void* addr, size_t length,
                 int access) { return ibv_reg_mr(pd, addr, length, access); },
    .dereg_mr = &ibv_dereg_mr,
    .create_cq = &ibv_create_cq,
    .destroy_cq = &ibv_destroy_cq,
    .poll_cq = [](ibv_cq* cq, int num_entries,
                  ibv_wc* wc) { return ibv_poll_cq(cq, num_entries, wc); },
    .create_qp = &ibv_create_qp,
    .modify_qp = &ibv_modify_qp,
    .query_qp = &ibv_query_qp,
    .destroy_qp = &ibv_destroy_qp,
    .post_send = [](ibv_qp* qp, ibv_send_wr* wr,
                    ibv_send_wr** bad_wr) { return ibv_post_send(qp, wr, bad_wr); },
    .post_recv = [](ibv_qp* qp, ibv_recv_wr* wr,
                    ibv_recv_wr** bad_wr) { return ibv_post_recv(qp, wr, bad_wr); },
    .open_xrcd = [](ibv_context* context,
                    ibv_xrcd_init_attr* attr) { return ibv_open_xrcd(context, attr); },
    .close_xrcd = [](ibv_xrcd* xrcd) { return ibv_close_xrcd(xrcd); },
    .create_qp_ex = [](ibv_context* context,
                       ibv_qp_init_attr_ex* attr) { return ibv_create_qp_ex(context, attr); },
    .create_srq_ex = [](ibv_context* context,
                        ibv_srq_init_attr_ex* attr) { return ibv_create_srq_ex(context, attr); },
    .destroy_srq = &ibv_destroy_srq,
    .get_srq_num = [](ibv_srq* srq, uint32_t* srq_num) { return ibv_get_srq_num(srq, srq_num); },
    .post_srq_recv = [](ibv_srq* srq, ibv_recv_wr* wr,
                        ibv_recv_wr** bad_wr) { return ibv_post_srq_recv(srq, wr, bad_wr); },
};

// Null until a program installs a provider; qx_verbs_choose reads it only when libibverbs lists no
// device and a directory is given.
std::atomic<qx_soft_verbs_open_t> g_soft_open{nullptr};
// Null means no override. The pointer is kept, not copied, so the table must outlive every use of
// it.
std::atomic<const VerbsOps*> g_override{nullptr};

// A failed listing (NULL) counts as no device, so the choice can still fall to the software
// provider.
bool LibibverbsHasDevice() {
    int num_devices = 0;
    ibv_device** list = ibv_get_device_list(&num_devices);
    if (list == nullptr) {
        return false;
    }
    // The count was already copied into num_devices, so freeing the list first does not affect the
    // result.
    ibv_free_device_list(list);
    return num_devices > 0;
}

}  // namespace

const VerbsOps* qx_libibverbs_ops() {
    return &kLibibverbsOps;
}

// The release store pairs with the acquire load in qx_verbs_choose. Call this before the first
// qx_verbs() that finds no override: that call fixes the choice, and a provider installed later is
// not consulted by it.
void qx_verbs_install_soft_provider(qx_soft_verbs_open_t open) {
    g_soft_open.store(open, std::memory_order_release);
}

// Hardware wins even when soft_dir is set. The result is never null, and nothing is cached here:
// each call lists the devices again.
const VerbsOps* qx_verbs_choose(const char* soft_dir) {
    if (LibibverbsHasDevice()) {
        QX_LOG(QX_LOG_INFO, "verbs: libibverbs lists RDMA devices, using them.\n");
        return &kLibibverbsOps;
    }
    // An unset variable (NULL) and an empty one both mean that no software fabric is wanted.
    if (soft_dir != nullptr && soft_dir[0] != '\0') {
        const qx_soft_verbs_open_t open = g_soft_open.load(std::memory_order_acquire);
        if (open == nullptr) {
            QX_LOG(QX_LOG_WARNING,
                   "verbs: VORN_SOFTVERBS_DIR is set but this program has no software "
                   "provider.\n");
        } else if (const VerbsOps* soft = open(soft_dir); soft != nullptr) {
            // If open returns NULL instead, control falls through to the libibverbs table below.
            QX_LOG(QX_LOG_INFO, "verbs: no RDMA device, using the software provider on %s.\n",
                   soft_dir);
            return soft;
        }
    }
    QX_LOG(QX_LOG_INFO, "verbs: no RDMA device and no software fabric.\n");
    return &kLibibverbsOps;
}

// The override is checked on every call, so it takes effect even after the choice below is made,
// and clearing it brings that choice back.
const VerbsOps* qx_verbs() {
    if (const VerbsOps* ops = g_override.load(std::memory_order_acquire); ops != nullptr) {
        return ops;
    }
    // Initialised once, by the first call that gets past the override; concurrent first callers
    // wait for it. Later changes to the environment have no effect.
    static const VerbsOps* const chosen = qx_verbs_choose(std::getenv("VORN_SOFTVERBS_DIR"));
    return chosen;
}

// Returns the previous override, or null if there was none, so a caller can restore it afterwards;
// passing null removes the override. Code that already holds a table pointer from qx_verbs() keeps
// using that table.
const VerbsOps* qx_verbs_override(const VerbsOps* ops) {
    return g_override.exchange(ops, std::memory_order_acq_rel);
}

}  // namespace zumet::vorn::network
