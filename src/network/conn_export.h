// The details of one own-protocol connection of the transport, by its handle: as a record, as a
// JSON object and as a log-line text. Used by the protocol client's log lines and by the client
// connection dumps.
//
// Results: 0; -11839 (network is not inited) when no transport implementation is installed;
// -11838 (network can not get connection info) when the transport refuses the handle. On a
// failure the caller's record or object is left as it was, and one line is logged (info from
// ExportConnDetail and ExportConnInfo, warning from ExportConnInfoJson). ExportConnInfo never
// fails: it degrades to the bare handle.
//
// Threads: no lock and no state; any thread. The handle must name a connection that stays open
// for the call (the dumps hold the client-connection lock around it).
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/object.hpp>

#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

struct ConnDetail {
    uint64_t reserved;  // set and read by nobody; keeps the record's layout
    uint64_t conn;      // the connection handle, set by the caller
    ConnInfo info;      // written by ExportConnDetail
};

// Fills detail->info (nothing else).
int ExportConnDetail(unsigned long conn, ConnDetail* detail);
// Replaces the whole content of *out by {"no.": conn, "local": "a.b.c.d:port", "peer": ...}.
int ExportConnInfoJson(unsigned long conn, boost::json::object* out);
// " conn: <handle in hex> [local addr: a.b.c.d:port, peer addr: a.b.c.d:port]", or only
// " conn: <handle in hex>" when the details cannot be had.
std::string ExportConnInfo(unsigned long conn);

}  // namespace zumet::vorn::network
