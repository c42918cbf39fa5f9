// The core's pass. Each step reads the one clock value taken at its start; the socket calls'
// work arrives through the manager's stream queues, the control thread's through `dpcmd`.
#include "tcpstack/core/run_loop.h"

#include <rte_cycles.h>

#include <cerrno>

#include "tcpstack/arp/arp.h"
#include "tcpstack/config/config.h"
#include "tcpstack/core/clock.h"
#include "tcpstack/core/rcu.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/io/io_module.h"
#include "tcpstack/ip/ethernet.h"
#include "tcpstack/log/log.h"
#include "tcpstack/log/log_flags.h"
#include "tcpstack/mgmt/dpcmd.h"
#include "tcpstack/mgmt/zare_rpc.h"
#include "tcpstack/socket/socket_table.h"
#include "tcpstack/socket/stack_socket.h"
#include "tcpstack/socket/zare_epoll.h"
#include "tcpstack/socket/zare_socket.h"
#include "tcpstack/tcp/stream_queue.h"
#include "tcpstack/tcp/tcp_out.h"
#include "tcpstack/tcp/tcp_sender.h"
#include "tcpstack/tcp/tcp_snd_queue.h"
#include "tcpstack/tcp/tcp_stream.h"
#include "tcpstack/tcp/tcp_timers.h"

namespace zumet::vorn::tcpstack {

// When the master core last polled the management server, pass clock.
uint32_t last_rpc_poll_ts = 0;

namespace {

constexpr const char* kModule = "core";
// The management server is polled at most this often, in microseconds.
constexpr uint32_t kRpcPollIntervalUs = 500000;

// Hands `fn` both the index in CONFIG.ports and the DPDK port id. They can differ: the input takes
// the index, while the I/O module and the per-port senders take the id.
template <typename Fn>
void ForEachPortInUse(Fn fn) {
    for (int i = 0; i < CONFIG.num_ports; ++i) {
        const zare_port_info& port = CONFIG.ports[i];
        if ((port.flags & ZARE_PORT_IN_USE) != 0) {
            fn(i, port.port_id);
        }
    }
}

void Receive(zare_manager* mgr, uint32_t cur_ts) {
    thread_context* ctx = mgr->ctx;
    ForEachPortInUse([&](int index, int port_id) {
        for (int k = 0; k < ctx->q_cnt; ++k) {
            const int queue = ctx->queues[k];
            const int n = mgr->iom->recv(ctx, port_id, queue);
            ++mgr->rx_poll_cnt;
            for (int j = 0; j < n; ++j) {
                // A slot without a buffer is skipped. Only the first packet of the pass switches
                // the core to busy; later calls find it busy already and change nothing.
                if (rte_mbuf* m = mgr->iom->get_rx_buf(ctx, port_id, j, queue)) {
                    zare_mark_busy(mgr);
                    ProcessPacket(mgr, index, cur_ts, m);
                }
            }
        }
    });
}

void RunTimers(zare_manager* mgr, uint32_t cur_ts, uint32_t prev_ts) {
    const int limit = CONFIG.max_concurrency;
    CheckRtmTimeout(mgr, cur_ts, limit);
    CheckTimewaitExpire(mgr, cur_ts, limit);
    // A tcp_timeout of 0 or less turns the idle check off. The close and reset paths test the same
    // setting before they take a stream off that list.
    if (CONFIG.tcp_timeout > 0 && cur_ts != prev_ts) {
        CheckConnectionTimeout(mgr, cur_ts, limit);
    }
}

// Signals the accept condition of every blocking listener of the core.
void WakeListeners(zare_manager* mgr) {
    // Scans the whole socket map, so the cost follows max_concurrency rather than the number of
    // listeners.
    for (int id = 0; id < CONFIG.max_concurrency; ++id) {
        const stack_socket& socket = mgr->smap[id];
        if (socket.type == ZARE_SOCK_LISTENER && socket.listener != nullptr) {
            zazur_run_stack_callback(socket.listener);
        }
    }
}

void LogStateChange(const tcp_stream* stream) {
    ZARE_DEBUG(ZARE_LOG_STATE, kModule, "stream: %u:%u: %s\n", StreamCore(stream),
               StreamSeq(stream), TCPStateToString(stream));
}

// ESTABLISHED -> FIN_WAIT_1, CLOSE_WAIT -> LAST_ACK; whether the stream was in either.
bool StartClose(tcp_stream* stream) {
    if (stream->state == TCP_ST_ESTABLISHED) {
        stream->state = TCP_ST_FIN_WAIT_1;
    } else if (stream->state == TCP_ST_CLOSE_WAIT) {
        stream->state = TCP_ST_LAST_ACK;
    } else {
        return false;
    }
    LogStateChange(stream);
    return true;
}

// The close (or reset) of a stream that has had a reset: CLOSED with RESET and destroyed.
void DestroyReset(zare_manager* mgr, tcp_stream* stream) {
    if (stream->state == TCP_ST_CLOSED) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Stream already closed.\n");
        return;
    }
    stream->state = TCP_ST_CLOSED;
    stream->close_reason = TCP_RESET;
    LogStateChange(stream);
    DestroyTCPStream(mgr, stream);
}

// Takes the stream off the idle time-out list and fixes where its FIN goes: after every byte
// written so far.
void PrepareClose(zare_manager* mgr, tcp_stream* stream) {
    // Runs before the close is carried out or parked, and is not repeated for parked streams. With
    // unsent_seq 5000 and 300 bytes in the queue, fss is 5300; a stream that never got a send
    // buffer uses snd_nxt.
    tcp_send_vars* sndvar = stream->sndvar;
    const zsock_snd_queue* sbuf = sndvar->sndbuf;
    sndvar->fss = sbuf != nullptr ? sbuf->unsent_seq + sbuf->sndq_len : stream->snd_nxt;
    if (CONFIG.tcp_timeout > 0) {
        RemoveFromTimeoutList(mgr, stream);
    }
}

// Closes a stream no longer on the control list: FIN_WAIT_1 / LAST_ACK and its FIN queued, or
// (CLOSED already) only a log line.
void CloseNow(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts) {
    if (StartClose(stream)) {
        AddtoControlList(mgr, stream, cur_ts);
    } else if (stream->state == TCP_ST_CLOSED) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Already closed connection!\n");
    }
}

