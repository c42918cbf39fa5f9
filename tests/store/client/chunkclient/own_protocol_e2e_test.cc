// The chunk client over the own protocol end to end: vorn_testcluster in a child process
// (RemoteTestCluster) serves six chunk servers over RPC on 127.0.0.1 and over the own protocol on
// 198.18.0.2; this process starts the chunk client library from the vorn.conf the cluster wrote
// (network layer on 198.18.0.1, kernel TCP) and its test thread drives a ChunkClient, whose reads
// and appends take the own protocol while allocation and maps stay on RPC. Both sides have the
// high-priority domain as well as the normal one, as a client has by default.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cluster/remote_test_cluster.h"
#include "common/buffer/ioslice.h"
#include "common/host_utils.h"
#include "network/thread_init.h"
#include "store/chunk_server.pb.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "test_support.h"

namespace zumet::vorn::store::cc::testing {
namespace {

using testcluster::CallFilter;
using testcluster::RemoteTestCluster;
using testcluster::Road;

// One replicated pool of three and one 4+2 pool, each a single placement group over the six
// servers. Ports apart from the other suites that start clusters in the same namespace.
constexpr char kDescription[] = R"(
master 127.0.0.1:9250 leader
server cs0 127.0.0.1:9350 data=198.18.0.2:9450
server cs1 127.0.0.1:9351 data=198.18.0.2:9451
server cs2 127.0.0.1:9352 data=198.18.0.2:9452
server cs3 127.0.0.1:9353 data=198.18.0.2:9453
server cs4 127.0.0.1:9354 data=198.18.0.2:9454
server cs5 127.0.0.1:9355 data=198.18.0.2:9455
disk 1 cs0
disk 2 cs1
disk 3 cs2
disk 4 cs3
disk 5 cs4
disk 6 cs5
pool 1 replicated 3 pgs=1 chunk_size=4M disks=1,2,3
pool 2 ec 4+2 unit=4K pgs=1 chunk_size=4M disks=1,2,3,4,5,6
)";
constexpr char kDescriptionFile[] = "/tmp/vorn_chunkclient_own_e2e.cluster";
constexpr char kControl[] = "127.0.0.1:9294";
constexpr uint64_t kRepPool = 1;
constexpr uint64_t kEcPool = 2;
const char* const kServers[] = {"cs0", "cs1", "cs2", "cs3", "cs4", "cs5"};

bool VethPresent() {
    for (const char* address : {"198.18.0.1", "198.18.0.2"}) {
        if (common::GetLocalInAddr(common::StrToInAddr(address), 32) == common::kNoLocalAddress) {
            return false;
        }
    }
    return true;
}

// Deterministic bytes; `length` / 64 meta bytes beside them.
std::string Bytes(uint64_t seed, size_t length) {
    std::string bytes(length, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return bytes;
}

common::IOSlice SliceOf(const std::string& bytes) {
    common::IOSlice slice;
    slice.append(bytes);
    return slice;
}

class OwnProtocolEndToEndTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!VethPresent() || !HavePrivateEtcVorn()) {
            return;
        }
        std::ofstream(kDescriptionFile) << kDescription;
        StartCluster();
        ASSERT_NE(s_cluster, nullptr);
        ChunkClientOptions::GetInstance()->use_brpc = false;
        ASSERT_EQ(ChunkClient::GlobalInit(1), 0);
        // Each test makes its clients afresh. A shared connection that the previous client is
        // still closing refuses a new open for a moment (the first requests would fail with
        // -12308 and a later one reopen it), so every client here has connections of its own.
        ChunkClientOptions::GetInstance()->cc_conn_type = "DEDICATED";
        s_started = true;
    }
    static void TearDownTestSuite() {
        if (s_started) {
            // The test thread's handles joined it to the network layer, which stops with
            // GlobalFinit.
            OwnProtocolNetwork::Get()->ThreadLocalClear();
            ChunkClient::GlobalFinit();
        }
        delete s_cluster;
        s_cluster = nullptr;
    }
    void SetUp() override {
        if (!VethPresent() || !HavePrivateEtcVorn()) {
            GTEST_SKIP() << "needs the sandbox (veth pair 198.18.0.1/198.18.0.2, own /etc/vorn)";
        }
        ASSERT_TRUE(s_started);
        client_ = NewClient(false);
        ASSERT_NE(client_, nullptr);
    }
    void TearDown() override {
        client_.reset();
        for (const char* server : kServers) {
            if (s_cluster != nullptr && s_cluster->running()) {
                s_cluster->knobs(server).Clear();
            }
        }
    }

    static void StartCluster() {
        RemoteTestCluster::Options options;
        options.program = VORN_TESTCLUSTER_PROGRAM;
        options.description_file = kDescriptionFile;
        options.conf_dir = "/etc/vorn";  // this process's own (test_support.cc)
        options.control_address = kControl;
        options.extra_args = {"--own_protocol_high_priority"};
        std::string error;
        s_cluster = RemoteTestCluster::Start(options, &error).release();
        EXPECT_NE(s_cluster, nullptr) << error;
    }

    // A started client of this thread: over the own protocol, or over RPC (`use_brpc`).
    static std::unique_ptr<ChunkClient> NewClient(bool use_brpc) {
        auto client =
            use_brpc ? std::make_unique<ChunkClient>(true)
                     : std::make_unique<ChunkClient>(static_cast<int>(network::GetTlsSubQueueId()));
        EXPECT_EQ(client->Init(), 0);
        PoolInfo info;
        EXPECT_EQ(client->OpenPool(kRepPool, &info), 0);
        EXPECT_EQ(client->OpenPool(kEcPool, &info), 0);
        return client;
    }
    static uint64_t NewChunk(ChunkClient* client, uint64_t pool) {
        std::vector<uint64_t> ids;
        EXPECT_EQ(client->AllocChunk(pool, 1, &ids), 0);
        return ids.empty() ? 0 : ids[0];
    }
    static void Append(ChunkClient* client, uint64_t chunk, const std::string& data,
                       uint32_t expected_length) {
        uint32_t length = 0;
        ASSERT_EQ(client->AppendChunk(chunk, SliceOf(data),
                                      SliceOf(std::string(data.size() / 64, 'm')), &length),
                  0);
        EXPECT_EQ(length, expected_length);
    }
    static std::string Read(ChunkClient* client, uint64_t chunk, uint32_t offset, uint32_t length,
                            int* ret) {
        common::IOSlice data;
        common::IOSlice meta;
        *ret = client->ReadChunk(chunk, offset, length, false, &data, &meta);
        return data.to_string();
    }

    static RemoteTestCluster* s_cluster;
    static bool s_started;
    std::unique_ptr<ChunkClient> client_;
};

