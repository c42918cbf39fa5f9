// Framing, checking and dispatch of received control messages, and the senders; see control_msg.h.
#include "network/transport/control_msg.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/load_balancer.h"
#include "network/transport/net_log.h"
#include "network/transport/transport.h"

namespace zumet::vorn::network {

namespace {

// The cast copies nothing, so the result points into the caller's buffer and lives as long as it
// does. Only the first 16 bytes are sure to be received; the fields behind them may be read once
// the type and length show that they are there.
const qx_msg_hdr_t* Header(const uint8_t* message) {
    return reinterpret_cast<const qx_msg_hdr_t*>(message);
}

// The shortest message of `type`: its header.
uint32_t MinLength(uint32_t type) {
    switch (type) {
        case QX_CTRL_KEEPALIVE:
            return QX_CTRL_BASE_LEN;
        case QX_CTRL_SEC_CHANNELS:
            return QX_CTRL_SEC_LEN;
        default:
            return QX_CTRL_HDR_LEN;
    }
}

// The 8 check-data bytes as text a log line can carry: printable characters as they are, others
// as \xNN, never more than the 8 bytes received.
void PrintableCheck(const char* check, char* out, size_t out_len) {
    // The loop condition keeps room for a four-character escape and the terminating zero. The
    // unsigned cast matters for bytes of 0x80 and up, since isprint is undefined for negative
    // values. A zero byte becomes \x00 and so does not end the string early.
    size_t used = 0;
    out[0] = '\0';
    for (size_t i = 0; i < sizeof(QX_CTRL_CHECK_DATA) && used + 5 < out_len; ++i) {
        const auto c = static_cast<unsigned char>(check[i]);
        const int n = std::isprint(c) != 0
                          ? std::snprintf(out + used, out_len - used, "%c", c)
                          : std::snprintf(out + used, out_len - used, "\\x%02x", c);
        used += static_cast<size_t>(n);
    }
}

// Counts the set bits of the mask, so 0b101 gives 2. Both ends compare this number only; which
// domains are set is not exchanged.
uint8_t DomainCount(const qx_ep_t* ep) {
    return static_cast<uint8_t>(__builtin_popcount(ep->domain_mask));
}

// Clearing ctrl_len throws away a partly received message along with the state change, so no stale
// bytes are taken for the start of the next one. Callers return right after this call.
void RaiseError(qx_ctx_t* ctx, qx_ep_t* ep) {
    ep_transfer_state(ctx, ep, QX_EP_EV_ERROR);
    ep->ctrl_len = 0;
}

bool IsTcp(int type) {
    return type == QX_TRANSPORT_TYPE_OVAT_TCP || type == QX_TRANSPORT_TYPE_POSIX_TCP;
}

// Server side: the transport `ep` uses for a peer that uses `remote`; -1 when none runs here.
int ChooseServerTransport(const qx_ctx_t* ctx, uint8_t remote) {
    // `remote` indexes the transport table below, so the caller must have checked it against
    // QX_TRANSPORT_TYPE_NUM. With tcp_cross set, the two TCP types stand in for each other: a
    // POSIX TCP peer gets ovat TCP if that runs here, else POSIX TCP. Without it, the peer's own
    // type must be running.
    int chosen = remote;
    if (IsTcp(remote) && ctx->tcp_cross != 0) {
        chosen = ctx->transports[QX_TRANSPORT_TYPE_OVAT_TCP] != nullptr
                     ? QX_TRANSPORT_TYPE_OVAT_TCP
                     : QX_TRANSPORT_TYPE_POSIX_TCP;
    }
    return ctx->transports[chosen] != nullptr ? chosen : -1;
}

// Hands every transport record of a load-balance payload to its transport: true, or false for a
// record whose length does not fit.
bool ProcessLbRecords(qx_ctx_t* ctx, qx_ep_t* ep, const uint8_t* payload, uint32_t left) {
    while (left > 0) {
        qx_lb_record_t record;
        if (left < sizeof(record)) {
            return false;
        }
        // Copied out because a record may start at any address: the one before it can have an odd
        // length.
        std::memcpy(&record, payload, sizeof(record));
        const bool tcp = IsTcp(record.transport_type);
        // The minimum length also guarantees progress, as a record of length 0 would loop for
        // ever. The upper bound keeps `left -= record.length` from wrapping.
        if (record.length < QX_CTRL_RECORD_MIN_LEN || record.length > left ||
            (tcp && record.length != QX_CTRL_TCP_RECORD_LEN)) {
            return false;
        }
        const qx_transport_t* handler = record.transport_type < QX_TRANSPORT_TYPE_NUM
                                            ? ctx->transports[record.transport_type]
                                            : nullptr;
        // A TCP record whose own transport does not run here goes to the endpoint's TCP transport
        // instead. This is the receiving half of tcp_cross, where the two ends may use different
        // TCP types.
        if (handler == nullptr && tcp && IsTcp(ep->transport_type)) {
            handler = ctx->transports[ep->transport_type];
        }
        // A record without a handler is skipped by its length and is no error, so a peer may
        // announce transports that this process does not run.
        if (handler != nullptr && handler->process_msg != nullptr) {
            handler->process_msg(ctx, QX_CTRL_LB, payload, record.length, ep, 0, 0);
        }
        payload += record.length;
        left -= record.length;
    }
    return true;
}

// Works in a fixed order: check the peer's figures, settle the transport (server only), store the
// figures on the endpoint, hand out the records, create the channels and, on the server, reply. A
// failure at any step raises the error event and ends the exchange without a reply.
void qx_proc_lb_msg(qx_ctx_t* ctx, qx_ep_t* ep, const uint8_t* message, uint32_t length) {
    const qx_msg_hdr_t* header = Header(message);
    const auto& lb = header->lb;
    // The transport type must pass here before ChooseServerTransport uses it as a table index.
    if (lb.dev_num < 1 || lb.dev_num > QX_CTRL_MAX_DEV_NUM || lb.worker_num > QX_MAX_WORKER_NUM ||
        lb.transport_type >= QX_TRANSPORT_TYPE_NUM) {
        QX_LOG(QX_LOG_WARNING, "ep 0x%lx recv wrong lb message, dev num %d\n", ep->conn,
               lb.dev_num);
        RaiseError(ctx, ep);
        return;
    }
    // Only the server adapts its transport to the peer's. A client keeps the one it announced,
    // even if the reply names another.
    const bool server = qx_ep_is_server(ep);
    if (server) {
        const int chosen = ChooseServerTransport(ctx, lb.transport_type);
        if (chosen < 0) {
            QX_LOG(QX_LOG_ERROR, "ep 0x%lx unsupport transport type %d\n", ep->conn,
                   lb.transport_type);
            RaiseError(ctx, ep);
            return;
        }
        qx_ep_set_lb_field(ep->transport_type, static_cast<uint8_t>(chosen));
    }
    if (lb.domain_num != DomainCount(ep)) {
        QX_LOG(QX_LOG_ERROR, "ep 0x%lx unsupport domain num %d, local domain num %d\n", ep->conn,
               lb.domain_num, DomainCount(ep));
        RaiseError(ctx, ep);
        return;
    }
    // Stored before the record handlers and create_channels run, so that both can read the peer's
    // figures from the endpoint.
    qx_ep_set_lb_field(ep->remote_dev_num, lb.dev_num);
    qx_ep_set_lb_field(ep->remote_worker_num, lb.worker_num);
    qx_ep_set_lb_field(ep->remote_transport_type, lb.transport_type);
    qx_ep_set_lb_field(ep->remote_transport_mask, lb.transport_mask);
    print_ep_ip(ep,
                "recv lb msg, remote dev num %d, remote work num %d, remote transport_type %d, "
                "remote domain num %d, remote transport_mask %d.\n",
                lb.dev_num, lb.worker_num, lb.transport_type, lb.domain_num, lb.transport_mask);
    // Secondary channels need POSIX TCP in both masks and a primary path that is not already POSIX
    // TCP at both ends. An RDMA endpoint with POSIX TCP on both sides gets 1; with both ends on
    // POSIX TCP it gets 0.
    const bool both_posix = (ctx->transport_mask & QX_TRANSPORT_POSIX_TCP) != 0 &&
                            (lb.transport_mask & QX_TRANSPORT_POSIX_TCP) != 0;
    const bool posix_already = ep->transport_type == QX_TRANSPORT_TYPE_POSIX_TCP &&
                               lb.transport_type == QX_TRANSPORT_TYPE_POSIX_TCP;
    qx_ep_set_lb_field(ep->secondary_allowed, static_cast<uint8_t>(both_posix && !posix_already));
    // The offset counts from byte 16, so the usual 8 puts the records at byte 24. Dispatch has
    // checked that this lies within the message, so the subtraction below cannot wrap.
    const uint32_t payload_at = QX_CTRL_BASE_LEN + header->payload_off;
    if (!ProcessLbRecords(ctx, ep, message + payload_at, length - payload_at)) {
        QX_LOG(QX_LOG_WARNING, "ep 0x%lx recv wrong lb message, bad transport record\n", ep->conn);
        RaiseError(ctx, ep);
        return;
    }
    // A missing policy or create_channels counts as a failure, since the endpoint would have no
    // channels to work with.
    if (ctx->lb == nullptr || ctx->lb->create_channels == nullptr ||
        ctx->lb->create_channels(ctx, ep) != 0) {
        RaiseError(ctx, ep);
        return;
    }
    // The reply goes out only after the channels exist, and carries the transport chosen above.
    // The client must not answer it, or the two ends would exchange load-balance messages without
    // end.
    if (server) {
        qx_send_lb_msg(ctx, ep);
    }
}

void ProcSecondaryMsg(qx_ctx_t* ctx, qx_ep_t* ep, const qx_msg_hdr_t* header) {
    const uint16_t operation = header->sec.operation;
    // With the two operations being 0 and 1, whatever passes here and is not a create is a
    // destroy. An unknown value is only logged and leaves the endpoint in service.
    if (operation > QX_CTRL_SEC_DESTROY) {
        QX_LOG(QX_LOG_WARNING, "ep 0x%lx recv wrong lb backup message, opcode %d.\n", ep->conn,
               operation);
        return;
    }
    const qx_lb_policy_t* lb = ctx->lb;
    if (operation == QX_CTRL_SEC_CREATE) {
        if (lb != nullptr && lb->create_secondary_channels != nullptr) {
            QX_LOG(QX_LOG_INFO,
                   "ep 0x%lx recv lb secondary channel message, create secondary channels.\n",
                   ep->conn);
            lb->create_secondary_channels(ctx, ep);
        }
    } else if (lb != nullptr && lb->destroy_secondary_channels != nullptr) {
        QX_LOG(QX_LOG_INFO,
               "ep 0x%lx recv lb secondary channel message, destroy secondary channels.\n",
               ep->conn);
        lb->destroy_secondary_channels(ctx, ep);
    }
}

// Handles each type that Dispatch does not name, so a transport can add its own message types
// without a change here. The channel is found by id and kind together.
void ProcChannelMsg(qx_ctx_t* ctx, qx_ep_t* ep, uint8_t* message, uint32_t length) {
    auto* header = reinterpret_cast<qx_msg_hdr_t*>(message);
    const uint8_t id = header->ch.channel_id;
    const uint8_t kind = header->ch.channel_kind;
    qx_channel_t* channel = lookup_channnel(ep, id, kind);
    if (channel != nullptr) {
        const uint32_t payload_at = QX_CTRL_BASE_LEN + header->payload_off;
        // If the channel has no transport or handler, the message is dropped without an answer,
        // because type 4 is kept for channels that do not exist.
        if (channel->transport != nullptr && channel->transport->process_msg != nullptr) {
            channel->transport->process_msg(ctx, static_cast<int>(header->type),
                                            message + payload_at, length - payload_at, channel, id,
                                            kind);
        }
        return;
    }
    if (header->type == QX_CTRL_NO_CHANNEL) {
        // Never answered: two peers would bounce it for ever.
        QX_LOG(QX_LOG_WARNING,
               "ep 0x%lx recv no such channel msg, channel type %d, channel_id %d.\n", ep->conn,
               kind, id);
        return;
    }
    QX_LOG(QX_LOG_WARNING, "ep 0x%lx, could not find channel channel type %d, channel_id %d.\n",
           ep->conn, kind, id);
    // The answer is made in the receive buffer itself: check data, channel id and kind stay, so
    // the peer learns which channel was meant. The shorter length cuts off the body. Overwriting
    // is fine, as the message is not read again after this.
    header->type = QX_CTRL_NO_CHANNEL;
    header->length = QX_CTRL_HDR_LEN;
    qx_ep_send(ctx, ep, header);
}

// One whole message of `length` bytes (its header checked by the framing).
void Dispatch(qx_ctx_t* ctx, qx_ep_t* ep, uint8_t* message, uint32_t length) {
    const qx_msg_hdr_t* header = Header(message);
    // Messages shorter than 24 bytes skip this test, because a 16-byte one ends before
    // payload_off. The channel and load-balance paths rely on it when they subtract the payload's
    // start from the length.
    if (length >= QX_CTRL_HDR_LEN && QX_CTRL_BASE_LEN + header->payload_off > length) {
        QX_LOG(QX_LOG_WARNING, "ep 0x%lx recv msg type %d with payload offset %d beyond len %d.\n",
               ep->conn, static_cast<int>(header->type), header->payload_off,
               static_cast<int>(length));
        RaiseError(ctx, ep);
        return;
    }
    switch (header->type) {
        case QX_CTRL_LB:
            qx_proc_lb_msg(ctx, ep, message, length);
            return;
        case QX_CTRL_SEC_CHANNELS:
            ProcSecondaryMsg(ctx, ep, header);
            return;
        case QX_CTRL_KEEPALIVE:
            print_ep_ip(ep, "ep 0x%lx recv keepalive msg<fd:%d len:%d>.\n", ep->conn, ep->fd,
                        static_cast<int>(length));
            // The server returns the same bytes. The client stays silent, otherwise one keepalive
            // would circulate for ever.
            if (qx_ep_is_server(ep)) {
                qx_ep_send(ctx, ep, message);
            }
            return;
        default:
            ProcChannelMsg(ctx, ep, message, length);
            return;
    }
}

// A zero-filled message buffer of the largest size, or NULL (logged with `what`).
uint8_t* NewMessage(const char* what) {
    // The full 8192 bytes are allocated because the body's size is known only after build_msg has
    // run; 8168 are left behind the header. Zero filling keeps stray heap contents out of bytes
    // that no one sets. The caller frees the buffer.
    auto* message = static_cast<uint8_t*>(std::calloc(1, QX_CTRL_MAX_LEN));
    if (message == nullptr) {
        QX_LOG(QX_LOG_ERROR, "%s", what);
    }
    return message;
}

// Leaves the six type-dependent bytes alone; each sender sets its own. `length` includes the
// header, while `payload_off` counts from byte 16.
void FillHeader(qx_msg_hdr_t* header, uint32_t type, uint32_t length, uint16_t payload_off) {
    std::memcpy(header->check, QX_CTRL_CHECK_DATA, sizeof(header->check));
    header->type = type;
    header->length = length;
    header->payload_off = payload_off;
}

}  // namespace

// Runs each message through two stages, 16 bytes first and then the rest, with ctrl_len carrying
// the progress between reads. Say a 24-byte message comes in reads of 10 and 30 bytes: the first
// call stores 10 and returns, the second takes 6 to complete the base and 8 to complete the
// message, dispatches it, and starts the next one with the remaining 16.
void qx_ctrl_recv(qx_ctx_t* ctx, qx_ep_t* ep, const uint8_t* data, size_t n) {
    if (qx_ep_state(ep) == QX_EP_STATE_ERROR) {
        return;  // the stream lost its framing: nothing more is read until a close or reset
    }
    uint8_t* buf = ep->ctrl_buf;
    while (n > 0) {
        uint32_t fill = ep->ctrl_len;
        // A fill of 16 or more means an earlier call has already checked this header, so the
        // checks run once per message.
        if (fill < QX_CTRL_BASE_LEN) {
            const size_t take = std::min<size_t>(QX_CTRL_BASE_LEN - fill, n);
            std::memcpy(buf + fill, data, take);
            fill += static_cast<uint32_t>(take);
            data += take;
            n -= take;
            ep->ctrl_len = static_cast<uint16_t>(fill);
            if (fill < QX_CTRL_BASE_LEN) {
                return;
            }
            const qx_msg_hdr_t* header = Header(buf);
            if (std::memcmp(header->check, QX_CTRL_CHECK_DATA, sizeof(header->check)) != 0) {
                char got[8 * 4 + 1];
                PrintableCheck(header->check, got, sizeof(got));
                QX_LOG(QX_LOG_ERROR,
                       "ep 0x%lx received wrong check data msg %s, expected check data %s.\n",
                       ep->conn, got, QX_CTRL_CHECK_DATA);
                RaiseError(ctx, ep);
                return;
            }
            // These bounds protect the copy below: at least 16 means `length - fill` cannot wrap,
            // and at most 8192 means the message fits the endpoint's buffer.
            if (header->length < MinLength(header->type) || header->length > QX_CTRL_MAX_LEN) {
                QX_LOG(QX_LOG_ERROR, "ep 0x%lx received msg type %d with wrong len %u.\n", ep->conn,
                       static_cast<int>(header->type), header->length);
                RaiseError(ctx, ep);
                return;
            }
        }
        const uint32_t length = Header(buf)->length;
        // For a 16-byte keepalive this takes 0 bytes, and the message is dispatched at once, even
        // when the read is used up.
        const size_t take = std::min<size_t>(length - fill, n);
        std::memcpy(buf + fill, data, take);
        fill += static_cast<uint32_t>(take);
        data += take;
        n -= take;
        ep->ctrl_len = static_cast<uint16_t>(fill);
        if (fill < length) {
            return;
        }
        // Reset before the dispatch, so the buffer counts as empty whichever way the loop goes on.
        // `length` is a local copy because a handler may rewrite the header in the buffer.
        ep->ctrl_len = 0;
        Dispatch(ctx, ep, buf, length);
        if (qx_ep_state(ep) != QX_EP_STATE_CONNECTED) {
            return;  // the message put the endpoint out of service; the rest is not read
        }
    }
}

int qx_send_lb_msg(qx_ctx_t* ctx, qx_ep_t* ep) {
    uint8_t* message = NewMessage("no memory, send lb msg failed\n");
    if (message == nullptr) {
        return -1;
    }
    auto* header = reinterpret_cast<qx_msg_hdr_t*>(message);
    uint32_t length = QX_CTRL_HDR_LEN;
    // On the server, qx_proc_lb_msg has already set this transport type to the one chosen for the
    // peer.
    const qx_transport_t* own = ctx->transports[ep->transport_type];
    if (own != nullptr && own->build_msg != nullptr) {
        length += static_cast<uint32_t>(own->build_msg(ctx, QX_CTRL_LB, message + length, ep));
    }
    const qx_transport_t* posix = ctx->transports[QX_TRANSPORT_TYPE_POSIX_TCP];
    // The POSIX TCP record is added behind the endpoint's own, unless they are the same, which
    // would send it twice. With ovat TCP and 452 bytes for each record, the second starts at byte
    // 476 and the message is 928 bytes long.
    if (ep->transport_type != QX_TRANSPORT_TYPE_POSIX_TCP && posix != nullptr &&
        posix->build_msg != nullptr) {
        length += static_cast<uint32_t>(posix->build_msg(ctx, QX_CTRL_LB, message + length, ep));
    }
    // Filled in last because the length is known only now. The payload offset comes to 24 - 16 =
    // 8.
    FillHeader(header, QX_CTRL_LB, length, QX_CTRL_HDR_LEN - QX_CTRL_BASE_LEN);
    header->lb.transport_mask = ctx->transport_mask;
    header->lb.transport_type = ep->transport_type;
    header->lb.domain_num = DomainCount(ep);
    header->lb.dev_num = ctx->dev_num;
    header->lb.worker_num = ctx->worker_num;
    print_ep_ip(ep,
                "send lb msg, local dev num %d, local work num %d, local transport_type %d, domain "
                "num %d, local transport_mask %d.\n",
                ctx->dev_num, ctx->worker_num, ep->transport_type, header->lb.domain_num,
                ctx->transport_mask);
    // The buffer is freed whatever the result, so qx_ep_send must be done with the bytes when it
    // returns.
    const int rc = qx_ep_send(ctx, ep, message);
    std::free(message);
    return rc;
}

int qx_send_lb_sec_channel_msg(qx_ctx_t* ctx, qx_ep_t* ep, uint16_t operation) {
    qx_msg_hdr_t header{};
    // An offset of 4 points to byte 20, the end of the message: there is no payload, and the
    // operation sits in the last two bytes.
    FillHeader(&header, QX_CTRL_SEC_CHANNELS, QX_CTRL_SEC_LEN, 4);
    header.sec.operation = operation;
    const int rc = qx_ep_send(ctx, ep, &header);
    QX_LOG(QX_LOG_INFO,
           "ep 0x%lx send lb secondary channel message, inform peer %s secondary channel.\n",
           ep->conn, operation == QX_CTRL_SEC_CREATE ? "create" : "destroy");
    return rc;
}

int qx_send_channel_msg(qx_ctx_t* ctx, qx_channel_t* channel, uint32_t type) {
    qx_ep_t* ep = channel->ep;
    // Tested before anything is built, so build_msg is not called for a message that could not go
    // out.
    if (qx_ep_state(ep) != QX_EP_STATE_CONNECTED) {
        QX_LOG(QX_LOG_INFO,
               "ep 0x%lx state is disconnected, Failed to send init nego message to peer\n",
               ep->conn);
        return -1;
    }
    uint8_t* message = NewMessage("no memory, send channel msg failed\n");
    if (message == nullptr) {
        return -1;
    }
    auto* header = reinterpret_cast<qx_msg_hdr_t*>(message);
    uint32_t length = QX_CTRL_HDR_LEN;
    // Without a build_msg the message is the bare 24-byte header, and the peer's handler gets a
    // body length of 0.
    if (channel->transport != nullptr && channel->transport->build_msg != nullptr) {
        length += static_cast<uint32_t>(
            channel->transport->build_msg(ctx, static_cast<int>(type), message + length, channel));
    }
    FillHeader(header, type, length, QX_CTRL_HDR_LEN - QX_CTRL_BASE_LEN);
    // The peer looks up its channel by this same pair, so both ends must number their channels
    // alike.
    header->ch.channel_id = channel->id;
    header->ch.channel_kind = channel->kind;
    const int rc = qx_ep_send(ctx, ep, message);
    std::free(message);
    return rc;
}

int qx_send_ep_keepalive_msg(qx_ctx_t* ctx, qx_ep_t* ep) {
    qx_msg_hdr_t header{};
    // The message ends after the length field, so the payload offset given here is not part of it.
    FillHeader(&header, QX_CTRL_KEEPALIVE, QX_CTRL_BASE_LEN, 0);
    return qx_ep_send(ctx, ep, &header);
}

}  // namespace zumet::vorn::network
