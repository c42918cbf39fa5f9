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

// Static facade over the logging core.
class Logger {
public:
    // Once per process: reads the "global" configuration for log_config_file, then the log
    // settings file, and installs the asynchronous rotating file sink. Throws on failure.
    static void Init(log_service_type type);
    static void Initialize(log_service_type type);
    static void Initialize(const std::string& settings_path, log_service_type type);

    static void SetCoreSeverityLvl(severity_level level);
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
int GetSysTid();
severity_level AdvanceLogLevel(severity_level level);
}  // namespace logger

namespace common {
namespace sysutils {
// Kernel thread id of the calling thread, cached per thread.
int GetTid();
}  // namespace sysutils

// Per-thread, per-call-site rate limit. True: suppress the record. `count` is written only when
// the record passes and interval_s > 0 (the number of times the site was reached in the window).
bool LogShouldLimit(std::string_view file, int line, int64_t interval_s, uint64_t max_count,
                    uint64_t* count);
// "[max/interval:count]", or "" when interval_s <= 0.
std::string MakeLimitStr(int64_t interval_s, uint64_t max_count, uint64_t count);
}  // namespace common

namespace assertion {
bool RaiseAbort();
void SetRaiseAbort(bool raise_abort);
// Prints, traces, logs and raises the signal; never returns.
[[noreturn]] void Fail(const char* condition, const char* file, int line, const char* function,
                       bool fatal_only);
}  // namespace assertion

namespace logger::detail {

// One log statement's record: steps 2..6 of a statement once the level test passed. Lives on the
// caller's stack for the duration of the statement.
class RecordWriter {
public:
    RecordWriter(ChannelLogger& channel, severity_level severity, const char* file, int line,
                 const char* function, int64_t interval_s, uint64_t max_count);
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    bool Active() const { return active_; }
    boost::log::record_ostream& Stream() { return stream_; }
    // Pushes the record; the for-loop of the statement ends after it.
    void Push();

private:
    ChannelLogger& channel_;
    boost::log::record record_;
    boost::log::record_ostream stream_;
    bool active_ = false;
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

#define ASSERTION(cond_)                                                                     \
    do {                                                                                     \
        if (__builtin_expect(!(cond_), 0)) {                                                 \
            ::zumet::vorn::assertion::Fail(#cond_, __FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                           false);                                           \
        }                                                                                    \
    } while (0)

#define FATAL_ASSERTION(cond_)                                                               \
    do {                                                                                     \
        if (__builtin_expect(!(cond_), 0)) {                                                 \
            ::zumet::vorn::assertion::Fail(#cond_, __FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                           true);                                            \
        }                                                                                    \
    } while (0)
