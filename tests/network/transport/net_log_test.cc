// The log sink: threshold and switch, the standard-output format, redirection to an installed
// sink, the per-site rate limits and the endpoint-prefixed line.
#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "network/transport/lpt_timer.h"
#include "network/transport/net_log.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::FakeMonotonic;
using testing::LogCapture;

// Each instantiation is a message site of its own, with its own limiter.
template <uint64_t kWindowUs, int kSite>
void LogLimited() {
    // kSite does not appear in the body. It only yields a second function for the same window, so
    // the bound-clock test can use site 1 with a fresh limiter even after site 0 has used up its
    // 100 ms quota.
    QX_LOG_LIMITED(kWindowUs, QX_LOG_WARNING, "limited line of window %lu\n",
                   static_cast<unsigned long>(kWindowUs));
}

// Calls a site `calls` times at the present time; how many lines got through.
template <uint64_t kWindowUs, int kSite>
int Burst(LogCapture& capture, int calls) {
    // Clearing makes the result count this burst alone. The site's limiter is not reset, so what
    // earlier bursts used up still counts.
    capture.Clear();
    for (int i = 0; i < calls; ++i) {
        LogLimited<kWindowUs, kSite>();
    }
    return static_cast<int>(capture.Lines().size());
}

// The time stamp and thread of a standard-output line: '9' stands for a decimal digit, 'h' for
// a lower-case hexadecimal one.
const std::string kPrefix = "[9999-99-99 99:99:99] [0xhhhhhhhhhhhhhhhh]";

// Checks only the first 42 characters, the length of kPrefix, and leaves the rest of the line to
// the caller. The "0x" of the pattern is matched literally, since just '9' and 'h' act as
// placeholders.
bool MatchesTimeAndThreadPrefix(const std::string& line) {
    if (line.size() < kPrefix.size()) {
        return false;
    }
    for (size_t i = 0; i < kPrefix.size(); ++i) {
        const char c = line[i];
        const bool digit = c >= '0' && c <= '9';
        const bool ok = kPrefix[i] == '9'   ? digit
                        : kPrefix[i] == 'h' ? digit || (c >= 'a' && c <= 'f')
                                            : c == kPrefix[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Takes a plain function pointer, so a lambda passed here must not capture anything.
std::string StdoutOf(void (*log)()) {
    ::testing::internal::CaptureStdout();
    log();
    // Pushes what stdio still buffers into the capture before it is read back.
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

TEST(NetLog, DefaultThresholdIsInfo) {
    // Reads process-wide state, so this holds only if tests that run earlier in the same process
    // put the threshold back, as StandardOutputLineFormat does.
    EXPECT_EQ(GetNetLogLevels(), 2);
    EXPECT_FALSE(qx_log_enabled(QX_LOG_DEBUG));
    EXPECT_TRUE(qx_log_enabled(QX_LOG_INFO));
}

TEST(NetLog, BelowTheThresholdNothingAtOrAboveOneLineWithItsSite) {
    LogCapture capture(QX_LOG_INFO);
    QX_LOG(QX_LOG_DEBUG, "dropped %d\n", 1);
    EXPECT_TRUE(capture.Lines().empty());
    // Must stay directly above the QX_LOG_INFO call: a line inserted between the two makes the
    // line number check below fail.
    const int line = __LINE__ + 1;
    QX_LOG(QX_LOG_INFO, "kept %d\n", 2);
    QX_LOG(QX_LOG_FATAL, "kept %d\n", 3);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "kept 2\n");
    EXPECT_EQ(lines[0].level, QX_LOG_INFO);
    EXPECT_EQ(lines[0].file, "net_log_test.cc");  // the last path component only
    EXPECT_EQ(lines[0].line, line);
    // GoogleTest turns the body of a TEST into a method called TestBody, which is the function
    // name the macro sees.
    EXPECT_EQ(lines[0].func, "TestBody");
    EXPECT_EQ(lines[1].level, QX_LOG_FATAL);
}

TEST(NetLog, SwitchedOffSilencesEveryLevelAndOnRestoresTheThreshold) {
    LogCapture capture(QX_LOG_WARNING);
    EnableNetLog(false);
    QX_LOG(QX_LOG_FATAL, "fatal\n");
    // Calls the function directly instead of through QX_LOG, so the switch has to hold inside it
    // and not just in the macro.
    NetLogRedirect("f", "x.cc", 1, QX_LOG_FATAL, "direct\n");
    EXPECT_TRUE(capture.Lines().empty());
    EnableNetLog(true);
    QX_LOG(QX_LOG_INFO, "below\n");
    QX_LOG(QX_LOG_WARNING, "at\n");
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0].text, "at\n");
    EXPECT_EQ(GetNetLogLevels(), QX_LOG_WARNING);
}

TEST(NetLog, NullSinkKeepsThePreviousOne) {
    LogCapture capture;
    SetNetLogHandler(nullptr);
    QX_LOG(QX_LOG_ERROR, "still captured\n");
    EXPECT_EQ(capture.Count("still captured\n"), 1);
}

TEST(NetLog, InstalledSinkReplacesStandardOutput) {
    LogCapture capture;
    // The sink stays installed while standard output is captured. The empty string then shows that
    // the sink replaces the output instead of receiving a copy of it.
    const std::string out = StdoutOf([] {
        NetLogRedirect("redirected", "/deep/path/file.cc", 12, QX_LOG_ERROR, "to the sink %s\n",
                       "only");
    });
    EXPECT_EQ(out, "");
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0].func, "redirected");
    EXPECT_EQ(capture.Lines()[0].file, "file.cc");
    EXPECT_EQ(capture.Lines()[0].line, 12);
    EXPECT_EQ(capture.Lines()[0].text, "to the sink only\n");
}

