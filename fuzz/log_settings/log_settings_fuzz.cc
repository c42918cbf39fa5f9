// Feeds arbitrary bytes to the log settings reader as a settings file. Reading either yields a
// checked LogSettings or throws one of the documented exceptions; nothing is installed.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "common/logging/log_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = [] {
        zumet::vorn::RegisterSeverityAttributeFactories();
        return true;
    }();
    (void)registered;

    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        const zumet::vorn::LogSettings settings = zumet::vorn::ReadLogSettings(in);
        if (settings.rotation_time_point) {
            (void)settings.rotation_time_point->Predicate();
        }
        (void)zumet::vorn::LogFileNamePattern(settings.file_dir, zumet::vorn::vorn_fc, 1);
    } catch (const std::exception&) {
        // A refused file: the reader's documented way to fail.
    }
    return 0;
}
