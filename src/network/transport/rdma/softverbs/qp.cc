// RC and XRC queue pairs: creation, the state machine with the attribute masks of each transition,
// the checks of every attribute value, binding to the peer at RTR, the error state and flushing.
//
// An XRC send QP is an RC requester without receive queue, naming the peer's SRQ in each
// request; an XRC receive QP an RC responder without queues of its own, in an XRC domain.
//
// Transitions (anything else: EINVAL), with the attribute bits each requires and allows beside
// IBV_QP_STATE (XRC differences at FindTransition):
//   RESET -> INIT   requires PKEY_INDEX, PORT, ACCESS_FLAGS
//   INIT  -> INIT   allows PKEY_INDEX, PORT, ACCESS_FLAGS
//   INIT  -> RTR    requires AV, PATH_MTU, DEST_QPN, RQ_PSN, MAX_DEST_RD_ATOMIC, MIN_RNR_TIMER;
//                   allows PKEY_INDEX, ACCESS_FLAGS
//   RTR   -> RTS    requires TIMEOUT, RETRY_CNT, RNR_RETRY, SQ_PSN, MAX_QP_RD_ATOMIC;
//                   allows CUR_STATE, ACCESS_FLAGS, MIN_RNR_TIMER
//   RTS   -> RTS    allows CUR_STATE, ACCESS_FLAGS, MIN_RNR_TIMER
//   any   -> RESET, any -> ERR, RESET -> RESET: nothing else
// Values: port 1, P_Key index 0, access flags of local write, remote write and remote read
// only, a global route (RoCE) with an SGID index of the port's table and a DGID of a fabric
// device (else EHOSTUNREACH), path MTU 256 to 4096, QP numbers and PSNs of 24 bits, RNR timer
// and time-out up to 31, retry counts up to 7, read/atomic depths up to the device's.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "network/transport/rdma/softverbs/faults.h"
#include "network/transport/rdma/softverbs/objects.h"
#include "network/transport/rdma/softverbs/softverbs.h"

