// The fake chunk servers, driven through raw stubs over rpc::Channel: replicated and
// erasure-coded shards, appends, reads, sparse reads, seals, queries and deletes.
#include <gtest/gtest.h>

#include <map>

#include "cluster/cluster_test_helpers.h"
#include "common/error_code.h"

namespace zumet::vorn::testcluster {
namespace {

constexpr uint64_t kReplicatedChunk = (uint64_t{1} << 56) | 5;
constexpr uint64_t kCodedChunk = (uint64_t{2} << 56) | 6;

class FakeChunkServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cluster_ = StartCluster(SmallCluster());
        ASSERT_NE(cluster_, nullptr);
    }

    // One connection per chunk server address, made on first use.
    ServerConnection& To(const ShardTarget& shard) {
        auto& connection = connections_[shard.address];
        if (connection == nullptr)
            connection = std::make_unique<ServerConnection>(shard.address);
        return *connection;
    }

    // Sends and expects the call itself to succeed; returns `r`.
    int Send(const ShardTarget& shard, const ::store::ChunkIORequest& request,
             const std::string& payload = {}, ::store::ChunkIOResponse* response = nullptr,
             std::string* reply = nullptr) {
        ::store::ChunkIOResponse local;
        if (response == nullptr)
            response = &local;
        const int failed = To(shard).Call(request, payload, response, reply);
        EXPECT_EQ(failed, 0);
        return failed != 0 ? -1 : response->r();
    }

    std::unique_ptr<TestCluster> cluster_;
    std::map<std::string, std::unique_ptr<ServerConnection>> connections_;
};

TEST_F(FakeChunkServerTest, ReplicasTakeAppendsAtTheirEndAndReadBackExactly) {
    const std::vector<ShardTarget> replicas = ShardsOf(*cluster_, kReplicatedChunk);
    ASSERT_EQ(replicas.size(), 3u);
    const std::string data = Pattern(1, 12388);
    const std::string meta = Pattern(2, 12388 >> 6);
    // Appends of 8192 and 4096 bytes with meta, then 100 bytes without.
    const uint32_t pieces[][3] = {{0, 8192, 128}, {8192, 4096, 64}, {12288, 100, 0}};
    for (const ShardTarget& replica : replicas) {
        for (const auto& [offset, length, meta_length] : pieces) {
            const std::string payload =
                data.substr(offset, length) + meta.substr(offset >> 6, meta_length);
            EXPECT_EQ(Send(replica,
                           AppendRequest(kReplicatedChunk, replica.vdisk_id, offset, length,
                                         meta_length, offset + length),
                           payload),
                      0);
        }
        EXPECT_EQ(Send(replica, AppendRequest(kReplicatedChunk, replica.vdisk_id, 100, 10, 0, 110),
                       data.substr(0, 10)),
                  error::kChunkServerOffsetDoesNotMatchCurrentChunkLength);
        EXPECT_EQ(
            Send(replica, AppendRequest(kReplicatedChunk, replica.vdisk_id, 12388, 64, 2, 12452),
                 std::string(66, 'x')),
            error::kChunkServerChunkInvalidParameter)
            << "meta of 2 bytes for 64 data bytes";
    }
    for (const ShardTarget& replica : replicas) {
        ::store::ChunkIOResponse response;
        std::string reply;
        ASSERT_EQ(Send(replica, ReadRequest(kReplicatedChunk, replica.vdisk_id, 0, 12388, 193), {},
                       &response, &reply),
                  0);
        EXPECT_EQ(response.data_length(), 12388u);
        EXPECT_EQ(response.meta_length(), 192u) << "the 100-byte append carried no meta";
        EXPECT_EQ(reply, data + meta.substr(0, 192));
        EXPECT_EQ(response.lc().chunk_size(), 12388u);
        EXPECT_EQ(response.cdmap_ver(), 1u);

        // Past the end the reply is short; beyond it the read is refused.
        ASSERT_EQ(Send(replica, ReadRequest(kReplicatedChunk, replica.vdisk_id, 12000, 10000), {},
                       &response, &reply),
                  0);
        EXPECT_EQ(reply, data.substr(12000));
        ASSERT_EQ(Send(replica, ReadRequest(kReplicatedChunk, replica.vdisk_id, 12388, 10), {},
                       &response, &reply),
                  0);
        EXPECT_EQ(reply, "");
        EXPECT_EQ(Send(replica, ReadRequest(kReplicatedChunk, replica.vdisk_id, 12389, 10)),
                  error::kChunkServerReadExceedsTheLengthOfChunk);

        // Meta only: the whole attachment is meta.
        ::store::ChunkIORequest meta_only =
            ReadRequest(kReplicatedChunk, replica.vdisk_id, 4096, 8192, 128);
        meta_only.set_io_flag(kMetaOnlyFlag);
        ASSERT_EQ(Send(replica, meta_only, {}, &response, &reply), 0);
        EXPECT_EQ(response.data_length(), 0u);
        EXPECT_EQ(reply, meta.substr(64, 128));

        ::store::ChunkIOResponse query;
        ASSERT_EQ(Send(replica, EventRequest(::store::QUERY, kReplicatedChunk, replica.vdisk_id),
                       {}, &query),
                  0);
        EXPECT_EQ(query.lc().chunk_size(), 12388u);
        EXPECT_FALSE(query.is_sealed());
    }
}

