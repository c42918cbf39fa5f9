// The log sink's file backend: safe creation of each file, size and time rotation, stderr fallback.
#include "common/logging/log_file_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <utility>

namespace zumet::vorn {

namespace {

constexpr mode_t kFileMode = 0640;  // log files may hold samples of user data
// Names tried per new file before the directory counts as refusing files.
constexpr int kMaxNameAttempts = 100;

// "YYYYmmdd_HHMMSS" of the local time now, as the name pattern's "%Y%m%d_%H%M%S".
std::string LocalTimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    return std::string(stamp, std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local));
}

}  // namespace

LogFileBackend::LogFileBackend(int dir_fd, std::string dir, std::string name_prefix)
    : dir_fd_(dir_fd), dir_(std::move(dir)), name_prefix_(std::move(name_prefix)) {}

LogFileBackend::~LogFileBackend() {
    Rotate();
    if (dir_fd_ >= 0) {
        ::close(dir_fd_);
    }
}

void LogFileBackend::scan_for_files(const std::string& pattern) {
    if (!collector_) {
        return;
    }
    const boost::log::sinks::file::scan_result found =
        collector_->scan_for_files(boost::log::sinks::file::scan_matching, pattern);
    if (found.last_file_counter) {
        counter_ = *found.last_file_counter + 1;
    }
}

void LogFileBackend::consume(const boost::log::record_view&, const string_type& message) {
    // The size test counts the record about to be written, as the file may not outgrow the
    // rotation size by a whole record.
    if ((file_ != nullptr && file_bytes_ + message.size() >= rotation_size_) ||
        (rotation_due_ && rotation_due_())) {
        Rotate();
    }
    if (file_ == nullptr && (dir_fd_ < 0 || !OpenNextFile())) {
        Write(stderr, message);
        return;
    }
    Write(file_, message);
    if (auto_flush_) {
        std::fflush(file_);
    }
}

void LogFileBackend::flush() {
    if (file_ != nullptr) {
        std::fflush(file_);
    }
    std::fflush(stderr);
}

void LogFileBackend::Write(std::FILE* out, const string_type& message) {
    // One locked stretch: on standard error no other thread's line lands inside the record.
    flockfile(out);
    std::fwrite(message.data(), 1, message.size(), out);
    uint64_t bytes = message.size();
    if (message.empty() || message.back() != '\n') {
        std::fputc('\n', out);
        ++bytes;
    }
    funlockfile(out);
    if (out == file_) {
        file_bytes_ += bytes;
    }
}

bool LogFileBackend::OpenNextFile() {
    const std::string stamp = LocalTimeStamp();
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        const std::string name = name_prefix_ + stamp + "_" + std::to_string(counter_++) + ".log";
        const int fd = ::openat(dir_fd_, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;  // never open what is there: it may be a planted link
            }
            ReportFallback(std::strerror(errno));
            return false;
        }
        file_ = ::fdopen(fd, "w");
        if (file_ == nullptr) {
            ReportFallback(std::strerror(errno));
            ::close(fd);
            return false;
        }
        file_name_ = dir_ + "/" + name;
        file_bytes_ = 0;
        return true;
    }
    ReportFallback("every file name tried exists");
    return false;
}

void LogFileBackend::Rotate() {
    if (file_ == nullptr) {
        return;
    }
    std::fclose(file_);
    file_ = nullptr;
    file_bytes_ = 0;
    const std::string done = std::move(file_name_);
    file_name_.clear();
    if (!collector_) {
        return;
    }
    try {
        collector_->store_file(done);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vorn log: cannot move %s to the log target: %s\n", done.c_str(),
                     error.what());
    }
}

void LogFileBackend::ReportFallback(const std::string& reason) {
    if (fallback_reported_) {
        return;
    }
    fallback_reported_ = true;
    std::fprintf(stderr,
                 "vorn log: cannot create a log file in %s: %s; logging to standard error\n",
                 dir_.c_str(), reason.c_str());
}

}  // namespace zumet::vorn
