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
#include "raw_ping_pong.h"

namespace zumet::vorn::network::softverbs {
namespace {

using bench::Batch;
using bench::kFragment;
using bench::Measure;
using bench::Merge;
using bench::Percentile;
using bench::SoftPair;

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

void BM_PingPong(benchmark::State& state) {
    const uint32_t bytes = static_cast<uint32_t>(state.range(0));
    constexpr int kRoundTrips = 5000;
    Batch soft_total;
    Batch bare_total;
    bool soft_first = true;
    for (auto _ : state) {
        const auto run_soft = [&] {
            SoftPair soft(Ops(), "b0", "b1", true, bytes);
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
            SoftPair soft(Ops(), "b0", "b1", false, 0);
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
