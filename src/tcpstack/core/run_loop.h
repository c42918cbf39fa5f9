// The run loop: the whole data path of one core, run to completion on the thread that owns the
// core's context. The transport's poller calls zazur_run_stack once per scheduling round (through
// the socket layer's sock_run_stack). One pass, in this order:
//
//   1. the pass clock cur_ts (ms, core/clock.h), shared by every step;
//   2. receive: each port in use, each queue of the core: a burst, every packet to the input;
//   3. timers (only with active flows): retransmission, time-wait, and idle time-out when the
//      millisecond changed since the previous pass of this call;
//   4. event hand-over to the core's epolls, waking sleeping waiters (socket/zare_epoll.h);
//   5. the socket calls' work (only with active flows): connect, send, ACK, close, internal close,
//      reset, internal reset and destroy queues, then the wake flag is cleared;
//   6. write: the global sender, then each port's: control, ACK, then data list;
//   7. send: each port in use, each queue of the core;
//   8. deferred release of destroyed streams' send queues;
//   9. master core: the ARP timer once per millisecond, the management server at most every
//      500 ms;
//  10. a per-core command posted by the control thread (mgmt/dpcmd.h);
//  11. the core's quiescent point (core/rcu.h).
//
// CPU accounting: the pass is busy from its first received packet to the end of step 6 and while
// it runs a command, idle otherwise; busy_cycles + idle_cycles + (now - last_tsc) is always the
// time since the last sample (zare_callback, mgmt/dpcmd.h).
//
// The pass never blocks and allocates nothing of its own.
#pragma once

#include "tcpstack/core/context.h"

namespace zumet::vorn::tcpstack {

struct tcp_listener;
struct zare_manager;

// Runs CONFIG.cycle_num passes of the core of `mctx`. 1 when the core has active flows after the
// last pass, else 0; -1 with EINVAL for a null handle or a CPU without a manager.
int zazur_run_stack(mctx_t mctx);

// A connection joined `listener`'s accept queue: wakes a thread blocked in zare_accept on it
// (under its accept mutex) unless the listening socket is non-blocking.
void zazur_run_stack_callback(tcp_listener* listener);

// CPU accounting of `mgr`'s core: the time since last_tsc goes to the counter of the state left.
void zare_mark_busy(zare_manager* mgr);
void zare_mark_idle(zare_manager* mgr);

}  // namespace zumet::vorn::tcpstack
