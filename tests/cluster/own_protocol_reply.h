// How a fake chunk server answers one own-protocol chunk I/O message (store/common/
// chunk_io_message.h): the checks a chunk server makes, the fault knobs of the own road, the
// chunk store, and the complete reply with its checksums.
//
//   received                                  answer
//   header fails CheckHeader                  none (dropped, logged: nothing in it can be trusted)
//   head_crc wrong (when checked)             none (dropped, logged)
//   type other than 5                         ret 4 ("func is not implemented in server")
//   header_len or data_len disagree with      ret 2 ("invalid network header")
//   the parts, a header part not 124 bytes
//   data_crc wrong (when checked)             ret 3 ("network send data crc is wrong")
//   a valid request                           ret 0 and the chunk store's answer: result_ (0 or
//                                             its positive code), the lengths, cdmap_ver_,
//                                             chunk_size_, shard_idx_, ex_length_, and for a
//                                             read with result 0 the data then the meta
// op 1 is served as the RPC's WRITE, op 2 as READ, with the same ChunkIORequest fields the RPC
// client sends, by the same ChunkStore: either road reads what the other wrote. Another op gets
// result_ 12113 ("chunk invalid parameter"), as an unknown RPC request type does.
//
// Knobs (fault_knobs.h) are asked with {"DealChunkIORequest", READ or WRITE, Road::kOwn} once the
// checks passed: FailNext answers result_ = code without serving; DropNext and
// DropAfterServingNext give no answer; CloseConnectionOnNext closes the connection instead;
// SetDelay delays the answer; CorruptNext with an own-protocol kind changes the finished reply
// (the seq, ret byte and header-part length before the checksums are computed, so that only the
// intended check fails; the checksum kinds after). The RPC-only kinds leave the reply as it is.
//
// Every reply carries magic, version 1, type 6, the request's seq and priority, the answering
// worker as subqueue, header_len and data_len of what is sent, and the checksums `crc` asks for.
//
// Threads: called on the server worker that received the message; the chunk store and the knobs
// are thread-safe. The payload's blocks come from the calling thread's allocator.
#pragma once

#include <chrono>
#include <cstdint>

#include "cluster/fake_chunk_server.h"
#include "common/buffer/ioslice.h"
#include "network/transport/transport_api.h"
#include "network/utils/crc_io.h"
#include "store/common/chunk_io_message.h"

namespace zumet::vorn::testcluster {

// The longest header part a reply may have: 80 bytes, 81 under kHeaderPart81.
inline constexpr uint32_t kMaxOwnReplyPart = network::kChunkIOReplySize + 1;

struct OwnReply {
    enum class Fate {
        kSend,
        kNone,             // nothing is sent
        kCloseConnection,  // nothing is sent and the connection is closed
    };
    Fate fate = Fate::kNone;
    std::chrono::milliseconds delay{0};
    uint8_t header[kMaxOwnReplyPart] = {};
    uint32_t header_len = 0;  // bytes of `header` to send
    common::IOSlice payload;
};

// Answers `message` (a received BufVectorT: the header part, then the data) for `server`, with
// the checksums of `crc`, as worker `local_worker`. The message's buffers are only read; the
// caller gives them back afterwards.
void AnswerOwnRequest(FakeChunkServer* server, const network::CrcInfo& crc, uint8_t local_worker,
                      const network::BufVectorT& message, OwnReply* reply);

}  // namespace zumet::vorn::testcluster
