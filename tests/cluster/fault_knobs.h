// Fault knobs and call counters of one fake service.
//
// A test sets knobs; the service asks OnCall for every call it receives, which counts the call
// and says what to do with it:
//   FailNext(n, code)        answer the next n matching calls with `r` = code without serving
//                            them (the leader question answers success false instead);
//   SetDelay(d)              send every matching reply d later;
//   DropNext(n)              never answer the next n matching calls (the client times out); the
//                            service closes their connections when it stops;
//   DropAfterServingNext(n)  serve the next n matching calls, then drop their replies as
//                            DropNext does (the request took effect, the client never hears);
//   CloseConnectionOnNext(n) close the connection instead of answering the next n matching calls;
//   CorruptNext(n, kind)     serve the next n matching calls and then corrupt the reply.
// A filter narrows a knob to one rpc and, for DealChunkIORequest, one request type, and to one
// road: chunk I/O reaches a fake chunk server over RPC and over the own protocol
// (own_protocol_endpoint.h), where it counts as "DealChunkIORequest" of its type too. Counted
// knobs are used up in the order they were set, one per call; delays add no count.
//
// Thread-safe: RPC workers call OnCall while the test thread sets knobs and reads counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace zumet::vorn::testcluster {

// The way a call came in.
enum class Road {
    kAny,  // filters only: either road
    kRpc,
    kOwn,  // an own-protocol chunk I/O message
};

// One received call: the rpc's name, for DealChunkIORequest the request's type, and its road.
struct CallKey {
    std::string_view method;
    int io_type = -1;
    Road road = Road::kRpc;
};

struct CallFilter {
    std::string method;  // empty: every rpc
    int io_type = -1;    // a ::store::ChunkIORequestType; -1: every type
    Road road = Road::kAny;

    bool Matches(const CallKey& key) const;
};

// What a corrupted reply looks like.
enum class Corruption {
    kNone,
    kFlipDataByte,     // chunk server reads: one data byte of the reply inverted
    kShortAttachment,  // chunk server reads: the attachment holds half of what the lengths say
    kBrokenMap,        // chunk master maps: a placement-group count that is not a power of two
                       // and one placement group fewer than the pool announces; file-system
                       // master maps: name shards out of order
    kStrayMetadata,    // metadata servers: a listing entry whose path is shorter than the
                       // directory's, an opened inode carrying another inode number
    kForeignEntries,   // metadata servers: listing entries that are no children of the
                       // directory (listing_corruption.h)
    kStuckListing,     // metadata servers: a listing that never advances (listing_corruption.h)
    // Own-protocol chunk I/O replies (own_protocol_reply.h), after the reply is complete:
    kBadHeadCrc,  // head_crc inverted
    kBadDataCrc,  // data_crc inverted (a reply without payload keeps it)
    kWrongSeq,    // a sequence number no request carries
    kRet1,        // the header's ret byte 1 to 4, the request served all the same
    kRet2,
    kRet3,
    kRet4,
    kHeaderPart79,  // a header part of 79 bytes (the last field cut), header_len 79
    kHeaderPart81,  // a header part of 81 bytes (one zero byte more), header_len 81
};

struct FaultAction {
    bool close_connection = false;
    bool drop = false;
    bool serve_before_drop = false;  // with drop: the call is served first
    int fail_code = 0;               // 0: serve the call
    Corruption corruption = Corruption::kNone;
    std::chrono::milliseconds delay{0};
};

class FaultKnobs {
  public:
    void FailNext(int calls, int result_code, CallFilter filter = {});
    // A delay of 0 removes the delay of that filter.
    void SetDelay(std::chrono::milliseconds delay, CallFilter filter = {});
    void DropNext(int calls, CallFilter filter = {});
    void DropAfterServingNext(int calls, CallFilter filter = {});
    void CloseConnectionOnNext(int calls, CallFilter filter = {});
    void CorruptNext(int calls, Corruption corruption, CallFilter filter = {});
    // Removes every knob; the counters stay.
    void Clear();

    // Counts the call and takes the first counted knob that matches it.
    FaultAction OnCall(const CallKey& key);

    // Calls received that match the filter, since construction or ResetCounters.
    uint64_t Received(const CallFilter& filter = {}) const;
    void ResetCounters();

  private:
    struct CountedKnob {
        CallFilter filter;
        int remaining;
        FaultAction action;
    };

    void AddCounted(int calls, CallFilter filter, FaultAction action);

    mutable std::mutex mutex_;
    std::vector<CountedKnob> counted_;
    std::vector<std::pair<CallFilter, std::chrono::milliseconds>> delays_;
    std::map<std::tuple<std::string, int, Road>, uint64_t> received_;
};

}  // namespace zumet::vorn::testcluster
