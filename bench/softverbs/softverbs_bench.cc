// The software verbs provider beside a bare Unix SEQPACKET socket pair, measured in the same run.
//
// BM_PingPong/bytes:N (0, 4 KiB, 16 KiB): one thread sends a message and waits for the echo that
// another thread returns. Provider: SEND into a posted receive, both sides polling their CQs,
// each side a context of its own (two progress threads), every send signalled as the RC
// transport posts them. Bare: send() and a blocking recv() on a SEQPACKET socketpair. Each
// iteration runs a batch of round trips of each, alternating which goes first. Reports, per
// side, messages per second (two per round trip) and round-trip p50/p99 in microseconds, and
// `ratio` = provider messages/s / bare messages/s (target: at least 0.7).
// BM_Read1MiB: an RDMA READ of 1 MiB beside the bare pair answering a request with 1 MiB in 64 KiB
// packets; round-trip p50/p99 and `ratio` of transfers per second.
//
// The provider's pollers spin as the transport's workers do, giving the processor up between
// empty polls so that on a shared machine they do not sit on a core that a woken thread needs.
// Still, run it on otherwise idle cores: on a loaded machine every side loses to preemption,
// the provider (two polling threads and two progress threads) more than the bare pair (two
// blocking threads).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/rdma/softverbs/softverbs.h"

