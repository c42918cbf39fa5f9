// Own-protocol replies through the chunk client: an engine on the loopback test cluster (maps and
// allocation over RPC) whose chunk I/O goes over the own protocol into recording protocol
// clients; the test ends each recorded request through CCIODispatcher as the network layer would,
// with synthetic replies, and checks what the shard request, the pool, the chunk and the caller
// see. Also the handlers' fields, the bridge from RPC answers and the priority refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "network/protocol/dispatcher.h"
#include "rpc/controller.h"
#include "store/chunk_server.pb.h"
#include "store/client/chunkclient/cc_io_dispatcher.h"
#include "store/client/chunkclient/rdma_io_context.h"
#include "store/common/chunk_io_message.h"
#include "test_support.h"

namespace zumet::vorn::store::cc::testing {
namespace {

constexpr uint64_t kPool = 1;
constexpr uint64_t kChunk = (kPool << 56) | 0x10;
constexpr uint32_t kLength = 4096;

// One synthetic outcome of a request, as the network layer hands it to the dispatcher.
struct Outcome {
    int32_t transport_error = 0;  // the controller's code; 0: a reply arrived
    int32_t result = 0;           // the reply's result_
    std::string payload;
    uint32_t data_length = 0;
    uint32_t meta_length = 0;
    size_t header_size = network::kChunkIOReplySize;
};

Outcome TransportFailure(int32_t code) {
    Outcome outcome;
    outcome.transport_error = code;
    return outcome;
}
Outcome Result(int32_t result) {
    Outcome outcome;
    outcome.result = result;
    return outcome;
}
Outcome Payload(std::string payload, uint32_t data_length, uint32_t meta_length = 0,
                size_t header_size = network::kChunkIOReplySize) {
    Outcome outcome;
    outcome.payload = std::move(payload);
    outcome.data_length = data_length;
    outcome.meta_length = meta_length;
    outcome.header_size = header_size;
    return outcome;
}

struct ReadOp {
    AioReadChunkContext ctx;
    int calls = 0;
    static void Done(AioReadChunkContext* ctx) { static_cast<ReadOp*>(ctx->user_arg)->calls += 1; }
};

struct AppendOp {
    AioAppendChunkContext ctx;
    int calls = 0;
    static void Done(AioAppendChunkContext* ctx) {
        static_cast<AppendOp*>(ctx->user_arg)->calls += 1;
    }
};

class OwnProtocolReplyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeClock::SetMs(1000);
        cluster_ = StartCluster();
        ASSERT_NE(cluster_, nullptr);
        options_ = ClusterOptions(*cluster_);
        options_.use_brpc = false;
        engine_ = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, 0, /*use_brpc=*/false,
                                                    &FakeClock::Now);
        ASSERT_EQ(engine_->Init(&options_), 0);
        PoolInfo info;
        ASSERT_EQ(engine_->OpenPool(kPool, &info), 0);
    }
    void TearDown() override {
        AnswerAll(TransportFailure(-11824));
        FakeClock::FollowRealTime();
        engine_.reset();
    }

    std::vector<SentMessage>& sent() { return network_.wire.sent; }

    // Ends request i (once) with `outcome` through a dispatcher of the process's kind.
    void Answer(size_t i, const Outcome& outcome) {
        ASSERT_LT(i, sent().size());
        network::Controller cntl;
        cntl.error_code = outcome.transport_error;
        cntl.response_data.append(outcome.payload);
        network::ChunkIOReply reply;
        network::InitChunkIOReply(&reply);
        reply.header.SetHeaderLength(network::kChunkIOReplySize);
        reply.result_ = outcome.result;
        reply.data_length_ = outcome.data_length;
        reply.meta_length_ = outcome.meta_length;
        std::string header(sizeof(reply) + 1, '\0');
        std::memcpy(header.data(), &reply, sizeof(reply));
        const iovec part{header.data(), outcome.header_size};
        CCIODispatcher dispatcher;
        ASSERT_TRUE(dispatcher.MsgCanDispatch(network::kChunkIOReply));
        dispatcher.MsgDispatch(&cntl, outcome.transport_error != 0 ? nullptr : &part,
                               sent()[i].ctx);
        sent()[i].ctx = nullptr;
    }
    // Ends every request not yet ended with `outcome`, including those the handlers send.
    void AnswerAll(const Outcome& outcome) {
        for (size_t i = 0; i < sent().size(); ++i) {
            if (sent()[i].ctx != nullptr) {
                Answer(i, outcome);
            }
        }
    }
    // The shard request of recorded request i.
    SingleChunkIORequest* ReadRequest(size_t i) {
        return static_cast<AioReadIORequestContext*>(sent()[i].ctx)->request_;
    }
    void StartRead(ReadOp* op, uint32_t offset, uint32_t length, uint64_t io_flag = 0) {
        op->ctx.chunk_id = kChunk;
        op->ctx.offset = offset;
        op->ctx.length = length;
        op->ctx.io_flag = io_flag;
        op->ctx.user_arg = op;
        op->ctx.callback = &ReadOp::Done;
        ASSERT_EQ(engine_->AioReadChunk(&op->ctx), 0);
    }

    RecordingNetwork network_;  // outlives the engine
    std::unique_ptr<testcluster::TestCluster> cluster_;
    ChunkClientOptions options_;
    std::unique_ptr<ChunkClientImpl> engine_;
};

