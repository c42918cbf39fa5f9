// The fixture of the namespace operations' tests: a loopback cluster (merix_cluster_test.h) in a
// chosen shard profile and one client of it with "Merix" mounted, driven through the synchronous
// API from the test thread. Short intervals: a retry period of 10 ms, 4 attempts, calls that
// time out after 500 ms, listings of 2 entries per call (so that paging happens), and heartbeats
// every 3 s (so that map refreshes come from the operations, not from the lease).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/test_cluster.h"
#include "merix/client/client.h"
#include "merix/client/client_configs.h"
#include "merix/client/client_test_helpers.h"
#include "merix/client/fake_chunk_client.h"
#include "merix/client/merix_cluster_test.h"

namespace zumet::vorn::merix::client::testing {

class NamespaceTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    static common::Configs& configs() { return *ClientConfigs::GetInstance()->configs; }

    // Starts the cluster and a client of it over `wrapper` (the real chunk client by default),
    // waits for its client id and mounts "Merix": false (with a test failure) when a step fails.
    bool Mount(MerixClusterOptions options = {}, Client::WrapperFactory wrapper = {});
    // A scripted chunk store whose data pool has chunks of `chunk_size` bytes.
    static std::shared_ptr<FakeChunkClient> FakeStore(uint32_t chunk_size);

    Client& client() { return *client_; }
    testcluster::MerixNamespace& ns() { return cluster_->merix(); }
    testcluster::FaultKnobs& mds_knobs(uint32_t mds_id) {
        return cluster_->mds(mds_id)->faults().knobs();
    }
    // Calls of `method` ("DealListRequest"...) that MDS `mds_id` received; with 0, all of them.
    uint64_t MdsCalls(const std::string& method, uint32_t mds_id = 0);
    // Map fetches the file-system master received.
    uint64_t MapFetches();
    // The version of the map the client's "Merix" uses.
    uint64_t ClientMapVersion();
    // Full paths the fakes hold, directories with a trailing '/'.
    std::vector<std::string> Paths() { return ns().Paths(kMerixFsId); }

    std::unique_ptr<common::Configs> saved_configs_;
    store::cc::ChunkClientOptions saved_options_;
    std::unique_ptr<testcluster::TestCluster> cluster_;
    std::shared_ptr<Client> client_;
    uint32_t fs_id_ = 0;
};

}  // namespace zumet::vorn::merix::client::testing
