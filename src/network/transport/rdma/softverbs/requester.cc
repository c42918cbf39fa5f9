// The requester side of an RC or XRC send QP: posting sends, transmitting them as packets, and
// turning ACKs, NAKs and READ responses into completions in send-queue order.
//
// The send queue is a ring of WQEs with four counters that run freely: retired <= una <= tx <=
// head. [retired, head) are the slots in use (a slot is free again once a later signalled WQE
// completed, as on a card), [una, tx) the WQEs transmitted and not yet completed, [tx, head)
// those waiting to go. Each WQE knows its PSNs (given at post time, in order). The posting
// thread transmits at once when it can (non-blocking sends on the peer socket); when the socket
// is full the QP waits for the progress thread to resume it. ACKs, NAKs and READ responses come
// from the progress thread. Everything here runs under the QP's sq_mutex.
//
// Retransmission: a sequence NAK, or no progress for the QP's time-out (4.096 us << timeout)
// while the peer has read everything sent to it, sends again from the first unacknowledged PSN,
// each costing one of retry_cnt retries (packets the peer has not read yet are on the wire, as
// on a card's link, and are not counted as lost however long its process is not scheduled); an RNR
// NAK waits the responder's RNR timer and sends again, costing one of rnr_retry (7: for ever).
// Progress (an ACK, a READ response, or a NAK that acknowledges the WQEs before its PSN) gives
// both counts back. Exhausted retries fail the oldest WQE (IBV_WC_RETRY_EXC_ERR,
// IBV_WC_RNR_RETRY_EXC_ERR). A peer whose socket closed fails the oldest WQE after 20 ms without
// progress.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "network/transport/rdma/softverbs/faults.h"
#include "network/transport/rdma/softverbs/objects.h"

