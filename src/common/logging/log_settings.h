// Reading of the log settings file: the [Core] keys, the level read out of Filter and the value
// parsers of sizes, booleans and rotation time points.
//
// Everything here is pure: reading a settings file fills a LogSettings record and changes nothing
// in the logging core, so a bad file leaves the process's logging as it was. Applying the record
// is Logger::Initialize's job (logger_init.cc, log_file_sink.cc). Every function may be called from
// any thread; the two name tables are built before main and never change.
//
// Failures are exceptions, as the callers (Logger::Init and the tools' start-up) expect:
//   std::runtime_error "No Core section specified in settings" / "No Filter ..." / "No FileDir ..."
//   std::runtime_error "invalid value of<key>:<value>" for a bad number, boolean or time point
//   the logging library's own exceptions for a malformed file, Format or an out-of-range time.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/log/expressions/formatter.hpp>
#include <boost/log/sinks/text_file_backend.hpp>

#include "vorn_log.h"

namespace zumet::vorn {

// The severity words of the Filter key, exact and case-sensitive ("warn" and "err" included).
extern const std::map<std::string, severity_level> severity_names;
// The text that begins the log file names of each process kind.
extern const std::map<log_service_type, std::string> service_type_names;

// Registers the formatter and filter factories of the "Severity" attribute, so that a Format text
// prints the severity by name. Idempotent; call it before reading a settings file with a Format.
void RegisterSeverityAttributeFactories();

// The whole value must be one or more decimal digits (leading zeros allowed) fitting in
// UnsignedT. Throws std::runtime_error "invalid value of<key>:<value>" otherwise.
template <typename UnsignedT>
UnsignedT param_cast_to_int(const std::string& key, const std::string& value);

// "true"/"false" in any case, else a 32-bit unsigned number where non-zero means true.
// Throws the integer parser's error for anything else.
bool param_cast_to_bool(const std::string& key, const std::string& value);

// True when text[0, length) equals the full or the short weekday name exactly (case included).
bool is_weekday(const char* text, std::size_t length, const char* full_name,
                const char* short_name);

// A time-based rotation: weekly on a weekday, monthly on a day of the month, or daily.
struct RotationTimePoint {
    enum class Period { daily, weekly, monthly };
    Period period = Period::daily;
    // Weekly: 0 Sunday .. 6 Saturday (boost::date_time::weekdays). Monthly: day of the month as
    // written. Daily: unused.
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;

    // The logging library's predicate for this point. Throws the library's out-of-range errors
    // ("Time point hours value is out of range: ..." and its kin, a day of the month outside
    // 1..31).
    boost::log::sinks::file::rotation_at_time_point Predicate() const;
};

// "<Weekday>[ ]HH:MM:SS" (full or short English name, e.g. "Sun 23:59:59", "Sunday23:59:59"),
// "<D or DD> HH:MM:SS" (monthly on that day) or "HH:MM:SS" (daily). Checks the syntax only;
// ranges are the library's, checked by Predicate(). Throws "invalid value of<key>:<value>".
RotationTimePoint param_cast_to_rotation_time_point(const std::string& key,
                                                    const std::string& value);

// The level that a Filter text selects: the word after ">=" as is, the word after ">" raised by
// one, else the last word; a name not in severity_names (or no word at all) gives trace. The text
// is never given to the library's filter parser.
severity_level ReadFilterLevel(const std::string& filter);

// Everything the [Core] section of a settings file asks for, already parsed and checked.
struct LogSettings {
    severity_level level = boost::log::trivial::trace;     // Filter
    bool disable_logging = false;                          // DisableLogging; absent: enabled
    std::string file_dir;                                  // FileDir, used as written
    uint64_t rotation_size = 4294967295ULL;                // RotationSize in bytes
    std::optional<boost::log::formatter> format;           // Format; absent: the message alone
    std::optional<bool> auto_flush;                        // AutoFlush; absent: library default
    std::optional<RotationTimePoint> rotation_time_point;  // RotationTimePoint

    // Target and, read only with it, MaxSize and MinFreeSpace: rotated files move into the
    // target directory, the oldest removed so that both limits hold.
    struct Collector {
        std::string target;
        uint64_t max_size = UINT64_MAX;
        uint64_t min_free_space = 0;
    };
    std::optional<Collector> collector;
};

// Parses a settings file with the library's settings syntax and reads the keys of [Core], in
// this order: Core, Filter, DisableLogging, FileDir, RotationSize, Format, AutoFlush,
// RotationTimePoint, Target (MaxSize, MinFreeSpace). The first failure throws.
LogSettings ReadLogSettings(std::istream& in);

// The kind's name + "_" + pid + "_": the start of every log file name of the process.
// Throws std::invalid_argument for a kind that is not one of the thirteen.
std::string LogFileNamePrefix(log_service_type type, long pid);
// FileDir + "/" + LogFileNamePrefix + "%Y%m%d_%H%M%S_%N.log". Throws as LogFileNamePrefix.
std::string LogFileNamePattern(std::string_view file_dir, log_service_type type, long pid);

}  // namespace zumet::vorn
