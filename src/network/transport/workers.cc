// Worker slots: their construction at QxInit, QxWorkerInit and QxWorkerExit, and the thread key
// that finds a worker thread's slot; see context.h.
//
// A slot serves the domains whose service type shares a bit with the service type it was started
// for. Starting it makes its RCU participants of those domains hold deferred frees back until its
// polls end; a start that a transport refuses is undone completely (domain mask, RCU participation,
// thread binding), so a refused worker never holds deferred frees back.
#include "network/transport/context.h"

#include <unistd.h>

#include "network/transport/api_lock.h"
#include "network/transport/buf.h"
#include "network/transport/net_log.h"
#include "network/transport/scheduler.h"

namespace zumet::vorn::network {

namespace {

// The slot of `worker_id`, or NULL (logged) without a context, for a bad id, or (`valid_options`
// false) without options.
qx_worker_t* WorkerOrNull(qx_ctx_t* ctx, uint16_t worker_id, bool valid_options = true) {
    // The context tests come first because the later ones read through ctx. A caller that gets a
    // slot back may therefore use ctx, and options too if it passed their check in, without
    // testing them again.
    if (ctx == nullptr || ctx->workers == nullptr || worker_id >= ctx->worker_num ||
        !valid_options) {
        QX_LOG(QX_LOG_ERROR, "Not initialized, or Wrong worker ID. worker id %d\n", worker_id);
        return nullptr;
    }
    return &ctx->workers[worker_id];
}

// Runs worker_stop of every transport in the table from type `from` down to 0.
void StopTransports(qx_ctx_t* ctx, qx_worker_t* worker, int from) {
    // The index is signed so that the loop can end below 0. Type `from` is included: after a
    // refused start its own worker_stop runs as well, so that hook has to cope with a start that
    // did not complete.
    for (int type = from; type >= 0; --type) {
        const qx_transport_t* transport = ctx->transports[type];
        if (transport != nullptr && transport->worker_stop != nullptr) {
            transport->worker_stop(worker);
        }
    }
}

// Bit d of `domains` stands for domain d: 0b101 switches domains 0 and 2 and leaves the others as
// they are.
void SetRcuParticipation(qx_worker_t* worker, uint8_t domains, bool on) {
    for (uint32_t d = 0; d < QX_MAX_DOMAIN_NUM; ++d) {
        if ((domains & (1u << d)) != 0) {
            on ? start_rcu_thread(&worker->rcu[d]) : stop_rcu_thread(&worker->rcu[d]);
        }
    }
}

}  // namespace

// Returns -1 for a thread that no worker start has bound. The key is tested first because
// pthread_getspecific is undefined on a key that was not created.
int get_wrk_idx() {
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr || !ctx->key_created) {
        return -1;
    }
    const auto* worker = static_cast<const qx_worker_t*>(pthread_getspecific(ctx->worker_key));
    return worker != nullptr ? worker->id : -1;
}

// Stops at the first failure and leaves the ids, rings and registrations made so far in their
// slots, where destroy_worker looks for them.
int init_workers(qx_ctx_t* ctx) {
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        qx_worker_t& worker = ctx->workers[i];
        worker.buf_domain = qx_domain_id_alloc();
        if (worker.buf_domain < 0) {
            QX_LOG(QX_LOG_ERROR, "No buffer domain id left for worker %d, max id %u.\n",
                   static_cast<int>(i), qx_buf_max_domain_id());
            return QX_E_NO_MEM;
        }
        for (uint32_t d = 0; d < ctx->domain_num; ++d) {
            qx_worker_domain_t& domain = worker.domains[d];
            // The domain's shared pool is sized by the same total, so the event ring has room for
            // every receive record of the domain. The total is 64 bits wide and is capped, not
            // truncated, for the ring's unsigned capacity.
            const uint64_t slots = qx_wr_total_num(ctx, d);
            domain.rx_evq =
                qx_ring_create(static_cast<unsigned>(slots < UINT32_MAX ? slots : UINT32_MAX));
            if (domain.rx_evq == nullptr) {
                QX_LOG(QX_LOG_ERROR, "Failed to allocate rx event ring.\n");
                return QX_E_CREATE_RING;
            }
            // A failed registration does not fail the start-up: the bit stays clear, and
            // destroy_worker then skips this domain.
            if (register_rcu_thread(ctx, d, &worker.rcu[d]) == 0) {
                worker.rcu_registered = static_cast<uint8_t>(worker.rcu_registered | (1u << d));
            }
        }
        worker.default_rx_cb = nullptr;
    }
    return 0;
}

// The ring pointer, buffer id and RCU mask are reset as they are released, but the spin locks have
// no such mark, so a slot may be destroyed only once.
void destroy_worker(qx_ctx_t* ctx, qx_worker_t* worker) {
    for (qx_worker_domain_t& domain : worker->domains) {
        qx_ring_free(domain.rx_evq);
        domain.rx_evq = nullptr;
        pthread_spin_destroy(&domain.lock);
    }
    if (worker->buf_domain >= 0) {
        qx_domain_id_free(worker->buf_domain);
        worker->buf_domain = -1;
    }
    for (uint32_t d = 0; d < QX_MAX_DOMAIN_NUM; ++d) {
        if ((worker->rcu_registered & (1u << d)) != 0) {
            unregister_rcu_thread(ctx, d, &worker->rcu[d]);
        }
    }
    worker->rcu_registered = 0;
}