TEST_F(FakeChunkServerTest, SparseReadReturnsTheSegmentsBackToBack) {
    const ShardTarget replica = ShardsOf(*cluster_, kReplicatedChunk).at(0);
    const std::string data = Pattern(3, 20480);
    const std::string meta = Pattern(4, 20480 >> 6);
    ASSERT_EQ(Send(replica, AppendRequest(kReplicatedChunk, replica.vdisk_id, 0, 20480, 320, 20480),
                   data + meta),
              0);
    ::store::ChunkIORequest request = ReadRequest(kReplicatedChunk, replica.vdisk_id, 0, 0);
    request.set_type(::store::SPARSE_READ);
    auto add_segment = [&request](uint32_t offset, uint32_t length) {
        ::store::ReadSegment* segment = request.add_read_segs();
        segment->set_offset(offset);
        segment->set_length(length);
    };
    add_segment(0, 8192);
    add_segment(16384, 100);
    ::store::ChunkIOResponse response;
    std::string reply;
    ASSERT_EQ(Send(replica, request, {}, &response, &reply), 0);
    EXPECT_EQ(response.data_length(), 8292u);
    ASSERT_EQ(response.meta_length(), 8292u >> 6);
    EXPECT_EQ(reply.substr(0, 8292), data.substr(0, 8192) + data.substr(16384, 100));
    EXPECT_EQ(reply.substr(8292), meta.substr(0, 128) + meta.substr(256, 1));

    // A segment that runs past the end is the last one served.
    add_segment(20400, 200);
    add_segment(20470, 5);
    ASSERT_EQ(Send(replica, request, {}, &response, &reply), 0);
    EXPECT_EQ(response.data_length(), 8292u + 80u);
    EXPECT_EQ(reply.substr(8292, 80), data.substr(20400));

    request.clear_read_segs();
    EXPECT_EQ(Send(replica, request), error::kChunkServerChunkInvalidParameter);
    add_segment(0, 100u << 20);
    EXPECT_EQ(Send(replica, request), error::kChunkServerChunkInvalidParameter);
}

