/*
 * Builds a connection's record from three pool chunks, announces its events to the socket, dumps
 * it and takes it apart again. Creation enters the stream in the core's flow table before the send
 * variables and the send queue are set up, so a later failure has to undo the table entry, the
 * flow count and the socket link. Destruction goes the other way: lists, queues, table entry,
 * socket link, records, and last the local port. The manager's pools, flow table and counters are
 * used without a lock, so calls must stay on the core that owns the manager.
 */
#include "tcpstack/tcp/tcp_stream.h"

#include <arpa/inet.h>
#include <time.h>

#include <cstring>
#include <vector>

#include "tcpstack/config/config.h"
#include "tcpstack/core/context.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/flow/flow_table.h"
#include "tcpstack/ip/ipv4.h"
#include "tcpstack/log/log.h"
#include "tcpstack/log/log_flags.h"
#include "tcpstack/mem/mp_pool.h"
#include "tcpstack/socket/epoll_event.h"
#include "tcpstack/socket/stack_socket.h"
#include "tcpstack/tcp/ephemeral_port.h"
#include "tcpstack/tcp/tcp_rcv_queue.h"
#include "tcpstack/tcp/tcp_sender.h"
#include "tcpstack/tcp/tcp_snd_queue.h"
#include "tcpstack/tcp/tcp_timers.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "stream";
// Width of the counter part of a stream id; it matches the 24 bits that StreamSeq cuts out, so a
// larger counter would spill into the core number.
constexpr uint32_t kStreamCounterMask = 0xFFFFFFu;
// Bytes of the timestamp option every segment but a SYN carries.
constexpr uint16_t kTimestampOptionBytes = 12;

// Indexed by the numeric value of tcp_state, so the order must follow the enum and a new state
// needs its text at the same position.
constexpr const char* kStateText[] = {
    "TCP_ST_CLOSED",      "TCP_ST_LISTEN",     "TCP_ST_SYN_SENT",   "TCP_ST_SYN_RCVD",
    "TCP_ST_ESTABILSHED", "TCP_ST_FIN_WAIT_1", "TCP_ST_FIN_WAIT_2", "TCP_ST_CLOSE_WAIT",
    "TCP_ST_CLOSING",     "TCP_ST_LAST_ACK",   "TCP_ST_TIME_WAIT",
};
// Indexed by tcp_close_reason, in the order of that enum.
constexpr const char* kCloseReasonText[] = {
    "NOT_CLOSED", "CLOSE",  "CLOSED", "CONN_FAIL", "CONN_LOST",
    "RESET",      "NO_MEM", "DENIED", "TIMEDOUT",
};

// The core's generator of initial sequence numbers (splitmix64), seeded per core.
thread_local uint64_t t_iss_state;

