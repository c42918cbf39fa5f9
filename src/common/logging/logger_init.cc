// Logger::Init and Logger::Initialize: from the log settings file to an installed file sink.
#include <fstream>
#include <mutex>

#include <boost/log/utility/setup/common_attributes.hpp>

#include "common/logging/log_file_sink.h"
#include "common/logging/log_settings.h"
#include "config/configs.h"
#include "vorn_log.h"

namespace zumet::vorn {

void Logger::Init(log_service_type type) {
    static std::mutex mutex;
    static bool initialized = false;
    std::lock_guard lock(mutex);
    if (!initialized) {
        Initialize(type);  // an exception leaves `initialized` false: the next call retries
        initialized = true;
    }
}

void Logger::Initialize(log_service_type type) {
    // The configuration only tells where the log settings file lies. A configuration file that
    // cannot be accessed leaves the defaults; one that cannot be parsed throws out of here.
    common::Configs global("global");
    global.ReadConfFile(global.config_file);
    Initialize(global.log_config_file, type);
}

void Logger::Initialize(const std::string& settings_path, log_service_type type) {
    boost::log::add_common_attributes();
    RegisterSeverityAttributeFactories();

    std::ifstream in(settings_path);
    const LogSettings settings = ReadLogSettings(in);
    InstallFileSink(settings, type);

    // Only once the whole file was read and the sink stands: a failure above leaves the level and
    // the enabled flag as they were.
    SetCoreSeverityLvl(settings.level);
    SetEnabled(!settings.disable_logging);
}

}  // namespace zumet::vorn
