// vorn_softverbs_peer: the other process of the two-process tests. It opens one device of a
// fabric through the software provider, makes an RC QP (in INIT) and a 4 MiB buffer registered
// for local write, remote read and remote write, filled with pattern 42, and then obeys one
// command per line on standard input, answering on standard output:
//
//   (at start)                        ready <pid> <lid> <qpn> <psn> <gid> <addr> <rkey>
//   connect <lid> <qpn> <psn> <gid>   ok | error <errno>       (RTR and RTS towards the test)
//   recv <count> <size>               ok | error <errno>       (receive i into slot i of size)
//   wait_recv <count> <size>          one "wc ..." line per receive, then "done"
//   send <size> <imm> <seed>          fills slot 0 with the pattern, SEND with immediate <imm>
//                                     (host order; sent in network order), waits: "wc ..."
//   event                             waits for an asynchronous event: "event <type> <qpn>"
//   quit
//
// A "wc" line: wc <status> <opcode> <byte_len> <imm, host order> <qp_num> <src_qp> <wc_flags>
// <FNV-1a of the received bytes (receives; 0 for sends)>. Waits give up after 20 s ("timeout").
#include <iostream>
#include <sstream>
#include <string>

#include "softverbs_test_support.h"

namespace zumet::vorn::network::softverbs {
namespace {

// Serves one command at a time on a single thread: each is finished and answered before the next
// line is read, so the driving test and this process stay in step. Setup fills the Peer that the
// handlers share, Run prints what the other side needs to connect, and the loop then lasts until
// quit or end of input. connect must precede send, because Setup leaves the QP in INIT, where
// receives can be posted but sends cannot. Receive slots and outgoing data share one buffer from
// offset 0, so a send overwrites slot 0. Answers are flushed with std::endl, or the test could
// wait for text still held here.
constexpr size_t kBuffer = 4 << 20;

// Handles stay null until Setup creates them and are then held until the process ends. psn is the
// first sequence number this side sends with.
struct Peer {
    const VerbsOps* ops = nullptr;
    ibv_context* context = nullptr;
    ibv_pd* pd = nullptr;
    ibv_cq* send_cq = nullptr;
    ibv_cq* recv_cq = nullptr;
    ibv_mr* mr = nullptr;
    ibv_qp* qp = nullptr;
    uint8_t* buffer = nullptr;
    uint32_t psn = 0;
};

// Polls without blocking and sleeps 50 us between tries. False covers both a failed poll and the
// deadline, and callers report either as a timeout. True means only that a completion arrived: its
// status may still be an error.
bool Poll(const Peer& peer, ibv_cq* cq, ibv_wc* wc) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const int n = peer.ops->poll_cq(cq, 1, wc);
        if (n == 1) {
            return true;
        }
        if (n < 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return false;
}

// Status, opcode and flags are printed as numbers. For a failed completion verbs define little
// beyond the status, wr_id and qp_num, so the other fields then carry no meaning.
std::string WcLine(const ibv_wc& wc, uint64_t hash) {
    std::ostringstream line;
    line << "wc " << wc.status << " " << wc.opcode << " " << wc.byte_len << " "
         << ntohl(wc.imm_data) << " " << wc.qp_num << " " << wc.src_qp << " " << wc.wc_flags << " "
         << hash;
    return line.str();
}

// Takes the QP from INIT through RTR, where it can receive, to RTS, where it can also send.
// Returns 0 or the error of the first modify_qp that fails; a failure in the second step leaves
// the QP in RTR.
int Connect(Peer& peer, uint16_t lid, uint32_t qpn, uint32_t psn, const ibv_gid& gid) {
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_RTR;
    attr.path_mtu = IBV_MTU_1024;
    attr.dest_qp_num = qpn;
    // Must equal the sq_psn of the other side, or its first packet is out of sequence.
    attr.rq_psn = psn;
    attr.max_dest_rd_atomic = 16;
    attr.min_rnr_timer = 12;
    attr.ah_attr.dlid = lid;
    attr.ah_attr.port_num = 1;
    // RoCE addresses the peer by GID, so the global route header is required.
    attr.ah_attr.is_global = 1;
    attr.ah_attr.grh.dgid = gid;
    attr.ah_attr.grh.sgid_index = kIpv4GidIndex;
    attr.ah_attr.grh.hop_limit = 5;
    if (int error = peer.ops->modify_qp(peer.qp, &attr,
                                        IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU |
                                            IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                                            IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
        error != 0) {
        return error;
    }
    attr = ibv_qp_attr{};
    attr.qp_state = IBV_QPS_RTS;
    // The time-out is 4.096 us * 2^14, about 67 ms for each try. An rnr_retry of 7 means to retry
    // without limit while the receiver has no receive posted.
    attr.timeout = 14;
    attr.retry_cnt = 7;
    attr.rnr_retry = 7;
    attr.sq_psn = peer.psn;
    attr.max_rd_atomic = 16;
    return peer.ops->modify_qp(peer.qp, &attr,
                               IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                                   IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC);
}

bool Setup(Peer& peer, const std::string& dir, const std::string& device) {
    peer.ops = Open(dir);
    if (peer.ops == nullptr) {
        return false;
    }
    int count = 0;
    ibv_device** list = peer.ops->get_device_list(&count);
    for (int i = 0; list != nullptr && i < count; ++i) {
        if (device == peer.ops->get_device_name(list[i])) {
            peer.context = peer.ops->open_device(list[i]);
        }
    }
    // Freed only after the open, since the list owns the device entries; an opened context stays
    // valid without it.
    peer.ops->free_device_list(list);
    if (peer.context == nullptr) {
        return false;
    }
    peer.pd = peer.ops->alloc_pd(peer.context);
    peer.send_cq = peer.ops->create_cq(peer.context, 4096, nullptr, nullptr, 0);
    peer.recv_cq = peer.ops->create_cq(peer.context, 4096, nullptr, nullptr, 0);
    peer.buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, kBuffer));
    testing::FillPattern(peer.buffer, kBuffer, 42);
    // Remote access has to be granted here and again in the QP's access flags below; one without
    // the other refuses the peer's READ or WRITE.
    peer.mr =
        peer.ops->reg_mr(peer.pd, peer.buffer, kBuffer,
                         IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE);
    // sq_sig_all stays 0, so a send completes visibly only if it asks for it with
    // IBV_SEND_SIGNALED.
    ibv_qp_init_attr init{};
    init.send_cq = peer.send_cq;
    init.recv_cq = peer.recv_cq;
    init.qp_type = IBV_QPT_RC;
    init.cap.max_send_wr = 256;
    init.cap.max_recv_wr = 256;
    init.cap.max_send_sge = 6;
    init.cap.max_recv_sge = 2;
    peer.qp = peer.ops->create_qp(peer.pd, &init);
    if (peer.mr == nullptr || peer.qp == nullptr) {
        return false;
    }
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_INIT;
    attr.port_num = 1;
    attr.qp_access_flags = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
    // Sequence numbers have 24 bits, hence the mask: pid 3000 gives 23757000, which wraps to
    // 6979784.
    peer.psn = static_cast<uint32_t>(getpid() * 7919) & 0xFFFFFF;
    return peer.ops->modify_qp(
               peer.qp, &attr,
               IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS) == 0;
}

int Run(const std::string& dir, const std::string& device) {
    Peer peer;
    if (!Setup(peer, dir, device)) {
        std::cout << "error setup " << errno << std::endl;
        return 1;
    }
    ibv_port_attr port{};
    peer.ops->query_port(peer.context, 1, &port);
    ibv_gid gid{};
    peer.ops->query_gid(peer.context, 1, kIpv4GidIndex, &gid);
    // The buffer address goes out as a decimal integer, because a uint8_t pointer would be
    // streamed as text.
    std::cout << "ready " << getpid() << " " << port.lid << " " << peer.qp->qp_num << " "
              << peer.psn << " " << GidText(gid) << " " << reinterpret_cast<uintptr_t>(peer.buffer)
              << " " << peer.mr->rkey << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "connect") {
            unsigned lid = 0;
            uint32_t qpn = 0;
            uint32_t psn = 0;
            std::string gid_text;
            words >> lid >> qpn >> psn >> gid_text;
            ibv_gid remote{};
            const int error = ParseGid(gid_text, &remote)
                                  ? Connect(peer, static_cast<uint16_t>(lid), qpn, psn, remote)
                                  : EINVAL;
            std::cout << (error == 0 ? "ok" : "error " + std::to_string(error)) << std::endl;
        } else if (command == "recv") {
            uint32_t count = 0;
            uint32_t size = 0;
            words >> count >> size;
            // Multiplied in 64 bits: 65536 receives of 65536 bytes would wrap to 0 in 32 bits and
            // pass. Filling the buffer exactly, as 64 * 65536 does, is allowed.
            int error = uint64_t{count} * size <= kBuffer ? 0 : EINVAL;
            for (uint32_t i = 0; i < count && error == 0; ++i) {
                ibv_sge sge{reinterpret_cast<uintptr_t>(peer.buffer) + uint64_t{i} * size, size,
                            peer.mr->lkey};
                ibv_recv_wr wr{};
                // wait_recv finds the slot again from this index.
                wr.wr_id = i;
                wr.sg_list = &sge;
                wr.num_sge = 1;
                ibv_recv_wr* bad = nullptr;
                error = peer.ops->post_recv(peer.qp, &wr, &bad);
            }
            std::cout << (error == 0 ? "ok" : "error " + std::to_string(error)) << std::endl;
        } else if (command == "wait_recv") {
            uint32_t count = 0;
            uint32_t size = 0;
            words >> count >> size;
            for (uint32_t i = 0; i < count; ++i) {
                ibv_wc wc{};
                // The closing "done" is printed after a timeout too, so a reader can always read
                // up to it.
                if (!Poll(peer, peer.recv_cq, &wc)) {
                    std::cout << "timeout" << std::endl;
                    break;
                }
                // The slot starts at wr_id * size, so size must be the one given to recv: receive
                // 3 of 4096 bytes lies at 12288. A failed or oversized completion gets hash 0 and
                // its bytes are not read.
                const uint64_t hash =
                    wc.status == IBV_WC_SUCCESS && wc.byte_len <= size && wc.wr_id * size < kBuffer
                        ? testing::Fnv1a(peer.buffer + wc.wr_id * size, wc.byte_len)
                        : 0;
                std::cout << WcLine(wc, hash) << std::endl;
            }
            std::cout << "done" << std::endl;
        } else if (command == "send") {
            uint32_t size = 0;
            uint32_t imm = 0;
            uint32_t seed = 0;
            words >> size >> imm >> seed;
            // Larger requests are cut to the 4 MiB buffer, so the pattern and the SGE stay inside
            // the registered memory.
            size = std::min<uint32_t>(size, kBuffer);
            testing::FillPattern(peer.buffer, size, seed);
            ibv_sge sge{reinterpret_cast<uintptr_t>(peer.buffer), size, peer.mr->lkey};
            ibv_send_wr wr{};
            wr.sg_list = &sge;
            wr.num_sge = 1;
            wr.opcode = IBV_WR_SEND_WITH_IMM;
            wr.send_flags = IBV_SEND_SIGNALED;
            wr.imm_data = htonl(imm);
            ibv_send_wr* bad = nullptr;
            ibv_wc wc{};
            if (const int error = peer.ops->post_send(peer.qp, &wr, &bad); error != 0) {
                std::cout << "error " << error << std::endl;
            } else if (!Poll(peer, peer.send_cq, &wc)) {
                std::cout << "timeout" << std::endl;
            } else {
                std::cout << WcLine(wc, 0) << std::endl;
            }
        } else if (command == "event") {
            ibv_async_event event{};
            if (!testing::NextAsyncEvent(*peer.ops, peer.context, &event)) {
                std::cout << "timeout" << std::endl;
            } else {
                // element is a union whose qp member is valid for QP events only; other types
                // print 0 as the number.
                const bool qp_event = event.event_type == IBV_EVENT_QP_FATAL ||
                                      event.event_type == IBV_EVENT_QP_REQ_ERR ||
                                      event.event_type == IBV_EVENT_QP_ACCESS_ERR;
                std::cout << "event " << event.event_type << " "
                          << (qp_event ? event.element.qp->qp_num : 0) << std::endl;
            }
        } else if (command == "quit") {
            break;
        } else {
            // Even an empty line gets an answer, so the test does not wait in vain.
            std::cout << "error unknown command" << std::endl;
        }
    }
    return 0;
}

}  // namespace
}  // namespace zumet::vorn::network::softverbs

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: vorn_softverbs_peer <fabric dir> <device>\n";
        return 2;
    }
    return zumet::vorn::network::softverbs::Run(argv[1], argv[2]);
}
