/*
 * Builds the texts of a client's vorn.conf and vorn_log.conf from one ClientConfigSettings and
 * puts each in place through a temporary file and a rename. The text functions touch no disk; the
 * two Write functions add the file handling and report failure through `error`. WriteLogSettings
 * is the one that creates conf_dir, so for a new directory it must run before WriteClientConfig,
 * which fails when the directory is missing. vorn.conf points at vorn_log.conf inside conf_dir, so
 * both calls need the same settings.
 */
#include "cluster/client_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace zumet::vorn::testcluster {
namespace {

// Transport memory of a client that never starts the own protocol, but may be told to.
constexpr int64_t kSmallTransportMemory = 16 << 20;
// An own-protocol client's: a meta block and a raw receive buffer per request in flight of each
// thread, and room for the blocks of its data.
constexpr int64_t kMetaBlockBytes = 256;
constexpr int64_t kRawBufferBytes = 16896;
constexpr int64_t kOwnProtocolDataBytes = 64 << 20;
// With 8 threads at depth 256 this is 2048 * (256 + 16896) = 35127296 bytes for requests, plus
// 67108864 for data: 102236160 in all.
constexpr int64_t kOwnProtocolTransportMemory =
    kOwnProtocolClientThreads * kOwnProtocolIoDepth * (kMetaBlockBytes + kRawBufferBytes) +
    kOwnProtocolDataBytes;

// The temporary is the target's name with ".tmp" appended, hence in the same directory: a rename
// replaces a file in one step only within one file system.
bool WriteFileAtomically(const std::filesystem::path& path, const std::string& text,
                         std::string* error) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        // Streams report failure without a reason, so errno is read afterwards; clearing it first
        // keeps an older call's error out of the message.
        errno = 0;
        std::ofstream file(temporary, std::ios::trunc);
        file << text;
        // Buffered bytes reach the system here, so that a full disk shows in the check below and
        // not in the destructor, which would swallow it. The enclosing block then closes the file
        // before the rename.
        file.flush();
        if (!file) {
            *error = "cannot write " + temporary.string() + ": " +
                     (errno != 0 ? std::strerror(errno) : "stream error");
            return false;
        }
    }
    std::error_code code;
    std::filesystem::rename(temporary, path, code);
    if (code) {
        *error = "cannot rename " + temporary.string() + ": " + code.message();
        return false;
    }
    return true;
}

// Creates a missing configuration directory with mode 0700 (missing parents as mkdir -p does);
// an existing one is left as it is.
bool CreateConfDir(const std::string& conf_dir, std::string* error) {
    std::filesystem::path dir(conf_dir);
    if (!dir.has_filename())
        dir = dir.parent_path();  // "a/b/" names "a/b"
    std::error_code code;
    if (std::filesystem::is_directory(dir, code))
        return true;
    if (dir.has_parent_path())
        std::filesystem::create_directories(dir.parent_path(), code);
    // mkdir sets the mode as it creates the directory, so there is no moment with wider access. It
    // makes only the last component; the parents were made above with default permissions.
    if (!code && ::mkdir(dir.c_str(), 0700) != 0)
        code = std::error_code(errno, std::generic_category());
    if (code) {
        *error = "cannot create " + conf_dir + ": " + code.message();
        return false;
    }
    return true;
}

}  // namespace