// Steps the thread's state by an odd constant, which visits all 2^64 states before one repeats,
// then mixes it and keeps the low 32 bits. Two calls can therefore return the same number although
// their states differ. The state is thread-local, so no lock is needed.
uint32_t NextISS() {
    uint64_t z = (t_iss_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>(z ^ (z >> 31));
}

// Pool chunks are reused, so the old content is wiped: flags, list links and pointers of a new
// record start as 0 or null. No constructor runs, so T must be a plain record. Fields for which 0
// is a real value, such as on_rto_idx and txq, have to be set by the caller. Null when the pool
// gives nothing.
template <typename T>
T* TakeZeroed(rte_mempool* pool) {
    void* chunk = MPAllocateChunk(pool);
    if (chunk != nullptr) {
        memset(chunk, 0, sizeof(T));
    }
    return static_cast<T*>(chunk);
}

// Returns the records to the pools they came from. Either companion may be null, which lets a
// half-built stream use the same path; the stream itself must not be null. It touches no list,
// table or counter, so the caller has to unlink the stream first.
void GiveBack(zare_manager* mgr, tcp_stream* stream, tcp_recv_vars* rcvvar, tcp_send_vars* sndvar) {
    if (sndvar != nullptr) {
        MPFreeChunk(mgr->sv_pool, sndvar);
    }
    if (rcvvar != nullptr) {
        MPFreeChunk(mgr->rv_pool, rcvvar);
    }
    MPFreeChunk(mgr->flow_pool, stream);
}

// A negative id means no output port was found and counts as no offload, as does an id without
// port information; the lookup is not tried for a negative id.
bool PortDoesTso(int port_id) {
    const zare_port_info* port = port_id >= 0 ? zare_port_of(port_id) : nullptr;
    return port != nullptr && (port->flags & ZARE_PORT_TSO) != 0;
}

// Needs the addresses already stored in the stream, because the route lookup reads them, and both
// companion records in place. CreateTCPStream runs it before making the send queue, which takes
// its first sequence from the iss chosen here.
void InitSendVars(tcp_stream* stream) {
    tcp_send_vars* sndvar = stream->sndvar;
    tcp_recv_vars* rcvvar = stream->rcvvar;
    // The 40 bytes are the IPv4 and TCP headers without options. An MTU of 1500 gives an mss of
    // 1460 and, less the 12 option bytes, an eff_mss of 1448; an MTU of 0 in the configuration
    // falls back to the default, also 1460.
    sndvar->mss = CONFIG.mtu != 0 ? static_cast<uint16_t>(CONFIG.mtu - 40) : TCP_DEFAULT_MSS;
    // Until the peer's MSS option says otherwise (a SYN without one leaves this).
    sndvar->eff_mss = static_cast<uint16_t>(sndvar->mss - kTimestampOptionBytes);
    sndvar->wscale_mine = TCP_WSCALE_MINE;
    uint8_t is_gateway = 0;
    uint32_t nexthop = 0;
    // The lookup fills in the gateway flag and next hop as well as returning the port. Both start
    // at 0, so they have a defined value even if the lookup leaves them alone.
    sndvar->nif_out = static_cast<int8_t>(
        GetOutputInterface(stream->daddr, stream->saddr, &is_gateway, &nexthop));
    stream->is_gw = is_gateway;
    stream->nexthop = nexthop;
    sndvar->tso_on = PortDoesTso(sndvar->nif_out) ? 1 : 0;
    // With offload one send segment may hold up to 65407 bytes, to be cut up by the card; without
    // it a segment is at most 1448 bytes, one packet's payload at the default mss.
    sndvar->tso_seg_size = sndvar->tso_on != 0 ? TCP_TSO_SEG_SIZE : TCP_DEFAULT_SEG_SIZE;

    sndvar->iss = NextISS();
    // snd_nxt equal to snd_una means that nothing is in flight yet.
    stream->snd_nxt = sndvar->iss;
    sndvar->snd_una = sndvar->iss;
    // The queue is still empty, so its whole configured size is free; CreateTCPStream makes the
    // queue with the same size, and the two must agree.
    sndvar->snd_wnd = static_cast<uint32_t>(CONFIG.sndbuf_size);
    sndvar->rto = TCP_INITIAL_RTO;
    rcvvar->rcv_wnd = TCP_INITIAL_WINDOW;
    // One before irs, so that a segment carrying irs itself compares as newer than the last window
    // update. On a freshly zeroed record irs is 0 and this wraps to 0xFFFFFFFF, which TCP_SEQ_LT
    // still places just before 0.
    rcvvar->snd_wl1 = rcvvar->irs - 1;
}

// Queues `event` for the stream's socket when its mask asks for it; whether it did.
bool Raise(zare_manager* mgr, tcp_stream* stream, uint32_t event) {
    // Not checked for null here: the callers test the socket first. The result tells
    // RaiseCloseEvent whether to try the next event.
    stack_socket* socket = stream->socket;
    if ((socket->epoll_events & event) == 0) {
        return false;
    }
    RaiseStackEvent(mgr, socket, event);
    return true;
}

// Takes a reference so that the pointer refers to the caller's own field; with a by-value
// parameter it would dangle on return. The addresses are in network order, so byte 0 is the first
// number of the dotted form on any host.
const uint8_t* Bytes(const uint32_t& addr) {
    return reinterpret_cast<const uint8_t*>(&addr);
}

void DumpSocket(const tcp_stream* stream) {
    const stack_socket* socket = stream->socket;
    if (socket == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "Socket: (null)\n");
        return;
    }
    const uint32_t mask = socket->epoll_events;
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "Socket id: %d, type: %d, opts: %u\nepoll: %u (IN: %u, OUT: %u, ERR: %u, RDHUP: %u, "
             "ET: %u)\nevents: %u (IN: %u, OUT: %u, ERR: %u, RDHUP: %u, ET: %u)\n",
             socket->id, socket->type, socket->opts, mask, mask & ZARE_EPOLLIN,
             mask & ZARE_EPOLLOUT, mask & ZARE_EPOLLERR, mask & ZARE_EPOLLRDHUP,
             mask & ZARE_EPOLLET, mask, mask & ZARE_EPOLLIN, mask & ZARE_EPOLLOUT,
             mask & ZARE_EPOLLERR, mask & ZARE_EPOLLRDHUP, mask & ZARE_EPOLLET);
}

