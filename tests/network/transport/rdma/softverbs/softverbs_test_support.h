// Test helpers of the software provider: one fabric per test program, RC endpoints made and
// connected through the verbs table the way the RC transport does it, data patterns, and waits
// for completions with generous bounds.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <infiniband/verbs.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/rdma/softverbs/fabric.h"
#include "network/transport/rdma/softverbs/softverbs.h"
#include "network/transport/rdma/verbs/verbs_ops.h"

namespace zumet::vorn::network::softverbs::testing {

// Builds one software fabric per process, hands tests its verbs table, and wraps the resources of
// one RC endpoint so that a test can connect, post and poll in a few lines. Ops() reaches the
// table through SharedFabric(), so the first call creates the devices and later calls reuse them.
// An Endpoint leaves its constructor with its QP in INIT, where receives may already be posted;
// the two sides must then swap ConnInfo and call Connect, as ConnectPair does, before either
// sends. Completions are taken from the CQs on the calling thread, by WaitCompletions or DrainFor.
inline constexpr auto kWait = std::chrono::seconds(20);

// The fabric of this test program: sv0 (198.18.0.1), sv1 (198.18.0.2), sv_small
// (198.18.0.3, small limits) and sv_noxrc (198.18.0.4, without the XRC extension), opened once.
struct TestFabric {
    std::string dir;
    // Null when mkdtemp failed or Open returned null; Ops() dereferences it, so tests depend on
    // the setup having worked.
    const VerbsOps* ops = nullptr;
};

// The default QpOptions ask for more than this (256 send requests against 64, 6 send SGEs against
// 2, 4096 CQ entries against 128), so an endpoint within these limits needs its own options.
inline DeviceLimits SmallLimits() {
    DeviceLimits limits;
    limits.max_qp_wr = 64;
    limits.max_sge = 2;
    limits.max_cqe = 128;
    limits.max_qp = 4;
    limits.max_mr = 8;
    limits.max_srq = 4;
    return limits;
}

inline DeviceLimits NoXrcLimits() {
    DeviceLimits limits;
    limits.xrc = 0;
    return limits;
}

inline const TestFabric& SharedFabric() {
    // A function-local static runs this once even if several threads make the first call. A failed
    // setup is not tried again: later calls return the same object.
    static const TestFabric fabric = [] {
        TestFabric made;
        // mkdtemp overwrites the X's in place, so the template must be a writable array; the fresh
        // name keeps test programs running side by side apart.
        char dir[] = "/tmp/softverbs.XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
            return made;
        }
        made.dir = dir;
        const std::vector<DeviceSpec> devices = {
            {"sv0", "198.18.0.1", DeviceLimits{}},
            {"sv1", "198.18.0.2", DeviceLimits{}},
            {"sv_small", "198.18.0.3", SmallLimits()},
            {"sv_noxrc", "198.18.0.4", NoXrcLimits()},
        };
        // Open gets only the directory, so the device list has to be put there first. These are
        // EXPECTs because a fatal assertion needs a void function and this lambda returns a value.
        EXPECT_EQ(CreateFabric(made.dir, devices), 0);
        made.ops = Open(made.dir);
        EXPECT_NE(made.ops, nullptr);
        return made;
    }();
    return fabric;
}

inline const VerbsOps& Ops() {
    return *SharedFabric().ops;
}

// Returns null when no device has this name. The caller owns the context and must close it, as
// ~Endpoint does.
inline ibv_context* OpenDevice(const std::string& name) {
    int count = 0;
    ibv_device** list = Ops().get_device_list(&count);
    ibv_context* context = nullptr;
    for (int i = 0; list != nullptr && i < count; ++i) {
        if (name == Ops().get_device_name(list[i])) {
            context = Ops().open_device(list[i]);
        }
    }
    // Freed only after the loop: the device pointers belong to the list, while an opened context
    // outlives it.
    if (list != nullptr) {
        Ops().free_device_list(list);
    }
    return context;
}

