#include "merix/client/client_configs.h"

#include <exception>

#include "common/error_code.h"

namespace zumet::vorn::merix::client {

ClientConfigs* ClientConfigs::GetInstance() {
    static ClientConfigs* const instance =
        new ClientConfigs(common::Configs("merix_client").config_file);
    return instance;
}

ClientConfigs::ClientConfigs(const std::string& path)
    : options(store::cc::ChunkClientOptions::GetInstance()),
      configs(std::make_shared<common::Configs>("merix_client")) {
    // Read into a scratch copy, so that a refused file leaves every default in place.
    common::Configs read(configs->name);
    try {
        read.ReadConfFile(path);
    } catch (const std::exception& e) {
        read_result = error::kReadConfigFailed;
        read_error = path + ": " + e.what();
        return;
    }
    configs->CloneConfigsVal(read);
}

}  // namespace zumet::vorn::merix::client