RemoteTestCluster* OwnProtocolEndToEndTest::s_cluster = nullptr;
bool OwnProtocolEndToEndTest::s_started = false;

TEST_F(OwnProtocolEndToEndTest, AppendsAndReadsAreByteExact) {
    for (const uint64_t pool : {kRepPool, kEcPool}) {
        SCOPED_TRACE(pool);
        const uint64_t chunk = NewChunk(client_.get(), pool);
        // Whole stripes and a partial one (the erasure-coded tail), then more behind them.
        const std::string first = Bytes(pool, 64 * 1024 + 4096);
        const std::string second = Bytes(pool + 10, 256 * 1024);
        Append(client_.get(), chunk, first, static_cast<uint32_t>(first.size()));
        Append(client_.get(), chunk, second, static_cast<uint32_t>(first.size() + second.size()));
        int ret = -1;
        EXPECT_EQ(Read(client_.get(), chunk, 0, static_cast<uint32_t>(first.size() + second.size()),
                       &ret),
                  first + second);
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(Read(client_.get(), chunk, 12345, 4096, &ret),
                  (first + second).substr(12345, 4096));
        EXPECT_EQ(ret, 0);
    }
    // Both roads were taken: the cluster's own-protocol endpoints served the chunk I/O.
    uint64_t own_calls = 0;
    for (const char* server : kServers) {
        own_calls += s_cluster->knobs(server).Received({"DealChunkIORequest", -1, Road::kOwn});
    }
    EXPECT_GT(own_calls, 0u);
}