namespace zumet::vorn::network::softverbs {

namespace {

constexpr int kInitAttrs = IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS;
constexpr int kRtrAttrs = IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                          IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER;
constexpr int kRtsAttrs =
    IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC;
constexpr int kRtsOptional = IBV_QP_CUR_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_MIN_RNR_TIMER;
constexpr int kQpAccess = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;

struct Transition {
    ibv_qp_state from;
    ibv_qp_state to;
    int required;
    int optional;
};

constexpr Transition kTransitions[] = {
    {IBV_QPS_RESET, IBV_QPS_RESET, 0, 0},
    {IBV_QPS_RESET, IBV_QPS_INIT, kInitAttrs, 0},
    {IBV_QPS_INIT, IBV_QPS_INIT, 0, kInitAttrs},
    {IBV_QPS_INIT, IBV_QPS_RTR, kRtrAttrs, IBV_QP_PKEY_INDEX | IBV_QP_ACCESS_FLAGS},
    {IBV_QPS_RTR, IBV_QPS_RTS, kRtsAttrs, kRtsOptional},
    {IBV_QPS_RTS, IBV_QPS_RTS, 0, kRtsOptional},
};

bool IsKnownState(ibv_qp_state state) {
    switch (state) {
        case IBV_QPS_RESET:
        case IBV_QPS_INIT:
        case IBV_QPS_RTR:
        case IBV_QPS_RTS:
        case IBV_QPS_ERR:
            return true;
        default:
            return false;  // SQD and SQE: not offered
    }
}

// The transition's masks for a QP of `type`; false when it is not allowed. An XRC send QP has
// no responder, so its RTR needs no responder values; an XRC receive QP has no requester, so
// its RTS needs only the time-out and the SQ PSN.
bool FindTransition(ibv_qp_type type, ibv_qp_state from, ibv_qp_state to, int* required,
                    int* optional) {
    if (!IsKnownState(from) || !IsKnownState(to)) {
        return false;
    }
    if (to == IBV_QPS_RESET || to == IBV_QPS_ERR) {
        *required = 0;
        *optional = 0;
        return true;
    }
    for (const Transition& transition : kTransitions) {
        if (transition.from == from && transition.to == to) {
            *required = transition.required;
            *optional = transition.optional;
            constexpr int kResponderOnly = IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER;
            if (type == IBV_QPT_XRC_SEND && to == IBV_QPS_RTR) {
                *required &= ~kResponderOnly;
                *optional |= kResponderOnly;
            }
            if (type == IBV_QPT_XRC_RECV && from == IBV_QPS_RTR && to == IBV_QPS_RTS) {
                *required = IBV_QP_TIMEOUT | IBV_QP_SQ_PSN;
                *optional |= kRtsAttrs & ~*required;
            }
            return true;
        }
    }
    return false;
}

bool ActiveState(ibv_qp_state state) {
    return state == IBV_QPS_RTR || state == IBV_QPS_RTS;
}

bool GidIsZero(const ibv_gid& gid) {
    static const ibv_gid kZero{};
    return std::memcmp(gid.raw, kZero.raw, sizeof(gid.raw)) == 0;
}

// Checks every attribute value in `mask`. 0 or EINVAL (EHOSTUNREACH for an unknown DGID, whose
// device is returned in `*peer_device` otherwise).
int CheckValues(const SoftQp* qp, const ibv_qp_attr& attr, int mask,
                const SoftDevice** peer_device) {
    const SoftContext* context = qp->context;
    const DeviceLimits& limits = context->device->limits;
    const auto above = [&](int bit, unsigned value, unsigned max) {
        return (mask & bit) != 0 && value > max;
    };
    if (((mask & IBV_QP_ACCESS_FLAGS) != 0 && (attr.qp_access_flags & ~kQpAccess) != 0) ||
        above(IBV_QP_PKEY_INDEX, attr.pkey_index, 0) ||
        ((mask & IBV_QP_PORT) != 0 && attr.port_num != kPortNum) ||
        ((mask & IBV_QP_PATH_MTU) != 0 &&
         (attr.path_mtu < IBV_MTU_256 || attr.path_mtu > IBV_MTU_4096)) ||
        above(IBV_QP_DEST_QPN, attr.dest_qp_num, kPsnMask) ||
        above(IBV_QP_RQ_PSN, attr.rq_psn, kPsnMask) ||
        above(IBV_QP_SQ_PSN, attr.sq_psn, kPsnMask) ||
        above(IBV_QP_MAX_DEST_RD_ATOMIC, attr.max_dest_rd_atomic,
              static_cast<unsigned>(limits.max_qp_rd_atom)) ||
        above(IBV_QP_MAX_QP_RD_ATOMIC, attr.max_rd_atomic,
              static_cast<unsigned>(limits.max_qp_init_rd_atom)) ||
        above(IBV_QP_MIN_RNR_TIMER, attr.min_rnr_timer, 31) ||
        above(IBV_QP_TIMEOUT, attr.timeout, 31) || above(IBV_QP_RETRY_CNT, attr.retry_cnt, 7) ||
        above(IBV_QP_RNR_RETRY, attr.rnr_retry, 7)) {
        return EINVAL;
    }
    if ((mask & IBV_QP_AV) == 0) {
        return 0;
    }
    const ibv_ah_attr& ah = attr.ah_attr;
    ibv_gid sgid;
    if (!ah.is_global || ah.port_num != kPortNum || ah.grh.sgid_index >= kGidTableLen ||
        context->fabric->ReadGid(*context->device, ah.grh.sgid_index, &sgid) != 0 ||
        GidIsZero(sgid)) {
        return EINVAL;
    }
    *peer_device = context->fabric->DeviceByGid(ah.grh.dgid);
    return *peer_device == nullptr ? EHOSTUNREACH : 0;
}

void CopyAttrs(SoftQp* qp, const ibv_qp_attr& attr, int mask) {
    const auto copy = [&](int bit, auto member) {
        if ((mask & bit) != 0) {
            qp->attr.*member = attr.*member;
        }
    };
    copy(IBV_QP_ACCESS_FLAGS, &ibv_qp_attr::qp_access_flags);
    copy(IBV_QP_PKEY_INDEX, &ibv_qp_attr::pkey_index);
    copy(IBV_QP_PORT, &ibv_qp_attr::port_num);
    copy(IBV_QP_AV, &ibv_qp_attr::ah_attr);
    copy(IBV_QP_PATH_MTU, &ibv_qp_attr::path_mtu);
    copy(IBV_QP_DEST_QPN, &ibv_qp_attr::dest_qp_num);
    copy(IBV_QP_RQ_PSN, &ibv_qp_attr::rq_psn);
    copy(IBV_QP_SQ_PSN, &ibv_qp_attr::sq_psn);
    copy(IBV_QP_MAX_DEST_RD_ATOMIC, &ibv_qp_attr::max_dest_rd_atomic);
    copy(IBV_QP_MAX_QP_RD_ATOMIC, &ibv_qp_attr::max_rd_atomic);
    copy(IBV_QP_MIN_RNR_TIMER, &ibv_qp_attr::min_rnr_timer);
    copy(IBV_QP_TIMEOUT, &ibv_qp_attr::timeout);
    copy(IBV_QP_RETRY_CNT, &ibv_qp_attr::retry_cnt);
    copy(IBV_QP_RNR_RETRY, &ibv_qp_attr::rnr_retry);
}

// Back to RESET: every queue emptied without completions, the peer forgotten.
void ResetQueues(SoftQp* qp) {
    qp->context->link.RemoveWaiters(qp);
    qp->sq_head = qp->sq_tx = qp->sq_una = qp->sq_retired = 0;
    qp->tx_offset = 0;
    qp->reads_in_flight = 0;
    qp->ack_deadline_ns = qp->progress_ns = qp->rnr_resume_ns = 0;
    qp->tx_waiting = false;
    qp->rq_head = qp->rq_tail = 0;
    qp->nak_sent = false;
    qp->msg_active = false;
    qp->msg_srq = nullptr;
    qp->resp_head = qp->resp_tail = 0;
    ++qp->resp_epoch;
    qp->resp_waiting = false;
    qp->peer = nullptr;
    qp->peer_device.clear();
    qp->error_pending.store(false);
    qp->deferred_ack.store(0);
    qp->attr = ibv_qp_attr{};
}

void SetState(SoftQp* qp, ibv_qp_state state) {
    const bool was_active = ActiveState(qp->state.load());
    qp->state.store(state);
    qp->base.state = state;
    const bool active = ActiveState(state);
    if (was_active != active) {
        qp->context->active_qps.fetch_add(active ? 1 : -1);
        qp->context->link.Wake();
    }
}

void FlushSends(SoftQp* qp) {
    for (uint32_t i = qp->sq_una; i != qp->sq_head; ++i) {
        const SendWqe& wqe = qp->sq[i % qp->sq.size()];
        const ibv_wc_status status = wqe.done ? wqe.status : IBV_WC_WR_FLUSH_ERR;
        if (status != IBV_WC_SUCCESS || wqe.signaled) {
            PushSendCompletion(qp, wqe, status);
        }
    }
    qp->sq_una = qp->sq_tx = qp->sq_retired = qp->sq_head;
    qp->tx_offset = 0;
    qp->reads_in_flight = 0;
    qp->ack_deadline_ns = qp->rnr_resume_ns = 0;
}

}  // namespace

uint64_t AckTimeoutNs(const SoftQp* qp) {
    const unsigned timeout = qp->attr.timeout;
    return timeout == 0 ? 0 : 4096ull << timeout;
}

void PushSendCompletion(SoftQp* qp, const SendWqe& wqe, ibv_wc_status status) {
    ibv_wc wc{};
    wc.wr_id = wqe.wr_id;
    wc.status = status;
    switch (wqe.opcode) {
        case IBV_WR_RDMA_READ:
            wc.opcode = IBV_WC_RDMA_READ;
            wc.byte_len = wqe.length;
            break;
        case IBV_WR_RDMA_WRITE:
        case IBV_WR_RDMA_WRITE_WITH_IMM:
            wc.opcode = IBV_WC_RDMA_WRITE;
            break;
        default:
            wc.opcode = IBV_WC_SEND;
            break;
    }
    wc.vendor_err = status == IBV_WC_SUCCESS ? 0 : 0x80 + status;
    wc.qp_num = qp->base.qp_num;
    CqPush(qp->send_cq, wc);
}

void PushRecvCompletion(SoftQp* qp, uint64_t wr_id, ibv_wc_status status, ibv_wc_opcode opcode,
                        uint32_t byte_len, const uint32_t* imm_data) {
    ibv_wc wc{};
    wc.wr_id = wr_id;
    wc.status = status;
    wc.opcode = opcode;
    wc.vendor_err = status == IBV_WC_SUCCESS ? 0 : 0x80 + status;
    wc.byte_len = byte_len;
    wc.qp_num = qp->base.qp_num;
    wc.src_qp = qp->attr.dest_qp_num;
    if (imm_data != nullptr) {
        wc.imm_data = *imm_data;
        wc.wc_flags = IBV_WC_WITH_IMM;
    }
    // An XRC receive QP completes on the CQ of the SRQ that the message went to.
    CqPush(qp->msg_srq != nullptr ? qp->msg_srq->cq : qp->recv_cq, wc);
}

void EnterError(SoftQp* qp) {
    std::lock_guard<std::mutex> rq(qp->rq_mutex);
    EnterErrorLocked(qp);
}

void EnterErrorLocked(SoftQp* qp) {
    const ibv_qp_state state = qp->state.load();
    if (state == IBV_QPS_ERR) {
        return;
    }
    SetState(qp, IBV_QPS_ERR);
    FlushReceives(qp);
    FlushSends(qp);
    // NAKs already queued still go out (the requester learns why); nothing else does.
    uint32_t kept = qp->resp_head;
    for (uint32_t i = qp->resp_head; i != qp->resp_tail; ++i) {
        const ResponseJob& job = qp->responses[i % kMaxResponseJobs];
        if (job.op == PacketOp::kNak) {
            qp->responses[kept++ % kMaxResponseJobs] = job;
        }
    }
    qp->resp_tail = kept;
    ++qp->resp_epoch;
    qp->deferred_ack.store(0);
}

namespace {

// What a QP is made of, from either creation call.
struct QpShape {
    ibv_qp_type type;
    SoftPd* pd;      // RC and XRC send
    SoftXrcd* xrcd;  // XRC receive
    ibv_cq* send_cq;
    ibv_cq* recv_cq;  // RC
    ibv_qp_cap cap;
    bool sq_sig_all;
    void* qp_context;
};

// 0 or the errno value that creating `shape` in `context` fails with.
int CheckShape(const SoftContext* context, const QpShape& shape) {
    const DeviceLimits& limits = context->device->limits;
    const ibv_qp_cap& cap = shape.cap;
    const auto foreign = [context](const ibv_cq* cq) {
        return cq == nullptr || cq->context != &context->base;
    };
    if (context->fatal.load()) {
        return EIO;
    }
    switch (shape.type) {
        case IBV_QPT_RC:
            if (shape.pd == nullptr || foreign(shape.send_cq) || foreign(shape.recv_cq)) {
                return EINVAL;
            }
            break;
        case IBV_QPT_XRC_SEND:
            if (shape.pd == nullptr || foreign(shape.send_cq)) {
                return EINVAL;
            }
            break;
        case IBV_QPT_XRC_RECV:
            return shape.xrcd == nullptr || shape.xrcd->context != context ? EINVAL : 0;
        default:
            return EOPNOTSUPP;
    }
    if (shape.pd->context != context || cap.max_send_wr > static_cast<uint32_t>(limits.max_qp_wr) ||
        cap.max_recv_wr > static_cast<uint32_t>(limits.max_qp_wr) ||
        cap.max_send_sge > static_cast<uint32_t>(limits.max_sge) ||
        cap.max_recv_sge > static_cast<uint32_t>(limits.max_sge) || cap.max_inline_data != 0) {
        return EINVAL;
    }
    return 0;
}

ibv_qp* MakeQp(SoftContext* context, QpShape shape) {
    if (shape.type != IBV_QPT_RC) {  // an XRC QP has no receive queue of its own
        shape.recv_cq = nullptr;
        shape.cap.max_recv_wr = 0;
        shape.cap.max_recv_sge = 0;
    }
    if (shape.type == IBV_QPT_XRC_RECV) {  // nor a send queue
        shape.send_cq = nullptr;
        shape.cap = ibv_qp_cap{};
    }
    if (int error = CheckShape(context, shape); error != 0) {
        errno = error;
        return nullptr;
    }
    const DeviceLimits& limits = context->device->limits;
    auto qp = std::make_unique<SoftQp>();
    qp->base = ibv_qp{};
    qp->context = context;
    qp->pd = shape.pd;
    qp->xrcd = shape.xrcd;
    qp->send_cq = shape.send_cq == nullptr ? nullptr : ToSoft(shape.send_cq);
    qp->recv_cq = shape.recv_cq == nullptr ? nullptr : ToSoft(shape.recv_cq);
    qp->cap = shape.cap;
    qp->sq_sig_all = shape.sq_sig_all;
    qp->sq.resize(shape.cap.max_send_wr);
    qp->sq_sges.resize(static_cast<size_t>(shape.cap.max_send_wr) * shape.cap.max_send_sge);
    qp->rq.resize(shape.cap.max_recv_wr);
    qp->rq_sges.resize(static_cast<size_t>(shape.cap.max_recv_wr) * shape.cap.max_recv_sge);
    qp->msg_sges.resize(shape.type == IBV_QPT_XRC_RECV ? static_cast<uint32_t>(limits.max_srq_sge)
                                                       : shape.cap.max_recv_sge);
    uint32_t qpn = 0;
    {
        std::unique_lock<std::shared_mutex> qps(context->qps_mutex);
        if (context->qps.size() >= static_cast<size_t>(limits.max_qp)) {
            errno = ENOMEM;
            return nullptr;
        }
        if (int error =
                context->fabric->AllocateQpn(*context->device, context->link.socket_name(), &qpn);
            error != 0) {
            errno = error;
            return nullptr;
        }
        context->qps[qpn] = qp.get();
    }
    qp->base.context = &context->base;
    qp->base.qp_context = shape.qp_context;
    qp->base.pd = shape.pd == nullptr ? nullptr : &shape.pd->base;
    qp->base.send_cq = shape.send_cq;
    qp->base.recv_cq = shape.recv_cq;
    qp->base.handle = qpn;
    qp->base.qp_num = qpn;
    qp->base.state = IBV_QPS_RESET;
    qp->base.qp_type = shape.type;
    pthread_mutex_init(&qp->base.mutex, nullptr);
    pthread_cond_init(&qp->base.cond, nullptr);
    for (std::atomic<int>* users : {shape.pd == nullptr ? nullptr : &shape.pd->users,
                                    shape.xrcd == nullptr ? nullptr : &shape.xrcd->users,
                                    qp->send_cq == nullptr ? nullptr : &qp->send_cq->users,
                                    qp->recv_cq == nullptr ? nullptr : &qp->recv_cq->users}) {
        if (users != nullptr) {
            users->fetch_add(1);
        }
    }
    return &qp.release()->base;
}

}  // namespace

ibv_qp* CreateQp(ibv_pd* pd_base, ibv_qp_init_attr* init) {
    if (int error = TakeInjectedFailure(Slot::kCreateQp); error != 0) {
        errno = error;
        return nullptr;
    }
    SoftPd* pd = ToSoft(pd_base);
    if (init->qp_type != IBV_QPT_RC) {
        errno = EOPNOTSUPP;
        return nullptr;
    }
    if (init->srq != nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return MakeQp(pd->context, QpShape{IBV_QPT_RC, pd, nullptr, init->send_cq, init->recv_cq,
                                       init->cap, init->sq_sig_all != 0, init->qp_context});
}

ibv_qp* CreateQpEx(ibv_context* base, ibv_qp_init_attr_ex* init) {
    if (int error = TakeInjectedFailure(Slot::kCreateQpEx); error != 0) {
        errno = error;
        return nullptr;
    }
    SoftContext* context = ToSoft(base);
    if (context->device->limits.xrc == 0) {
        errno = EOPNOTSUPP;
        return nullptr;
    }
    constexpr uint32_t kKnownMask = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_XRCD;
    if ((init->comp_mask & ~kKnownMask) != 0 || init->srq != nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    SoftPd* pd = (init->comp_mask & IBV_QP_INIT_ATTR_PD) != 0 && init->pd != nullptr
                     ? ToSoft(init->pd)
                     : nullptr;
    SoftXrcd* xrcd = (init->comp_mask & IBV_QP_INIT_ATTR_XRCD) != 0 && init->xrcd != nullptr
                         ? ToSoft(init->xrcd)
                         : nullptr;
    return MakeQp(context, QpShape{init->qp_type, pd, xrcd, init->send_cq, init->recv_cq, init->cap,
                                   init->sq_sig_all != 0, init->qp_context});
}

namespace {

// Every modify_qp of this process, for tests (ModifyRecords).
std::mutex g_modify_mutex;
std::vector<ModifyRecord> g_modify_records;

int ModifyQpChecked(ibv_qp* base, ibv_qp_attr* attr, int mask) {
    if (int error = TakeInjectedFailure(Slot::kModifyQp); error != 0) {
        return error;
    }
    SoftQp* qp = ToSoft(base);
    SoftContext* context = qp->context;
    if (context->fatal.load()) {
        return EIO;
    }
    std::lock_guard<std::mutex> sq(qp->sq_mutex);
    std::lock_guard<std::mutex> rq(qp->rq_mutex);
    const ibv_qp_state current = qp->state.load();
    if ((mask & IBV_QP_CUR_STATE) != 0 && attr->cur_qp_state != current) {
        return EINVAL;
    }
    const ibv_qp_state next = (mask & IBV_QP_STATE) != 0 ? attr->qp_state : current;
    int required = 0;
    int optional = 0;
    if (!FindTransition(base->qp_type, current, next, &required, &optional)) {
        return EINVAL;
    }
    const int given = mask & ~IBV_QP_STATE;
    if ((given & required) != required || (given & ~(required | optional)) != 0) {
        return EINVAL;
    }
    const SoftDevice* peer_device = nullptr;
    if (int error = CheckValues(qp, *attr, mask, &peer_device); error != 0) {
        return error;
    }
    if (next == IBV_QPS_RESET) {
        if (ActiveState(current)) {
            SetState(qp, IBV_QPS_ERR);  // leaves the timers before the queues are emptied
        }
        ResetQueues(qp);
        SetState(qp, IBV_QPS_RESET);
        return 0;
    }
    if (next == IBV_QPS_ERR) {
        EnterErrorLocked(qp);
        return 0;
    }
    CopyAttrs(qp, *attr, mask);
    if (current == IBV_QPS_INIT && next == IBV_QPS_RTR) {
        const std::string path = context->fabric->SocketOfQp(*peer_device, attr->dest_qp_num);
        qp->peer = context->link.Connect(path);
        qp->peer_device = peer_device->name;
        qp->epsn = attr->rq_psn;
        qp->nak_sent = false;
    }
    if (current == IBV_QPS_RTR && next == IBV_QPS_RTS) {
        qp->next_psn = attr->sq_psn;
        qp->sent_end_psn = attr->sq_psn;
        qp->retry_left = attr->retry_cnt;
        qp->rnr_left = attr->rnr_retry;
    }
    SetState(qp, next);
    return 0;
}

}  // namespace

int ModifyQp(ibv_qp* base, ibv_qp_attr* attr, int mask) {
    const int result = ModifyQpChecked(base, attr, mask);
    std::lock_guard<std::mutex> guard(g_modify_mutex);
    if (g_modify_records.size() < kMaxModifyRecords) {
        g_modify_records.push_back(ModifyRecord{base->qp_num, mask, *attr, result});
    }
    return result;
}

std::vector<ModifyRecord> ModifyRecords() {
    std::lock_guard<std::mutex> guard(g_modify_mutex);
    return g_modify_records;
}

void ClearModifyRecords() {
    std::lock_guard<std::mutex> guard(g_modify_mutex);
    g_modify_records.clear();
}

int QueryQp(ibv_qp* base, ibv_qp_attr* attr, int /*attr_mask: every attribute is filled*/,
            ibv_qp_init_attr* init_attr) {
    if (int error = TakeInjectedFailure(Slot::kQueryQp); error != 0) {
        return error;
    }
    SoftQp* qp = ToSoft(base);
    std::lock_guard<std::mutex> sq(qp->sq_mutex);
    *attr = qp->attr;
    attr->qp_state = qp->state.load();
    attr->cur_qp_state = attr->qp_state;
    attr->cap = qp->cap;
    if (init_attr != nullptr) {
        *init_attr = ibv_qp_init_attr{};
        init_attr->qp_context = base->qp_context;
        init_attr->send_cq = base->send_cq;
        init_attr->recv_cq = base->recv_cq;
        init_attr->cap = qp->cap;
        init_attr->qp_type = base->qp_type;
        init_attr->sq_sig_all = qp->sq_sig_all ? 1 : 0;
    }
    return 0;
}

int DestroyQp(ibv_qp* base) {
    if (int error = TakeInjectedFailure(Slot::kDestroyQp); error != 0) {
        return error;
    }
    SoftQp* qp = ToSoft(base);
    SoftContext* context = qp->context;
    {
        // After this the progress thread cannot find the QP: it looks QPs up under this lock.
        std::unique_lock<std::shared_mutex> qps(context->qps_mutex);
        context->qps.erase(qp->base.qp_num);
    }
    {
        std::lock_guard<std::mutex> sq(qp->sq_mutex);
        std::lock_guard<std::mutex> rq(qp->rq_mutex);
        if (ActiveState(qp->state.load())) {
            SetState(qp, IBV_QPS_ERR);
        }
        context->link.RemoveWaiters(qp);
    }
    {
        // As libibverbs: wait until every event read for the QP was acknowledged.
        std::unique_lock<std::mutex> lock(context->event_mutex);
        DropUnreadEvents(context, &qp->base, nullptr);
        context->event_acked.wait(lock, [qp] { return qp->events_acked == qp->events_reported; });
    }
    context->fabric->ReleaseQpn(*context->device, qp->base.qp_num);
    for (std::atomic<int>* users : {qp->pd == nullptr ? nullptr : &qp->pd->users,
                                    qp->xrcd == nullptr ? nullptr : &qp->xrcd->users,
                                    qp->send_cq == nullptr ? nullptr : &qp->send_cq->users,
                                    qp->recv_cq == nullptr ? nullptr : &qp->recv_cq->users}) {
        if (users != nullptr) {
            users->fetch_sub(1);
        }
    }
    pthread_mutex_destroy(&qp->base.mutex);
    pthread_cond_destroy(&qp->base.cond);
    delete qp;
    return 0;
}

}  // namespace zumet::vorn::network::softverbs