TEST_F(OwnProtocolReplyTest, FailedReadRepliesReachThePoolNegatedWithNothingAttached) {
    const std::string data(kLength, 'd');
    struct Case {
        const char* name;
        Outcome outcome;
        int32_t seen;
    };
    const std::vector<Case> cases = {
        {"server code", Result(12117), -12117},
        {"negative code", Result(-5), -5},
        {"time-out", TransportFailure(-11824), -12308},
        {"transport code", TransportFailure(-1751), -12308},
        {"header part of 79 bytes", Payload(data, kLength, 0, 79), -11827},
        {"header part of 81 bytes", Payload(data, kLength, 0, 81), -11827},
        {"payload shorter than its lengths", Payload(data.substr(1), kLength), -11828},
        {"payload beyond its lengths", Payload(data, 100), -11828},
        {"more data than asked", Payload(data + data, 2 * kLength), -11828},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadOp op;
        const size_t first = sent().size();
        StartRead(&op, 0, kLength);
        ASSERT_EQ(sent().size(), first + 1);
        SingleChunkIORequest* request = ReadRequest(first);
        request->latency_us = 4242;
        Answer(first, c.outcome);
        // The pool tried another replica, so the group and its request are still there.
        ASSERT_EQ(op.calls, 0);
        EXPECT_EQ(sent().size(), first + 2);
        EXPECT_EQ(request->result, c.seen);
        EXPECT_EQ(request->responded, 1);
        EXPECT_TRUE(request->data.empty());
        EXPECT_TRUE(request->meta.empty());
        EXPECT_EQ(request->latency_us, 4242u);  // only a successful reply measures
        AnswerAll(TransportFailure(-11824));
        ASSERT_TRUE(PollUntil(*engine_, [&] {
            AnswerAll(TransportFailure(-11824));
            return op.calls == 1;
        }));
        EXPECT_EQ(op.ctx.ret, -12308);
    }
}

TEST_F(OwnProtocolReplyTest, SuccessfulReadsShareTheReceivedBuffers) {
    std::string data(kLength, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7);
    }
    const std::string meta(kLength / 64, 'm');

    ReadOp whole;
    StartRead(&whole, 0, kLength);
    Answer(0, Payload(data + meta, kLength, kLength / 64));
    ASSERT_TRUE(PollUntil(*engine_, [&] { return whole.calls == 1; }));
    EXPECT_EQ(whole.ctx.ret, 0);
    EXPECT_EQ(whole.ctx.data.to_string(), data);

    // A meta-only read whose reply still carries data: the meta behind it arrives, no data.
    ReadOp meta_only;
    StartRead(&meta_only, 0, kLength, kIoFlagMetaOnly);
    ASSERT_EQ(sent().size(), 2u);
    Answer(1, Payload(data + meta, kLength, kLength / 64));
    ASSERT_TRUE(PollUntil(*engine_, [&] { return meta_only.calls == 1; }));
    EXPECT_EQ(meta_only.ctx.ret, 0);
    EXPECT_TRUE(meta_only.ctx.data.empty());
    EXPECT_EQ(meta_only.ctx.meta.to_string(), meta);

    // An empty successful reply reaches the pool as 0 with nothing attached.
    ReadOp empty;
    StartRead(&empty, 0, kLength);
    SingleChunkIORequest* request = ReadRequest(2);
    Answer(2, {});
    EXPECT_EQ(request->result, 0);  // a short answer: the pool asks the next replica
    ASSERT_TRUE(PollUntil(*engine_, [&] {
        AnswerAll(TransportFailure(-11824));
        return empty.calls == 1;
    }));
}

