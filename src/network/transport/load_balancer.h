// The load balancer: which channels an endpoint gets and which channel each send uses. There is
// one, of type 0, a constant table of operations; a NULL operation is skipped by its callers.
//
// RDMA endpoints (RC, XRC). create_channels asks the endpoint's transport for one channel per
// device pair and priority: n = the larger of the local and the peer's device count, channel j of
// a priority on local device j mod the local count, in the first domain of the endpoint with that
// channel priority (none: no channels of that priority). The sends of a priority are spread over
// its connected channels by worker id modulo their count, through a worker map that the first
// sender after a change rebuilds (under the table's spin lock): one lookup per send, and each
// worker sticks to one channel while the set is stable. High priority with no connected channel
// falls back to the worker's normal channel.
//
// TCP endpoints (ovat, POSIX). create_channels gives the endpoint a table of channel sets
// (tcp/tcp_channel_set.h) and lets the transport fill it; a send takes the transport's choice from
// the set of (its worker, the Mode's remote sub-queue).
//
// Secondary channels. When the endpoint may use them (both sides run POSIX TCP and it does not
// already use it), a send that finds no main channel records since when its worker has had none
// and falls back to a secondary POSIX TCP channel. The health checks create the secondary
// channels once a worker has had no main channel for 50 ms and destroy them once every worker has
// a main channel again and none used a secondary one for 10 s (checkpoints 9 and 10, registered
// by init with the collectors of this file).
//
// Records. An endpoint's balancer record (qx_lb_ep_priv_t, ep->lb_priv) exists from its channels'
// creation to their destruction (close, reset); the secondary table between a create and a
// destroy of the secondary channels, never without the main table. After a reset the next
// load-balance exchange creates them again.
//
// Threads: select_channel runs on the sending worker without the API lock (rebuilds take the RDMA
// table's lock), and a TCP channel joins or leaves its set on its worker; update, create, destroy,
// init and destroy run on the connection thread or under the API lock. So the writer publishes:
// the record is stored into ep->lb_priv (release) only with its main table set and after the
// endpoint's load-balance fields were written, a secondary table into the record likewise, and
// readers take both through qx_lb_ep_priv and qx_lb_secondary_table (acquire). Destruction
// unpublishes first and frees the record and its tables after an RCU grace period of the
// endpoint's domain (rcu.h), as endpoints themselves are freed: a sender that loaded them before
// has ended its poll by then.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_worker_t;
struct qx_ep_t;
struct qx_channel_t;
struct qx_tx_wr_t;
struct qx_tcp_ch_table_t;

inline constexpr uint32_t QX_LB_PRIORITIES = 2;    // channel priorities 0 (normal) and 1 (high)
inline constexpr uint32_t QX_LB_RDMA_SLOTS = 16;   // channels per priority
inline constexpr uint32_t QX_LB_MAP_WORKERS = 32;  // worker map entries per priority

// The RDMA main table of an endpoint.
struct qx_lb_rdma_table_t {
    std::atomic<uint32_t> generation;        // raised by update (connection thread)
    std::atomic<uint32_t> built_generation;  // the generation the worker map was built for
    void (*rebuild)(qx_lb_rdma_table_t* table);
    pthread_spinlock_t lock;  // over rebuilds
    uint8_t locked;           // 1: rebuilds take the lock
    std::atomic<qx_channel_t*> map[QX_LB_PRIORITIES][QX_LB_MAP_WORKERS];
    qx_channel_t* slots[QX_LB_PRIORITIES][QX_LB_RDMA_SLOTS];  // in creation order
};

// An endpoint's balancer record.
struct qx_lb_ep_priv_t {
    void* main;                    // qx_lb_rdma_table_t (RDMA) or qx_tcp_ch_table_t (TCP)
    qx_tcp_ch_table_t* secondary;  // secondary POSIX TCP channels; NULL: none (published)
};

// The published balancer record of `ep`, or NULL (no channels yet, or destroyed). Any thread.
qx_lb_ep_priv_t* qx_lb_ep_priv(const qx_ep_t* ep);
// The secondary table of a published record, or NULL. Any thread.
qx_tcp_ch_table_t* qx_lb_secondary_table(const qx_lb_ep_priv_t* priv);

// The worker map of an RDMA table by its slots: for each priority, worker w takes the
// (w mod k)-th of the k connected channels in slot order, NULL when k is 0.
void rdma_rebuild_worker_map(qx_lb_rdma_table_t* table);

struct qx_lb_policy_t {
    uint8_t type;
    // The channel of a send by `worker` over `ep`, or NULL.
    qx_channel_t* (*select_channel)(qx_ctx_t* ctx, qx_worker_t* worker, qx_ep_t* ep, qx_tx_wr_t* wr,
                                    BufVectorT* msg, Mode* mode);
    void (*update)(qx_ctx_t* ctx, qx_ep_t* ep);
    // 0, or -1757 when the channels cannot be made.
    int (*create_channels)(qx_ctx_t* ctx, qx_ep_t* ep);
    int (*destroy_channels)(qx_ctx_t* ctx, qx_ep_t* ep);
    int (*create_secondary_channels)(qx_ctx_t* ctx, qx_ep_t* ep);
    int (*destroy_secondary_channels)(qx_ctx_t* ctx, qx_ep_t* ep);
    void (*channel_count_change)(qx_ctx_t* ctx, qx_ep_t* ep, int delta);
    int (*init)(qx_ctx_t* ctx);  // 0 or a code
    void (*destroy)(qx_ctx_t* ctx);
};

// The balancer of type 0; NULL for any other type ("LB type %d is invaild.\n").
const qx_lb_policy_t* get_load_balancer(int type);

}  // namespace zumet::vorn::network
