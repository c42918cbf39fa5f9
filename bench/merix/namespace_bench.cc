// Namespace operations through the merix client's synchronous API beside raw synchronous
// rpc::Channel calls of the same requests to the same fake metadata servers, in one run, against
// a loopback cluster in this process (three name shards, "Merix" on MDS 1, "Merix/g" on MDS 2,
// "Merix/p" on MDS 3; the client over the real chunk client, which a stat of an empty file never
// calls).
//
//   BM_CreateFile/<threads>  each caller thread creates kBatch new files: Client::CreateFile
//                            below "Merix/a", then raw DealCreateFileRequest below "Merix/b"
//                            (both on MDS 1)
//   BM_Stat/<threads>        each caller thread stats one empty file kBatch times: Client::Stat,
//                            then the same two raw calls (DealQueryInodeNo, DealOpenInode in query
//                            mode)
//   BM_ListDir               the root's 10,000 files, a third in each shard, 4,096 entries per
//                            call: Client::ListDir beside the raw DealList calls of the same
//                            pages, shard after shard
//
// Counters: `client_per_s` and `raw_per_s` (operations per second over all threads; listings per
// second for BM_ListDir) and `x_raw` = client over raw. The target for create and stat is at least
// 0.5. The raw road stamps its requests from the same map and client id as the client.
// A client operation crosses threads three times where a raw call does once (caller to client
// thread, reply to client thread, completion back to the caller); on a machine with fewer idle
// processors than busy threads each crossing waits for the scheduler, as merix_rpc_call's
// queued road shows for the reply alone, and the ratio falls with the load.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cluster/cluster_description.h"
#include "cluster/test_cluster.h"
#include "merix/client/client.h"
#include "merix/client/client_configs.h"
#include "merix/common/fs_map.h"
#include "merix/common/master_client.pb.h"
#include "merix/common/mds_client.pb.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "vorn_log.h"

namespace zumet::vorn::merix::client {
namespace {

using Clock = std::chrono::steady_clock;
using MdsStub = ::merix::ClientToMdsMetaService_Stub;

constexpr uint32_t kFsId = 2;
constexpr int kBatch = 500;
constexpr int kListedFiles = 10000;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The cluster, one client with "Merix" mounted, and the raw road's channels, stubs and map.
class Bench {
  public:
    static Bench& Get() {
        static Bench* bench = new Bench;
        return *bench;
    }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    Client& client() { return *client_; }
    uint32_t fs_id() const { return fs_id_; }

    // The MDS of `path`'s name shard, and `info` stamped as the client stamps it.
    MdsStub* NameRoute(const std::string& path, ::merix::MetaOPCommon* info) {
        PathInfo route;
        if (!map_.QueryMdsByPath(path, &route)) {
            return nullptr;
        }
        NamesShardInfo shard;
        shard.FromMapPathInfo(&route, kFsId, client_id_);
        shard.ToProtoOpComm(info);
        return stubs_.at(shard.mds_id).get();
    }
    MdsStub* InodeRoute(uint64_t inode_no, ::merix::MetaOPCommon* info) {
        PathInfo route;
        if (!map_.QueryMdsByInode(inode_no, &route)) {
            return nullptr;
        }
        InodesShardInfo shard;
        shard.FromMapPathInfo(&route, kFsId, client_id_);
        shard.ToProtoOpComm(info);
        return stubs_.at(shard.mds_id).get();
    }
    std::vector<std::pair<MdsStub*, ::merix::MetaOPCommon>> ListRoutes(const std::string& dir) {
        std::vector<PathInfo> routes;
        std::vector<std::pair<MdsStub*, ::merix::MetaOPCommon>> out;
        if (!map_.QueryMdsByPathForList(dir, &routes)) {
            return out;
        }
        for (const PathInfo& route : routes) {
            NamesShardInfo shard;
            shard.FromMapPathInfo(&route, kFsId, client_id_);
            out.emplace_back(stubs_.at(shard.mds_id).get(), ::merix::MetaOPCommon());
            shard.ToProtoOpComm(&out.back().second);
        }
        return out;
    }