namespace zumet::vorn::network::softverbs {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBuffer = 4 << 20;
constexpr int kReceives = 32;  // slots 1 to 32 of 64 KiB; slot 0 is the send buffer
constexpr uint32_t kFragment = 64 * 1024;

// The benchmark's fabric directory, removed when the program ends.
struct FabricDir {
    FabricDir() {
        if (mkdtemp(path) == nullptr) {
            std::abort();
        }
    }
    ~FabricDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    char path[32] = "/tmp/softverbs_bench.XXXXXX";
};

const VerbsOps& Ops() {
    static const FabricDir dir;
    static const VerbsOps* const ops = [] {
        if (CreateFabric(dir.path, {{"b0", "10.11.0.1", DeviceLimits{}},
                                    {"b1", "10.11.0.2", DeviceLimits{}}}) != 0) {
            std::abort();
        }
        return Open(dir.path);
    }();
    return *ops;
}

// One RC endpoint with its own context, as the benchmark uses it.
struct Endpoint {
    explicit Endpoint(const char* device) {
        int count = 0;
        ibv_device** list = Ops().get_device_list(&count);
        for (int i = 0; i < count; ++i) {
            if (std::strcmp(Ops().get_device_name(list[i]), device) == 0) {
                context = Ops().open_device(list[i]);
            }
        }
        Ops().free_device_list(list);
        pd = Ops().alloc_pd(context);
        send_cq = Ops().create_cq(context, 4096, nullptr, nullptr, 0);
        recv_cq = Ops().create_cq(context, 4096, nullptr, nullptr, 0);
        buffer = static_cast<uint8_t*>(mmap(nullptr, kBuffer, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0));
        mr =
            Ops().reg_mr(pd, buffer, kBuffer,
                         IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE);
        ibv_qp_init_attr init{};
        init.send_cq = send_cq;
        init.recv_cq = recv_cq;
        init.qp_type = IBV_QPT_RC;
        init.cap = {1024, 1024, 2, 2, 0};
        qp = Ops().create_qp(pd, &init);
        ibv_qp_attr attr{};
        attr.qp_state = IBV_QPS_INIT;
        attr.port_num = 1;
        attr.qp_access_flags = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
        Ops().modify_qp(qp, &attr,
                        IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
        for (int i = 0; i < kReceives; ++i) {
            PostRecv(i);
        }
    }
    ~Endpoint() {
        Ops().destroy_qp(qp);
        Ops().dereg_mr(mr);
        munmap(buffer, kBuffer);
        Ops().destroy_cq(send_cq);
        Ops().destroy_cq(recv_cq);
        Ops().dealloc_pd(pd);
        Ops().close_device(context);
    }

    void ConnectTo(const Endpoint& peer) {
        ibv_qp_attr attr{};
        attr.qp_state = IBV_QPS_RTR;
        attr.path_mtu = IBV_MTU_4096;
        attr.dest_qp_num = peer.qp->qp_num;
        attr.rq_psn = 0;
        attr.max_dest_rd_atomic = 16;
        attr.min_rnr_timer = 12;
        attr.ah_attr.port_num = 1;
        attr.ah_attr.is_global = 1;
        attr.ah_attr.grh.sgid_index = kIpv4GidIndex;
        Ops().query_gid(peer.context, 1, kIpv4GidIndex, &attr.ah_attr.grh.dgid);
        Ops().modify_qp(qp, &attr,
                        IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                            IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
        attr = ibv_qp_attr{};
        attr.qp_state = IBV_QPS_RTS;
        attr.timeout = 14;
        attr.retry_cnt = 7;
        attr.rnr_retry = 7;
        attr.sq_psn = 0;
        attr.max_rd_atomic = 16;
        Ops().modify_qp(qp, &attr,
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
        Ops().post_recv(qp, &wr, &bad);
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
        Ops().post_send(qp, &wr, &bad);
    }
    // Spins until a receive completes (re-posting its buffer); false when stopped first.
    bool AwaitReceive(const std::atomic<bool>* stop) {
        ibv_wc wc;
        for (;;) {
            DrainSends();
            if (Ops().poll_cq(recv_cq, 1, &wc) == 1) {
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
        while (Ops().poll_cq(send_cq, 16, wcs) == 16) {
        }
    }
    void AwaitSend() {
        ibv_wc wc;
        while (Ops().poll_cq(send_cq, 1, &wc) != 1) {
            sched_yield();
        }
    }

    ibv_context* context = nullptr;
    ibv_pd* pd = nullptr;
    ibv_cq* send_cq = nullptr;
    ibv_cq* recv_cq = nullptr;
    ibv_mr* mr = nullptr;
    ibv_qp* qp = nullptr;
    uint8_t* buffer = nullptr;
};

struct Batch {
    double seconds = 0;
    std::vector<double> round_trips_us;
};

// Runs `round_trips` timed calls of `one`.
Batch Measure(int round_trips, const std::function<void()>& one) {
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

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// A SEQPACKET pair whose far end answers each message with `answer` bytes (in 64 KiB packets),
// or with the same size when `answer` is 0.
class BareEcho {
  public:
    explicit BareEcho(uint32_t answer) : answer_(answer), buffer_(kFragment) {
        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_);
        for (int fd : fds_) {
            const int size = 4 << 20;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        }
        thread_ = std::thread([this] {
            std::vector<char> in(kFragment);
            for (;;) {
                const ssize_t n = recv(fds_[1], in.data(), in.size(), 0);
                if (stop_.load() || n < 0) {
                    return;
                }
                uint32_t left = answer_ == 0 ? static_cast<uint32_t>(n) : answer_;
                do {
                    const uint32_t piece = std::min(left, kFragment);
                    send(fds_[1], in.data(), piece, 0);
                    left -= piece;
                } while (left > 0);
            }
        });
    }
    ~BareEcho() {
        stop_.store(true);
        send(fds_[0], "", 0, 0);
        thread_.join();
        close(fds_[0]);
        close(fds_[1]);
    }
    void RoundTrip(uint32_t bytes) {
        send(fds_[0], buffer_.data(), bytes, 0);
        uint32_t left = answer_ == 0 ? bytes : answer_;
        do {
            left -= static_cast<uint32_t>(
                std::max<ssize_t>(0, recv(fds_[0], buffer_.data(), buffer_.size(), 0)));
        } while (left > 0 && answer_ != 0);
    }

  private:
    uint32_t answer_;
    std::vector<char> buffer_;
    int fds_[2];
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The provider pair: `a` asks; with an echo, a thread on `b` answers each SEND with a SEND of
// `echo_bytes`. Made afresh for each batch, so that no thread of it spins while the bare pair
// is measured.
class SoftPair {
  public:
    SoftPair(bool echo, uint32_t echo_bytes) : a_("b0"), b_("b1") {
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

void Report(benchmark::State& state, const Batch& soft, const Batch& bare, double per_trip) {
    const double soft_rate = per_trip * soft.round_trips_us.size() / soft.seconds;
    const double bare_rate = per_trip * bare.round_trips_us.size() / bare.seconds;
    state.counters["soft_per_s"] = soft_rate;
    state.counters["bare_per_s"] = bare_rate;
    state.counters["ratio"] = soft_rate / bare_rate;
    state.counters["soft_p50_us"] = Percentile(soft.round_trips_us, 0.50);
    state.counters["soft_p99_us"] = Percentile(soft.round_trips_us, 0.99);
    state.counters["bare_p50_us"] = Percentile(bare.round_trips_us, 0.50);
    state.counters["bare_p99_us"] = Percentile(bare.round_trips_us, 0.99);
}

void Merge(Batch* into, const Batch& batch) {
    into->seconds += batch.seconds;
    into->round_trips_us.insert(into->round_trips_us.end(), batch.round_trips_us.begin(),
                                batch.round_trips_us.end());
}

void BM_PingPong(benchmark::State& state) {
    const uint32_t bytes = static_cast<uint32_t>(state.range(0));
    constexpr int kRoundTrips = 5000;
    Batch soft_total;
    Batch bare_total;
    bool soft_first = true;
    for (auto _ : state) {
        const auto run_soft = [&] {
            SoftPair soft(true, bytes);
            Merge(&soft_total, Measure(kRoundTrips, [&] { soft.PingPong(bytes); }));
        };
        const auto run_bare = [&] {
            BareEcho bare(0);
            Merge(&bare_total, Measure(kRoundTrips, [&] { bare.RoundTrip(bytes); }));
        };
        if (soft_first) {
            run_soft();
            run_bare();
        } else {
            run_bare();
            run_soft();
        }
        soft_first = !soft_first;
    }
    Report(state, soft_total, bare_total, 2);
}
BENCHMARK(BM_PingPong)
    ->ArgName("bytes")
    ->Arg(0)
    ->Arg(4096)
    ->Arg(16384)
    ->Iterations(6)
    ->UseRealTime();

void BM_Read1MiB(benchmark::State& state) {
    constexpr uint32_t kBytes = 1 << 20;
    constexpr int kTransfers = 300;
    Batch soft_total;
    Batch bare_total;
    for (auto _ : state) {
        {
            SoftPair soft(false, 0);
            Merge(&soft_total, Measure(kTransfers, [&] { soft.Read(kBytes); }));
        }
        BareEcho bare(kBytes);
        Merge(&bare_total, Measure(kTransfers, [&] { bare.RoundTrip(1); }));
    }
    Report(state, soft_total, bare_total, 1);
    state.counters["soft_GiB_per_s"] =
        kBytes * double(soft_total.round_trips_us.size()) / soft_total.seconds / (1 << 30);
}
BENCHMARK(BM_Read1MiB)->Iterations(4)->UseRealTime();

}  // namespace
}  // namespace zumet::vorn::network::softverbs
