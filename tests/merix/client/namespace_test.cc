/*
 * Saves the process-wide client configuration before each test and puts it back afterwards; in
 * between it brings up a cluster, mounts a client on it and counts the requests the cluster
 * received. Mount has to succeed before a counter is read, because the counters go straight
 * through the cluster and client it creates. The cluster's counts come from its fault knobs, while
 * the client's map version is read on the client's own thread.
 */
#include "merix/client/namespace_test.h"

#include "merix/client/filesystem/file_system.h"

namespace zumet::vorn::merix::client::testing {

void NamespaceTest::SetUp() {
    saved_configs_ = std::make_unique<common::Configs>(configs());
    saved_options_ = *ClientConfigs::GetInstance()->options;
    configs().mrx_client_apply_id_retry_msec = 20;
    configs().mrx_client_heartbeat_retry_interval_msec = 3000;
    configs().mrx_client_op_retry_period_ms = 10;
    configs().mrx_client_op_max_retry = 4;
    configs().mrx_client_brpc_timeout_ms = 500;
    configs().mrx_client_max_list_count = 2;
    ClientConfigs::GetInstance()->options->use_brpc = true;
    ClientConfigs::GetInstance()->options->merixclient_use_rdma = false;
}

void NamespaceTest::TearDown() {
    client_.reset();  // stops its thread
    cluster_.reset();
    configs().CloneConfigsVal(*saved_configs_);
    *ClientConfigs::GetInstance()->options = saved_options_;
}

bool NamespaceTest::Mount(MerixClusterOptions options, Client::WrapperFactory wrapper) {
    cluster_ = StartMerixCluster(std::move(options));
    if (cluster_ == nullptr) {
        return false;
    }
    // The addresses are known only once the cluster runs, and they go into the shared options
    // before the client is created and started.
    ClientConfigs::GetInstance()->options->fm_addr_list = cluster_->fs_master_addresses();
    ClientConfigs::GetInstance()->options->cm_addr_list = cluster_->master_addresses();
    client_ = Client::CreateInstance("namespace-test", std::move(wrapper));
    client_->Start();
    if (!WaitFor([this] { return client_->state() == Client::kIdHeld; })) {
        ADD_FAILURE() << "no client id";
        return false;
    }
    const int r = client_->MountFS("Merix", &fs_id_);
    EXPECT_EQ(r, 0);
    return r == 0;
}

std::shared_ptr<FakeChunkClient> NamespaceTest::FakeStore(uint32_t chunk_size) {
    auto store = std::make_shared<FakeChunkClient>();
    store->open_pool = [chunk_size](store::cc::AioOpenPoolContext* ctx) {
        ctx->info.pool_id = static_cast<uint32_t>(ctx->pool_id);
        ctx->info.chunk_size = chunk_size;
    };
    return store;
}

uint64_t NamespaceTest::MdsCalls(const std::string& method, uint32_t mds_id) {
    uint64_t calls = 0;
    // Sums over the servers: with `mds_id` 0 each one counts, with 2 only server 2, and an id that
    // is not in the list gives 0.
    for (uint32_t id : ns().MdsIds()) {
        if (mds_id == 0 || id == mds_id) {
            calls += mds_knobs(id).Received({method});
        }
    }
    return calls;
}

uint64_t NamespaceTest::MapFetches() {
    return cluster_->fs_master(0).faults().knobs().Received({"DealGetFSMapRequest"});
}

uint64_t NamespaceTest::ClientMapVersion() {
    return OnClientThread(client(), [this] {
        std::shared_ptr<FileSystem> fs = client_->GetMountedFS(fs_id_);
        // With nothing mounted under `fs_id_` the answer is 0 instead of a null dereference.
        return fs == nullptr ? 0 : fs->GetFsMapVersion();
    });
}

}  // namespace zumet::vorn::merix::client::testing
