// How a fake chunk server answers own-protocol chunk I/O messages, without a transport: requests
// built and checksummed as the protocol client sends them, answered by AnswerOwnRequest, the
// replies checked as the protocol client checks them.
#include "cluster/own_protocol_reply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cluster/cluster_test_helpers.h"
#include "common/error_code.h"
#include "network/net_errcode.h"
#include "network/utils/conversion.h"

namespace zumet::vorn::testcluster {
namespace {

using network::ChunkIOReply;
using network::ChunkIORequestBody;

constexpr uint64_t kChunk = (uint64_t{1} << 56) | 5;
constexpr uint64_t kSeq = 4711;
constexpr uint8_t kClientWorker = 3;
// Differs from kClientWorker, so the subqueue check shows that the reply names the answering
// worker and does not echo the request.
constexpr uint8_t kServerWorker = 1;
// Used to build requests, to answer them and to verify replies; both directions have to agree on
// which checksums are present.
const network::CrcInfo kCrc{true, true, network::kDataCrcFull};

// A request as it arrives: its header part and data in caller memory.
struct Received {
    network::ChunkIORequestMsg part{};
    std::string data;
    // The entries point into `part` and `data`, and message.iov points into this vector, so a
    // filled Received must not be copied or moved. Arrive therefore hands it out by pointer.
    std::vector<iovec> iov;
    network::BufVectorT message{};
};

// Builds the request in the order its parts depend on each other: the data is stored before its
// address is taken, the header is filled before it is checksummed, and `message` is set last.
std::unique_ptr<Received> Arrive(const ChunkIORequestBody& body, const std::string& data) {
    auto received = std::make_unique<Received>();
    network::BuildChunkIORequest(body, 6, &received->part);
    received->data = data;
    network::Message& header = received->part.header;
    header.seq = kSeq;
    header.subqueue = kClientWorker;
    header.SetHeaderLength(network::kChunkIORequestMsgSize);
    header.data_len = static_cast<uint32_t>(data.size());
    received->iov.push_back({&received->part, network::kChunkIORequestMsgSize});
    // Without data there is no second entry, so a read arrives with a count of 1.
    if (!data.empty())
        received->iov.push_back({received->data.data(), data.size()});
    // The data entries after the header part are checksummed as one slice; for a read that slice
    // has zero entries.
    network::CalcCrc32Io(kCrc,
                         network::IoVecToIoSlice(received->iov.data() + 1,
                                                 static_cast<int>(received->iov.size()) - 1),
                         received->iov[0]);
    // Taken after the last push_back, because growing the vector can move its storage.
    received->message = {received->iov.data(), static_cast<int32_t>(received->iov.size())};
    return received;
}

ChunkIORequestBody Body(uint32_t op, uint32_t vdisk, uint32_t offset, uint32_t length,
                        uint32_t meta_length) {
    ChunkIORequestBody body{};
    body.op = op;
    body.chunk_id = kChunk;
    body.disk_id = vdisk;
    body.offset = offset;
    body.data_length = length;
    body.meta_length = meta_length;
    body.ec_or_append = op == network::kChunkIOOpAppend ? 1 : 0;
    // For an append this is the chunk's length once the append is done: offset 8192 and length
    // 4096 give 12288. Reads send 0.
    body.chunk_size = op == network::kChunkIOOpAppend ? offset + length : 0;
    body.shard_idx = network::kNoShardIndex;
    body.shard_ver = 1;
    return body;
}

// One fake server, cs0, on a small cluster, called directly with messages built in memory. Tests
// go through Append and Read, which aim at a disk of cs0 that holds a shard of kChunk.
class OwnProtocolReplyTest : public ::testing::Test {
  protected:
    OwnProtocolReplyTest() : state_(SmallCluster()), server_("cs0", &state_) {
        // Looks for a disk of cs0 on which the cluster places a shard of kChunk; the last match
        // wins, and vdisk_ stays 0 when there is none.
        for (uint32_t vdisk : state_.DisksOf("cs0")) {
            ShardLocation location;
            if (state_.LocateShard(kChunk, vdisk, &location) == 0)
                vdisk_ = vdisk;
        }
    }

    // The request may be a temporary: the reply has its own header bytes, and a read's payload
    // comes from the store's reply blocks.
    OwnReply Answer(const Received& received) {
        OwnReply reply;
        AnswerOwnRequest(&server_, kCrc, kServerWorker, received.message, &reply);
        return reply;
    }

