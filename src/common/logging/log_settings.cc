// Reading of the log settings file and its value parsers (see log_settings.h).
#include "common/logging/log_settings.h"

#include <charconv>
#include <sstream>
#include <stdexcept>

#include <boost/log/utility/setup/filter_parser.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/log/utility/setup/settings.hpp>
#include <boost/log/utility/setup/settings_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace zumet::vorn {

namespace trivial = boost::log::trivial;

// ReadFilterLevel looks names up exactly as written, so "INFO" is not found. "warn" and "err" are
// second spellings of "warning" and "error".
const std::map<std::string, severity_level> severity_names = {
    {"trace", trivial::trace},     {"debug", trivial::debug},  {"info", trivial::info},
    {"warning", trivial::warning}, {"warn", trivial::warning}, {"error", trivial::error},
    {"err", trivial::error},       {"fatal", trivial::fatal},
};

// The text becomes the start of every log file name through LogFileNamePrefix, which throws for a
// kind that has no entry here. A changed name also stops the start-up scan from matching files
// written under the old one.
const std::map<log_service_type, std::string> service_type_names = {
    {kvmaster, "kvmaster"},       {kvserver, "kvserver"},         {indexserver, "indexserver"},
    {gcserver, "gcserver"},       {chunkmaster, "chunkmaster"},   {fsmaster, "fsmaster"},
    {chunkserver, "chunkserver"}, {kvclient, "kvclient"},         {vorn_cc, "vorn_cc"},
    {vorn_fc, "vorn_fc"},         {vorndb_bench, "vorndb_bench"}, {mds, "mds"},
    {db_cli, "db_cli"},
};

namespace {

[[noreturn]] void ThrowInvalidValue(const std::string& key, const std::string& value) {
    throw std::runtime_error("invalid value of" + key + ":" + value);
}

bool IsDigit(char c) {
    // Plain range tests do not depend on the locale and, unlike std::isdigit, are defined for
    // negative char values.
    return c >= '0' && c <= '9';
}
bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Only `text` is folded, and only its ASCII letters, so `lower_word` must already be in lower
// case: "TRUE" matches "true", but nothing with a capital in `lower_word` can match.
bool EqualsIgnoringCase(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c =
            text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != lower_word[i]) {
            return false;
        }
    }
    return true;
}

// Weekday names in boost::date_time::weekdays order (Sunday = 0).
struct WeekdayName {
    const char* full;
    const char* abbreviated;
};
constexpr WeekdayName kWeekdays[] = {
    {"Sunday", "Sun"},   {"Monday", "Mon"}, {"Tuesday", "Tue"},  {"Wednesday", "Wed"},
    {"Thursday", "Thu"}, {"Friday", "Fri"}, {"Saturday", "Sat"},
};

// Reads exactly two digits at text[pos] into *out and advances pos.
bool ReadTwoDigits(std::string_view text, std::size_t& pos, unsigned* out) {
    // On failure neither pos nor *out changes. A single digit is not enough: "9:05:00" fails at
    // its hour because the second character is ':'.
    if (pos + 2 > text.size() || !IsDigit(text[pos]) || !IsDigit(text[pos + 1])) {
        return false;
    }
    *out = static_cast<unsigned>((text[pos] - '0') * 10 + (text[pos + 1] - '0'));
    pos += 2;
    return true;
}

}  // namespace

// The parsers of Boost.Log consult process-wide factories. This has to run before ReadLogSettings
// parses a Format that mentions Severity, or the formatter will not treat that attribute as a
// severity_level.
void RegisterSeverityAttributeFactories() {
    boost::log::register_simple_formatter_factory<severity_level, char>("Severity");
    boost::log::register_simple_filter_factory<severity_level, char>("Severity");
}

// Accepts decimal digits only, over the whole value: a sign, a blank or a unit as in "10M" throws.
// The range is that of UnsignedT, so "4294967296" is valid for uint64_t and throws for uint32_t.
template <typename UnsignedT>
UnsignedT param_cast_to_int(const std::string& key, const std::string& value) {
    static_assert(std::is_unsigned_v<UnsignedT>);
    const char* const begin = value.data();
    const char* const end = begin + value.size();
    for (const char* p = begin; p != end; ++p) {
        if (!IsDigit(*p)) {
            ThrowInvalidValue(key, value);
        }
    }
    UnsignedT result = 0;
    const auto [stop, error] = std::from_chars(begin, end, result);
    // An empty value passes the digit loop untouched and is caught here; a number too large for
    // UnsignedT arrives as a from_chars error.
    if (value.empty() || error != std::errc() || stop != end) {
        ThrowInvalidValue(key, value);
    }
    return result;
}

