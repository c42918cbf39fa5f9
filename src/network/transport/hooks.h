// Hooks: thirteen fixed points of the transport core where the transports, flow control,
// rendezvous transfers and the scheduler insert themselves without the core knowing them.
//
// Each point (type) runs up to four functions, in descending priority; a function returns
// QX_HOOK_CONTINUE (-256) to let the next one and then the core's normal step run, and anything
// else to take the step over: qx_hook_run then returns that result at once. What a result does at
// each point is listed with the types below.
//
// Lifetime: one table per process, emptied by qx_hooks_init (QxInit) and by qx_hooks_clean (the
// teardown). Registration and deregistration happen at initialisation and teardown, under the
// API lock; qx_hook_run runs on any thread without a lock. A point with nothing registered costs
// one load and one comparison.
#pragma once

#include <atomic>
#include <cstdint>

namespace zumet::vorn::network {

inline constexpr int32_t QX_HOOK_CONTINUE = -256;
inline constexpr int QX_HOOK_SLOTS = 4;  // functions per type

// Hook points: where the core runs them (arguments) -> what a result other than -256 does.
enum qx_hook_type_t : uint8_t {
    QX_HOOK_POST_INIT = 0,     // end of QxInit (ctx) -> QxInit fails with it
    QX_HOOK_REG_MR = 1,        // a region was registered (ctx, region) -> RegisterMem's result
    QX_HOOK_PRE_SEND = 2,      // before a send is posted (ctx, worker, send record, msg, Mode)
                               //   -> replaces the transport's post_send; counts as its result
    QX_HOOK_PRE_POLL = 3,      // before each poller run (ctx, worker, poller, &domain) -> none
    QX_HOOK_POST_POLL = 4,     // after each poller run (as QX_HOOK_PRE_POLL) -> none
    QX_HOOK_TX_DONE = 5,       // RDMA send-completion processing
    QX_HOOK_PRE_RX = 6,        // before receive-completion processing -> message not processed
    QX_HOOK_POST_RX = 7,       // after receive-completion processing
    QX_HOOK_RETURN_MEM = 8,    // ReturnMem (ctx, worker, receive record) -> the return ends there
    QX_HOOK_DEREG_MR = 9,      // before a region is unregistered (ctx, region) -> it stays
    QX_HOOK_EXIT = 10,         // teardown, after the connection state is gone (ctx) -> none
    QX_HOOK_DUMP_EP = 11,      // QxDumpStat per endpoint (ep, text, &space left, &written)
    QX_HOOK_DUMP_WORKER = 12,  // worker statistics (worker, buffer, &size, &written)
    QX_HOOK_TYPES = 13,
};

// A hook function: five pointer-sized arguments whose meaning depends on the type.
using qx_hook_fn_t = int32_t (*)(void* a1, void* a2, void* a3, void* a4, void* a5);

// A registration record.
struct qx_hook_t {
    qx_hook_fn_t fn;
    uint8_t type;      // qx_hook_type_t
    uint8_t priority;  // higher runs first; unique within a type
};

// The table: per type, registered slots first in descending priority, free slots (fn NULL)
// after them. Written under the API lock; `fn` is read by any thread (relaxed).
struct qx_hook_slot_t {
    std::atomic<qx_hook_fn_t> fn;
    uint8_t priority;
};
struct qx_hook_table_t {
    qx_hook_slot_t slots[QX_HOOK_TYPES][QX_HOOK_SLOTS];
};
extern qx_hook_table_t qx_hook_table;

// Empties the table (QxInit, step 7). Returns 0.
int qx_hooks_init();
// Empties the table (teardown).
void qx_hooks_clean();

// Registers `count` records in order (a count of 0 or less does nothing). A record whose
// priority is already registered in its type is skipped with a warning; a record that finds its
// type's four slots taken fails the call with -1700 and stops it (records before it stay
// registered); a record with a type outside the table fails it with -1741. Else 0.
int qx_hooks_register(const qx_hook_t* records, int count);
// Frees the slot of each record (same type, priority and function); others are kept in order.
void qx_hooks_deregister(const qx_hook_t* records, int count);

int32_t qx_hook_run_registered(int type, void* a1, void* a2, void* a3, void* a4, void* a5);

// Runs the functions of `type` (a qx_hook_type_t) in order: the first result other than
// QX_HOOK_CONTINUE is returned at once; QX_HOOK_CONTINUE when all continued or none is there.
inline int32_t qx_hook_run(int type, void* a1 = nullptr, void* a2 = nullptr, void* a3 = nullptr,
                           void* a4 = nullptr, void* a5 = nullptr) {
    if (qx_hook_table.slots[type][0].fn.load(std::memory_order_relaxed) == nullptr) {
        return QX_HOOK_CONTINUE;  // the common case: nothing registered at this point
    }
    return qx_hook_run_registered(type, a1, a2, a3, a4, a5);
}

}  // namespace zumet::vorn::network
