// bench_rdma_rndv: 1 MiB messages by rendezvous over the RC transport between two processes
// beside 1 MiB RDMA READs of the bare provider, in the same run and on one software fabric.
//
//   rndv: this process's worker (the main thread) sends one message of a 44-byte header and
//         1 MiB of data with SendMessage and polls (PollCompletion) until its send callback: the
//         server (this program run again with --serve on device rv1) received the RTS, pulled
//         the data with READs and answered with the ATS; its receive callback gives the message
//         back at once (ReturnMem).
//   read: one signalled 1 MiB RDMA READ between two contexts of this process, waited for.
//   read2: the same between two processes, as rndv runs (RemoteRawPair: the read buffer lies in
//          this program run again with --raw-echo): what the provider alone does when every
//          READ crosses from one process to the other.
// Batches of the three alternate (5 x 200 transfers each, after a warm-up). It prints MiB/s of
// each, the ratios rndv/read and rndv/read2 of MiB/s (target: at least 0.8) and of the p50 of a
// transfer, and the p50 and p99 of each in microseconds.
//
// The two processes and their set-up: ../rdma_common/transport_pair.h.
#include <cstdio>
#include <cstdlib>

#include "../rdma_common/transport_pair.h"
#include "../softverbs/raw_ping_pong.h"

namespace zumet::vorn::network {
namespace {

using rdma_bench::Node;
using softverbs::bench::Batch;
using softverbs::bench::Measure;
using softverbs::bench::Merge;
using softverbs::bench::Percentile;
using softverbs::bench::SoftPair;

constexpr uint32_t kBytes = 1u << 20;
constexpr int kBatches = 5;
constexpr int kTransfers = 200;

// What the worker's callbacks left for the worker's loop (one thread: the callbacks run inside
// its PollCompletion).
bool g_sent = false;      // client: the send callback came
unsigned g_failures = 0;  // sends that completed with an error

void OnSent(unsigned long, void* slot, unsigned int status) {
    rdma_bench::ReturnSlot(slot);
    g_sent = true;
    g_failures += status != 0 ? 1 : 0;
}

void OnReceive(unsigned long, unsigned short, unsigned char, BufVectorT* msgs, int num, void*) {
    for (int i = 0; i < num; ++i) {
        ReturnMem(&msgs[i]);
    }
}

// 4 slots of 1 MiB the peer reads, and 32 MiB of buffer domains the server pulls into.
const rdma_bench::Shape kShape{"bench_rdma_rndv", 47498, 4,       kBytes,
                               32u << 20,         true,  &OnSent, &OnReceive};

struct Result {
    Batch rndv;
    Batch read;
    Batch read2;
};

double MiBPerSecond(const Batch& batch) {
    return batch.seconds > 0 ? batch.round_trips_us.size() * (kBytes / 1048576.0) / batch.seconds
                             : 0;
}

Result Transfers(const rdma_bench::ClientSide& side) {
    Node& node = side.node;
    const unsigned long conn = side.conn;
    const auto rndv_once = [&] {
        g_sent = false;
        if (node.Send(conn, kBytes) != 0) {
            std::fprintf(stderr, "SendMessage failed\n");
            std::exit(1);
        }
        while (!g_sent) {
            node.Poll(&g_sent);
        }
    };
    Measure(kTransfers / 5, rndv_once);  // warm-up
    Result result;
    const auto run_rndv = [&] { Merge(&result.rndv, Measure(kTransfers, rndv_once)); };
    const auto run_read = [&] {
        SoftPair raw(side.ops, "b0", "b1", false, 0);
        Merge(&result.read, Measure(kTransfers, [&] { raw.Read(kBytes); }));
    };
    const auto run_read2 = [&] {
        rdma_bench::RemoteRawPair raw2(side.ops, kShape, side.dir, 0);
        if (!raw2.ok()) {
            std::fprintf(stderr, "cannot start the raw echo process\n");
            std::exit(1);
        }
        Merge(&result.read2, Measure(kTransfers, [&] { raw2.Read(kBytes); }));
    };
    rdma_bench::AlternateBatches(kBatches, {run_rndv, run_read, run_read2});
    return result;
}

int Client(const rdma_bench::ClientSide& side) {
    const Result r = Transfers(side);
    const double rndv = MiBPerSecond(r.rndv);
    const double rndv_p50 = Percentile(r.rndv.round_trips_us, 0.5);
    const double read_p50 = Percentile(r.read.round_trips_us, 0.5);
    const double read2_p50 = Percentile(r.read2.round_trips_us, 0.5);
    std::printf("%8s %11s %11s %11s %6s %6s %9s %9s %9s %6s %6s %9s %9s %9s\n", "bytes",
                "rndv_MiB/s", "read_MiB/s", "read2_MiB/s", "ratio", "ratio2", "rndv_p50",
                "read_p50", "read2_p50", "p50_r", "p50_r2", "rndv_p99", "read_p99", "read2_p99");
    std::printf(
        "%8u %11.0f %11.0f %11.0f %6.2f %6.2f %9.1f %9.1f %9.1f %6.2f %6.2f %9.1f %9.1f %9.1f\n",
        kBytes, rndv, MiBPerSecond(r.read), MiBPerSecond(r.read2), rndv / MiBPerSecond(r.read),
        rndv / MiBPerSecond(r.read2), rndv_p50, read_p50, read2_p50, rndv_p50 / read_p50,
        rndv_p50 / read2_p50, Percentile(r.rndv.round_trips_us, 0.99),
        Percentile(r.read.round_trips_us, 0.99), Percentile(r.read2.round_trips_us, 0.99));
    if (g_failures != 0) {
        std::fprintf(stderr, "%u transfers failed\n", g_failures);
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace zumet::vorn::network

int main(int argc, char** argv) {
    using namespace zumet::vorn::network;
    // The server only takes the messages: its receive callback gives them back.
    return rdma_bench::Main(
        argc, argv, kShape, [](rdma_bench::Node&) {}, &Client);
}
