/*
 * Checks the RPC flags from both sides: through gflags, by name and text, and through the
 * accessors the runtime reads. The first test looks only at the registered type and default. The
 * second changes live flags, so it saves each value first and puts it back at the end, because
 * flags are shared by the whole process.
 */
#include "rpc/flags.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zumet::vorn::rpc {
namespace {

TEST(RpcFlags, RegisteredUnderTheLibraryNamesWithTheirDefaults) {
    struct Expected {
        const char* name;
        const char* type;
        std::string default_value;
    };
    // Defaults are compared as text, and the worker default is computed here because it depends on
    // the machine's core count.
    const Expected flags[] = {
        {"socket_max_unwritten_bytes", "int64", "67108864"},
        {"bthread_concurrency", "int32", std::to_string(std::thread::hardware_concurrency())},
        {"health_check_interval", "int32", "3"},
        {"bvar_dump_interval", "int32", "10"},
        {"max_body_size", "uint64", "67108864"},
    };
    for (const Expected& flag : flags) {
        google::CommandLineFlagInfo info;
        ASSERT_TRUE(google::GetCommandLineFlagInfo(flag.name, &info)) << flag.name;
        EXPECT_EQ(info.type, flag.type) << flag.name;
        EXPECT_EQ(info.default_value, flag.default_value) << flag.name;
    }
}

TEST(RpcFlags, BadValuesAreRefusedAndGoodOnesPublished) {
    struct Case {
        const char* name;
        const char* bad;
        const char* good;
    };
    // The first four bad values parse as their flag's type, so only a validator can refuse them;
    // "x" fails at parsing. Zero is a good value for health_check_interval but a bad one for
    // max_body_size.
    const Case cases[] = {
        {"socket_max_unwritten_bytes", "0", "1048576"},
        {"bthread_concurrency", "-3", "3"},
        {"bvar_dump_interval", "601", "60"},
        {"max_body_size", "0", "4096"},
        {"health_check_interval", "x", "0"},
    };
    std::vector<std::string> saved;
    for (const Case& c : cases) {
        std::string before;
        ASSERT_TRUE(google::GetCommandLineOption(c.name, &before));
        saved.push_back(before);
        // gflags returns an empty string when it refuses a value and a message when it accepts
        // one.
        EXPECT_TRUE(google::SetCommandLineOption(c.name, c.bad).empty()) << c.name;
        std::string after;
        google::GetCommandLineOption(c.name, &after);
        EXPECT_EQ(after, before) << c.name << " changed by a refused value";
        EXPECT_FALSE(google::SetCommandLineOption(c.name, c.good).empty()) << c.name;
    }
    EXPECT_EQ(MaxUnwrittenBytes(), 1048576);
    EXPECT_EQ(WorkerConcurrency(), 3);
    EXPECT_EQ(DefaultRecorderWindowSeconds(), 60);
    EXPECT_EQ(MaxBodySize(), 4096u);
    EXPECT_EQ(HealthCheckIntervalSeconds(), 0);
    // Restored through the validators, so the published values follow.
    for (size_t i = 0; i < saved.size(); ++i) {
        EXPECT_FALSE(google::SetCommandLineOption(cases[i].name, saved[i].c_str()).empty());
    }
    EXPECT_EQ(MaxBodySize(), 64u << 20);
}

}  // namespace
}  // namespace zumet::vorn::rpc