// The flags are spread over the stream and its send variables, so sndvar must not be null.
// on_rto_idx is printed signed because -1 stands for no wheel slot.
void DumpFlags(const tcp_stream* stream) {
    const tcp_send_vars* s = stream->sndvar;
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "on_hash_table: %u, on_control_list: %u (wait: %u), on_send_list: %u, on_ack_list: "
             "%u, is_wack: %u, ack_cnt: %u\non_rto_idx: %d, on_timewait_list: %u, "
             "on_timeout_list: %u, on_rcv_br_list: %u, on_snd_br_list: %u\non_sendq: %u, "
             "on_ackq: %u, closed: %u, on_closeq: %u, on_closeq_int: %u, on_resetq: %u, "
             "on_resetq_int: %u\nhave_reset: %u, is_fin_sent: %u, is_fin_ackd: %u, "
             "saw_timestamp: %u, sack_permit: %u, is_bound_addr: %u, need_wnd_adv: %u\n",
             stream->on_hash_table, s->on_control_list, stream->control_list_waiting,
             s->on_send_list, s->on_ack_list, s->is_wack, s->ack_cnt, stream->on_rto_idx,
             stream->on_timewait_list, stream->on_timeout_list, stream->on_rcv_br_list,
             stream->on_snd_br_list, s->on_sendq, s->on_ackq, stream->closed, s->on_closeq,
             s->on_closeq_int, s->on_resetq, s->on_resetq_int, stream->have_reset, s->is_fin_sent,
             s->is_fin_ackd, stream->saw_timestamp, stream->sack_permit, stream->is_bound_addr,
             stream->need_wnd_adv);
}

void DumpSendVars(const tcp_stream* stream) {
    const tcp_send_vars* s = stream->sndvar;
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "========== Send variables ==========\n");
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "ip_id: %u, mss: %u, eff_mss: %u, wscale (me, peer): (%u, %u), nif_out: %d\n",
             s->ip_id, s->mss, s->eff_mss, s->wscale_mine, s->wscale_peer, s->nif_out);
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "snd_nxt: %u, snd_una: %u, iss: %u, fss: %u\nsnd_wnd: %u, peer_wnd: %u, cwnd: %u, "
             "ssthresh: %u\n",
             stream->snd_nxt, s->snd_una, s->iss, s->fss, s->snd_wnd, s->peer_wnd, s->cwnd,
             s->ssthresh);
    // DestroyTCPStream clears this pointer when it hands the queue over, so it is tested before
    // its fields are read.
    if (const zsock_snd_queue* sb = s->sndbuf) {
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
                 "Send buffer: init_seq: %u, sb head: %u, sndq_len: %u, rtxq_len: %u, size: %u\n",
                 sb->init_seq, sb->head_seq, sb->sndq_len, sb->rtxq_len, sb->size);
    } else {
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "Send buffer: (null)\n");
    }
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "nrtx: %u, max_nrtx: %u, rto: %u, ts_rto: %u, ts_lastack_sent: %u\n", s->nrtx,
             s->max_nrtx, s->rto, s->ts_rto, s->ts_lastack_sent);
}

void DumpRecvVars(const tcp_stream* stream) {
    const tcp_recv_vars* r = stream->rcvvar;
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "========== Receive variables ==========\n");
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "rcv_nxt: %u, irs: %u, rcv_wnd: %u, snd_wl1: %u, snd_wl2: %u\n", stream->rcv_nxt,
             r->irs, r->rcv_wnd, r->snd_wl1, r->snd_wl2);
    // Null until the first payload has arrived, so a stream still in its handshake prints the
    // short form.
    if (const zsock_rcv_queue* rb = r->rcvbuf) {
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
                 "Receive buffer: init_seq: %u, rb head: %u, merged_len: %zu, total_len: %zu, "
                 "size: %zu\n",
                 rb->init_seq, rb->head_seq, static_cast<size_t>(rb->merged_len),
                 static_cast<size_t>(rb->total_len), static_cast<size_t>(rb->size));
    } else {
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "Receive buffer: (null)\n");
    }
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "last_ack_seq: %u, dup_acks: %u\n", r->last_ack_seq,
             r->dup_acks);
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "ts_recent: %u, ts_lastack_rcvd: %u, ts_last_ts_upd: %u, ts_tw_expire: %u\n",
             r->ts_recent, r->ts_lastack_rcvd, r->ts_last_ts_upd, r->ts_tw_expire);
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "srtt: %u, mdev: %u, mdev_max: %u, rttvar: %u, rtt_seq: %u\n", r->srtt, r->mdev,
             r->mdev_max, r->rttvar, r->rtt_seq);
}

