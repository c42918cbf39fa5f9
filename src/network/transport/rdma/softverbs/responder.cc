// The responder side of an RC QP: posting receives, taking requests in PSN order, placing data,
// and answering with ACKs, NAKs and READ responses.
//
// Requests arrive on the progress thread (HandleRequest, under rq_mutex). A request at the
// expected PSN is carried out; one behind it is a duplicate (ACKed again, or a READ answered
// again); one ahead of it means packets were lost: one sequence NAK names the expected PSN and
// later packets are dropped until it arrives. What a card checks is checked here:
//   SEND         the head posted receive takes it (none: RNR NAK with the QP's RNR timer); a
//                message longer than the receive fails it with IBV_WC_LOC_LEN_ERR (requester:
//                IBV_WC_REM_INV_REQ_ERR); a receive whose keys, range or LOCAL_WRITE are wrong
//                fails with IBV_WC_LOC_PROT_ERR (requester: IBV_WC_REM_OP_ERR)
//   WRITE        rkey, range, REMOTE_WRITE of the MR and of the QP; with immediate it takes a
//                receive (IBV_WC_RECV_RDMA_WITH_IMM)
//   READ         rkey, range, REMOTE_READ of the MR and of the QP; at most max_dest_rd_atomic
//                READs answered at once (more: NAK invalid request)
// An XRC receive QP takes its receives from the SRQ each request names (srqn) and checks keys
// against the SRQ's PD; an SRQ that does not exist or is of another XRC domain refuses the
// request (NAK invalid request: the requester completes with IBV_WC_REM_INV_REQ_ERR).
// An access violation NAKs the requester (IBV_WC_REM_ACCESS_ERR) and raises
// IBV_EVENT_QP_ACCESS_ERR here. Every error moves this QP to ERR (error_pending, acted on by
// the progress thread). Responses are queued in order and sent by the progress thread; ACKs of
// the messages of one batch of packets are coalesced into one.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "network/transport/rdma/softverbs/faults.h"
#include "network/transport/rdma/softverbs/objects.h"