// Has to run on the thread that will do the polling, since both the key binding and the recorded
// tid are taken from the calling thread.
int qx_worker_init_internal(uint16_t worker_id, WorkerInitOptions* options) {
    qx_ctx_t* ctx = get_qx_ctx();
    qx_worker_t* worker = WorkerOrNull(ctx, worker_id, options != nullptr);
    if (worker == nullptr) {
        return QX_E_INVALID_PARAM;
    }
    worker->service_type = options->service_type;
    uint8_t served = 0;
    // With domain service types 0x1, 0x2 and 0x4 and a requested 0x6, domains 1 and 2 match and
    // `served` becomes 0b110.
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        if ((ctx->domains[d].service_type & options->service_type) != 0) {
            served = static_cast<uint8_t>(served | (1u << d));
        }
    }
    // Saved before the first change so that a refused start can put back what the slot held.
    const uint8_t previous_mask = worker->domain_mask;
    const uint16_t previous_flags = worker->flags.load(std::memory_order_relaxed);
    worker->domain_mask = served;
    SetRcuParticipation(worker, served, true);
    // Three domains give 0b111, so a `served` of 0b110 clears the all-domains flag below.
    const uint8_t all = static_cast<uint8_t>((1u << ctx->domain_num) - 1);
    if (served == all) {
        worker->flags.fetch_or(QX_WORKER_ALL_DOMAINS, std::memory_order_release);
    } else {
        worker->flags.fetch_and(static_cast<uint16_t>(~QX_WORKER_ALL_DOMAINS),
                                std::memory_order_release);
    }
    // Bound before the transports start, so a worker_start hook that calls get_wrk_idx already
    // gets this slot's id.
    void* previous_binding = pthread_getspecific(ctx->worker_key);
    pthread_setspecific(ctx->worker_key, worker);

    for (int type = 0; type < QX_TRANSPORT_TYPE_NUM; ++type) {
        const qx_transport_t* transport = ctx->transports[type];
        if (transport == nullptr || transport->worker_start == nullptr) {
            continue;
        }
        if (transport->worker_start(worker, options) != 0) {
            QX_LOG(QX_LOG_ERROR, "Failed to start_listen for transport %d, work %u.\n", type,
                   static_cast<unsigned>(worker_id));
            // The transports stop first, while the thread is still bound and its RCU participation
            // is still on; the rest of the state is rolled back after them.
            StopTransports(ctx, worker, type);
            SetRcuParticipation(worker, served, false);
            worker->domain_mask = previous_mask;
            worker->flags.store(previous_flags, std::memory_order_release);
            pthread_setspecific(ctx->worker_key, previous_binding);
            return QX_E_WORKER_START;
        }
    }
    // Set only once every transport has accepted. The release order lets a thread that reads the
    // flag with acquire also see the mask and service type written above.
    worker->flags.fetch_or(QX_WORKER_STARTED, std::memory_order_release);
    worker->tid.store(gettid(), std::memory_order_relaxed);
    QX_LOG(QX_LOG_INFO, "worker %d init, set service type 0x%x\n", worker_id,
           options->service_type);
    return 0;
}

int qx_worker_exit_internal(uint16_t worker_id) {
    qx_ctx_t* ctx = get_qx_ctx();
    qx_worker_t* worker = WorkerOrNull(ctx, worker_id);
    if (worker == nullptr) {
        return QX_E_INVALID_PARAM;
    }
    // A slot can be started again, so the poll statistics of this run are cleared here.
    worker->last_poll_us.reset();
    worker->poll_count.reset();
    StopTransports(ctx, worker, QX_TRANSPORT_TYPE_NUM - 1);
    worker->flags.fetch_and(static_cast<uint16_t>(~QX_WORKER_STARTED), std::memory_order_release);
    int rc = 0;
    // Both scheduler hooks are optional. They run after the transports have stopped and the
    // started flag is down.
    if (ctx->sched != nullptr && ctx->sched->reattach_refill != nullptr) {
        ctx->sched->reattach_refill(ctx, worker);
    }
    if (ctx->sched != nullptr && ctx->sched->reattach_txq != nullptr) {
        // A failure here is only reported: the remaining steps still run, and the caller gets this
        // code at the end.
        rc = ctx->sched->reattach_txq(ctx, worker);
    }
    // Uses the mask stored by the start, so exactly the domains switched on there are switched
    // off, and only after the stop and reattach hooks are done.
    SetRcuParticipation(worker, worker->domain_mask, false);
    worker->tid.store(0, std::memory_order_relaxed);
    QX_LOG(QX_LOG_INFO, "worker %d exit.\n", worker_id);
    return rc;
}

int QxWorkerInit(unsigned worker_id, WorkerInitOptions* options) {
    // The lambda captures by reference, so it relies on running before this function returns.
    return static_cast<int>(rpc_call(QX_RPC_WORKER_INIT, [&] {
        return qx_worker_init_internal(static_cast<uint16_t>(worker_id), options);
    }));
}

int QxWorkerExit(unsigned worker_id) {
    return static_cast<int>(rpc_call(QX_RPC_WORKER_EXIT, [&] {
        return qx_worker_exit_internal(static_cast<uint16_t>(worker_id));
    }));
}

}  // namespace zumet::vorn::network
