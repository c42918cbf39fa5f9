// Logger facade, channel loggers and the per-statement record writer.
// Initialisation from the log settings file is in logger_init.cc.
#include "vorn_log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/log/attributes/constant.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/keywords/channel.hpp>

namespace zumet::vorn {

// Gives each subsystem a process-wide logger bound to a channel, controls the one logging core
// behind them, and writes the prefix of each log statement. A statement builds a RecordWriter,
// whose constructor passes it through the enabled flag, the rate limiter and the core's filter;
// only a survivor gets a record and a stream. The caller's text then follows the prefix in that
// stream, and Push hands the finished record to the core. The level filter and the enabled flag
// live in the core, so a change to either affects every channel at once.
#define VORN_DEFINE_CHANNEL_LOGGER(name_, channel_)         \
    BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(name_, ChannelLogger, \
                                      (boost::log::keywords::channel = (channel_)))

VORN_DEFINE_CHANNEL_LOGGER(common_logger, "common")
VORN_DEFINE_CHANNEL_LOGGER(coordinator_logger, "coordinator")
VORN_DEFINE_CHANNEL_LOGGER(indexclient_logger, "indexclient")
VORN_DEFINE_CHANNEL_LOGGER(index_logger, "indexserver")
VORN_DEFINE_CHANNEL_LOGGER(chunkmaster_logger, "chunkmaster")
VORN_DEFINE_CHANNEL_LOGGER(chunkclient_logger, "chunkclient")
VORN_DEFINE_CHANNEL_LOGGER(chunkserver_logger, "chunkserver")
VORN_DEFINE_CHANNEL_LOGGER(network_logger, "network")
VORN_DEFINE_CHANNEL_LOGGER(kv_logger, "kv")
VORN_DEFINE_CHANNEL_LOGGER(kc_logger, "kvclient")
VORN_DEFINE_CHANNEL_LOGGER(km_logger, "kvmaster")
VORN_DEFINE_CHANNEL_LOGGER(gc_logger, "gcserver")
VORN_DEFINE_CHANNEL_LOGGER(fsmaster_logger, "fsmaster")
VORN_DEFINE_CHANNEL_LOGGER(slot_logger, "slotserver")
VORN_DEFINE_CHANNEL_LOGGER(store_logger, "store")
VORN_DEFINE_CHANNEL_LOGGER(merixclient_logger, "merixclient")
VORN_DEFINE_CHANNEL_LOGGER(chunkmaster_agent_logger, "chunkmasteragent")
VORN_DEFINE_CHANNEL_LOGGER(blkclient_logger, "blkclient")
VORN_DEFINE_CHANNEL_LOGGER(merixmds_logger, "mds")
VORN_DEFINE_CHANNEL_LOGGER(db_logger, "vorndb")

#undef VORN_DEFINE_CHANNEL_LOGGER

namespace {
// The logging core, reached without copying its shared pointer: every passing statement asks
// whether logging is enabled, and a copy would bounce one reference count between all logging
// threads. The extra reference taken here is never dropped, so the core outlives every static
// object that may still log while the process ends.
boost::log::core& Core() {
    static const boost::log::core_ptr* const core =
        new boost::log::core_ptr(boost::log::core::get());
    return **core;
}
}  // namespace

int Logger::core_severity_level = 0;

// The level is kept twice, as a plain integer and inside the core's filter, so change it only here
// or the two drift apart. The new filter replaces the previous one.
void Logger::SetCoreSeverityLvl(severity_level level) {
    core_severity_level = static_cast<int>(level);
    namespace expr = boost::log::expressions;
    // A record without a Severity attribute is dropped. With level warning (3), severities 3, 4
    // and 5 pass.
    Core().set_filter(expr::has_attr<severity_level>("Severity") &&
                      expr::attr<severity_level>("Severity") >= level);
}

void Logger::SetEnabled(bool enabled) {
    Core().set_logging_enabled(enabled);
}

bool Logger::Enabled() {
    return Core().get_logging_enabled();
}

void Logger::Flush() {
    Core().flush();
}

namespace common::sysutils {
int GetTid() {
    // Zero means not fetched yet, so each thread makes the system call once and then reads its own
    // copy.
    thread_local int tid = 0;
    if (tid <= 0) {
        tid = static_cast<int>(::syscall(SYS_gettid));
    }
    return tid;
}
}  // namespace common::sysutils

namespace logger {

int GetSysTid() {
    return common::sysutils::GetTid();
}

// Turns an exclusive bound into an inclusive one: "above warning" becomes "error and up". Fatal
// has nothing above it and comes back unchanged.
severity_level AdvanceLogLevel(severity_level level) {
    switch (level) {
        case boost::log::trivial::trace:
        case boost::log::trivial::debug:
        case boost::log::trivial::info:
        case boost::log::trivial::warning:
        case boost::log::trivial::error:
            return static_cast<severity_level>(static_cast<int>(level) + 1);
        default:
            return level;
    }
}

namespace detail {

namespace {
// The result points into `path` and copies nothing: "a/b/x.cc" gives "x.cc", and a path without a
// slash is returned whole.
std::string_view BaseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
}  // namespace

RecordWriter::RecordWriter(ChannelLogger& channel, severity_level severity, std::string_view file,
                           int line, const char* function, int64_t interval_s, uint64_t max_count)
    : channel_(channel) {
    if (!Logger::Enabled()) {
        return;
    }
    uint64_t count = 0;
    // Asked before a record is opened, so a suppressed statement costs no record, and after the
    // enabled test, so disabled logging never reaches the limiter.
    if (common::LogShouldLimit(file, line, interval_s, max_count, &count)) {
        return;
    }
    // The core applies its filter here; a rejected statement yields an empty record and `stream_`
    // stays unset.
    record_ = channel_.open_record(boost::log::keywords::severity = severity);
    if (!record_) {
        return;
    }
    boost::log::record_ostream& stream = stream_.emplace(record_);
    stream << '[' << GetSysTid() << "] [" << BaseName(file) << ':' << line << "] [" << function
           << "()] ";
    if (interval_s > 0) {
        stream << common::MakeLimitStr(interval_s, max_count, count) << ' ';
    }
}

void RecordWriter::Push() {
    // Needs an engaged `stream_`, so call this only after a record was opened. The buffered text
    // must reach the record, and the stream must let go of it, before the record is moved away.
    stream_->flush();
    stream_.reset();
    channel_.push_record(boost::move(record_));
}

}  // namespace detail
}  // namespace logger
}  // namespace zumet::vorn
