// The records of the TCP channel engine (tcp_engine.h), shared by the POSIX and the ovat TCP
// transports: the TCP data channel, the per-worker record of a TCP transport, a pending send, a
// reconnect request and a thread message.
//
// Ownership. A channel belongs to the worker named in it: its receive state, its send counters and
// its flags are touched only on that worker's thread, except where a field says otherwise. The
// connection thread creates connecting channels, handles their up and down events and frees them
// after an RCU grace period of their domain once every message they delivered came back. A
// worker's record belongs to that worker, except its thread-message ring (any thread posts) and
// the counters that the statistics dump samples (qx_stat_t, one writer).
#pragma once

#include <sys/uio.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/tcp/tcp_frame.h"
#include "network/transport/transport_api.h"
#include "network/transport/wr_pool.h"

namespace zumet::vorn::tcpstack {
struct sock;
struct sock_group;
}  // namespace zumet::vorn::tcpstack

namespace zumet::vorn::network {

struct qx_tcp_sock_ops_t;
struct qx_tcp_send_req_t;
struct qx_tcp_conn_req_t;

// Channel flags (qx_tcp_channel_t::tcp_flags; the owning worker).
inline constexpr uint16_t QX_TCP_RX_BODY = 0x0001;     // a valid header is held, body due
inline constexpr uint16_t QX_TCP_TX_BLOCKED = 0x0002;  // the last write blocked or fell short
inline constexpr uint16_t QX_TCP_TX_TRIED = 0x0004;    // written to in this flush pass
inline constexpr uint16_t QX_TCP_CONNECTED = 0x0008;   // the TCP connection is established
inline constexpr uint16_t QX_TCP_DATA = 0x0010;        // a data channel (not a listener)
inline constexpr uint16_t QX_TCP_CLOSING = 0x0020;     // close has begun; sends are refused
inline constexpr uint16_t QX_TCP_LISTEN = 0x0040;      // a listening socket
inline constexpr uint16_t QX_TCP_RX_WR_HELD = 0x0080;  // holds the WR of the message in progress
inline constexpr uint16_t QX_TCP_HUP_LOGGED = 0x0200;  // each "logged" flag: its line was written
inline constexpr uint16_t QX_TCP_RD_ERR_LOGGED = 0x0400;
inline constexpr uint16_t QX_TCP_BAD_HDR_LOGGED = 0x0800;
inline constexpr uint16_t QX_TCP_ALLOC_LOGGED = 0x1000;
inline constexpr uint16_t QX_TCP_FREE_LOGGED = 0x2000;

// The common record's QX_CHANNEL_DESTROYING (qx_channel_t::flags, atomic or) is the TCP channel's
// destroy-requested flag: a closed channel that has it is not connected again.

inline constexpr uint16_t QX_TCP_NO_WORKER = 0xFFFF;      // remote worker of an unbound channel
inline constexpr uint8_t QX_TCP_RX_OWNER_CHANNEL = 0xFF;  // WR owner while a channel fills it
inline constexpr uint8_t QX_TCP_RX_KIND_OVAT = 9;         // low nibble of a TCP WR's flags
inline constexpr uint8_t QX_TCP_RX_KIND_POSIX = 10;

// A TCP data channel (or a listening socket). The common fields come first: dev (its local
// device), ep (NULL on an accepted channel until its first frame binds it), kind, domain, main,
// state (compare-and-swap), state_time, transport and the endpoint-list links.
struct qx_tcp_channel_t : qx_channel_t {
    const qx_tcp_sock_ops_t* ops;       // the transport's socket slots
    qx_worker_t* worker;                // the owning worker
    int epfd;                           // POSIX: the epoll descriptor it is registered with
    int fd;                             // its socket (ovat: the stack's socket id), -1 once closed
    tcpstack::sock* stack_sock;         // ovat: its stack socket (the socket layer's record)
    tcpstack::sock_group* stack_group;  // ovat: the worker's socket group it is in, or NULL
    uint16_t local_worker;
    uint16_t remote_worker;  // QX_TCP_NO_WORKER until known
    uint16_t control_port;   // frame bytes 4-5: the client side's control source port
    uint32_t peer_ip;        // the peer's IPv4 address, network order (binds accepted channels)
    uint16_t tcp_flags;      // QX_TCP_* above
    // Receive state: the header being assembled, then the body of the message in progress.
    uint8_t hdr[QX_TCP_HDR_LEN];
    uint16_t hdr_len;         // header bytes held
    qx_tcp_msg_hdr_t rx_hdr;  // the valid header of the body in progress
    qx_rx_wr_t* rx_wr;        // the WR being filled (QX_TCP_RX_WR_HELD)
    iovec rx_iov[2];          // meta and data of rx_wr, as delivered
    uint32_t body_before;     // body bytes before the latest read
    uint32_t body_received;
    // Sends.
    uint32_t queued_sends;  // queued and not yet written out
    uint16_t send_errors;
    // Counts; received and returned are read by the deferred free (connection thread).
    qx_stat_t completed_sends;
    qx_stat_t received;
    qx_stat_t returned;
    timespec connect_time;     // CLOCK_MONOTONIC: opened or accepted
    uint16_t reconnect_count;  // connect attempts of its place; passed on to the replacement
    // Thread messages posted for it and not yet run: the deferred free waits for them.
    std::atomic<uint32_t> pending_msgs;
    bool on_ep_list;    // in its endpoint's channel list (connection thread)
    bool free_settled;  // the deferred free saw it settled once (connection thread)
    // Links of the transport's list of every channel it made (its registry lock).
    qx_tcp_channel_t* reg_next;
    qx_tcp_channel_t* reg_prev;
};

inline qx_tcp_channel_t* qx_tcp_channel(qx_channel_t* channel) {
    return static_cast<qx_tcp_channel_t*>(channel);
}

// An intrusive list over records with `next` and `prev` (one owner thread).
template <typename T>
struct qx_tcp_list_t {
    T* head = nullptr;
    T* tail = nullptr;
    uint64_t count = 0;

