// The text-file backend of the log sink: each formatted record is appended, with a line end, to
// the current log file of the log directory; the file is rotated by size and at a time point and
// handed to the file collector, if there is one.
//
// Files are made only inside the directory whose descriptor the backend was given (so a path
// component swapped for a link after the directory was checked changes nothing), with
// O_CREAT | O_EXCL | O_NOFOLLOW and mode 0640 under the umask: a name that already exists, a
// planted link included, is never opened; the next counter is tried instead. Names read
// "<prefix>YYYYmmdd_HHMMSS_<counter>.log" in local time, as the sink's name pattern (FileDir,
// kind, process id and "_%Y%m%d_%H%M%S_%N.log") gives them.
//
// A backend without a directory writes every record to standard error instead. So does one
// whose directory refuses a file (removed, full, or every name tried taken): it then says so
// once on standard error. Nothing here throws into the sink's writing thread.
//
// Threads: built and configured before the asynchronous sink starts its writing thread; from
// then on only that thread calls it (the frontend serialises consume and flush). The destructor
// closes the current file and hands it to the collector (the final rotation).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/shared_ptr.hpp>

namespace zumet::vorn {

class LogFileBackend
    : public boost::log::sinks::basic_formatted_sink_backend<
          char, boost::log::sinks::combine_requirements<boost::log::sinks::synchronized_feeding,
                                                        boost::log::sinks::flushing>::type> {
  public:
    // Records go to files "<dir>/<name_prefix>..." made through `dir_fd`, which the backend
    // takes over (and closes). dir_fd -1: records go to standard error.
    LogFileBackend(int dir_fd, std::string dir, std::string name_prefix);
    ~LogFileBackend();
    LogFileBackend(const LogFileBackend&) = delete;
    LogFileBackend& operator=(const LogFileBackend&) = delete;

    // Set-up, before the sink starts.
    void set_rotation_size(uint64_t bytes) { rotation_size_ = bytes; }
    void set_auto_flush(bool enabled) { auto_flush_ = enabled; }
    void set_time_based_rotation(std::function<bool()> due) { rotation_due_ = std::move(due); }
    void set_file_collector(boost::shared_ptr<boost::log::sinks::file::collector> collector) {
        collector_ = std::move(collector);
    }
    // Continues the file counter after the files of earlier runs that the collector finds for
    // `pattern` (the sink's name pattern).
    void scan_for_files(const std::string& pattern);

    // The sink's writing thread.
    void consume(const boost::log::record_view& record, const string_type& message);
    void flush();

    // The file records are appended to now; empty without one.
    const std::string& current_file_name() const { return file_name_; }

  private:
    bool OpenNextFile();
    // Closes the current file and hands it to the collector.
    void Rotate();
    void Write(std::FILE* out, const string_type& message);
    // One line on standard error, the first time the directory refuses a file.
    void ReportFallback(const std::string& reason);

    const int dir_fd_;
    const std::string dir_;
    const std::string name_prefix_;
    uint64_t rotation_size_ = UINT64_MAX;
    bool auto_flush_ = false;
    std::function<bool()> rotation_due_;
    boost::shared_ptr<boost::log::sinks::file::collector> collector_;
    unsigned counter_ = 0;       // of the next file name
    std::FILE* file_ = nullptr;  // the current file; null between files
    std::string file_name_;      // its path
    uint64_t file_bytes_ = 0;    // written to it
    bool fallback_reported_ = false;
};

}  // namespace zumet::vorn