// Visitor for the flow table walk; `arg` must be the address of a vector of stream pointers, since
// the cast cannot check it.
void CollectStream(void* value, void* arg) {
    static_cast<std::vector<tcp_stream*>*>(arg)->push_back(static_cast<tcp_stream*>(value));
}

}  // namespace

tcp_stream* CreateTCPStream(zare_manager* mgr, stack_socket* socket, int, uint32_t saddr,
                            uint16_t sport, uint32_t daddr, uint16_t dport) {
    auto* stream = TakeZeroed<tcp_stream>(mgr->flow_pool);
    if (stream == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "Cannot allocate memory for the stream. CONFIG.max_concurrency: %d, concurrent: "
                 "%u\n",
                 CONFIG.max_concurrency, mgr->flow_cnt);
        return nullptr;
    }
    stream->rcvvar = TakeZeroed<tcp_recv_vars>(mgr->rv_pool);
    // The send variables are only taken once the receive variables exist, so the single test below
    // covers both failures, and GiveBack skips whichever record is null.
    stream->sndvar = stream->rcvvar != nullptr ? TakeZeroed<tcp_send_vars>(mgr->sv_pool) : nullptr;
    if (stream->sndvar == nullptr) {
        GiveBack(mgr, stream, stream->rcvvar, nullptr);
        return nullptr;
    }
    const auto core = static_cast<uint32_t>(mgr->ctx->cpu);
    // Core 2 with counter 5 gives 0x02000005, printed as 2:5. After 0xFFFFFF the counter goes back
    // to 0, so ids repeat after 2^24 streams on a core and are no lasting key.
    stream->id = core << 24 | (mgr->stream_counter++ & kStreamCounterMask);
    mgr->stream_counter &= kStreamCounterMask;
    stream->saddr = saddr;
    stream->sport = sport;
    stream->daddr = daddr;
    stream->dport = dport;
    // Set by hand because the zeroed value would name transmit queue 0.
    stream->txq = -1;
    // The four-tuple is the table's key, so it must be complete before this call. On refusal only
    // the three records exist, and returning them is the whole cleanup.
    if (zazur_flow_insert(mgr, stream) < 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "stream: %u:%u, Failed to insert the stream into hash table.\n",
                 StreamCore(stream), StreamSeq(stream));
        GiveBack(mgr, stream, stream->rcvvar, stream->sndvar);
        return nullptr;
    }
    stream->on_hash_table = 1;
    // Goes with the table entry: wherever the entry is removed the count must drop too, as in the
    // failure path below and in DestroyTCPStream.
    ++mgr->flow_cnt;
    if (socket != nullptr) {
        stream->socket = socket;
        socket->stream = stream;
    }
    stream->state = TCP_ST_LISTEN;
    // Slot 0 is a real wheel slot, so the zeroed value would claim that the stream is on the
    // retransmission wheel.
    stream->on_rto_idx = -1;
    InitSendVars(stream);
    tcp_send_vars* sndvar = stream->sndvar;
    // The SYN uses up the sequence number iss, so the first data byte is iss + 1. With an iss of
    // 0xFFFFFFFF the sum wraps to 0, as sequence arithmetic expects.
    sndvar->sndbuf = zsock_snd_queue_init(mgr, sndvar->iss + 1,
                                          static_cast<uint32_t>(CONFIG.sndbuf_size), stream);
    if (sndvar->sndbuf == nullptr) {
        // Undoes the steps in an order that matters: the table entry goes while the stream's key
        // is still readable, and the socket drops its pointer before the record returns to the
        // pool, where another connection may pick it up.
        zazur_flow_remove(mgr, stream);
        --mgr->flow_cnt;
        if (socket != nullptr) {
            socket->stream = nullptr;
        }
        GiveBack(mgr, stream, stream->rcvvar, sndvar);
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Cannot allocate memory for the stream sndbuf.\n");
        return nullptr;
    }
    return stream;
}

