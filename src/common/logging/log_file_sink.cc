// The asynchronous rotating file sink: creation, file permissions and the stop at exit.
#include "common/logging/log_file_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <boost/log/core.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/unbounded_fifo_queue.hpp>
#include <boost/make_shared.hpp>

namespace zumet::vorn {

namespace {

namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;

using FileBackend = sinks::text_file_backend;
using FileSink = sinks::asynchronous_sink<FileBackend, sinks::unbounded_fifo_queue>;

constexpr mode_t kDirectoryMode = 0750;
constexpr mode_t kFileModeMask = 0640;

// The installed sink, kept only for StopFileSinkAtExit; the logging core holds the reference that
// records flow through. Written once by InstallFileSink (before other threads log), emptied by the
// exit handler, which runs before this object's own destructor.
boost::shared_ptr<FileSink> g_file_sink;

// Runs at normal exit, registered after every logging singleton that the sink uses exists, so it
// runs before their destruction. Stops new records, takes the sink out of the core, joins its
// thread, writes what is still queued from this thread and closes the file.
void StopFileSinkAtExit() {
    boost::shared_ptr<FileSink> sink;
    sink.swap(g_file_sink);
    if (!sink) {
        return;
    }
    const boost::log::core_ptr core = boost::log::core::get();
    core->set_logging_enabled(false);
    core->remove_sink(sink);
    sink->stop();
    sink->flush();
}

// mkdir -p: creates the missing directories of `dir` with kDirectoryMode (narrowed further by the
// umask); directories that exist are left as they are.
void CreateDirectories(const std::string& dir) {
    std::string prefix;
    std::size_t pos = 0;
    while (pos < dir.size()) {
        const std::size_t slash = dir.find('/', pos);
        const std::size_t end = slash == std::string::npos ? dir.size() : slash;
        prefix.assign(dir, 0, end);
        pos = end + 1;
        if (prefix.empty() || prefix.back() == '/') {
            continue;
        }
        if (::mkdir(prefix.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot create log directory " + prefix);
        }
    }
}

// Narrows a freshly opened log file to owner and group, without widening a tighter umask. Runs on
// the sink's thread; a failure cannot be reported from there and leaves the umask's mode.
void RestrictFileMode(const boost::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) == 0) {
        ::chmod(file.c_str(), status.st_mode & kFileModeMask);
    }
}

}  // namespace

void InstallFileSink(const LogSettings& settings, log_service_type type) {
    const std::string pattern = LogFileNamePattern(settings.file_dir, type, ::getpid());
    CreateDirectories(settings.file_dir);

    // The backend is set up completely before the frontend starts its writing thread on it.
    auto backend = boost::make_shared<FileBackend>(
        keywords::file_name = pattern, keywords::rotation_size = settings.rotation_size);
    FileBackend* const raw_backend = backend.get();
    backend->set_open_handler([raw_backend](FileBackend::stream_type&) {
        RestrictFileMode(raw_backend->get_current_file_name());
    });
    if (settings.auto_flush) {
        backend->auto_flush(*settings.auto_flush);
    }
    if (settings.rotation_time_point) {
        backend->set_time_based_rotation(settings.rotation_time_point->Predicate());
    }
    if (settings.collector) {
        CreateDirectories(settings.collector->target);
        backend->set_file_collector(sinks::file::make_collector(
            keywords::target = settings.collector->target,
            keywords::max_size = settings.collector->max_size,
            keywords::min_free_space = settings.collector->min_free_space,
            keywords::max_files = UINTMAX_MAX));
        // Files of earlier runs: the collector counts them and %N continues after them. Without
        // a collector there is nothing to scan.
        backend->scan_for_files(sinks::file::scan_matching, true);
    }

    auto sink = boost::make_shared<FileSink>(backend);
    if (settings.format) {
        sink->set_formatter(*settings.format);
    }
    g_file_sink = sink;
    if (std::atexit(StopFileSinkAtExit) != 0) {
        g_file_sink.reset();
        throw std::runtime_error("cannot register the log sink's stop at exit");
    }
    boost::log::core::get()->add_sink(sink);
}

}  // namespace zumet::vorn
