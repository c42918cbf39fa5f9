// Shared helpers of the chunk client core's tests: a settable clock, a private /etc/vorn for the
// start-up tests, a recording stand-in for the network layer, and a loopback test cluster with a
// started engine.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster/test_cluster.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/own_protocol_network.h"
#include "store/client/common/recording_protocol_client.h"

namespace zumet::vorn::store::cc::testing {

// A clock the test moves by hand (nanoseconds). FollowRealTime makes it run on from its current
// value with the performance clock, for code that waits on it (engine teardown).
class FakeClock {
  public:
    static uint64_t Now();
    static void SetMs(uint64_t ms);
    static void SetSec(uint64_t sec) { SetMs(sec * 1000); }
    static void FollowRealTime();

  private:
    static std::atomic<uint64_t> manual_ns_;
    static std::atomic<uint64_t> real_start_ns_;  // 0: stopped
};

// True when this process runs with a private, writable /etc/vorn of its own (mounted before
// main when the process may; inside scripts/sandbox.sh it may).
bool HavePrivateEtcVorn();
// Replaces /etc/vorn/vorn.conf.
void WriteVornConf(const std::string& text);

// Records what the chunk client asks of the network layer; start-ups succeed unless told not.
// Its protocol clients are RecordingClients over `wire`.
class RecordingNetwork final : public OwnProtocolNetwork {
  public:
    RecordingNetwork() : previous_(OwnProtocolNetwork::Set(this)) {}
    ~RecordingNetwork() override { OwnProtocolNetwork::Set(previous_); }

    common::Error GlobalInit(const NetStartOptions& options) override;
    common::Error ThreadLocalInit(uint16_t sub_queue,
                                  const std::vector<uint8_t>& service_types) override;
    void ThreadLocalClear() override { ++thread_clears; }
    uint32_t GetTlsSubQueueId() override { return 7; }
    void PollCompletion(uint16_t sub_queue, int service_type, int channel_priority,
                        int max_completions) override;
    void GlobalClear() override { shutdown.push_back("GlobalClear"); }
    const void* AddReplyDispatcher() override;
    void ClearDispatchers() override { shutdown.push_back("ClearDispatchers"); }
    std::unique_ptr<network::Client> NewClient(int /*sub_queue*/) override {
        return std::make_unique<RecordingClient>(&wire);
    }

    struct Poll {
        uint16_t sub_queue;
        int service_type;
        int priority;
        int max_completions;
        bool operator==(const Poll&) const = default;
    };

    int fail_code = 0;  // non-zero: both start-ups fail with it
    int global_inits = 0;
    int thread_inits = 0;
    int thread_clears = 0;
    int dispatchers_added = 0;
    std::vector<std::string> shutdown;  // GlobalClear and ClearDispatchers calls, in order
    NetStartOptions last_options;
    std::vector<Poll> polls;
    Wire wire;

  private:
    OwnProtocolNetwork* previous_;
};

// One replicated pool 1 (3 replicas, 8 placement groups) on three chunk servers, two masters
// (the first leads), all on 127.0.0.1 with free ports. `adjust` may change the description
// before it is built.
std::unique_ptr<testcluster::TestCluster> StartCluster(
    const std::function<void(testcluster::ClusterBuilder&)>& adjust = {});

// Options for an engine of the cluster: chunk I/O over RPC, short time-outs.
ChunkClientOptions ClusterOptions(const testcluster::TestCluster& cluster);

// Polls `engine` until `done` holds or `timeout_ms` of real time passed; true when it holds.
bool PollUntil(ChunkClientImpl& engine, const std::function<bool()>& done, int timeout_ms = 5000);

}  // namespace zumet::vorn::store::cc::testing

namespace zumet::vorn::store::cc::testing {

// A started engine on a loopback test cluster, with FakeClock at 0 ms (so that no ask cycle runs
// until a test moves the clock). Subclasses may change the cluster in AdjustCluster.
class ClusterEngineTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    virtual void AdjustCluster(testcluster::ClusterBuilder& /*builder*/) {}

    // Destroys the engine with the clock following real time; returns how long it took (ms).
    int64_t DestroyEngine();
    testcluster::FakeChunkMaster& leader() { return cluster_->master(0); }

    std::unique_ptr<testcluster::TestCluster> cluster_;
    ChunkClientOptions options_;
    std::unique_ptr<ChunkClientImpl> engine_;
};

}  // namespace zumet::vorn::store::cc::testing
