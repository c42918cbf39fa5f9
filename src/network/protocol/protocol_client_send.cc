// A protocol client's way out: Send, the hand-over to the transport, the resend back-off, the
// reply time-out and the send completion.
//
// Every request that Send accepted waits with one timer armed: after a hand-over the transport
// accepted, the reply time-out; after one it refused with a passing code, the resend delay; after
// a connection reset, 50 ms. The request ends (HandleData, protocol_client_reply.cc) by its reply,
// by the time-out (-11824) or by a resend refused for good (the transport's code), whichever
// comes first; the others then find no entry.
//
// A reply time-out is acted on only once the thread has taken in what reached the transport by
// then (thread_init.h, TakenInSinceNs): after a stall of the thread's own process, or with a
// channel still unpolled or a poll budget used up, replies that came in time may wait in the
// transport while the timer fires. Such a look is put off by 10 ms, for at most one more reply
// time-out of the thread's polling; its send completion may wait there too, so neither the
// time-out nor the reset of a stuck send happens before.
#include <algorithm>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/error_code.h"
#include "common/perf_clock.h"
#include "network/common.h"
#include "network/conn_export.h"
#include "network/dump_buff.h"
#include "network/interface.h"
#include "network/messages/message.h"
#include "network/net_option.h"
#include "network/perf_logger.h"
#include "network/protocol/client_clock.h"
#include "network/protocol/protocol_client.h"
#include "network/protocol/send_ctx.h"
#include "network/thread_init.h"
#include "network/utils/conversion.h"
#include "network/utils/crc_io.h"
#include "vorn_log.h"

