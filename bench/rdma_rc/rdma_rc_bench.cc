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
// Batches of the two alternate (5 x 5000 round trips each, after a warm-up). Per size it prints
// messages/s (two per round trip), the round trip's p50 and p99 in microseconds, and the ratios
// rc/raw of messages/s (target: at least 0.8) and of p50 (target: at most 1.25).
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
};

Result PingPong(Node& node, unsigned long conn, const VerbsOps& ops, uint32_t bytes) {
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
        SoftPair raw(ops, "b0", "b1", true, bytes);
        Merge(&result.raw, Measure(kRoundTrips, [&] { raw.PingPong(bytes); }));
    };
    rdma_bench::AlternateBatches(kBatches, run_rc, run_raw);
    return result;
}

int Client(Node& node, unsigned long conn, const VerbsOps& ops) {
    std::printf("%7s %12s %12s %6s %10s %10s %9s %10s %10s\n", "bytes", "rc_msgs/s", "raw_msgs/s",
                "ratio", "rc_p50_us", "raw_p50_us", "p50_ratio", "rc_p99_us", "raw_p99_us");
    for (const uint32_t bytes : {0u, 4096u, 16384u}) {
        const Result r = PingPong(node, conn, ops, bytes);
        const double rc_p50 = Percentile(r.rc.round_trips_us, 0.5);
        const double raw_p50 = Percentile(r.raw.round_trips_us, 0.5);
        std::printf("%7u %12.0f %12.0f %6.2f %10.2f %10.2f %9.2f %10.2f %10.2f\n", bytes,
                    MessagesPerSecond(r.rc), MessagesPerSecond(r.raw),
                    MessagesPerSecond(r.rc) / MessagesPerSecond(r.raw), rc_p50, raw_p50,
                    rc_p50 / raw_p50, Percentile(r.rc.round_trips_us, 0.99),
                    Percentile(r.raw.round_trips_us, 0.99));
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
