// Logger::Init and the reading of the log settings file.
// (Being written: the settings-file reader and the file sink.)
#include <mutex>
#include <stdexcept>

#include "vorn_log.h"

namespace zumet::vorn {

void Logger::Init(log_service_type type) {
    static std::once_flag once;
    std::call_once(once, [type] { Initialize(type); });
}

void Logger::Initialize(log_service_type) {
    throw std::runtime_error("log settings file reading is not available yet");
}

void Logger::Initialize(const std::string&, log_service_type) {
    throw std::runtime_error("log settings file reading is not available yet");
}

}  // namespace zumet::vorn