void DestroyTCPStream(zare_manager* mgr, tcp_stream* stream) {
    tcp_send_vars* sndvar = stream->sndvar;
    tcp_recv_vars* rcvvar = stream->rcvvar;
    // The connect queue still refers to the stream, so its memory must stay valid. Returning
    // before anything is changed leaves the stream whole for the later call, which repeats the
    // destruction from the start once on_connectq is clear.
    if (sndvar->on_connectq != 0) {
        stream->delayed_free = 1;
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "delay free tcp stream %u:%u\n", StreamCore(stream),
                 StreamSeq(stream));
        return;
    }
    if (sndvar->sndbuf != nullptr) {
        ZARE_DEBUG(ZARE_LOG_FSTAT, kModule,
                   "stream: %u:%u, send buffer sndq_len: %u, rtxq_len: %u\n", StreamCore(stream),
                   StreamSeq(stream), sndvar->sndbuf->sndq_len, sndvar->sndbuf->rtxq_len);
    }
    if (rcvvar->rcvbuf != nullptr) {
        ZARE_DEBUG(
            ZARE_LOG_FSTAT, kModule, "stream: %u:%u, recv buffer merged_len: %zu, tatal_len: %zu\n",
            StreamCore(stream), StreamSeq(stream), static_cast<size_t>(rcvvar->rcvbuf->merged_len),
            static_cast<size_t>(rcvvar->rcvbuf->total_len));
    }
    // Copied now because the stream's record is back in its pool by the time the port is released.
    // The port is stored in network order and converted here; 0 means there is none to return.
    const uint16_t bound_port = stream->is_bound_addr != 0 ? ntohs(stream->sport) : 0;

    // The list links are stored inside the send variables, so the stream has to leave its lists
    // before GiveBack; otherwise neighbours would point into a reused chunk. The retransmission
    // wheel and the time-wait list share one link, and each has its own removal call.
    RemoveFromControlList(mgr, stream);
    RemoveFromSendList(mgr, stream);
    RemoveFromACKList(mgr, stream);
    RemoveFromRTOList(mgr, stream);
    RemoveFromTimewaitList(mgr, stream);
    // Whatever tcp_timeout is now: it may have changed since the stream joined the list.
    RemoveFromTimeoutList(mgr, stream);

    if (sndvar->sndbuf != nullptr) {
        // The queue outlives the stream: unacknowledged application memory may still be in use by
        // the card, and its completions run from the deferred release. Clearing the pointer marks
        // the queue as no longer the stream's.
        zsock_snd_queue_fini(mgr, sndvar->sndbuf);
        sndvar->sndbuf = nullptr;
    }
    zsock_rcv_queue_free(rcvvar->rcvbuf);
    rcvvar->rcvbuf = nullptr;

    zazur_flow_remove(mgr, stream);
    stream->on_hash_table = 0;
    --mgr->flow_cnt;
    // The link is cut only if the socket still points at this stream, so a socket that has since
    // been given another one keeps it.
    if (stream->socket != nullptr && stream->socket->stream == stream) {
        stream->socket->stream = nullptr;
    }
    GiveBack(mgr, stream, rcvvar, sndvar);
    if (bound_port != 0) {
        // Comes last, when the old four-tuple has left the flow table, so a new connection that
        // draws this port to the same peer does not collide with the old entry.
        put_ephemeral_port(mgr, bound_port);
    }
}

void RaiseReadEvent(zare_manager* mgr, tcp_stream* stream) {
    if (stream->socket != nullptr) {
        Raise(mgr, stream, ZARE_EPOLLIN);
        return;
    }
    ZARE_DEBUG(ZARE_LOG_EPOLL, kModule,
               "stream: %u:%u, stream->state:%u, Raising read without a socket!\n",
               StreamCore(stream), StreamSeq(stream), stream->state);
}

void RaiseWriteEvent(zare_manager* mgr, tcp_stream* stream) {
    if (stream->socket != nullptr) {
        Raise(mgr, stream, ZARE_EPOLLOUT);
        return;
    }
    ZARE_DEBUG(ZARE_LOG_EPOLL, kModule, "stream: %u:%u, Raising write without a socket!\n",
               StreamCore(stream), StreamSeq(stream));
}

void RaiseCloseEvent(zare_manager* mgr, tcp_stream* stream) {
    if (stream->socket != nullptr) {
        // The first event the mask accepts ends the chain, so one close raises at most one event.
        // A mask with HUP and IN gets HUP alone; a mask with IN alone learns of the close as a
        // read event; a mask with none of the three gets nothing.
        if (!Raise(mgr, stream, ZARE_EPOLLRDHUP) && !Raise(mgr, stream, ZARE_EPOLLHUP)) {
            Raise(mgr, stream, ZARE_EPOLLIN);
        }
        return;
    }
    ZARE_DEBUG(ZARE_LOG_EPOLL, kModule, "stream: %u:%u, Raising close without a socket!\n",
               StreamCore(stream), StreamSeq(stream));
}