TEST_F(OwnProtocolReplyTest, ReadPayloadIsNotCopied) {
    ReadOp op;
    StartRead(&op, 0, kLength);
    network::Controller cntl;
    cntl.response_data.append(std::string(kLength, 'z'));
    const char* received = cntl.response_data.backing_block(0).data;
    network::ChunkIOReply reply;
    network::InitChunkIOReply(&reply);
    reply.header.SetHeaderLength(network::kChunkIOReplySize);
    reply.data_length_ = kLength;
    const iovec part{&reply, sizeof(reply)};
    CCIODispatcher().MsgDispatch(&cntl, &part, sent()[0].ctx);
    sent()[0].ctx = nullptr;
    ASSERT_TRUE(PollUntil(*engine_, [&] { return op.calls == 1; }));
    ASSERT_EQ(op.ctx.ret, 0);
    ASSERT_GE(op.ctx.data.backing_block_num(), 1u);
    EXPECT_EQ(op.ctx.data.backing_block(0).data, received);
}

TEST_F(OwnProtocolReplyTest, ErasureCodedReadRepliesFillTheShardRecord) {
    struct Case {
        uint8_t kind;
        uint32_t extent_after;
    };
    for (const Case c : {Case{kCodeShardRequest, 300}, Case{kDataShardRequest, 77}}) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        ECSingleChunkIORequest shard(c.kind);
        shard.extent_length_ = 77;
        shard.data_length = 1;
        shard.meta_length = 1;
        shard.send_time = FakeClock::Now() - 5000;
        auto* ctx = new AioReadIORequestContext(nullptr, &shard, nullptr, nullptr);
        network::Controller cntl;
        cntl.response_data.append(std::string(512 + 8, 'e'));
        network::ChunkIOReply reply;
        network::InitChunkIOReply(&reply);
        reply.data_length_ = 512;
        reply.meta_length_ = 8;
        reply.cdmap_ver_ = 31;
        reply.ex_length_ = 300;
        engine_->HandleECReadChunkIOReply(&cntl, &reply, ctx);
        delete ctx;
        EXPECT_EQ(shard.data.size(), 512u);
        EXPECT_EQ(shard.meta.size(), 8u);
        EXPECT_EQ(shard.data_length, 512u);
        EXPECT_EQ(shard.meta_length, 8u);
        EXPECT_EQ(shard.rsp_cdmap_ver, 31u);
        EXPECT_EQ(shard.extent_length_, c.extent_after);
        EXPECT_EQ(shard.latency_us, 5000u);
    }
}

TEST_F(OwnProtocolReplyTest, AppendRepliesReachTheChunk) {
    std::vector<uint64_t> chunk_ids;
    ASSERT_EQ(engine_->AllocChunk(kPool, 1, &chunk_ids), 0);
    ASSERT_EQ(chunk_ids.size(), 1u);
    const std::string data(kLength, 'a');
    const std::string meta(kLength / 64, 'b');

    struct Case {
        const char* name;
        std::vector<Outcome> replicas;
        int32_t ret;
    };
    const std::vector<Case> cases = {
        {"all replicas succeed", {{}, {}, {}}, 0},
        {"one replica fails: the chunk needs a seal", {{}, Result(12117), {}}, -12306},
    };
    uint32_t length = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppendOp op;
        op.ctx.chunk_id = chunk_ids[0];
        op.ctx.data.append(data);
        op.ctx.meta.append(meta);
        op.ctx.user_arg = &op;
        op.ctx.callback = &AppendOp::Done;
        const size_t first = sent().size();
        ASSERT_EQ(engine_->AioAppendChunk(&op.ctx), 0);
        ASSERT_EQ(sent().size(), first + 3);
        for (size_t i = 0; i < 3; ++i) {
            // The payload is the caller's data by reference, then a copy of the meta.
            EXPECT_EQ(sent()[first + i].payload.to_string(), data + meta);
            EXPECT_EQ(sent()[first + i].payload.backing_block(0).data,
                      op.ctx.data.backing_block(0).data);
        }
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(op.calls, 0);
            Answer(first + i, c.replicas[i]);
        }
        ASSERT_TRUE(PollUntil(*engine_, [&] { return op.calls == 1; }));
        EXPECT_EQ(op.ctx.ret, c.ret);
        if (c.ret == 0) {
            length += kLength;
            EXPECT_EQ(op.ctx.chunk_length, length);
        }
    }
}