TEST_F(FakeChunkServerTest, ASealedShardRefusesAppends) {
    const std::vector<ShardTarget> replicas = ShardsOf(*cluster_, kReplicatedChunk);
    const std::string data = Pattern(5, 5000);
    for (const ShardTarget& replica : replicas) {
        ASSERT_EQ(Send(replica, AppendRequest(kReplicatedChunk, replica.vdisk_id, 0, 5000, 0, 5000),
                       data),
                  0);
    }
    ::store::ChunkIOResponse response;
    EXPECT_EQ(Send(replicas[0], EventRequest(::store::SEAL, kReplicatedChunk, 0, 5001)),
              error::kChunkServerChunkDiskLocationIsError)
        << "disk 0 does not exist";
    EXPECT_EQ(Send(replicas[0],
                   EventRequest(::store::SEAL, kReplicatedChunk, replicas[0].vdisk_id, 5001)),
              error::kChunkServerInvalidSealLen);
    ASSERT_EQ(
        Send(replicas[0], EventRequest(::store::SEAL, kReplicatedChunk, replicas[0].vdisk_id, 5000),
             {}, &response),
        0);
    EXPECT_EQ(response.data_length(), 5000u);
    EXPECT_TRUE(response.is_sealed());
    EXPECT_EQ(
        Send(replicas[0], AppendRequest(kReplicatedChunk, replicas[0].vdisk_id, 5000, 10, 0, 5010),
             data.substr(0, 10)),
        error::kChunkServerSealAlreadySealed);
    ASSERT_EQ(
        Send(replicas[0], EventRequest(::store::SEAL, kReplicatedChunk, replicas[0].vdisk_id, 4000),
             {}, &response),
        error::kChunkServerSealAlreadySealed);
    EXPECT_EQ(response.data_length(), 5000u) << "an already-sealed answer carries the length";

    // Seal length 0 seals at the current length; a shorter length cuts the replica.
    ::store::ChunkIOResponse query;
    ASSERT_EQ(Send(replicas[1], EventRequest(::store::SEAL, kReplicatedChunk, replicas[1].vdisk_id),
                   {}, &response),
              0);
    EXPECT_EQ(response.data_length(), 5000u);
    ASSERT_EQ(
        Send(replicas[2], EventRequest(::store::SEAL, kReplicatedChunk, replicas[2].vdisk_id, 3000),
             {}, &response),
        0);
    ASSERT_EQ(
        Send(replicas[2], EventRequest(::store::QUERY, kReplicatedChunk, replicas[2].vdisk_id), {},
             &query),
        0);
    EXPECT_TRUE(query.is_sealed());
    EXPECT_EQ(query.lc().chunk_size(), 3000u);
    std::string reply;
    ASSERT_EQ(Send(replicas[2], ReadRequest(kReplicatedChunk, replicas[2].vdisk_id, 0, 5000), {},
                   &response, &reply),
              0);
    EXPECT_EQ(reply, data.substr(0, 3000));
}

TEST_F(FakeChunkServerTest, ADeletedShardIsGone) {
    const ShardTarget replica = ShardsOf(*cluster_, kReplicatedChunk).at(1);
    EXPECT_EQ(Send(replica, EventRequest(::store::PURGE, kReplicatedChunk, replica.vdisk_id)),
              error::kChunkServerChunkIsAlreadyDeleted)
        << "never written";
    EXPECT_EQ(Send(replica, EventRequest(::store::QUERY, kReplicatedChunk, replica.vdisk_id)),
              error::kChunkServerChunkIsNotExist);
    ASSERT_EQ(Send(replica, AppendRequest(kReplicatedChunk, replica.vdisk_id, 0, 100, 0, 100),
                   Pattern(6, 100)),
              0);
    EXPECT_EQ(Send(replica, EventRequest(::store::ATTR, kReplicatedChunk, replica.vdisk_id)), 0);
    ::store::ChunkIOResponse response;
    ASSERT_EQ(Send(replica, EventRequest(::store::PURGE, kReplicatedChunk, replica.vdisk_id), {},
                   &response),
              0);
    EXPECT_EQ(response.data_length(), 100u);
    for (::store::ChunkIORequestType type : {::store::QUERY, ::store::SEAL, ::store::ATTR}) {
        EXPECT_EQ(Send(replica, EventRequest(type, kReplicatedChunk, replica.vdisk_id)),
                  error::kChunkServerChunkIsNotExist)
            << ::store::ChunkIORequestType_Name(type);
    }
    EXPECT_EQ(Send(replica, ReadRequest(kReplicatedChunk, replica.vdisk_id, 0, 100)),
              error::kChunkServerChunkIsNotExist);
    EXPECT_EQ(Send(replica, EventRequest(::store::PURGE, kReplicatedChunk, replica.vdisk_id)),
              error::kChunkServerChunkIsAlreadyDeleted);
    EXPECT_EQ(Send(replica, AppendRequest(kReplicatedChunk, replica.vdisk_id, 0, 100, 0, 100),
                   Pattern(6, 100)),
              error::kChunkServerChunkIsAlreadyDeleted);
}

