// XRC in the software provider: domains shared through the file they are opened with or
// private, XRC send and receive QPs between two contexts of this process, SRQs that a send names
// by number, the domain check at the receiver, and a device without the extension.
#include <fcntl.h>
#include <sys/stat.h>

#include "softverbs_test_support.h"

namespace zumet::vorn::network::softverbs {
namespace {

using testing::FillPattern;
using testing::OpenDevice;
using testing::Ops;
using testing::SharedFabric;
using testing::WaitCompletions;

// Eight slots of kSlot bytes fit here (1048576 / 131072 = 8); the tests below use slots 0 to 3.
constexpr size_t kBuffer = 1 << 20;
// Length of every receive that PostSrqRecv posts, so it bounds a message: the largest one sent
// here, 100000 bytes, fits in 131072.
constexpr uint32_t kSlot = 128 * 1024;
// Attributes named for RESET to INIT. The P_Key index is in the mask although no caller sets it,
// so the zero of the cleared attribute struct is what gets applied.
constexpr int kInitMask = IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS;

// A descriptor ties the domain to the file behind it, while -1 asks for a private domain. Failure
// comes back as NULL with errno set, which the test of the device without XRC relies on.
ibv_xrcd* OpenDomain(ibv_context* context, int fd) {
    ibv_xrcd_init_attr attr{};
    attr.comp_mask = IBV_XRCD_INIT_ATTR_FD | IBV_XRCD_INIT_ATTR_OFLAGS;
    attr.fd = fd;
    attr.oflags = O_CREAT;
    return Ops().open_xrcd(context, &attr);
}

// One side of an XRC connection: a context with a PD, a registered buffer, a send CQ, an XRC
// send QP, and an XRC receive QP in `xrcd` (opened here when not given).
struct XrcSide {
    // Builds the objects in dependency order and leaves both QPs in INIT; ConnectOneWay takes them
    // further. The checks are EXPECTs because a constructor cannot use ASSERT, so construction
    // carries on after a failed step.
    explicit XrcSide(const std::string& device) {
        context = OpenDevice(device);
        pd = Ops().alloc_pd(context);
        send_cq = Ops().create_cq(context, 256, nullptr, nullptr, 0);
        // The buffer gets its final size before registration: the region covers this exact
        // storage, and a later resize could move the vector away from it.
        buffer.resize(kBuffer);
        // Remote write access is what lets a peer's WRITE with immediate place data in this
        // buffer.
        mr = Ops().reg_mr(pd, buffer.data(), kBuffer,
                          IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE);
        xrcd = OpenDomain(context, -1);
        ibv_qp_init_attr_ex init{};
        init.qp_type = IBV_QPT_XRC_SEND;
        init.comp_mask = IBV_QP_INIT_ATTR_PD;
        init.pd = pd;
        // The send QP completes on this CQ. The receive QP below gets neither a PD nor a CQ, since
        // the SRQ named by each message supplies the buffer and the completion queue.
        init.send_cq = send_cq;
        init.cap.max_send_wr = 64;
        init.cap.max_send_sge = 2;
        send_qp = Ops().create_qp_ex(context, &init);
        // Cleared so that the PD, CQ and capacities of the send QP do not carry over into the
        // receive QP.
        init = ibv_qp_init_attr_ex{};
        init.qp_type = IBV_QPT_XRC_RECV;
        init.comp_mask = IBV_QP_INIT_ATTR_XRCD;
        init.xrcd = xrcd;
        recv_qp = Ops().create_qp_ex(context, &init);
        EXPECT_NE(send_qp, nullptr) << std::strerror(errno);
        EXPECT_NE(recv_qp, nullptr) << std::strerror(errno);
        ibv_qp_attr attr{};
        attr.qp_state = IBV_QPS_INIT;
        attr.port_num = 1;
        // On the receive QP these flags admit incoming WRITEs; the send QP is given the same ones
        // for simplicity of a single attribute struct.
        attr.qp_access_flags = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
        EXPECT_EQ(Ops().modify_qp(send_qp, &attr, kInitMask), 0);
        EXPECT_EQ(Ops().modify_qp(recv_qp, &attr, kInitMask), 0);
    }
    // Users go before what they use: SRQs and QPs, then the CQs they complete on, then the
    // domains, the memory region, the PD and finally the context. Closing a domain or PD that
    // still has users returns EBUSY, so another order would fail these checks.
    ~XrcSide() {
        for (ibv_srq* srq : srqs) {
            EXPECT_EQ(Ops().destroy_srq(srq), 0);
        }
        EXPECT_EQ(Ops().destroy_qp(send_qp), 0);
        EXPECT_EQ(Ops().destroy_qp(recv_qp), 0);
        for (ibv_cq* cq : srq_cqs) {
            EXPECT_EQ(Ops().destroy_cq(cq), 0);
        }
        EXPECT_EQ(Ops().destroy_cq(send_cq), 0);
        for (ibv_xrcd* other : other_domains) {
            EXPECT_EQ(Ops().close_xrcd(other), 0);
        }
        EXPECT_EQ(Ops().close_xrcd(xrcd), 0);
        EXPECT_EQ(Ops().dereg_mr(mr), 0);
        EXPECT_EQ(Ops().dealloc_pd(pd), 0);
        EXPECT_EQ(Ops().close_device(context), 0);
    }

