// The described, simple and JSON dumps.
#include <algorithm>
#include <iomanip>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "config/configs.h"
#include "config/golden.h"

namespace zumet::vorn::common {
namespace {

// Uses a fresh stream, so the text shows default formatting and does not depend on an earlier
// dump.
std::string SimpleDump(const Configs& configs) {
    std::ostringstream out;
    configs.DumpSimpleConfigs(out);
    return out.str();
}

std::string DescribedDump(const Configs& configs) {
    std::ostringstream out;
    configs.DumpConfigs(out);
    return out.str();
}

TEST(SimpleDump, DefaultsMatchTheGoldenFile) {
    const std::string golden = test::ReadGolden("simple_dump.golden");
    // An unreadable golden file comes back as an empty string, so the line count stops the test
    // here with a clear number instead of a huge text difference.
    ASSERT_EQ(test::SplitLines(golden).size(), 384u);
    EXPECT_EQ(SimpleDump(Configs("global")), golden);
}

TEST(DescribedDump, DefaultsMatchTheGoldenFile) {
    const std::string golden = test::ReadGolden("described_dump.golden");
    const std::vector<std::string> lines = test::SplitLines(golden);
    // Twice the 384 options: each takes a "name value" line followed by a line with its type and
    // description.
    ASSERT_EQ(lines.size(), 768u);
    // Two lines per option put the name of option n, counted from 0, at index 2n, so 356 is option
    // 178 and 357 is its description.
    EXPECT_EQ(lines[356], "cm_rpc_timeout_ms 10000");
    EXPECT_EQ(lines[357], "type:int, description:");
    EXPECT_EQ(DescribedDump(Configs("global")), golden);
}

TEST(SimpleDump, UsesTheStreamAsTheCallerSetIt) {
    Configs configs("global");
    configs.test_float = 3.14159;
    std::ostringstream out;
    // Precision 3 counts significant digits in the default float notation, so 3.14159 comes out as
    // 3.14.
    out << std::boolalpha << std::setprecision(3);
    configs.DumpSimpleConfigs(out);
    const std::vector<std::string> lines = test::SplitLines(out.str());
    EXPECT_EQ(lines[2], "test_float=3.14");
    EXPECT_EQ(lines[3], "test_bool=false");
    EXPECT_EQ(lines[18], "enable_high_priority_channel=true");
    // The dump must leave the caller's flags and precision as it found them.
    EXPECT_TRUE(out.flags() & std::ios::boolalpha);
    EXPECT_EQ(out.precision(), 3);

    std::ostringstream described;
    described << std::boolalpha;
    configs.DumpConfigs(described);
    // test_bool is option 3 counted from 0, hence index 6 here and index 3 in the simple dump.
    EXPECT_EQ(test::SplitLines(described.str())[6], "test_bool false");
}

TEST(SimpleDump, ValuesAtTheirLimitsAndOddStrings) {
    Configs configs("global");
    configs.test_int = std::numeric_limits<std::int64_t>::min();
    // Going through the parser makes "-1" wrap to 2^64 - 1, the largest unsigned value.
    configs.SetRawVal("test_uint", "-1");
    configs.test_str = "two\nlines";
    // The explicit length of 8 keeps the embedded zero byte; without it the string would end after
    // "nul".
    configs.log_dir = std::string("nul\0byte", 8);
    const std::string dump = SimpleDump(configs);
    // One newline for each of the 384 options plus the one inside test_str, which is written
    // unescaped.
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 385);
    EXPECT_NE(dump.find("test_int=-9223372036854775808\n"), std::string::npos);
    EXPECT_NE(dump.find("test_uint=18446744073709551615\n"), std::string::npos);
    EXPECT_NE(dump.find("test_str=two\nlines\n"), std::string::npos);
    // 17 bytes: 8 for "log_dir=", 8 for the value and 1 for the newline.
    EXPECT_NE(dump.find(std::string("log_dir=nul\0byte\n", 17)), std::string::npos);

