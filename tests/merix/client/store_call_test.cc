// The chunk-store calls over a scripted wrapper (what goes into each request, what comes out, the
// codes, the background flag), the proxy's choice of transport, and the whole store road over
// the proxy against the loopback cluster's chunk master and chunk servers. The test thread plays
// the client thread: it polls the wrapper, then the work queue.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock/log_capture.h"
#include "common/error_code.h"
#include "merix/client/cc_wrapper/chunk_client_proxy.h"
#include "merix/client/client_configs.h"
#include "merix/client/coroutine_env_test.h"
#include "merix/client/coroutines/co_store.h"
#include "merix/client/fake_chunk_client.h"
#include "merix/client/merix_cluster_test.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/own_protocol_network.h"

namespace zumet::vorn::merix::client::testing {
namespace {

using common::coroutine::CoroutineBase;
using store::cc::AioQueryChunkContext;
using store::cc::AioReadChunkContext;
using zumet::vorn::testing::LogCapture;

// Runs store calls on the test thread over a wrapper, polling it as the client thread does.
class StoreRoadTest : public CoroutineEnvTest {
  protected:
    void SetUp() override {
        saved_configs_ = std::make_unique<common::Configs>(configs());
        saved_options_ = *ClientConfigs::GetInstance()->options;
    }
    void TearDown() override {
        configs().CloneConfigsVal(*saved_configs_);
        *ClientConfigs::GetInstance()->options = saved_options_;
    }
    static common::Configs& configs() { return *ClientConfigs::GetInstance()->configs; }

    // Polls the wrapper and the queue until `done` holds.
    bool Poll(ChunkClientWrapper& wrapper, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            wrapper.ProcessCompletion(10);
            queue_->Process(10);
        }
        return true;
    }
    // Runs `call` until it has finished; its result.
    int Run(ChunkClientWrapper& wrapper, std::shared_ptr<CoroutineBase> call) {
        bool finished = false;
        int result = -1;
        EXPECT_EQ(env_.Spawn(std::move(call),
                             [&](CoroutineBase*, int r) {
                                 finished = true;
                                 result = r;
                             }),
                  0);
        EXPECT_TRUE(Poll(wrapper, [&] { return finished; }));
        return result;
    }

    std::unique_ptr<common::Configs> saved_configs_;
    store::cc::ChunkClientOptions saved_options_;
};

class StoreCallTest : public StoreRoadTest {
  protected:
    int Run(std::shared_ptr<CoroutineBase> call) { return StoreRoadTest::Run(*fake_, call); }

    std::shared_ptr<FakeChunkClient> fake_ = std::make_shared<FakeChunkClient>();
};

TEST_F(StoreCallTest, OutputsAreCopiedAfterEveryCompletionButAFailedQuerys) {
    // Open: the whole PoolInfo, the defaults when the client wrote none.
    store::cc::PoolInfo pool;
    pool.pool_name = "stale";
    fake_->open_pool = [](auto* c) { c->ret = -12308; };
    EXPECT_EQ(Run(std::make_shared<CoOpenPool_Store>(fake_, "OpenPool", 3, &pool)), 12308);
    EXPECT_EQ(pool.pool_name, "");
    fake_->open_pool = [](auto* c) { c->info.chunk_size = 1u << 20; };
    EXPECT_EQ(Run(std::make_shared<CoOpenPool_Store>(fake_, "OpenPool", 3, &pool)), 0);
    EXPECT_EQ(pool.chunk_size, 1u << 20);

    // Allocation: ids appended, also behind what the vector held.
    fake_->alloc_chunk = [](auto* c) { c->chunk_ids = {7, 8}; };
    auto alloc = std::make_shared<CoAllocChunk_Store>(fake_, "AllocChunk", 3, 2);
    EXPECT_EQ(Run(alloc), 0);
    EXPECT_EQ(alloc->chunk_ids(), (std::vector<uint64_t>{7, 8}));
    fake_->alloc_chunk = [](auto* c) { c->ret = -12202; };
    auto none = std::make_shared<CoAllocChunk_Store>(fake_, "AllocChunk", 3, 2);
    EXPECT_EQ(Run(none), 12202);
    EXPECT_TRUE(none->chunk_ids().empty());

    // Seal: the length reported, a failed seal's included.
    uint32_t sealed = 0;
    fake_->seal_chunk = [](auto* c) { c->length = 4000; };
    EXPECT_EQ(Run(std::make_shared<CoSealChunk_Store>(fake_, "SealChunk", 9, 4096, &sealed)), 0);
    EXPECT_EQ(sealed, 4000u);
    fake_->seal_chunk = [](auto* c) { c->ret = -12141; };
    EXPECT_EQ(Run(std::make_shared<CoSealChunk_Store>(fake_, "SealChunk", 9, 4096, &sealed)),
              12141);
    EXPECT_EQ(sealed, 4096u);

    // Query: only an answer writes.
    uint32_t length = 77;
    bool is_sealed = true;
    fake_->query_chunk = [](AioQueryChunkContext* c) { c->ret = -12308; };
    EXPECT_EQ(
        Run(std::make_shared<CoQueryChunk_Store>(fake_, "QueryChunk", 9, &length, &is_sealed)),
        12308);
    EXPECT_EQ(length, 77u);
    EXPECT_TRUE(is_sealed);
    fake_->query_chunk = [](AioQueryChunkContext* c) { c->info = {9, 512, false}; };
    EXPECT_EQ(
        Run(std::make_shared<CoQueryChunk_Store>(fake_, "QueryChunk", 9, &length, &is_sealed)), 0);
    EXPECT_EQ(length, 512u);
    EXPECT_FALSE(is_sealed);
    EXPECT_EQ(Run(std::make_shared<CoQueryChunk_Store>(fake_, "QueryChunk", 9, nullptr, nullptr)),
              0);
}

TEST_F(StoreCallTest, AReadCopiesItsDataAndAnAppendSendsACopyOfItsBytes) {
    fake_->read_chunk = [](AioReadChunkContext* c) { c->data.append(std::string(c->length, 'r')); };
    std::vector<char> buf(100, '.');
    uint32_t read = 0;
    EXPECT_EQ(
        Run(std::make_shared<CoReadChunk_Store>(fake_, "ReadChunk", 5, 64, 100, buf.data(), &read)),
        0);
    EXPECT_EQ(read, 100u);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(100, 'r'));
    // No buffer: nothing copied, the count still reported.
    EXPECT_EQ(
        Run(std::make_shared<CoReadChunk_Store>(fake_, "ReadChunk", 5, 0, 30, nullptr, &read)), 0);
    EXPECT_EQ(read, 30u);

