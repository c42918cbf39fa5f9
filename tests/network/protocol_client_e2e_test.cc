// The protocol client end to end: vorn_testcluster in a process of its own (RemoteTestCluster)
// serves two chunk servers over RPC and over the own protocol on 198.18.0.2; this process starts
// the network layer on 198.18.0.1 with the settings the cluster wrote into vorn.conf, and its one
// I/O thread (the test thread) sends chunk I/O messages through a ProtocolClient and polls for
// their outcomes, which a dispatcher of reply type 6 records.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_test_helpers.h"
#include "cluster/own_protocol_endpoint_client.h"
#include "cluster/remote_test_cluster.h"
#include "common/buffer/ioslice.h"
#include "network/protocol/dispatcher.h"
#include "network/protocol/protocol_client.h"
#include "network/thread_init.h"
#include "store/common/chunk_io_message.h"

namespace zumet::vorn::network {
namespace {

using testcluster::AppendBody;
using testcluster::CallFilter;
using testcluster::Corruption;
using testcluster::OwnProtocolClientProcess;
using testcluster::Pattern;
using testcluster::ReadBody;
using testcluster::RemoteTestCluster;
using testcluster::Road;
using testcluster::VethPresent;
using Clock = std::chrono::steady_clock;

// cs0 holds disks 1 and 2 (endpoint workers 0 and 1), cs1 disks 3 and 4. Ports apart from the
// cluster's own end-to-end suite, which may run at the same time in the same namespace.
constexpr char kDescription[] = R"(
master 127.0.0.1:9230 leader
server cs0 127.0.0.1:9320 data=198.18.0.2:9420
server cs1 127.0.0.1:9321 data=198.18.0.2:9421
disk 1,2 cs0
disk 3,4 cs1
pool 1 replicated 2 pgs=1 chunk_size=1M disks=1,3
pool 2 replicated 2 pgs=1 chunk_size=1M disks=2,4
)";
constexpr char kControl[] = "127.0.0.1:9292";
constexpr char kCs0Rpc[] = "127.0.0.1:9320";
constexpr char kCs0Data[] = "198.18.0.2:9420";
constexpr uint16_t kWorker = testcluster::kOwnProtocolClientWorker;  // the only I/O thread
// Every request ends within the reply time-out (2 s in the cluster's vorn.conf); waits are far
// longer so that a loaded machine does not break them.
constexpr auto kOutcomeWait = std::chrono::seconds(30);

// What the dispatcher saw of one request.
struct Outcome {
    int calls = 0;  // dispatcher calls for this request: exactly one expected
    int err = 0;    // the controller's code, else the reply record's check (as the chunk client)
    int32_t result = 0;  // the server's result_ when the reply parsed
    uint32_t data_length = 0;
    uint32_t meta_length = 0;
    std::string payload;
};

class OutcomeDispatcher : public Dispatcher {
  public:
    bool MsgCanDispatch(int type) override { return type == kChunkIOReply; }
    void MsgDispatch(Controller* cntl, const iovec* response, void* ctx) override {
        auto* out = static_cast<Outcome*>(ctx);
        out->calls += 1;
        out->err = cntl->error_code;
        out->payload = cntl->ResponseAttachment().to_string();
        if (out->err != 0) {
            return;
        }
        // The protocol client checked the message; the reply record is the upper layer's.
        ChunkIOReply* reply = nullptr;
        out->err = ParseChunkIOReply(response->iov_base, response->iov_len, &reply);
        if (out->err == 0) {
            out->result = reply->result_;
            out->data_length = reply->data_length_;
            out->meta_length = reply->meta_length_;
        }
    }
};

void Poll() {
    PollCompletion(kWorker, QX_SERVICE_CLIENT, QX_CHANNEL_PRIORITY_NORMAL, 64);
}

// The vorn_testcluster this suite started: its process id, for pausing it.
pid_t ClusterPid() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid;
        std::string comm;
        std::string state;
        pid_t ppid = 0;
        if (stat >> pid >> comm >> state >> ppid && ppid == getpid() &&
            comm.starts_with("(vorn_testclus")) {
            return static_cast<pid_t>(std::stol(pid));
        }
    }
    return -1;
}

class ProtocolClientEndToEndTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!VethPresent()) {
            return;
        }
        RemoteTestCluster::Options options;
        options.program = VORN_TESTCLUSTER_PROGRAM;
        options.description_file = "/tmp/vorn_protocol_client_e2e.cluster";
        options.conf_dir = "/tmp/vorn_protocol_client_e2e_conf";
        options.control_address = kControl;
        s_process = new OwnProtocolClientProcess;
        std::string error;
        ASSERT_TRUE(s_process->Start(kDescription, options, &error)) << error;
        s_cluster = s_process->cluster();
        DispatcherQueue::GetDispatcherQueue().AddDispatch(new OutcomeDispatcher());
    }
    static void TearDownTestSuite() {
        delete s_process;
        s_process = nullptr;
        s_cluster = nullptr;
    }
    void SetUp() override {
        if (!VethPresent()) {
            GTEST_SKIP() << "no veth pair 198.18.0.1/198.18.0.2 here (run in the sandbox)";
        }
        ASSERT_TRUE(s_process->network_started());
        ASSERT_TRUE(s_cluster->running());
        client_ = std::make_unique<ProtocolClient>(kWorker);
        IoChannelOption option{"DEDICATED", s_process->transport_type(), ""};
        ASSERT_EQ(client_->Open(kCs0Data, option).Code(), 0);
    }
    void TearDown() override {
        client_.reset();
        // Sends the transport still holds come back through completions while the thread polls.
        const auto until = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < until) {
            Poll();
        }
        if (s_cluster != nullptr && s_cluster->running()) {
            s_cluster->knobs("cs0").Clear();
        }
    }

    // Sends a request to endpoint worker `peer`; the outcome lands in *out.
    int Submit(const ChunkIORequestBody& body, const std::string& payload, uint16_t peer,
               Outcome* out) {
        ChunkIORequestMsg msg;
        BuildChunkIORequest(body, 3, &msg);
        common::IOSlice data;
        if (!payload.empty()) {
            data.append(payload);
        }
        return client_->Send(QX_CHANNEL_PRIORITY_NORMAL, peer, iovec{&msg, sizeof(msg)}, data, out)
            .Code();
    }
    // Polls until every outcome came; false when one did not within kOutcomeWait.
    static bool Wait(const std::vector<Outcome>& outcomes) {
        const auto until = Clock::now() + kOutcomeWait;
        auto all_done = [&] {
            for (const Outcome& out : outcomes) {
                if (out.calls == 0) {
                    return false;
                }
            }
            return true;
        };
        while (!all_done() && Clock::now() < until) {
            Poll();
        }
        return all_done();
    }
    Outcome Call(const ChunkIORequestBody& body, const std::string& payload, uint16_t peer = 0) {
        std::vector<Outcome> out(1);
        EXPECT_EQ(Submit(body, payload, peer, &out[0]), 0);
        EXPECT_TRUE(Wait(out)) << "no outcome";
        EXPECT_EQ(out[0].calls, 1);
        return out[0];
    }

    static inline OwnProtocolClientProcess* s_process = nullptr;
    static inline RemoteTestCluster* s_cluster = nullptr;
    std::unique_ptr<ProtocolClient> client_;
};

