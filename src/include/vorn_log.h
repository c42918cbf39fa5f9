// Log and assertion statements of every subsystem, and the logger facade they use.
//
//   CHANNEL_LOG(common_logger, warning) << "text " << value;
//   CHANNEL_LOG_LIMITED(chunkclient_logger, error, 60, 20) << "text";   // 20 per 60 s per thread
//   ASSERTION(ptr != nullptr);        // SIGABRT (or SIGKILL when the abort mode is off)
//   FATAL_ASSERTION(len < 256);       // always SIGKILL
//
// Severity words are the enumerators of boost::log::trivial::severity_level: trace, debug, info,
// warning, error, fatal. A statement below the core level costs one integer comparison; the
// message is formatted only when the logging core accepts the record. Any thread may log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/trivial.hpp>

namespace zumet::vorn {

using severity_level = boost::log::trivial::severity_level;
using ChannelLogger = boost::log::sources::severity_channel_logger_mt<severity_level, std::string>;

// Process kinds; the kind's name begins every log file name.
enum log_service_type : int {
    kvmaster = 0,
    kvserver = 1,
    indexserver = 2,
    gcserver = 3,
    chunkmaster = 4,
    fsmaster = 5,
    chunkserver = 6,
    kvclient = 7,
    vorn_cc = 8,
    vorn_fc = 9,
    vorndb_bench = 10,
    mds = 11,
    db_cli = 12,
};

// The twenty channel loggers, created on first use.
BOOST_LOG_GLOBAL_LOGGER(common_logger, ChannelLogger)
BOOST_LOG_GLOBAL_LOGGER(coordinator_logger, ChannelLogger)
BOOST_LOG_GLOBAL_LOGGER(indexclient_logger, ChannelLogger)
BOOST_LOG_GLOBAL_LOGGER(index_logger, ChannelLogger)
BOOST_LOG_GLOBAL_LOGGER(chunkmaster_logger, ChannelLogger)
BOOST_LOG_GLOBAL_LOGGER(chunkclient_logger, ChannelLogger)
BOOST_LOG_GLOBAL_LOGGER(chunkserver_logger, ChannelLogger)
BOOST_LOG_GLOBAL_LOGGER(network_logger, ChannelLogger)
BOOST_LOG_GLOBAL_LOGGER(kv_logger, ChannelLogger)
BOOST_LOG_GLOBAL_LOGGER(kc_logger, ChannelLogger)
BOOST_LOG_GLOBAL_LOGGER(km_logger, ChannelLogger)
BOOST_LOG_GLOBAL_LOGGER(gc_logger, ChannelLogger)
BOOST_LOG_GLOBAL_LOGGER(fsmaster_logger, ChannelLogger)
BOOST_LOG_GLOBAL_LOGGER(slot_logger, ChannelLogger)
BOOST_LOG_GLOBAL_LOGGER(store_logger, ChannelLogger)
BOOST_LOG_GLOBAL_LOGGER(merixclient_logger, ChannelLogger)
BOOST_LOG_GLOBAL_LOGGER(chunkmaster_agent_logger, ChannelLogger)
BOOST_LOG_GLOBAL_LOGGER(blkclient_logger, ChannelLogger)
BOOST_LOG_GLOBAL_LOGGER(merixmds_logger, ChannelLogger)
BOOST_LOG_GLOBAL_LOGGER(db_logger, ChannelLogger)

// Static facade over the logging core. Any thread may call it.
class Logger {
  public:
    // Once per process: the first call that succeeds runs Initialize(type); later calls return
    // at once whatever their argument. Initialize's exceptions pass out and leave the logger
    // uninitialized, so a failed call may be retried. Calls are serialised by a mutex (not
    // std::call_once, whose retry after an exception is not dependable on every platform).
    // `type` must be one of the thirteen kinds above.
    static void Init(log_service_type type);
    // Builds the Configs named "global", reads the file its `config_file` names, then runs
    // Initialize(log_config_file, type). Throws what either step throws.
    static void Initialize(log_service_type type);
    // Reads the log settings file at `settings_path` ([Core]: Filter and FileDir required;
    // DisableLogging, RotationSize, Format, AutoFlush, RotationTimePoint, Target, MaxSize,
    // MinFreeSpace), installs the asynchronous rotating file sink writing
    // <FileDir>/<kind>_<pid>_YYYYMMDD_HHMMSS_N.log, then sets the core level and enabled flag.
    // Throws std::runtime_error or the logging library's exceptions; a file that fails to read
    // leaves the level, the enabled flag and the sinks as they were. Records still queued at a
    // normal exit are written before the process ends.
    static void Initialize(const std::string& settings_path, log_service_type type);

