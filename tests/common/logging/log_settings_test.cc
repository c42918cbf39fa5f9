// Reading the log settings file: the Filter words, the value forms and the required keys.
#include "common/logging/log_settings.h"

#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace zumet::vorn {
namespace {

namespace trivial = boost::log::trivial;

// Registration comes before parsing on every call, so a test can run alone or in any order.
// Exceptions pass through to the caller.
LogSettings Read(const std::string& text) {
    RegisterSeverityAttributeFactories();
    std::istringstream in(text);
    return ReadLogSettings(in);
}

// The message of the exception that reading `text` throws, or "" when it reads.
std::string ReadError(const std::string& text) {
    // A text that reads without error and an exception with an empty message both give "", so
    // tests that expect a failure compare with "" or with the exact message.
    try {
        Read(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A [Core] section with the two required keys and `extra` lines.
std::string Core(const std::string& extra, const std::string& filter = "\"%Severity% >= info\"") {
    // The filter is inserted as it stands, so a caller brings its own quotes, and the extra lines
    // need their own line ends. They come after FileDir but still belong to [Core].
    return "[Core]\nFilter=" + filter + "\nFileDir=\"/var/log/vorn\"\n" + extra;
}

TEST(ReadFilterLevel, Words) {
    // An operator > means the next level up, so "> info" gives warning, while "> fatal" has
    // nothing above it and stays fatal. A filter without a known word gives trace instead of an
    // error: a misspelt level lets more records through, not fewer.
    const struct {
        const char* filter;
        severity_level level;
    } cases[] = {
        {"%Severity% >= info", trivial::info},
        {"%Severity% > info", trivial::warning},
        {"%Severity% >= warning", trivial::warning},
        {"%Severity% > warning", trivial::error},
        {"%Severity% > fatal", trivial::fatal},
        {"%Severity% >= Warning", trivial::trace},  // case-sensitive: not found
        {"%Severity% >= warn", trivial::warning},
        {"%Severity% >= err", trivial::error},
        {"info", trivial::info},
        {"  debug  ", trivial::debug},
        {"%Severity%>=info", trivial::trace},  // one word, not a name
        {"%Severity% >=", trivial::trace},     // no word after the operator
        {"", trivial::trace},
        {"%Severity% >= error and more", trivial::error},  // the first operator decides
        {"%Severity% >= INFO", trivial::trace},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadFilterLevel(c.filter), c.level) << "Filter: " << c.filter;
    }
}

// The step stops at fatal, so the result is a valid level for any input; this agrees with
// "%Severity% > fatal" reading as fatal above.
TEST(AdvanceLogLevel, RaisesByOneUpToFatal) {
    EXPECT_EQ(logger::AdvanceLogLevel(trivial::trace), trivial::debug);
    EXPECT_EQ(logger::AdvanceLogLevel(trivial::warning), trivial::error);
    EXPECT_EQ(logger::AdvanceLogLevel(trivial::error), trivial::fatal);
    EXPECT_EQ(logger::AdvanceLogLevel(trivial::fatal), trivial::fatal);
}

TEST(ParamCastToInt, ValueForms) {
    // Digits and nothing else are accepted: no sign, blank, unit or hex prefix. Leading zeros do
    // not mean octal, so "00042" is 42. One more than the largest 64-bit value must throw, not
    // wrap round to 0.
    const struct {
        const char* value;
        std::optional<uint64_t> result;  // nullopt: invalid
    } cases[] = {
        {"42", 42},
        {"00042", 42},
        {"0", 0},
        {"000", 0},
        {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
        {"18446744073709551616", std::nullopt},  // 2^64
        {"", std::nullopt},
        {"0x100", std::nullopt},
        {"10MB", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.result) {
            EXPECT_EQ(param_cast_to_int<uint64_t>("RotationSize", c.value), *c.result)
                << "value: " << c.value;
        } else {
            EXPECT_THROW(param_cast_to_int<uint64_t>("RotationSize", c.value), std::runtime_error)
                << "value: " << c.value;
        }
    }
    // The limit follows the requested type: 4294967295 is 2^32 - 1 and fits, while the next number
    // would become 0 if it were cut to 32 bits.
    EXPECT_EQ(param_cast_to_int<uint32_t>("k", "4294967295"), 4294967295u);
    EXPECT_THROW(param_cast_to_int<uint32_t>("k", "4294967296"), std::runtime_error);
}

TEST(ParamCastToInt, ErrorNamesKeyAndValue) {
    // The exact text is pinned, including the missing space between "of" and the key. Going
    // through a whole read also checks that the reader passes on the right key name.
    EXPECT_EQ(ReadError(Core("RotationSize=0x100\n")), "invalid value ofRotationSize:0x100");
    EXPECT_EQ(ReadError(Core("RotationSize=10MB\n")), "invalid value ofRotationSize:10MB");
}

TEST(ParamCastToBool, ValueForms) {
    // The words true and false match in any case; otherwise the value must be a whole number, and
    // any number but zero means true. 4294967296 is 2^32: it is refused, where cutting it to 32
    // bits would turn it into false.
    const struct {
        const char* value;
        std::optional<bool> result;
    } cases[] = {
        {"true", true},
        {"TRUE", true},
        {"True", true},
        {"false", false},
        {"FaLsE", false},
        {"1", true},
        {"0", false},
        {"7", true},
        {"000", false},
        {"yes", std::nullopt},
        {"on", std::nullopt},
        {"", std::nullopt},
        {"truex", std::nullopt},
        {"4294967296", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.result) {
            EXPECT_EQ(param_cast_to_bool("AutoFlush", c.value), *c.result) << "value: " << c.value;
        } else {
            EXPECT_THROW(param_cast_to_bool("AutoFlush", c.value), std::runtime_error)
                << "value: " << c.value;
        }
    }
    EXPECT_EQ(ReadError(Core("AutoFlush=yes\n")), "invalid value ofAutoFlush:yes");
}

// The given length has to be that of one of the two names. With 4, "Sund" fails although it starts
// with the short name, and with 2, "Su" fails as too short.
TEST(IsWeekday, FullOrShortNameExactly) {
    EXPECT_TRUE(is_weekday("Sunday", 6, "Sunday", "Sun"));
    EXPECT_TRUE(is_weekday("Sun", 3, "Sunday", "Sun"));
    EXPECT_TRUE(is_weekday("Sunday 23:00:00", 3, "Sunday", "Sun"));  // only `length` counts
    EXPECT_FALSE(is_weekday("sun", 3, "Sunday", "Sun"));
    EXPECT_FALSE(is_weekday("Sund", 4, "Sunday", "Sun"));
    EXPECT_FALSE(is_weekday("Su", 2, "Sunday", "Sun"));
}

TEST(ParamCastToRotationTimePoint, ValueForms) {
    using Period = RotationTimePoint::Period;
    // The start of the value selects the period: a weekday name is weekly, a number is monthly, a
    // bare time is daily with day 0. Weekdays count from Sunday as 0, so "Tuesday 01:02:03" gives
    // day 2, hour 1, minute 2, second 3. After a weekday name blanks are optional and may be
    // several or a tab.
    const struct {
        const char* value;
        Period period;
        unsigned day, hour, minute, second;
    } accepted[] = {
        {"Sun 23:59:59", Period::weekly, 0, 23, 59, 59},
        {"Sunday23:59:59", Period::weekly, 0, 23, 59, 59},
        {"Mon 00:00:00", Period::weekly, 1, 0, 0, 0},
        {"Tuesday 01:02:03", Period::weekly, 2, 1, 2, 3},
        {"Wed  12:00:00", Period::weekly, 3, 12, 0, 0},
        {"Thu\t12:00:00", Period::weekly, 4, 12, 0, 0},
        {"Friday 12:00:00", Period::weekly, 5, 12, 0, 0},
        {"Sat 12:00:00", Period::weekly, 6, 12, 0, 0},
        {"12 03:00:00", Period::monthly, 12, 3, 0, 0},
        {"5 03:00:00", Period::monthly, 5, 3, 0, 0},
        {"05 03:00:00", Period::monthly, 5, 3, 0, 0},
        {"00 03:00:00", Period::monthly, 0, 3, 0, 0},  // syntax only; the library refuses day 0
        {"03:00:00", Period::daily, 0, 3, 0, 0},
    };
    for (const auto& c : accepted) {
        const RotationTimePoint point =
            param_cast_to_rotation_time_point("RotationTimePoint", c.value);
        EXPECT_EQ(point.period, c.period) << c.value;
        EXPECT_EQ(point.day, c.day) << c.value;
        EXPECT_EQ(point.hour, c.hour) << c.value;
        EXPECT_EQ(point.minute, c.minute) << c.value;
        EXPECT_EQ(point.second, c.second) << c.value;
    }

    // Most of these miss an accepted form by one detail. Time fields need two digits, a day of the
    // month has at most two ("005" is refused although its value is 5), and no blank may come
    // before or after the value.
    const char* refused[] = {
        "",
        "sun 23:59:59",
        "Sund 23:59:59",
        "Sun 1:00:00",
        "Sun 23:59",
        "Sun 23:59:59 ",
        "Sun 23-59-59",
        "123 03:00:00",
        "005 03:00:00",
        "3:00:00",
        " Sun 23:59:59",
        "12x03:00:00",
        "12",
        "Sun",
        "Sun 23:59:5a",
        "-1 03:00:00",
    };
    for (const char* value : refused) {
        EXPECT_THROW(param_cast_to_rotation_time_point("RotationTimePoint", value),
                     std::runtime_error)
            << "value: " << value;
    }
    // The settings parser removes the quotes around a value, so the message shows it without them.
    EXPECT_EQ(ReadError(Core("RotationTimePoint=\"sun 23:59:59\"\n")),
              "invalid value ofRotationTimePoint:sun 23:59:59");
}

TEST(ParamCastToRotationTimePoint, LibraryRefusesOutOfRangeTimes) {
    // The cast checks the shape alone. "Sun 24:00:00" has the right shape and passes it; the error
    // comes from the library while the settings are being read, so a bad time is still reported by
    // ReadLogSettings.
    EXPECT_NO_THROW(Read(Core("RotationTimePoint=\"Sun 23:59:59\"\n")));
    EXPECT_NO_THROW(Read(Core("RotationTimePoint=\"31 00:00:00\"\n")));
    const std::string hours = ReadError(Core("RotationTimePoint=\"Sun 24:00:00\"\n"));
    EXPECT_NE(hours.find("Time point hours value is out of range"), std::string::npos) << hours;
    const std::string minutes = ReadError(Core("RotationTimePoint=\"03:60:00\"\n"));
    EXPECT_NE(minutes.find("Time point minutes value is out of range"), std::string::npos)
        << minutes;
    // Just the fact of an error is checked for days 0 and 32; the wording is the library's own.
    EXPECT_NE(ReadError(Core("RotationTimePoint=\"00 03:00:00\"\n")), "");
    EXPECT_NE(ReadError(Core("RotationTimePoint=\"32 03:00:00\"\n")), "");
}

TEST(ReadLogSettings, RequiredKeysInOrder) {
    // Reading stops at the first thing missing, in the order section, Filter, FileDir, so each
    // text here supplies what the one before lacked or leaves out an earlier item.
    EXPECT_EQ(ReadError(""), "No Core section specified in settings");
    EXPECT_EQ(ReadError("[Sinks.File]\nFileDir=x\n"), "No Core section specified in settings");
    EXPECT_EQ(ReadError("[Core]\nFileDir=x\n"), "No Filter specified in settings");
    EXPECT_EQ(ReadError("[Core]\nFilter=info\n"), "No FileDir specified in settings");
    // The settings parser keeps no empty section.
    EXPECT_EQ(ReadError("[Core]\n"), "No Core section specified in settings");
    // Keys of other sections are never consulted.
    EXPECT_EQ(ReadError("[Core]\nFilter=info\n[Other]\nFileDir=x\n"),
              "No FileDir specified in settings");
    // A bad value read before FileDir is reported before the missing FileDir.
    EXPECT_EQ(ReadError("[Core]\nFilter=info\nDisableLogging=maybe\n"),
              "invalid value ofDisableLogging:maybe");
}

TEST(ReadLogSettings, UnreadableStreamIsTheParsersError) {
    // Read builds its own stream, so this test calls ReadLogSettings directly. The fail bit is
    // what a file stream has after a failed open.
    std::istringstream in;
    in.setstate(std::ios::failbit);
    try {
        ReadLogSettings(in);
        // Without this line the test would pass silently if the call returned normally.
        ADD_FAILURE() << "an unreadable stream was read";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("The input stream for parsing settings is not valid"),
                  std::string::npos)
            << e.what();
    }
}

TEST(ReadLogSettings, DefaultsWhenOptionalKeysAreAbsent) {
    // The level comes from the filter in Core and is no default. The optional fields stay empty
    // when their key is absent, so later code can tell "not given" from a given false or zero. The
    // default rotation size is 2^32 - 1 bytes.
    const LogSettings s = Read(Core(""));
    EXPECT_EQ(s.level, trivial::info);
    EXPECT_FALSE(s.disable_logging);
    EXPECT_EQ(s.file_dir, "/var/log/vorn");
    EXPECT_EQ(s.rotation_size, 4294967295ULL);
    EXPECT_FALSE(s.format.has_value());
    EXPECT_FALSE(s.auto_flush.has_value());
    EXPECT_FALSE(s.rotation_time_point.has_value());
    EXPECT_FALSE(s.collector.has_value());
}

TEST(ReadLogSettings, EveryKeyRead) {
    // The values differ from the defaults, so a key that was ignored would show up. The filter ">
    // warning" has to arrive as error.
    const LogSettings s = Read(Core(
        "DisableLogging=TRUE\nRotationSize=1048576\nFormat=\"[%TimeStamp%] [%Severity%] "
        "%Message%\"\nAutoFlush=1\nRotationTimePoint=\"Sat 02:00:00\"\nTarget=\"/var/log/old\"\n"
        "MaxSize=1000000\nMinFreeSpace=5000\n",
        "\"%Severity% > warning\""));
    EXPECT_EQ(s.level, trivial::error);
    EXPECT_TRUE(s.disable_logging);
    EXPECT_EQ(s.rotation_size, 1048576u);
    EXPECT_TRUE(s.format.has_value());
    EXPECT_EQ(s.auto_flush, std::optional<bool>(true));
    ASSERT_TRUE(s.rotation_time_point.has_value());
    EXPECT_EQ(s.rotation_time_point->day, 6u);
    ASSERT_TRUE(s.collector.has_value());
    EXPECT_EQ(s.collector->target, "/var/log/old");
    EXPECT_EQ(s.collector->max_size, 1000000u);
    EXPECT_EQ(s.collector->min_free_space, 5000u);

    // Target alone is enough to create the collector; its limits then mean no maximum size and no
    // free space to keep. AutoFlush=false gives an optional that holds false, not an empty one.
    const LogSettings defaults = Read(Core("Target=\"/var/log/old\"\nAutoFlush=false\n"));
    ASSERT_TRUE(defaults.collector.has_value());
    EXPECT_EQ(defaults.collector->max_size, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(defaults.collector->min_free_space, 0u);
    EXPECT_EQ(defaults.auto_flush, std::optional<bool>(false));
}

TEST(ReadLogSettings, SizeLimitsAreReadOnlyWithTarget) {
    // Without Target the two bad sizes go unnoticed, since nothing would use them. The same
    // MaxSize throws as soon as Target is present.
    const LogSettings s = Read(Core("MaxSize=garbage\nMinFreeSpace=-1\n"));
    EXPECT_FALSE(s.collector.has_value());
    EXPECT_EQ(ReadError(Core("Target=\"/t\"\nMaxSize=garbage\n")),
              "invalid value ofMaxSize:garbage");
}

TEST(ReadLogSettings, MalformedFormatIsTheLibrarysError) {
    // The closing percent sign is missing. The error appears while reading, so the format is
    // parsed there and not when the first record is written.
    EXPECT_NE(ReadError(Core("Format=\"%Message\"\n")), "");
}

TEST(LogFileNamePattern, KindPidAndDateFields) {
    // The percent fields stay in the result for Boost.Log to fill in when it opens a file; %N is
    // the file counter. A directory that ends in a slash gives a double slash, which POSIX paths
    // treat as one.
    EXPECT_EQ(LogFileNamePattern("/var/log/vorn", vorn_fc, 123),
              "/var/log/vorn/vorn_fc_123_%Y%m%d_%H%M%S_%N.log");
    EXPECT_EQ(LogFileNamePattern("/var/log/vorn/", vorn_cc, 7),
              "/var/log/vorn//vorn_cc_7_%Y%m%d_%H%M%S_%N.log");
    EXPECT_EQ(LogFileNamePattern("d", indexserver, 1), "d/indexserver_1_%Y%m%d_%H%M%S_%N.log");
    // The table of kinds checked below has 13 entries, numbered up to 12, so 13 is the first value
    // without a name and must throw instead of giving a file name.
    EXPECT_THROW(LogFileNamePattern("d", static_cast<log_service_type>(13), 1),
                 std::invalid_argument);
}

TEST(NameTables, SeverityWordsAndProcessKinds) {
    EXPECT_EQ(severity_names.size(), 8u);
    // The short forms warn and err stand for the same levels as warning and error. Lookup is
    // case-sensitive, so INFO is not found.
    EXPECT_EQ(severity_names.at("warn"), trivial::warning);
    EXPECT_EQ(severity_names.at("err"), trivial::error);
    EXPECT_EQ(severity_names.count("INFO"), 0u);
    EXPECT_EQ(service_type_names.size(), 13u);
    // The numbers are written out so that reordering the enum fails here: the kind's name is part
    // of the log file names.
    EXPECT_EQ(service_type_names.at(static_cast<log_service_type>(2)), "indexserver");
    EXPECT_EQ(service_type_names.at(static_cast<log_service_type>(8)), "vorn_cc");
    EXPECT_EQ(service_type_names.at(static_cast<log_service_type>(9)), "vorn_fc");
    EXPECT_EQ(service_type_names.at(static_cast<log_service_type>(12)), "db_cli");
}

}  // namespace
}  // namespace zumet::vorn
