/*
 * Gives the engine tests their surroundings: a clock moved by hand, a private configuration
 * directory, a network layer that records its calls, and a small loopback cluster with an engine
 * on it. The directory is mounted before main, and a flag keeps the outcome for the start-up
 * tests. The fixture starts the cluster first, takes the engine's options from its master
 * addresses, and then starts the engine on the manual clock. Destroying the engine goes through
 * DestroyEngine, which first lets that clock run.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/perf_clock.h"

namespace zumet::vorn::store::cc::testing {

namespace {

// Constant-initialized, so no later static initializer resets what the constructor function
// stored.
bool private_etc_vorn = false;

// Before main and before any thread exists (a mount namespace is per thread): this process
// gets /etc/vorn to itself, so the start-up tests' vorn.conf meets no other test's.
__attribute__((constructor(101))) void MountPrivateEtcVorn() {
    // Order matters: the mount point must exist, the process needs its own mount namespace, and
    // "/" must be private before the tmpfs is mounted, or the mount could spread to the parent
    // namespace. The chain stops at the first failure and leaves the flag false.
    private_etc_vorn = ::geteuid() == 0 && ::access("/etc/vorn", F_OK) == 0 &&
                       ::unshare(CLONE_NEWNS) == 0 &&
                       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       ::mount("vorn-core-test-etc", "/etc/vorn", "tmpfs", 0, "mode=0755") == 0;
}

}  // namespace

std::atomic<uint64_t> FakeClock::manual_ns_{0};
std::atomic<uint64_t> FakeClock::real_start_ns_{0};

// After SetMs(5) the clock stands at 5000000 ns; 2 ms after FollowRealTime it reads 7000000 ns.
uint64_t FakeClock::Now() {
    const uint64_t start = real_start_ns_.load();
    const uint64_t manual = manual_ns_.load();
    return start == 0 ? manual : manual + (common::PerfClock::FioNow() - start);
}

void FakeClock::SetMs(uint64_t ms) {
    // Stopping comes first: a reader between the two stores then sees the old manual value, not
    // the new one with elapsed real time added.
    real_start_ns_.store(0);
    manual_ns_.store(ms * 1000000ULL);
}

// The manual value is kept, so time runs on from it without a jump. Calling this again starts once
// more from that manual value.
void FakeClock::FollowRealTime() {
    real_start_ns_.store(common::PerfClock::FioNow());
}

bool HavePrivateEtcVorn() {
    return private_etc_vorn;
}

void WriteVornConf(const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete when
    // GlobalInit reads it.
    std::ofstream("/etc/vorn/vorn.conf", std::ios::trunc) << text;
}

common::Error RecordingNetwork::GlobalInit(const NetStartOptions& options) {
    // Counted before the result is chosen, so a start-up that is told to fail is counted too.
    ++global_inits;
    last_options = options;
    return common::Error(fail_code);
}

common::Error RecordingNetwork::ThreadLocalInit(uint16_t /*sub_queue*/,
                                                const std::vector<uint8_t>& /*service_types*/) {
    ++thread_inits;
    return common::Error(fail_code);
}

void RecordingNetwork::PollCompletion(uint16_t sub_queue, int service_type, int channel_priority,
                                      int max_completions) {
    polls.push_back({sub_queue, service_type, channel_priority, max_completions});
}

const void* RecordingNetwork::AddReplyDispatcher() {
    ++dispatchers_added;
    // The recorder's own address serves as the dispatcher handle, so it is not null.
    return this;
}

std::unique_ptr<testcluster::TestCluster> StartCluster(
    const std::function<void(testcluster::ClusterBuilder&)>& adjust) {
    testcluster::ClusterBuilder builder;
    builder.Wwn("core-test-cluster");
    builder.Master("127.0.0.1:0", true).Master("127.0.0.1:0");
    builder.ChunkServer("cs0", "127.0.0.1:0").ChunkServer("cs1", "127.0.0.1:0");
    builder.ChunkServer("cs2", "127.0.0.1:0");
    builder.Disks("cs0", {1}).Disks("cs1", {2}).Disks("cs2", {3});
    builder.ReplicatedPool(1, 3, 8).chunk_size = 1u << 20;
    // Runs last, so it can change or add to everything set above.
    if (adjust) {
        adjust(builder);
    }
    testcluster::ClusterDescription description;
    std::string error;
    // A function that returns a value cannot use the ASSERT macros, so a failure is only noted
    // here, and callers check the returned pointer for null.
    EXPECT_TRUE(builder.Build(&description, &error)) << error;
    std::unique_ptr<testcluster::TestCluster> cluster =
        testcluster::TestCluster::Start(description, &error);
    EXPECT_NE(cluster, nullptr) << error;
    return cluster;
}

ChunkClientOptions ClusterOptions(const testcluster::TestCluster& cluster) {
    ChunkClientOptions options;
    options.use_brpc = true;
    options.cm_addr_list = cluster.master_addresses();
    options.cm_rpc_timeout_ms = 10000;  // longer than the engine's teardown bound
    options.cs_rpc_timeout_ms = 2000;
    return options;
}

// The condition is tested before the deadline, so one that already holds gives true even with a
// time-out of 0. Polling happens on the calling thread, which sleeps 200 microseconds only after a
// pass that ran nothing.
bool PollUntil(ChunkClientImpl& engine, const std::function<bool()>& done, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        if (engine.ProcessCompletion(16) == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return true;
}

}  // namespace zumet::vorn::store::cc::testing

namespace zumet::vorn::store::cc::testing {

void ClusterEngineTest::SetUp() {
    FakeClock::SetMs(0);
    cluster_ =
        StartCluster([this](testcluster::ClusterBuilder& builder) { AdjustCluster(builder); });
    ASSERT_NE(cluster_, nullptr);
    // Kept as a member declared before engine_, so the record that Init gets a pointer to outlives
    // the engine.
    options_ = ClusterOptions(*cluster_);
    engine_ = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, 0, true, &FakeClock::Now);
    ASSERT_EQ(engine_->Init(&options_), 0);
}

void ClusterEngineTest::TearDown() {
    // The pointer is null when the test destroyed the engine itself or SetUp stopped early.
    if (engine_ != nullptr) {
        DestroyEngine();
    }
}

int64_t ClusterEngineTest::DestroyEngine() {
    // Must come before the reset: teardown measures its wait with this clock, and a stopped clock
    // would not reach the bound.
    FakeClock::FollowRealTime();
    const auto start = std::chrono::steady_clock::now();
    engine_.reset();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

}  // namespace zumet::vorn::store::cc::testing