    void push_back(T* item) {
        item->next = nullptr;
        item->prev = tail;
        (tail != nullptr ? tail->next : head) = item;
        tail = item;
        ++count;
    }
    void unlink(T* item) {
        (item->prev != nullptr ? item->prev->next : head) = item->next;
        (item->next != nullptr ? item->next->prev : tail) = item->prev;
        item->next = nullptr;
        item->prev = nullptr;
        --count;
    }
    T* pop_front() {
        T* item = head;
        if (item != nullptr) {
            unlink(item);
        }
        return item;
    }
};

// Latency histograms: 14 buckets in nanoseconds, upper bounds below (the last is open).
inline constexpr int QX_TCP_HIST_BUCKETS = 14;
enum qx_tcp_hist_t : uint8_t {
    QX_TCP_HIST_TX_SEND = 0,  // queued to written
    QX_TCP_HIST_TX_DONE = 1,  // queued to its completion callback
    QX_TCP_HIST_RX_RECV = 2,  // first body byte to complete
    QX_TCP_HIST_RX_DONE = 3,  // complete to delivered
    QX_TCP_HIST_NUM = 4,
};

inline constexpr unsigned QX_TCP_MSG_RING_SIZE = 4096;
inline constexpr uint32_t QX_TCP_MAX_LISTEN = 16;  // listening sockets of a worker, one per device

// The per-worker record of a TCP transport (worker->transport_priv[type]).
struct TcpWrkPriv_t {
    int epfd[QX_MAX_DOMAIN_NUM];  // POSIX: 0 until created, -1 after worker stop
    uint8_t server_domain;        // highest priority-0 domain of each role (worker start)
    uint8_t client_domain;
    uint16_t listen_port;            // advertised in the load-balance record; 0: none
    uint32_t borrow_wr_cnt;          // WRs taken from the shared pools and not given back
    std::atomic<uint16_t> tcp_flow;  // live data channels (connection thread and worker)
    qx_stat_t tx_io_queued_cnt;
    qx_stat_t tx_io_done_cnt;
    qx_stat_t rx_io_queued_cnt;
    qx_stat_t rx_io_done_cnt;
    qx_stat_t rx_drop_io_cnt;
    qx_stat_t tx_drop_io_cnt;
    qx_ring_t* msg_ring;  // qx_thread_msg_t pointers, any thread posts
    qx_tcp_list_t<qx_tcp_send_req_t> send_queue;
    qx_tcp_list_t<qx_tcp_send_req_t> done_list;
    qx_tcp_list_t<qx_tcp_send_req_t> free_sends;  // records kept for reuse (no malloc per send)
    qx_tcp_list_t<qx_tcp_conn_req_t> reconnects;
    qx_tcp_list_t<qx_rx_wr_t> received[QX_MAX_DOMAIN_NUM];    // complete, not yet delivered
    qx_tcp_list_t<qx_rx_wr_t> local_pool[QX_MAX_DOMAIN_NUM];  // free WRs borrowed
    qx_tcp_list_t<qx_rx_wr_t> in_flight;                      // delivered, not yet returned
    qx_tcp_channel_t* listen_channels[QX_TCP_MAX_LISTEN];     // per local device
    qx_stat_t hist[QX_TCP_HIST_NUM][QX_TCP_HIST_BUCKETS];
};

// A queued message. Records of up to QX_TCP_INLINE_IOV vectors are reused through the worker's
// free list; longer messages take a record of their own size.
inline constexpr int QX_TCP_INLINE_IOV = 8;  // header + 7 message vectors

struct qx_tcp_send_req_t {
    qx_tcp_send_req_t* next;
    qx_tcp_send_req_t* prev;
    qx_tcp_channel_t* channel;
    qx_tx_wr_t* wr;  // the message's send record: its user context goes back with the completion
    uint8_t domain;
    int32_t status;      // 0 written, -1729 channel closed, -1761 write failed
    uint64_t written;    // bytes written, header included
    uint64_t total;      // bytes of the frame
    int iov_first;       // first working vector not yet written
    int iov_count;       // working vectors
    int iov_capacity;    // vectors the record holds
    uint64_t queued_ns;  // timing on only
    uint64_t written_ns;
    uint8_t hdr[QX_TCP_HDR_LEN];
    iovec iov[];  // iov_capacity entries: the header, then the message's vectors
};

// A channel to connect again (on the worker that owns the reconnect list).
struct qx_tcp_conn_req_t {
    qx_tcp_conn_req_t* next;
    qx_tcp_conn_req_t* prev;
    const qx_tcp_sock_ops_t* ops;
    unsigned long conn;  // the endpoint's handle, checked before use
    qx_dev_t* dev;
    timespec stamp;  // CLOCK_MONOTONIC: the closed channel's connect time
    uint16_t retry;
    uint16_t local_worker;
    uint16_t remote_index;
    uint8_t domain;
    uint8_t main;
    uint16_t polls;
};

// A call handed to a worker through its thread-message ring; released after the call.
struct qx_thread_msg_t {
    void (*fn)(void* arg);
    void* arg;
};

}  // namespace zumet::vorn::network