    std::string data = "appended bytes";
    auto append = std::make_shared<CoAppendChunk_Store>(
        fake_, "AppendChunk", 5, 4096, static_cast<uint32_t>(data.size()), data.data());
    ASSERT_EQ(env_.Spawn(append), 0);
    queue_->Process(1);  // submitted: the source may go now
    data.assign(data.size(), 'x');
    ASSERT_TRUE(Poll(*fake_, [&] { return append->state() == CoroutineBase::kFinished; }));
    EXPECT_EQ(append->result(), 0);
    const FakeChunkClient::Submitted& sent = fake_->submitted().back();
    EXPECT_EQ(sent.op, "AppendChunk");
    EXPECT_EQ(sent.id, 5u);
    EXPECT_EQ(sent.offset, 4096u);
    EXPECT_EQ(sent.data, "appended bytes");
}

// The caller's buffer is sized by the request: a longer answer must not run past it (the buffer
// is a heap block of exactly that size, so that ASan sees any byte written beyond it).
TEST_F(StoreCallTest, AReadAnsweredWithMoreBytesThanAskedFailsWith12539AndWritesNothing) {
    fake_->read_chunk = [](AioReadChunkContext* c) {
        c->data.append(std::string(c->length + 100, 'r'));
    };
    auto buf = std::make_unique<char[]>(64);
    std::fill_n(buf.get(), 64, '.');
    uint32_t read = 7;
    LogCapture log;
    EXPECT_EQ(
        Run(std::make_shared<CoReadChunk_Store>(fake_, "ReadChunk", 5, 0, 64, buf.get(), &read)),
        error::kMerixClientBadReadLength);
    EXPECT_EQ(std::string(buf.get(), 64), std::string(64, '.'));
    EXPECT_EQ(read, 7u);
    EXPECT_NE(log.Text().find("ReadChunk answered 164 bytes to a read of 64 bytes."),
              std::string::npos)
        << log.Text();

    // A failed read keeps its own code.
    fake_->read_chunk = [](AioReadChunkContext* c) {
        c->data.append(std::string(c->length + 1, 'r'));
        c->ret = -12106;
    };
    EXPECT_EQ(
        Run(std::make_shared<CoReadChunk_Store>(fake_, "ReadChunk", 5, 0, 64, buf.get(), &read)),
        12106);
    EXPECT_EQ(std::string(buf.get(), 64), std::string(64, '.'));
}

