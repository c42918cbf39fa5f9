// The control protocol: the messages two processes exchange over an endpoint's TCP control socket
// (endpoint.h) to agree on a transport, announce their devices, workers and domains, create and
// tear down secondary channels, negotiate channels and keep the connection alive.
//
// Every message starts with the header below ("DURIZIR" and a zero byte, type, total length,
// payload offset), integers in host byte order (both ends are x86-64), and is at most 8192 bytes:
//
//   type  name                    length          sent by
//   0     load balance            24 + records    the client when its control socket connects;
//                                                 the server in reply
//   1     secondary channels      20              the client side (operation 0 create, 1 destroy)
//   2, 3  channel negotiation,    24 + body       the RDMA transports; any other type is a
//         channel reset                           channel message too
//   4     no such channel         24              the receiver of a channel message for a
//                                                 channel it does not have
//   7     keepalive               16              the health checks; echoed by the server side
//
// Receiving (qx_ctrl_recv) frames the byte stream into the endpoint's 8192-byte buffer and
// dispatches each whole message; it checks everything the peer wrote before using it:
//   - the check data must be "DURIZIR\0", else event 5 (error) and the rest of the read is
//     dropped; the received bytes are logged as at most 8 characters, unprintable ones in hex;
//   - the length must be at least the type's header (16 for type 7, 20 for type 1, 24 for every
//     other type) and at most 8192, else event 5 and the rest is dropped;
//   - the payload offset must leave the payload inside the message (16 + offset <= length), else
//     event 5; process_msg gets the body's length;
//   - a load-balance message needs 1 to 16 devices, at most 32 workers (the peer's worker ids
//     index tables of 32), a transport type of 0 to 3 and as many domains
//     as the endpoint has (else event 5); its transport records are walked by their length, which
//     must be 4 or more and fit in what is left (a TCP record exactly 452 bytes), else event 5;
//   - a message for a channel the endpoint does not have is answered with one 24-byte type 4; a
//     type 4 is only logged, never answered (two peers would bounce it for ever).
//
// Threads: receiving and dispatching run on the connection thread under the API lock; so do the
// senders, except the keepalive, which the health checks send. Every write goes through
// qx_ep_send: only a connected endpoint sends, one write per message.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_ep_t;
struct qx_channel_t;

inline constexpr char QX_CTRL_CHECK_DATA[8] = {'D', 'U', 'R', 'I', 'Z', 'I', 'R', '\0'};
inline constexpr uint32_t QX_CTRL_MAX_LEN = 8192;  // a message's largest length
inline constexpr uint32_t QX_CTRL_BASE_LEN = 16;   // check data, type, length
inline constexpr uint32_t QX_CTRL_SEC_LEN = 20;    // type 1
inline constexpr uint32_t QX_CTRL_HDR_LEN = 24;    // types 0, 2, 3, 4 and channel messages
inline constexpr uint32_t QX_CTRL_MAX_BODY = QX_CTRL_MAX_LEN - QX_CTRL_HDR_LEN;
inline constexpr uint32_t QX_CTRL_TCP_RECORD_LEN = 452;  // a TCP transport's load-balance record
inline constexpr uint32_t QX_CTRL_RECORD_MIN_LEN = 4;    // type, reserved byte, 16-bit length
inline constexpr uint8_t QX_CTRL_MAX_DEV_NUM = 16;

// Message types.
enum qx_ctrl_type_t : uint32_t {
    QX_CTRL_LB = 0,
    QX_CTRL_SEC_CHANNELS = 1,
    QX_CTRL_CHANNEL_INIT = 2,
    QX_CTRL_CHANNEL_RESET = 3,
    QX_CTRL_NO_CHANNEL = 4,
    QX_CTRL_KEEPALIVE = 7,
};

// Operations of a type-1 message.
inline constexpr uint16_t QX_CTRL_SEC_CREATE = 0;
inline constexpr uint16_t QX_CTRL_SEC_DESTROY = 1;

// The header; the last 6 bytes depend on the type (absent in 16- and 20-byte messages).
struct qx_msg_hdr_t {
    char check[8];         // QX_CTRL_CHECK_DATA
    uint32_t type;         // qx_ctrl_type_t
    uint32_t length;       // of the whole message, header included
    uint16_t payload_off;  // payload offset minus 16 (8 for a 24-byte header)
    union {
        struct {  // type 0
            uint16_t transport_mask;
            uint8_t transport_type;  // the sender's endpoint transport (0 to 3)
            uint8_t domain_num;
            uint8_t dev_num;
            uint8_t worker_num;
        } lb;
        struct {  // type 1
            uint16_t operation;
        } sec;
        struct {  // channel messages and type 4
            uint8_t zero;
            uint8_t channel_id;
            uint8_t channel_kind;
        } ch;
        uint8_t raw[6];
    };
};
static_assert(sizeof(qx_msg_hdr_t) == QX_CTRL_HDR_LEN);
static_assert(offsetof(qx_msg_hdr_t, payload_off) == 16);

// Leading fields of a transport's load-balance record.
struct qx_lb_record_t {
    uint8_t transport_type;
    uint8_t reserved;
    uint16_t length;  // of the whole record
};

// Feeds `n` bytes read from `ep`'s control socket to the framing: every message completed by them
// is dispatched, in order; an incomplete one waits in the endpoint's buffer for the next read. A
// framing error (check data, length) raises event 5 on `ep` and drops the rest of the bytes.
// Connection thread.
void qx_ctrl_recv(qx_ctx_t* ctx, qx_ep_t* ep, const uint8_t* data, size_t n);

// Senders: 0, or -1 (no memory, endpoint not connected, failed write).
int qx_send_lb_msg(qx_ctx_t* ctx, qx_ep_t* ep);
int qx_send_lb_sec_channel_msg(qx_ctx_t* ctx, qx_ep_t* ep, uint16_t operation);
int qx_send_channel_msg(qx_ctx_t* ctx, qx_channel_t* channel, uint32_t type);
int qx_send_ep_keepalive_msg(qx_ctx_t* ctx, qx_ep_t* ep);

}  // namespace zumet::vorn::network