void RaiseErrorEvent(zare_manager* mgr, tcp_stream* stream) {
    stack_socket* socket = stream->socket;
    if (socket == nullptr) {
        ZARE_DEBUG(ZARE_LOG_EPOLL, kModule, "stream: %u:%u, Raising error without a socket!\n",
                   StreamCore(stream), StreamSeq(stream));
        return;
    }
    // Logged before the mask is tested, so the error leaves a trace even when the application did
    // not ask for error events. ep_id is checked against both ends of the table before it is used
    // as an index, and a socket outside a polling instance prints a null pointer.
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "stream:%u:%u dport/sport(%u/%u),socket:%p,epoll events:0x%x,state:%u,"
             "close_reason:%u,ep:%p,ep fd:%d\n",
             StreamCore(stream), StreamSeq(stream), ntohs(stream->dport), ntohs(stream->sport),
             static_cast<void*>(socket), socket->epoll_events, stream->state, stream->close_reason,
             static_cast<void*>(socket->ep_id >= 0 && socket->ep_id < CONFIG.max_concurrency
                                    ? mgr->ep_table[socket->ep_id]
                                    : nullptr),
             socket->ep_id);
    // No other event stands in for a missing ERR, unlike a close: the application is then not
    // notified and only the debug line tells.
    if (!Raise(mgr, stream, ZARE_EPOLLERR)) {
        ZARE_DEBUG(ZARE_LOG_EPOLL, kModule,
                   "stream: %u:%u, Raising error but epoll without error flag!\n",
                   StreamCore(stream), StreamSeq(stream));
    }
}

const char* TCPStateToString(const tcp_stream* stream) {
    // The table has 11 entries, so states 0 to 10 have a text and 11 upwards gets the fallback
    // instead of a read past the end.
    return stream->state < std::size(kStateText) ? kStateText[stream->state] : "TCP_ST_UNKNOWN";
}

const char* TCPCloseReasonToString(uint8_t reason) {
    return reason < std::size(kCloseReasonText) ? kCloseReasonText[reason] : "UNKNOWN";
}

void InitializeTCPStreamManager() {
    // The generator state is thread-local, so this must run on the thread that will create the
    // streams; seeding from another thread would leave this one's state at 0. A second call
    // restarts the sequence from the new time.
    t_iss_state = static_cast<uint64_t>(time(nullptr));
}

void DumpStream(zare_manager*, tcp_stream* stream) {
    // These point into the stream itself, so it must stay alive for the whole dump. DumpFlags and
    // the two variable dumps also read both companion records, which must exist.
    const uint8_t* s = Bytes(stream->saddr);
    const uint8_t* d = Bytes(stream->daddr);
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "========== Stream %u:%u: %u.%u.%u.%u(%u) -> %u.%u.%u.%u(%u) ==========\n",
             StreamCore(stream), StreamSeq(stream), s[0], s[1], s[2], s[3], ntohs(stream->sport),
             d[0], d[1], d[2], d[3], ntohs(stream->dport));
    DumpSocket(stream);
    DumpFlags(stream);
    DumpSendVars(stream);
    DumpRecvVars(stream);
}

int DestroyResidueFlows(zare_manager* mgr) {
    if (mgr == nullptr) {
        return -1;
    }
    // Collected first: the table must not change under its iteration.
    std::vector<tcp_stream*> streams;
    // The vector holds plain pointers and owns nothing. They stay valid through the loop below as
    // long as destroying one stream does not free another.
    zazur_flow_for_each(mgr->tcp_flow_table, CollectStream, &streams);
    for (tcp_stream* stream : streams) {
        // DestroyTCPStream reads both companion records without testing them, so they are checked
        // here. A stream still on the connect queue is only marked by that call and remains in the
        // table, and the result is 0 all the same.
        if (stream->sndvar != nullptr && stream->rcvvar != nullptr &&
            stream->rcvvar->rcvbuf != nullptr) {
            ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
                     "CPU %d: Destroying residue stream(%p) id:%u\n", mgr->ctx->cpu,
                     static_cast<void*>(stream), stream->id);
            DestroyTCPStream(mgr, stream);
        }
    }
    return 0;
}

}  // namespace zumet::vorn::tcpstack
