// A TCP stream: the stack's record of one connection, with its companion records of receive and
// send variables, its states and close reasons, and its creation, destruction, event
// notifications and diagnostic dump.
//
// Ownership. The three records come from the core's pools "flow_pool_%d", "rv_pool_%d" and
// "sv_pool_%d" (max_concurrency each) and are zeroed when taken. A stream belongs to the core
// whose manager made it: created, changed and destroyed only on that core, inside its pass or its
// socket calls; no lock is taken anywhere. The stream queues (tcp/stream_queue.h) are the only
// hand-over points between the socket calls and the pass.
//
// Sequence numbers, windows and time stamps are unsigned 32-bit values compared by their signed
// difference (TCP_SEQ_LT). Time stamps are milliseconds of the pass clock (core/clock.h). A stream
// is printed in log lines as "%u:%u": the top 8 bits of its id (the core), then the low 24 bits.
#pragma once

#include <cstdint>

#include "tcpstack/tcp/stream_list.h"

namespace zumet::vorn::tcpstack {

struct stack_socket;
struct zare_manager;
struct zsock_rcv_queue;
struct zsock_snd_queue;

inline bool TCP_SEQ_LT(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}
inline bool TCP_SEQ_LEQ(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) <= 0;
}
inline bool TCP_SEQ_GT(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) > 0;
}
inline bool TCP_SEQ_GEQ(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) >= 0;
}

enum tcp_state : uint8_t {
    TCP_ST_CLOSED = 0,
    TCP_ST_LISTEN = 1,
    TCP_ST_SYN_SENT = 2,
    TCP_ST_SYN_RCVD = 3,
    TCP_ST_ESTABLISHED = 4,
    TCP_ST_FIN_WAIT_1 = 5,
    TCP_ST_FIN_WAIT_2 = 6,
    TCP_ST_CLOSE_WAIT = 7,
    TCP_ST_CLOSING = 8,
    TCP_ST_LAST_ACK = 9,
    TCP_ST_TIME_WAIT = 10,
};

enum tcp_close_reason : uint8_t {
    TCP_NOT_CLOSED = 0,
    TCP_CLOSE = 1,
    TCP_CLOSED = 2,
    TCP_CONN_FAIL = 3,
    TCP_CONN_LOST = 4,
    TCP_RESET = 5,
    TCP_NO_MEM = 6,
    TCP_DENIED = 7,
    TCP_TIMEDOUT = 8,
};

// Slot of the retransmission wheel's overflow (tcp/tcp_timers.h).
inline constexpr int16_t TCP_RTO_OVERFLOW_SLOT = 3000;
// Receive window a new stream offers, bytes.
inline constexpr uint32_t TCP_INITIAL_WINDOW = 14600;
// Retransmission time-out of a new stream, ms.
inline constexpr uint32_t TCP_INITIAL_RTO = 1000;
// Largest send segment of a stream whose port does segmentation offload, and of one that does not.
inline constexpr uint16_t TCP_TSO_SEG_SIZE = 65407;
inline constexpr uint16_t TCP_DEFAULT_SEG_SIZE = 1448;
inline constexpr uint16_t TCP_DEFAULT_MSS = 1460;
inline constexpr uint8_t TCP_WSCALE_MINE = 7;

// Called when acknowledged zero-copy memory is given back: (start of the memory, flag: 0 kwbuf
// block, 1 other memory, user argument). Set through the socket layer.
using tcp_send_complete_fn = void (*)(void* addr, int flag, void* arg);

// Per-stream counters (diagnostics only).
struct tcp_stream_stats {
    uint64_t rx_segments;
    uint64_t tx_data_packets;
    uint64_t snd_seg_take_failed;
    uint64_t retransmitted;
    uint64_t no_mbuf;
    uint64_t out_of_window;
    uint64_t window_limited;
    uint64_t oversize;
    uint64_t no_timestamp;
    uint64_t paws_dropped;
    uint64_t invalid_ack;
    uint64_t fast_retransmits;
};

