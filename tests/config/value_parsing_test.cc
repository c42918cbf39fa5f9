// Parsing of option values by type (SetRawVal, ChkOptVal) and their text form (GetRawVal).
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <boost/lexical_cast.hpp>

#include "config/configs.h"

namespace zumet::vorn::common {
namespace {

// kByOption: the type accepts the text, the option refuses its value (config/option_checks.h).
enum class Refusal { kNone, kLexicalCast, kBadCast, kByOption };

// One text offered to one option, with the way it is expected to be refused or the text it reads
// back as.
struct ValueCase {
    const char* key;
    // A std::string and not a C string, because one row holds a zero byte in the middle.
    std::string text;
    Refusal refusal;
    // Null in the rows that are refused, where it is never read.
    const char* stored;  // GetRawVal after an accepted text
};

// A row is refused either by its type or, after parsing, by its option. "-0" for
// mrx_client_max_append_io_size parses to 0 and is then refused by the option, while "-1" for
// mrx_client_max_list_count becomes 2^64 - 1, which is not 0, and is accepted. Floats read back
// with up to 17 significant digits, so 0.1 becomes 0.10000000000000001. Of three double quotes the
// outer two go and one remains; a single quote character is no pair and stays.
const ValueCase kValueCases[] = {
    // int: optional sign, decimal digits, the signed 64-bit range, nothing else.
    {"test_int", "5", Refusal::kNone, "5"},
    {"test_int", "+5", Refusal::kNone, "5"},
    {"test_int", "-17", Refusal::kNone, "-17"},
    {"test_int", "007", Refusal::kNone, "7"},
    {"test_int", "-9223372036854775808", Refusal::kNone, "-9223372036854775808"},
    {"test_int", "9223372036854775807", Refusal::kNone, "9223372036854775807"},
    {"test_int", "9223372036854775808", Refusal::kLexicalCast, nullptr},
    {"test_int", "-9223372036854775809", Refusal::kLexicalCast, nullptr},
    {"test_int", "0x10", Refusal::kLexicalCast, nullptr},
    {"test_int", "1 2", Refusal::kLexicalCast, nullptr},
    {"test_int", "12 ", Refusal::kLexicalCast, nullptr},
    {"test_int", " 12", Refusal::kLexicalCast, nullptr},
    {"test_int", "1,000", Refusal::kLexicalCast, nullptr},
    {"test_int", "1e3", Refusal::kLexicalCast, nullptr},
    {"test_int", "1.0", Refusal::kLexicalCast, nullptr},
    {"test_int", "+-5", Refusal::kLexicalCast, nullptr},
    {"test_int", "-", Refusal::kLexicalCast, nullptr},
    {"test_int", "", Refusal::kLexicalCast, nullptr},
    {"test_int", "abc", Refusal::kLexicalCast, nullptr},
    // uint: a '-' negates modulo 2^64; above 18446744073709551615 is refused.
    {"test_uint", "+7", Refusal::kNone, "7"},
    {"test_uint", "-1", Refusal::kNone, "18446744073709551615"},
    {"test_uint", "-0", Refusal::kNone, "0"},
    {"test_uint", "18446744073709551615", Refusal::kNone, "18446744073709551615"},
    {"test_uint", "18446744073709551616", Refusal::kLexicalCast, nullptr},
    {"test_uint", "99999999999999999999", Refusal::kLexicalCast, nullptr},
    {"test_uint", "0x1", Refusal::kLexicalCast, nullptr},
    {"test_uint", "1 ", Refusal::kLexicalCast, nullptr},
    {"test_uint", "", Refusal::kLexicalCast, nullptr},
    // float: stream extraction of a whole double, or nan/inf/infinity in any case.
    {"test_float", "1e3", Refusal::kNone, "1000"},
    {"test_float", "0.5", Refusal::kNone, "0.5"},
    {"test_float", "0.1", Refusal::kNone, "0.10000000000000001"},
    {"test_float", ".5", Refusal::kNone, "0.5"},
    {"test_float", "5.", Refusal::kNone, "5"},
    {"test_float", "+.5e-1", Refusal::kNone, "0.050000000000000003"},
    {"test_float", "-2.5E+2", Refusal::kNone, "-250"},
    {"test_float", "-INF", Refusal::kNone, "-inf"},
    {"test_float", "Infinity", Refusal::kNone, "inf"},
    {"test_float", "nan", Refusal::kNone, "nan"},
    {"test_float", "-NaN", Refusal::kNone, "-nan"},
    {"test_float", "1e", Refusal::kLexicalCast, nullptr},
    {"test_float", "1e+", Refusal::kLexicalCast, nullptr},
    {"test_float", "2-", Refusal::kLexicalCast, nullptr},
    {"test_float", "1.5x", Refusal::kLexicalCast, nullptr},
    {"test_float", " 1", Refusal::kLexicalCast, nullptr},
    {"test_float", "1 ", Refusal::kLexicalCast, nullptr},
    {"test_float", "infinit", Refusal::kLexicalCast, nullptr},
    {"test_float", "", Refusal::kLexicalCast, nullptr},
    // bool: the ten words in any letter case; anything else is std::bad_cast.
    {"test_bool", "TRUE", Refusal::kNone, "true"},
    {"test_bool", "Yes", Refusal::kNone, "true"},
    {"test_bool", "y", Refusal::kNone, "true"},
    {"test_bool", "On", Refusal::kNone, "true"},
    {"test_bool", "1", Refusal::kNone, "true"},
    {"test_bool", "N", Refusal::kNone, "false"},
    {"test_bool", "off", Refusal::kNone, "false"},
    {"test_bool", "nO", Refusal::kNone, "false"},
    {"test_bool", "0", Refusal::kNone, "false"},
    {"test_bool", "False", Refusal::kNone, "false"},
    {"test_bool", "2", Refusal::kBadCast, nullptr},
    {"test_bool", "t", Refusal::kBadCast, nullptr},
    {"test_bool", "yes ", Refusal::kBadCast, nullptr},
    {"test_bool", std::string("true\0x", 6), Refusal::kBadCast, nullptr},
    {"test_bool", "", Refusal::kBadCast, nullptr},
    // string: one pair of enclosing double quotes goes; never refused.
    {"test_str", "plain text", Refusal::kNone, "plain text"},
    // options that refuse 0, which would make the merix client spin; others take it.
    {"mrx_client_polling_count_wq", "0", Refusal::kByOption, nullptr},
    {"mrx_client_max_read_io_size", "0", Refusal::kByOption, nullptr},
    {"mrx_client_max_append_io_size", "-0", Refusal::kByOption, nullptr},
    {"mrx_client_max_list_count", "+0", Refusal::kByOption, nullptr},
    {"mrx_client_heartbeat_timeout_ms", "0", Refusal::kByOption, nullptr},
    {"mrx_client_heartbeat_connect_timeout_ms", "0", Refusal::kNone, "0"},
    {"mrx_client_max_append_io_size", "1", Refusal::kNone, "1"},
    {"mrx_client_max_list_count", "-1", Refusal::kNone, "18446744073709551615"},
    {"mrx_client_polling_count_cc", "0", Refusal::kNone, "0"},
    {"test_str", "\"a b\"", Refusal::kNone, "a b"},
    {"test_str", "\"\"", Refusal::kNone, ""},
    {"test_str", "\"\"\"", Refusal::kNone, "\""},
    {"test_str", "\"", Refusal::kNone, "\""},
    {"test_str", "\"abc", Refusal::kNone, "\"abc"},
    {"test_str", "abc\"", Refusal::kNone, "abc\""},
    {"test_str", "'abc'", Refusal::kNone, "'abc'"},
    {"test_str", "", Refusal::kNone, ""},
};

TEST(ValueParsing, EveryTypeAcceptsAndRefusesByItsRule) {
    for (const ValueCase& c : kValueCases) {
        // The brackets make leading and trailing blanks in the text visible in a failure message.
        SCOPED_TRACE(std::string(c.key) + " <- [" + c.text + "]");
        // A fresh object for each row, so no row depends on what an earlier one stored.
        Configs configs("global");
        const std::string before = configs.GetRawVal(c.key);

        // ChkOptVal answers with a bool where SetRawVal throws, so both must agree on every row,
        // whichever kind of refusal it is.
        EXPECT_EQ(configs.ChkOptVal(c.key, c.text), c.refusal == Refusal::kNone);
        EXPECT_EQ(configs.GetRawVal(c.key), before);  // checking stores nothing

        switch (c.refusal) {
            case Refusal::kNone:
                configs.SetRawVal(c.key, c.text);
                EXPECT_EQ(configs.GetRawVal(c.key), c.stored);
                break;
            case Refusal::kLexicalCast:
                EXPECT_THROW(configs.SetRawVal(c.key, c.text), boost::bad_lexical_cast);
                // A refused text must leave the old value in place, not a partly parsed one.
                EXPECT_EQ(configs.GetRawVal(c.key), before);
                break;
            case Refusal::kBadCast:
                // EXPECT_THROW with std::bad_cast would also accept boost::bad_lexical_cast, which
                // derives from it. The exception is caught by reference so that typeid sees its
                // dynamic type and only a plain std::bad_cast passes.
                try {
                    configs.SetRawVal(c.key, c.text);
                    ADD_FAILURE() << "accepted";
                } catch (const std::bad_cast& e) {
                    EXPECT_EQ(typeid(e), typeid(std::bad_cast));
                }
                EXPECT_EQ(configs.GetRawVal(c.key), before);
                break;
            case Refusal::kByOption:
                try {
                    configs.SetRawVal(c.key, c.text);
                    ADD_FAILURE() << "accepted";
                } catch (const ConfigValueRefused& e) {
                    // Searching backwards from position 0 can only match at the start, so this is
                    // a prefix test. The text appears as it was given, "-0" and not "0", and the
                    // reason that follows is left open.
                    EXPECT_EQ(std::string(e.what()).rfind(
                                  std::string(c.key) + " = " + c.text + " is refused: ", 0),
                              0u)
                        << e.what();
                }
                EXPECT_EQ(configs.GetRawVal(c.key), before);
                break;
        }
    }
}

TEST(ValueParsing, EveryDefaultPassesTheOptionChecks) {
    const Configs configs("global");
    for (const auto& entry : configs.ValAttrMap()) {
        // Guards the defaults against the checks: an option whose check refused its own default
        // could not have its raw text set again.
        EXPECT_TRUE(configs.ChkOptVal(entry.first, configs.GetRawVal(entry.first))) << entry.first;
    }
}

TEST(ValueParsing, FloatSpecialsKeepTheirSign) {
    Configs configs("global");
    configs.SetRawVal("test_float", "-nan");
    // A nan is not equal to itself, so the value cannot be compared directly. The sign is checked
    // on its own because isnan ignores it.
    EXPECT_TRUE(std::isnan(configs.test_float));
    EXPECT_TRUE(std::signbit(configs.test_float));
    // The form with characters in parentheses after nan is accepted too, in any letter case.
    configs.SetRawVal("test_float", "NAN(123)");
    EXPECT_TRUE(std::isnan(configs.test_float));
    configs.SetRawVal("test_float", "-infinity");
    EXPECT_EQ(configs.test_float, -HUGE_VAL);
}

TEST(ValueParsing, UnknownKeysAreIgnored) {
    Configs configs("global");
    // SetRawVal passes over an unknown key without throwing, so a caller who needs to know has to
    // ask ChkOptVal, which answers false.
    configs.SetRawVal("no_such_option", "x");
    configs.SetRawVal("Timeout_ms", "1");
    EXPECT_EQ(configs.timeout_ms, 10000);
    EXPECT_FALSE(configs.ChkOptVal("no_such_option", "1"));
    // The empty string is also what an existing option with an empty value gives, such as
    // km_local_ip, so it does not prove that the key is unknown.
    EXPECT_EQ(configs.GetRawVal("no_such_option"), "");
}

TEST(ValueParsing, RawTextOfDefaults) {
    const Configs configs("global");
    EXPECT_EQ(configs.GetRawVal("test_int"), "-1");
    EXPECT_EQ(configs.GetRawVal("test_uint"), "0");
    // The raw form of a whole double has no decimal point, so it looks the same as the unsigned 0
    // above.
    EXPECT_EQ(configs.GetRawVal("test_float"), "0");
    EXPECT_EQ(configs.GetRawVal("test_bool"), "false");
    EXPECT_EQ(configs.GetRawVal("test_str"), "str test");
    EXPECT_EQ(configs.GetRawVal("enable_head_crc"), "true");
    EXPECT_EQ(configs.GetRawVal("km_local_ip"), "");
}

// Values of each type that are worth a round trip through the raw text.
const std::vector<std::string>& SamplesOf(Configs::OptType type) {
    // Static, so the returned reference stays valid after the call. The samples sit at the edges
    // of each type: both int64 limits, 2^63 as the first value beyond int64, a subnormal and the
    // largest double, both signs of nan. No string sample is enclosed in a pair of double quotes,
    // since setting its raw text again would strip another pair.
    static const std::map<Configs::OptType, std::vector<std::string>> samples = {
        {Configs::kOptInt, {"-9223372036854775808", "9223372036854775807", "0", "-1", "4096"}},
        {Configs::kOptUint, {"18446744073709551615", "0", "1", "9223372036854775808"}},
        {Configs::kOptFloat,
         {"0.1", "-0", "1e-320", "1.7976931348623157e308", "-inf", "inf", "nan", "-nan",
          "3.141592653589793"}},
        {Configs::kOptBool, {"true", "false"}},
        {Configs::kOptString, {"", "a b=c ; #d", "\"", "x\ny"}},
    };
    // A type without samples throws here instead of being skipped silently.
    return samples.at(type);
}

TEST(ValueParsing, RawTextRoundTripsForEveryOption) {
    // One source serves all options; each sample simply overwrites the last value of its own
    // option.
    Configs source("global");
    for (const auto& [key, attr] : source.ValAttrMap()) {
        for (const std::string& sample : SamplesOf(attr.type)) {
            SCOPED_TRACE(key + " <- [" + sample + "]");
            // Every sample is valid for its type, so a refusal can only come from the option
            // itself, as with "0" where zero is not allowed. SetRawVal must then throw that error
            // and no other.
            if (!source.ChkOptVal(key, sample)) {
                EXPECT_THROW(source.SetRawVal(key, sample), ConfigValueRefused);
                continue;
            }
            source.SetRawVal(key, sample);
            const std::string raw = source.GetRawVal(key);
            // A new target for each sample, so it starts from the defaults and the value it ends
            // with can only come from the raw text.
            Configs target("other");
            ASSERT_TRUE(target.ChkOptVal(key, raw));
            target.SetRawVal(key, raw);
            // The comparison is with the raw text and not with the sample, because the two may be
            // spelled differently: "0.1" reads back as 0.10000000000000001. What must hold is that
            // the raw text reproduces itself.
            EXPECT_EQ(target.GetRawVal(key), raw);
            if (attr.type == Configs::kOptFloat) {
                // Comparing with == would fail for nan and would accept 0 in place of -0, so the
                // bytes are compared. This relies on the raw text carrying enough digits to
                // restore the same double.
                double a = source.*boost::get<double Configs::*>(attr.member);
                double b = target.*boost::get<double Configs::*>(attr.member);
                EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);  // bit for bit, nan and -0 too
            }
        }
    }
}

}  // namespace
}  // namespace zumet::vorn::common
