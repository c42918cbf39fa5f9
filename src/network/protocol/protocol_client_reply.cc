// A protocol client's replies: the receive callback, the checks of each received reply, the
// matching to its request and the hand-over to the dispatcher of its type. HandleData is also
// where the send side ends a request without a reply (time-out, refused resend, destruction).
//
// Nothing from the wire is used as a pointer: a reply finds its request only through this
// client's own table, by its seq and the connection the request went on.
#include "common/checksum.h"
#include "common/error.h"
#include "common/error_code.h"
#include "common/perf_clock.h"
#include "network/conn_export.h"
#include "network/interface.h"
#include "network/messages/message.h"
#include "network/net_errcode.h"
#include "network/net_option.h"
#include "network/perf_logger.h"
#include "network/protocol/client_clock.h"
#include "network/protocol/client_conn_set.h"
#include "network/protocol/dispatcher.h"
#include "network/protocol/protocol_client.h"
#include "network/protocol/send_ctx.h"
#include "network/utils/conversion.h"
#include "network/utils/crc_io.h"
#include "vorn_log.h"

namespace zumet::vorn::network {

namespace {

constexpr uint64_t kSlowDispatchNs = 100000000;  // an upper dispatch longer than this is logged

}  // namespace

// Runs on the client's own thread and passes the messages to HandleReply one after another in
// array order. The upper dispatchers run inside this loop and `client` is used again for the next
// message, which is why a dispatcher must not destroy the client it is called for.
void ProtocolClient::MsDispatch(unsigned long conn, unsigned short sub_queue,
                                unsigned char priority, BufVectorT* msgs, int num, void* ctx) {
    ASSERTION(msgs);
    ASSERTION(num >= 1);
    auto* client = static_cast<ProtocolClient*>(ctx);
    // `ctx` may point to freed memory, so its address is looked up among this thread's live
    // clients before any member is read through it.
    if (client == nullptr || !ThreadClients().contains(client)) {
        // The transport still names a client of this thread that has been destroyed.
        CHANNEL_LOG_LIMITED(network_logger, warning, 1, 8)
            << "replies for a destroyed protocol client dropped. conn: " << conn
            << ", local subqueue: " << sub_queue << ", num: " << num;
        // On this path no slice takes over the buffers, so each message is handed back to the
        // transport here, one call per message. On the normal path HandleReply's slice does that.
        if (TransportInterface* transport = TransportInterface::Get(); transport != nullptr) {
            for (int i = 0; i < num; ++i) {
                transport->ReturnMem(&msgs[i]);
            }
        }
        return;
    }
    CHANNEL_LOG(network_logger, debug)
        << "protocol client dispatch. " << ExportConnInfo(conn) << ", local subqueue: " << sub_queue
        << ", channel priority: " << unsigned{priority} << ",  Buf Vector num: " << num;
    common::PerfLogger& perf = ThreadPerfLogger();
    for (int i = 0; i < num; ++i) {
        const uint64_t start = perf.enabled() ? common::PerfClock::FioNow() : 0;
        client->HandleReply(conn, priority, msgs[i]);
        perf.RecordSince(kPerfDispatch, start);
    }
}

// Works from the outside in: wrap the buffers, check the header, verify the checksums, choose one
// result code, then let HandleData find the request. The slice is built before the first check, so
// the early returns give the buffers back too. A message with count 1 is a header with zero data
// pieces.
void ProtocolClient::HandleReply(unsigned long conn, unsigned char priority,
                                 const BufVectorT& msg) {
    ASSERTION(msg.count > 0);
    counters_.receive_reply_num += 1;
    const iovec* response = msg.iov;
    ASSERTION(response);
    const iovec& header = response[0];
    // Holds the message's buffers; the transport gets them back when the last piece goes.
    common::IOSlice data = IoVecToIoSlice(response + 1, msg.count - 1, &header);

    // Has to come before the cast below, because the bytes are read as a Message only once their
    // length and content have passed. Returning here leaves the request in the table with its
    // timer running, so that timer still ends it.
    if (const int ret = CheckHeader(header.iov_base, header.iov_len); ret != 0) {
        CHANNEL_LOG(network_logger, error)
            << "recieve header is wrong. ret: " << ret << ", error text: " << ErrorMessage(ret)
            << ", header len: " << header.iov_len << ExportConnInfo(conn)
            << ", local_sub_queue: " << sub_queue_;
        return;
    }
    const auto* head = static_cast<const Message*>(header.iov_base);

    common::PerfLogger& perf = ThreadPerfLogger();
    const uint64_t crc_start = perf.enabled() ? common::PerfClock::FioNow() : 0;
    int crc_ret = VerifyCrc32Io(g_net_option.crc, header, data);
    perf.RecordSince(kPerfDispatchCrc, crc_start);
    if (crc_ret != 0) {
        CHANNEL_LOG(network_logger, error)
            << "reply msg's crc check failed. ret: " << crc_ret << ", msg info: " << msg
            << ", header: " << header.iov_base << ExportConnInfo(conn)
            << ", local_sub_queue: " << sub_queue_
            << ", sample data: " << common::GetSampleData_1k(data);
        if (crc_ret == -error::kNetHeadCrcIsWrong) {
            // No field of this header can be trusted, its seq included.
            CHANNEL_LOG(network_logger, error) << "reply header is wrong,skip. wait for retry.";
            return;
        }
        // The verifier's code for bad data is changed to the reply's own code, so the caller can
        // tell damaged reply data from request data that the server found damaged. Other codes
        // pass unchanged.
        if (crc_ret == -error::kNetDataCrcIsWrong) {
            crc_ret = -error::kNetReplyDataCrcIsWrong;
        }
    }
    // The server's verdict comes first and the local check counts only when `ret` is 0. For
    // example, `ret` 1 together with a bad data checksum reports -11801, `ret` 0 with the same
    // checksum reports -11837, and `ret` 0 with good checksums reports 0.
    int err = InnerToExt(head->ret);
    if (err == 0) {
        err = crc_ret;
    }
    CHANNEL_LOG(network_logger, debug)
        << "receive message head addr: " << header.iov_base << ", head len: " << header.iov_len
        << ", data len: " << data.size() << ", message : " << *head;
    HandleData(err, conn, priority, static_cast<int64_t>(head->seq), head->type, &header, data);
}

// The order matters: the request leaves the table and loses its timer before the dispatcher runs,
// and its context is given back last. A second reply with the same seq therefore finds nothing,
// and a dispatcher that sends again can change the table while no iterator into it is in use.
void ProtocolClient::HandleData(int err, unsigned long conn, int channel_priority, int64_t seq,
                                uint8_t type, const iovec* header, common::IOSlice& data) {
    const auto it = msg_buffer_.GetMap().find(seq);
    if (it == msg_buffer_.GetMap().end()) {
        CHANNEL_LOG(network_logger, info)
            << ExportConnInfo(conn) << ", message seq: " << seq
            << " come back, but it is not exist in buffer. may be discarded already or seq "
               "changed.";
        return;
    }
    SendMsgCtx* m = it->second.ctx;
    // Checked before the erase, so a reply from the wrong connection leaves the entry and its
    // timer as they were, and the right reply can still end the request.
    if (m->conn != conn) {
        CHANNEL_LOG(network_logger, warning)
            << ExportConnInfo(conn) << ", message seq: " << seq
            << " come back on another connection than its request (" << m->conn << "), dropped.";
        return;
    }
    // Copied because the erase invalidates `it`, while the state and send time are still needed
    // below. `m` stays valid, since the table holds only a pointer to the context.
    const MsgInfo info = it->second;
    msg_buffer_.GetMap().erase(it);
    CHANNEL_LOG(network_logger, debug)
        << "pop msg in buffer, seq: " << seq << ", state: " << static_cast<unsigned>(info.state)
        << ", ctx: " << m->ctx;
    ThreadPerfLogger().RecordSince(kPerfReply, info.send_time);
    // The timer must be gone before the context returns to the pool; otherwise it could fire on a
    // context that already serves another request.
    client_clock::CancelTimer(m->timer_id);
    m->timer_id = 0;

    if (err == -error::kNetSendDataCrcIsWrong) {
        CHANNEL_LOG(network_logger, warning)
            << ExportConnInfo(conn) << " failed to send the message to server. ret: " << err
            << ", seq: " << seq << ", msg info: " << m->data.size() << " bytes"
            << ", recorded crc: " << m->crc
            << ", sample data: " << common::GetSampleData_1k(m->data);
        // The data was sent by reference, so the caller could have changed it in flight.
        // Recomputing the checksum tells the cases apart: if 0x1111 was recorded and 0x2222 comes
        // out now, the code becomes -11835; if they are equal, it stays -11836. With data
        // checksums off or no data there is nothing to compare and the code stays.
        if (g_net_option.crc.enable_data_crc && !m->data.empty()) {
            const uint32_t crc = CRC32Data(g_net_option.crc, m->data);
            if (crc != m->crc) {
                CHANNEL_LOG(network_logger, warning)
                    << " the message has modified unexpectedly, seq: " << seq
                    << ", calc crc: " << crc << ", recorded crc: " << m->crc;
                err = -error::kNetDataIsModifiedInSending;
            }
        }
    }
    // `m` supplies the caller's context here and its data in the check above, so it is released
    // only after the dispatcher has returned and must not be used after that.
    CallbackUpperHandler(err, conn, channel_priority, type, header, data, m->ctx);
    DeleteToPool(m);
}

// Serves real replies and synthetic ends alike; `type` alone selects the dispatcher. The
// Controller lives on this stack frame, so a dispatcher must not keep the pointer beyond its call.
void ProtocolClient::CallbackUpperHandler(int err, unsigned long conn, int channel_priority,
                                          uint8_t type, const iovec* header, common::IOSlice& data,
                                          void* ctx) {
    Dispatcher* dispatcher = DispatcherQueue::GetDispatcherQueue().GetDispatcher(type);
    if (dispatcher == nullptr) {
        CHANNEL_LOG(network_logger, error)
            << "can not find msg dispatch, msg type: " << unsigned{type};
        return;
    }
    Controller cntl;
    cntl.conn = conn;
    cntl.error_code = err;
    cntl.channel_priority = channel_priority;
    cntl.response_data = data;
    // The clock is read even when performance recording is off, because the slow-call check below
    // needs the elapsed time regardless.
    const uint64_t start = common::PerfClock::FioNow();
    dispatcher->MsgDispatch(&cntl, header, ctx);
    const uint64_t elapsed_ns = common::PerfClock::FioNow() - start;
    common::PerfLogger& perf = ThreadPerfLogger();
    if (perf.enabled()) {
        perf.Record(kPerfUpperHandler, elapsed_ns);
    }
    // The limit is 100 ms and the comparison is strict: exactly 100,000,000 ns is not logged,
    // while 250,000,000 ns is logged as 250. The time matters because the dispatcher runs on the
    // I/O thread and holds up the remaining messages of the batch.
    if (elapsed_ns > kSlowDispatchNs) {
        CHANNEL_LOG(network_logger, info)
            << "upper MsgDispatch time is too long. interval(ms): " << elapsed_ns / 1000000
            << " channel priority: " << channel_priority << " message type: " << unsigned{type}
            << ExportConnInfo(conn);
    }
}

}  // namespace zumet::vorn::network
