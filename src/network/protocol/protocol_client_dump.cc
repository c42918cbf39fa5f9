// A protocol client's counters and unanswered requests as text, and the process's connected
// client connections as text, JSON and records.
#include <iomanip>
#include <mutex>
#include <sstream>

#include <boost/json/array.hpp>

#include "network/conn_export.h"
#include "network/protocol/client_conn_set.h"
#include "network/protocol/protocol_client.h"

namespace zumet::vorn::network {

// Counters and the table of unanswered requests are plain fields that the client's own thread
// changes without a lock, so this belongs on that thread; `status_` alone is atomic.
std::string ProtocolClient::DumpMsgStats() const {
    std::ostringstream text;
    text << "      client seq.: " << client_seq_;
    // The status is loaded once, so the value tested is also the value printed even if the
    // connection thread changes it in between. A client that was never opened has status 0 as well
    // and takes the else branch with handle 0.
    if (const uint32_t current = status(); current != 0) {
        text << " , status is abnormal: " << current;
    } else {
        text << ExportConnInfo(conn_);
    }
    text << std::endl;
    // `setw` holds for one output item only, so it is repeated for each column. Titles and values
    // must keep the same order and widths (25, then seven times 20, 165 characters a row), or the
    // numbers end up under the wrong title.
    text << std::setw(25) << "send_msg_num" << std::setw(20) << "send_success" << std::setw(20)
         << "send_failed" << std::setw(20) << "send_retry" << std::setw(20) << "send_timeout"
         << std::setw(20) << "send_done_success" << std::setw(20) << "send_done_failed"
         << std::setw(20) << "receive_reply_num" << std::endl;
    const ClientCounters& c = counters_;
    text << std::setw(25) << static_cast<int64_t>(c.send_msg_num) << std::setw(20)
         << static_cast<int64_t>(c.send_success) << std::setw(20)
         << static_cast<int64_t>(c.send_failed) << std::setw(20)
         << static_cast<int64_t>(c.send_retry) << std::setw(20)
         << static_cast<int64_t>(c.send_timeout) << std::setw(20)
         << static_cast<int64_t>(c.send_done_success) << std::setw(20)
         << static_cast<int64_t>(c.send_done_failed) << std::setw(20)
         << static_cast<int64_t>(c.receive_reply_num) << std::endl;
    text << std::setw(11) << ""
         << "[no reply msg]" << std::endl;
    text << GetNoReplyMsg();
    return text.str();
}

std::string ProtocolClient::GetNoReplyMsg() const {
    std::ostringstream text;
    text << msg_buffer_;
    return text.str();
}

// The array is filled under the set's lock, which keeps handles from being added or removed during
// the walk; `out` is touched only after the lock is released. A connection whose export returns
// non-zero is left out, so the array can be shorter than the set, and an empty set gives an empty
// array.
void GlobalDumpClientConnInfoJson(boost::json::object* out) {
    boost::json::array conns;
    {
        ClientConnSet& set = GetClientConnSet();
        std::lock_guard<common::SharedSpinLock> lock(set.lock);
        for (const unsigned long conn : set.conns) {
            boost::json::object info;
            if (ExportConnInfoJson(conn, &info) == 0) {
                conns.emplace_back(std::move(info));
            }
        }
    }
    (*out)["role"] = "client";
    (*out)["all conns"] = std::move(conns);
}

// Records are appended and whatever `out` already holds stays, so a caller that wants only the
// current connections passes an empty vector. Each record starts from a fresh `ConnDetail{}`, so
// nothing carries over from the previous connection.
void GlobalDumpClientConnDetail(std::vector<ConnDetail>* out) {
    ClientConnSet& set = GetClientConnSet();
    std::lock_guard<common::SharedSpinLock> lock(set.lock);
    for (const unsigned long conn : set.conns) {
        ConnDetail detail{};
        detail.conn = conn;
        if (ExportConnDetail(conn, &detail) == 0) {
            out->push_back(detail);
        }
    }
}

// Unlike the JSON and record dumps, this one has no result to test, so each handle in the set gets
// a line. With no connections the text is just "client" and a newline.
std::string GlobalDumpClientConnInfoTable() {
    std::ostringstream text;
    text << "client" << std::endl;
    ClientConnSet& set = GetClientConnSet();
    std::lock_guard<common::SharedSpinLock> lock(set.lock);
    for (const unsigned long conn : set.conns) {
        text << ExportConnInfo(conn) << std::endl;
    }
    return text.str();
}

}  // namespace zumet::vorn::network
