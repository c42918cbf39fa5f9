// Failed assertions: the text on standard output (a pipe), the stack trace on standard error, the
// fatal record in the log and the signal, with and without logging.
#include <csignal>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "test_files.h"
#include "vorn_log.h"

namespace zumet::vorn {
namespace {

using testing::ChildResult;
using testing::FilesIn;
using testing::ReadFile;
using testing::RunInChild;
using testing::TempDir;

// The values index the statements table in Describe through a cast, so a new one needs its label
// at the same position. assertion_mode_off runs the same ASSERTION after SetRaiseAbort(false).
enum class Statement { assertion, assertion_mode_off, fatal_assertion };
// These values index the loggings table in the same way. With none the child never calls
// Logger::Initialize; disabled_at_run_time switches logging off after one record was logged,
// disabled_in_settings before it.
enum class Logging { none, enabled, disabled_in_settings, disabled_at_run_time };

// The condition's text, the function's name and its int parameter all appear in the expected
// output. The line constant below counts back two lines from itself, so it has to stay directly
// under the closing brace.
void FailAssertion(int value) {
    ASSERTION(value == 3);
}
constexpr int kAssertionLine = __LINE__ - 2;
void FailFatalAssertion(int value) {
    FATAL_ASSERTION(value == 3);
}
constexpr int kFatalAssertionLine = __LINE__ - 2;

struct Case {
    Statement statement;
    Logging logging;
};

std::string Describe(const Case& c) {
    static const char* const statements[] = {"ASSERTION", "ASSERTION with abort mode off",
                                             "FATAL_ASSERTION"};
    static const char* const loggings[] = {"no logger", "logging enabled", "DisableLogging=true",
                                           "SetEnabled(false)"};
    return std::string(statements[static_cast<int>(c.statement)]) + ", " +
           loggings[static_cast<int>(c.logging)];
}

TEST(Assertion, TextTraceRecordAndSignal) {
    // Eight of the twelve combinations: ASSERTION is run with each kind of logging, its mode-off
    // form with logging enabled, and FATAL_ASSERTION without the run-time switch.
    const Case cases[] = {
        {Statement::assertion, Logging::none},
        {Statement::assertion, Logging::enabled},
        {Statement::assertion, Logging::disabled_in_settings},
        {Statement::assertion, Logging::disabled_at_run_time},
        {Statement::assertion_mode_off, Logging::enabled},
        {Statement::fatal_assertion, Logging::none},
        {Statement::fatal_assertion, Logging::enabled},
        {Statement::fatal_assertion, Logging::disabled_in_settings},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c));
        TempDir dir;
        const auto log_dir = dir.path() / "logs";
        const auto settings = dir.path() / "log.conf";
        testing::WriteFile(
            settings,
            "[Core]\nFilter=\"%Severity% >= info\"\nFileDir=\"" + log_dir.string() +
                "\"\nFormat=\"[%Severity%] [%Channel%] %Message%\"\n" +
                (c.logging == Logging::disabled_in_settings ? "DisableLogging=true\n" : ""));

        const ChildResult child = RunInChild([&] {
            // The settings file is written in the none case too, but nothing reads it then.
            if (c.logging != Logging::none) {
                Logger::Initialize(settings.string(), vorn_fc);
                // A record queued before the failure is written too.
                CHANNEL_LOG(common_logger, info) << "before the failure";
            }
            if (c.logging == Logging::disabled_at_run_time) {
                Logger::SetEnabled(false);
            }
            // Standard output is a pipe: fully buffered, so this line is still in the buffer. The
            // tie would flush it as a side effect of the stack trace on std::cerr: the assertion
            // must flush it itself.
            std::cerr.tie(nullptr);
            std::printf("first line\n");
            switch (c.statement) {
                case Statement::assertion:
                    FailAssertion(2);
                    break;
                case Statement::assertion_mode_off:
                    // The switch is process-wide state, but this runs in the forked child, so the
                    // parent's copy keeps its value for the other test.
                    assertion::SetRaiseAbort(false);
                    FailAssertion(2);
                    break;
                case Statement::fatal_assertion:
                    FailFatalAssertion(2);
                    break;
            }
            // Reached only when the assertion returns. The child then exits normally and KilledBy
            // fails, even without a logger, where just the start of the output is compared.
            std::printf("returned from a failed assertion\n");
        });

        // Switching abort mode off makes ASSERTION end like FATAL_ASSERTION, by SIGKILL and with
        // the word fatal. SIGKILL runs no handlers, so output and log must be written before it is
        // raised.
        const bool abort = c.statement == Statement::assertion;
        EXPECT_TRUE(testing::KilledBy(child, abort ? SIGABRT : SIGKILL)) << child.status;
        const std::string word = abort ? "abort" : "fatal";
        const bool fatal_statement = c.statement == Statement::fatal_assertion;
        const std::string function = fatal_statement ? "FailFatalAssertion" : "FailAssertion";
        const std::string line =
            std::to_string(fatal_statement ? kFatalAssertionLine : kAssertionLine);
        // The {anonymous} part is GCC's spelling of an unnamed namespace in a function signature.
        // For a plain ASSERTION the second line begins with: vorn abort `value == 3' failed at
        // assertion_test.cc:
        const std::string text = "first line\nvorn " + word +
                                 " `value == 3' failed at assertion_test.cc:" + line +
                                 ": void zumet::vorn::{anonymous}::" + function + "(int).\n";
        if (c.logging == Logging::none) {
            // Before any sink, the library prints records wherever it likes.
            EXPECT_EQ(child.out.substr(0, text.size()), text);
        } else {
            EXPECT_EQ(child.out, text);
        }
        // The stack trace: numbered frames.
        EXPECT_NE(child.err.find("0# "), std::string::npos) << child.err;
        EXPECT_NE(child.err.find("1# "), std::string::npos) << child.err;

        const auto files = FilesIn(log_dir);
        if (c.logging == Logging::enabled) {
            ASSERT_EQ(files.size(), 1u);
            // The queued record must come first and the fatal one right after it, which shows that
            // the queue is written in order before the signal.
            const std::string log = ReadFile(files[0]);
            const std::size_t first_end = log.find('\n');
            ASSERT_NE(first_end, std::string::npos) << log;
            EXPECT_NE(log.substr(0, first_end).find("] before the failure"), std::string::npos)
                << log;
            // The format holds severity, channel and message, so the ids and the source position
            // belong to the message itself. The child fails on its main thread, whose thread id
            // equals the process id. The comparison stops after the first frame's number because
            // the frames differ between builds.
            const std::string record = "[fatal] [common] [" + std::to_string(child.pid) +
                                       "] [assertion_test.cc:" + line + "] [" + function +
                                       "()] vorn " + word + " `value == 3':\n 0# ";
            EXPECT_EQ(log.substr(first_end + 1, record.size()), record) << log;
        } else if (c.logging != Logging::none) {
            // Logging off: no fatal record, and nothing flushed.
            for (const auto& file : files) {
                EXPECT_EQ(ReadFile(file).find("[fatal]"), std::string::npos);
            }
        }
    }
}

TEST(Assertion, TrueConditionDoesNothing) {
    int evaluated = 0;
    // The conditions have side effects on purpose: the counter goes to 1 and then to 2, so a macro
    // that evaluated its condition twice or not at all would fail.
    ASSERTION(++evaluated == 1);
    FATAL_ASSERTION(++evaluated == 2);
    EXPECT_EQ(evaluated, 2);
    EXPECT_TRUE(assertion::RaiseAbort());
}

}  // namespace
}  // namespace zumet::vorn