// The template's body is in this file, so other translation units can link only against the
// instantiations listed here; a further type needs its own line.
template uint64_t param_cast_to_int<uint64_t>(const std::string&, const std::string&);
template uint32_t param_cast_to_int<uint32_t>(const std::string&, const std::string&);

// The words match in any letter case; anything else must be an unsigned 32-bit number. "False" and
// "0" give false, "2" gives true, and "yes" throws from param_cast_to_int.
bool param_cast_to_bool(const std::string& key, const std::string& value) {
    if (EqualsIgnoringCase(value, "true")) {
        return true;
    }
    if (EqualsIgnoringCase(value, "false")) {
        return false;
    }
    return param_cast_to_int<uint32_t>(key, value) != 0;
}

// `text` need not end at `length`, which lets the caller pass the start of a longer value. The
// comparison is exact and case-sensitive: "Mon" and "Monday" match, "mon" and "Mond" do not.
bool is_weekday(const char* text, std::size_t length, const char* full_name,
                const char* short_name) {
    const std::string_view word(text, length);
    return word == full_name || word == short_name;
}

// `day` is read according to `period`: a weekday index with Sunday as 0 for weekly, a day of the
// month for monthly, unused for daily. Parsed fields have at most two digits, so the narrowing
// casts lose nothing; the range checks are left to the library types, which throw.
boost::log::sinks::file::rotation_at_time_point RotationTimePoint::Predicate() const {
    using boost::log::sinks::file::rotation_at_time_point;
    const auto h = static_cast<unsigned char>(hour);
    const auto m = static_cast<unsigned char>(minute);
    const auto s = static_cast<unsigned char>(second);
    switch (period) {
        case Period::weekly:
            return rotation_at_time_point(static_cast<boost::date_time::weekdays>(day), h, m, s);
        case Period::monthly:
            return rotation_at_time_point(
                boost::gregorian::greg_day(static_cast<unsigned short>(day)), h, m, s);
        case Period::daily:
            break;
    }
    return rotation_at_time_point(h, m, s);
}

// The first character selects the form. "Mon 03:00:00" gives weekly with day 1, "15 03:00:00"
// monthly with day 15, and "03:00:00" daily. All three then share the time parser below, which
// starts at pos.
RotationTimePoint param_cast_to_rotation_time_point(const std::string& key,
                                                    const std::string& value) {
    const std::string_view text(value);
    RotationTimePoint point;
    std::size_t pos = 0;
    if (text.empty()) {
        ThrowInvalidValue(key, value);
    }
    if (IsLetter(text[0])) {
        while (pos < text.size() && IsLetter(text[pos])) {
            ++pos;
        }
        bool found = false;
        for (unsigned d = 0; d < std::size(kWeekdays) && !found; ++d) {
            if (is_weekday(text.data(), pos, kWeekdays[d].full, kWeekdays[d].abbreviated)) {
                point.period = RotationTimePoint::Period::weekly;
                point.day = d;
                found = true;
            }
        }
        if (!found) {
            ThrowInvalidValue(key, value);
        }
    } else if (IsDigit(text[0])) {
        std::size_t digits_end = 0;
        while (digits_end < text.size() && IsDigit(text[digits_end])) {
            ++digits_end;
        }
        // Leading digits may be a day or an hour; the character after them decides. A blank makes
        // "15 03:00:00" monthly, while the ':' in "03:00:00" makes it daily and leaves pos at 0,
        // so that the hour is read again as part of the time.
        if (digits_end < text.size() && IsBlank(text[digits_end])) {
            // A day of the month: one or two digits, leading zeros counted.
            if (digits_end > 2) {
                ThrowInvalidValue(key, value);
            }
            point.period = RotationTimePoint::Period::monthly;
            point.day = digits_end == 1
                            ? static_cast<unsigned>(text[0] - '0')
                            : static_cast<unsigned>((text[0] - '0') * 10 + (text[1] - '0'));
            pos = digits_end;
        } else if (digits_end < text.size() && text[digits_end] == ':') {
            point.period = RotationTimePoint::Period::daily;  // the time starts at text[0]
        } else {
            ThrowInvalidValue(key, value);
        }
    } else {
        ThrowInvalidValue(key, value);
    }

    while (pos < text.size() && IsBlank(text[pos])) {
        ++pos;
    }
    // The && chain runs left to right and each part moves pos for the next, so the order matters,
    // and each size test must precede its text[pos++]. The final test rejects trailing characters,
    // blanks included.
    const bool time_ok = ReadTwoDigits(text, pos, &point.hour) && pos < text.size() &&
                         text[pos++] == ':' && ReadTwoDigits(text, pos, &point.minute) &&
                         pos < text.size() && text[pos++] == ':' &&
                         ReadTwoDigits(text, pos, &point.second) && pos == text.size();
    if (!time_ok) {
        ThrowInvalidValue(key, value);
    }
    return point;
}

