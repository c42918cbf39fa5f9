// The per-thread network: how an I/O thread joins the network layer, drives its completions and
// leaves, its sub-queue id, and the channel of a request priority.
//
// Calling order on one thread: GetTlsSubQueueId, ThreadLocalInit (after GlobalInit succeeded),
// sends and PollCompletion, ThreadLocalClear. The thread that initialised polls and clears.
//
// ThreadLocalInit(option): success at once when the thread is initialised already (the transport
// is not called again). Else, in order, each failure returned unchanged and what came before kept
// (a retry goes on from there): the head pool and the data pool (mempool/block_pool.h: -11839
// without an installed transport, -11001, -11809); QxWorkerInit(sub_queue, the OR of
// service_types) (the transport's code); g_env_init (the thread's buffer domain).
//
// ThreadLocalClear: first polls the channel priorities the thread polled until the transport holds
// none of its sends (their records, headers and data are the thread's; the thread's protocol
// clients must be gone, so that each such send completes with the reply's send completion or with
// its closed channel), for at most 10 s; then g_env_shut, QxWorkerExit of the worker
// ThreadLocalInit started (option.sub_queue, whatever GetTlsSubQueueId says; result ignored), data
// pool and head pool cleared, the protocol clients' context pools freed, the thread's LocalTimer
// destroyed (pending timers dropped without callbacks). Sends still held after 10 s keep the pools
// (logged, never freed under the transport). Only logs on a thread that is not initialised.
//
// PollCompletion(q, service_type, channel_priority, num), the hot loop of every I/O thread, in a
// fixed order: the transport's PollCompletion (received replies are dispatched inside it), then
// the thread's due timers (reply time-outs and resends), then g_env_poll (buffers other threads
// freed into this thread's domain). It returns the transport's result, or 0 without doing
// anything before start-up or after tear-down (no transport installed). The time spent outside
// polls and inside the transport's poll go to perf points 20 and 19 (perf_logger.h); either above
// 1 s is logged at info. No lock, no allocation; times on the thread's client clock
// (protocol/client_clock.h), TSC time unless a test installed one.
//
// TakenInSinceNs(): the client-clock instant (ns) since which the calling thread has taken in
// everything the transport held for it: for every channel priority the thread polls, its last
// poll of that priority that did less work than its budget (so left nothing behind) started no
// earlier. A reply that reached the transport before that instant has been dispatched. 0 while a
// polled priority has had no such poll; UINT64_MAX for a thread that polls nothing (it receives
// nothing, so nothing can wait for it). A thread polls each channel priority with one service
// type. ThreadLocalClear forgets the thread's polls.
//
// Sub-queue ids: AcquireSubQueueId hands out 0, 1, 2 ... process-wide and never takes one back;
// GetTlsSubQueueId takes one on a thread's first call and keeps it for the thread's life. More
// threads than the transport's workers get ids it refuses.
//
// GetChannelPriority: request priorities 5 to 9 travel on the high-priority channel (1), every
// other value on the normal one (0).
//
// The transport's own PollCompletion (transport_api.h) sits at global scope; inside this
// namespace the name is this function.
//
// Threads: everything on the calling thread with thread-local state, except the sub-queue
// counter (atomic).
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"

namespace zumet::vorn::network {

struct ThreadInitNetOption {
    int32_t sub_queue = 0;               // the thread's worker id: GetTlsSubQueueId()
    std::vector<uint8_t> service_types;  // roles the worker serves; the chunk client passes {1}
};

common::Error ThreadLocalInit(const ThreadInitNetOption& option);
void ThreadLocalClear();
int PollCompletion(uint16_t local_sub_queue, int service_type, int channel_priority, int num);
uint64_t TakenInSinceNs();
int AcquireSubQueueId();
int GetTlsSubQueueId();
int GetChannelPriority(int priority);

}  // namespace zumet::vorn::network