// Appended and read over 198.18.0.1 -> 198.18.0.2 by this thread; what either road wrote, the
// other reads byte for byte, on both workers of the endpoint.
TEST_F(ProtocolClientEndToEndTest, EitherRoadReadsWhatTheOtherWroteByteExact) {
    struct Disk {
        uint64_t chunk;
        uint32_t vdisk;
        uint16_t worker;
    };
    for (const Disk& disk :
         {Disk{(uint64_t{1} << 56) | 21, 1, 0}, Disk{(uint64_t{2} << 56) | 21, 2, 1}}) {
        const std::string first = Pattern(disk.chunk, 8192);
        const std::string first_meta = Pattern(disk.chunk + 1, 128);
        testcluster::ServerConnection rpc_road(kCs0Rpc);
        ::store::ChunkIOResponse response;
        ASSERT_EQ(
            rpc_road.Call(testcluster::AppendRequest(disk.chunk, disk.vdisk, 0, 8192, 128, 8192),
                          first + first_meta, &response),
            0);
        ASSERT_EQ(response.r(), 0);

        const Outcome read = Call(ReadBody(disk.chunk, disk.vdisk, 0, 8192, 128), {}, disk.worker);
        EXPECT_EQ(read.err, 0);
        EXPECT_EQ(read.result, 0);
        EXPECT_EQ(read.data_length, 8192u);
        EXPECT_EQ(read.meta_length, 128u);
        EXPECT_TRUE(read.payload == first + first_meta) << "own read of the RPC write differs";

        const std::string second = Pattern(disk.chunk + 2, 1 << 16);
        const std::string second_meta = Pattern(disk.chunk + 3, 1 << 10);
        const Outcome append = Call(AppendBody(disk.chunk, disk.vdisk, 8192, 1 << 16, 1 << 10),
                                    second + second_meta, disk.worker);
        EXPECT_EQ(append.err, 0);
        EXPECT_EQ(append.result, 0);
        std::string rpc_bytes;
        ASSERT_EQ(rpc_road.Call(testcluster::ReadRequest(disk.chunk, disk.vdisk, 0,
                                                         8192 + (1 << 16), 128 + 1024),
                                {}, &response, &rpc_bytes),
                  0);
        ASSERT_EQ(response.r(), 0);
        EXPECT_TRUE(rpc_bytes == first + second + first_meta + second_meta)
            << "RPC read of the own write differs";
    }
    EXPECT_EQ(client_->counters().send_success, 4u);
    EXPECT_EQ(client_->counters().receive_reply_num, 4u);
    EXPECT_EQ(client_->in_flight(), 0u);
}

// Every knob and reply corruption of the own road, as the protocol client reports it.
TEST_F(ProtocolClientEndToEndTest, KnobsAndCorruptionsGiveTheirCodes) {
    const uint64_t chunk = (uint64_t{1} << 56) | 23;
    const std::string data = Pattern(chunk, 4096);
    ASSERT_EQ(Call(AppendBody(chunk, 1, 0, 4096), data).result, 0);
    const CallFilter own_reads{"DealChunkIORequest", ::store::READ, Road::kOwn};
    RemoteTestCluster::Knobs knobs = s_cluster->knobs("cs0");

    struct Case {
        Corruption corruption;
        int code;
    };
    const Case cases[] = {
        {Corruption::kBadHeadCrc, -11824},   {Corruption::kBadDataCrc, -11837},
        {Corruption::kWrongSeq, -11824},     {Corruption::kRet1, -11840},
        {Corruption::kRet2, -11801},         {Corruption::kRet3, -11836},
        {Corruption::kRet4, -11834},         {Corruption::kHeaderPart79, -11827},
        {Corruption::kHeaderPart81, -11827},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.corruption));
        ASSERT_EQ(knobs.CorruptNext(1, c.corruption, own_reads), 0);
        EXPECT_EQ(Call(ReadBody(chunk, 1, 0, 4096), {}).err, c.code);
    }

    ASSERT_EQ(knobs.FailNext(1, 12104, own_reads), 0);
    const Outcome failed = Call(ReadBody(chunk, 1, 0, 4096), {});
    EXPECT_EQ(failed.err, 0);
    EXPECT_EQ(failed.result, 12104);
    EXPECT_TRUE(failed.payload.empty());

    ASSERT_EQ(knobs.DropNext(1, own_reads), 0);
    EXPECT_EQ(Call(ReadBody(chunk, 1, 0, 4096), {}).err, -11824);

    ASSERT_EQ(knobs.SetDelay(std::chrono::milliseconds(200), own_reads), 0);
    const Outcome delayed = Call(ReadBody(chunk, 1, 0, 4096), {});
    EXPECT_EQ(delayed.err, 0);
    EXPECT_TRUE(delayed.payload == data);
    ASSERT_EQ(knobs.SetDelay(std::chrono::milliseconds(0), own_reads), 0);

    // Nothing answered late reaches the caller twice.
    EXPECT_EQ(client_->in_flight(), 0u);
}