struct tcp_recv_vars {
    uint32_t rcv_wnd;  // receive window offered, bytes
    uint32_t irs;      // initial receive sequence
    uint32_t snd_wl1;  // sequence of the last window update
    uint32_t snd_wl2;  // acknowledgement of the last window update
    uint8_t dup_acks;
    uint32_t last_ack_seq;

    uint32_t ts_recent_wall;  // wall-clock ms when ts_recent was last set (PAWS)
    uint32_t ts_recent;
    uint32_t ts_lastack_rcvd;  // the peer's echo of our timestamp
    uint32_t ts_last_ts_upd;
    uint32_t ts_tw_expire;  // end of TIME_WAIT, pass clock

    // Round-trip estimator; srtt is scaled by 8.
    uint32_t srtt;
    uint32_t mdev;
    uint32_t mdev_max;
    uint32_t rttvar;
    uint32_t rtt_seq;

    zsock_rcv_queue* rcvbuf;  // made with the first payload (tcp/tcp_rcv_queue.h)
};

struct tcp_send_vars {
    uint16_t ip_id;         // identification of the next IPv4 packet, host order
    uint16_t mss;           // sender's maximum segment size
    uint16_t eff_mss;       // payload per segment once the timestamp option is taken off
    uint16_t tso_seg_size;  // largest send segment
    uint8_t wscale_mine;
    uint8_t wscale_peer;
    uint8_t tso_on;          // the output port does TCP segmentation offload
    int8_t nif_out;          // output port id, negative when none (IPOutput routes it then)
    const uint8_t* d_haddr;  // next hop's MAC (a table entry's), null until resolved

    uint32_t snd_una;
    uint32_t snd_wnd;   // free space of the send queue
    uint32_t peer_wnd;  // the peer's window, scaled
    uint32_t iss;
    uint32_t fss;  // sequence of our FIN

    uint8_t nrtx;  // retransmissions in a row
    uint8_t max_nrtx;
    uint32_t rto;     // retransmission time-out, ms
    uint32_t ts_rto;  // its due time, pass clock
    uint32_t cwnd;
    uint32_t ssthresh;
    uint32_t ts_lastack_sent;
    uint32_t last_acked_rcv_nxt;

    uint8_t is_wack : 1;  // a window-probe ACK is pending
    uint8_t ack_cnt : 6;  // pending ACKs, modulo 64

    uint8_t on_control_list;
    uint8_t on_send_list;
    uint8_t on_ack_list;
    uint8_t on_connectq;
    uint8_t on_sendq;
    uint8_t on_ackq;
    uint8_t on_closeq;
    uint8_t on_resetq;
    uint8_t on_closeq_int : 1;
    uint8_t on_resetq_int : 1;
    uint8_t is_fin_sent : 1;
    uint8_t is_fin_ackd : 1;

    stream_link control_link;
    stream_link send_link;
    stream_link ack_link;
    stream_link timer_link;  // the retransmission wheel or the time-wait list, never both
    stream_link timeout_link;

    zsock_snd_queue* sndbuf;  // made with the stream (tcp/tcp_snd_queue.h)
};

struct tcp_stream {
    stack_socket* socket;  // null until accepted (passive open) or for a socket-less stream
    uint32_t id;           // (core << 24) | the core's stream counter (24 bits)

    // The four-tuple, network order; the key of the core's flow table.
    uint32_t saddr;  // local address
    uint32_t daddr;  // remote address
    uint16_t sport;  // local port
    uint16_t dport;  // remote port

    uint8_t state;  // tcp_state
    uint8_t close_reason;

    uint8_t on_hash_table;
    uint8_t on_timewait_list;
    uint8_t closed;         // the application closed its socket
    uint8_t is_bound_addr;  // sport came from the core's ephemeral ports
    uint8_t need_wnd_adv;   // a zero window was advertised
    uint8_t delayed_free;   // destruction was asked while on the connect queue
    uint8_t log_mark;       // set and cleared by the management interface; read by nothing else

    int16_t on_rto_idx;  // wheel slot, -1 when none, TCP_RTO_OVERFLOW_SLOT for the overflow