    // Appends `data` and its meta at `offset` over the own road; the reply's result.
    int Append(uint32_t offset, const std::string& data) {
        // One meta byte for every 64 data bytes, so 8192 bytes carry 128. The seed depends on the
        // offset, which lets a test tell the meta of different appends apart.
        const std::string meta = Pattern(offset + 1, data.size() >> 6);
        OwnReply reply = Answer(
            *Arrive(Body(network::kChunkIOOpAppend, vdisk_, offset, data.size(), meta.size()),
                    data + meta));
        EXPECT_EQ(reply.fate, OwnReply::Fate::kSend);
        return reinterpret_cast<const ChunkIOReply*>(reply.header)->result_;
    }

    OwnReply Read(uint32_t offset, uint32_t length, uint32_t meta_length = 0) {
        return Answer(
            *Arrive(Body(network::kChunkIOOpRead, vdisk_, offset, length, meta_length), {}));
    }

    // Declared before server_, which is built with a pointer to it and therefore has to be
    // destroyed first.
    ClusterState state_;
    FakeChunkServer server_;
    uint32_t vdisk_ = 0;
};

// The reply as the protocol client sees it: its checksum verdict and its record.
int Verify(const OwnReply& reply) {
    // Checks exactly header_len bytes, the same range Finish summed, so a part of 79 or 81 bytes
    // still verifies.
    return network::VerifyCrc32Io(kCrc, iovec{const_cast<uint8_t*>(reply.header), reply.header_len},
                                  reply.payload);
}

// The reply's record. Its fields are compared as values (unary +): the records are packed, and a
// reference to a field may be misaligned.
const ChunkIOReply& Record(const OwnReply& reply) {
    return *reinterpret_cast<const ChunkIOReply*>(reply.header);
}

TEST_F(OwnProtocolReplyTest, AppendsAndReadsAreServedByTheChunkStoreAndAnsweredWholly) {
    // 0 would mean that the fixture found no shard of kChunk on cs0, and the results below would
    // say nothing about the reply code.
    ASSERT_NE(vdisk_, 0u);
    const std::string data = Pattern(9, 8192);
    ASSERT_EQ(Append(0, data), 0);
    ASSERT_EQ(Append(8192, data.substr(0, 4096)), 0);
    // The two appends leave 12288 bytes, so an append at offset 100 does not continue the chunk
    // and is rejected.
    EXPECT_EQ(Append(100, data.substr(0, 64)),
              error::kChunkServerOffsetDoesNotMatchCurrentChunkLength);

    // Reads bytes 4096 to 12288, across the border of the two appends at 8192: 4096 bytes from
    // each, with 8192 / 64 = 128 meta bytes.
    OwnReply reply = Read(4096, 8192, 128);
    ASSERT_EQ(reply.fate, OwnReply::Fate::kSend);
    EXPECT_EQ(Verify(reply), 0);
    ChunkIOReply* record = nullptr;
    ASSERT_EQ(network::ParseChunkIOReply(reply.header, reply.header_len, &record), 0);
    EXPECT_EQ(+record->result_, 0);
    EXPECT_EQ(+record->data_length_, 8192u);
    EXPECT_EQ(+record->meta_length_, 128u);
    EXPECT_EQ(+record->cdmap_ver_, state_.MapVersion(1));
    EXPECT_EQ(+record->shard_idx_, network::kNoShardIndex);
    EXPECT_EQ(+record->header.seq, kSeq);
    EXPECT_EQ(+record->header.priority, 6);
    EXPECT_EQ(+record->header.subqueue, kServerWorker);
    EXPECT_EQ(+record->header.ret, 0);
    EXPECT_EQ(network::CheckChunkIOReplyPayload(*record, reply.payload.size()), 0);
    // The second append wrote the first 4096 bytes of `data` again, so they follow its second half
    // here.
    const std::string expected_data = data.substr(4096) + data.substr(0, 4096);
    // The first append's meta is 128 bytes with seed 0 + 1; the read skips its first 4096 / 64 =
    // 64. The second append's 64 bytes with seed 8192 + 1 follow.
    const std::string expected_meta = Pattern(1, 8192 >> 6).substr(64) + Pattern(8193, 4096 >> 6);
    EXPECT_EQ(reply.payload.to_string(), expected_data + expected_meta);

    // The RPC road reads the same bytes from the same store.
    ::store::ChunkIOResponse response;
    rpc::IOBuf rpc_bytes;
    server_.store().Serve(ReadRequest(kChunk, vdisk_, 4096, 8192, 128), rpc::IOBuf(), &response,
                          &rpc_bytes);
    EXPECT_EQ(rpc_bytes.to_string(), expected_data + expected_meta);

    // A failed read carries no payload.
    reply = Read(1 << 19, 4096);
    // Offset 1 << 19 is 524288, far past the 12288 bytes written. The error travels in result_, in
    // a reply that is otherwise well formed.
    EXPECT_EQ(+Record(reply).result_, error::kChunkServerReadExceedsTheLengthOfChunk);
    EXPECT_TRUE(reply.payload.empty());
    EXPECT_EQ(Verify(reply), 0);
}

// What the server makes of a message that breaks the protocol.
TEST_F(OwnProtocolReplyTest, BrokenRequestsAreRefusedByTheirRetByteOrDropped) {
    struct Case {
        const char* name;
        // Changes the request after Arrive has checksummed it; lambdas without captures convert to
        // this pointer type.
        void (*spoil)(Received*);
        bool checksum_again;  // so that only the intended check fails
        bool answered;
        int code;  // InnerToExt of the reply's ret byte
    };
    // Setting the count to 1 hides the data entry while the header still announces 4160 bytes. The
    // 120-byte part gets a matching header_len and new checksums, which leaves only its size
    // against the fixed 124-byte request to object to.
    const Case cases[] = {
        {"bad magic", [](Received* r) { r->part.header.magic = 0x1234; }, false, false, 0},
        {"head_crc wrong", [](Received* r) { r->part.header.head_crc ^= 1; }, false, false, 0},
        {"another message type", [](Received* r) { r->part.header.type = network::kChunkIOReply; },
         true, true, -error::kNetFuncIsNotImplementedInServer},
        {"data_crc wrong", [](Received* r) { r->part.header.data_crc ^= 1; }, false, true,
         -error::kNetSendDataCrcIsWrong},
        {"data_len disagrees", [](Received* r) { r->message.count = 1; }, false, true,
         -error::kNetInvalidNetworkHeader},
        {"header part of 120 bytes", [](Received* r) { r->iov[0].iov_len = 120; }, true, true,
         -error::kNetInvalidNetworkHeader},
    };
    const std::string data = Pattern(3, 4096);
    for (const Case& c : cases) {
        // Built anew for each case, since spoil changes it in place; data and meta together are
        // 4160 bytes.
        auto received =
            Arrive(Body(network::kChunkIOOpAppend, vdisk_, 0, 4096, 64), data + Pattern(4, 64));
        c.spoil(received.get());
        if (c.checksum_again) {
            // Has to precede the checksums, and takes the length from the iovec so that header and
            // part agree, also at 120 bytes.
            received->part.header.SetHeaderLength(static_cast<uint32_t>(received->iov[0].iov_len));
            network::CalcCrc32Io(kCrc, network::IoVecToIoSlice(received->iov.data() + 1, 1),
                                 received->iov[0]);
        }
        const OwnReply reply = Answer(*received);
        EXPECT_EQ(reply.fate == OwnReply::Fate::kSend, c.answered) << c.name;
        if (c.answered) {
            EXPECT_EQ(+network::InnerToExt(Record(reply).header.ret), c.code) << c.name;
            // A refusal still carries the request's seq, which is what lets a client match it to
            // its call.
            EXPECT_EQ(+Record(reply).header.seq, kSeq) << c.name;
            EXPECT_EQ(Verify(reply), 0) << c.name;
        }
    }
    // None of them was served: the chunk is still empty.
    ShardSnapshot snapshot;
    EXPECT_FALSE(server_.store().Snapshot(kChunk, vdisk_, &snapshot));
    // The knobs are asked only after the protocol checks, so a refused or dropped message is not
    // counted.
    EXPECT_EQ(server_.faults().knobs().Received(), 0u);

    // Op 7 is neither append nor read. The message itself is well formed, so the refusal comes in
    // result_ and not in the ret byte.
    auto unknown = Arrive(Body(7, vdisk_, 0, 0, 0), {});
    EXPECT_EQ(+Record(Answer(*unknown)).result_, error::kChunkServerChunkInvalidParameter);
}

// Every own-protocol corruption changes the finished reply so that exactly its check fails.
TEST_F(OwnProtocolReplyTest, CorruptionsBreakExactlyTheirPartOfTheReply) {
    ASSERT_EQ(Append(0, Pattern(5, 4096)), 0);
    struct Case {
        Corruption corruption;
        int verify;  // VerifyCrc32Io of the reply
        int parse;   // ParseChunkIOReply
        uint8_t ret;
        bool same_seq;
    };
    // In each row only the intended column departs from the kNone row. The 79 and 81 byte parts
    // verify because their checksums are computed over that length; parsing then rejects the
    // length. A bad checksum, in turn, does not stop the parsing.
    const Case cases[] = {
        {Corruption::kNone, 0, 0, 0, true},
        {Corruption::kBadHeadCrc, -error::kNetHeadCrcIsWrong, 0, 0, true},
        {Corruption::kBadDataCrc, -error::kNetDataCrcIsWrong, 0, 0, true},
        {Corruption::kWrongSeq, 0, 0, 0, false},
        {Corruption::kRet1, 0, 0, 1, true},
        {Corruption::kRet2, 0, 0, 2, true},
        {Corruption::kRet3, 0, 0, 3, true},
        {Corruption::kRet4, 0, 0, 4, true},
        {Corruption::kHeaderPart79, 0, -error::kNetHeadLengthIsWrong, 0, true},
        {Corruption::kHeaderPart81, 0, -error::kNetHeadLengthIsWrong, 0, true},
        // RPC kinds leave the own reply alone.
        {Corruption::kFlipDataByte, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        // Armed for one call, which the read below uses up, so no corruption carries over into the
        // next case.
        server_.faults().knobs().CorruptNext(1, c.corruption,
                                             {"DealChunkIORequest", ::store::READ, Road::kOwn});
        OwnReply reply = Read(0, 4096);
        const auto name = static_cast<int>(c.corruption);
        ASSERT_EQ(reply.fate, OwnReply::Fate::kSend) << name;
        EXPECT_EQ(Verify(reply), c.verify) << name;
        ChunkIOReply* record = nullptr;
        EXPECT_EQ(network::ParseChunkIOReply(reply.header, reply.header_len, &record), c.parse)
            << name;
        // Reading the whole record is in bounds even when header_len is 79, because the header
        // array always has 81 bytes.
        EXPECT_EQ(+Record(reply).header.ret, c.ret) << name;
        EXPECT_EQ(+Record(reply).header.seq == kSeq, c.same_seq) << name;
        // Even under kBadDataCrc only the checksum is changed, never the payload bytes.
        EXPECT_EQ(reply.payload.to_string(), Pattern(5, 4096)) << name << ": served as usual";
    }
}

TEST_F(OwnProtocolReplyTest, KnobsOfTheOwnRoadAndOfEitherRoadApplyButNotThoseOfRpc) {
    ASSERT_EQ(Append(0, Pattern(6, 4096)), 0);
    FaultKnobs& knobs = server_.faults().knobs();
    // Removes the append above from the counts, so the totals at the end cover just the calls made
    // below.
    knobs.ResetCounters();
    const CallFilter rpc_reads{"DealChunkIORequest", ::store::READ, Road::kRpc};
    const CallFilter own_reads{"DealChunkIORequest", ::store::READ, Road::kOwn};
    // Names no road, so it matches calls of both.
    const CallFilter any_reads{"DealChunkIORequest", ::store::READ};

    knobs.FailNext(1, error::kChunkServerChunkReadOrWriteIoError, rpc_reads);
    EXPECT_EQ(+Record(Read(0, 4096)).result_, 0) << "an RPC knob";
    // The RPC knob was not used up by the own-road read, so it is removed before the next step.
    knobs.Clear();

    knobs.FailNext(1, error::kChunkServerChunkReadOrWriteIoError, any_reads);
    OwnReply failed = Read(0, 4096);
    EXPECT_EQ(+Record(failed).result_, error::kChunkServerChunkReadOrWriteIoError);
    // FailNext answers without asking the store, so there are no bytes to send although the data
    // exists.
    EXPECT_TRUE(failed.payload.empty());

    knobs.DropNext(1, own_reads);
    EXPECT_EQ(Read(0, 4096).fate, OwnReply::Fate::kNone);
    knobs.CloseConnectionOnNext(1, own_reads);
    EXPECT_EQ(Read(0, 4096).fate, OwnReply::Fate::kCloseConnection);
    knobs.SetDelay(std::chrono::milliseconds(30), own_reads);
    // The delay is only reported in the reply, so the test does not wait for it.
    EXPECT_EQ(Read(0, 4096).delay, std::chrono::milliseconds(30));
    // SetDelay takes no number of calls, so it is set back to zero by hand.
    knobs.SetDelay(std::chrono::milliseconds(0), own_reads);

    // The append was served after the drop all the same.
    knobs.DropAfterServingNext(1, {"DealChunkIORequest", ::store::WRITE, Road::kOwn});
    // Continues the 4096 bytes appended at the start; 64 data bytes need 64 / 64 = 1 meta byte,
    // the "m".
    OwnReply dropped =
        Answer(*Arrive(Body(network::kChunkIOOpAppend, vdisk_, 4096, 64, 1), Pattern(7, 64) + "m"));
    EXPECT_EQ(dropped.fate, OwnReply::Fate::kNone);
    // These 64 bytes can be read only if the append was stored although its reply was dropped.
    EXPECT_EQ(+Record(Read(4096, 64)).data_length_, 64u);

    // Six reads: past the RPC knob, failed, dropped, closed, delayed and the last one above. Those
    // left unanswered count too; the append is a WRITE and does not match.
    EXPECT_EQ(knobs.Received(own_reads), 6u);
    EXPECT_EQ(knobs.Received(any_reads), 6u);
    EXPECT_EQ(knobs.Received(rpc_reads), 0u);
}

}  // namespace
}  // namespace zumet::vorn::testcluster