TEST(NetLog, StandardOutputLineFormat) {
    const struct {
        void (*log)();
        const char* level_name;
    } cases[] = {
        {[] { NetLogRedirect("qx_fn", "/src/a/b.cc", 42, QX_LOG_WARNING, "hello %d\n", 5); },
         "warning"},
        {[] { NetLogRedirect("qx_fn", "/src/a/b.cc", 42, QX_LOG_FATAL, "hello %d\n", 5); },
         "fatal"},
        {[] { NetLogRedirect("qx_fn", "/src/a/b.cc", 42, 7, "hello %d\n", 5); }, ""},
    };
    for (const auto& c : cases) {
        // No LogCapture here, because an installed sink would take the line away from standard
        // output. Threshold 0 lets every case through, and the default is restored before the
        // checks.
        SetNetLogLevels(0);
        const std::string out = StdoutOf(c.log);
        SetNetLogLevels(QX_DEFAULT_LOG_LEVEL);
        // The first case gives " [warning] [b.cc:42] [qx_fn()] hello 5\n". Level 7 has no name and
        // leaves an empty pair of brackets.
        const std::string rest =
            " [" + std::string(c.level_name) + "] [b.cc:42] [qx_fn()] hello 5\n";
        EXPECT_TRUE(MatchesTimeAndThreadPrefix(out) && out.substr(kPrefix.size()) == rest) << out;
    }
}

TEST(NetLog, RateLimitsPassEightLinesPerWindowWithoutAContext) {
    LogCapture capture;
    FakeMonotonic clock;
    qx_log_bind_clock(nullptr);  // no context: the limits read CLOCK_MONOTONIC
    const struct {
        uint64_t window_us;
        int (*burst)(LogCapture&, int);
    } windows[] = {
        {QX_LOG_WINDOW_1S, &Burst<QX_LOG_WINDOW_1S, 0>},
        {QX_LOG_WINDOW_100MS, &Burst<QX_LOG_WINDOW_100MS, 0>},
        {QX_LOG_WINDOW_50MS, &Burst<QX_LOG_WINDOW_50MS, 0>},
    };
    for (const auto& w : windows) {
        // Of nine calls at one instant, the ninth is dropped. Each row has its own site, so the
        // quota used by the previous row does not matter.
        EXPECT_EQ(w.burst(capture, 9), 8) << w.window_us;
        // The two advances add up to exactly one window: after window_us - 1 the quota is still
        // used up, and one microsecond later it is full again.
        clock.AdvanceUs(w.window_us - 1);
        EXPECT_EQ(w.burst(capture, 1), 0) << w.window_us;  // the same window, used up
        clock.AdvanceUs(1);
        EXPECT_EQ(w.burst(capture, 9), 8) << w.window_us;  // the next window
        EXPECT_EQ(w.burst(capture, 1), 0) << w.window_us;
    }
}