namespace zumet::vorn::network::softverbs {

namespace {

constexpr uint64_t kPeerGoneNs = 20ull * 1000 * 1000;
constexpr int kMaxIov = 32;  // header + at most 30 SGEs

// The RNR timer values of the IB specification, in microseconds, by their 5-bit code.
constexpr uint32_t kRnrTimerUs[32] = {655360, 10,    20,    30,     40,     60,     80,     120,
                                      160,    240,   320,   480,    640,    960,    1280,   1920,
                                      2560,   3840,  5120,  7680,   10240,  15360,  20480,  30720,
                                      40960,  61440, 81920, 122880, 163840, 245760, 327680, 491520};

SendWqe& WqeAt(SoftQp* qp, uint32_t index) {
    return qp->sq[index % qp->sq.size()];
}

const ibv_sge* SgesAt(const SoftQp* qp, uint32_t index) {
    return &qp->sq_sges[(index % qp->sq.size()) * qp->cap.max_send_sge];
}

// a < b on the PSN circle (within half of it).
bool PsnBefore(uint32_t a, uint32_t b) {
    const uint32_t distance = PsnDistance(b, a);
    return distance != 0 && distance < (kPsnMask + 1) / 2;
}

uint32_t LastPsn(const SendWqe& wqe) {
    return PsnAdd(wqe.first_psn, wqe.packets - 1);
}

bool Outstanding(const SoftQp* qp) {
    return qp->sq_una != qp->sq_tx || qp->tx_offset != 0;
}

// The PSN of the next packet to transmit.
uint32_t NextToSend(SoftQp* qp) {
    if (qp->sq_tx == qp->sq_head) {
        return qp->next_psn;
    }
    const SendWqe& wqe = WqeAt(qp, qp->sq_tx);
    if (wqe.opcode == IBV_WR_RDMA_READ) {
        return PsnAdd(wqe.first_psn, wqe.read_next);
    }
    return PsnAdd(wqe.first_psn, qp->tx_offset / kFragmentBytes);
}

// Whether `psn` names a packet transmitted (at least once) and not yet acknowledged.
bool InFlight(SoftQp* qp, uint32_t psn) {
    if (qp->sq_una == qp->sq_head) {
        return false;
    }
    const uint32_t base = WqeAt(qp, qp->sq_una).first_psn;
    return PsnDistance(psn, base) < PsnDistance(qp->sent_end_psn, base);
}

void RecountReads(SoftQp* qp) {
    qp->reads_in_flight = 0;
    for (uint32_t i = qp->sq_una; i != qp->sq_tx; ++i) {
        const SendWqe& wqe = WqeAt(qp, i);
        qp->reads_in_flight += wqe.opcode == IBV_WR_RDMA_READ && !wqe.done ? 1 : 0;
    }
}

// Transmission goes on from `psn` (a PSN of a WQE in [una, tx]).
void Rewind(SoftQp* qp, uint32_t psn) {
    for (uint32_t i = qp->sq_una; i != qp->sq_head; ++i) {
        SendWqe& wqe = WqeAt(qp, i);
        if (PsnDistance(psn, wqe.first_psn) >= wqe.packets) {
            continue;
        }
        qp->sq_tx = i;
        if (wqe.opcode == IBV_WR_RDMA_READ) {
            wqe.read_next = PsnDistance(psn, wqe.first_psn);
            qp->tx_offset = 0;
        } else {
            qp->tx_offset = PsnDistance(psn, wqe.first_psn) * kFragmentBytes;
        }
        RecountReads(qp);
        return;
    }
}

// The WQEs wholly before `psn` were received by the responder (a response to a later PSN says
// so), also those that a rewind had queued again. Returns false when a READ among them still
// misses responses (they were lost): the caller then stops, and the time-out asks again.
bool AckBefore(SoftQp* qp, uint32_t psn) {
    for (uint32_t i = qp->sq_una; i != qp->sq_head; ++i) {
        SendWqe& wqe = WqeAt(qp, i);
        if (!PsnBefore(LastPsn(wqe), psn)) {
            return true;
        }
        if (wqe.done) {
            continue;
        }
        if (wqe.opcode == IBV_WR_RDMA_READ) {
            return false;
        }
        wqe.done = true;
    }
    return true;
}

// The WQE not yet completed that `psn` belongs to; NULL when none.
SendWqe* WqeOfPsn(SoftQp* qp, uint32_t psn) {
    for (uint32_t i = qp->sq_una; i != qp->sq_head; ++i) {
        SendWqe& wqe = WqeAt(qp, i);
        if (PsnDistance(psn, wqe.first_psn) < wqe.packets) {
            return &wqe;
        }
    }
    return nullptr;
}

void NoteProgress(SoftQp* qp) {
    qp->progress_ns = NowNs();
    qp->retry_left = qp->attr.retry_cnt;
    qp->rnr_left = qp->attr.rnr_retry;
}

void FailWqe(SoftQp* qp, SendWqe* wqe, ibv_wc_status status) {
    wqe->done = true;
    wqe->status = status;
    CompleteInOrder(qp);
}

// Sends one packet of the WQE at tx: the READ request, or the next fragment of a SEND or
// WRITE. The caller holds the context's mr_mutex shared (the memory is read by the send).
SendResult TransmitPacket(SoftQp* qp, SendWqe& wqe) {
    PacketHeader header{};
    header.magic = kWireMagic;
    header.dst_qpn = qp->attr.dest_qp_num;
    header.src_qpn = qp->base.qp_num;
    header.rnr_retry = qp->attr.rnr_retry;
    header.length = wqe.length;
    header.srqn = wqe.remote_srqn;
    iovec iov[kMaxIov];
    iov[0] = {&header, sizeof(header)};
    int iovcnt = 1;
    if (wqe.opcode == IBV_WR_RDMA_READ) {
        const uint64_t offset = uint64_t{wqe.read_next} * kFragmentBytes;
        header.op = PacketOp::kReadRequest;
        header.psn = PsnAdd(wqe.first_psn, wqe.read_next);
        header.offset = static_cast<uint32_t>(offset);
        header.remote_addr = wqe.remote_addr + offset;
        header.rkey = wqe.rkey;
    } else {
        const bool write =
            wqe.opcode == IBV_WR_RDMA_WRITE || wqe.opcode == IBV_WR_RDMA_WRITE_WITH_IMM;
        const uint32_t offset = qp->tx_offset;
        const uint32_t bytes = std::min(kFragmentBytes, wqe.length - offset);
        header.op = write ? PacketOp::kWrite : PacketOp::kSend;
        header.psn = PsnAdd(wqe.first_psn, offset / kFragmentBytes);
        header.offset = offset;
        header.flags =
            (offset == 0 ? kPacketFirst : 0) | (offset + bytes == wqe.length ? kPacketLast : 0);
        if ((header.flags & kPacketLast) != 0 &&
            (wqe.opcode == IBV_WR_SEND_WITH_IMM || wqe.opcode == IBV_WR_RDMA_WRITE_WITH_IMM)) {
            header.flags |= kPacketImm;
            header.imm = wqe.imm;
        }
        if (write) {
            header.remote_addr = wqe.remote_addr + offset;
            header.rkey = wqe.rkey;
        }
        const uint32_t index = static_cast<uint32_t>(&wqe - qp->sq.data());
        iovcnt += SgeSlice(SgesAt(qp, index), wqe.num_sge, offset, bytes, iov + 1, kMaxIov - 1);
    }
    // The packet carries the acknowledgement the responder side holds back, if any.
    uint32_t ack = qp->deferred_ack.load(std::memory_order_relaxed);
    if (ack != 0 && (ack = qp->deferred_ack.exchange(0)) != 0) {
        header.flags |= kPacketAck;
        header.ack_psn = ack & kPsnMask;
    }
    const SendResult result = qp->context->link.Send(qp->peer, iov, iovcnt);
    if (result == SendResult::kBlocked && ack != 0) {
        uint32_t none = 0;  // not sent: held back again, unless a later one came meanwhile
        qp->deferred_ack.compare_exchange_strong(none, ack);
    }
    return result;
}

// Validates one work request; 0 or EINVAL.
int CheckWorkRequest(const SoftQp* qp, const ibv_send_wr& wr) {
    switch (wr.opcode) {
        case IBV_WR_SEND:
        case IBV_WR_SEND_WITH_IMM:
        case IBV_WR_RDMA_WRITE:
        case IBV_WR_RDMA_WRITE_WITH_IMM:
        case IBV_WR_RDMA_READ:
            break;
        default:
            return EINVAL;
    }
    const unsigned allowed = IBV_SEND_SIGNALED | IBV_SEND_SOLICITED | IBV_SEND_FENCE;
    if (wr.num_sge < 0 || static_cast<uint32_t>(wr.num_sge) > qp->cap.max_send_sge ||
        (wr.send_flags & ~allowed) != 0) {
        return EINVAL;
    }
    return 0;
}

}  // namespace

int PostSend(ibv_qp* base, ibv_send_wr* wr, ibv_send_wr** bad_wr) {
    if (int error = TakeInjectedFailure(Slot::kPostSend); error != 0) {
        *bad_wr = wr;
        return error;
    }
    SoftQp* qp = ToSoft(base);
    std::lock_guard<std::mutex> sq(qp->sq_mutex);
    const ibv_qp_state state = qp->state.load();
    int error = 0;
    if (qp->context->fatal.load()) {
        error = EIO;
    } else if ((state != IBV_QPS_RTS && state != IBV_QPS_ERR) ||
               base->qp_type == IBV_QPT_XRC_RECV) {
        error = EINVAL;
    }
    for (; wr != nullptr && error == 0; wr = wr->next) {
        if (error = CheckWorkRequest(qp, *wr); error != 0) {
            break;
        }
        if (qp->sq_head - qp->sq_retired >= qp->sq.size()) {
            error = ENOMEM;
            break;
        }
        const uint32_t index = qp->sq_head;
        SendWqe& wqe = WqeAt(qp, index);
        ibv_sge* sges = &qp->sq_sges[(index % qp->sq.size()) * qp->cap.max_send_sge];
        const uint32_t num_sge = static_cast<uint32_t>(wr->num_sge);
        std::copy_n(wr->sg_list, num_sge, sges);  // a request without entries may pass NULL
        const uint64_t length = SgeBytes(sges, num_sge);
        wqe = SendWqe{};
        wqe.wr_id = wr->wr_id;
        wqe.opcode = wr->opcode;
        wqe.signaled = qp->sq_sig_all || (wr->send_flags & IBV_SEND_SIGNALED) != 0;
        wqe.status = IBV_WC_SUCCESS;
        wqe.imm = wr->imm_data;
        wqe.remote_addr = wr->wr.rdma.remote_addr;
        wqe.rkey = wr->wr.rdma.rkey;
        wqe.num_sge = num_sge;
        wqe.remote_srqn = base->qp_type == IBV_QPT_XRC_SEND ? wr->qp_type.xrc.remote_srqn : 0;
        if (length > kMaxMessageBytes) {
            // A card takes the request and fails it when it gets to it.
            wqe.done = true;
            wqe.status = IBV_WC_LOC_LEN_ERR;
        } else {
            wqe.length = static_cast<uint32_t>(length);
        }
        wqe.first_psn = qp->next_psn;
        wqe.packets = PacketsOf(wqe.length);
        qp->next_psn = PsnAdd(qp->next_psn, wqe.packets);
        ++qp->sq_head;
    }
    if (error != 0) {
        *bad_wr = wr;
    }
    if (state == IBV_QPS_ERR) {  // a QP in error flushes what is posted to it
        for (uint32_t i = qp->sq_una; i != qp->sq_head; ++i) {
            PushSendCompletion(qp, WqeAt(qp, i), IBV_WC_WR_FLUSH_ERR);
        }
        qp->sq_una = qp->sq_tx = qp->sq_retired = qp->sq_head;
    } else {
        PushRequests(qp);
    }
    return error;
}

void PushRequests(SoftQp* qp) {
    if (qp->state.load() != IBV_QPS_RTS || qp->rnr_resume_ns != 0 || qp->tx_waiting) {
        return;
    }
    SoftContext* context = qp->context;
    std::shared_lock<std::shared_mutex> memory(context->mr_mutex);
    while (qp->sq_tx != qp->sq_head) {
        SendWqe& wqe = WqeAt(qp, qp->sq_tx);
        if (wqe.done && wqe.status == IBV_WC_SUCCESS) {  // completed after a rewind queued it
            ++qp->sq_tx;
            qp->tx_offset = 0;
            continue;
        }
        if (wqe.done) {  // failed before it was sent: it ends the queue at its turn
            memory.unlock();
            CompleteInOrder(qp);
            return;
        }
        const bool read = wqe.opcode == IBV_WR_RDMA_READ;
        if (!wqe.checked) {
            const int access = read ? IBV_ACCESS_LOCAL_WRITE : 0;
            if (CheckSgeList(context, qp->pd, SgesAt(qp, qp->sq_tx), wqe.num_sge, access) !=
                MemoryCheck::kOk) {
                memory.unlock();
                FailWqe(qp, &wqe, IBV_WC_LOC_PROT_ERR);
                return;
            }
            wqe.checked = true;
        }
        if (read && qp->attr.max_rd_atomic == 0) {
            memory.unlock();
            FailWqe(qp, &wqe, IBV_WC_LOC_QP_OP_ERR);  // the QP may not have READs outstanding
            return;
        }
        if (read && qp->reads_in_flight >= qp->attr.max_rd_atomic) {
            return;  // the next READ completion sends it
        }
        if (!Outstanding(qp)) {
            qp->progress_ns = NowNs();
        }
        if (TransmitPacket(qp, wqe) == SendResult::kBlocked) {
            qp->tx_waiting = true;
            context->link.AddWaiter(qp->peer, qp, true);
            return;
        }
        // A READ request opens the PSNs of all its responses.
        const uint32_t sent = read ? PsnAdd(wqe.first_psn, wqe.packets) : PsnAdd(NextToSend(qp), 1);
        if (PsnBefore(qp->sent_end_psn, sent)) {
            qp->sent_end_psn = sent;  // the highest ever sent: a rewind does not lower it
        }
        if (read) {
            ++qp->reads_in_flight;
            ++qp->sq_tx;
            continue;
        }
        qp->tx_offset += std::min(kFragmentBytes, wqe.length - qp->tx_offset);
        if (qp->tx_offset >= wqe.length) {
            qp->tx_offset = 0;
            ++qp->sq_tx;
        }
    }
}

void CompleteInOrder(SoftQp* qp) {
    while (qp->sq_una != qp->sq_head) {
        SendWqe& wqe = WqeAt(qp, qp->sq_una);
        if (!wqe.done) {
            return;
        }
        if (wqe.status != IBV_WC_SUCCESS) {
            PushSendCompletion(qp, wqe, wqe.status);
            ++qp->sq_una;
            EnterError(qp);  // flushes the rest
            return;
        }
        if (wqe.signaled) {
            PushSendCompletion(qp, wqe, IBV_WC_SUCCESS);
            qp->sq_retired = qp->sq_una + 1;
        }
        if (qp->sq_tx == qp->sq_una) {  // acknowledged while queued again by a rewind
            ++qp->sq_tx;
            qp->tx_offset = 0;
        }
        ++qp->sq_una;
    }
}

void HandleAck(SoftQp* qp, const PacketHeader& header) {
    if (qp->state.load() != IBV_QPS_RTS || !InFlight(qp, header.psn)) {
        return;  // a duplicate ACK, or one for a PSN never sent
    }
    if (AckBefore(qp, PsnAdd(header.psn, 1))) {
        NoteProgress(qp);
    }
    CompleteInOrder(qp);
    PushRequests(qp);
}

void HandleNak(SoftQp* qp, const PacketHeader& header) {
    if (qp->state.load() != IBV_QPS_RTS) {
        return;
    }
    const uint32_t psn = header.psn;
    if (!InFlight(qp, psn) || !AckBefore(qp, psn)) {
        return;  // a NAK for a PSN never sent; or READ responses before it were lost
    }
    const uint32_t oldest = qp->sq_una;
    CompleteInOrder(qp);
    if (qp->sq_una != oldest) {
        NoteProgress(qp);  // the NAK acknowledged what came before its PSN
    }
    SendWqe* wqe = WqeOfPsn(qp, psn);
    if (wqe == nullptr) {
        return;
    }
    switch (header.syndrome) {
        case NakSyndrome::kSequence:
            if (qp->retry_left == 0) {
                FailWqe(qp, wqe, IBV_WC_RETRY_EXC_ERR);
                return;
            }
            --qp->retry_left;
            Rewind(qp, psn);
            PushRequests(qp);
            return;
        case NakSyndrome::kRnr:
            if (qp->attr.rnr_retry != 7) {
                if (qp->rnr_left == 0) {
                    FailWqe(qp, wqe, IBV_WC_RNR_RETRY_EXC_ERR);
                    return;
                }
                --qp->rnr_left;
            }
            Rewind(qp, psn);
            qp->rnr_resume_ns = NowNs() + uint64_t{kRnrTimerUs[header.rnr_retry & 31]} * 1000;
            return;
        case NakSyndrome::kRemoteAccess:
            FailWqe(qp, wqe, IBV_WC_REM_ACCESS_ERR);
            return;
        case NakSyndrome::kInvalidRequest:
            FailWqe(qp, wqe, IBV_WC_REM_INV_REQ_ERR);
            return;
        case NakSyndrome::kRemoteOperation:
            FailWqe(qp, wqe, IBV_WC_REM_OP_ERR);
            return;
    }
}

void HandleReadResponse(SoftQp* qp, const PacketHeader& header, const uint8_t* payload,
                        uint32_t bytes) {
    if (qp->state.load() != IBV_QPS_RTS || !InFlight(qp, header.psn)) {
        return;
    }
    if (!AckBefore(qp, header.psn)) {
        return;
    }
    SendWqe* wqe = WqeOfPsn(qp, header.psn);
    if (wqe == nullptr || wqe->opcode != IBV_WR_RDMA_READ || wqe->done ||
        header.length != wqe->length) {
        return;
    }
    const uint32_t packet = PsnDistance(header.psn, wqe->first_psn);
    if (packet != wqe->read_next) {
        return;  // a duplicate, or one after a lost response (the time-out asks again)
    }
    const uint64_t offset = uint64_t{packet} * kFragmentBytes;
    if (header.offset != offset ||
        bytes != std::min<uint64_t>(kFragmentBytes, wqe->length - offset)) {
        return;  // not the packet this PSN carries
    }
    const uint32_t index = static_cast<uint32_t>(wqe - qp->sq.data());
    {
        SoftContext* context = qp->context;
        std::shared_lock<std::shared_mutex> memory(context->mr_mutex);
        if (CheckSgeList(context, qp->pd, SgesAt(qp, index), wqe->num_sge,
                         IBV_ACCESS_LOCAL_WRITE) != MemoryCheck::kOk) {
            memory.unlock();
            FailWqe(qp, wqe, IBV_WC_LOC_PROT_ERR);
            return;
        }
        iovec iov[kMaxIov];
        const int n = SgeSlice(SgesAt(qp, index), wqe->num_sge, offset, bytes, iov, kMaxIov);
        const uint8_t* from = payload;
        for (int i = 0; i < n; ++i) {
            std::memcpy(iov[i].iov_base, from, iov[i].iov_len);
            from += iov[i].iov_len;
        }
    }
    NoteProgress(qp);
    if (++wqe->read_next == wqe->packets) {
        wqe->done = true;
        RecountReads(qp);  // it may lie beyond a rewound transmission point
    }
    CompleteInOrder(qp);
    PushRequests(qp);
}

void FailOldest(SoftQp* qp, ibv_wc_status status) {
    if (qp->sq_una != qp->sq_head) {
        FailWqe(qp, &WqeAt(qp, qp->sq_una), status);
    }
}

void RequesterTimers(SoftQp* qp, uint64_t now) {
    if (qp->state.load() != IBV_QPS_RTS) {
        return;
    }
    if (qp->rnr_resume_ns != 0 && now >= qp->rnr_resume_ns) {
        qp->rnr_resume_ns = 0;
        PushRequests(qp);
    }
    if (!Outstanding(qp) || qp->tx_waiting || qp->peer == nullptr) {
        return;
    }
    // `now` was read before this pass: stamps taken during it may be later.
    const auto elapsed = [now](uint64_t since) { return now > since ? now - since : 0; };
    if (qp->peer->gone.load()) {
        if (elapsed(std::max(qp->progress_ns, qp->peer->gone_since_ns.load())) >= kPeerGoneNs) {
            FailOldest(qp, IBV_WC_RETRY_EXC_ERR);
        }
        return;
    }
    const uint64_t timeout = AckTimeoutNs(qp);
    if (timeout == 0 || elapsed(qp->progress_ns) < timeout) {
        return;
    }
    if (qp->context->link.Unread(qp->peer)) {
        // The packets are still on their way: the peer's progress thread has not run to read
        // them (a loaded machine). Nothing was lost, so nothing is sent again and no retry is
        // spent; the time-out starts again from now.
        qp->progress_ns = now;
        return;
    }
    if (qp->retry_left == 0) {
        FailOldest(qp, IBV_WC_RETRY_EXC_ERR);
        return;
    }
    --qp->retry_left;
    qp->progress_ns = now;
    const SendWqe& oldest = WqeAt(qp, qp->sq_una);
    Rewind(qp, PsnAdd(oldest.first_psn, oldest.opcode == IBV_WR_RDMA_READ ? oldest.read_next : 0));
    PushRequests(qp);
}

}  // namespace zumet::vorn::network::softverbs