    // An SRQ of `domain` completing on a CQ of its own; its number.
    uint32_t AddSrq(ibv_xrcd* domain) {
        ibv_cq* cq = Ops().create_cq(context, 256, nullptr, nullptr, 0);
        ibv_srq_init_attr_ex init{};
        init.comp_mask = IBV_SRQ_INIT_ATTR_TYPE | IBV_SRQ_INIT_ATTR_PD | IBV_SRQ_INIT_ATTR_XRCD |
                         IBV_SRQ_INIT_ATTR_CQ;
        init.srq_type = IBV_SRQT_XRC;
        init.pd = pd;
        init.xrcd = domain;
        init.cq = cq;
        // Eight outstanding receives of one segment each; ChecksWhatACardChecks depends on both
        // limits.
        init.attr.max_wr = 8;
        init.attr.max_sge = 1;
        ibv_srq* srq = Ops().create_srq_ex(context, &init);
        EXPECT_NE(srq, nullptr) << std::strerror(errno);
        srqs.push_back(srq);
        srq_cqs.push_back(cq);
        // The number is what a sender puts in its work request, whereas PostSrqRecv takes the
        // index of the SRQ in `srqs`.
        uint32_t number = 0;
        EXPECT_EQ(Ops().get_srq_num(srq, &number), 0);
        return number;
    }

    // `srq` counts from 0 in the order of the AddSrq calls. The receive covers kSlot bytes from
    // `offset`, so the offset may be at most kBuffer - kSlot. Returns the provider's error number,
    // 0 on success.
    int PostSrqRecv(size_t srq, uint64_t wr_id, uint64_t offset) {
        ibv_sge sge{reinterpret_cast<uintptr_t>(&buffer[offset]), kSlot, mr->lkey};
        ibv_recv_wr wr{};
        wr.wr_id = wr_id;
        wr.sg_list = &sge;
        wr.num_sge = 1;
        ibv_recv_wr* bad = nullptr;
        return Ops().post_srq_recv(srqs[srq], &wr, &bad);
    }

    // The payload is always taken from the start of the buffer, so the buffer must not be refilled
    // until the send has completed. `imm` is passed on as given, which means the caller converts
    // it to network order. The remote address and key matter only to a WRITE.
    int Send(ibv_wr_opcode opcode, uint64_t wr_id, uint32_t bytes, uint32_t remote_srqn,
             uint32_t imm = 0, uint64_t remote_addr = 0, uint32_t rkey = 0) {
        ibv_sge sge{reinterpret_cast<uintptr_t>(buffer.data()), bytes, mr->lkey};
        ibv_send_wr wr{};
        wr.wr_id = wr_id;
        wr.sg_list = &sge;
        wr.num_sge = 1;
        wr.opcode = opcode;
        // The QP was not created to signal every request, so without this flag no successful send
        // would reach the send CQ and WaitCompletions would find nothing.
        wr.send_flags = IBV_SEND_SIGNALED;
        wr.imm_data = imm;
        wr.wr.rdma.remote_addr = remote_addr;
        wr.wr.rdma.rkey = rkey;
        // The SRQ number lies outside the union that holds the remote address, so a WRITE with
        // immediate can carry both.
        wr.qp_type.xrc.remote_srqn = remote_srqn;
        ibv_send_wr* bad = nullptr;
        return Ops().post_send(send_qp, &wr, &bad);
    }

