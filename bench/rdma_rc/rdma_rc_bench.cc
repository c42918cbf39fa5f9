// bench_rdma_rc: SendMessage ping-pong over the RC transport between two processes beside the raw
// provider ping-pong, in the same run and on one software fabric.
//
// For 0 B, 4 KiB and 16 KiB of data (each message also carries a 44-byte header):
//   rc:  this process's worker (the main thread) sends one message with SendMessage and polls
//        (PollCompletion) until the answer reaches its receive callback, which gives the buffers
//        back (ReturnMem). The server is this program run again with --serve on device rv1: its
//        worker answers each message with one of the same size.
//   raw: the provider ping-pong that bench_softverbs measures (raw_ping_pong.h): a signalled SEND
//        answered by a SEND of the same size between two contexts of this process.
//   raw2: the same between two processes, as rc runs (RemoteRawPair): what the provider alone
//        does when every message crosses from one process to the other.
// Batches of the three alternate (5 x 5000 round trips each, after a warm-up). Per size it
// prints messages/s (two per round trip), the round trip's p50 and p99 in microseconds, and the
// ratios rc/raw of messages/s (target: at least 0.8) and of p50 (target: at most 1.25), and the
// same ratios against raw2.
//
// The two processes and their set-up: ../rdma_common/transport_pair.h.
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "../rdma_common/transport_pair.h"
#include "../softverbs/raw_ping_pong.h"

namespace zumet::vorn::network {
namespace {

using rdma_bench::Node;
using softverbs::bench::Batch;
using softverbs::bench::Measure;
using softverbs::bench::Merge;
using softverbs::bench::MessagesPerSecond;
using softverbs::bench::Percentile;
using softverbs::bench::SoftPair;

constexpr int kBatches = 5;
constexpr int kRoundTrips = 5000;

// What the worker's callbacks left for the worker's loop (one thread: the callbacks run inside
// its PollCompletion).
std::vector<std::pair<unsigned long, uint32_t>> g_to_answer;  // server: (conn, data bytes)
bool g_answered = false;                                      // client: the answer came

void OnSent(unsigned long, void* slot, unsigned int) {
    rdma_bench::ReturnSlot(slot);
}

void OnReceive(unsigned long conn, unsigned short, unsigned char, BufVectorT* msgs, int num,
               void*) {
    for (int i = 0; i < num; ++i) {
        const uint32_t bytes =
            msgs[i].count > 1 ? static_cast<uint32_t>(msgs[i].iov[1].iov_len) : 0;
        ReturnMem(&msgs[i]);
        g_to_answer.emplace_back(conn, bytes);
        g_answered = true;
    }
}

// 64 slots of up to 16,896 data bytes; no pool, nothing read remotely.
const rdma_bench::Shape kShape{"bench_rdma_rc", 47490,   64,        QX_DEFAULT_RAW_LEN, 0,
                               false,           &OnSent, &OnReceive};

// The server's pass: every message is answered with one of the same size.
void Answer(Node& node) {
    std::vector<std::pair<unsigned long, uint32_t>> answers;
    answers.swap(g_to_answer);
    for (const auto& [conn, bytes] : answers) {
        node.Send(conn, bytes);
    }
}

struct Result {
    Batch rc;
    Batch raw;
    Batch raw2;
};

Result PingPong(const rdma_bench::ClientSide& side, uint32_t bytes) {
    Node& node = side.node;
    const unsigned long conn = side.conn;
    const auto rc_once = [&] {
        g_answered = false;
        if (node.Send(conn, bytes) != 0) {
            std::fprintf(stderr, "SendMessage failed\n");
            std::exit(1);
        }
        while (!g_answered) {
            node.Poll();
        }
    };
    Measure(kRoundTrips / 5, rc_once);  // warm-up
    Result result;
    const auto run_rc = [&] { Merge(&result.rc, Measure(kRoundTrips, rc_once)); };
    const auto run_raw = [&] {
        SoftPair raw(side.ops, "b0", "b1", true, bytes);
        Merge(&result.raw, Measure(kRoundTrips, [&] { raw.PingPong(bytes); }));
    };
    const auto run_raw2 = [&] {
        rdma_bench::RemoteRawPair raw2(side.ops, kShape, side.dir, bytes);
        if (!raw2.ok()) {
            std::fprintf(stderr, "cannot start the raw echo process\n");
            std::exit(1);
        }
        Merge(&result.raw2, Measure(kRoundTrips, [&] { raw2.PingPong(bytes); }));
    };
    rdma_bench::AlternateBatches(kBatches, {run_rc, run_raw, run_raw2});
    return result;
}

int Client(const rdma_bench::ClientSide& side) {
    std::printf("%7s %10s %10s %10s %6s %6s %8s %8s %8s %6s %6s %9s %9s %9s\n", "bytes",
                "rc_msgs/s", "raw_msgs/s", "raw2_msg/s", "ratio", "ratio2", "rc_p50", "raw_p50",
                "raw2_p50", "p50_r", "p50_r2", "rc_p99", "raw_p99", "raw2_p99");
    for (const uint32_t bytes : {0u, 4096u, 16384u}) {
        const Result r = PingPong(side, bytes);
        const double rc = MessagesPerSecond(r.rc);
        const double rc_p50 = Percentile(r.rc.round_trips_us, 0.5);
        const double raw_p50 = Percentile(r.raw.round_trips_us, 0.5);
        const double raw2_p50 = Percentile(r.raw2.round_trips_us, 0.5);
        std::printf(
            "%7u %10.0f %10.0f %10.0f %6.2f %6.2f %8.2f %8.2f %8.2f %6.2f %6.2f %9.2f %9.2f "
            "%9.2f\n",
            bytes, rc, MessagesPerSecond(r.raw), MessagesPerSecond(r.raw2),
            rc / MessagesPerSecond(r.raw), rc / MessagesPerSecond(r.raw2), rc_p50, raw_p50,
            raw2_p50, rc_p50 / raw_p50, rc_p50 / raw2_p50, Percentile(r.rc.round_trips_us, 0.99),
            Percentile(r.raw.round_trips_us, 0.99), Percentile(r.raw2.round_trips_us, 0.99));
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace
}  // namespace zumet::vorn::network

int main(int argc, char** argv) {
    using namespace zumet::vorn::network;
    return rdma_bench::Main(argc, argv, kShape, &Answer, &Client);
}