    const std::string described = DescribedDump(configs);
    EXPECT_NE(described.find("test_uint 18446744073709551615\n"), std::string::npos);
}

// The match is exact: an unsigned option held as int64 fails even if its value would fit. A type
// outside the enumerators reaches the final return and fails too.
bool HasKindOf(const boost::json::value& value, Configs::OptType type) {
    switch (type) {
        case Configs::kOptInt:
            return value.is_int64();
        case Configs::kOptUint:
            return value.is_uint64();
        case Configs::kOptFloat:
            return value.is_double();
        case Configs::kOptBool:
            return value.is_bool();
        case Configs::kOptString:
            return value.is_string();
    }
    return false;
}

// The value as GetRawVal spells it, for every kind but double.
std::string TextOf(const boost::json::value& value) {
    if (value.is_int64()) {
        return std::to_string(value.get_int64());
    }
    if (value.is_uint64()) {
        return std::to_string(value.get_uint64());
    }
    if (value.is_bool()) {
        return value.get_bool() ? "true" : "false";
    }
    if (value.is_string()) {
        return std::string(value.get_string());
    }
    // Doubles end up here, so callers have to leave float options out of the text comparison.
    return "<other kind>";
}

TEST(JsonDump, EveryOptionInTableOrderWithTheKindOfItsType) {
    const Configs configs("global");
    boost::json::object object;
    configs.DumpJsonConfigs(object);

    const std::vector<std::string> names = test::GoldenOptionNames();
    ASSERT_EQ(object.size(), names.size());
    // A boost::json object iterates in insertion order, so stepping through the golden names
    // beside it checks the table order. The sizes were asserted equal above, which keeps the index
    // in range.
    size_t position = 0;
    for (const auto& member : object) {
        const std::string key(member.key());
        EXPECT_EQ(key, names[position++]);
        const Configs::OptType type = configs.ValAttrMap().at(key).type;
        EXPECT_TRUE(HasKindOf(member.value(), type)) << key;
        if (type != Configs::kOptFloat) {
            EXPECT_EQ(TextOf(member.value()), configs.GetRawVal(key)) << key;
        }
    }
    EXPECT_EQ(object.at("test_int").as_int64(), -1);
    EXPECT_EQ(object.at("test_uint").as_uint64(), 0u);
    EXPECT_EQ(object.at("test_float").as_double(), 0.0);
    EXPECT_EQ(object.at("test_bool").as_bool(), false);
    EXPECT_EQ(object.at("test_str").as_string(), "str test");
    EXPECT_EQ(object.at("km_local_ip").as_string(), "");
    EXPECT_EQ(object.at("enable_high_priority_channel").as_bool(), true);
}

TEST(JsonDump, KeepsThePositionOfKeysAlreadyPresent) {
    Configs configs("global");
    boost::json::object object;
    object["unrelated"] = "left alone";
    // An option key that already holds a value of another kind: the dump must replace the array
    // with an int64 but leave the key in second place.
    object["timeout_ms"] = boost::json::array{1, 2, 3};
    configs.DumpJsonConfigs(object);

    // The 384 options plus "unrelated"; timeout_ms is reused and not added again.
    ASSERT_EQ(object.size(), 385u);
    auto it = object.begin();
    EXPECT_EQ(it->key(), "unrelated");
    EXPECT_EQ(it->value().as_string(), "left alone");
    ++it;
    EXPECT_EQ(it->key(), "timeout_ms");
    ASSERT_TRUE(it->value().is_int64());
    EXPECT_EQ(it->value().as_int64(), 10000);
    ++it;
    // Options not yet present are appended behind the existing members in table order, and
    // test_int is the first of them.
    EXPECT_EQ(it->key(), "test_int");

    // A second dump reuses every member where it stands and writes the new values.
    const std::vector<std::string> order = [&] {
        // The keys are copied into strings so that the recorded order does not depend on the
        // object, which the next dump writes to.
        std::vector<std::string> keys;
        for (const auto& member : object) {
            keys.emplace_back(member.key());
        }
        return keys;
    }();
    configs.SetRawVal("test_uint", "-1");
    configs.test_int = -1;
    configs.timeout_ms = 5;
    configs.DumpJsonConfigs(object);
    ASSERT_EQ(object.size(), 385u);
    size_t position = 0;
    for (const auto& member : object) {
        EXPECT_EQ(member.key(), order[position++]);
    }
    EXPECT_EQ(object.at("timeout_ms").as_int64(), 5);
    // This value is above the int64 range, so it only survives if the member is stored as uint64.
    EXPECT_EQ(object.at("test_uint").as_uint64(), 18446744073709551615u);
    EXPECT_EQ(object.at("test_int").as_int64(), -1);
}

}  // namespace
}  // namespace zumet::vorn::common