// Works in two stages. The first empties the socket calls' queue and parks any stream still on a
// control list in closeq_int; the second retries the parked ones. Control lists are written later
// in the pass, so a stream parked now normally waits for the next pass.
void HandleCloseQueue(zare_manager* mgr, uint32_t cur_ts) {
    while (tcp_stream* stream = StreamDequeue(mgr->closeq)) {
        tcp_send_vars* sndvar = stream->sndvar;
        sndvar->on_closeq = 0;
        PrepareClose(mgr, stream);
        if (stream->have_reset != 0) {
            DestroyReset(mgr, stream);
        } else if (sndvar->on_control_list != 0) {
            sndvar->on_closeq_int = 1;
            StreamInternalEnqueue(mgr->closeq_int, stream);
        } else if (sndvar->on_send_list != 0 || sndvar->on_ack_list != 0) {
            // Data or an ACK is still to go out, so only the state changes here and the stream is
            // flagged instead of being put on the control list.
            if (StartClose(stream)) {
                stream->control_list_waiting = 1;  // the FIN follows the data
            }
        } else {
            CloseNow(mgr, stream, cur_ts);
        }
    }
    // The count is read once because streams that are not ready go back into this same queue;
    // looping until it is empty would never end while one stays blocked. With three parked and one
    // blocked, three are taken and one remains.
    for (int n = mgr->closeq_int->count; n > 0; --n) {
        tcp_stream* stream = StreamInternalDequeue(mgr->closeq_int);
        if (stream->sndvar->on_control_list != 0) {
            StreamInternalEnqueue(mgr->closeq_int, stream);
            continue;
        }
        stream->sndvar->on_closeq_int = 0;
        CloseNow(mgr, stream, cur_ts);
    }
}

// A stream reset by its application: CLOSED with CLOSE, and the control list sends the RST.
void ResetNow(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts) {
    if (stream->state == TCP_ST_CLOSED) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Stream already closed.\n");
        return;
    }
    stream->state = TCP_ST_CLOSED;
    stream->close_reason = TCP_CLOSE;
    LogStateChange(stream);
    AddtoControlList(mgr, stream, cur_ts);
}

bool OnAnyOutputList(const tcp_stream* stream) {
    const tcp_send_vars* sndvar = stream->sndvar;
    return sndvar->on_control_list != 0 || sndvar->on_send_list != 0 || sndvar->on_ack_list != 0;
}

