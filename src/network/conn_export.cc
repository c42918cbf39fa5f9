/*
 * Looks up a connection's two addresses by its handle and hands them out as a record, a JSON
 * object or text. All three exports go through QueryConnInfo, which turns a missing transport or a
 * refused handle into an error code and logs the reason at the severity its caller chose. The JSON
 * and text forms then format each address with AddrText.
 */
#include "network/conn_export.h"

#include <cstring>
#include <sstream>

#include "common/error_code.h"
#include "common/host_utils.h"
#include "network/interface.h"
#include "vorn_log.h"

namespace zumet::vorn::network {

namespace {

enum class FailureSeverity { kInfo, kWarning };

// One line for a connection whose details cannot be had; `why` follows the handle.
void LogQueryFailure(FailureSeverity severity, unsigned long conn, const std::string& why) {
    // std::hex stays set on a stream, so the line is built in one of its own. A handle of 255
    // shows as ff.
    std::ostringstream line;
    line << "can't get conn detail info. conn: " << std::hex << conn << ", " << why;
    if (severity == FailureSeverity::kWarning) {
        CHANNEL_LOG(network_logger, warning) << line.str();
    } else {
        CHANNEL_LOG(network_logger, info) << line.str();
    }
}

// Asks the transport for the connection's addresses into *info (left as it was on a failure):
// 0, -11839 or -11838. The transport's result is logged in hexadecimal, as the handle is.
int QueryConnInfo(FailureSeverity severity, unsigned long conn, ConnInfo* info) {
    TransportInterface* transport = TransportInterface::Get();
    if (transport == nullptr) {
        LogQueryFailure(severity, conn, "transport is uninitialized.");
        return -error::kNetIsNotInited;
    }
    const int ret = transport->GetConnInfo(conn, info);
    if (ret != 0) {
        std::ostringstream why;
        // A negative result appears in two's complement: -1 is logged as ffffffff.
        why << "ret: " << std::hex << ret;
        LogQueryFailure(severity, conn, why.str());
        return -error::kNetCanNotGetConnectionInfo;
    }
    return 0;
}

std::string AddrText(const EntityAddrT& addr) {
    uint32_t in_addr = 0;
    // Copies the first four address bytes in their stored order, with no need for them to be
    // aligned as a uint32_t.
    std::memcpy(&in_addr, addr.addr, sizeof(in_addr));
    return common::InAddrToStr(in_addr, addr.port);
}

}  // namespace

int ExportConnDetail(unsigned long conn, ConnDetail* detail) {
    // The handle comes from the argument; detail->conn is neither read nor set here.
    return QueryConnInfo(FailureSeverity::kInfo, conn, &detail->info);
}

int ExportConnInfoJson(unsigned long conn, boost::json::object* out) {
    ConnInfo info{};
    const int ret = QueryConnInfo(FailureSeverity::kWarning, conn, &info);
    if (ret != 0) {
        return ret;
    }
    // Built apart and assigned only when complete, so keys that *out held before do not survive.
    boost::json::object fresh;
    fresh["no."] = static_cast<uint64_t>(conn);
    fresh["local"] = AddrText(info.local);
    fresh["peer"] = AddrText(info.peer);
    *out = fresh;
    return 0;
}

std::string ExportConnInfo(unsigned long conn) {
    std::ostringstream text;
    // The hexadecimal setting does not touch the addresses added later, which arrive as finished
    // strings.
    text << " conn: " << std::hex << conn;
    ConnInfo info{};
    if (QueryConnInfo(FailureSeverity::kInfo, conn, &info) == 0) {
        text << " [local addr: " << AddrText(info.local) << ", peer addr: " << AddrText(info.peer)
             << "]";
    }
    return text.str();
}

}  // namespace zumet::vorn::network