    // The destination GID is read from the peer's context, so both sides must be open in this
    // process. ConnectOneWay calls it in both directions, because the receive QP also needs a path
    // back for its acknowledgements.
    ibv_ah_attr AddressOf(const XrcSide& peer) const {
        ibv_ah_attr ah{};
        ah.port_num = 1;
        ah.is_global = 1;
        Ops().query_gid(peer.context, 1, kIpv4GidIndex, &ah.grh.dgid);
        ah.grh.sgid_index = kIpv4GidIndex;
        ah.grh.hop_limit = 5;
        return ah;
    }

    ibv_context* context = nullptr;
    ibv_pd* pd = nullptr;
    ibv_cq* send_cq = nullptr;
    std::vector<uint8_t> buffer;
    ibv_mr* mr = nullptr;
    ibv_xrcd* xrcd = nullptr;
    // Further domains a test opened on this context and hands over to be closed by the destructor,
    // after the SRQs and QPs in them.
    std::vector<ibv_xrcd*> other_domains;
    ibv_qp* send_qp = nullptr;
    ibv_qp* recv_qp = nullptr;
    // Parallel to `srq_cqs`: the SRQ at index i completes on the CQ at index i, and AddSrq appends
    // to both.
    std::vector<ibv_srq*> srqs;
    std::vector<ibv_cq*> srq_cqs;
};

// Connects `from`'s send QP to `to`'s receive QP with the XRC transport's attributes: the
// receive QP to RTR and RTS (time-out and SQ PSN only), then the send QP (no responder values).
void ConnectOneWay(XrcSide& from, XrcSide& to) {
    // One starting PSN for both ends: the receiver expects as its first packet the number the
    // sender starts from. A failed ASSERT in this function returns from it alone; the calling test
    // continues.
    const uint32_t psn = 0x1234;
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_RTR;
    attr.path_mtu = IBV_MTU_1024;
    attr.dest_qp_num = from.send_qp->qp_num;
    attr.rq_psn = psn;
    attr.max_dest_rd_atomic = 16;
    attr.min_rnr_timer = 12;
    attr.ah_attr = to.AddressOf(from);
    ASSERT_EQ(Ops().modify_qp(to.recv_qp, &attr,
                              IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                                  IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER),
              0);
    attr = ibv_qp_attr{};
    attr.qp_state = IBV_QPS_RTS;
    attr.timeout = 14;
    // The send PSN is named in the mask and stays 0. Retry counts are left out because this QP
    // issues no requests of its own.
    ASSERT_EQ(Ops().modify_qp(to.recv_qp, &attr, IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_SQ_PSN), 0);
    attr = ibv_qp_attr{};
    attr.qp_state = IBV_QPS_RTR;
    attr.path_mtu = IBV_MTU_1024;
    attr.dest_qp_num = to.recv_qp->qp_num;
    attr.ah_attr = from.AddressOf(to);
    ASSERT_EQ(Ops().modify_qp(
                  from.send_qp, &attr,
                  IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN),
              0);
    // The sender reaches RTS last, when the receiver is already able to take packets.
    attr = ibv_qp_attr{};
    attr.qp_state = IBV_QPS_RTS;
    attr.timeout = 14;
    attr.retry_cnt = 7;
    // The value 7 means retry without limit, so a message that finds no posted receive waits for
    // one instead of failing.
    attr.rnr_retry = 7;
    attr.sq_psn = psn;
    attr.max_rd_atomic = 16;
    ASSERT_EQ(Ops().modify_qp(from.send_qp, &attr,
                              IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                                  IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC),
              0);
}

// A domain file of this test, opened like the transport opens it.
int OpenDomainFile() {
    // The path is fixed within the fabric directory, so repeated calls open the same file and
    // thereby name the same domain. The caller closes the descriptor.
    const std::string path = SharedFabric().dir + "/xrc_domain";
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0440);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
}

TEST(SoftverbsXrc, SendsLandInTheNamedSrqWithTheReceiveQpNumber) {
    XrcSide a("sv0");
    XrcSide b("sv1");
    const uint32_t first = b.AddSrq(b.xrcd);
    const uint32_t second = b.AddSrq(b.xrcd);
    ASSERT_NE(first, second);
    ConnectOneWay(a, b);
    ASSERT_EQ(b.PostSrqRecv(0, 10, 0), 0);
    ASSERT_EQ(b.PostSrqRecv(1, 20, kSlot), 0);
    ASSERT_EQ(b.PostSrqRecv(1, 21, 2 * kSlot), 0);

    // Each message names its SRQ; the second SRQ's receives are taken in order.
    const struct {
        uint32_t srqn;
        // Index into `srqs` and `srq_cqs`, while `srqn` is the number the sender names.
        size_t srq;
        uint64_t wr_id;
        uint64_t offset;
        uint32_t bytes;
    } kCases[] = {
        {second, 1, 20, kSlot, 100000}, {first, 0, 10, 0, 7}, {second, 1, 21, 2 * kSlot, 0}};
    // At the 1024-byte MTU the first case takes 98 packets (100000 / 1024, rounded up); the last
    // has no payload at all and still uses up a receive.
    for (const auto& c : kCases) {
        FillPattern(a.buffer.data(), c.bytes, c.srqn);
        const uint32_t imm = htonl(c.srqn);
        ASSERT_EQ(a.Send(IBV_WR_SEND_WITH_IMM, c.wr_id, c.bytes, c.srqn, imm), 0);
        // Each SRQ has a CQ of its own, so a completion here shows that the message went to the
        // SRQ it named.
        const std::vector<ibv_wc> recv = WaitCompletions(b.srq_cqs[c.srq], 1);
        ASSERT_EQ(recv.size(), 1u);
        EXPECT_EQ(recv[0].status, IBV_WC_SUCCESS);
        EXPECT_EQ(recv[0].wr_id, c.wr_id);
        EXPECT_EQ(recv[0].byte_len, c.bytes);
        EXPECT_EQ(recv[0].imm_data, imm);
        EXPECT_EQ(recv[0].qp_num, b.recv_qp->qp_num);
        EXPECT_EQ(recv[0].src_qp, a.send_qp->qp_num);
        EXPECT_EQ(std::memcmp(&b.buffer[c.offset], a.buffer.data(), c.bytes), 0);
        // Taking the send completion in each round leaves the source buffer free for the next
        // FillPattern and the CQ empty for the next wait.
        const std::vector<ibv_wc> sent = WaitCompletions(a.send_cq, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].status, IBV_WC_SUCCESS);
        EXPECT_EQ(sent[0].wr_id, c.wr_id);
    }

