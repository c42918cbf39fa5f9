// Completion queues: lock-free rings of completion records.
//
// A CQ of depth d owns d records and two pointer rings (qx_ring): `free` holds the records not in
// use, `ready` the completions in the order they were made. A producer (the progress thread, or
// an application thread that flushes or fails work) takes a free record, fills it and appends
// it to `ready`; poll_cq takes records from `ready`, copies them out and gives them back to
// `free`. Both rings take any number of producers and consumers, so poll_cq needs no lock and
// no system call. Completions of one QP are made under that QP's lock, so they keep its order.
// A completion that finds no free record overruns the CQ: it enters the error state for good
// (IBV_EVENT_CQ_ERR), and polls fail with EIO.
#include <cerrno>

#include "network/transport/rdma/softverbs/faults.h"
#include "network/transport/rdma/softverbs/objects.h"

namespace zumet::vorn::network::softverbs {

namespace {

constexpr unsigned kPollBurst = 64;

void FreeCq(SoftCq* cq) {
    qx_ring_free(cq->ready);
    qx_ring_free(cq->free);
    delete cq;
}

}  // namespace

ibv_cq* CreateCq(ibv_context* base, int cqe, void* cq_context, ibv_comp_channel* channel,
                 int comp_vector) {
    int error = TakeInjectedFailure(Slot::kCreateCq);
    SoftContext* context = ToSoft(base);
    if (error == 0) {
        if (context->fatal.load()) {
            error = EIO;
        } else if (cqe < 1 || cqe > context->device->limits.max_cqe || comp_vector != 0) {
            error = EINVAL;
        } else if (channel != nullptr) {
            error = EOPNOTSUPP;  // completions are polled
        }
    }
    if (error == 0 && context->cqs.fetch_add(1) >= context->device->limits.max_cq) {
        context->cqs.fetch_sub(1);
        error = ENOMEM;
    }
    if (error != 0) {
        errno = error;
        return nullptr;
    }
    auto* cq = new SoftCq();
    cq->base = ibv_cq{};
    cq->base.context = base;
    cq->base.cq_context = cq_context;
    cq->base.cqe = cqe;
    cq->base.handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cq) >> 4);
    cq->context = context;
    cq->depth = cqe;
    cq->slots.reset(new (std::nothrow) ibv_wc[static_cast<size_t>(cqe)]);
    cq->ready = qx_ring_create(static_cast<unsigned>(cqe));
    cq->free = qx_ring_create(static_cast<unsigned>(cqe));
    if (cq->slots == nullptr || cq->ready == nullptr || cq->free == nullptr) {
        FreeCq(cq);
        context->cqs.fetch_sub(1);
        errno = ENOMEM;
        return nullptr;
    }
    for (int i = 0; i < cqe; ++i) {
        qx_ring_enqueue(cq->free, &cq->slots[static_cast<size_t>(i)]);
    }
    return &cq->base;
}

int DestroyCq(ibv_cq* base) {
    if (int error = TakeInjectedFailure(Slot::kDestroyCq); error != 0) {
        return error;
    }
    SoftCq* cq = ToSoft(base);
    if (cq->users.load() != 0) {
        return EBUSY;
    }
    SoftContext* context = cq->context;
    {
        // As libibverbs: wait until every event read for the CQ was acknowledged.
        std::unique_lock<std::mutex> lock(context->event_mutex);
        DropUnreadEvents(context, nullptr, &cq->base);
        context->event_acked.wait(lock, [cq] { return cq->events_acked == cq->events_reported; });
    }
    FreeCq(cq);
    context->cqs.fetch_sub(1);
    return 0;
}

int PollCq(ibv_cq* base, int num_entries, ibv_wc* wc) {
    if (int error = TakeInjectedFailure(Slot::kPollCq); error != 0) {
        errno = error;
        return -1;
    }
    SoftCq* cq = ToSoft(base);
    if (cq->overrun.load(std::memory_order_relaxed)) {
        errno = EIO;
        return -1;
    }
    int polled = 0;
    void* records[kPollBurst];
    while (polled < num_entries) {
        const unsigned want = std::min<unsigned>(kPollBurst, num_entries - polled);
        const unsigned got = qx_ring_dequeue_up_to(cq->ready, records, want);
        for (unsigned i = 0; i < got; ++i) {
            wc[polled + i] = *static_cast<const ibv_wc*>(records[i]);
        }
        qx_ring_enqueue_n(cq->free, records, got, false);  // always room: they came from it
        polled += static_cast<int>(got);
        if (got < want) {
            break;
        }
    }
    return polled;
}

bool CqPush(SoftCq* cq, const ibv_wc& wc) {
    void* record = nullptr;
    if (cq->overrun.load(std::memory_order_relaxed) ||
        qx_ring_dequeue_burst(cq->free, &record, 1) == 0) {
        CqMarkError(cq);
        return false;
    }
    *static_cast<ibv_wc*>(record) = wc;
    qx_ring_enqueue(cq->ready, record);  // never full: it has room for every record
    return true;
}

void CqMarkError(SoftCq* cq) {
    if (cq->overrun.exchange(true)) {
        return;
    }
    ibv_async_event event{};
    event.element.cq = &cq->base;
    event.event_type = IBV_EVENT_CQ_ERR;
    RaiseEvent(cq->context, event);
}

}  // namespace zumet::vorn::network::softverbs
