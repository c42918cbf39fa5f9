// Files for the logging tests: a private temporary directory and small read/write helpers.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zumet::vorn::testing {

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/vorn_logging_test_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        path_ = made == nullptr ? std::filesystem::path() : std::filesystem::path(made);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The regular files directly in `dir`, sorted by name; none when it does not exist.
inline std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The counter N of a log file name "<kind>_<pid>_YYYYMMDD_HHMMSS_N.log", or -1 when `name` has
// another shape.
inline long LogFileCounter(const std::string& name, const std::string& kind, long pid) {
    const std::string prefix = kind + "_" + std::to_string(pid) + "_";
    const std::string suffix = ".log";
    if (name.size() < prefix.size() + 8 + 1 + 6 + 1 + 1 + suffix.size() ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return -1;
    }
    const std::string rest =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // "YYYYMMDD_HHMMSS_N"
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const bool underscore = i == 8 || i == 15;
        if (underscore ? rest[i] != '_' : (rest[i] < '0' || rest[i] > '9')) {
            return -1;
        }
    }
    return std::stol(rest.substr(16));
}

// Permission bits of `path` (0 when it cannot be read).
inline mode_t ModeOf(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

}  // namespace zumet::vorn::testing