TEST_F(OwnProtocolEndToEndTest, EitherRoadReadsWhatTheOtherWrote) {
    for (const uint64_t pool : {kRepPool, kEcPool}) {
        SCOPED_TRACE(pool);
        const std::string own_bytes = Bytes(pool + 20, 40 * 1024);
        const uint64_t own_chunk = NewChunk(client_.get(), pool);
        Append(client_.get(), own_chunk, own_bytes, static_cast<uint32_t>(own_bytes.size()));
        client_.reset();

        std::unique_ptr<ChunkClient> rpc = NewClient(true);
        int ret = -1;
        EXPECT_EQ(Read(rpc.get(), own_chunk, 0, static_cast<uint32_t>(own_bytes.size()), &ret),
                  own_bytes);
        EXPECT_EQ(ret, 0);
        const std::string rpc_bytes = Bytes(pool + 30, 40 * 1024);
        const uint64_t rpc_chunk = NewChunk(rpc.get(), pool);
        Append(rpc.get(), rpc_chunk, rpc_bytes, static_cast<uint32_t>(rpc_bytes.size()));
        rpc.reset();

        client_ = NewClient(false);
        EXPECT_EQ(Read(client_.get(), rpc_chunk, 0, static_cast<uint32_t>(rpc_bytes.size()), &ret),
                  rpc_bytes);
        EXPECT_EQ(ret, 0);
    }
}

TEST_F(OwnProtocolEndToEndTest, ErasureCodedReadDecodesAroundAStoppedEndpoint) {
    const uint64_t chunk = NewChunk(client_.get(), kEcPool);
    const std::string bytes = Bytes(40, 128 * 1024);
    Append(client_.get(), chunk, bytes, static_cast<uint32_t>(bytes.size()));
    ASSERT_EQ(s_cluster->StopChunkServer("cs0"), 0);
    int ret = -1;
    const std::string read =
        Read(client_.get(), chunk, 0, static_cast<uint32_t>(bytes.size()), &ret);
    ASSERT_EQ(s_cluster->RestartChunkServer("cs0"), 0);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(read, bytes);
}

TEST_F(OwnProtocolEndToEndTest, DroppedRepliesEndWithConnectFailAfterTheReplyTimeOut) {
    const uint64_t chunk = NewChunk(client_.get(), kRepPool);
    const std::string bytes = Bytes(50, 8192);
    Append(client_.get(), chunk, bytes, static_cast<uint32_t>(bytes.size()));
    for (const char* server : {"cs0", "cs1", "cs2"}) {
        ASSERT_EQ(
            s_cluster->knobs(server).DropNext(1, {"DealChunkIORequest", ::store::READ, Road::kOwn}),
            0);
    }
    const auto start = std::chrono::steady_clock::now();
    int ret = 0;
    const std::string read = Read(client_.get(), chunk, 0, 8192, &ret);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ret, -12308);
    EXPECT_TRUE(read.empty());
    // Each replica in turn waited out the reply time-out (io_conn_timeout_s, 2 s here).
    EXPECT_GE(waited, std::chrono::seconds(2));
    // The connections stay usable: the next read goes through.
    EXPECT_EQ(Read(client_.get(), chunk, 0, 8192, &ret), bytes);
    EXPECT_EQ(ret, 0);
}

struct AppendInFlight {
    AioAppendChunkContext ctx;
    int calls = 0;
    static void Done(AioAppendChunkContext* ctx) {
        static_cast<AppendInFlight*>(ctx->user_arg)->calls += 1;
    }
};