  private:
    Bench() {
        Logger::SetCoreSeverityLvl(severity_level::warning);
        testcluster::ClusterBuilder builder;
        builder.Wwn("merix-namespace-bench");
        builder.Master("127.0.0.1:0", true);
        builder.ChunkServer("cs0", "127.0.0.1:0").Disks("cs0", {1, 2, 3});
        builder.ReplicatedPool(1, 3, 4).chunk_size = 1u << 20;
        testcluster::MerixDescription& merix = builder.Merix();
        merix.fs_masters = {"127.0.0.1:0"};
        merix.mds = {{1, "127.0.0.1:0"}, {2, "127.0.0.1:0"}, {3, "127.0.0.1:0"}};
        merix.lease_s = 60;
        testcluster::FileSystemSpec fs;
        fs.name = "Merix";
        fs.fs_id = kFsId;
        fs.data_pool_id = 1;
        fs.name_shards = {{"Merix", 1}, {"Merix/g", 2}, {"Merix/p", 3}};
        fs.inode_shards = {{1, 1}, {2, 3}};
        merix.file_systems = {fs};
        testcluster::ClusterDescription description;
        if (!builder.Build(&description, &error_)) {
            return;
        }
        cluster_ = testcluster::TestCluster::Start(description, &error_);
        if (cluster_ == nullptr) {
            return;
        }
        ClientConfigs* configs = ClientConfigs::GetInstance();
        configs->options->use_brpc = true;
        configs->options->merixclient_use_rdma = false;
        configs->options->fm_addr_list = cluster_->fs_master_addresses();
        configs->options->cm_addr_list = cluster_->master_addresses();
        client_ = Client::CreateInstance("namespace-bench");
        client_->Start();
        const Clock::time_point start = Clock::now();
        while (client_->state() != Client::kIdHeld) {
            if (SecondsSince(start) > 30) {
                error_ = "no client id";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (const int r = client_->MountFS("Merix", &fs_id_); r != 0) {
            error_ = "mount failed: " + std::to_string(r);
            return;
        }
        client_id_ = client_->lease_info().client_id;  // written before kIdHeld, never again
        rpc::ChannelOptions options;
        options.timeout_ms = 2000;
        for (uint32_t mds_id : cluster_->merix().MdsIds()) {
            auto& channel = channels_[mds_id] = std::make_unique<rpc::Channel>();
            channel->Init(cluster_->merix().MdsAddress(mds_id).c_str(), &options);
            stubs_[mds_id] = std::make_unique<MdsStub>(channel.get());
        }
        rpc::Channel master;
        master.Init(cluster_->fs_master_addresses().at(0).c_str(), &options);
        ::merix::ClientToFsMasterService_Stub master_stub(&master);
        rpc::Controller cntl;
        ::merix::GetFsMapRequest request;
        request.set_fs_id(kFsId);
        ::merix::GetFsMapResponse response;
        master_stub.DealGetFSMapRequest(&cntl, &request, &response, nullptr);
        if (cntl.Failed() || map_.ApplyFsMapReply(response, kFsId) == FsMapApplyResult::kRefused) {
            error_ = "no map";
            return;
        }
        for (const char* dir : {"a", "b"}) {
            if (client_->CreateDir(fs_id_, dir) != 0) {
                error_ = std::string("cannot create ") + dir;
            }
        }
    }

    std::string error_;
    std::unique_ptr<testcluster::TestCluster> cluster_;
    std::shared_ptr<Client> client_;
    uint32_t fs_id_ = 0;
    uint64_t client_id_ = 0;
    FSMap map_;
    std::map<uint32_t, std::unique_ptr<rpc::Channel>> channels_;
    std::map<uint32_t, std::unique_ptr<MdsStub>> stubs_;
};

// One raw synchronous call; its `r`, or -1 when the call failed.
template <class Request, class Response>
int RawCall(MdsStub* stub,
            void (MdsStub::*method)(google::protobuf::RpcController*, const Request*, Response*,
                                    google::protobuf::Closure*),
            const Request& request, Response* response) {
    rpc::Controller cntl;
    (stub->*method)(&cntl, &request, response, nullptr);
    if (cntl.Failed()) {
        return -1;
    }
    if constexpr (requires { response->metainfo(); }) {
        return response->metainfo().r();
    } else {
        return response->response().r();
    }
}

// Runs `op(thread, i)` for i in [0, kBatch) on `threads` threads; seconds, or -1 when an op
// answered non-zero.
template <class Op>
double RunThreads(int threads, Op op) {
    std::vector<std::thread> callers;
    std::atomic<bool> failed{false};
    const Clock::time_point start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kBatch && !failed.load(std::memory_order_relaxed); ++i) {
                if (op(t, i) != 0) {
                    failed.store(true);
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    const double seconds = SecondsSince(start);
    return failed.load() ? -1 : seconds;
}

void Report(benchmark::State& state, double client_s, double raw_s, double operations) {
    state.counters["client_per_s"] = operations / client_s;
    state.counters["raw_per_s"] = operations / raw_s;
    state.counters["x_raw"] = raw_s / client_s;
}

void BM_CreateFile(benchmark::State& state) {
    Bench& bench = Bench::Get();
    if (!bench.ok()) {
        state.SkipWithError(bench.error().c_str());
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    static int round = 0;
    double client_s = 0;
    double raw_s = 0;
    for (auto _ : state) {
        const std::string prefix = std::to_string(round++) + "-" + std::to_string(threads) + "-";
        const double c = RunThreads(threads, [&](int t, int i) {
            return bench.client().CreateFile(
                bench.fs_id(), "a/" + prefix + std::to_string(t) + "-" + std::to_string(i));
        });
        const double r = RunThreads(threads, [&](int t, int i) {
            ::merix::CreateFileRequest request;
            request.set_path("Merix/b/" + prefix + std::to_string(t) + "-" + std::to_string(i));
            MdsStub* stub = bench.NameRoute(request.path(), request.mutable_info());
            ::merix::CreateFileResponse response;
            return stub == nullptr
                       ? -1
                       : RawCall(stub, &MdsStub::DealCreateFileRequest, request, &response);
        });
        if (c < 0 || r < 0) {
            state.SkipWithError("a create failed");
            return;
        }
        client_s += c;
        raw_s += r;
    }
    Report(state, client_s, raw_s, static_cast<double>(state.iterations()) * threads * kBatch);
}
BENCHMARK(BM_CreateFile)->Arg(1)->Arg(8)->Iterations(3)->UseRealTime();

void BM_Stat(benchmark::State& state) {
    Bench& bench = Bench::Get();
    if (!bench.ok()) {
        state.SkipWithError(bench.error().c_str());
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    static bool created = false;
    if (!created && bench.client().CreateFile(bench.fs_id(), "a/stated") != 0) {
        state.SkipWithError("cannot create the stated file");
        return;
    }
    created = true;
    double client_s = 0;
    double raw_s = 0;
    for (auto _ : state) {
        const double c = RunThreads(threads, [&](int, int) {
            FileStat stat;
            return bench.client().Stat(bench.fs_id(), "a/stated", &stat);
        });
        const double r = RunThreads(threads, [&](int, int) {
            ::merix::QueryInodeNoRequest query;
            query.set_path("Merix/a/stated");
            MdsStub* stub = bench.NameRoute(query.path(), query.mutable_info());
            ::merix::QueryInodeNoResponse queried;
            if (stub == nullptr ||
                RawCall(stub, &MdsStub::DealQueryInodeNoRequest, query, &queried) != 0) {
                return -1;
            }
            ::merix::OpenInodeRequest open;
            open.set_i_no(queried.inode_no());
            open.set_mode(::merix::MODE_QUERY);
            stub = bench.InodeRoute(queried.inode_no(), open.mutable_info());
            ::merix::OpenInodeResponse opened;
            return stub == nullptr ? -1
                                   : RawCall(stub, &MdsStub::DealOpenInodeRequest, open, &opened);
        });
        if (c < 0 || r < 0) {
            state.SkipWithError("a stat failed");
            return;
        }
        client_s += c;
        raw_s += r;
    }
    Report(state, client_s, raw_s, static_cast<double>(state.iterations()) * threads * kBatch);
}
BENCHMARK(BM_Stat)->Arg(1)->Arg(8)->Iterations(3)->UseRealTime();

void BM_ListDir(benchmark::State& state) {
    Bench& bench = Bench::Get();
    if (!bench.ok()) {
        state.SkipWithError(bench.error().c_str());
        return;
    }
    // A third of the names below "Merix/g", a third below "Merix/p", a third after it.
    static bool populated = false;
    for (int i = 0; !populated && i < kListedFiles; ++i) {
        ::merix::CreateFileRequest request;
        request.set_path("Merix/" + std::string(1, "ehs"[i % 3]) + std::to_string(100000 + i));
        MdsStub* stub = bench.NameRoute(request.path(), request.mutable_info());
        ::merix::CreateFileResponse response;
        if (stub == nullptr ||
            RawCall(stub, &MdsStub::DealCreateFileRequest, request, &response) != 0) {
            state.SkipWithError("cannot populate the listed directory");
            return;
        }
    }
    populated = true;
    const uint32_t max_count =
        static_cast<uint32_t>(ClientConfigs::GetInstance()->configs->mrx_client_max_list_count);
    double client_s = 0;
    double raw_s = 0;
    size_t listed = 0;
    for (auto _ : state) {
        std::vector<DirEntry> entries;
        Clock::time_point start = Clock::now();
        if (bench.client().ListDir(bench.fs_id(), "", &entries) != 0) {
            state.SkipWithError("the listing failed");
            return;
        }
        client_s += SecondsSince(start);
        listed = entries.size();

        start = Clock::now();
        size_t raw_entries = 0;
        for (auto& [stub, info] : bench.ListRoutes("Merix")) {
            std::string after;
            for (;;) {
                ::merix::ListRequest request;
                *request.mutable_info() = info;
                request.set_dir_path("Merix");
                request.set_start(after);
                request.set_max_count(max_count);
                ::merix::ListResponse response;
                if (RawCall(stub, &MdsStub::DealListRequest, request, &response) != 0) {
                    state.SkipWithError("a raw list failed");
                    return;
                }
                raw_entries += static_cast<size_t>(response.entrys_size());
                if (static_cast<uint32_t>(response.entrys_size()) < max_count) {
                    break;
                }
                after = response.entrys(response.entrys_size() - 1).path();
            }
        }
        raw_s += SecondsSince(start);
        if (raw_entries != listed) {
            state.SkipWithError("the two roads listed different counts");
            return;
        }
    }
    state.counters["entries"] = static_cast<double>(listed);
    Report(state, client_s, raw_s, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ListDir)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace zumet::vorn::merix::client