TEST_F(OwnProtocolReplyTest, BridgedRpcAnswers) {
    // A failed RPC: the read's owner sees -12308.
    ReadOp op;
    StartRead(&op, 0, kLength);
    SingleChunkIORequest* request = ReadRequest(0);
    auto* failed = new rpc::Controller;
    failed->SetFailed(1008, "timed out");
    engine_->HandleMockRdmaChunkIOReply(failed, new ::store::ChunkIORequest,
                                        new ::store::ChunkIOResponse, sent()[0].ctx);
    sent()[0].ctx = nullptr;
    EXPECT_EQ(request->result, -12308);
    EXPECT_EQ(request->responded, 1);

    // An answer with r = 12102, queued from another thread: -12102, nothing attached.
    ASSERT_EQ(sent().size(), 2u);
    request = ReadRequest(1);
    auto* response = new ::store::ChunkIOResponse;
    response->set_r(12102);
    auto* cntl = new rpc::Controller;
    cntl->response_attachment().append("not for this read");
    engine_->ReceiveMockRmaChunkIOReply(cntl, nullptr, response, sent()[1].ctx);
    sent()[1].ctx = nullptr;
    ASSERT_TRUE(PollUntil(*engine_, [&] { return request->result == -12102; }));
    EXPECT_TRUE(request->data.empty());
    ASSERT_TRUE(PollUntil(*engine_, [&] {
        AnswerAll(TransportFailure(-11824));
        return op.calls == 1;
    }));

    // The reply that stands for an answer.
    ::store::ChunkIOResponse answer;
    answer.set_r(3);
    answer.set_data_length(10);
    answer.set_meta_length(2);
    answer.set_cdmap_ver(9);
    answer.set_ex_length(4);
    network::ChunkIOReply reply;
    ChunkIOReplyFromResponse(answer, &reply);
    EXPECT_EQ(+reply.result_, 3);
    EXPECT_EQ(+reply.data_length_, 10u);
    EXPECT_EQ(+reply.meta_length_, 2u);
    EXPECT_EQ(+reply.cdmap_ver_, 9u);
    EXPECT_EQ(+reply.ex_length_, 4u);
    EXPECT_EQ(+reply.shard_idx_, 0xFFFFFFFFu);  // no lc
    EXPECT_EQ(+reply.chunk_size_, 0u);
    answer.mutable_lc()->set_shard_idx(2);
    answer.mutable_lc()->set_chunk_size(4096);
    ChunkIOReplyFromResponse(answer, &reply);
    EXPECT_EQ(+reply.shard_idx_, 2u);
    EXPECT_EQ(+reply.chunk_size_, 4096u);
}

TEST_F(OwnProtocolReplyTest, PriorityBeyondOneByteIsRefusedBeforeAnythingIsBuilt) {
    ReadOp read;
    read.ctx.chunk_id = kChunk;
    read.ctx.length = kLength;
    read.ctx.priority = 256;
    EXPECT_EQ(engine_->AioReadChunk(&read.ctx), -12305);
    AppendOp append;
    append.ctx.chunk_id = kChunk;
    append.ctx.data.append(std::string(kLength, 'a'));
    append.ctx.priority = 1u << 31;
    EXPECT_EQ(engine_->AioAppendChunk(&append.ctx), -12305);
    EXPECT_TRUE(sent().empty());
    read.ctx.priority = 255;
    read.ctx.user_arg = &read;
    read.ctx.callback = &ReadOp::Done;
    ASSERT_EQ(engine_->AioReadChunk(&read.ctx), 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(sent()[0].header[14]), 255);
    ASSERT_TRUE(PollUntil(*engine_, [&] {
        AnswerAll(TransportFailure(-11824));
        return read.calls == 1;
    }));
}

}  // namespace
}  // namespace zumet::vorn::store::cc::testing