    uint8_t on_timeout_list : 1;
    uint8_t on_rcv_br_list : 1;
    uint8_t on_snd_br_list : 1;
    uint8_t saw_timestamp : 1;  // the peer's SYN carried the timestamp option
    uint8_t sack_permit : 1;    // recorded, never used
    uint8_t control_list_waiting : 1;
    uint8_t have_reset : 1;
    uint8_t is_gw : 1;  // the route to daddr goes through a gateway
    // In its listener's accept queue: set when the handshake puts it there, cleared when an
    // accept (or the listener's close) takes it out. The queue holds it: it must not be destroyed.
    uint8_t in_acceptq : 1;

    uint32_t nexthop;  // the route's gateway, network order; 0 without one
    int32_t txq;       // transmit queue of the flow, -1 until chosen

    uint32_t snd_nxt;
    uint32_t rcv_nxt;

    tcp_recv_vars* rcvvar;
    tcp_send_vars* sndvar;

    tcp_stream_stats stats;
    uint32_t last_active_ts;  // last segment received or ACK sent, pass clock

    tcp_send_complete_fn send_complete;
    void* send_complete_arg;
};

// Core and counter of a stream id, as log lines print them.
inline unsigned StreamCore(const tcp_stream* stream) {
    return stream->id >> 24;
}
inline unsigned StreamSeq(const tcp_stream* stream) {
    return stream->id & 0xFFFFFFu;
}

inline stream_link* ControlLinkOf(tcp_stream* stream) {
    return &stream->sndvar->control_link;
}
inline stream_link* SendLinkOf(tcp_stream* stream) {
    return &stream->sndvar->send_link;
}
inline stream_link* AckLinkOf(tcp_stream* stream) {
    return &stream->sndvar->ack_link;
}
inline stream_link* TimerLinkOf(tcp_stream* stream) {
    return &stream->sndvar->timer_link;
}
inline stream_link* TimeoutLinkOf(tcp_stream* stream) {
    return &stream->sndvar->timeout_link;
}

// A stream for the four-tuple (network order) on `mgr`'s core, in LISTEN, linked both ways with
// `socket` when one is given, with its send queue; `type` is not used. Null after an error line
// when a pool is empty, the flow table refuses the tuple (already present, or full) or the send
// queue cannot be made; nothing is kept then.
tcp_stream* CreateTCPStream(zare_manager* mgr, stack_socket* socket, int type, uint32_t saddr,
                            uint16_t sport, uint32_t daddr, uint16_t dport);
// Takes the stream off every list, queue and table, hands its send queue to the deferred release,
// finishes its receive queue, gives its records back and its ephemeral port. A stream still on the
// connect queue is only marked `delayed_free`: the pass destroys it when it takes it off that
// queue.
void DestroyTCPStream(zare_manager* mgr, tcp_stream* stream);

// Event notifications towards the socket's polling instance (socket/epoll_event.h), queue kind 2.
// Without a socket they only log (flag "epoll").
void RaiseReadEvent(zare_manager* mgr, tcp_stream* stream);
void RaiseWriteEvent(zare_manager* mgr, tcp_stream* stream);
// RDHUP, else HUP, else IN, whichever the socket's mask has first.
void RaiseCloseEvent(zare_manager* mgr, tcp_stream* stream);
void RaiseErrorEvent(zare_manager* mgr, tcp_stream* stream);

// "TCP_ST_CLOSED"... as the state table spells them; "TCP_ST_UNKNOWN" beyond it.
const char* TCPStateToString(const tcp_stream* stream);
// "NOT_CLOSED"... for a close reason; "UNKNOWN" beyond the table.
const char* TCPCloseReasonToString(uint8_t reason);

// Seeds the calling core's generator of initial sequence numbers with the time in seconds.
void InitializeTCPStreamManager();

// A multi-line dump of the stream at notice level.
void DumpStream(zare_manager* mgr, tcp_stream* stream);

// Destroys every stream of the core's flow table that has its send variables and a receive
// queue (the context's tear-down). 0, or -1 without a manager.
int DestroyResidueFlows(zare_manager* mgr);

}  // namespace zumet::vorn::tcpstack