// Requests of every priority complete with the high-priority domains on both sides, and over
// kernel TCP they all travel on the channels of the normal domain: the TCP transports make
// channels in the normal domain only (per-priority channels are RDMA's), so neither the priority
// 5-9 appends nor the reads, which carry no data, reach the endpoint on channel priority 1.
TEST_F(OwnProtocolEndToEndTest, RequestsOfEveryPriorityTravelOnTheNormalTcpChannel) {
    const uint64_t chunk = NewChunk(client_.get(), kRepPool);
    uint32_t length = 0;
    for (const uint32_t priority : {0u, 4u, 5u, 9u, 10u}) {
        SCOPED_TRACE(priority);
        RemoteTestCluster::OwnProtocolCounts before;
        ASSERT_EQ(s_cluster->OwnProtocol(&before), 0);
        const std::string bytes = Bytes(80 + priority, 8192);
        AppendInFlight append;
        append.ctx.chunk_id = chunk;
        append.ctx.data = SliceOf(bytes);
        append.ctx.meta = SliceOf(std::string(bytes.size() / 64, 'm'));
        append.ctx.priority = priority;
        append.ctx.user_arg = &append;
        append.ctx.callback = &AppendInFlight::Done;
        ASSERT_EQ(client_->AioAppendChunk(&append.ctx), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (append.calls == 0 && std::chrono::steady_clock::now() < deadline) {
            client_->ProcessCompletion(16);
        }
        ASSERT_EQ(append.calls, 1);
        EXPECT_EQ(append.ctx.ret, 0);
        length += static_cast<uint32_t>(bytes.size());
        EXPECT_EQ(append.ctx.chunk_length, length);

        RemoteTestCluster::OwnProtocolCounts after;
        ASSERT_EQ(s_cluster->OwnProtocol(&after), 0);
        // One request per replica.
        EXPECT_EQ(after.normal_channel_requests - before.normal_channel_requests, 3u);
        EXPECT_EQ(after.high_channel_requests, before.high_channel_requests);
    }
    RemoteTestCluster::OwnProtocolCounts before;
    ASSERT_EQ(s_cluster->OwnProtocol(&before), 0);
    int ret = -1;
    EXPECT_EQ(Read(client_.get(), chunk, 0, 8192, &ret), Bytes(80, 8192));
    EXPECT_EQ(ret, 0);
    RemoteTestCluster::OwnProtocolCounts after;
    ASSERT_EQ(s_cluster->OwnProtocol(&after), 0);
    EXPECT_EQ(after.normal_channel_requests - before.normal_channel_requests, 1u);
    EXPECT_EQ(after.high_channel_requests, before.high_channel_requests);
}

// Declared last, so it runs last: the cluster dies under appends in flight and a new one takes its
// place.
TEST_F(OwnProtocolEndToEndTest, KilledClusterEndsEveryRequestInFlightAndANewOneServes) {
    std::vector<uint64_t> chunks;
    for (const uint64_t pool : {kRepPool, kEcPool, kRepPool, kEcPool}) {
        chunks.push_back(NewChunk(client_.get(), pool));
    }
    std::vector<AppendInFlight> appends(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        appends[i].ctx.chunk_id = chunks[i];
        appends[i].ctx.data = SliceOf(Bytes(60 + i, 1 << 20));
        appends[i].ctx.meta = SliceOf(std::string((1 << 20) / 64, 'm'));
        appends[i].ctx.user_arg = &appends[i];
        appends[i].ctx.callback = &AppendInFlight::Done;
        ASSERT_EQ(client_->AioAppendChunk(&appends[i].ctx), 0);
    }
    s_cluster->Kill();
    // Every request ends, at the latest by its reply time-out; none hangs. The bound is far
    // beyond that so that a loaded machine does not break it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto all_ended = [&] {
        for (const AppendInFlight& append : appends) {
            if (append.calls == 0) {
                return false;
            }
        }
        return true;
    };
    while (!all_ended() && std::chrono::steady_clock::now() < deadline) {
        client_->ProcessCompletion(16);
    }
    ASSERT_TRUE(all_ended());
    for (const AppendInFlight& append : appends) {
        EXPECT_EQ(append.calls, 1);
    }
    client_.reset();

    delete s_cluster;
    s_cluster = nullptr;
    StartCluster();
    ASSERT_NE(s_cluster, nullptr);
    client_ = NewClient(false);
    const uint64_t chunk = NewChunk(client_.get(), kRepPool);
    const std::string bytes = Bytes(70, 16384);
    Append(client_.get(), chunk, bytes, static_cast<uint32_t>(bytes.size()));
    int ret = -1;
    EXPECT_EQ(Read(client_.get(), chunk, 0, static_cast<uint32_t>(bytes.size()), &ret), bytes);
    EXPECT_EQ(ret, 0);
}

}  // namespace
}  // namespace zumet::vorn::store::cc::testing
