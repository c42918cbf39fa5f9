// Fuzzes Configs::ReadConfFile with arbitrary file contents.
//
// Input: the first byte picks the process name, the rest is the configuration file. The file is
// handed over as /proc/self/fd/<memfd>, so every run goes through stat() and the INI reader
// exactly as a real file does, without touching the disk.
//
// Checked: only the documented exceptions leave the reader; a malformed file or a refused value
// changes nothing;
// afterwards every non-string option's text form is accepted back and restores the same text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <boost/property_tree/ini_parser.hpp>

#include "config/configs.h"

namespace {

using zumet::vorn::common::Configs;
using zumet::vorn::common::ConfigValueError;

std::string SimpleDump(const Configs& configs) {
    std::ostringstream out;
    configs.DumpSimpleConfigs(out);
    return out.str();
}

void CheckRawTextRoundTrips(const Configs& configs) {
    Configs target("fuzz");
    for (const auto& [key, attr] : configs.ValAttrMap()) {
        if (attr.type == Configs::kOptString) {
            continue;  // a stored text in quotes loses them when set again, by design
        }
        const std::string raw = configs.GetRawVal(key);
        target.SetRawVal(key, raw);
        if (target.GetRawVal(key) != raw) {
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kNames[] = {"global", "chunkclient", "merix_client", "a.b", ""};
    if (size == 0) {
        return 0;
    }
    const std::string name = kNames[data[0] % (sizeof(kNames) / sizeof(kNames[0]))];
    ++data;
    --size;

    int fd = memfd_create("vorn_conf", 0);
    if (fd < 0) {
        abort();
    }
    for (size_t written = 0; written < size;) {
        ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) {
            abort();
        }
        written += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    static const std::string kDefaults = SimpleDump(Configs("defaults"));
    Configs configs(name);
    try {
        configs.ReadConfFile(path);
    } catch (const boost::property_tree::ini_parser_error&) {
        if (SimpleDump(configs) != kDefaults) {
            abort();  // a malformed file must change nothing
        }
    } catch (const ConfigValueError&) {
        if (SimpleDump(configs) != kDefaults) {
            abort();  // a refused value must change nothing either
        }
    }
    close(fd);
    CheckRawTextRoundTrips(configs);
    return 0;
}
