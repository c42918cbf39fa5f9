// Deferred free; see rcu.h.
#include "network/transport/rcu.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include "network/transport/context.h"
#include "network/transport/net_log.h"

namespace zumet::vorn::network {

namespace {

// The domain's record, or NULL (logged) for an index above 3 or an empty slot.
rcu_domain_t* Domain(qx_ctx_t* ctx, uint32_t domain) {
    if (domain >= QX_RCU_MAX_DOMAINS || ctx->rcu[domain] == nullptr) {
        QX_LOG(QX_LOG_ERROR, "valid rcu id %d, max rcu num %d.\n", static_cast<int>(domain),
               QX_RCU_MAX_DOMAINS);
        return nullptr;
    }
    return ctx->rcu[domain];
}

// Head or tail stands in for a missing neighbour, so a first, last or sole entry needs no case of
// its own. The entry's own links are left as they were and its memory is not freed; both are up to
// the caller.
void Unlink(rcu_domain_t* d, rcu_entry_t* entry) {
    (entry->prev != nullptr ? entry->prev->next : d->pending_head) = entry->next;
    (entry->next != nullptr ? entry->next->prev : d->pending_tail) = entry->prev;
    --d->pending_cnt;
}

}  // namespace

int rcu_init(qx_ctx_t* ctx, uint32_t domain) {
    if (domain >= QX_RCU_MAX_DOMAINS) {
        QX_LOG(QX_LOG_ERROR, "rcu init failed valid rcu id %d, max rcu num %d.\n",
               static_cast<int>(domain), QX_RCU_MAX_DOMAINS);
        return -1;
    }
    auto* d = new (std::nothrow) rcu_domain_t{};
    if (d == nullptr) {
        QX_LOG(QX_LOG_ERROR, "rcu init calloc failed.\n");
        return -1;
    }
    // Starting at 1 keeps 0 free to mean a silent node, and makes the first entry's serial 1,
    // which is not below the `seen` of 1 that a freshly started worker shows.
    d->serial.store(1, std::memory_order_relaxed);
    d->id = domain;
    pthread_spin_init(&d->threads_lock, PTHREAD_PROCESS_PRIVATE);
    ctx->rcu[domain] = d;
    return 0;
}

int rcu_postpone(qx_ctx_t* ctx, uint32_t domain, rcu_fn_t fn, void* arg) {
    rcu_domain_t* d = Domain(ctx, domain);
    if (d == nullptr) {
        return -1;
    }
    auto* entry = static_cast<rcu_entry_t*>(std::calloc(1, sizeof(rcu_entry_t)));
    if (entry == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed allocate to register rcu, errno %d.\n", errno);
        return -1;
    }
    entry->arg = arg;
    entry->fn = fn;
    // With the serial at 5, the entry takes 5 and the domain moves to 6. A worker still showing 5
    // holds the entry back (5 < 5 is false); once it publishes 6, the entry is due. Relaxed is
    // enough for this load because only the API lock's holder writes the serial.
    entry->serial = d->serial.load(std::memory_order_relaxed);
    // Release: whatever the caller did before (unlinking the object) is seen by a worker that
    // reads the advanced serial.
    d->serial.store(entry->serial + 1, std::memory_order_release);
    // Appending at the tail keeps the list in rising serial order, which is also the order the
    // calls run in.
    entry->prev = d->pending_tail;
    (d->pending_tail != nullptr ? d->pending_tail->next : d->pending_head) = entry;
    d->pending_tail = entry;
    ++d->pending_cnt;
    return 0;
}

void rcu_try_free(qx_ctx_t* ctx, uint32_t domain, uint8_t force) {
    rcu_domain_t* d = Domain(ctx, domain);
    if (d == nullptr) {
        return;
    }
    // This value stands when `force` is set or no node is taking part, and makes every entry due.
    // Otherwise nodes showing 0, 7 and 5 give a threshold of 5: entry 4 runs, entry 5 waits.
    uint64_t threshold = UINT64_MAX;
    if (force == 0) {
        for (const rcu_node_t* node = d->threads_head; node != nullptr; node = node->next) {
            const uint64_t seen = node->seen.load(std::memory_order_acquire);
            if (seen != 0 && seen < threshold) {
                threshold = seen;
            }
        }
    }
    // Take the due entries out first: the calls may postpone new ones onto the same list.
    rcu_entry_t* due_head = nullptr;
    rcu_entry_t* due_tail = nullptr;
    for (rcu_entry_t* entry = d->pending_head; entry != nullptr;) {
        // Read before the entry moves, since its `next` is cleared when it joins the due list.
        rcu_entry_t* next = entry->next;
        if (entry->serial < threshold) {
            Unlink(d, entry);
            entry->next = nullptr;
            (due_tail != nullptr ? due_tail->next : due_head) = entry;
            due_tail = entry;
        }
        entry = next;
    }
    while (due_head != nullptr) {
        rcu_entry_t* entry = due_head;
        // The head moves on before the call because the entry is freed right after it.
        due_head = entry->next;
        entry->fn(entry->arg);
        std::free(entry);
    }
}

void rcu_clean(qx_ctx_t* ctx, uint32_t domain) {
    rcu_domain_t* d = Domain(ctx, domain);
    if (d == nullptr) {
        return;
    }
    // A forced pass runs only what was pending when it began, so calls postponed meanwhile need
    // another round. The loop ends once a round postpones nothing more.
    while (d->pending_cnt != 0) {
        rcu_try_free(ctx, domain, 1);
    }
}

void rcu_destroy(qx_ctx_t* ctx, uint32_t domain) {
    rcu_domain_t* d = Domain(ctx, domain);
    if (d == nullptr) {
        return;
    }
    pthread_spin_destroy(&d->threads_lock);
    delete d;
    ctx->rcu[domain] = nullptr;
}

int register_rcu_thread(qx_ctx_t* ctx, uint32_t domain, rcu_node_t* node) {
    rcu_domain_t* d = Domain(ctx, domain);
    if (d == nullptr) {
        return -1;
    }
    // The node must be silent before it is linked, as rcu_try_free may reach it without taking the
    // lock.
    node->seen.store(0, std::memory_order_relaxed);
    pthread_spin_lock(&d->threads_lock);
    node->next = nullptr;
    node->prev = d->threads_tail;
    (d->threads_tail != nullptr ? d->threads_tail->next : d->threads_head) = node;
    d->threads_tail = node;
    ++d->thread_cnt;
    pthread_spin_unlock(&d->threads_lock);
    return 0;
}

void unregister_rcu_thread(qx_ctx_t* ctx, uint32_t domain, rcu_node_t* node) {
    rcu_domain_t* d = Domain(ctx, domain);
    // Without participants the unsigned count would wrap below zero. Otherwise the node must be on
    // this domain's list: one with null links is taken for the sole participant, and head and tail
    // are emptied.
    if (d == nullptr || d->thread_cnt == 0) {
        return;
    }
    pthread_spin_lock(&d->threads_lock);
    (node->prev != nullptr ? node->prev->next : d->threads_head) = node->next;
    (node->next != nullptr ? node->next->prev : d->threads_tail) = node->prev;
    node->next = nullptr;
    node->prev = nullptr;
    --d->thread_cnt;
    pthread_spin_unlock(&d->threads_lock);
}

void start_rcu_thread(rcu_node_t* node) {
    // No entry has a serial below 1, so this value blocks them all.
    node->seen.store(1, std::memory_order_release);
}

void stop_rcu_thread(rcu_node_t* node) {
    // The worker must hold no references by now, because reclaiming no longer waits for it.
    node->seen.store(0, std::memory_order_release);
}

}  // namespace zumet::vorn::network
