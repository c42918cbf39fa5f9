// 1 MiB appends and 1 MiB positional reads of an open merix file through the client's
// synchronous API, beside the chunk client's own synchronous 1 MiB appends and reads to the same
// pool, in one run, against an in-process loopback cluster (3 replicas, 4 MiB chunks, chunk I/O
// over RPC). The two roads alternate request by request inside one loop, so that both meet the
// same load of the machine:
//   BM_Read1MiB: a chunk client on the benchmark thread reads 1 MiB and copies the reply into a
//       caller buffer; then Client::PRead reads 1 MiB of a file into a caller buffer;
//   BM_Append1MiB: the chunk client appends 1 MiB copied from the caller's bytes (sealing a full
//       chunk and taking a new one); then Client::Append appends 1 MiB to a file opened RW.
// Counters: chunk_client_MB_per_s and merix_MB_per_s (payload over each road's own time), and
// merix_vs_chunk_client, their ratio.
//
// The chunk servers keep at most 256 MiB of shards each (the oldest sealed ones are dropped), so
// the reads run before the appends, over 16 MiB written at start-up.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster_description.h"
#include "cluster/test_cluster.h"
#include "common/buffer/ioslice.h"
#include "merix/client/client.h"
#include "merix/client/client_configs.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "vorn_log.h"

namespace zumet::vorn::merix::client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMiB = 1u << 20;
constexpr uint32_t kChunkSize = 4 * kMiB;
constexpr uint32_t kPool = 1;
constexpr uint32_t kFsId = 2;
constexpr uint32_t kReadSpan = 16 * kMiB;  // written at start-up, read round and round

// The cluster, a merix client with a file of kReadSpan bytes open RW, and a chunk client on the
// benchmark thread with kReadSpan bytes in chunks of its own; built on first use.
class Bench {
  public:
    static Bench* Get(benchmark::State& state) {
        static Bench* bench = new Bench;  // lives to the end of the process
        if (!bench->error_.empty()) {
            state.SkipWithError(bench->error_.c_str());
            return nullptr;
        }
        return bench;
    }

    Client& client() { return *client_; }
    uint32_t file_id() const { return file_id_; }
    store::cc::ChunkClient& chunk_client() { return *chunk_client_; }
    const std::vector<uint64_t>& read_chunks() const { return read_chunks_; }
    const std::string& payload() const { return payload_; }

    // A new chunk of the pool for appends; 0 on failure.
    uint64_t NewChunk() {
        std::vector<uint64_t> ids;
        return chunk_client_->AllocChunk(kPool, 1, &ids) == 0 && ids.size() == 1 ? ids[0] : 0;
    }

  private:
    Bench() : payload_(kMiB, 'x') {
        for (size_t i = 0; i < payload_.size(); ++i) {
            payload_[i] = static_cast<char>(i * 131 + 7);
        }
        // Both roads log per request below warning; what is measured is the I/O.
        Logger::SetCoreSeverityLvl(severity_level::warning);
        testcluster::ClusterBuilder builder;
        builder.Wwn("merix-file-bench").Master("127.0.0.1:0", true);
        builder.ChunkServer("cs0", "127.0.0.1:0").ChunkServer("cs1", "127.0.0.1:0");
        builder.ChunkServer("cs2", "127.0.0.1:0").ChunkServerMemory(256 * kMiB);
        builder.Disks("cs0", {1}).Disks("cs1", {2}).Disks("cs2", {3});
        builder.ReplicatedPool(kPool, 3, 8).chunk_size = kChunkSize;
        testcluster::MerixDescription& merix = builder.Merix();
        merix.fs_masters = {"127.0.0.1:0"};
        merix.mds = {{1, "127.0.0.1:0"}};
        testcluster::FileSystemSpec fs;
        fs.name = "Merix";
        fs.fs_id = kFsId;
        fs.data_pool_id = kPool;
        fs.name_shards = {{"Merix", 1}};
        fs.inode_shards = {{1, 1}};
        merix.file_systems = {fs};
        testcluster::ClusterDescription description;
        if (!builder.Build(&description, &error_)) {
            return;
        }
        cluster_ = testcluster::TestCluster::Start(description, &error_);
        if (cluster_ == nullptr) {
            return;
        }
        store::cc::ChunkClientOptions& options = *ClientConfigs::GetInstance()->options;
        options.use_brpc = true;
        options.merixclient_use_rdma = false;
        options.cm_addr_list = cluster_->master_addresses();
        options.fm_addr_list = cluster_->fs_master_addresses();

        client_ = Client::CreateInstance("file-bench");
        client_->Start();
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
        while (client_->state() != Client::kIdHeld && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        uint32_t fs_id = 0;
        uint32_t written = 0;
        if (client_->state() != Client::kIdHeld || client_->MountFS("Merix", &fs_id) != 0 ||
            client_->OpenFile(kFsId, "bench", FileOpenMode::RW, &file_id_) != 0) {
            error_ = "the merix client did not start";
            return;
        }
        for (uint32_t i = 0; i < kReadSpan / kMiB; ++i) {
            if (client_->Append(file_id_, payload_.data(), kMiB, &written) != 0) {
                error_ = "the merix file could not be written";
                return;
            }
        }

        chunk_client_ = std::make_unique<store::cc::ChunkClient>(true);
        store::cc::PoolInfo info;
        if (chunk_client_->Init() != 0 || chunk_client_->OpenPool(kPool, &info) != 0) {
            error_ = "the chunk client did not start";
            return;
        }
        for (uint32_t chunk = 0; chunk < kReadSpan / kChunkSize; ++chunk) {
            const uint64_t id = NewChunk();
            for (uint32_t at = 0; id != 0 && at < kChunkSize; at += kMiB) {
                common::IOSlice data;
                data.append(payload_.data(), kMiB);
                uint32_t length = 0;
                if (chunk_client_->AppendChunk(id, data, common::IOSlice(), &length) != 0) {
                    error_ = "the chunk client could not append";
                    return;
                }
            }
            read_chunks_.push_back(id);
        }
        if (read_chunks_.size() != kReadSpan / kChunkSize || read_chunks_.back() == 0) {
            error_ = "the chunk client could not allocate";
        }
    }

    std::string error_;
    std::unique_ptr<testcluster::TestCluster> cluster_;
    std::shared_ptr<Client> client_;
    uint32_t file_id_ = 0;
    std::unique_ptr<store::cc::ChunkClient> chunk_client_;
    std::vector<uint64_t> read_chunks_;
    std::string payload_;
};

// Seconds spent on each road and the MB/s counters they give.
struct Roads {
    double chunk_client_s = 0;
    double merix_s = 0;