// The byte at position i of pattern `seed`.
inline uint8_t PatternByte(uint32_t seed, uint64_t i) {
    // Without i >> 9 the pattern would repeat every 256 bytes, and data landing 512 bytes off
    // would still compare equal. With it, seed 0 gives 0 at position 0 and 1 at position 512. Only
    // the low byte of the seed counts: seeds 0 and 256 give the same pattern.
    return static_cast<uint8_t>(seed * 29 + i * 131 + (i >> 9));
}
inline void FillPattern(void* data, uint64_t bytes, uint32_t seed) {
    auto* out = static_cast<uint8_t*>(data);
    for (uint64_t i = 0; i < bytes; ++i) {
        out[i] = PatternByte(seed, i);
    }
}
inline uint64_t Fnv1a(const void* data, uint64_t bytes) {
    uint64_t hash = 1469598103934665603ull;
    const auto* in = static_cast<const uint8_t*>(data);
    for (uint64_t i = 0; i < bytes; ++i) {
        hash = (hash ^ in[i]) * 1099511628211ull;
    }
    return hash;
}
// Gives the hash that a region filled by FillPattern with this seed must have, for checks where
// the expected bytes are not at hand.
inline uint64_t PatternHash(uint64_t bytes, uint32_t seed) {
    std::vector<uint8_t> data(bytes);
    FillPattern(data.data(), bytes, seed);
    return Fnv1a(data.data(), bytes);
}

// What one side tells the other to connect: as the RC transport's negotiation record.
struct ConnInfo {
    uint16_t lid = 0;
    uint32_t qpn = 0;
    // The first PSN this side sends; the peer's Connect installs it as its rq_psn, so the two must
    // agree.
    uint32_t psn = 0;
    ibv_gid gid{};
};

// Copied into the Endpoint, so a QP made by RecreateQp gets the same capacities, and Connect the
// same timers, as the first.
struct QpOptions {
    uint32_t max_send_wr = 256;
    uint32_t max_recv_wr = 256;
    uint32_t max_send_sge = 6;
    uint32_t max_recv_sge = 2;
    int cqe = 4096;
    // An exponent: 4.096 us * 2^14, about 67 ms for each wait.
    uint8_t timeout = 14;
    uint8_t retry_cnt = 7;
    // In verbs 7 means retry without limit, so a SEND waits for a receive however late it is
    // posted; smaller values are real counts.
    uint8_t rnr_retry = 7;
    uint8_t max_rd_atomic = 16;
    uint8_t max_dest_rd_atomic = 16;
    // A remote access needs the permission of both the QP and the MR, so an MR without REMOTE_READ
    // still refuses READs here.
    int qp_access = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
};

