// Helpers of the merix client's tests, for a test thread that is a caller thread of the client:
// it polls for conditions and looks at the client's own state only through jobs run on the
// client thread. ClusterClientTest is the fixture of the suites whose clients meet the loopback
// cluster.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/test_cluster.h"
#include "merix/client/client.h"
#include "merix/client/client_configs.h"
#include "merix/client/work_queue.h"

namespace zumet::vorn::merix::client::testing {

// Polls `done` every millisecond; false after `limit`.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs `fn` on the client thread (as a job of the synchronous API's priority) and returns its
// value; a value-initialised one (and a failure) when it did not run within 30 s.
template <class F>
auto OnClientThread(Client& client, F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto done = std::make_shared<std::promise<R>>();
    std::future<R> future = done->get_future();
    const bool queued = client.work_queue().SubmitJob(
        [done, fn] {
            if constexpr (std::is_void_v<R>) {
                fn();
                done->set_value();
            } else {
                done->set_value(fn());
            }
        },
        kJobPrioOperation);
    EXPECT_TRUE(queued);
    if (!queued || future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the client thread did not run the job";
        return R();
    }
    return future.get();
}

// The client's configuration and the chunk-client options are the process's: each test gets
// short intervals (a lease cycle and an operation's retry pause of 20 ms, at most 4 attempts, a
// heartbeat time-out of 300 ms) and RPC without RDMA, and the old values back when it ends, after
// its clients (which stop their threads as they go) and before its cluster.
class ClusterClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_configs_ = std::make_unique<common::Configs>(configs());
        saved_options_ = options();
        configs().mrx_client_apply_id_retry_msec = 20;
        configs().mrx_client_heartbeat_retry_interval_msec = 20;
        configs().mrx_client_heartbeat_timeout_ms = 300;
        configs().mrx_client_op_retry_period_ms = 20;
        configs().mrx_client_op_max_retry = 4;
        options().use_brpc = true;
        options().merixclient_use_rdma = false;
    }
    void TearDown() override {
        clients_.clear();
        configs().CloneConfigsVal(*saved_configs_);
        options() = saved_options_;
    }
    static common::Configs& configs() { return *ClientConfigs::GetInstance()->configs; }
    static store::cc::ChunkClientOptions& options() {
        return *ClientConfigs::GetInstance()->options;
    }

    std::unique_ptr<common::Configs> saved_configs_;
    store::cc::ChunkClientOptions saved_options_;
    std::unique_ptr<testcluster::TestCluster> cluster_;
    std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace zumet::vorn::merix::client::testing