    // Stores the level and makes the core refuse records below it or without a severity.
    static void SetCoreSeverityLvl(severity_level level);
    // A plain unsynchronised read: the first test of every statement.
    static int GetCoreSeverityLvl() { return core_severity_level; }
    static void SetEnabled(bool enabled);
    static bool Enabled();
    // Returns once every queued record is written and the file flushed.
    static void Flush();

  private:
    // Written at initialisation or by SetCoreSeverityLvl, read by every statement unlocked.
    static int core_severity_level;
};

namespace logger {
// common::sysutils::GetTid(): the id shown in every record's head.
int GetSysTid();
// The next higher severity; fatal (and anything out of range) is returned unchanged.
severity_level AdvanceLogLevel(severity_level level);
}  // namespace logger

namespace common {
namespace sysutils {
// Kernel thread id of the calling thread, cached per thread.
int GetTid();
}  // namespace sysutils

// Per-thread, per-call-site rate limit in fixed windows of whole monotonic seconds (see
// LogLimitRecorder in common/logging/log_limit.h). True: suppress the record. `count` is written
// only when the record passes and interval_s > 0. `file` must be the call site's __FILE__.
bool LogShouldLimit(std::string_view file, int line, int64_t interval_s, uint64_t max_count,
                    uint64_t* count);
// "[max/interval:count]", or "" when interval_s <= 0.
std::string MakeLimitStr(int64_t interval_s, uint64_t max_count, uint64_t count);
}  // namespace common

namespace assertion {
// The process-wide assertion mode: true (the default) makes ASSERTION raise SIGABRT, false
// SIGKILL. A plain unsynchronised flag, read at each failure.
bool RaiseAbort();
void SetRaiseAbort(bool raise_abort);
// A failed assertion: prints "vorn abort|fatal `<condition>' failed at <file>:<line>: <signature>."
// to standard output and flushes it, writes the stack trace to standard error, logs it as a fatal
// record on the "common" channel with the head of a log statement in `function` (and flushes the
// log when the record passed the level and enabled tests), then raises SIGABRT (abort mode, not
// fatal_only) or SIGKILL. Never returns.
[[noreturn]] void Fail(const char* condition, const char* file, int line, const char* signature,
                       const char* function, bool fatal_only);
}  // namespace assertion

namespace logger::detail {

// One log statement's record: steps 2..6 of a statement once the level test passed. Lives on the
// caller's stack for the duration of the statement.
class RecordWriter {
  public:
    // `file` is the call site's __FILE__ (its length folds at the call site).
    RecordWriter(ChannelLogger& channel, severity_level severity, std::string_view file, int line,
                 const char* function, int64_t interval_s, uint64_t max_count);
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // True while the record is open and waits for its message.
    bool Active() const { return stream_.has_value(); }
    // Only while Active().
    boost::log::record_ostream& Stream() { return *stream_; }
    // Pushes the record; the for-loop of the statement ends after it.
    void Push();

  private:
    ChannelLogger& channel_;
    boost::log::record record_;
    // Built only for a record that opened: a stream costs a locale and more, which a suppressed
    // or refused statement must not pay.
    std::optional<boost::log::record_ostream> stream_;
};

}  // namespace logger::detail
}  // namespace zumet::vorn

#define CHANNEL_LOG_LIMITED(logger_, sev_, interval_s_, max_count_)                              \
    if (::zumet::vorn::Logger::GetCoreSeverityLvl() > ::boost::log::trivial::sev_) {             \
    } else                                                                                       \
        for (::zumet::vorn::logger::detail::RecordWriter vorn_log_record_(                       \
                 ::zumet::vorn::logger_::get(), ::boost::log::trivial::sev_, __FILE__, __LINE__, \
                 __func__, (interval_s_), (max_count_));                                         \
             vorn_log_record_.Active(); vorn_log_record_.Push())                                 \
        vorn_log_record_.Stream()

#define CHANNEL_LOG(logger_, sev_) CHANNEL_LOG_LIMITED(logger_, sev_, 0, 0)

#define ASSERTION(cond_)                                                                    \
    do {                                                                                    \
        if (__builtin_expect(!(cond_), 0)) {                                                \
            ::zumet::vorn::assertion::Fail(#cond_, __FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                           __func__, false);                                \
        }                                                                                   \
    } while (0)

#define FATAL_ASSERTION(cond_)                                                              \
    do {                                                                                    \
        if (__builtin_expect(!(cond_), 0)) {                                                \
            ::zumet::vorn::assertion::Fail(#cond_, __FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                           __func__, true);                                 \
        }                                                                                   \
    } while (0)