// A connection closed under requests in flight: each of them ends once, and the client's next
// requests go out again once the transport has connected again.
TEST_F(ProtocolClientEndToEndTest, ClosedConnectionCompletesThePendingAndReconnects) {
    const uint64_t chunk = (uint64_t{2} << 56) | 25;
    const std::string data = Pattern(chunk, 4096);
    ASSERT_EQ(Call(AppendBody(chunk, 2, 0, 4096), data, 1).result, 0);
    ASSERT_EQ(s_cluster->knobs("cs0").CloseConnectionOnNext(
                  1, {"DealChunkIORequest", ::store::READ, Road::kOwn}),
              0);
    std::vector<Outcome> pending(8);
    for (Outcome& out : pending) {
        ASSERT_EQ(Submit(ReadBody(chunk, 2, 0, 4096), {}, 1, &out), 0);
    }
    ASSERT_TRUE(Wait(pending));
    int answered = 0;
    for (const Outcome& out : pending) {
        EXPECT_EQ(out.calls, 1);
        answered += out.err == 0 ? 1 : 0;
    }
    EXPECT_LT(answered, 8) << "the request that closed the connection was answered";

    const auto until = Clock::now() + kOutcomeWait;
    Outcome again;
    do {
        again = Call(ReadBody(chunk, 2, 0, 4096), {}, 1);
    } while (again.err != 0 && Clock::now() < until);
    EXPECT_EQ(again.err, 0);
    EXPECT_TRUE(again.payload == data);
    EXPECT_EQ(client_->status(), 0u);
}

// The cluster stops reading for a while: the connection's queue fills, the client resends what
// the transport refuses, and every request completes once the cluster reads again.
TEST_F(ProtocolClientEndToEndTest, PausedReaderFillsTheQueueAndEveryRequestCompletes) {
    const pid_t cluster = ClusterPid();
    ASSERT_GT(cluster, 0);
    constexpr int kAppends = 48;
    constexpr uint32_t kLength = 256 << 10;
    // The connection is up before the cluster stops: what is measured against the reply
    // time-out is a full queue, not a connection that a stopped peer holds in its set-up (whose
    // resend back-off alone could reach the time-out on a loaded machine).
    const uint64_t first = (uint64_t{1} << 56) | 999;
    ASSERT_EQ(Call(AppendBody(first, 1, 0, 4096), Pattern(first, 4096)).result, 0);
    ASSERT_EQ(kill(cluster, SIGSTOP), 0);
    std::vector<Outcome> outcomes(kAppends);
    for (int i = 0; i < kAppends; ++i) {
        const uint64_t chunk = (uint64_t{1} << 56) | (1000 + i);
        ASSERT_EQ(
            Submit(AppendBody(chunk, 1, 0, kLength), Pattern(chunk, kLength), 0, &outcomes[i]), 0);
    }
    const auto resume_at = Clock::now() + std::chrono::milliseconds(400);
    while (Clock::now() < resume_at) {
        Poll();
    }
    ASSERT_EQ(kill(cluster, SIGCONT), 0);
    ASSERT_TRUE(Wait(outcomes));
    for (const Outcome& out : outcomes) {
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.err, 0);
        EXPECT_EQ(out.result, 0);
    }
    EXPECT_GT(client_->counters().send_retry, 0u) << "the queue never filled";
}

// The cluster process dies with requests in flight: each ends once, within the reply time-out.
// Runs last: the cluster is gone afterwards.
TEST_F(ProtocolClientEndToEndTest, KilledClusterEndsEverythingInFlight) {
    const uint64_t chunk = (uint64_t{1} << 56) | 27;
    ASSERT_EQ(Call(AppendBody(chunk, 1, 0, 4096), Pattern(chunk, 4096)).result, 0);
    ASSERT_EQ(s_cluster->knobs("cs0").SetDelay(std::chrono::seconds(60),
                                               {"DealChunkIORequest", ::store::READ, Road::kOwn}),
              0);
    std::vector<Outcome> pending(16);
    for (Outcome& out : pending) {
        ASSERT_EQ(Submit(ReadBody(chunk, 1, 0, 4096), {}, 0, &out), 0);
    }
    s_cluster->Kill();
    ASSERT_TRUE(Wait(pending));
    for (const Outcome& out : pending) {
        EXPECT_EQ(out.calls, 1);
        EXPECT_NE(out.err, 0);
    }
    EXPECT_EQ(client_->in_flight(), 0u);
}

}  // namespace
}  // namespace zumet::vorn::network