// The own-protocol keys come last because they continue the [chunkclient] section; without
// own_protocol none of them is written.
std::string ClientConfigText(const std::vector<std::string>& master_addresses,
                             const ClientConfigSettings& settings) {
    std::ostringstream text;
    // {"a:1", "b:2"} becomes "a:1,b:2"; an empty list becomes an empty string.
    auto joined = [](const std::vector<std::string>& addresses) {
        std::string list;
        for (const std::string& address : addresses)
            list += (list.empty() ? "" : ",") + address;
        return list;
    };
    const std::string masters = joined(master_addresses);
    // False without an own protocol too. It decides which memory keys get the large value: over
    // TCP only cc_tcp_mem does, over RDMA only cc_rc_mem and cc_xrc_mem, and without an own
    // protocol all three stay at 16777216.
    const bool rdma =
        settings.own_protocol && settings.own_protocol->transport != DataTransport::kTcp;
    text << "# Client configuration of a loopback test cluster, written by vorn_testcluster.\n"
         << "[global]\n"
         << "cm_addr_list = " << masters << "\n";
    if (!settings.fs_master_addresses.empty())
        text << "fm_addr_list = " << joined(settings.fs_master_addresses) << "\n";
    // One setting feeds all request time-outs, and the seal transaction below gets a quarter of it
    // by integer division: 2000 gives 500.
    text << "cm_rpc_timeout_ms = " << settings.rpc_timeout_ms << "\n"
         << "cs_rpc_timeout_ms = " << settings.rpc_timeout_ms << "\n"
         << "timeout_ms = " << settings.rpc_timeout_ms << "\n"
         << "connect_timeout_ms = " << settings.connect_timeout_ms << "\n"
         << "log_config_file = "
         << (std::filesystem::path(settings.conf_dir) / "vorn_log.conf").string() << "\n\n"
         << "[chunkclient]\n"
         << "cc_fc_use_rdma = false\n"
         << "cc_rc_mem = " << (rdma ? kOwnProtocolRdmaMemory : kSmallTransportMemory) << "\n"
         << "cc_xrc_mem = " << (rdma ? kOwnProtocolRdmaMemory : kSmallTransportMemory) << "\n"
         << "cc_tcp_mem = "
         << (settings.own_protocol && !rdma ? kOwnProtocolTransportMemory : kSmallTransportMemory)
         << "\n"
         << "cc_fc_io_depth = " << kOwnProtocolIoDepth << "\n"
         << "cma_seal_txn_timeout_ms = " << settings.rpc_timeout_ms / 4 << "\n";
    if (settings.own_protocol) {
        const OwnProtocolSettings& own = *settings.own_protocol;
        const char* network_type = rdma ? "rdma" : "kernel-tcp";
        text << "cc_data_network_type = " << network_type << "\n"
             << "cc_channel_transport_type = " << network_type << "\n";
        if (rdma) {
            text << "rdma_transport_mode = "
                 << (own.transport == DataTransport::kRdmaRc ? "RC" : "XRC") << "\n";
        }
        text << "data_network_addr = " << own.client_address << "\n"
             << "enable_head_crc = " << (own.enable_head_crc ? "true" : "false") << "\n"
             << "enable_data_crc = " << (own.enable_data_crc ? "true" : "false") << "\n"
             << "data_crc_method = " << own.data_crc_method << "\n"
             << "io_conn_timeout_s = " << settings.io_conn_timeout_s
             << "\n"
             // A client may open the high-priority channel only where the endpoint serves it:
             // its connections would never get ready.
             << "enable_high_priority_channel = " << (own.high_priority_channel ? "true" : "false")
             << "\n";
    }
    return text.str();
}

std::string LogSettingsText(const ClientConfigSettings& settings) {
    std::ostringstream text;
    text << "[Core]\n"
         << "Filter=\"%Severity% >= info\"\n"
         << "FileDir=\"" << LogDirOf(settings) << "\"\n"
         << "Format=\"[%TimeStamp%] [%Severity%] [%Channel%] %Message%\"\n"
         << "AutoFlush=true\n"
         << "RotationSize=67108864\n";
    return text.str();
}

// Both the FileDir line and the directory that WriteLogSettings creates come from here, so the
// logger is never pointed at another directory than the one made. A conf_dir of "/etc/vorn" gives
// "/etc/vorn/log".
std::string LogDirOf(const ClientConfigSettings& settings) {
    return settings.log_dir.empty() ? (std::filesystem::path(settings.conf_dir) / "log").string()
                                    : settings.log_dir;
}

bool WriteLogSettings(const ClientConfigSettings& settings, std::string* error) {
    // This must precede the log directory, which by default lies below conf_dir:
    // create_directories would otherwise make conf_dir as a parent, without mode 0700.
    if (!CreateConfDir(settings.conf_dir, error))
        return false;
    const std::string log_dir = LogDirOf(settings);
    std::error_code code;
    std::filesystem::create_directories(log_dir, code);
    if (code) {
        *error = "cannot create " + log_dir + ": " + code.message();
        return false;
    }
    return WriteFileAtomically(std::filesystem::path(settings.conf_dir) / "vorn_log.conf",
                               LogSettingsText(settings), error);
}

bool WriteClientConfig(const std::vector<std::string>& master_addresses,
                       const ClientConfigSettings& settings, std::string* error) {
    return WriteFileAtomically(std::filesystem::path(settings.conf_dir) / "vorn.conf",
                               ClientConfigText(master_addresses, settings), error);
}

}  // namespace zumet::vorn::testcluster