    // A WRITE with immediate places the data and takes a receive of the named SRQ.
    ASSERT_EQ(b.PostSrqRecv(0, 11, 0), 0);
    FillPattern(a.buffer.data(), 4096, 77);
    // The target is slot 3, which no receive points at; receive 11 covers slot 0. Data found in
    // slot 3 was therefore placed by the remote address and not by the receive.
    ASSERT_EQ(a.Send(IBV_WR_RDMA_WRITE_WITH_IMM, 30, 4096, first, htonl(5),
                     reinterpret_cast<uintptr_t>(&b.buffer[3 * kSlot]), b.mr->rkey),
              0);
    const std::vector<ibv_wc> written = WaitCompletions(b.srq_cqs[0], 1);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].opcode, IBV_WC_RECV_RDMA_WITH_IMM);
    EXPECT_EQ(written[0].wr_id, 11u);
    EXPECT_EQ(written[0].qp_num, b.recv_qp->qp_num);
    EXPECT_EQ(std::memcmp(&b.buffer[3 * kSlot], a.buffer.data(), 4096), 0);
    EXPECT_EQ(WaitCompletions(a.send_cq, 1).size(), 1u);
}

// The receive QP's domain against the SRQ's: the same file opened twice is one domain; a
// private domain, or an SRQ number that does not exist, refuses the send.
TEST(SoftverbsXrc, ASendReachesOnlyAnSrqOfTheReceiveQpsDomain) {
    const struct {
        const char* name;
        bool same_file;  // else a private domain
        bool unknown_srqn;
        ibv_wc_status sender;
    } kCases[] = {
        {"same file", true, false, IBV_WC_SUCCESS},
        {"private domain", false, false, IBV_WC_REM_INV_REQ_ERR},
        {"no such SRQ", true, true, IBV_WC_REM_INV_REQ_ERR},
    };
    // Both sides are built anew for each case, since a send that completes in error leaves its QP
    // unusable for the next one.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        XrcSide a("sv0");
        XrcSide b("sv1");
        // The receive QP of b is remade in a domain of the file; the SRQ in another handle of
        // the same file, or in a private domain.
        const int fd1 = OpenDomainFile();
        // A second, separate open: the two domain handles share the file but not the descriptor.
        const int fd2 = OpenDomainFile();
        ibv_xrcd* qp_domain = OpenDomain(b.context, fd1);
        ibv_xrcd* srq_domain = OpenDomain(b.context, c.same_file ? fd2 : -1);
        ASSERT_NE(qp_domain, nullptr);
        ASSERT_NE(srq_domain, nullptr);
        // Handed over before the QP and SRQ are made in them, so the destructor closes them in the
        // right order even if a later ASSERT ends the test.
        b.other_domains = {qp_domain, srq_domain};
        // A QP's domain is fixed at creation, so the one made in the private domain has to be
        // replaced. The destructor later destroys the replacement.
        ASSERT_EQ(Ops().destroy_qp(b.recv_qp), 0);
        ibv_qp_init_attr_ex init{};
        init.qp_type = IBV_QPT_XRC_RECV;
        init.comp_mask = IBV_QP_INIT_ATTR_XRCD;
        init.xrcd = qp_domain;
        b.recv_qp = Ops().create_qp_ex(b.context, &init);
        ASSERT_NE(b.recv_qp, nullptr);
        ibv_qp_attr attr{};
        attr.qp_state = IBV_QPS_INIT;
        attr.port_num = 1;
        ASSERT_EQ(Ops().modify_qp(b.recv_qp, &attr, kInitMask), 0);
        const uint32_t srqn = b.AddSrq(srq_domain);
        ConnectOneWay(a, b);
        ASSERT_EQ(b.PostSrqRecv(0, 1, 0), 0);
        // In the unknown-number case the real SRQ and its receive are still in place, so the
        // number alone causes the refusal.
        ASSERT_EQ(a.Send(IBV_WR_SEND, 2, 64, c.unknown_srqn ? srqn + 1000 : srqn), 0);
        const std::vector<ibv_wc> sent = WaitCompletions(a.send_cq, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].status, c.sender);
        ibv_wc wc;
        if (c.sender == IBV_WC_SUCCESS) {
            EXPECT_EQ(WaitCompletions(b.srq_cqs[0], 1).size(), 1u);
        } else {
            // The sender's error has already arrived, so the receiver has dealt with the message
            // and one empty poll is enough.
            EXPECT_EQ(Ops().poll_cq(b.srq_cqs[0], 1, &wc), 0);  // the receive stays posted
        }
        // The descriptors close while the domains are still open; those go when `b` is destroyed
        // at the end of the iteration.
        close(fd1);
        close(fd2);
    }
}

