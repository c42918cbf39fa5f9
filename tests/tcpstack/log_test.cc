/*
 * Tests the log module: its two output thresholds, the callback that replaces both outputs, the
 * hex dump, the usage text and the registry of debug flags. The fixture replaces the syslog writer
 * with CaptureSyslog, which fills g_syslog; tests that open CaptureCallback find their records in
 * g_callback, and gtest captures stderr. These vectors and the log settings are shared by the
 * whole process, so SetUp empties the vectors and sets the thresholds, and TearDown undoes what a
 * test may have left behind.
 */
#include <syslog.h>

#include <cctype>
#include <cstdarg>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tcpstack/log/log.h"
#include "tcpstack/log/log_flags.h"

namespace zumet::vorn::tcpstack {
namespace {

struct SyslogRecord {
    int priority;
    std::string text;
};
std::vector<SyslogRecord> g_syslog;
// The text is copied into the record, so a test can read it after the logger's buffer is gone.
void CaptureSyslog(int priority, const char* text) {
    g_syslog.push_back({priority, text});
}

struct CallbackRecord {
    int level;
    std::string file;
    int line;
    std::string func;
    std::string message;
};
std::vector<CallbackRecord> g_callback;
// The arguments behind a va_list are valid only during the call, so the message is formatted here
// and not kept for later. Anything beyond 2047 bytes is cut.
void CaptureCallback(int level, const char* file, int line, const char* func, const char* format,
                     va_list args) {
    char message[2048];
    vsnprintf(message, sizeof(message), format, args);
    g_callback.push_back({level, file, line, func, message});
}

// "[YYYY-MM-DD HH:MM:SS.mmm <rest>": a time stamp with milliseconds, then `rest`.
bool IsStamped(const std::string& line, const std::string& rest) {
    // Each 'd' stands for one digit, and the other characters must match as they are.
    const std::string shape = "[dddd-dd-dd dd:dd:dd.ddd ";
    // The length is checked first, because compare throws when its start lies past the end of the
    // line and the loop below indexes without a check. The shape has 25 characters, so a `rest` of
    // 10 needs a line of exactly 35.
    if (line.size() != shape.size() + rest.size() ||
        line.compare(shape.size(), rest.size(), rest) != 0) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        // isdigit is undefined for negative values, which a plain char can hold, hence the cast.
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

// Every test starts from the defaults, with syslog records captured instead of sent.
class StackLog : public ::testing::Test {
  protected:
    void SetUp() override {
        g_syslog.clear();
        g_callback.clear();
        zare_log_set_syslog_writer(CaptureSyslog);
        zare_log_set_level(ZARE_LOG_LEVEL_NOTICE);
        zare_log_set_print_level(ZARE_LOG_LEVEL_DISABLED);
    }
    // Opening with nullptr drops a callback that a test installed. The flags are cleared here
    // because SetUp does not touch them, and the flag list test expects all of them to be off.
    void TearDown() override {
        zare_log_open(nullptr);
        zare_log_close();
        zare_log_set_syslog_writer(nullptr);
        zare_log_set_level(ZARE_LOG_LEVEL_NOTICE);
        zare_log_set_print_level(ZARE_LOG_LEVEL_DISABLED);
        zare_log_clear_flag("all");
    }
};

TEST_F(StackLog, DefaultsWriteNoticeAndAboveToSyslogOnly) {
    EXPECT_EQ(zare_log_get_level(), ZARE_LOG_LEVEL_NOTICE);
    EXPECT_EQ(zare_log_get_print_level(), ZARE_LOG_LEVEL_DISABLED);
    EXPECT_EQ(zare_log_get_backtrace_level(), ZARE_LOG_LEVEL_DISABLED);
    testing::internal::CaptureStderr();
    // Of the levels -1 to 4 only 0, 1 and 2 pass the syslog threshold of 2, which gives three
    // records. The -1 is dropped although it lies below the threshold.
    for (int level = -1; level <= 4; ++level) {
        zare_log(level, "core", 7, "fn", "level %d\n", level);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(g_syslog.size(), 3u);
    // The line number is padded to four columns after the colon: 7 gets three blanks, 42 gets two.
    EXPECT_EQ(g_syslog[0].text, "ZARE ERROR core:   7:fn: level 0\n");
    EXPECT_EQ(g_syslog[2].text, "ZARE NOTICE core:   7:fn: level 2\n");
}

// One row per (print threshold, syslog threshold, level): where the record goes, with the name it
// carries and its syslog priority.
TEST_F(StackLog, ThresholdsPerLevel) {
    // `priority` is compared only in rows that reach syslog, and `name` only in rows that reach at
    // least one output.
    struct Row {
        int print_level;
        int syslog_level;
        int level;
        bool to_stderr;
        bool to_syslog;
        const char* name;
        int priority;
    };
    // A record goes to an output when its level is at least 0 and not above that output's
    // threshold. In {1, 3, 2} level 2 is above the print threshold 1 but within the syslog
    // threshold 3. The last row shows that -1 is dropped even where the threshold is -1 too. INFO
    // and DEBUG share the priority LOG_INFO.
    const Row rows[] = {
        {-1, 2, 0, false, true, "ZARE ERROR", LOG_ERR},
        {-1, 2, 1, false, true, "ZARE WARNING", LOG_WARNING},
        {-1, 2, 2, false, true, "ZARE NOTICE", LOG_NOTICE},
        {-1, 2, 3, false, false, "ZARE INFO", LOG_INFO},
        {-1, 2, 4, false, false, "ZARE DEBUG", LOG_INFO},
        {4, -1, 0, true, false, "ZARE ERROR", LOG_ERR},
        {4, -1, 3, true, false, "ZARE INFO", LOG_INFO},
        {4, -1, 4, true, false, "ZARE DEBUG", LOG_INFO},
        {4, 4, 4, true, true, "ZARE DEBUG", LOG_INFO},
        {4, 4, 3, true, true, "ZARE INFO", LOG_INFO},
        {1, 3, 2, false, true, "ZARE NOTICE", LOG_NOTICE},
        {1, 3, 1, true, true, "ZARE WARNING", LOG_WARNING},
        {3, 0, 2, true, false, "ZARE NOTICE", LOG_NOTICE},
        {0, 0, 1, false, false, "ZARE WARNING", LOG_WARNING},
        {4, 4, -1, false, false, "", 0},
        {-1, -1, -1, false, false, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "print " << row.print_level << " syslog "
                                        << row.syslog_level << " level " << row.level);
        // Each row expects exactly one record or none, so those of the row before must go.
        g_syslog.clear();
        zare_log_set_print_level(row.print_level);
        zare_log_set_level(row.syslog_level);
        testing::internal::CaptureStderr();
        zare_log(row.level, "config", 42, "LoadConfiguration", "value %d\n", 5);
        const std::string printed = testing::internal::GetCapturedStderr();
        if (row.to_stderr) {
            EXPECT_TRUE(IsStamped(
                printed, std::string(row.name) + "]: config:  42:LoadConfiguration: value 5\n"))
                << printed;
        } else {
            EXPECT_EQ(printed, "");
        }
        if (row.to_syslog) {
            ASSERT_EQ(g_syslog.size(), 1u);
            EXPECT_EQ(g_syslog[0].priority, row.priority);
            EXPECT_EQ(g_syslog[0].text,
                      std::string(row.name) + " config:  42:LoadConfiguration: value 5\n");
        } else {
            EXPECT_TRUE(g_syslog.empty());
        }
    }
}

TEST_F(StackLog, CallbackTakesOverAllOutputUnfiltered) {
    // With printing fully on, the empty stderr below proves that the callback took the records,
    // not that a threshold dropped them.
    zare_log_set_print_level(ZARE_LOG_LEVEL_DEBUG);
    zare_log_open(CaptureCallback);
    testing::internal::CaptureStderr();
    // Level -1 reaches neither stderr nor syslog, yet the callback gets it.
    zare_log(ZARE_LOG_LEVEL_DISABLED, "lport", 9, "grant", "port %u\n", 30721u);
    ZARE_LOG(ZARE_LOG_LEVEL_DEBUG, "core", "ctx %d\n", 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(g_syslog.empty());
    ASSERT_EQ(g_callback.size(), 2u);
    EXPECT_EQ(g_callback[0].level, -1);
    EXPECT_EQ(g_callback[0].file, "lport");
    EXPECT_EQ(g_callback[0].line, 9);
    EXPECT_EQ(g_callback[0].func, "grant");
    EXPECT_EQ(g_callback[0].message, "port 30721\n");
    // ZARE_LOG fills in the calling function itself, and gtest puts the body of a test into a
    // method called TestBody.
    EXPECT_EQ(g_callback[1].func, "TestBody");
    EXPECT_EQ(g_callback[1].message, "ctx 3\n");

    // Opening syslog removes the callback again.
    zare_log_set_print_level(ZARE_LOG_LEVEL_DISABLED);
    zare_log_open(nullptr);
    zare_log(ZARE_LOG_LEVEL_ERROR, "core", 1, "f", "x\n");
    EXPECT_EQ(g_callback.size(), 2u);
    EXPECT_EQ(g_syslog.size(), 1u);
}

// The limit applies to the message alone: the prefix comes on top of the 1023 bytes, and the other
// 477 of the 1500 are lost.
TEST_F(StackLog, LongMessagesAreCutAt1023Bytes) {
    const std::string text(1500, 'x');
    zare_log(ZARE_LOG_LEVEL_ERROR, "core", 1, "f", "%s", text.c_str());
    ASSERT_EQ(g_syslog.size(), 1u);
    EXPECT_EQ(g_syslog[0].text, "ZARE ERROR core:   1:f: " + std::string(1023, 'x'));
}

TEST_F(StackLog, LevelAccessorsStoreWhatTheyAreGiven) {
    zare_log_set_backtrace_level(3);
    EXPECT_EQ(zare_log_get_backtrace_level(), 3);
    // The fixture does not restore the backtrace level, so this test does; the defaults test
    // expects it to be disabled.
    zare_log_set_backtrace_level(ZARE_LOG_LEVEL_DISABLED);
    zare_log_set_level(ZARE_LOG_LEVEL_DEBUG);
    EXPECT_EQ(zare_log_get_level(), ZARE_LOG_LEVEL_DEBUG);
    zare_log_set_print_level(ZARE_LOG_LEVEL_WARNING);
    EXPECT_EQ(zare_log_get_print_level(), ZARE_LOG_LEVEL_WARNING);
}

TEST_F(StackLog, HexDumpLinesUpTheTextColumn) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    // The escape \x01 ends at q because q is no hex digit; a letter from a to f there would become
    // part of it.
    const char bytes[] = "ABCDEFGHIJKLMNOP\x01qr";  // 19 bytes without the terminator
    zare_log_dump(out, "frame", bytes, 19);
    // open_memstream guarantees text and size only after a flush or close, so the stream is closed
    // before they are read. The buffer then belongs to the caller, who frees it.
    fclose(out);
    const std::string dump(text, size);
    free(text);
    // A row holds 16 bytes with a wider gap after the eighth. The last 3 of the 19 start at offset
    // 0x10, their row is padded to full width, and the unprintable 0x01 shows as a dot.
    EXPECT_EQ(dump,
              "frame\n"
              "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50 ABCDEFGHIJKLMNOP\n"
              "00000010  01 71 72                                         .qr             \n");
}

TEST_F(StackLog, UsageNamesTheProgram) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    zare_log_usage(out, "vorn_cc");
    fclose(out);
    EXPECT_EQ(std::string(text, size),
              " vorn_cc, --logflag <flag>    enable debug log flag (not supported - must "
              "reconfigure with --enable-debug)\n");
    free(text);
}

// Walks the registry's linked list up to its null end and keeps its order, which the name order
// test depends on.
std::vector<std::string> FlagNames() {
    std::vector<std::string> names;
    for (zare_log_flag* flag = zare_log_get_first_flag(); flag != nullptr;
         flag = zare_log_get_next_flag(flag)) {
        names.push_back(flag->name);
    }
    return names;
}

TEST_F(StackLog, FifteenFlagsAreRegisteredInNameOrder) {
    // The whole list is compared in order, so a new flag must be added here at its sorted place,
    // and the count of 15 in the registration test has to follow.
    const std::vector<std::string> expected = {
        "api",   "epoll", "flow",       "fstat", "json_util", "log",    "lport", "neighbour",
        "round", "rpc",   "rpc_client", "state", "tcpin",     "tcpout", "zcbuf"};
    EXPECT_EQ(FlagNames(), expected);
    for (zare_log_flag* flag = zare_log_get_first_flag(); flag != nullptr;
         flag = zare_log_get_next_flag(flag)) {
        EXPECT_FALSE(flag->enabled.load()) << flag->name;
    }
}

TEST_F(StackLog, FlagsAreSetAndClearedByNameInAnyCase) {
    EXPECT_EQ(zare_log_set_flag("TcpIn"), 0);
    EXPECT_TRUE(zare_log_get_flag("tcpin"));
    // Setting a flag by name changes the flag object itself, not only what the lookup reports.
    EXPECT_TRUE(ZARE_LOG_TCPIN.enabled.load());
    EXPECT_FALSE(zare_log_get_flag("tcpout"));
    EXPECT_EQ(zare_log_clear_flag("TCPIN"), 0);
    EXPECT_FALSE(zare_log_get_flag("tcpin"));

    // "all" is a keyword rather than a registered name, and it too is accepted in any case.
    EXPECT_EQ(zare_log_set_flag("ALL"), 0);
    for (const std::string& name : FlagNames()) {
        EXPECT_TRUE(zare_log_get_flag(name.c_str())) << name;
    }
    EXPECT_EQ(zare_log_clear_flag("all"), 0);
    for (const std::string& name : FlagNames()) {
        EXPECT_FALSE(zare_log_get_flag(name.c_str())) << name;
    }
}

TEST_F(StackLog, UnknownFlagNamesAreRefused) {
    // "tcp" is only the start of two names and "statex" runs past one, so names must match in
    // full.
    EXPECT_EQ(zare_log_set_flag("tcp"), -1);
    EXPECT_EQ(zare_log_clear_flag("statex"), -1);
    EXPECT_EQ(zare_log_set_flag(nullptr), -1);
    EXPECT_FALSE(zare_log_get_flag("nosuch"));
    EXPECT_FALSE(zare_log_get_flag(nullptr));
}

TEST_F(StackLog, RegistrationRefusesDuplicatesAndMissingParameters) {
    zare_log_open(CaptureCallback);
    // "State" differs from the registered "state" only in case and still counts as a duplicate.
    // Its `next` staying null shows that the refused flag was not linked into the list.
    static zare_log_flag second_state{nullptr, nullptr, "State", false};
    zare_log_register_flag("State", &second_state);
    zare_log_register_flag(nullptr, &second_state);
    zare_log_register_flag("extra", nullptr);
    ASSERT_EQ(g_callback.size(), 3u);
    EXPECT_EQ(g_callback[0].level, ZARE_LOG_LEVEL_ERROR);
    EXPECT_EQ(g_callback[0].file, "log_flags");
    EXPECT_EQ(g_callback[0].message, "duplicate zare_log_flag 'State'\n");
    EXPECT_EQ(g_callback[1].message, "missing zare_log_flag parameters\n");
    EXPECT_EQ(g_callback[2].message, "missing zare_log_flag parameters\n");
    EXPECT_EQ(FlagNames().size(), 15u);
    EXPECT_EQ(second_state.next, nullptr);
}

TEST_F(StackLog, GuardedStatementsLogOnlyWhileTheirFlagIsSet) {
    // The guarded statement logs at INFO, which the default NOTICE threshold would keep from
    // syslog, so the unfiltered callback is used to see it.
    zare_log_open(CaptureCallback);
    ZARE_DEBUG(ZARE_LOG_STATE, "core", "stream %d closed\n", 1);
    EXPECT_TRUE(g_callback.empty());
    zare_log_set_flag("state");
    ZARE_DEBUG(ZARE_LOG_STATE, "core", "stream %d closed\n", 2);
    ASSERT_EQ(g_callback.size(), 1u);
    EXPECT_EQ(g_callback[0].level, ZARE_LOG_LEVEL_INFO);
    EXPECT_EQ(g_callback[0].message, "stream 2 closed\n");
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
