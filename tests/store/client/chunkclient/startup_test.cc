// Process start-up of the chunk client: the options record from "global" and "chunkclient", the
// RPC road and the own-protocol road, and the failure codes of start-up and of a handle's Init.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store/client/chunkclient/libchunkclient.h"
#include "test_support.h"

namespace zumet::vorn::store::cc {
namespace {

using testing::HavePrivateEtcVorn;
using testing::RecordingNetwork;
using testing::WriteVornConf;

// The options record is one object for the whole process, so it is reset before and after each
// test to keep settings from leaking into the next one. Removing vorn.conf lets a test that writes
// no file see the option table's defaults. The check for a private directory comes first because
// the tests overwrite and delete the file.
class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HavePrivateEtcVorn()) {
            GTEST_SKIP() << "no private /etc/vorn (run the tests in scripts/sandbox.sh)";
        }
        ResetOptions();
        ::unlink("/etc/vorn/vorn.conf");
    }
    void TearDown() override { ResetOptions(); }

    // Assigns a fresh record over the singleton rather than replacing the object, so its address
    // stays the same. This also puts use_brpc back to false, which selects the own-protocol road.
    static void ResetOptions() { *ChunkClientOptions::GetInstance() = ChunkClientOptions{}; }
    static ChunkClientOptions& Options() { return *ChunkClientOptions::GetInstance(); }
};

// The same text goes into both address keys, so each case checks both lists. Entries are cut at
// commas only: in the last case the blank after the comma stays part of the second address.
TEST_F(StartupTest, AddressListsAreSplitAtCommasWithoutEmptyEntries) {
    const struct {
        std::string value;
        std::vector<std::string> expected;
    } cases[] = {
        {"10.0.0.1:9210,,10.0.0.2:9210,", {"10.0.0.1:9210", "10.0.0.2:9210"}},
        {"", {}},
        {",,,", {}},
        {",10.0.0.1:9210", {"10.0.0.1:9210"}},
        {"10.0.0.1:9210, 10.0.0.2:9210", {"10.0.0.1:9210", " 10.0.0.2:9210"}},
    };
    for (const auto& c : cases) {
        ResetOptions();
        // The reset has just cleared the road choice, so it must be made again before each
        // GlobalInit. On the own-protocol road start-up would return -1 here, since the test
        // installs no network layer.
        ChunkClientSetUseBrpc();
        WriteVornConf("[global]\ncm_addr_list = " + c.value + "\nfm_addr_list = " + c.value + "\n");
        ASSERT_EQ(ChunkClient::GlobalInit(1), 0) << c.value;
        EXPECT_EQ(Options().cm_addr_list, c.expected) << c.value;
        EXPECT_EQ(Options().fm_addr_list, c.expected) << c.value;
    }
}

TEST_F(StartupTest, ConfigurationValuesReplaceTheBuiltInDefaults) {
    // No file: every field written by start-up takes the option table's default.
    ChunkClientSetUseBrpc();
    // The argument 1 is the worker count. It reaches the network options on the own-protocol road,
    // not the fields checked below.
    ASSERT_EQ(ChunkClient::GlobalInit(1), 0);
    EXPECT_EQ(Options().cm_addr_list, std::vector<std::string>{"127.0.0.1:9210"});
    EXPECT_EQ(Options().fm_addr_list, std::vector<std::string>{"127.0.0.1:9399"});
    EXPECT_EQ(Options().cm_rpc_timeout_ms, 10000);
    EXPECT_EQ(Options().cs_rpc_timeout_ms, 5000);
    EXPECT_EQ(Options().cc_conn_type, "SHARED");
    EXPECT_EQ(Options().cc_channel_transport_type, "rdma");
    EXPECT_EQ(Options().rdma_transport_mode, "XRC");
    EXPECT_TRUE(Options().merixclient_use_rdma);
    EXPECT_EQ(Options().cc_chunk_not_append_timeout, 86400000u);
    EXPECT_EQ(Options().cc_max_sparse_io_cnt, 256u);
    EXPECT_EQ(Options().cc_max_sparse_io_size, 2097152u);
    EXPECT_EQ(Options().cma_seal_txn_timeout_ms, 3000u);
    EXPECT_TRUE(Options().use_brpc);

    // [global] alone sets the "chunkclient" fields too; [chunkclient] overrides it; the sparse
    // limits keep the low 32 bits.
    ResetOptions();
    // Both sections set cm_rpc_timeout_ms, so 1234 from [chunkclient] must win over 1, while
    // cs_rpc_timeout_ms appears in [global] alone and its 777 must come through.
    ChunkClientSetUseBrpc();
    WriteVornConf(
        "[global]\ncm_addr_list = 10.0.0.9:1\ncs_rpc_timeout_ms = 777\ncm_rpc_timeout_ms = 1\n"
        "cc_conn_type = DEDICATED\ncc_max_sparse_io_cnt = 4294967297\n"
        "cc_chunk_not_append_timeout = 5\ncc_fc_use_rdma = false\n"
        "[chunkclient]\ncm_rpc_timeout_ms = 1234\ncma_seal_txn_timeout_ms = 42\n");
    ASSERT_EQ(ChunkClient::GlobalInit(1), 0);
    EXPECT_EQ(Options().cm_addr_list, std::vector<std::string>{"10.0.0.9:1"});
    EXPECT_EQ(Options().cs_rpc_timeout_ms, 777);
    EXPECT_EQ(Options().cm_rpc_timeout_ms, 1234);
    EXPECT_EQ(Options().cc_conn_type, "DEDICATED");
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1.
    EXPECT_EQ(Options().cc_max_sparse_io_cnt, 1u);
    EXPECT_EQ(Options().cc_chunk_not_append_timeout, 5u);
    // The key and the field have different names: cc_fc_use_rdma in the file sets
    // merixclient_use_rdma in the record.
    EXPECT_FALSE(Options().merixclient_use_rdma);
    EXPECT_EQ(Options().cma_seal_txn_timeout_ms, 42u);
}

