// VerbsOps: the one table through which the RDMA transports make every verbs call, so that the
// same transport code runs on an RDMA card (libibverbs) and, on machines without one, on the
// software provider of rdma/softverbs, which carries RC traffic between processes over Unix
// sockets and checks what a card checks.
//
// Slots. One per verbs call the transports make, with libibverbs' own signatures, meaning and
// error conventions, over the types of <infiniband/verbs.h>: calls that return a pointer give
// NULL and set errno; calls that return int give 0 or an errno value (poll_cq: the number of
// completions, negative on failure; get_async_event: 0 or -1 with errno). Objects made through
// one table are used only with that table. Data-path calls (poll_cq, post_send, post_recv) are
// thread-safe as libibverbs' are; nothing in the table blocks except get_async_event on a
// blocking descriptor and destroy_qp / destroy_cq while events of their object are unacknowledged.
// XRC: a domain (open_xrcd) opened with a file descriptor and O_CREAT is shared by every
// process of the host that opens the same file (device and inode), one without a descriptor is
// private; XRC receive QPs (create_qp_ex on the domain) place a SEND into the XRC SRQ that the
// send names (ibv_send_wr::qp_type.xrc.remote_srqn) only when the SRQ belongs to the same
// domain, completing on the SRQ's CQ with the receive QP's number. A device without the verbs
// extension fails open_xrcd, create_qp_ex and create_srq_ex with EOPNOTSUPP.
//
// `sysfs_root` is the directory that stands for "/sys/class/infiniband": the transports read
// each device's GID table ("<root>/<device>/ports/<port>/gids/<index>" and
// "<root>/<device>/ports/<port>/gid_attrs/types/<index>") below it.
//
// Choice. qx_verbs() chooses once per process, on its first call, and keeps the table for good:
//   1. libibverbs, when its device list holds at least one device;
//   2. else the software provider, when the environment variable VORN_SOFTVERBS_DIR names a
//      fabric directory that the provider accepts (the provider must have been installed with
//      qx_verbs_install_soft_provider, which softverbs::Install does);
//   3. else libibverbs without a device: the transports then fail to open a device (-1713).
// The choice is logged at info level. Any thread may call qx_verbs(); the tables are never freed.
#pragma once

#include <infiniband/verbs.h>

namespace zumet::vorn::network {

struct VerbsOps {
    const char* provider;    // "libibverbs" or "softverbs"
    const char* sysfs_root;  // stands for "/sys/class/infiniband"

    // ---- devices and contexts ----
    ibv_device** (*get_device_list)(int* num_devices);
    void (*free_device_list)(ibv_device** list);
    const char* (*get_device_name)(ibv_device* device);
    ibv_context* (*open_device)(ibv_device* device);
    int (*close_device)(ibv_context* context);
    int (*query_device)(ibv_context* context, ibv_device_attr* attr);
    int (*query_port)(ibv_context* context, uint8_t port, ibv_port_attr* attr);
    int (*query_gid)(ibv_context* context, uint8_t port, int index, ibv_gid* gid);
    // The context's asynchronous events; its descriptor is `context->async_fd`.
    int (*get_async_event)(ibv_context* context, ibv_async_event* event);
    void (*ack_async_event)(ibv_async_event* event);

    // ---- protection domains and memory ----
    ibv_pd* (*alloc_pd)(ibv_context* context);
    int (*dealloc_pd)(ibv_pd* pd);
    ibv_mr* (*reg_mr)(ibv_pd* pd, void* addr, size_t length, int access);
    int (*dereg_mr)(ibv_mr* mr);

    // ---- completion queues ----
    ibv_cq* (*create_cq)(ibv_context* context, int cqe, void* cq_context, ibv_comp_channel* channel,
                         int comp_vector);
    int (*destroy_cq)(ibv_cq* cq);
    int (*poll_cq)(ibv_cq* cq, int num_entries, ibv_wc* wc);

    // ---- queue pairs ----
    ibv_qp* (*create_qp)(ibv_pd* pd, ibv_qp_init_attr* attr);
    int (*modify_qp)(ibv_qp* qp, ibv_qp_attr* attr, int attr_mask);
    int (*query_qp)(ibv_qp* qp, ibv_qp_attr* attr, int attr_mask, ibv_qp_init_attr* init_attr);
    int (*destroy_qp)(ibv_qp* qp);
    int (*post_send)(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad_wr);
    int (*post_recv)(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad_wr);

    // ---- XRC domains, extended QPs and shared receive queues ----
    ibv_xrcd* (*open_xrcd)(ibv_context* context, ibv_xrcd_init_attr* attr);
    int (*close_xrcd)(ibv_xrcd* xrcd);
    ibv_qp* (*create_qp_ex)(ibv_context* context, ibv_qp_init_attr_ex* attr);
    ibv_srq* (*create_srq_ex)(ibv_context* context, ibv_srq_init_attr_ex* attr);
    int (*destroy_srq)(ibv_srq* srq);
    int (*get_srq_num)(ibv_srq* srq, uint32_t* srq_num);
    int (*post_srq_recv)(ibv_srq* srq, ibv_recv_wr* wr, ibv_recv_wr** bad_wr);
};

// The software provider's entry: the table for the fabric directory `dir`, or NULL when the
// provider refuses the directory (it logs why).
using qx_soft_verbs_open_t = const VerbsOps* (*)(const char* dir);

// Makes `open` the software provider that the choice may take; must precede the first
// qx_verbs() to have an effect. Any thread.
void qx_verbs_install_soft_provider(qx_soft_verbs_open_t open);

// The table chosen for this process (see the choice above), or the one a test put in its place;
// never NULL.
const VerbsOps* qx_verbs();

// Tests: makes qx_verbs() return `ops` from now on (NULL: the process's own choice again), for
// instance the software provider's table with another sysfs root. Returns the previous override.
// Call it while no transport context exists.
const VerbsOps* qx_verbs_override(const VerbsOps* ops);

// The choice itself, made afresh on every call with `soft_dir` standing for the value of
// VORN_SOFTVERBS_DIR (NULL: unset): what qx_verbs() keeps from its first call.
const VerbsOps* qx_verbs_choose(const char* soft_dir);

// libibverbs' table.
const VerbsOps* qx_libibverbs_ops();

}  // namespace zumet::vorn::network