    void Report(benchmark::State& state) const {
        const double mb = static_cast<double>(state.iterations()) * kMiB / 1e6;
        state.counters["chunk_client_MB_per_s"] = mb / chunk_client_s;
        state.counters["merix_MB_per_s"] = mb / merix_s;
        state.counters["merix_vs_chunk_client"] = chunk_client_s / merix_s;
    }
};

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Read1MiB(benchmark::State& state) {
    Bench* bench = Bench::Get(state);
    if (bench == nullptr) {
        return;
    }
    std::string buffer(kMiB, '\0');
    Roads roads;
    uint64_t at = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        common::IOSlice data;
        common::IOSlice meta;
        const uint64_t chunk = bench->read_chunks()[at / kChunkSize % bench->read_chunks().size()];
        if (bench->chunk_client().ReadChunk(chunk, at % kChunkSize, kMiB, false, &data, &meta) !=
                0 ||
            data.size() != kMiB) {
            state.SkipWithError("chunk read failed");
            return;
        }
        data.copy_to(buffer.data());
        roads.chunk_client_s += SecondsSince(start);

        start = Clock::now();
        uint32_t read = 0;
        if (bench->client().PRead(bench->file_id(), at % kReadSpan, kMiB, buffer.data(), &read) !=
                0 ||
            read != kMiB) {
            state.SkipWithError("merix read failed");
            return;
        }
        roads.merix_s += SecondsSince(start);
        at += kMiB;
    }
    roads.Report(state);
}

void BM_Append1MiB(benchmark::State& state) {
    Bench* bench = Bench::Get(state);
    if (bench == nullptr) {
        return;
    }
    Roads roads;
    uint64_t chunk = 0;
    uint32_t chunk_len = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        if (chunk == 0 || chunk_len == kChunkSize) {
            if (chunk != 0 && bench->chunk_client().SealChunk(chunk, chunk_len) != 0) {
                state.SkipWithError("chunk seal failed");
                return;
            }
            chunk = bench->NewChunk();
            chunk_len = 0;
        }
        common::IOSlice data;
        data.append(bench->payload().data(), kMiB);
        if (chunk == 0 ||
            bench->chunk_client().AppendChunk(chunk, data, common::IOSlice(), &chunk_len) != 0) {
            state.SkipWithError("chunk append failed");
            return;
        }
        roads.chunk_client_s += SecondsSince(start);

        start = Clock::now();
        uint32_t written = 0;
        if (bench->client().Append(bench->file_id(), bench->payload().data(), kMiB, &written) !=
            0) {
            state.SkipWithError("merix append failed");
            return;
        }
        roads.merix_s += SecondsSince(start);
    }
    roads.Report(state);
}

// Reads first: the shards they read may be dropped once the appends fill the servers.
BENCHMARK(BM_Read1MiB)->UseRealTime()->MinTime(4);
BENCHMARK(BM_Append1MiB)->UseRealTime()->Iterations(256);

}  // namespace
}  // namespace zumet::vorn::merix::client