TEST_F(StartupTest, RpcRoadMakesNoNetworkCall) {
    // Installed although this road should not touch it, so that a stray call is counted and shows
    // up in the checks at the end.
    RecordingNetwork network;
    std::unique_ptr<testcluster::TestCluster> cluster = testing::StartCluster();
    ASSERT_NE(cluster, nullptr);
    std::string masters;
    for (const std::string& address : cluster->master_addresses()) {
        // This leaves a comma after the last address, which the splitting drops as an empty entry.
        masters += address + ",";
    }
    WriteVornConf("[global]\ncm_addr_list = " + masters + "\ncm_rpc_timeout_ms = 2000\n");
    ChunkClientSetUseBrpc();
    ASSERT_EQ(ChunkClient::GlobalInit(4), 0);
    EXPECT_FALSE(Options().high_priority_channel_enabled);
    {
        // The inner block ends the handle's life before GlobalFinit takes the process-wide state
        // down.
        ChunkClient client;
        ASSERT_EQ(client.Init(), 0);
        PoolInfo info;
        EXPECT_EQ(client.OpenPool(1, &info), 0);
        // Polls with a budget and without one; neither may reach the network layer, so
        // network.polls must stay empty.
        client.ProcessCompletion(16);
        client.ProcessCompletion(0);
    }
    ChunkClient::GlobalFinit();
    EXPECT_EQ(network.global_inits, 0);
    EXPECT_EQ(network.thread_inits, 0);
    EXPECT_EQ(network.dispatchers_added, 0);
    EXPECT_TRUE(network.polls.empty());
    EXPECT_TRUE(network.shutdown.empty());
    EXPECT_FALSE(Options().use_brpc);  // the record is back at its built-in defaults
}

// Follows the [chunkclient] values through GlobalInit into the options that the network layer
// receives. With the high-priority channel on, two domains are asked for, the additional one
// first. The normal domain carries the configured depth 4095, the additional one 2047, which is
// 4095 / 2 rounded down.
TEST_F(StartupTest, OwnProtocolRoadBuildsTheNetworkOptionsAndDomains) {
    const struct {
        const char* high_priority;
        std::vector<NetDomainOption> domains;
    } cases[] = {
        {"true", {{1, 1, 0, 2047}, {1, 0, 0, 4095}}},
        {"false", {{1, 0, 0, 4095}}},
    };
    for (const auto& c : cases) {
        ResetOptions();
        // Made anew in each round, so its counters start at zero, and its destructor puts the
        // previous network layer back before the next round.
        RecordingNetwork network;
        WriteVornConf(std::string("[chunkclient]\nenable_high_priority_channel = ") +
                      c.high_priority +
                      "\ncc_fc_io_depth = 4095\ndata_network_addr = 198.18.0.1\n"
                      "rdma_transport_mode = RC\nmax_send_sge = 3\nmax_rndv_sge = 4\n"
                      "io_conn_timeout_s = 9\ncc_rc_mem = 1048576\n");
        ASSERT_EQ(ChunkClient::GlobalInit(6), 0) << c.high_priority;
        EXPECT_EQ(network.global_inits, 1);
        EXPECT_EQ(network.dispatchers_added, 1);
        const NetStartOptions& net = network.last_options;
        EXPECT_EQ(net.domains, c.domains) << c.high_priority;
        // The recorded flag must agree with the domains asked for: two domains when the channel is
        // on, one when it is off.
        EXPECT_EQ(Options().high_priority_channel_enabled, c.domains.size() == 2);
        EXPECT_EQ(net.worker_num, 6u);
        EXPECT_EQ(net.data_network_addr, "198.18.0.1");
        EXPECT_EQ(net.data_network_type, "rdma");
        EXPECT_EQ(net.rdma_transport_mode, "RC");
        EXPECT_EQ(net.max_send_sge, 3u);
        EXPECT_EQ(net.max_rndv_sge, 4u);
        EXPECT_EQ(net.conn_timeout_s, 9u);
        EXPECT_EQ(net.rc_mem, 1048576u);
        // The file does not set the keys checked from here on, so these are defaults. 4294967296
        // is 2^32 and would not fit in a 32-bit field.
        EXPECT_EQ(net.xrc_mem, 4294967296u);
        EXPECT_EQ(net.max_mr_num, 0u);
        EXPECT_EQ(net.cpu_list, "[]");
        EXPECT_TRUE(net.enable_head_crc);
        EXPECT_EQ(net.data_crc_method, "sample");
        ChunkClient::GlobalFinit();
        // The network layer stops before its dispatchers go.
        EXPECT_EQ(network.shutdown, (std::vector<std::string>{"GlobalClear", "ClearDispatchers"}));
    }
}

