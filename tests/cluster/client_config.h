// The client's configuration for a loopback test cluster: vorn.conf (chunk master addresses,
// chunk I/O over RPC, small transport memory, short time-outs) and vorn_log.conf (the log
// settings file of the logger: [Core] Filter, FileDir, Format, ...).
//
// When the cluster serves the own protocol (own_protocol_endpoint.h), vorn.conf also carries the
// client's own-protocol keys: the endpoint's transport (kernel TCP, or RDMA in RC or XRC mode)
// from the endpoint's client address (the sandbox's first, 198.18.0.1) to the endpoint on its
// second, the endpoint's checksum settings, transport memory for kOwnProtocolClientThreads
// threads at io_depth 256 as cc_tcp_mem (with RDMA, kOwnProtocolRdmaMemory as both cc_rc_mem
// and cc_xrc_mem, which the client wants at least 1 whichever mode), and a short reply time-out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster/own_protocol_endpoint.h"

namespace zumet::vorn::testcluster {

struct ClientConfigSettings {
    std::string conf_dir = "/etc/vorn";  // where vorn.conf and vorn_log.conf go
    std::string log_dir;                 // empty: <conf_dir>/log, below nobody else's directory
    int64_t rpc_timeout_ms = 2000;
    int64_t connect_timeout_ms = 500;
    // File-system masters, written as fm_addr_list when there are any.
    std::vector<std::string> fs_master_addresses;
    // The own-protocol endpoint's settings when the cluster serves one.
    std::optional<OwnProtocolSettings> own_protocol;
    int64_t io_conn_timeout_s = 2;
};

// Client I/O threads the own-protocol transport memory of vorn.conf is sized for.
inline constexpr int64_t kOwnProtocolClientThreads = 8;
inline constexpr int64_t kOwnProtocolIoDepth = 256;

std::string ClientConfigText(const std::vector<std::string>& master_addresses,
                             const ClientConfigSettings& settings);
std::string LogSettingsText(const ClientConfigSettings& settings);
// The log directory the settings name: log_dir, or <conf_dir>/log when it is empty.
std::string LogDirOf(const ClientConfigSettings& settings);

// Write <conf_dir>/vorn_log.conf (creating a missing conf_dir with mode 0700, and the log
// directory) and <conf_dir>/vorn.conf, each through a temporary file and a rename so that a
// reader never sees half a file. false with the reason (the system's error text) when a
// directory cannot be created or a file cannot be written.
bool WriteLogSettings(const ClientConfigSettings& settings, std::string* error);
bool WriteClientConfig(const std::vector<std::string>& master_addresses,
                       const ClientConfigSettings& settings, std::string* error);

}  // namespace zumet::vorn::testcluster