TEST(SoftverbsXrc, ChecksWhatACardChecks) {
    XrcSide a("sv0");
    // Busy objects, wrong queues, full and over-wide SRQ receives.
    const uint32_t srqn = a.AddSrq(a.xrcd);
    EXPECT_NE(srqn, 0u);
    // The receive QP and the SRQ still use the domain. A refused close must leave it intact,
    // because the destructor closes it again and expects success.
    EXPECT_EQ(Ops().close_xrcd(a.xrcd), EBUSY);
    EXPECT_EQ(Ops().dealloc_pd(a.pd), EBUSY);
    // Fills the SRQ to its limit of 8. All receives may share slot 0 because nothing arrives in
    // this test.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(a.PostSrqRecv(0, i, 0), 0);
    }
    EXPECT_EQ(a.PostSrqRecv(0, 8, 0), ENOMEM);
    ibv_sge sges[2] = {};
    ibv_recv_wr wide{};
    wide.sg_list = sges;
    // Two segments exceed the SRQ's limit of one. The queue is still full at this point, so EINVAL
    // instead of ENOMEM shows that the width is checked first.
    wide.num_sge = 2;
    ibv_recv_wr* bad = nullptr;
    EXPECT_EQ(Ops().post_srq_recv(a.srqs[0], &wide, &bad), EINVAL);
    EXPECT_EQ(bad, &wide);
    // Neither kind of XRC QP has a receive queue of its own; receives go to SRQs only.
    EXPECT_EQ(Ops().post_recv(a.send_qp, &wide, &bad), EINVAL);
    EXPECT_EQ(Ops().post_recv(a.recv_qp, &wide, &bad), EINVAL);

    // SRQs are XRC only and need every part; QPs of the extension need theirs.
    ibv_srq_init_attr_ex srq{};
    srq.comp_mask = IBV_SRQ_INIT_ATTR_TYPE | IBV_SRQ_INIT_ATTR_PD | IBV_SRQ_INIT_ATTR_XRCD |
                    IBV_SRQ_INIT_ATTR_CQ;
    // Every part the mask names is given, so the type is the one thing left to refuse.
    srq.srq_type = IBV_SRQT_BASIC;
    srq.pd = a.pd;
    srq.xrcd = a.xrcd;
    srq.cq = a.send_cq;
    srq.attr.max_wr = 4;
    errno = 0;
    EXPECT_EQ(Ops().create_srq_ex(a.context, &srq), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);
    srq.srq_type = IBV_SRQT_XRC;
    // The CQ pointer stays set and only its mask bit goes: the mask decides what counts as given.
    srq.comp_mask &= ~IBV_SRQ_INIT_ATTR_CQ;
    EXPECT_EQ(Ops().create_srq_ex(a.context, &srq), nullptr);
    EXPECT_EQ(errno, EINVAL);
    ibv_qp_init_attr_ex qp{};
    qp.qp_type = IBV_QPT_XRC_RECV;
    // A PD does not stand in for the domain that a receive QP needs.
    qp.comp_mask = IBV_QP_INIT_ATTR_PD;
    qp.pd = a.pd;
    EXPECT_EQ(Ops().create_qp_ex(a.context, &qp), nullptr);
    EXPECT_EQ(errno, EINVAL);
    qp.qp_type = IBV_QPT_XRC_SEND;
    EXPECT_EQ(Ops().create_qp_ex(a.context, &qp), nullptr);  // no send CQ
    EXPECT_EQ(errno, EINVAL);
    ibv_xrcd_init_attr domain{};
    domain.comp_mask = IBV_XRCD_INIT_ATTR_FD | IBV_XRCD_INIT_ATTR_OFLAGS;
    domain.fd = -1;
    // OpenDomain passes O_CREAT for a private domain; without it, descriptor -1 names nothing that
    // could be opened.
    domain.oflags = O_EXCL;
    EXPECT_EQ(Ops().open_xrcd(a.context, &domain), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // The send QP's RTR needs the destination QP and the RQ PSN too; nothing is sent before
    // RTS, and never on a receive QP.
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_RTR;
    attr.path_mtu = IBV_MTU_1024;
    // The side's own address serves as a valid path, so the two missing mask bits are what fails
    // the call. The QP stays in INIT, and the send that follows is refused for that reason.
    attr.ah_attr = a.AddressOf(a);
    EXPECT_EQ(Ops().modify_qp(a.send_qp, &attr, IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU),
              EINVAL);
    EXPECT_EQ(a.Send(IBV_WR_SEND, 1, 0, srqn), EINVAL);
    ibv_send_wr send{};
    ibv_send_wr* bad_send = nullptr;
    EXPECT_EQ(Ops().post_send(a.recv_qp, &send, &bad_send), EINVAL);
}