// The network options get the merged result of both sections. In the third case cpu is [0-3],
// because [chunkclient] overrides 0x6, while the flag 1 given in [global] alone stays. The CPU
// list is passed on as text.
TEST_F(StartupTest, OvatKeysReachTheNetworkOptions) {
    const struct {
        const char* conf;
        uint8_t flag;
        const char* cpu;
    } cases[] = {
        {"[chunkclient]\ncc_data_network_type = ovat-dpdk\n", 0, "[]"},
        {"[chunkclient]\ndpdk_init_flag = 1\ncpu = [1]\n", 1, "[1]"},
        {"[global]\ncpu = 0x6\ndpdk_init_flag = 1\n[chunkclient]\ncpu = [0-3]\n", 1, "[0-3]"},
        // A flag that is no number from 0 to 255 changes nothing.
        {"[global]\ndpdk_init_flag = 1\n[chunkclient]\ndpdk_init_flag = yes\n", 1, "[]"},
        {"[chunkclient]\ndpdk_init_flag = 256\n", 0, "[]"},
    };
    for (const auto& c : cases) {
        ResetOptions();
        RecordingNetwork network;
        WriteVornConf(c.conf);
        ASSERT_EQ(ChunkClient::GlobalInit(1), 0) << c.conf;
        EXPECT_EQ(network.last_options.dpdk_init_flag, c.flag) << c.conf;
        EXPECT_EQ(network.last_options.cpu_list, c.cpu) << c.conf;
        ChunkClient::GlobalFinit();
    }
}

// A budget of 16 gives the high-priority channel 32 and the normal one 16, in that order. A budget
// of 0 still polls both channels, each with 0. The leading 3 in each expected poll is the
// sub-queue given to the handle's constructor.
TEST_F(StartupTest, OwnProtocolEnginePollsTheHighPriorityChannelFirstWithTwiceTheBudget) {
    RecordingNetwork network;
    std::unique_ptr<testcluster::TestCluster> cluster = testing::StartCluster();
    ASSERT_NE(cluster, nullptr);
    WriteVornConf("[global]\ncm_addr_list = " + cluster->master_addresses()[0] +
                  "\ncm_rpc_timeout_ms = 2000\n");
    ASSERT_EQ(ChunkClient::GlobalInit(1), 0);
    ChunkClient client(3);
    ASSERT_EQ(client.Init(), 0);
    EXPECT_EQ(network.thread_inits, 1);
    // Forgets what was polled up to here, so that the list holds just the polls of the two calls
    // below.
    network.polls.clear();
    EXPECT_EQ(client.ProcessCompletion(16), 0u);
    EXPECT_EQ(client.ProcessCompletion(0), 0u);
    const std::vector<RecordingNetwork::Poll> expected = {
        {3, 1, 1, 32}, {3, 1, 0, 16}, {3, 1, 1, 0}, {3, 1, 0, 0}};
    EXPECT_EQ(network.polls, expected);
}

TEST_F(StartupTest, FailureCodes) {
    {
        // No network layer in this build: the own-protocol road cannot start.
        EXPECT_EQ(ChunkClient::GlobalInit(1), -1);
        // A handle can still be constructed after a failed start-up; the failure shows when its
        // Init returns -12308.
        ChunkClient client;
        EXPECT_EQ(client.Init(), -12308);
    }
    {
        RecordingNetwork network;
        network.fail_code = -11821;
        ResetOptions();
        // The caller sees -1, not the layer's own code -11821, and no reply dispatcher is added
        // once the layer has failed to start.
        EXPECT_EQ(ChunkClient::GlobalInit(1), -1);
        EXPECT_EQ(network.dispatchers_added, 0);
        ChunkClient client;
        EXPECT_EQ(client.Init(), -12308);
    }
    // An empty master list fails a handle's Init, not start-up.
    ResetOptions();
    ChunkClientSetUseBrpc();
    // A lone comma splits into no entries at all. Leaving the key out would not do, because the
    // list would then take its default address.
    WriteVornConf("[global]\ncm_addr_list = ,\n");
    ASSERT_EQ(ChunkClient::GlobalInit(1), 0);
    {
        ChunkClient client;
        EXPECT_EQ(client.Init(), -12305);
    }
    // A file that cannot be parsed: the reader's exception reaches the caller.
    WriteVornConf("[global\ncm_addr_list = x\n");
    // Callers of GlobalInit therefore meet two kinds of failure: a return value of -1 and an
    // exception.
    EXPECT_ANY_THROW(ChunkClient::GlobalInit(1));
}

}  // namespace
}  // namespace zumet::vorn::store::cc
