// The raw provider ping-pong: two RC endpoints of the software provider, each a context of its
// own (two progress threads), one sending a signalled SEND and spinning for the answer that a
// thread on the other returns as a SEND of the given size. The reference that bench_softverbs
// measures against a bare socket pair and bench_rdma_rc against the RC transport; the timing
// helpers of both.
#pragma once

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "network/transport/rdma/softverbs/fabric.h"
#include "network/transport/rdma/verbs/verbs_ops.h"

namespace zumet::vorn::network::softverbs::bench {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kBuffer = 4 << 20;
inline constexpr int kReceives = 32;  // slots 1 to 32 of 64 KiB; slot 0 is the send buffer
inline constexpr uint32_t kFragment = 64 * 1024;

// One RC endpoint with its own context on device `device` of the fabric behind `ops`.
struct Endpoint {
    Endpoint(const VerbsOps& verbs, const char* device) : ops(verbs) {
        int count = 0;
        ibv_device** list = ops.get_device_list(&count);
        for (int i = 0; i < count; ++i) {
            if (std::strcmp(ops.get_device_name(list[i]), device) == 0) {
                context = ops.open_device(list[i]);
            }
        }
        ops.free_device_list(list);
        pd = ops.alloc_pd(context);
        send_cq = ops.create_cq(context, 4096, nullptr, nullptr, 0);
        recv_cq = ops.create_cq(context, 4096, nullptr, nullptr, 0);
        buffer = static_cast<uint8_t*>(mmap(nullptr, kBuffer, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0));
        mr = ops.reg_mr(pd, buffer, kBuffer,
                        IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE);
        ibv_qp_init_attr init{};
        init.send_cq = send_cq;
        init.recv_cq = recv_cq;
        init.qp_type = IBV_QPT_RC;
        init.cap = {1024, 1024, 2, 2, 0};
        qp = ops.create_qp(pd, &init);
        ibv_qp_attr attr{};
        attr.qp_state = IBV_QPS_INIT;
        attr.port_num = 1;
        attr.qp_access_flags = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
        ops.modify_qp(qp, &attr,
                      IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
        for (int i = 0; i < kReceives; ++i) {
            PostRecv(i);
        }
    }
    ~Endpoint() {
        ops.destroy_qp(qp);
        ops.dereg_mr(mr);
        munmap(buffer, kBuffer);
        ops.destroy_cq(send_cq);
        ops.destroy_cq(recv_cq);
        ops.dealloc_pd(pd);
        ops.close_device(context);
    }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // This endpoint's GID, which a peer's QP names as the destination.
    ibv_gid Gid() const {
        ibv_gid gid{};
        ops.query_gid(context, 1, kIpv4GidIndex, &gid);
        return gid;
    }

    void ConnectTo(const Endpoint& peer) { ConnectTo(peer.qp->qp_num, peer.Gid()); }
    // Connects to QP `qpn` of the device with GID `gid`, which may be another process's.
    void ConnectTo(uint32_t qpn, const ibv_gid& gid) {
        ibv_qp_attr attr{};
        attr.qp_state = IBV_QPS_RTR;
        attr.path_mtu = IBV_MTU_4096;
        attr.dest_qp_num = qpn;
        attr.rq_psn = 0;
        attr.max_dest_rd_atomic = 16;
        attr.min_rnr_timer = 12;
        attr.ah_attr.port_num = 1;
        attr.ah_attr.is_global = 1;
        attr.ah_attr.grh.sgid_index = kIpv4GidIndex;
        attr.ah_attr.grh.dgid = gid;
        ops.modify_qp(qp, &attr,
                      IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                          IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
        attr = ibv_qp_attr{};
        attr.qp_state = IBV_QPS_RTS;
        attr.timeout = 14;
        attr.retry_cnt = 7;
        attr.rnr_retry = 7;
        attr.sq_psn = 0;
        attr.max_rd_atomic = 16;
        ops.modify_qp(qp, &attr,
                      IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                          IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC);
    }

    void PostRecv(uint64_t slot) {
        ibv_sge sge{reinterpret_cast<uintptr_t>(buffer) + kFragment * (slot + 1), kFragment,
                    mr->lkey};
        ibv_recv_wr wr{};
        wr.wr_id = slot;
        wr.sg_list = &sge;
        wr.num_sge = 1;
        ibv_recv_wr* bad;
        ops.post_recv(qp, &wr, &bad);
    }
    void Post(ibv_wr_opcode opcode, uint32_t bytes, uint64_t remote = 0, uint32_t rkey = 0) {
        ibv_sge sge{reinterpret_cast<uintptr_t>(buffer), bytes, mr->lkey};
        ibv_send_wr wr{};
        wr.sg_list = &sge;
        wr.num_sge = 1;
        wr.opcode = opcode;
        wr.send_flags = IBV_SEND_SIGNALED;
        wr.wr.rdma.remote_addr = remote;
        wr.wr.rdma.rkey = rkey;
        ibv_send_wr* bad;
        ops.post_send(qp, &wr, &bad);
    }
    // Spins until a receive completes (re-posting its buffer); false when stopped first.
    bool AwaitReceive(const std::atomic<bool>* stop) {
        ibv_wc wc;
        for (;;) {
            DrainSends();
            if (ops.poll_cq(recv_cq, 1, &wc) == 1) {
                PostRecv(wc.wr_id);
                return true;
            }
            if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
                return false;
            }
            sched_yield();
        }
    }
    void DrainSends() {
        ibv_wc wcs[16];
        while (ops.poll_cq(send_cq, 16, wcs) == 16) {
        }
    }
    void AwaitSend() {
        ibv_wc wc;
        while (ops.poll_cq(send_cq, 1, &wc) != 1) {
            sched_yield();
        }
    }

    const VerbsOps& ops;
    ibv_context* context = nullptr;
    ibv_pd* pd = nullptr;
    ibv_cq* send_cq = nullptr;
    ibv_cq* recv_cq = nullptr;
    ibv_mr* mr = nullptr;
    ibv_qp* qp = nullptr;
    uint8_t* buffer = nullptr;
};

// The provider pair on devices `a` and `b`: `a` asks; with an echo, a thread on `b` answers each
// SEND with a SEND of `echo_bytes`. Made afresh for each batch, so that no thread of it spins
// while something else is measured.
class SoftPair {
  public:
    SoftPair(const VerbsOps& ops, const char* a, const char* b, bool echo, uint32_t echo_bytes)
        : a_(ops, a), b_(ops, b) {
        a_.ConnectTo(b_);
        b_.ConnectTo(a_);
        if (echo) {
            thread_ = std::thread([this, echo_bytes] {
                while (b_.AwaitReceive(&stop_)) {
                    b_.Post(IBV_WR_SEND, echo_bytes);
                }
            });
        }
    }
    ~SoftPair() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    void PingPong(uint32_t bytes) {
        a_.Post(IBV_WR_SEND, bytes);
        a_.AwaitReceive(nullptr);
    }
    void Read(uint32_t bytes) {
        a_.Post(IBV_WR_RDMA_READ, bytes, reinterpret_cast<uintptr_t>(b_.buffer), b_.mr->rkey);
        a_.AwaitSend();
    }

  private:
    Endpoint a_;
    Endpoint b_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Timed round trips: their total time and each one's.
struct Batch {
    double seconds = 0;
    std::vector<double> round_trips_us;
};

// Runs `round_trips` timed calls of `one`.
inline Batch Measure(int round_trips, const std::function<void()>& one) {
    Batch batch;
    batch.round_trips_us.reserve(round_trips);
    const auto start = Clock::now();
    for (int i = 0; i < round_trips; ++i) {
        const auto before = Clock::now();
        one();
        batch.round_trips_us.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    batch.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return batch;
}

inline void Merge(Batch* into, const Batch& batch) {
    into->seconds += batch.seconds;
    into->round_trips_us.insert(into->round_trips_us.end(), batch.round_trips_us.begin(),
                                batch.round_trips_us.end());
}

inline double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// Messages per second of a batch of ping-pongs (two messages per round trip).
inline double MessagesPerSecond(const Batch& batch) {
    return batch.seconds > 0 ? 2.0 * batch.round_trips_us.size() / batch.seconds : 0;
}

}  // namespace zumet::vorn::network::softverbs::bench
