// MsgBuffer: a protocol client's table of the requests it has handed to the transport and not
// yet finished, keyed by the header's sequence number, with how far each send has got.
//
// An entry lives from Push (Send handed the message over) to Pop (its reply arrived, or its send
// was given up) or the table's destruction. Its state moves from MSG_SEND to MSG_SEND_DONE or
// MSG_SEND_FAILED, possibly through MSG_RESEND; a time-out of a request whose send completed
// either way finishes it with -11824, one still in the transport resets the connection.
//
// The map hashes by identity (bucket = seq modulo bucket count) with a load factor of 1; the
// owning client sizes it for 256 entries. It owns its nodes, not the contexts they point to.
//
// Threads: owned by the thread of its protocol client (sends, completions, timers and replies all
// run there); no lock.
#pragma once

#include <cstdint>
#include <ostream>
#include <unordered_map>

namespace zumet::vorn::network {

struct SendMsgCtx;

enum MsgState : uint32_t {
    MSG_SEND = 1,         // handed to the transport
    MSG_RESEND = 3,       // handed to the transport again after a failed attempt
    MSG_SEND_DONE = 4,    // the transport reported the send completed
    MSG_SEND_FAILED = 5,  // the transport reported the send failed
};

struct MsgInfo {
    SendMsgCtx* ctx;  // the request's context (not owned)
    MsgState state;
    uint64_t send_time;  // PerfClock::FioNow() nanoseconds when the message was recorded
};

class MsgBuffer {
  public:
    struct IdentityHash {
        size_t operator()(int64_t seq) const { return static_cast<size_t>(seq); }
    };
    using Map = std::unordered_map<int64_t, MsgInfo, IdentityHash>;

    // An empty table sized for `buckets` entries.
    explicit MsgBuffer(size_t buckets = 256);

    // Records seq; an entry already there is kept and `info` dropped.
    void Push(int64_t seq, const MsgInfo& info);
    // Moves seq's record to *out and removes it: 0; -11823 (message is not in send buffer) and
    // *out untouched when seq has no entry.
    int Pop(int64_t seq, MsgInfo* out);
    // 1 when an entry was removed, else 0.
    int Erase(int64_t seq);
    // Sets seq's state; a seq without entry is ignored.
    void ModifyMsgState(int64_t seq, MsgState state);
    // For lookups in place.
    Map& GetMap() { return map_; }
    const Map& GetMap() const { return map_; }

  private:
    Map map_;
};

// "               total : N" and one "               seq: S, [ state: T, elapsed time: E(ns) ]"
// line per entry (map order), each ended by a newline and a flush; E is measured now.
std::ostream& operator<<(std::ostream& os, const MsgBuffer& buffer);

}  // namespace zumet::vorn::network