namespace zumet::vorn::network::softverbs {

namespace {

constexpr int kMaxIov = 32;

RecvWqe& RecvAt(SoftQp* qp, uint32_t index) {
    return qp->rq[index % qp->rq.size()];
}

ibv_sge* RecvSgesAt(SoftQp* qp, uint32_t index) {
    return &qp->rq_sges[(index % qp->rq.size()) * qp->cap.max_recv_sge];
}

void QueueJob(SoftQp* qp, const ResponseJob& job) {
    QueueDeferredAck(qp);  // responses go out in PSN order
    if (job.op == PacketOp::kAck && qp->resp_tail != qp->resp_head) {
        ResponseJob& last = qp->responses[(qp->resp_tail - 1) % kMaxResponseJobs];
        if (last.op == PacketOp::kAck) {
            last.psn = job.psn;  // one ACK covers both
            return;
        }
    }
    if (qp->resp_tail - qp->resp_head == kMaxResponseJobs) {
        return;  // lost like a dropped packet: the requester's time-out sends again
    }
    qp->responses[qp->resp_tail++ % kMaxResponseJobs] = job;
}

void QueueAck(SoftQp* qp, uint32_t psn) {
    ResponseJob job{};
    job.op = PacketOp::kAck;
    job.psn = psn;
    QueueJob(qp, job);
}

// Acknowledges a message: held back for a request of this QP to carry when nothing else waits
// to be sent, else queued behind what waits.
void AcknowledgeMessage(SoftQp* qp, uint32_t psn) {
    if (qp->resp_head == qp->resp_tail) {
        qp->deferred_ack.store(kDeferredAckValid | psn);
    } else {
        QueueAck(qp, psn);
    }
}

void QueueNak(SoftQp* qp, NakSyndrome syndrome, uint32_t psn) {
    ResponseJob job{};
    job.op = PacketOp::kNak;
    job.syndrome = syndrome;
    job.psn = psn;
    job.rnr_timer = qp->attr.min_rnr_timer;
    QueueJob(qp, job);
}

// Ends the QP's responder work with an error: the requester hears `syndrome`.
void RespondError(SoftQp* qp, NakSyndrome syndrome, uint32_t psn) {
    QueueNak(qp, syndrome, psn);
    if (syndrome == NakSyndrome::kRemoteAccess) {
        ibv_async_event event{};
        event.element.qp = &qp->base;
        event.event_type = IBV_EVENT_QP_ACCESS_ERR;
        RaiseEvent(qp->context, event);
    }
    qp->error_pending.store(true);
}

// Fails the receive being filled, and the QP.
void FailMessage(SoftQp* qp, ibv_wc_status status, NakSyndrome syndrome, uint32_t psn) {
    PushRecvCompletion(qp, qp->msg_wqe.wr_id, status, IBV_WC_RECV, 0, nullptr);
    qp->msg_active = false;
    RespondError(qp, syndrome, psn);
}

// The PD whose MRs the requests being handled may use: an XRC receive QP's is the SRQ's.
const SoftPd* ResponderPd(const SoftQp* qp) {
    return qp->msg_srq != nullptr ? qp->msg_srq->pd : qp->pd;
}

// Whether a receive is posted where the QP takes its receives (its own queue or the SRQ).
bool ReceivePosted(SoftQp* qp) {
    return qp->msg_srq != nullptr ? SrqPosted(qp->msg_srq) : qp->rq_tail != qp->rq_head;
}

// Takes the head posted receive into `wqe` and, unless NULL, its entries into `sges`; the
// caller checked ReceivePosted.
void TakePosted(SoftQp* qp, RecvWqe* wqe, ibv_sge* sges) {
    if (qp->msg_srq != nullptr) {
        SrqTake(qp->msg_srq, wqe, sges);
        return;
    }
    *wqe = RecvAt(qp, qp->rq_tail);
    if (sges != nullptr) {
        std::memcpy(sges, RecvSgesAt(qp, qp->rq_tail), wqe->num_sge * sizeof(ibv_sge));
    }
    ++qp->rq_tail;
}

// Takes the head posted receive; false (with an RNR NAK) when none is posted.
bool TakeReceive(SoftQp* qp, uint32_t psn) {
    if (!ReceivePosted(qp)) {
        QueueNak(qp, NakSyndrome::kRnr, psn);
        qp->nak_sent = true;
        return false;
    }
    TakePosted(qp, &qp->msg_wqe, qp->msg_sges.data());
    qp->msg_active = true;
    qp->msg_offset = 0;
    return true;
}

// An XRC receive QP takes the receives of each request from the SRQ the request names, which
// must be of the QP's domain; false (the request refused) otherwise.
bool SelectSrq(SoftQp* qp, const PacketHeader& header) {
    SoftSrq* srq = FindSrq(qp->context, header.srqn);
    if (srq == nullptr || !SameDomain(srq->xrcd, qp->xrcd) ||
        (qp->msg_active && srq != qp->msg_srq)) {
        return false;
    }
    qp->msg_srq = srq;
    return true;
}

void CopyToIov(const iovec* iov, int n, const uint8_t* from) {
    for (int i = 0; i < n; ++i) {
        std::memcpy(iov[i].iov_base, from, iov[i].iov_len);
        from += iov[i].iov_len;
    }
}

void HandleSend(SoftQp* qp, const PacketHeader& header, const uint8_t* payload, uint32_t bytes) {
    if ((header.flags & kPacketFirst) != 0) {
        if (qp->msg_active) {  // the last message never ended: not a well-formed stream
            FailMessage(qp, IBV_WC_REM_INV_REQ_ERR, NakSyndrome::kInvalidRequest, header.psn);
            return;
        }
        if (!TakeReceive(qp, header.psn)) {
            return;
        }
        if (header.length > SgeBytes(qp->msg_sges.data(), qp->msg_wqe.num_sge)) {
            FailMessage(qp, IBV_WC_LOC_LEN_ERR, NakSyndrome::kInvalidRequest, header.psn);
            return;
        }
    } else if (!qp->msg_active || header.offset != qp->msg_offset) {
        RespondError(qp, NakSyndrome::kInvalidRequest, header.psn);
        return;
    }
    {
        SoftContext* context = qp->context;
        std::shared_lock<std::shared_mutex> memory(context->mr_mutex);
        if (CheckSgeList(context, ResponderPd(qp), qp->msg_sges.data(), qp->msg_wqe.num_sge,
                         IBV_ACCESS_LOCAL_WRITE) != MemoryCheck::kOk) {
            memory.unlock();
            FailMessage(qp, IBV_WC_LOC_PROT_ERR, NakSyndrome::kRemoteOperation, header.psn);
            return;
        }
        iovec iov[kMaxIov];
        const int n =
            SgeSlice(qp->msg_sges.data(), qp->msg_wqe.num_sge, header.offset, bytes, iov, kMaxIov);
        CopyToIov(iov, n, payload);
    }
    qp->msg_offset += bytes;
    qp->epsn = PsnAdd(qp->epsn, 1);
    if ((header.flags & kPacketLast) != 0) {
        qp->msg_active = false;
        const bool imm = (header.flags & kPacketImm) != 0;
        PushRecvCompletion(qp, qp->msg_wqe.wr_id, IBV_WC_SUCCESS, IBV_WC_RECV, header.length,
                           imm ? &header.imm : nullptr);
        AcknowledgeMessage(qp, header.psn);
    }
}

// Whether the QP and the MR named by `rkey` allow `access` to [addr, addr + bytes); the caller
// holds mr_mutex shared.
bool RemoteAccessAllowed(SoftQp* qp, uint32_t rkey, uint64_t addr, uint64_t bytes, int access) {
    if ((qp->attr.qp_access_flags & access) == 0) {
        return false;
    }
    return bytes == 0 ||
           CheckKey(qp->context, rkey, ResponderPd(qp), addr, bytes, access) == MemoryCheck::kOk;
}

void HandleWrite(SoftQp* qp, const PacketHeader& header, const uint8_t* payload, uint32_t bytes) {
    const bool last = (header.flags & kPacketLast) != 0;
    const bool imm = (header.flags & kPacketImm) != 0;
    if (last && imm && !ReceivePosted(qp)) {
        QueueNak(qp, NakSyndrome::kRnr, header.psn);
        qp->nak_sent = true;
        return;
    }
    {
        std::shared_lock<std::shared_mutex> memory(qp->context->mr_mutex);
        if (!RemoteAccessAllowed(qp, header.rkey, header.remote_addr, bytes,
                                 IBV_ACCESS_REMOTE_WRITE)) {
            memory.unlock();
            RespondError(qp, NakSyndrome::kRemoteAccess, header.psn);
            return;
        }
        if (bytes != 0) {
            std::memcpy(reinterpret_cast<void*>(header.remote_addr), payload, bytes);
        }
    }
    qp->epsn = PsnAdd(qp->epsn, 1);
    if (!last) {
        return;
    }
    if (imm) {
        RecvWqe wqe;
        TakePosted(qp, &wqe, nullptr);
        PushRecvCompletion(qp, wqe.wr_id, IBV_WC_SUCCESS, IBV_WC_RECV_RDMA_WITH_IMM, header.length,
                           &header.imm);
    }
    AcknowledgeMessage(qp, header.psn);
}

uint32_t PendingReads(const SoftQp* qp) {
    uint32_t reads = 0;
    for (uint32_t i = qp->resp_head; i != qp->resp_tail; ++i) {
        reads += qp->responses[i % kMaxResponseJobs].op == PacketOp::kReadResponse ? 1 : 0;
    }
    return reads;
}

void HandleReadRequest(SoftQp* qp, const PacketHeader& header, bool duplicate) {
    if (header.offset % kFragmentBytes != 0 || header.offset > header.length ||
        header.length > kMaxMessageBytes) {
        RespondError(qp, NakSyndrome::kInvalidRequest, header.psn);
        return;
    }
    if (PendingReads(qp) >= qp->attr.max_dest_rd_atomic) {
        if (!duplicate) {
            RespondError(qp, NakSyndrome::kInvalidRequest, header.psn);
        }
        return;
    }
    {
        std::shared_lock<std::shared_mutex> memory(qp->context->mr_mutex);
        if (!RemoteAccessAllowed(qp, header.rkey, header.remote_addr, header.length - header.offset,
                                 IBV_ACCESS_REMOTE_READ)) {
            memory.unlock();
            RespondError(qp, NakSyndrome::kRemoteAccess, header.psn);
            return;
        }
    }
    ResponseJob job{};
    job.op = PacketOp::kReadResponse;
    job.psn = header.psn;
    job.remote_addr = header.remote_addr;
    job.rkey = header.rkey;
    job.offset = header.offset;
    job.length = header.length;
    job.pd = ResponderPd(qp);
    QueueJob(qp, job);
    if (!duplicate) {
        qp->epsn = PsnAdd(qp->epsn, PacketsOf(header.length) - header.offset / kFragmentBytes);
    }
}

}  // namespace

int PostRecv(ibv_qp* base, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) {
    if (int error = TakeInjectedFailure(Slot::kPostRecv); error != 0) {
        *bad_wr = wr;
        return error;
    }
    SoftQp* qp = ToSoft(base);
    std::lock_guard<std::mutex> rq(qp->rq_mutex);
    const ibv_qp_state state = qp->state.load();
    int error = 0;
    if (qp->context->fatal.load()) {
        error = EIO;
    } else if (state == IBV_QPS_RESET || base->qp_type != IBV_QPT_RC) {
        error = EINVAL;
    }
    for (; wr != nullptr && error == 0; wr = wr->next) {
        if (wr->num_sge < 0 || static_cast<uint32_t>(wr->num_sge) > qp->cap.max_recv_sge) {
            error = EINVAL;
            break;
        }
        if (qp->rq_head - qp->rq_tail >= qp->rq.size()) {
            error = ENOMEM;
            break;
        }
        RecvWqe& wqe = RecvAt(qp, qp->rq_head);
        wqe.wr_id = wr->wr_id;
        wqe.num_sge = static_cast<uint32_t>(wr->num_sge);
        std::copy_n(wr->sg_list, wqe.num_sge, RecvSgesAt(qp, qp->rq_head));  // NULL when none
        ++qp->rq_head;
    }
    if (error != 0) {
        *bad_wr = wr;
    }
    if (state == IBV_QPS_ERR) {
        FlushReceives(qp);
    }
    return error;
}

void QueueDeferredAck(SoftQp* qp) {
    const uint32_t deferred = qp->deferred_ack.exchange(0);
    if (deferred != 0) {
        QueueAck(qp, deferred & kPsnMask);
    }
}

void FlushReceives(SoftQp* qp) {
    if (qp->msg_active) {
        PushRecvCompletion(qp, qp->msg_wqe.wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_RECV, 0, nullptr);
        qp->msg_active = false;
    }
    for (; qp->rq_tail != qp->rq_head; ++qp->rq_tail) {
        PushRecvCompletion(qp, RecvAt(qp, qp->rq_tail).wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_RECV, 0,
                           nullptr);
    }
}

void HandleRequest(SoftQp* qp, const PacketHeader& header, const uint8_t* payload, uint32_t bytes) {
    const ibv_qp_state state = qp->state.load();
    if ((state != IBV_QPS_RTR && state != IBV_QPS_RTS) || qp->error_pending.load() ||
        qp->base.qp_type == IBV_QPT_XRC_SEND) {
        return;  // a QP that does not receive drops the packet
    }
    const uint32_t ahead = PsnDistance(header.psn, qp->epsn);
    if (ahead != 0) {
        if (ahead < (kPsnMask + 1) / 2) {  // packets before it were lost
            if (!qp->nak_sent) {
                QueueNak(qp, NakSyndrome::kSequence, qp->epsn);
                qp->nak_sent = true;
            }
        } else if (header.op == PacketOp::kReadRequest) {
            HandleReadRequest(qp, header, true);
        } else {
            QueueAck(qp, PsnAdd(qp->epsn, kPsnMask));  // epsn - 1: all before it arrived
        }
        return;
    }
    qp->nak_sent = false;
    if (qp->xrcd != nullptr && !SelectSrq(qp, header)) {
        if (qp->msg_active) {
            FailMessage(qp, IBV_WC_REM_INV_REQ_ERR, NakSyndrome::kInvalidRequest, header.psn);
        } else {
            RespondError(qp, NakSyndrome::kInvalidRequest, header.psn);
        }
        return;
    }
    switch (header.op) {
        case PacketOp::kSend:
            HandleSend(qp, header, payload, bytes);
            break;
        case PacketOp::kWrite:
            HandleWrite(qp, header, payload, bytes);
            break;
        case PacketOp::kReadRequest:
            HandleReadRequest(qp, header, false);
            break;
        default:
            break;
    }
}

void FlushResponses(SoftQp* qp) {
    SoftContext* context = qp->context;
    for (;;) {
        std::unique_lock<std::mutex> rq(qp->rq_mutex);
        if (qp->resp_head == qp->resp_tail || qp->resp_waiting || qp->peer == nullptr) {
            return;
        }
        const ResponseJob job = qp->responses[qp->resp_head % kMaxResponseJobs];
        const uint32_t epoch = qp->resp_epoch;
        Peer* peer = qp->peer;
        PacketHeader header{};
        header.magic = kWireMagic;
        header.op = job.op;
        header.dst_qpn = qp->attr.dest_qp_num;
        header.src_qpn = qp->base.qp_num;
        header.psn = job.psn;
        header.syndrome = job.syndrome;
        header.rnr_retry = job.rnr_timer;
        rq.unlock();

        iovec iov[2] = {{&header, sizeof(header)}, {nullptr, 0}};
        uint32_t bytes = 0;
        SendResult result;
        if (job.op == PacketOp::kReadResponse) {
            bytes = std::min(kFragmentBytes, job.length - job.offset);
            header.offset = job.offset;
            header.length = job.length;
            header.flags = (job.offset == 0 ? kPacketFirst : 0) |
                           (job.offset + bytes == job.length ? kPacketLast : 0);
            iov[1] = {reinterpret_cast<void*>(job.remote_addr), bytes};
            std::shared_lock<std::shared_mutex> memory(context->mr_mutex);
            if (bytes != 0 && CheckKey(context, job.rkey, job.pd, job.remote_addr, bytes,
                                       IBV_ACCESS_REMOTE_READ) != MemoryCheck::kOk) {
                // The MR went away while the READ was answered.
                memory.unlock();
                rq.lock();
                if (epoch == qp->resp_epoch) {
                    ResponseJob& head = qp->responses[qp->resp_head % kMaxResponseJobs];
                    head.op = PacketOp::kNak;
                    head.syndrome = NakSyndrome::kRemoteAccess;
                    qp->error_pending.store(true);
                }
                continue;
            }
            result = context->link.Send(peer, iov, 2);
        } else {
            result = context->link.Send(peer, iov, 1);
        }

        rq.lock();
        if (epoch != qp->resp_epoch) {
            continue;  // the queue was emptied meanwhile
        }
        if (result == SendResult::kBlocked) {
            qp->resp_waiting = true;
            context->link.AddWaiter(peer, qp, false);
            return;
        }
        ResponseJob& head = qp->responses[qp->resp_head % kMaxResponseJobs];
        if (job.op == PacketOp::kReadResponse && job.offset + bytes < job.length) {
            head.offset += bytes;
            head.remote_addr += bytes;
            head.psn = PsnAdd(head.psn, 1);
        } else {
            ++qp->resp_head;
        }
    }
}

}  // namespace zumet::vorn::network::softverbs