// Takes the word after the first ">=" or ">", or the last word when there is no such operator.
// "%Severity% >= info" gives info; with ">" the level goes through AdvanceLogLevel, as the bound
// itself is excluded. Operators count only as separate words: ">=info" is looked up as a name, is
// not found and gives trace, as any unknown name does. Words after the level are ignored.
severity_level ReadFilterLevel(const std::string& filter) {
    std::istringstream words(filter);
    std::string word;
    std::string name;
    bool raise = false;
    while (words >> word) {
        if (word == ">=" || word == ">") {
            raise = word == ">";
            // Without the clear, a filter that ends in its operator would keep the word before it
            // as the level, since a failed read at the end leaves `name` unchanged.
            name.clear();
            words >> name;
            break;
        }
        name = word;
    }
    const auto found = severity_names.find(name);
    if (found == severity_names.end()) {
        return trivial::trace;
    }
    return raise ? logger::AdvanceLogLevel(found->second) : found->second;
}

// Core, Filter and FileDir are required; an absent optional key keeps the default in LogSettings.
// Bad values throw from the parsers, so the caller gets either a complete result or an exception.
LogSettings ReadLogSettings(std::istream& in) {
    const boost::log::settings parsed = boost::log::parse_settings(in);
    const auto core = parsed.property_tree().get_child_optional("Core");
    if (!core) {
        throw std::runtime_error("No Core section specified in settings");
    }
    const auto read = [&core](const char* key) { return core->get_optional<std::string>(key); };

    LogSettings settings;
    const auto filter = read("Filter");
    if (!filter) {
        throw std::runtime_error("No Filter specified in settings");
    }
    settings.level = ReadFilterLevel(*filter);

    if (const auto disable = read("DisableLogging")) {
        settings.disable_logging = param_cast_to_bool("DisableLogging", *disable);
    }

    const auto file_dir = read("FileDir");
    if (!file_dir) {
        throw std::runtime_error("No FileDir specified in settings");
    }
    settings.file_dir = *file_dir;

    if (const auto size = read("RotationSize")) {
        settings.rotation_size = param_cast_to_int<uint64_t>("RotationSize", *size);
    }
    if (const auto format = read("Format")) {
        settings.format = boost::log::parse_formatter(*format);
    }
    if (const auto flush = read("AutoFlush")) {
        settings.auto_flush = param_cast_to_bool("AutoFlush", *flush);
    }
    if (const auto point = read("RotationTimePoint")) {
        settings.rotation_time_point =
            param_cast_to_rotation_time_point("RotationTimePoint", *point);
        // Let the library refuse out-of-range times now, while nothing is installed.
        settings.rotation_time_point->Predicate();
    }
    // Target alone decides whether there is a collector. Without it MaxSize and MinFreeSpace are
    // not even read, so a malformed value there goes unnoticed.
    if (const auto target = read("Target")) {
        LogSettings::Collector collector;
        collector.target = *target;
        if (const auto max_size = read("MaxSize")) {
            collector.max_size = param_cast_to_int<uint64_t>("MaxSize", *max_size);
        }
        if (const auto min_free = read("MinFreeSpace")) {
            collector.min_free_space = param_cast_to_int<uint64_t>("MinFreeSpace", *min_free);
        }
        settings.collector = std::move(collector);
    }
    return settings;
}

// Kind kvserver with process id 4711 gives "kvserver_4711_". LogFileBackend puts the time stamp
// and counter directly behind it, hence the closing underscore.
std::string LogFileNamePrefix(log_service_type type, long pid) {
    const auto kind = service_type_names.find(type);
    if (kind == service_type_names.end()) {
        throw std::invalid_argument("invalid log process kind " +
                                    std::to_string(static_cast<int>(type)));
    }
    return kind->second + "_" + std::to_string(pid) + "_";
}

// Must describe the same names that LogFileBackend::OpenNextFile builds, because the scan for
// earlier files uses this pattern to continue the counter. As the process id is part of it, only
// files of a run with the same id match.
std::string LogFileNamePattern(std::string_view file_dir, log_service_type type, long pid) {
    std::string pattern(file_dir);
    pattern += '/';
    pattern += LogFileNamePrefix(type, pid);
    pattern += "%Y%m%d_%H%M%S_%N.log";
    return pattern;
}

}  // namespace zumet::vorn