TEST_F(FakeChunkServerTest, RefusesRequestsForDisksAndShardsItDoesNotHold) {
    const std::vector<ShardTarget> replicas = ShardsOf(*cluster_, kReplicatedChunk);
    // A disk of another chunk server, sent to this one.
    ShardTarget wrong_server = replicas[0];
    for (const ChunkServerSpec& server : cluster_->state().Servers()) {
        if (server.address != replicas[0].address) {
            wrong_server.vdisk_id = cluster_->state().DisksOf(server.name).at(0);
        }
    }
    EXPECT_EQ(
        Send(wrong_server, EventRequest(::store::QUERY, kReplicatedChunk, wrong_server.vdisk_id)),
        error::kChunkServerChunkDiskLocationIsError);
    // A disk of this server that holds no shard of the chunk's placement group.
    ShardTarget not_in_group = replicas[0];
    for (uint32_t vdisk_id : cluster_->state().DisksOf("cs0")) {
        bool in_group = false;
        for (const ShardTarget& replica : replicas)
            in_group |= replica.vdisk_id == vdisk_id;
        if (!in_group)
            not_in_group = {vdisk_id, cluster_->chunk_server_address("cs0")};
    }
    ASSERT_NE(not_in_group.vdisk_id, replicas[0].vdisk_id);
    EXPECT_EQ(
        Send(not_in_group, EventRequest(::store::QUERY, kReplicatedChunk, not_in_group.vdisk_id)),
        error::kChunkServerChunkDiskLocationIsError);
    // A chunk of a pool that does not exist, and a request type the client never sends.
    EXPECT_EQ(Send(replicas[0],
                   EventRequest(::store::QUERY, uint64_t{9} << 56 | 1, replicas[0].vdisk_id)),
              error::kChunkServerFailedToGetProtectionLevel);
    EXPECT_EQ(
        Send(replicas[0], EventRequest(::store::NEG_SEAL, kReplicatedChunk, replicas[0].vdisk_id)),
        error::kChunkServerChunkInvalidParameter);
    // Attachment shorter than the lengths say.
    EXPECT_EQ(
        Send(replicas[0], AppendRequest(kReplicatedChunk, replicas[0].vdisk_id, 0, 100, 0, 100),
             Pattern(7, 99)),
        error::kChunkServerChunkInvalidParameter);
}

// Requests of one erasure-coded append, cut as the client's encoder cuts them: each data shard
// gets its new bytes at its end, each code shard new code units (made-up parity here: the server
// does not check it) and the new tail copy at the end of its units.
struct ShardWrite {
    uint32_t shard;
    ::store::ChunkIORequest request;
    std::string payload;
};

