#include "cluster/client_config.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace zumet::vorn::testcluster {
namespace {

// Transport memory of a client that never starts the own protocol, but may be told to.
constexpr int64_t kSmallTransportMemory = 16 << 20;

bool WriteFileAtomically(const std::filesystem::path& path, const std::string& text,
                         std::string* error) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << text;
        file.flush();
        if (!file) {
            *error = "cannot write " + temporary.string();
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

}  // namespace

std::string ClientConfigText(const std::vector<std::string>& master_addresses,
                             const ClientConfigSettings& settings) {
    std::ostringstream text;
    std::string masters;
    for (const std::string& address : master_addresses) {
        masters += (masters.empty() ? "" : ",") + address;
    }
    text << "# Client configuration of a loopback test cluster, written by vorn_testcluster.\n"
         << "[global]\n"
         << "cm_addr_list = " << masters << "\n"
         << "cm_rpc_timeout_ms = " << settings.rpc_timeout_ms << "\n"
         << "cs_rpc_timeout_ms = " << settings.rpc_timeout_ms << "\n"
         << "timeout_ms = " << settings.rpc_timeout_ms << "\n"
         << "connect_timeout_ms = " << settings.connect_timeout_ms << "\n"
         << "log_config_file = "
         << (std::filesystem::path(settings.conf_dir) / "vorn_log.conf").string() << "\n\n"
         << "[chunkclient]\n"
         << "cc_fc_use_rdma = false\n"
         << "cc_rc_mem = " << kSmallTransportMemory << "\n"
         << "cc_xrc_mem = " << kSmallTransportMemory << "\n"
         << "cc_tcp_mem = " << kSmallTransportMemory << "\n"
         << "cc_fc_io_depth = 256\n"
         << "cma_seal_txn_timeout_ms = " << settings.rpc_timeout_ms / 4 << "\n";
    return text.str();
}

std::string LogSettingsText(const ClientConfigSettings& settings) {
    std::ostringstream text;
    text << "[Core]\n"
         << "Filter=\"%Severity% >= info\"\n"
         << "FileDir=\"" << settings.log_dir << "\"\n"
         << "Format=\"[%TimeStamp%] [%Severity%] [%Channel%] %Message%\"\n"
         << "AutoFlush=true\n"
         << "RotationSize=67108864\n";
    return text.str();
}

bool WriteLogSettings(const ClientConfigSettings& settings, std::string* error) {
    std::error_code code;
    std::filesystem::create_directories(settings.log_dir, code);
    if (code) {
        *error = "cannot create " + settings.log_dir + ": " + code.message();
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