TEST(NetLog, RateLimitsFollowTheBoundLptClock) {
    LogCapture capture;
    FakeMonotonic monotonic;
    qx_lpt_clock_t* clock = nullptr;
    ASSERT_EQ(lpt_timer_init(&clock), 0);
    qx_log_bind_clock(clock);
    // The fake monotonic clock has to exist before lpt_timer_init, so that the LPT clock starts
    // from its reading and both agree here.
    EXPECT_EQ(qx_log_now_us(), monotonic.NowUs());
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // between the template arguments.
    EXPECT_EQ((Burst<QX_LOG_WINDOW_100MS, 1>(capture, 9)), 8);
    // The monotonic clock moved, the LPT clock not yet: still the same window.
    monotonic.AdvanceUs(QX_LOG_WINDOW_100MS);
    EXPECT_EQ((Burst<QX_LOG_WINDOW_100MS, 1>(capture, 1)), 0);
    // Brings the LPT clock up to the monotonic one, now a full window later, so eight more lines
    // pass.
    update_clock(clock);
    EXPECT_EQ((Burst<QX_LOG_WINDOW_100MS, 1>(capture, 9)), 8);
    // Unbinds before the clock is cleaned up, so that the log does not keep a pointer to a clock
    // that is gone.
    qx_log_bind_clock(nullptr);
    lpt_timer_clean(&clock);
}

// The attribute makes the compiler check the arguments from the fifth on against the format in the
// fourth.
void LogEp(unsigned long handle, const sockaddr_in& local, const sockaddr_in& peer, const char* fmt,
           ...) __attribute__((format(printf, 4, 5)));
void LogEp(unsigned long handle, const sockaddr_in& local, const sockaddr_in& peer, const char* fmt,
           ...) {
    // qx_log_ep_ip takes a va_list, so this wrapper is what lets the test pass ordinary arguments.
    va_list args;
    va_start(args, fmt);
    qx_log_ep_ip(handle, local, peer, fmt, args);
    va_end(args);
}

sockaddr_in Address(const char* ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

TEST(NetLog, EndpointLineNamesBothEndsAndCutsTheMessageAt1024Bytes) {
    LogCapture capture;
    const sockaddr_in local = Address("198.18.0.1", 4000);
    const sockaddr_in peer = Address("198.18.0.2", 5001);
    LogEp(0xabc0, local, peer, "send lb msg, local dev num %d.\n", 1);
    const std::string long_text(3000, 'x');
    LogEp(0xabc0, local, peer, "%s", long_text.c_str());
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text,
              "ep 0xabc0 local: 198.18.0.1:4000, remote: 198.18.0.2:5001. send lb msg, local "
              "dev num 1.\n");
    EXPECT_EQ(lines[0].level, QX_LOG_INFO);
    EXPECT_EQ(lines[0].func, "print_ep_ip");
    // 1023 characters and the terminating null fill the 1024 bytes. The endpoint prefix does not
    // count against that limit, and no newline is added after the cut.
    EXPECT_EQ(lines[1].text, "ep 0xabc0 local: 198.18.0.1:4000, remote: 198.18.0.2:5001. " +
                                 std::string(1023, 'x'));
}

}  // namespace
}  // namespace zumet::vorn::network