TEST_F(StoreCallTest, NegativeCodesComeBackPositiveAndAreLoggedAsTheClientGaveThem) {
    // A failed completion.
    fake_->seal_chunk = [](auto* c) { c->ret = -12308; };
    LogCapture log;
    EXPECT_EQ(Run(std::make_shared<CoSealChunk_Store>(fake_, "SealChunk", 9, 10, nullptr)), 12308);
    EXPECT_NE(log.Text().find("Submit 'SealChunk' request to ChunkClient. (args: chunk_id=9, "
                              "length=10)"),
              std::string::npos)
        << log.Text();
    EXPECT_NE(log.Text().find("Failed to call ChunkClient interface 'SealChunk' with "
                              "r=-12308.(args: chunk_id=9, length=10)"),
              std::string::npos)
        << log.Text();

    // A refused submission: no completion, no resumption, nothing keeps the call.
    fake_->RefuseNext(-12310);
    auto refused =
        std::make_shared<CoReadChunk_Store>(fake_, "ReadChunk", 5, 8, 16, nullptr, nullptr);
    std::weak_ptr<CoroutineBase> watch = refused;
    LogCapture refusal;
    EXPECT_EQ(Run(std::move(refused)), 12310);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(fake_->pending(), 0u);
    EXPECT_NE(refusal.Text().find("Failed to submit 'ReadChunk' request to ChunkClient with "
                                  "r=-12310.(args: chunk_id=5, length=16, ofs=8)"),
              std::string::npos)
        << refusal.Text();
}

TEST_F(StoreCallTest, ReadsAndAppendsCarryTheBackgroundFlagWhenTheOptionSaysSo) {
    const char data[] = "x";
    for (bool background : {true, false}) {
        SCOPED_TRACE(background);
        configs().mrx_client_use_backgroud_io = background;
        EXPECT_EQ(
            Run(std::make_shared<CoReadChunk_Store>(fake_, "ReadChunk", 5, 0, 1, nullptr, nullptr)),
            0);
        EXPECT_EQ(fake_->submitted().back().io_flag, background ? 0x10u : 0u);
        EXPECT_EQ(Run(std::make_shared<CoAppendChunk_Store>(fake_, "AppendChunk", 5, 0, 1, data)),
                  0);
        EXPECT_EQ(fake_->submitted().back().io_flag, background ? 0x10u : 0u);
    }
}

// The completion only posts the resumption: the call continues in a later pass of the queue.
TEST_F(StoreCallTest, TheCompletionResumesTheCallThroughTheQueue) {
    uint32_t length = 0;
    fake_->query_chunk = [](AioQueryChunkContext* c) { c->info.length = 3; };
    auto query = std::make_shared<CoQueryChunk_Store>(fake_, "QueryChunk", 1, &length, nullptr);
    ASSERT_EQ(env_.Spawn(query), 0);
    queue_->Process(1);
    EXPECT_EQ(query->state(), CoroutineBase::kSuspended);
    fake_->ProcessCompletion(10);
    EXPECT_EQ(query->state(), CoroutineBase::kSuspended);
    EXPECT_EQ(length, 0u);
    queue_->Process(1);
    EXPECT_EQ(query->state(), CoroutineBase::kFinished);
    EXPECT_EQ(length, 3u);
}

// --- The proxy ---

TEST_F(StoreRoadTest, TheProxyTakesRpcUnlessTheOptionsAskForTheOwnProtocol) {
    std::unique_ptr<testcluster::TestCluster> cluster = StartMerixCluster();
    ASSERT_NE(cluster, nullptr);
    store::cc::ChunkClientOptions& options = *ClientConfigs::GetInstance()->options;
    options.cm_addr_list = cluster->master_addresses();
    options.use_brpc = true;  // as vorn_fc sets it

    auto proxy = std::unique_ptr<ChunkClientWrapper>(ChunkClientWrapper::CreateInstance());
    auto* as_proxy = dynamic_cast<ChunkClientProxy*>(proxy.get());
    ASSERT_NE(as_proxy, nullptr);
    EXPECT_EQ(as_proxy->chunk_client(), nullptr);

    options.merixclient_use_rdma = false;
    LogCapture brpc;
    EXPECT_EQ(proxy->Init(), 0);
    EXPECT_NE(brpc.Text().find("merixclient use brpc"), std::string::npos) << brpc.Text();
    const store::cc::ChunkClient* first = as_proxy->chunk_client();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->impl()->use_brpc());

    // The own protocol on this thread's sub-queue; the options' use_brpc still sends it over RPC.
    options.merixclient_use_rdma = true;
    const uint32_t sub_queue = store::cc::OwnProtocolNetwork::Get()->GetTlsSubQueueId();
    LogCapture rdma;
    EXPECT_EQ(proxy->Init(), 0);
    EXPECT_NE(rdma.Text().find("merixclient use rdma, sub_queue_id=" + std::to_string(sub_queue)),
              std::string::npos)
        << rdma.Text();
    EXPECT_NE(as_proxy->chunk_client(), first);
    EXPECT_EQ(as_proxy->chunk_client()->impl()->local_sub_queue(), sub_queue);
    EXPECT_TRUE(as_proxy->chunk_client()->impl()->use_brpc());

    // Without use_brpc the own protocol needs the network layer, which this build lacks.
    options.use_brpc = false;
    EXPECT_EQ(proxy->Init(), -error::kChunkClientConnectFail);
    EXPECT_NE(as_proxy->chunk_client(), nullptr);  // a failed handle stays
}

