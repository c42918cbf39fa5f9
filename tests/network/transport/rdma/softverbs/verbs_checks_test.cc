// What the provider refuses before any packet moves, as a card's library does: device limits,
// memory registration, QP creation, the QP state machine with its attribute masks and values,
// and posting (EINVAL, ENOMEM, EBUSY, EFAULT).
#include "softverbs_test_support.h"

namespace zumet::vorn::network::softverbs {
namespace {

using testing::ConnectPair;
using testing::Endpoint;
using testing::Ops;
using testing::QpOptions;
using testing::WaitCompletions;

// Asks the provider and not a local record, so the tests see whether a refused modify changed
// anything. If the query fails, the failure is recorded and the zeroed attribute reads as RESET.
ibv_qp_state StateOf(ibv_qp* qp) {
    ibv_qp_attr attr{};
    ibv_qp_init_attr init{};
    EXPECT_EQ(Ops().query_qp(qp, &attr, IBV_QP_STATE, &init), 0);
    return attr.qp_state;
}

TEST(SoftverbsDevice, ListsTheFabricAndReportsItsLimits) {
    int count = 0;
    ibv_device** list = Ops().get_device_list(&count);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(count, 4);
    // The list ends with a null pointer after the last device, as callers that walk it without the
    // count expect.
    EXPECT_EQ(list[4], nullptr);
    EXPECT_STREQ(Ops().get_device_name(list[2]), "sv_small");
    EXPECT_STREQ(Ops().get_device_name(list[3]), "sv_noxrc");
    Ops().free_device_list(list);

    ibv_context* context = testing::OpenDevice("sv_small");
    ASSERT_NE(context, nullptr);
    ibv_device_attr attr{};
    ASSERT_EQ(Ops().query_device(context, &attr), 0);
    // The QP creation test below relies on these limits: it takes 64 work requests and 2 SGEs as
    // the largest accepted values and goes one above them.
    EXPECT_EQ(attr.max_qp_wr, 64);
    EXPECT_EQ(attr.max_sge, 2);
    EXPECT_EQ(attr.max_cqe, 128);
    EXPECT_EQ(attr.max_srq, 4);
    EXPECT_EQ(attr.phys_port_cnt, 1);
    ibv_port_attr port{};
    ASSERT_EQ(Ops().query_port(context, 1, &port), 0);
    EXPECT_EQ(port.state, IBV_PORT_ACTIVE);
    EXPECT_EQ(port.link_layer, IBV_LINK_LAYER_ETHERNET);
    EXPECT_EQ(port.gid_tbl_len, kGidTableLen);
    // Ports are numbered from 1, so with a single port 2 is the first that does not exist.
    EXPECT_EQ(Ops().query_port(context, 2, &port), EINVAL);
    ibv_gid gid{};
    ASSERT_EQ(Ops().query_gid(context, 1, kIpv4GidIndex, &gid), 0);
    // An IPv4 address mapped into a GID: ten zero bytes, two bytes of 0xff, then the four bytes of
    // the address.
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 18, 0, 3};
    EXPECT_EQ(std::memcmp(gid.raw, mapped, 16), 0);
    // Valid indexes run from 0 to kGidTableLen - 1, so this is the first one past the table.
    EXPECT_EQ(Ops().query_gid(context, 1, kGidTableLen, &gid), EINVAL);