namespace zumet::vorn::network {

namespace {

constexpr uint64_t kResetWaitUs = 50000;           // between connection resets of a stuck send
constexpr uint64_t kTakeInWaitUs = 10000;          // between looks put off for unpolled replies
constexpr uint64_t kMaxResendDelayUs = 500000;     // the longest resend back-off
constexpr uint64_t kSlowCompletionNs = 100000000;  // a send completion later than this is logged
constexpr int kWorkerDumpLength = 4096;

// The thread's sequence numbers, shared by all its clients; the first request gets 1.
thread_local int64_t tls_msg_seq = 0;
// The thread's gather list, reused by every hand-over: no allocation once it has grown.
thread_local std::vector<iovec> tls_iovs;

bool IsPassing(int ret) {
    return ret == QX_E_MR_PENDING || ret == QX_E_NO_FC_CREDIT || ret == QX_E_SQ_FULL ||
           ret == QX_E_SEND_BY_DEVICE || ret == QX_E_CONN_INITIALIZING;
}

}  // namespace

int GetRetryInternal(int ret) {
    switch (ret) {
        case QX_E_MR_PENDING:
            return 20000;
        case QX_E_NO_FC_CREDIT:
        case QX_E_SQ_FULL:
        case QX_E_SEND_BY_DEVICE:  // a TCP channel's queue is full: as a full send queue
            return 5000;
        case QX_E_CONN_INITIALIZING:
            return 10;
        default:
            return 100000;
    }
}

void SendMsgCtx::Run(uint64_t /*id*/) {
    timer_id = 0;
    if (send_ret != 0) {
        client->ResendMsg(this);
    } else {
        client->HandleTimeoutReply(this);
    }
}

common::Error ProtocolClient::Send(int channel_priority, int peer_sub_queue, const iovec& header,
                                   const common::IOSlice& data, void* ctx) {
    common::PerfLogger& perf = ThreadPerfLogger();
    perf.CountEvent(kPerfSend);
    const uint64_t send_start = perf.enabled() ? common::PerfClock::FioNow() : 0;
    counters_.send_msg_num += 1;

    if (const int ret = CheckHeader(header.iov_base, header.iov_len); ret != 0) {
        return ret;
    }
    if (data.size() > UINT32_MAX) {
        CHANNEL_LOG(network_logger, error)
            << "request data of " << data.size() << " bytes does not fit a message";
        return -error::kNetParameterIsWrong;
    }
    auto* msg = static_cast<Message*>(header.iov_base);
    const int64_t seq = ++tls_msg_seq;
    msg->seq = static_cast<uint64_t>(seq);
    msg->SetLocalSubQueue(sub_queue_);
    msg->SetHeaderLength(static_cast<uint32_t>(header.iov_len));
    msg->data_len = static_cast<uint32_t>(data.size());

    uint64_t step_start = perf.enabled() ? common::PerfClock::FioNow() : 0;
    CalcCrc32Io(g_net_option.crc, data, header);
    perf.RecordSince(kPerfSendCrc, step_start);

    // A header-only message always travels on the high-priority channel.
    const auto priority = static_cast<uint8_t>(data.empty() ? 1 : channel_priority);

    step_start = perf.enabled() ? common::PerfClock::FioNow() : 0;
    SendDataCtx* data_ctx = NewFromPool<SendDataCtx>(link_, seq);
    if (data_ctx == nullptr) {
        CHANNEL_LOG(network_logger, error) << "no memory for a send context, seq: " << seq;
        return -error::kNoMemoryAvailable;
    }
    if (const int ret = data_ctx->BuildData(header, data); ret != 0) {
        char dump[kWorkerDumpLength] = {};
        if (TransportInterface* transport = TransportInterface::Get(); transport != nullptr) {
            transport->QxDumpWorkerStat(dump, kWorkerDumpLength - 1);
        }
        CHANNEL_LOG(network_logger, warning) << "build data failed: msg_stat:\n " << DumpMsgStats()
                                             << "\n, transport worker dump:\n " << dump;
        DeleteToPool(data_ctx);
        return ret;
    }
    perf.RecordSince(kPerfSendBuildCtx, step_start);

    SendMsgCtx* m = NewFromPool<SendMsgCtx>();
    if (m == nullptr) {
        CHANNEL_LOG(network_logger, error) << "no memory for a request context, seq: " << seq;
        DeleteToPool(data_ctx);
        return -error::kNoMemoryAvailable;
    }
    m->client = this;
    m->seq = seq;
    m->type = msg->type;
    m->mode = Mode{mode_flag_, priority, static_cast<uint16_t>(peer_sub_queue)};
    m->start_us = client_clock::NowUs();
    m->ctx = ctx;
    m->data_ctx = data_ctx;
    m->header = data_ctx->header;
    m->data = data;
    m->crc = data_ctx->crc;

    step_start = perf.enabled() ? common::PerfClock::FioNow() : 0;
    msg_buffer_.Push(seq, MsgInfo{m, MSG_SEND, common::PerfClock::FioNow()});
    perf.RecordSince(kPerfSendTrack, step_start);
    CHANNEL_LOG(network_logger, debug)
        << ExportConnInfo(conn_) << ", push msg in buffer, seq: " << seq << ", ctx: " << ctx;

    step_start = perf.enabled() ? common::PerfClock::FioNow() : 0;
    const int ret = SendMsg(m);
    perf.RecordSince(kPerfSendMsg, step_start);
    perf.RecordSince(kPerfSend, send_start);
    return ret;
}

int ProtocolClient::HandOver(SendMsgCtx* m) {
    TransportInterface* transport = TransportInterface::Get();
    if (transport == nullptr) {
        return -error::kNetIsNotInited;
    }
    common::PerfLogger& perf = ThreadPerfLogger();
    const uint64_t gather_start = perf.enabled() ? common::PerfClock::FioNow() : 0;
    tls_iovs.clear();
    tls_iovs.push_back(m->header);
    if (const int ret = IOSliceToIoVec(&m->data_ctx->data, &tls_iovs); ret != 0) {
        return ret;
    }
    const int max_sge =
        GetMaxSge(static_cast<uint32_t>(m->header.iov_len + m->data_ctx->data.size()));
    ASSERTION(max_sge == 0 || tls_iovs.size() <= static_cast<size_t>(max_sge));
    perf.RecordSince(kPerfSendBuildIov, gather_start);

    BufVectorT msgs{tls_iovs.data(), static_cast<int32_t>(tls_iovs.size())};
    int sent = 0;
    m->conn = conn_;
    perf.CountEvent(kPerfSendTransport);
    const uint64_t transport_start = perf.enabled() ? common::PerfClock::FioNow() : 0;
    const int ret = transport->SendMessage(conn_, static_cast<uint16_t>(sub_queue_), &msgs, 1,
                                           &m->mode, m->data_ctx, &sent);
    perf.RecordSince(kPerfSendTransport, transport_start);
    return ret;
}

int ProtocolClient::SendMsg(SendMsgCtx* m) {
    const int ret = HandOver(m);
    m->data_ctx->send_start_ns = ThreadPerfLogger().enabled() ? common::PerfClock::FioNow() : 0;
    return HandleSendMsgRet(m, ret);
}

int ProtocolClient::HandleSendMsgRet(SendMsgCtx* m, int ret) {
    if (ret == 0) {
        counters_.send_success += 1;
        io_depth_ += 1;
        m->send_ret = 0;
        m->delay_us = g_net_option.reply_timeout_us;
        // Handed over right after Send read the clock.
        m->reply_due_us = m->start_us + m->delay_us;
        m->holds = 0;
        m->timer_id = client_clock::StartTimerUs(m->delay_us, m);
        ThreadPerfLogger().CountEvent(kPerfReply);
        CHANNEL_LOG(network_logger, debug)
            << "protocol client sendMessage success. " << ExportConnInfo(m->conn)
            << ", seq: " << m->seq << ", and start timer timeout=" << m->delay_us << " us.";
        return 0;
    }
    if (IsPassing(ret)) {
        m->send_ret = ret;
        m->delay_us = static_cast<uint64_t>(GetRetryInternal(ret));
        m->timer_id = client_clock::StartTimerUs(m->delay_us, m);
        CHANNEL_LOG(network_logger, debug)
            << "protocol client send failed. ret: " << ret << ExportConnInfo(m->conn)
            << ", seq: " << m->seq << ", and start timer timeout=" << m->delay_us << " us.";
        return 0;
    }
    MsgInfo info{};
    if (msg_buffer_.Pop(m->seq, &info) != 0) {
        CHANNEL_LOG(network_logger, error) << "can't find msg in buffer, seq: " << m->seq;
    }
    const auto* msg = static_cast<const Message*>(m->header.iov_base);
    CHANNEL_LOG_LIMITED(network_logger, error, 1, 20)
        << "protocol client sendMessage failed. err: " << ret << ExportConnInfo(m->conn)
        << ", transport io depth: " << io_depth_ << ", lsq: " << sub_queue_
        << ", psq: " << m->mode.remote_sub_queue
        << ", channel priority: " << unsigned{m->mode.channel_priority}
        << ", header len: " << m->header.iov_len << ", data len: " << m->data.size()
        << ", msg: " << *msg;
    DeleteToPool(m->data_ctx);
    DeleteToPool(m);
    return ret;
}

void ProtocolClient::ResendMsg(SendMsgCtx* m) {
    const uint64_t timeout_us = g_net_option.reply_timeout_us;
    const uint64_t now_us = std::max(client_clock::NowUs(), m->start_us);
    const uint64_t elapsed_us = now_us - m->start_us;
    if (elapsed_us >= timeout_us) {
        counters_.send_timeout += 1;
        ASSERTION(m->send_ret != 0);
        CHANNEL_LOG(network_logger, error)
            << " protocol client timeout because resend message failed. " << ExportConnInfo(m->conn)
            << " rsp_type: " << GetReplyType(m->type)
            << ", msg: " << *static_cast<const Message*>(m->header.iov_base) << ", seq: " << m->seq
            << ", ctx: " << m->ctx << " ret: " << m->send_ret << " elapsed time: " << elapsed_us
            << " us";
        EndRequest(m, -error::kNetMessageTimeout);
        return;
    }
    counters_.send_retry += 1;
    const int ret = HandOver(m);
    if (ret == 0) {
        m->send_ret = 0;
        m->data_ctx->send_start_ns = common::PerfClock::FioNow();
        counters_.send_success += 1;
        io_depth_ += 1;
        m->delay_us = timeout_us;
        m->reply_due_us = now_us + timeout_us;
        m->holds = 0;
        m->timer_id = client_clock::StartTimerUs(m->delay_us, m);
        CHANNEL_LOG(network_logger, debug)
            << "protocol client sendMessage success. " << ExportConnInfo(m->conn)
            << ", seq: " << m->seq << ", and start timer timeout=" << m->delay_us << " us.";
        return;
    }
    if (IsPassing(ret)) {
        m->send_ret = ret;
        m->delay_us =
            std::min({2 * m->delay_us, kMaxResendDelayUs, m->start_us + timeout_us - now_us});
        m->timer_id = client_clock::StartTimerUs(m->delay_us, m);
        CHANNEL_LOG(network_logger, debug)
            << "protocol client not connected yet. " << ExportConnInfo(m->conn)
            << ", seq: " << m->seq << ", send_ret: " << ret << ", timer_id: " << m->timer_id
            << ", and start timer timeout: " << m->delay_us << " us.";
        return;
    }
    counters_.send_failed += 1;
    msg_buffer_.ModifyMsgState(m->seq, MSG_RESEND);
    CHANNEL_LOG(network_logger, error)
        << "protocol client SendMessage failed. " << ExportConnInfo(m->conn)
        << ", local subqueue: " << sub_queue_
        << ", channel priority: " << unsigned{m->mode.channel_priority} << ", seq: " << m->seq
        << ", ctx: " << m->ctx << ", msg: " << *static_cast<const Message*>(m->header.iov_base)
        << ", send_ret: " << ret << ", timer_id: " << m->timer_id
        << ", and start timer timeout: " << m->delay_us;
    EndRequest(m, ret);
}

void ProtocolClient::HandleTimeoutReply(SendMsgCtx* m) {
    const auto it = msg_buffer_.GetMap().find(m->seq);
    if (it == msg_buffer_.GetMap().end()) {
        std::ostringstream buffer;
        buffer << msg_buffer_;
        CHANNEL_LOG(network_logger, error)
            << " can't find seq in buffer, seq: " << m->seq << ", ctx: " << m->ctx
            << ", now buffer: " << buffer.str();
        return;
    }
    const uint64_t now_us = std::max(client_clock::NowUs(), m->start_us);
    if (TakenInSinceNs() / 1000 < m->reply_due_us &&
        uint64_t{m->holds} * kTakeInWaitUs < g_net_option.reply_timeout_us) {
        m->holds += 1;
        m->delay_us = kTakeInWaitUs;
        m->timer_id = client_clock::StartTimerUs(m->delay_us, m);
        return;
    }
    const MsgState state = it->second.state;
    const uint64_t elapsed_us = now_us - m->start_us;
    if (state == MSG_SEND_DONE || state == MSG_SEND_FAILED) {
        CHANNEL_LOG(network_logger, error)
            << " protocol client timeout because has not get reply from server. "
            << ExportConnInfo(m->conn) << " rsp_type: " << GetReplyType(m->type)
            << ", seq: " << m->seq << ", ctx: " << m->ctx << ", elapsed_time: " << elapsed_us
            << " timeout: " << g_net_option.reply_timeout_us
            << ", io stat: " << static_cast<unsigned>(state);
        EndRequest(m, -error::kNetMessageTimeout);
        return;
    }

    // The send is stuck in the transport: a reset makes it complete the send (with an error);
    // the next look, 50 ms on, finds the completion and ends the request.
    static DumpBuff<std::mutex> dump_buff;
    TransportInterface* transport = TransportInterface::Get();
    {
        std::lock_guard<std::mutex> lock(dump_buff.mutex);
        dump_buff.buffer[0] = '\0';
        uint64_t reset_ns = 0;
        if (transport != nullptr) {
            const int written = transport->QxDumpStat(dump_buff.buffer.get(),
                                                      static_cast<int>(dump_buff.length - 1));
            dump_buff.buffer[std::clamp<int>(written, 0, static_cast<int>(dump_buff.length - 1))] =
                '\0';
            const uint64_t reset_start = common::PerfClock::FioNow();
            transport->ResetConnection(m->conn);
            reset_ns = common::PerfClock::FioNow() - reset_start;
        }
        CHANNEL_LOG_LIMITED(network_logger, warning, 10, 1)
            << "reset connection success. latency(ns): " << reset_ns
            << ", transport stat : " << dump_buff.buffer.get();
    }
    m->delay_us = kResetWaitUs;
    m->timer_id = client_clock::StartTimerUs(m->delay_us, m);
    CHANNEL_LOG_LIMITED(network_logger, warning, 10, 1)
        << " protocol client timeout because can't send data to server. " << ExportConnInfo(m->conn)
        << ", reset connection and wait for io's send callback, now io stat: "
        << static_cast<unsigned>(state) << ", seq: " << m->seq << ", ctx: " << m->ctx
        << ", elapsed_time: " << elapsed_us << ", timer_id: " << m->timer_id
        << ", and start timer timeout: " << kResetWaitUs << " us.";
}

void ProtocolClient::EndRequest(SendMsgCtx* m, int err) {
    // The data context is the request's while its last hand-over was refused, else the
    // transport's until the send completion.
    SendDataCtx* refused = m->send_ret != 0 ? m->data_ctx : nullptr;
    static const iovec kNoHeader{nullptr, 0};
    common::IOSlice no_data;
    HandleData(err, m->conn, m->mode.channel_priority, m->seq,
               static_cast<uint8_t>(GetReplyType(m->type)), &kNoHeader, no_data);
    if (refused != nullptr) {
        DeleteToPool(refused);
    }
}

void ProtocolClient::SendMsgCallBack(unsigned long conn, void* send_ctx, unsigned int status) {
    ASSERTION(send_ctx);
    auto* d = static_cast<SendDataCtx*>(send_ctx);
    ProtocolClient* client = d->link->client;
    if (client == nullptr) {
        // The client was destroyed while the transport held this send; its request ended then.
        DeleteToPool(d);
        return;
    }
    const int64_t seq = d->seq;
    client->io_depth_ -= 1;
    ThreadPerfLogger().RecordSince(kPerfSendCompletion, d->send_start_ns);
    if (d->send_start_ns != 0) {
        const uint64_t elapsed_ns = common::PerfClock::FioNow() - d->send_start_ns;
        if (elapsed_ns > kSlowCompletionNs) {
            CHANNEL_LOG_LIMITED(network_logger, warning, 1, 1)
                << "send msg cost time(ms)." << elapsed_ns / 1000000 << ", ret : " << status
                << ", seq : " << seq
                << ", msg info: " << *static_cast<const Message*>(d->header.iov_base)
                << ", transport io depth: " << client->io_depth_ << ExportConnInfo(conn);
        }
    }
    DeleteToPool(d);
    if (status == QX_SEND_OK) {
        client->counters_.send_done_success += 1;
        client->msg_buffer_.ModifyMsgState(seq, MSG_SEND_DONE);
        CHANNEL_LOG(network_logger, debug)
            << "protocol client send msg to peer memory success!" << ExportConnInfo(conn)
            << ", seq: " << seq << ", transport io depth: " << client->io_depth_;
    } else {
        client->counters_.send_done_failed += 1;
        client->msg_buffer_.ModifyMsgState(seq, MSG_SEND_FAILED);
        CHANNEL_LOG(network_logger, error)
            << "protocol client send msg to peer memory failed!" << ExportConnInfo(conn)
            << ", seq: " << seq << ", ret: " << status
            << ", transport io depth: " << client->io_depth_;
    }
}

}  // namespace zumet::vorn::network