TEST(ChunkClientWrapperTest, TheWrappersOwnInitIsNotSupported) {
    FakeChunkClient fake;
    EXPECT_EQ(fake.ChunkClientWrapper::Init(), error::kMdsOpIsNotSupportIlleagalParameter);
    delete ChunkClientWrapper::CreateInstance();  // never initialised: frees nothing but itself
}

// A configuration file that the chunk client's reader refuses makes it throw; the wrapper's
// start-up reports it as a code. In a child process, so that the process-wide options stay.
TEST(ChunkClientWrapperDeathTest, ARefusedConfigurationFileIsACodeNotAnException) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the runtime's threads are running
    const std::string path = common::Configs("chunkclient").config_file;
    EXPECT_EXIT(
        {
            std::ofstream(path, std::ios::trunc) << "[chunkclient\ncm_addr_list = x\n";
            const int r = ChunkClientWrapper::GlobalInit(1);
            std::remove(path.c_str());
            _exit(r == error::kReadConfigFailed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// --- The whole store road: proxy, chunk client over RPC, the cluster's chunk fakes ---

TEST_F(StoreRoadTest, StoreCallsOverTheProxyReachTheClustersChunkServers) {
    std::unique_ptr<testcluster::TestCluster> cluster = StartMerixCluster();
    ASSERT_NE(cluster, nullptr);
    store::cc::ChunkClientOptions& options = *ClientConfigs::GetInstance()->options;
    options.cm_addr_list = cluster->master_addresses();
    options.use_brpc = true;
    options.merixclient_use_rdma = false;
    options.cm_rpc_timeout_ms = 5000;
    options.cs_rpc_timeout_ms = 2000;
    std::shared_ptr<ChunkClientWrapper> proxy(ChunkClientWrapper::CreateInstance());
    ASSERT_EQ(proxy->Init(), 0);

    store::cc::PoolInfo pool;
    ASSERT_EQ(
        Run(*proxy, std::make_shared<CoOpenPool_Store>(proxy, "OpenPool", kReplicatedPool, &pool)),
        0);
    EXPECT_EQ(pool.chunk_size, 1u << 20);
    auto alloc = std::make_shared<CoAllocChunk_Store>(proxy, "AllocChunk", kReplicatedPool, 2);
    ASSERT_EQ(Run(*proxy, alloc), 0);
    ASSERT_EQ(alloc->chunk_ids().size(), 2u);
    const uint64_t chunk = alloc->chunk_ids()[0];

    const std::string data(4096, 'd');
    EXPECT_EQ(Run(*proxy, std::make_shared<CoAppendChunk_Store>(proxy, "AppendChunk", chunk, 0,
                                                                4096, data.data())),
              0);
    // Not where the chunk ends: the client refuses it (-12305).
    EXPECT_EQ(Run(*proxy, std::make_shared<CoAppendChunk_Store>(proxy, "AppendChunk", chunk, 0,
                                                                4096, data.data())),
              error::kChunkClientWrongParameters);

    std::vector<char> buf(4096);
    uint32_t read = 0;
    EXPECT_EQ(Run(*proxy, std::make_shared<CoReadChunk_Store>(proxy, "ReadChunk", chunk, 0, 4096,
                                                              buf.data(), &read)),
              0);
    EXPECT_EQ(read, 4096u);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), data);

    uint32_t length = 0;
    bool is_sealed = true;
    EXPECT_EQ(Run(*proxy, std::make_shared<CoQueryChunk_Store>(proxy, "QueryChunk", chunk, &length,
                                                               &is_sealed)),
              0);
    EXPECT_EQ(length, 4096u);
    EXPECT_FALSE(is_sealed);
    uint32_t sealed = 0;
    EXPECT_EQ(
        Run(*proxy, std::make_shared<CoSealChunk_Store>(proxy, "SealChunk", chunk, 4096, &sealed)),
        0);
    EXPECT_EQ(sealed, 4096u);
    EXPECT_EQ(Run(*proxy, std::make_shared<CoQueryChunk_Store>(proxy, "QueryChunk", chunk, &length,
                                                               &is_sealed)),
              0);
    EXPECT_TRUE(is_sealed);
}

}  // namespace
}  // namespace zumet::vorn::merix::client::testing