// Has the same two stages as the close queue, but a reset is parked while the stream is on any
// output list, not just the control list. The state turns CLOSED only after the pending output has
// left those lists.
void HandleResetQueue(zare_manager* mgr, uint32_t cur_ts) {
    while (tcp_stream* stream = StreamDequeue(mgr->resetq)) {
        tcp_send_vars* sndvar = stream->sndvar;
        sndvar->on_resetq = 0;
        if (CONFIG.tcp_timeout > 0) {
            RemoveFromTimeoutList(mgr, stream);
        }
        if (stream->have_reset != 0) {
            DestroyReset(mgr, stream);
        } else if (OnAnyOutputList(stream)) {
            sndvar->on_resetq_int = 1;
            StreamInternalEnqueue(mgr->resetq_int, stream);
        } else {
            ResetNow(mgr, stream, cur_ts);
        }
    }
    // Bounded by the starting count, as for closes, because blocked streams are put back into the
    // queue being read.
    for (int n = mgr->resetq_int->count; n > 0; --n) {
        tcp_stream* stream = StreamInternalDequeue(mgr->resetq_int);
        if (OnAnyOutputList(stream)) {
            StreamInternalEnqueue(mgr->resetq_int, stream);
            continue;
        }
        stream->sndvar->on_resetq_int = 0;
        ResetNow(mgr, stream, cur_ts);
    }
}

// What the socket calls queued since the last pass.
void HandleApplicationCalls(zare_manager* mgr, uint32_t cur_ts) {
    while (tcp_stream* stream = StreamDequeue(mgr->connectq)) {
        stream->sndvar->on_connectq = 0;
        // A stream marked for delayed freeing before its connect was handled is destroyed here
        // instead of being given a place on the control list.
        if (stream->delayed_free != 0) {
            DestroyTCPStream(mgr, stream);
        } else {
            AddtoControlList(mgr, stream, cur_ts);
        }
    }
    // Writes are taken before closes, so a stream written and then closed since the last pass
    // reaches the close step with its data already handed to the send list.
    while (tcp_stream* stream = StreamDequeue(mgr->sendq)) {
        stream->sndvar->on_sendq = 0;
        AddtoSendList(mgr, stream);
    }
    while (tcp_stream* stream = StreamDequeue(mgr->ackq)) {
        stream->sndvar->on_ackq = 0;
        EnqueueACK(mgr, stream, cur_ts, ACK_OPT_NOW);
    }
    HandleCloseQueue(mgr, cur_ts);
    HandleResetQueue(mgr, cur_ts);
    while (tcp_stream* stream = StreamDequeue(mgr->destroyq)) {
        DestroyTCPStream(mgr, stream);
    }
    ServeBlockedAccepts(mgr);
    mgr->wakeup_flag.store(0, std::memory_order_relaxed);
}

// Each list is skipped when empty. Control segments go first and data last, and each writer gets
// max_concurrency as its limit.
void WriteSender(zare_manager* mgr, zare_sender* sender, uint32_t cur_ts) {
    const int limit = CONFIG.max_concurrency;
    if (sender->control_list.count > 0) {
        WriteTCPControlList(mgr, sender, cur_ts, limit);
    }
    if (sender->ack_list.count > 0) {
        WriteTCPACKList(mgr, sender, cur_ts, limit);
    }
    if (sender->send_list.count > 0) {
        WriteTCPDataList(mgr, sender, cur_ts, limit);
    }
}

// n_sender is indexed by DPDK port id, not by position in CONFIG.ports.
void Write(zare_manager* mgr, uint32_t cur_ts) {
    WriteSender(mgr, &mgr->g_sender, cur_ts);
    ForEachPortInUse([&](int, int port_id) { WriteSender(mgr, &mgr->n_sender[port_id], cur_ts); });
}

// Runs for each queue of the core whether or not this pass wrote anything to it.
void Send(zare_manager* mgr) {
    thread_context* ctx = mgr->ctx;
    ForEachPortInUse([&](int, int port_id) {
        for (int k = 0; k < ctx->q_cnt; ++k) {
            mgr->iom->send(ctx, port_id, ctx->queues[k]);
        }
    });
}

void MasterDuties(uint32_t cur_ts, uint32_t* prev_ts, zare_manager* mgr) {
    if (cur_ts != *prev_ts) {
        ARPTimer(mgr, cur_ts);
        *prev_ts = cur_ts;
    }
    // Turns milliseconds into microseconds: a gap of 500 gives 500000, which is not above the
    // limit, so the poll comes at 501. The unsigned subtraction stays right when the clock wraps:
    // 10 minus 4294966796 is 510.
    if (static_cast<uint32_t>((cur_ts - last_rpc_poll_ts) * 1000u) > kRpcPollIntervalUs) {
        last_rpc_poll_ts = cur_ts;
        zare_rpc_accept();
    }
}

