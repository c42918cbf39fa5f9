// Access to the golden dumps of a default Configs kept beside the tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zumet::vorn::common::test {

// The whole content of tests/config/<file_name>; empty when the file cannot be read.
inline std::string ReadGolden(const std::string& file_name) {
    std::ifstream in(std::string(VORN_CONFIG_GOLDEN_DIR "/") + file_name, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The option names in table order, from the golden simple dump ("name=value" lines).
inline std::vector<std::string> GoldenOptionNames() {
    std::vector<std::string> names;
    for (const std::string& line : SplitLines(ReadGolden("simple_dump.golden"))) {
        names.push_back(line.substr(0, line.find('=')));
    }
    return names;
}

}  // namespace zumet::vorn::common::test
