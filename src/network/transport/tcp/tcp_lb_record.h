// The TCP load-balance record: one 452-byte sub-record of the control protocol's load-balance
// message (control_msg.h) with which the server side of an endpoint tells the client side where
// its workers listen for TCP data channels. Integers little-endian (host order on x86-64):
//
//   offset  size  field
//   0       1     transport type of the record (3 POSIX TCP; ovat TCP: the endpoint's type)
//   1       1     reserved, 0
//   2       2     length, 452
//   4       256   16 address slots of 16 bytes: the local devices' addresses in device order
//                 (IPv4 in the first 4 bytes, network order); slots beyond the device count 0
//   260     192   32 worker entries of 6 bytes, entry i at 260 + 6i: listen port, worker id,
//                 service mask (QX_SERVICE_CLIENT 1, QX_SERVICE_SERVER 2); beyond the worker
//                 count 0
//
// The client side keeps bytes 4 to 451 of the last accepted record in one of its endpoint's two
// stores: one for records of type 2 (ovat TCP), one for all other types. A store is read only
// through the accessors below, which never go past its 16 slots and 32 entries nor past the
// device and worker counts of the peer's load-balance header.
//
// Threads: the records are built and processed on the connection thread (under the API lock);
// the stores are read by whoever creates TCP channels, after the load-balance exchange, and by a
// worker reconnecting a channel, which may run while a later exchange (after a reconnect of the
// control connection) writes the store again. The bytes are written and read as relaxed atomics
// and `valid` is set with release once they are in: a reader racing a rewrite may take an entry
// mixing the old and the new record, whose connect then fails and is tried again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_ep_t;
struct qx_worker_t;

inline constexpr uint32_t QX_TCP_LB_LEN = 452;
inline constexpr uint32_t QX_TCP_LB_ADDR_OFF = 4;
inline constexpr uint32_t QX_TCP_LB_ADDR_SLOTS = 16;
inline constexpr uint32_t QX_TCP_LB_ADDR_LEN = 16;
inline constexpr uint32_t QX_TCP_LB_WORKER_OFF = 260;
inline constexpr uint32_t QX_TCP_LB_WORKER_SLOTS = 32;
inline constexpr uint32_t QX_TCP_LB_WORKER_LEN = 6;
inline constexpr uint32_t QX_TCP_LB_STORE_LEN = QX_TCP_LB_LEN - QX_TCP_LB_ADDR_OFF;  // 448

// One store of an endpoint (connection thread writes).
struct qx_tcp_lb_store_t {
    uint8_t valid;  // 1 once a record was accepted (release, after the bytes)
    uint8_t bytes[QX_TCP_LB_STORE_LEN];
};

// The endpoint's stores, by record type.
inline constexpr int QX_TCP_LB_STORE_OVAT = 0;   // records of type 2
inline constexpr int QX_TCP_LB_STORE_OTHER = 1;  // every other type
inline constexpr int QX_TCP_LB_STORE_NUM = 2;

// A worker entry as read from a store.
struct qx_tcp_lb_worker_t {
    uint16_t port;  // host order
    uint16_t worker_id;
    uint16_t service_mask;
};

// The listen port of `worker` for the transport building the record.
using qx_tcp_listen_port_fn_t = uint16_t (*)(const qx_worker_t* worker);

// build_msg of the TCP transports: writes the record of `type` for `ep` at `out` (at least 452
// zero-filled bytes) and returns 452; a non-zero `mode` or a client-side endpoint writes nothing
// and returns 0. Devices beyond 16 and workers beyond 32 are not written.
int qx_tcp_build_lb_record(const qx_ctx_t* ctx, int mode, void* out, const qx_ep_t* ep,
                           uint8_t type, qx_tcp_listen_port_fn_t listen_port);

// process_msg of the TCP transports for a record of `len` bytes: 0 when taken or ignored (a
// non-zero `mode`, or a server-side endpoint, which never uses a peer's record); -1 when `len` or
// the length field is not 452 ("Ovat tcp receive wrong lb msg, ..."), the endpoint keeping its
// earlier store. Type 2 goes to the ovat store, any other type to the other one.
int qx_tcp_process_lb_record(qx_ctx_t* ctx, int mode, const void* record, size_t len, qx_ep_t* ep);

// The store a new channel of `ep` takes its peer data from: the ovat store for a main channel
// when the peer's transport is ovat TCP, else the other one; NULL when that store holds no record
// or the endpoint is closing.
const qx_tcp_lb_store_t* qx_tcp_lb_peer_store(const qx_ep_t* ep, uint8_t main);

// Entry `index` of a store: false for an index at or beyond min(32, the peer's worker count).
bool qx_tcp_lb_peer_worker(const qx_ep_t* ep, const qx_tcp_lb_store_t* store, uint32_t index,
                           qx_tcp_lb_worker_t* out);
// Copies address slot `index` of a store (16 bytes) to `out`: false, `out` untouched, at or
// beyond min(16, the peer's device count).
bool qx_tcp_lb_peer_addr(const qx_ep_t* ep, const qx_tcp_lb_store_t* store, uint32_t index,
                         uint8_t (&out)[QX_TCP_LB_ADDR_LEN]);

}  // namespace zumet::vorn::network