std::vector<ShardWrite> CodedAppend(const std::vector<ShardTarget>& shards,
                                    const std::string& chunk, uint32_t old_length,
                                    uint32_t new_length) {
    constexpr uint32_t kData = 4;
    constexpr uint32_t kUnit = 4096;
    constexpr uint32_t kWidth = kData * kUnit;
    std::vector<ShardWrite> writes;
    for (uint32_t j = 0; j < kData; ++j) {
        const ShardGeometry geometry{ShardGeometry::Role::kDataShard, j, kData, kUnit, 1u << 20};
        const uint32_t from = static_cast<uint32_t>(geometry.ShardLength(old_length));
        const uint32_t to = static_cast<uint32_t>(geometry.ShardLength(new_length));
        if (from == to)
            continue;
        std::string bytes;
        for (uint32_t p = from; p < to; ++p)
            bytes += chunk[p / kUnit * kWidth + j * kUnit + p % kUnit];
        writes.push_back(
            {j, AppendRequest(kCodedChunk, shards[j].vdisk_id, from, to - from, 0, new_length, j),
             bytes});
    }
    const uint32_t old_stripes = old_length / kWidth;
    const uint32_t new_stripes = new_length / kWidth;
    for (uint32_t c = kData; c < shards.size(); ++c) {
        std::string bytes;
        for (uint32_t stripe = old_stripes; stripe < new_stripes; ++stripe) {
            bytes += Pattern(stripe * 16 + c, kUnit);
        }
        const uint32_t tail_start = new_stripes == old_stripes ? old_length : new_stripes * kWidth;
        bytes += chunk.substr(tail_start, new_length - tail_start);
        ::store::ChunkIORequest request =
            AppendRequest(kCodedChunk, shards[c].vdisk_id, old_stripes * kUnit,
                          static_cast<uint32_t>(bytes.size()), 0, new_length, c);
        request.mutable_tx()->set_chunk_offset(tail_start);
        request.mutable_tx()->set_length(new_length - tail_start);
        writes.push_back({c, request, bytes});
    }
    return writes;
}

TEST_F(FakeChunkServerTest, ErasureCodedShardsAreStoredAndReadPerShard) {
    const std::vector<ShardTarget> shards = ShardsOf(*cluster_, kCodedChunk);
    ASSERT_EQ(shards.size(), 6u);
    const std::string chunk = Pattern(8, 26000);
    // 10000 bytes (all in the partial stripe), then 16000 more: the first stripe completes and
    // 9616 bytes form the new tail.
    for (auto [from, to] : {std::pair<uint32_t, uint32_t>{0, 10000}, {10000, 26000}}) {
        for (const ShardWrite& write : CodedAppend(shards, chunk, from, to)) {
            EXPECT_EQ(Send(shards[write.shard], write.request, write.payload), 0)
                << "shard " << write.shard << " append " << from << ".." << to;
        }
    }
    // Data shard j: unit j of stripe 0, then its part of the tail.
    const std::string expected_data[] = {
        chunk.substr(0, 4096) + chunk.substr(16384, 4096),
        chunk.substr(4096, 4096) + chunk.substr(20480, 4096),
        chunk.substr(8192, 4096) + chunk.substr(24576, 1424),
        chunk.substr(12288, 4096),
    };
    for (uint32_t j = 0; j < 4; ++j) {
        ::store::ChunkIOResponse response;
        std::string reply;
        ASSERT_EQ(Send(shards[j], ReadRequest(kCodedChunk, shards[j].vdisk_id, 0, 8192, 0, j), {},
                       &response, &reply),
                  0);
        EXPECT_EQ(reply, expected_data[j]) << "data shard " << j;
        EXPECT_EQ(response.ex_length(), 0u);
    }
    for (uint32_t c = 4; c < 6; ++c) {
        ::store::ChunkIOResponse response;
        std::string reply;
        ASSERT_EQ(Send(shards[c], ReadRequest(kCodedChunk, shards[c].vdisk_id, 0, 16384, 0, c), {},
                       &response, &reply),
                  0);
        EXPECT_EQ(reply, Pattern(c, 4096) + chunk.substr(16384)) << "code shard " << c;
        EXPECT_EQ(response.ex_length(), 9616u) << "the tail copy";
        // One unit asked of the tail stripe: the whole tail copy comes, past the bytes asked.
        ASSERT_EQ(Send(shards[c], ReadRequest(kCodedChunk, shards[c].vdisk_id, 0, 8192, 0, c), {},
                       &response, &reply),
                  0);
        EXPECT_EQ(reply, Pattern(c, 4096) + chunk.substr(16384)) << "code shard " << c;
        EXPECT_EQ(response.data_length(), 4096u + 9616u);
        EXPECT_EQ(response.ex_length(), 9616u) << "the tail copy";
        ASSERT_EQ(Send(shards[c], ReadRequest(kCodedChunk, shards[c].vdisk_id, 0, 4096, 0, c), {},
                       &response, &reply),
                  0);
        EXPECT_EQ(response.ex_length(), 0u) << "code units only";
    }
    // A shard request sent to another shard's disk, and a tail that does not continue.
    EXPECT_EQ(Send(shards[1], ReadRequest(kCodedChunk, shards[1].vdisk_id, 0, 10, 0, 0)),
              error::kChunkServerChunkInvalidParameter);
    for (const ShardWrite& write : CodedAppend(shards, chunk, 10000, 10100)) {
        if (write.shard >= 4) {
            EXPECT_EQ(Send(shards[write.shard], write.request, write.payload),
                      error::kChunkServerOffsetDoesNotMatchCurrentChunkLength);
        }
    }
    // Sealing at the chunk length works on every shard; the query reports the logical length.
    for (uint32_t shard = 0; shard < 6; ++shard) {
        ::store::ChunkIORequest seal =
            EventRequest(::store::SEAL, kCodedChunk, shards[shard].vdisk_id, 26000);
        seal.mutable_lc()->set_shard_idx(shard);
        EXPECT_EQ(Send(shards[shard], seal), 0) << "shard " << shard;
    }
    ::store::ChunkIOResponse query;
    ASSERT_EQ(
        Send(shards[0], EventRequest(::store::QUERY, kCodedChunk, shards[0].vdisk_id), {}, &query),
        0);
    EXPECT_TRUE(query.is_sealed());
    EXPECT_EQ(query.lc().chunk_size(), 26000u);
}

