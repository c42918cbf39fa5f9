/*
 * Files send records by sequence number, updates their state in place and hands them back on
 * removal.
 */
#include "network/msg_buffer.h"

#include <iomanip>

#include "common/error_code.h"
#include "common/perf_clock.h"

namespace zumet::vorn::network {

MsgBuffer::MsgBuffer(size_t buckets) {
    // At a factor of 1 the table holds as many entries as it has buckets before it must rehash.
    map_.max_load_factor(1.0f);
    map_.rehash(buckets);
}

void MsgBuffer::Push(int64_t seq, const MsgInfo& info) {
    map_.emplace(seq, info);
}

int MsgBuffer::Pop(int64_t seq, MsgInfo* out) {
    const auto it = map_.find(seq);
    if (it == map_.end()) {
        return -error::kNetMessageIsNotInSendBuffer;
    }
    *out = it->second;
    // Erasing destroys the node behind `it`, so the record is copied out first.
    map_.erase(it);
    return 0;
}

int MsgBuffer::Erase(int64_t seq) {
    return static_cast<int>(map_.erase(seq));
}

void MsgBuffer::ModifyMsgState(int64_t seq, MsgState state) {
    const auto it = map_.find(seq);
    if (it != map_.end()) {
        it->second.state = state;
    }
}

std::ostream& operator<<(std::ostream& os, const MsgBuffer& buffer) {
    const MsgBuffer::Map& map = buffer.GetMap();
    os << std::setw(15) << ""
       << "total : " << map.size() << std::endl;
    // Read once, so that all elapsed times in the dump refer to the same instant.
    const uint64_t now = common::PerfClock::FioNow();
    for (const auto& [seq, info] : map) {
        os << std::setw(15) << ""
           << "seq: " << seq << ", [ state: " << info.state
           << ", elapsed time: " << now - info.send_time << "(ns) ]" << std::endl;
    }
    return os;
}

}  // namespace zumet::vorn::network