// One RC endpoint: a context of a device with a PD, two CQs, a QP in INIT and a registered
// buffer.
class Endpoint {
  public:
    // Objects are made in the order they depend on each other: the QP comes last because it needs
    // the PD and both CQs. If the device does not open, the test is marked failed and the public
    // pointers stay null.
    Endpoint(const std::string& device, size_t buffer_bytes, const QpOptions& options = {},
             int mr_access = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE |
                             IBV_ACCESS_REMOTE_READ)
        : options_(options), bytes_(buffer_bytes) {
        context = OpenDevice(device);
        if (context == nullptr) {
            ADD_FAILURE() << "cannot open " << device;
            return;
        }
        pd = Ops().alloc_pd(context);
        send_cq = Ops().create_cq(context, options.cqe, nullptr, nullptr, 0);
        recv_cq = Ops().create_cq(context, options.cqe, nullptr, nullptr, 0);
        buffer = static_cast<uint8_t*>(
            mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mr = Ops().reg_mr(pd, buffer, bytes_, mr_access);
        EXPECT_NE(mr, nullptr) << std::strerror(errno);
        CreateQp();
    }
    // The QP goes first because verbs will not destroy CQs or a PD still in use, and the MR goes
    // before its memory is unmapped. A test that registers more MRs on this PD must deregister
    // them before this runs, or dealloc_pd fails.
    ~Endpoint() {
        if (qp != nullptr) {
            EXPECT_EQ(Ops().destroy_qp(qp), 0);
        }
        if (mr != nullptr) {
            EXPECT_EQ(Ops().dereg_mr(mr), 0);
        }
        munmap(buffer, bytes_);
        for (ibv_cq* cq : {send_cq, recv_cq}) {
            if (cq != nullptr) {
                EXPECT_EQ(Ops().destroy_cq(cq), 0);
            }
        }
        if (pd != nullptr) {
            EXPECT_EQ(Ops().dealloc_pd(pd), 0);
        }
        if (context != nullptr) {
            EXPECT_EQ(Ops().close_device(context), 0);
        }
    }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Needs a QP. The number is read from the current one, so call this again after RecreateQp;
    // the PSN stays the same for the endpoint's life.
    ConnInfo Info() const {
        ConnInfo info;
        ibv_port_attr port{};
        Ops().query_port(context, 1, &port);
        info.lid = port.lid;
        info.qpn = qp->qp_num;
        info.psn = psn_;
        Ops().query_gid(context, 1, kIpv4GidIndex, &info.gid);
        return info;
    }

    // RTR then RTS towards `peer`, with the RC transport's attributes; 0 or the failing errno.
    int Connect(const ConnInfo& peer, uint32_t rq_psn_shift = 0) {
        ibv_qp_attr attr{};
        attr.qp_state = IBV_QPS_RTR;
        attr.path_mtu = IBV_MTU_1024;
        attr.dest_qp_num = peer.qpn;
        // PSNs have 24 bits, so the sum wraps: 0xFFFFFE with a shift of 5 gives 3. A nonzero shift
        // makes this side expect a PSN other than the peer's first.
        attr.rq_psn = (peer.psn + rq_psn_shift) & 0xFFFFFF;
        attr.max_dest_rd_atomic = options_.max_dest_rd_atomic;
        attr.min_rnr_timer = 12;
        attr.ah_attr.dlid = peer.lid;
        attr.ah_attr.port_num = 1;
        attr.ah_attr.is_global = 1;
        attr.ah_attr.grh.dgid = peer.gid;
        attr.ah_attr.grh.sgid_index = kIpv4GidIndex;
        attr.ah_attr.grh.hop_limit = 5;
        attr.ah_attr.grh.traffic_class = 96;
        // modify_qp takes only the attributes named in the mask, so a field set above has no
        // effect without its bit here.
        int error =
            Ops().modify_qp(qp, &attr,
                            IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                                IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
        if (error != 0) {
            return error;
        }
        attr = ibv_qp_attr{};
        attr.qp_state = IBV_QPS_RTS;
        attr.timeout = options_.timeout;
        attr.retry_cnt = options_.retry_cnt;
        attr.rnr_retry = options_.rnr_retry;
        // Must be the value Info() gave the peer.
        attr.sq_psn = psn_;
        attr.max_rd_atomic = options_.max_rd_atomic;
        return Ops().modify_qp(qp, &attr,
                               IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                                   IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC);
    }

    // Posts a receive of `bytes` at `offset` of the buffer.
    int PostRecv(uint64_t wr_id, uint64_t offset, uint32_t bytes) {
        // The request structs may die on return, but the buffer range belongs to the provider
        // until the receive completes.
        ibv_sge sge{reinterpret_cast<uintptr_t>(buffer + offset), bytes, mr->lkey};
        ibv_recv_wr wr{};
        wr.wr_id = wr_id;
        wr.sg_list = &sge;
        wr.num_sge = 1;
        ibv_recv_wr* bad = nullptr;
        return Ops().post_recv(qp, &wr, &bad);
    }

    // Posts one request over [offset, offset + bytes) of the buffer.
    int Post(ibv_wr_opcode opcode, uint64_t wr_id, uint64_t offset, uint32_t bytes,
             bool signaled = true, uint32_t imm = 0, uint64_t remote_addr = 0, uint32_t rkey = 0,
             uint32_t lkey = 0) {
        // An lkey of 0 selects the endpoint's own MR; another key lets a test post the same memory
        // under a foreign registration.
        ibv_sge sge{reinterpret_cast<uintptr_t>(buffer + offset), bytes,
                    lkey != 0 ? lkey : mr->lkey};
        ibv_send_wr wr{};
        wr.wr_id = wr_id;
        wr.sg_list = &sge;
        wr.num_sge = 1;
        wr.opcode = opcode;
        // CreateQp leaves sq_sig_all at 0, so a request without this flag completes silently
        // unless it fails.
        wr.send_flags = signaled ? IBV_SEND_SIGNALED : 0;
        // Passed on unchanged: callers convert with htonl themselves.
        wr.imm_data = imm;
        wr.wr.rdma.remote_addr = remote_addr;
        wr.wr.rdma.rkey = rkey;
        ibv_send_wr* bad = nullptr;
        return Ops().post_send(qp, &wr, &bad);
    }

    uint64_t Addr(uint64_t offset = 0) const {
        return reinterpret_cast<uintptr_t>(buffer + offset);
    }

    // Destroys the QP and makes a new one in INIT on the same context, CQs and PD.
    void RecreateQp() {
        // The CQs are kept, so completions of the old QP can still turn up in them. Both sides
        // must connect again with fresh Info().
        if (qp != nullptr) {
            EXPECT_EQ(Ops().destroy_qp(qp), 0);
        }
        CreateQp();
    }

    ibv_context* context = nullptr;
    ibv_pd* pd = nullptr;
    ibv_cq* send_cq = nullptr;
    ibv_cq* recv_cq = nullptr;
    ibv_mr* mr = nullptr;
    ibv_qp* qp = nullptr;
    uint8_t* buffer = nullptr;

  private:
    void CreateQp() {
        ibv_qp_init_attr init{};
        init.send_cq = send_cq;
        init.recv_cq = recv_cq;
        init.qp_type = IBV_QPT_RC;
        init.cap.max_send_wr = options_.max_send_wr;
        init.cap.max_recv_wr = options_.max_recv_wr;
        init.cap.max_send_sge = options_.max_send_sge;
        init.cap.max_recv_sge = options_.max_recv_sge;
        qp = Ops().create_qp(pd, &init);
        EXPECT_NE(qp, nullptr) << std::strerror(errno);
        if (qp != nullptr) {
            ibv_qp_attr attr{};
            // pkey_index keeps its zero from the initialiser, yet its mask bit is needed: verbs
            // requires it for RESET to INIT.
            attr.qp_state = IBV_QPS_INIT;
            attr.port_num = 1;
            attr.qp_access_flags = options_.qp_access;
            EXPECT_EQ(Ops().modify_qp(
                          qp, &attr,
                          IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS),
                      0);
        }
    }

    QpOptions options_;
    size_t bytes_;
    uint32_t psn_ = static_cast<uint32_t>(lrand48()) & 0xFFFFFF;
};

// Polls `cq` until `count` completions arrived (or the generous bound passed).
inline std::vector<ibv_wc> WaitCompletions(ibv_cq* cq, size_t count) {
    std::vector<ibv_wc> got;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    ibv_wc wc[16];
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        const int n = Ops().poll_cq(cq, 16, wc);
        if (n < 0) {
            break;
        }
        got.insert(got.end(), wc, wc + n);
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    EXPECT_EQ(got.size(), count) << "completions missing after the wait";
    return got;
}

// Polls `cq` for `duration` and returns what arrived (for "nothing more comes" checks).
inline std::vector<ibv_wc> DrainFor(ibv_cq* cq, std::chrono::milliseconds duration) {
    std::vector<ibv_wc> got;
    const auto deadline = std::chrono::steady_clock::now() + duration;
    ibv_wc wc[16];
    while (std::chrono::steady_clock::now() < deadline) {
        const int n = Ops().poll_cq(cq, 16, wc);
        if (n > 0) {
            got.insert(got.end(), wc, wc + n);
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return got;
}

// Connects two endpoints both ways.
inline void ConnectPair(Endpoint& a, Endpoint& b) {
    // Both records are read before either QP changes state. The first QP reaches RTS while the
    // second is still in INIT, so traffic may start only after both calls.
    const ConnInfo a_info = a.Info();
    const ConnInfo b_info = b.Info();
    ASSERT_EQ(a.Connect(b_info), 0);
    ASSERT_EQ(b.Connect(a_info), 0);
}

// Waits for the next asynchronous event of `context` the way the connection thread does: the
// descriptor made non-blocking and watched by epoll, then the event read and acknowledged.
inline bool NextAsyncEvent(const VerbsOps& ops, ibv_context* context, ibv_async_event* event) {
    const int fd = context->async_fd;
    // Non-blocking, so get_async_event returns an error instead of hanging if no event is there.
    // The flag stays set on the context.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event watch{};
    watch.events = EPOLLIN;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &watch);
    epoll_event ready;
    const int n =
        epoll_wait(epoll_fd, &ready, 1, static_cast<int>(std::chrono::milliseconds(kWait).count()));
    close(epoll_fd);
    if (n != 1 || ops.get_async_event(context, event) != 0) {
        return false;
    }
    // In verbs, destroy_qp waits until the QP's events are acknowledged, so leaving this out could
    // hang ~Endpoint.
    ops.ack_async_event(event);
    return true;
}

}  // namespace zumet::vorn::network::softverbs::testing