TEST(SoftverbsXrc, ADeviceWithoutTheExtensionRefusesIt) {
    ibv_context* context = OpenDevice("sv_noxrc");
    ASSERT_NE(context, nullptr);
    ibv_pd* pd = Ops().alloc_pd(context);
    ibv_cq* cq = Ops().create_cq(context, 16, nullptr, nullptr, 0);
    errno = 0;
    EXPECT_EQ(OpenDomain(context, -1), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);
    // PD and send CQ are both given, unlike in the previous test, where a missing CQ led to
    // EINVAL.
    ibv_qp_init_attr_ex qp{};
    qp.qp_type = IBV_QPT_XRC_SEND;
    qp.comp_mask = IBV_QP_INIT_ATTR_PD;
    qp.pd = pd;
    qp.send_cq = cq;
    errno = 0;
    EXPECT_EQ(Ops().create_qp_ex(context, &qp), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);
    // Only the type is set. An incomplete request on a device with XRC yields EINVAL, so
    // EOPNOTSUPP here shows that the extension is checked before the parts.
    ibv_srq_init_attr_ex srq{};
    srq.srq_type = IBV_SRQT_XRC;
    errno = 0;
    EXPECT_EQ(Ops().create_srq_ex(context, &srq), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);
    // RC goes on as before.
    ibv_qp_init_attr rc{};
    rc.qp_type = IBV_QPT_RC;
    rc.send_cq = cq;
    rc.recv_cq = cq;
    rc.cap.max_send_wr = 4;
    rc.cap.max_recv_wr = 4;
    // Uses the same PD and CQ as the refused calls, which shows that those left both usable.
    ibv_qp* rc_qp = Ops().create_qp(pd, &rc);
    ASSERT_NE(rc_qp, nullptr);
    EXPECT_EQ(Ops().destroy_qp(rc_qp), 0);
    EXPECT_EQ(Ops().destroy_cq(cq), 0);
    EXPECT_EQ(Ops().dealloc_pd(pd), 0);
    EXPECT_EQ(Ops().close_device(context), 0);
}

}  // namespace
}  // namespace zumet::vorn::network::softverbs