void RunPass(mctx_t mctx, zare_manager* mgr, uint32_t* prev_ts) {
    ++mgr->pass_cnt;
    const uint32_t cur_ts = zare_pass_ms();
    mgr->cur_ts = cur_ts;
    Receive(mgr, cur_ts);
    // flow_cnt is tested after receiving, so a flow opened by a packet of this pass already gets
    // its timers. It is read again further down because the steps between may change it.
    if (mgr->flow_cnt > 0) {
        RunTimers(mgr, cur_ts, *prev_ts);
    }
    // Sampled once, so the epolls and the listeners act on the same answer even if the flag
    // changes meanwhile.
    const bool interrupt =
        (mgr->ctx->flags.load(std::memory_order_acquire) & ZARE_CTX_INTERRUPT) != 0;
    FlushEpollEvents(mgr, cur_ts, interrupt);
    if (interrupt) {
        WakeListeners(mgr);
    }
    if (mgr->flow_cnt > 0) {
        HandleApplicationCalls(mgr, cur_ts);
    }
    Write(mgr, cur_ts);
    // Does nothing when no packet arrived, since the core is then still idle. The send bursts that
    // follow are therefore counted as idle time.
    zare_mark_idle(mgr);
    Send(mgr);
    tcp_free_session_resource(mgr);
    if (mctx->cpu == master_cpu) {
        MasterDuties(cur_ts, prev_ts, mgr);
    }
    // The acquire load keeps the command's later read of dpcmd_arg from moving ahead of the read
    // of the command number.
    if (mgr->dpcmd.load(std::memory_order_acquire) != ZARE_DPCMD_NONE) {
        zare_mark_busy(mgr);
        pal_dpcmd_process(mgr);
        zare_mark_idle(mgr);
    }
    // Must stay the last step: a waiter in __rcu_wait may free shared data once this byte is
    // clear, so no earlier step may still be using it.
    zare_rcu_quiescent(mctx->cpu);
}

}  // namespace

// Charges the time since last_tsc to the state being left. With last_tsc 1000 and the counter at
// 1400, idle_cycles grows by 400 and last_tsc becomes 1400. A repeated call changes nothing, so
// callers need not track the state.
void zare_mark_busy(zare_manager* mgr) {
    if (mgr->busy == 0) {
        const uint64_t now = rte_rdtsc();
        mgr->idle_cycles += now - mgr->last_tsc;
        mgr->last_tsc = now;
        mgr->busy = 1;
    }
}

void zare_mark_idle(zare_manager* mgr) {
    if (mgr->busy != 0) {
        const uint64_t now = rte_rdtsc();
        mgr->busy_cycles += now - mgr->last_tsc;
        mgr->last_tsc = now;
        mgr->busy = 0;
    }
}

int zazur_run_stack(mctx_t mctx) {
    // The range test comes before the g_zare lookup, which would otherwise read outside the array.
    if (mctx == nullptr || mctx->cpu < 0 || mctx->cpu >= ZARE_MAX_CPUS ||
        g_zare[mctx->cpu] == nullptr) {
        errno = EINVAL;
        return -1;
    }
    zare_manager* mgr = g_zare[mctx->cpu];
    uint32_t prev_ts = 0;
    // A cycle_num of 0 or less still runs one pass.
    const int passes = CONFIG.cycle_num > 0 ? CONFIG.cycle_num : 1;
    for (int i = 0; i < passes; ++i) {
        RunPass(mctx, mgr, &prev_ts);
    }
    return mgr->flow_cnt > 0 ? 1 : 0;
}

// A listener without a socket is treated as blocking and is signalled.
void zazur_run_stack_callback(tcp_listener* listener) {
    const stack_socket* socket = listener->socket;
    if (socket != nullptr && (socket->opts & ZARE_SOCK_NONBLOCK) != 0) {
        return;
    }
    // Holding the mutex means a thread that checks the queue under the same lock cannot miss the
    // signal between its check and its sleep.
    pthread_mutex_lock(&listener->accept_lock);
    pthread_cond_signal(&listener->accept_cond);
    pthread_mutex_unlock(&listener->accept_lock);
}

}  // namespace zumet::vorn::tcpstack