// A budget of four extents per server: appends drop the bytes of the shard sealed longest ago
// first, then of the shard written first; reads of dropped bytes fail loudly while the shard
// takes appends at its end, and an append that can never fit is refused without a change.
TEST(FakeChunkServerMemoryBudget, AppendsDropTheOldestShardsFirst) {
    ClusterDescription description = SmallCluster();
    description.chunk_server_memory = 4 * ExtentPool::kExtentBytes;
    std::unique_ptr<TestCluster> cluster = StartCluster(description);
    ASSERT_NE(cluster, nullptr);
    // Same placement group, so the same disk of the same server.
    const uint64_t chunks[] = {(uint64_t{1} << 56) | 5, (uint64_t{1} << 56) | 9,
                               (uint64_t{1} << 56) | 13};
    const ShardTarget target = ShardsOf(*cluster, chunks[0]).at(0);
    ASSERT_EQ(ShardsOf(*cluster, chunks[2]).at(0).vdisk_id, target.vdisk_id);
    ServerConnection connection(target.address);
    auto send = [&](const ::store::ChunkIORequest& request, const std::string& payload = {},
                    std::string* reply = nullptr, ::store::ChunkIOResponse* response = nullptr) {
        ::store::ChunkIOResponse local;
        EXPECT_EQ(connection.Call(request, payload, response ? response : &local, reply), 0);
        return (response ? response : &local)->r();
    };
    // Data and meta of chunk `chunk` from `offset`, as one append.
    auto append = [&](uint64_t chunk, uint32_t offset, uint32_t length) {
        const std::string data = Pattern(chunk, offset + length).substr(offset);
        const std::string meta = Pattern(chunk + 1, (offset + length) >> 6).substr(offset >> 6);
        return send(
            AppendRequest(chunk, target.vdisk_id, offset, length, length >> 6, offset + length),
            data + meta);
    };
    auto read = [&](uint64_t chunk, uint32_t offset, uint32_t length, std::string* reply) {
        return send(ReadRequest(chunk, target.vdisk_id, offset, length, length >> 6), {}, reply);
    };
    auto expected = [](uint64_t chunk, uint32_t offset, uint32_t length) {
        return Pattern(chunk, offset + length).substr(offset) +
               Pattern(chunk + 1, (offset + length) >> 6).substr(offset >> 6);
    };
    constexpr int kDropped = error::kChunkServerChunkReadOrWriteIoError;
    std::string reply;

    // Chunk 0 (two data extents, one meta extent) is sealed; chunk 1 (one of each) drops it.
    ASSERT_EQ(append(chunks[0], 0, 128 << 10), 0);
    ASSERT_EQ(send(EventRequest(::store::SEAL, chunks[0], target.vdisk_id)), 0);
    ASSERT_EQ(append(chunks[1], 0, 64 << 10), 0);
    EXPECT_EQ(read(chunks[0], 0, 64, &reply), kDropped);
    ::store::ChunkIORequest sparse = ReadRequest(chunks[0], target.vdisk_id, 0, 0);
    sparse.set_type(::store::SPARSE_READ);
    ::store::ReadSegment* segment = sparse.add_read_segs();
    segment->set_offset(4096);
    segment->set_length(64);
    EXPECT_EQ(send(sparse), kDropped);
    // The dropped shard still knows what it was.
    ::store::ChunkIOResponse query;
    ASSERT_EQ(send(EventRequest(::store::QUERY, chunks[0], target.vdisk_id), {}, nullptr, &query),
              0);
    EXPECT_TRUE(query.is_sealed());
    EXPECT_EQ(query.lc().chunk_size(), 128u << 10);
    ShardSnapshot snapshot;
    ChunkStore& store =
        cluster->chunk_server(description.disks.at(target.vdisk_id).server)->store();
    ASSERT_TRUE(store.Snapshot(chunks[0], target.vdisk_id, &snapshot));
    EXPECT_TRUE(snapshot.dropped);
    EXPECT_EQ(snapshot.data, "");
    ASSERT_EQ(read(chunks[1], 0, 64 << 10, &reply), 0);
    EXPECT_EQ(reply, expected(chunks[1], 0, 64 << 10));

    // Nothing sealed holds bytes: chunk 2 drops chunk 1, written before it.
    ASSERT_EQ(append(chunks[2], 0, 192 << 10), 0);
    EXPECT_EQ(read(chunks[1], 0, 64, &reply), kDropped);
    ASSERT_EQ(read(chunks[2], 100 << 10, 64 << 10, &reply), 0);
    EXPECT_EQ(reply, expected(chunks[2], 100 << 10, 64 << 10));

    // Chunk 1 takes an append at its end (dropping chunk 2); only the new bytes read back.
    ASSERT_EQ(append(chunks[1], 64 << 10, 64 << 10), 0);
    ASSERT_EQ(read(chunks[1], 64 << 10, 64 << 10, &reply), 0);
    EXPECT_EQ(reply, expected(chunks[1], 64 << 10, 64 << 10));
    EXPECT_EQ(read(chunks[1], 60 << 10, 8 << 10, &reply), kDropped);
    EXPECT_EQ(read(chunks[2], 0, 64, &reply), kDropped);

    // More than the whole budget: refused, and nothing else is dropped for it.
    EXPECT_EQ(append(chunks[0] + 16, 0, 320 << 10), error::kChunkServerChunkDiskIsFull);
    ASSERT_EQ(read(chunks[1], 64 << 10, 64 << 10, &reply), 0);
    EXPECT_EQ(reply, expected(chunks[1], 64 << 10, 64 << 10));

    // A purge gives its bytes back at once: with nothing else holding bytes, the whole budget
    // is free again.
    ASSERT_EQ(send(EventRequest(::store::PURGE, chunks[1], target.vdisk_id)), 0);
    ASSERT_TRUE(store.Snapshot(chunks[1], target.vdisk_id, &snapshot));
    EXPECT_FALSE(snapshot.dropped);
    EXPECT_TRUE(snapshot.deleted);
    EXPECT_EQ(append(chunks[0] + 16, 0, 192 << 10), 0);
}

}  // namespace
}  // namespace zumet::vorn::testcluster
