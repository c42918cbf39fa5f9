// The asynchronous rotating file sink: the checks of the log directory, set-up and the stop at
// exit.
#include "common/logging/log_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <boost/log/core.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/unbounded_fifo_queue.hpp>
#include <boost/make_shared.hpp>

#include "common/logging/log_file_backend.h"

namespace zumet::vorn {

namespace {

namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;

using FileSink = sinks::asynchronous_sink<LogFileBackend, sinks::unbounded_fifo_queue>;

constexpr mode_t kDirectoryMode = 0750;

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
// umask); directories that exist are left as they are. 0 or the errno of the first failure, with
// the prefix that failed in *failed.
int CreateDirectories(const std::string& dir, std::string* failed) {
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
            *failed = prefix;
            return errno;
        }
    }
    return 0;
}

// `dir` without trailing slashes ("/" stays): a trailing slash would make open() follow a link
// in the last component.
std::string WithoutTrailingSlashes(const std::string& dir) {
    const std::size_t last = dir.find_last_not_of('/');
    return last == std::string::npos ? dir.substr(0, 1) : dir.substr(0, last + 1);
}

// Creates `dir` when missing and opens it, refusing a directory that others could use to place
// files or links where log files go: a symbolic link, not a directory, not owned by this user,
// writable by group or others without the sticky bit, or not writable by this user. The
// descriptor, or -1 with the one-line reason in *refusal.
int OpenLogDirectory(const std::string& dir, std::string* refusal) {
    auto refuse = [&](const std::string& why) {
        *refusal = "log directory " + dir + " refused: " + why;
        return -1;
    };
    std::string failed;
    if (const int error = CreateDirectories(dir, &failed); error != 0) {
        return refuse("cannot create " + failed + ": " + std::strerror(error));
    }
    const int fd = ::open(WithoutTrailingSlashes(dir).c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat link {};
        if (::lstat(WithoutTrailingSlashes(dir).c_str(), &link) == 0) {
            if (S_ISLNK(link.st_mode)) {
                return refuse("it is a symbolic link");
            }
            if (!S_ISDIR(link.st_mode)) {
                return refuse("not a directory");
            }
        }
        return refuse(std::strerror(error));
    }
    struct stat status {};
    std::string why;
    if (::fstat(fd, &status) != 0) {
        why = std::strerror(errno);
    } else if (status.st_uid != ::geteuid()) {
        why = "owned by uid " + std::to_string(status.st_uid) + ", not by this user";
    } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
        why = "writable by group or others";
    } else if (::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        why = std::string("not writable: ") + std::strerror(errno);
    }
    if (!why.empty()) {
        ::close(fd);
        return refuse(why);
    }
    return fd;
}

}  // namespace

void InstallFileSink(const LogSettings& settings, log_service_type type) {
    const long pid = ::getpid();
    const std::string pattern = LogFileNamePattern(settings.file_dir, type, pid);

    std::string refusal;
    int dir_fd = OpenLogDirectory(settings.file_dir, &refusal);
    if (dir_fd >= 0 && settings.collector) {
        // Rotated files move there by name: it must be as safe as the log directory.
        const int target_fd = OpenLogDirectory(settings.collector->target, &refusal);
        if (target_fd < 0) {
            ::close(dir_fd);
            dir_fd = -1;
        } else {
            ::close(target_fd);
        }
    }
    if (dir_fd < 0) {
        std::fprintf(stderr, "vorn log: %s; logging to standard error\n", refusal.c_str());
    }

    // The backend is set up completely before the frontend starts its writing thread on it.
    auto backend =
        boost::make_shared<LogFileBackend>(dir_fd, settings.file_dir, LogFileNamePrefix(type, pid));
    backend->set_rotation_size(settings.rotation_size);
    if (settings.auto_flush) {
        backend->set_auto_flush(*settings.auto_flush);
    }
    if (settings.rotation_time_point) {
        backend->set_time_based_rotation(settings.rotation_time_point->Predicate());
    }
    if (settings.collector && dir_fd >= 0) {
        backend->set_file_collector(sinks::file::make_collector(
            keywords::target = settings.collector->target,
            keywords::max_size = settings.collector->max_size,
            keywords::min_free_space = settings.collector->min_free_space,
            keywords::max_files = UINTMAX_MAX));
        // Files of earlier runs: the collector counts them and the counter continues after them.
        // Without a collector there is nothing to scan.
        backend->scan_for_files(pattern);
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