    // Resources still open keep the context open.
    ibv_pd* pd = Ops().alloc_pd(context);
    ASSERT_NE(pd, nullptr);
    // The refused close must leave the context usable, since the calls below still work on it. It
    // succeeds once the PD is gone.
    EXPECT_EQ(Ops().close_device(context), EBUSY);
    // One entry more than max_cqe, which is 128.
    ibv_cq* cq = Ops().create_cq(context, 129, nullptr, nullptr, 0);
    EXPECT_EQ(cq, nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Ops().dealloc_pd(pd), 0);
    EXPECT_EQ(Ops().close_device(context), 0);
}

TEST(SoftverbsDevice, MemoryRegistrationChecksAccessRangeAndMapping) {
    Endpoint endpoint("sv0", 1 << 16);
    uint8_t* buffer = endpoint.buffer;
    // Access flags are judged as a combination: 0 is fine and gives local reads, remote write is
    // refused without local write, and remote atomic is refused even with it. The last row passes
    // an address at which nothing is expected to be mapped, which gives EFAULT and not EINVAL.
    struct Case {
        void* addr;
        size_t length;
        int access;
        int error;  // 0: registered
    } cases[] = {
        {buffer, 4096, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ, 0},
        {buffer, 4096, 0, 0},                             // local read only
        {buffer, 4096, IBV_ACCESS_REMOTE_WRITE, EINVAL},  // remote write needs local write
        {buffer, 4096, IBV_ACCESS_REMOTE_ATOMIC | IBV_ACCESS_LOCAL_WRITE, EINVAL},
        {buffer, 0, IBV_ACCESS_LOCAL_WRITE, EINVAL},
        {reinterpret_cast<void*>(uintptr_t{0x10000}), 4096, IBV_ACCESS_LOCAL_WRITE, EFAULT},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that an errno left by an earlier case cannot satisfy the
        // check.
        errno = 0;
        ibv_mr* mr = Ops().reg_mr(endpoint.pd, c.addr, c.length, c.access);
        if (c.error == 0) {
            ASSERT_NE(mr, nullptr) << std::strerror(errno);
            EXPECT_EQ(mr->lkey, mr->rkey);
            // Each region registered here is released again, so what keeps the PD busy at the end
            // is what the endpoint itself holds.
            EXPECT_EQ(Ops().dereg_mr(mr), 0);
        } else {
            EXPECT_EQ(mr, nullptr);
            EXPECT_EQ(errno, c.error) << "access " << c.access;
        }
    }
    // A PD with a live MR or QP cannot go.
    EXPECT_EQ(Ops().dealloc_pd(endpoint.pd), EBUSY);
}

TEST(SoftverbsDevice, QpCreationIsCheckedAgainstTheDeviceLimits) {
    ibv_context* context = testing::OpenDevice("sv_small");
    ASSERT_NE(context, nullptr);
    ibv_pd* pd = Ops().alloc_pd(context);
    // Exactly max_cqe entries: the limit itself is accepted.
    ibv_cq* cq = Ops().create_cq(context, 128, nullptr, nullptr, 0);
    ASSERT_NE(cq, nullptr);
    // Builds a request that sits exactly at the device limits and then applies one change. A
    // refusal is therefore due to that change, and the unchanged form, used as `good` below, shows
    // that the limits themselves are allowed.
    const auto attr = [cq](auto&& change) {
        ibv_qp_init_attr init{};
        init.send_cq = cq;
        init.recv_cq = cq;
        init.qp_type = IBV_QPT_RC;
        init.cap.max_send_wr = 64;
        init.cap.max_recv_wr = 64;
        init.cap.max_send_sge = 2;
        init.cap.max_recv_sge = 2;
        change(init);
        return init;
    };
    struct Case {
        const char* what;
        ibv_qp_init_attr init;
        int error;
    } cases[] = {
        {"max_send_wr", attr([](auto& a) { a.cap.max_send_wr = 65; }), EINVAL},
        {"max_recv_wr", attr([](auto& a) { a.cap.max_recv_wr = 65; }), EINVAL},
        {"max_send_sge", attr([](auto& a) { a.cap.max_send_sge = 3; }), EINVAL},
        {"inline data", attr([](auto& a) { a.cap.max_inline_data = 16; }), EINVAL},
        {"no send CQ", attr([](auto& a) { a.send_cq = nullptr; }), EINVAL},
        {"UD", attr([](auto& a) { a.qp_type = IBV_QPT_UD; }), EOPNOTSUPP},
    };
    // Not const, because create_qp takes a pointer to a mutable init attribute.
    for (Case& c : cases) {
        errno = 0;
        EXPECT_EQ(Ops().create_qp(pd, &c.init), nullptr) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
    }
    ibv_qp_init_attr good = attr([](auto&) {});
    std::vector<ibv_qp*> qps;
    // That four QPs still fit also shows that the refused creations above used up no place.
    for (int i = 0; i < 4; ++i) {  // max_qp 4
        qps.push_back(Ops().create_qp(pd, &good));
        ASSERT_NE(qps.back(), nullptr);
    }
    // The attributes are valid and the device is full, hence ENOMEM and not EINVAL.
    EXPECT_EQ(Ops().create_qp(pd, &good), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    // The CQ is in use by the four QPs. Teardown has to go from user to used: QPs, CQ, PD,
    // context.
    EXPECT_EQ(Ops().destroy_cq(cq), EBUSY);
    for (ibv_qp* qp : qps) {
        EXPECT_EQ(Ops().destroy_qp(qp), 0);
    }
    EXPECT_EQ(Ops().destroy_cq(cq), 0);
    EXPECT_EQ(Ops().dealloc_pd(pd), 0);
    EXPECT_EQ(Ops().close_device(context), 0);
}

// The attributes of each step as the RC transport sets them.
struct Step {
    const char* name;
    ibv_qp_state from;
    int mask;
};

// One structure holds valid values for all three steps, because modify_qp takes from it what the
// mask names. The QP number and the GID come from `peer`, so the address resolves on the fabric.
// qp_state stays zero, and callers set it for each step.
ibv_qp_attr StepAttr(const Endpoint& peer) {
    ibv_qp_attr attr{};
    attr.port_num = 1;
    attr.qp_access_flags = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
    attr.path_mtu = IBV_MTU_1024;
    attr.dest_qp_num = peer.qp->qp_num;
    attr.rq_psn = 100;
    // 16 is the largest accepted value, here and for max_rd_atomic; the bad value test uses 17.
    attr.max_dest_rd_atomic = 16;
    attr.min_rnr_timer = 12;
    attr.ah_attr.port_num = 1;
    attr.ah_attr.is_global = 1;
    attr.ah_attr.grh.sgid_index = kIpv4GidIndex;
    attr.ah_attr.grh.hop_limit = 5;
    Ops().query_gid(peer.context, 1, kIpv4GidIndex, &attr.ah_attr.grh.dgid);
    attr.timeout = 14;
    // 7 is the top of the range for both retry counts; 8 is refused below.
    attr.retry_cnt = 7;
    attr.rnr_retry = 7;
    attr.sq_psn = 200;
    attr.max_rd_atomic = 16;
    return attr;
}

constexpr int kInitMask = IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS;
constexpr int kRtrMask = IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                         IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER;
constexpr int kRtsMask =
    IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC;

// Brings a fresh QP of `endpoint` to `state` with the full masks.
void Reach(Endpoint& endpoint, const ibv_qp_attr& base, ibv_qp_state state) {
    ibv_qp_attr attr = base;
    attr.qp_state = IBV_QPS_RESET;
    // Going to RESET takes no attribute besides the state.
    ASSERT_EQ(Ops().modify_qp(endpoint.qp, &attr, IBV_QP_STATE), 0);
    const std::pair<ibv_qp_state, int> steps[] = {
        {IBV_QPS_INIT, kInitMask}, {IBV_QPS_RTR, kRtrMask}, {IBV_QPS_RTS, kRtsMask}};
    for (const auto& [next, mask] : steps) {
        if (StateOf(endpoint.qp) == state) {
            return;
        }
        attr.qp_state = next;
        ASSERT_EQ(Ops().modify_qp(endpoint.qp, &attr, IBV_QP_STATE | mask), 0);
    }
}

TEST(SoftverbsQpState, EveryRequiredAttributeMustBeGivenAndNoOther) {
    Endpoint endpoint("sv0", 4096);
    Endpoint peer("sv1", 4096);
    const ibv_qp_attr base = StepAttr(peer);
    const Step steps[] = {{"INIT", IBV_QPS_RESET, kInitMask},
                          {"RTR", IBV_QPS_INIT, kRtrMask},
                          {"RTS", IBV_QPS_RTR, kRtsMask}};
    const ibv_qp_state targets[] = {IBV_QPS_INIT, IBV_QPS_RTR, IBV_QPS_RTS};
    for (int s = 0; s < 3; ++s) {
        const Step& step = steps[s];
        // IBV_QP_DEST_QPN is the highest bit in the three masks, so the loop meets each required
        // bit: 3 for INIT, 6 for RTR and 5 for RTS.
        for (int bit = 1; bit <= IBV_QP_DEST_QPN; bit <<= 1) {
            if ((step.mask & bit) == 0) {
                continue;
            }
            Reach(endpoint, base, step.from);
            ibv_qp_attr attr = base;
            attr.qp_state = targets[s];
            // The attribute still holds its valid value and is just not named in the mask, so the
            // refusal can come from the mask alone.
            EXPECT_EQ(Ops().modify_qp(endpoint.qp, &attr, IBV_QP_STATE | (step.mask & ~bit)),
                      EINVAL)
                << step.name << " without mask bit " << bit;
            EXPECT_EQ(StateOf(endpoint.qp), step.from);
        }
        // A bit the step does not take.
        Reach(endpoint, base, step.from);
        ibv_qp_attr attr = base;
        attr.qp_state = targets[s];
        // Each extra bit belongs to another step: the SQ PSN to RTS, the port to INIT. INIT takes
        // the port itself and so needs a different one.
        const int extra = s == 0 ? IBV_QP_SQ_PSN : IBV_QP_PORT;
        EXPECT_EQ(Ops().modify_qp(endpoint.qp, &attr, IBV_QP_STATE | step.mask | extra), EINVAL)
            << step.name;
        // The same call without the extra bit succeeds with no Reach in between, so the refusal
        // left the QP where it was.
        EXPECT_EQ(Ops().modify_qp(endpoint.qp, &attr, IBV_QP_STATE | step.mask), 0) << step.name;
    }
    EXPECT_EQ(StateOf(endpoint.qp), IBV_QPS_RTS);
}

TEST(SoftverbsQpState, BadValuesAndTransitionsAreRefused) {
    Endpoint endpoint("sv0", 4096);
    Endpoint peer("sv1", 4096);
    const ibv_qp_attr base = StepAttr(peer);
    // Each row starts in `from`, with a mask that fits the step to `to`, and spoils one value
    // through `change`. The rows with an empty `change` keep good values and have a forbidden
    // transition instead. 1u << 24 is the smallest number that does not fit in 24 bits.
    struct Case {
        const char* what;
        ibv_qp_state from;
        ibv_qp_state to;
        int mask;
        void (*change)(ibv_qp_attr*);
        int error;
    } cases[] = {
        {"port 2", IBV_QPS_RESET, IBV_QPS_INIT, kInitMask, [](ibv_qp_attr* a) { a->port_num = 2; },
         EINVAL},
        {"pkey index 1", IBV_QPS_RESET, IBV_QPS_INIT, kInitMask,
         [](ibv_qp_attr* a) { a->pkey_index = 1; }, EINVAL},
        {"atomic access", IBV_QPS_RESET, IBV_QPS_INIT, kInitMask,
         [](ibv_qp_attr* a) { a->qp_access_flags |= IBV_ACCESS_REMOTE_ATOMIC; }, EINVAL},
        {"MTU 8192", IBV_QPS_INIT, IBV_QPS_RTR, kRtrMask,
         [](ibv_qp_attr* a) { a->path_mtu = static_cast<ibv_mtu>(6); }, EINVAL},
        {"QPN of 25 bits", IBV_QPS_INIT, IBV_QPS_RTR, kRtrMask,
         [](ibv_qp_attr* a) { a->dest_qp_num = 1u << 24; }, EINVAL},
        {"RQ PSN of 25 bits", IBV_QPS_INIT, IBV_QPS_RTR, kRtrMask,
         [](ibv_qp_attr* a) { a->rq_psn = 1u << 24; }, EINVAL},
        {"dest rd atomic 17", IBV_QPS_INIT, IBV_QPS_RTR, kRtrMask,
         [](ibv_qp_attr* a) { a->max_dest_rd_atomic = 17; }, EINVAL},
        {"no global route", IBV_QPS_INIT, IBV_QPS_RTR, kRtrMask,
         [](ibv_qp_attr* a) { a->ah_attr.is_global = 0; }, EINVAL},
        {"SGID index 4", IBV_QPS_INIT, IBV_QPS_RTR, kRtrMask,
         [](ibv_qp_attr* a) { a->ah_attr.grh.sgid_index = kGidTableLen; }, EINVAL},
        {"unknown DGID", IBV_QPS_INIT, IBV_QPS_RTR, kRtrMask,
         [](ibv_qp_attr* a) { a->ah_attr.grh.dgid.raw[15] ^= 0x55; }, EHOSTUNREACH},
        {"timeout 32", IBV_QPS_RTR, IBV_QPS_RTS, kRtsMask, [](ibv_qp_attr* a) { a->timeout = 32; },
         EINVAL},
        {"retry 8", IBV_QPS_RTR, IBV_QPS_RTS, kRtsMask, [](ibv_qp_attr* a) { a->retry_cnt = 8; },
         EINVAL},
        {"rnr retry 8", IBV_QPS_RTR, IBV_QPS_RTS, kRtsMask,
         [](ibv_qp_attr* a) { a->rnr_retry = 8; }, EINVAL},
        {"rd atomic 17", IBV_QPS_RTR, IBV_QPS_RTS, kRtsMask,
         [](ibv_qp_attr* a) { a->max_rd_atomic = 17; }, EINVAL},
        {"RESET to RTR", IBV_QPS_RESET, IBV_QPS_RTR, kRtrMask, [](ibv_qp_attr*) {}, EINVAL},
        {"INIT to RTS", IBV_QPS_INIT, IBV_QPS_RTS, kRtsMask, [](ibv_qp_attr*) {}, EINVAL},
        {"RTS to RTR", IBV_QPS_RTS, IBV_QPS_RTR, kRtrMask, [](ibv_qp_attr*) {}, EINVAL},
        {"to SQD", IBV_QPS_RTS, IBV_QPS_SQD, 0, [](ibv_qp_attr*) {}, EINVAL},
    };
    for (const Case& c : cases) {
        Reach(endpoint, base, c.from);
        // A fresh copy for each case, so a spoiled value does not carry over into the next.
        ibv_qp_attr attr = base;
        attr.qp_state = c.to;
        c.change(&attr);
        EXPECT_EQ(Ops().modify_qp(endpoint.qp, &attr, IBV_QP_STATE | c.mask), c.error) << c.what;
        // A refused modify must change nothing, whether the value or the transition was at fault.
        EXPECT_EQ(StateOf(endpoint.qp), c.from) << c.what;
    }
    // A stated current state must be the QP's.
    Reach(endpoint, base, IBV_QPS_RTS);
    ibv_qp_attr attr = base;
    // IBV_QP_STATE is not in the mask, so no transition is asked for. The two calls differ in
    // cur_qp_state alone, and the second is accepted because the QP is in RTS.
    attr.cur_qp_state = IBV_QPS_RTR;
    attr.min_rnr_timer = 14;
    EXPECT_EQ(Ops().modify_qp(endpoint.qp, &attr, IBV_QP_CUR_STATE | IBV_QP_MIN_RNR_TIMER), EINVAL);
    attr.cur_qp_state = IBV_QPS_RTS;
    EXPECT_EQ(Ops().modify_qp(endpoint.qp, &attr, IBV_QP_CUR_STATE | IBV_QP_MIN_RNR_TIMER), 0);
}

TEST(SoftverbsQpState, PostingOutsideRtsIsRefused) {
    Endpoint endpoint("sv0", 4096);
    Endpoint peer("sv1", 4096);
    const ibv_qp_attr base = StepAttr(peer);
    for (ibv_qp_state state : {IBV_QPS_RESET, IBV_QPS_INIT, IBV_QPS_RTR}) {
        Reach(endpoint, base, state);
        EXPECT_EQ(endpoint.Post(IBV_WR_SEND, 1, 0, 16), EINVAL) << state;
    }
    // The loop above left the QP in RTR. RESET refuses receives as well as sends.
    Reach(endpoint, base, IBV_QPS_RESET);
    EXPECT_EQ(endpoint.PostRecv(1, 0, 16), EINVAL);
    Reach(endpoint, base, IBV_QPS_INIT);
    EXPECT_EQ(endpoint.PostRecv(1, 0, 16), 0);  // receives may be posted from INIT on
    // Bad requests on an RTS QP: opcode, SGE count, inline data.
    Reach(endpoint, base, IBV_QPS_RTS);
    ibv_sge sge{endpoint.Addr(), 16, endpoint.mr->lkey};
    ibv_send_wr wr{};
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = IBV_WR_ATOMIC_CMP_AND_SWP;
    ibv_send_wr* bad = nullptr;
    EXPECT_EQ(Ops().post_send(endpoint.qp, &wr, &bad), EINVAL);
    // On refusal bad_wr points at the first request that was not taken, here the single one.
    EXPECT_EQ(bad, &wr);
    wr.opcode = IBV_WR_SEND;
    // The list has one entry, so the count must be refused before the entries are read.
    wr.num_sge = 7;
    EXPECT_EQ(Ops().post_send(endpoint.qp, &wr, &bad), EINVAL);
    // Puts the previous fault right, so that the inline flag is the one thing wrong.
    wr.num_sge = 1;
    wr.send_flags = IBV_SEND_INLINE;
    EXPECT_EQ(Ops().post_send(endpoint.qp, &wr, &bad), EINVAL);
}

TEST(SoftverbsQpState, FullSendQueueRefusesWithEnomemThenFlushes) {
    QpOptions small;
    small.max_send_wr = 4;
    Endpoint sender("sv0", 1 << 16, small);
    Endpoint receiver("sv1", 1 << 16);  // posts no receive: the sends wait (RNR, for ever)
    ConnectPair(sender, receiver);
    ibv_sge sge{sender.Addr(), 64, sender.mr->lkey};
    ibv_send_wr wrs[6]{};
    // The six requests can share one SGE, since a send just reads its buffer. Numbers 100 to 105
    // make it visible which of them were taken.
    for (int i = 0; i < 6; ++i) {
        wrs[i].wr_id = 100 + i;
        wrs[i].sg_list = &sge;
        wrs[i].num_sge = 1;
        wrs[i].opcode = IBV_WR_SEND;
        wrs[i].send_flags = IBV_SEND_SIGNALED;
        wrs[i].next = i < 5 ? &wrs[i + 1] : nullptr;
    }
    ibv_send_wr* bad = nullptr;
    // A chain can be taken in part: requests 100 to 103 fill the queue of four and stay posted,
    // while 104 and 105 were never accepted and must not complete.
    EXPECT_EQ(Ops().post_send(sender.qp, wrs, &bad), ENOMEM);
    EXPECT_EQ(bad, &wrs[4]);  // the first four were taken
    ibv_qp_attr attr{};
    // The receiver posts no receive, so the sends would wait without end. Moving the QP to the
    // error state is what brings them back, flushed and in posting order.
    attr.qp_state = IBV_QPS_ERR;
    ASSERT_EQ(Ops().modify_qp(sender.qp, &attr, IBV_QP_STATE), 0);
    const std::vector<ibv_wc> wcs = WaitCompletions(sender.send_cq, 4);
    for (size_t i = 0; i < wcs.size(); ++i) {
        EXPECT_EQ(wcs[i].wr_id, 100 + i);
        EXPECT_EQ(wcs[i].status, IBV_WC_WR_FLUSH_ERR);
        EXPECT_EQ(wcs[i].qp_num, sender.qp->qp_num);
    }
    // Posting to a QP in error completes at once with a flush.
    EXPECT_EQ(sender.Post(IBV_WR_SEND, 7, 0, 64, false), 0);
    const std::vector<ibv_wc> flushed = WaitCompletions(sender.send_cq, 1);
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0].status, IBV_WC_WR_FLUSH_ERR);
}

}  // namespace
}  // namespace zumet::vorn::network::softverbs
