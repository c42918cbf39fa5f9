// Reading the INI configuration file: section choice by process name, precedence, malformed
// files and refused values.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/property_tree/ini_parser.hpp>

#include "config/configs.h"

namespace zumet::vorn::common {
namespace {

// Gives each test a temporary directory of its own, so files of different tests cannot meet and
// everything written is removed at the end.
class IniFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/vorn_config_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes `content` to a fresh file and returns its path.
    std::string WriteFile(const std::string& content) {
        // The counter gives each call a new name, vorn1.conf, then vorn2.conf, so a test can hold
        // several files at once.
        std::string path = dir_ + "/vorn" + std::to_string(++files_) + ".conf";
        // The temporary stream is flushed and closed at the end of this statement, so the content
        // is complete on disk before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    static std::string SimpleDump(const Configs& configs) {
        std::ostringstream out;
        configs.DumpSimpleConfigs(out);
        return out.str();
    }

    std::string dir_;
    int files_ = 0;
};

TEST_F(IniFileTest, MissingFileKeepsValuesAndSaysSoOnStandardError) {
    Configs configs("global");
    // A value other than the default, so that resetting the options would show up as well as
    // changing them.
    configs.test_int = 3;
    const std::string before = SimpleDump(configs);
    const std::string path = dir_ + "/absent.conf";

    // Capturing has to start before the read. A missing file is reported only by this message; no
    // exception is expected.
    testing::internal::CaptureStderr();
    configs.ReadConfFile(path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Configs cannot access file: " + path + ", maybe not exist\n");
    EXPECT_EQ(SimpleDump(configs), before);
}

TEST_F(IniFileTest, LaterSectionsOverrideEarlierOnes) {
    const std::string path = WriteFile(
        "; comment\n"
        "# comment\n"
        "[global]\n"
        "timeout_ms = 111\n"
        "test_str = from global\n"
        "\n"
        "[chunkclient]\n"
        "  timeout_ms=222  \n");
    // The name given to Configs selects the sections: "global" takes [global] alone and must not
    // see the 222 from [chunkclient].
    Configs global("global");
    global.ReadConfFile(path);
    EXPECT_EQ(global.timeout_ms, 111);
    EXPECT_EQ(global.test_str, "from global");

    Configs chunkclient("chunkclient");
    chunkclient.ReadConfFile(path);
    // [global] is applied first and gives 111, then [chunkclient] replaces it with 222. test_str
    // is not repeated there and keeps the value from [global]. The blanks around key and value are
    // dropped.
    EXPECT_EQ(chunkclient.timeout_ms, 222);
    EXPECT_EQ(chunkclient.test_str, "from global");
}

TEST_F(IniFileTest, DottedNameAppliesItsFirstPartThenItself) {
    const std::string path = WriteFile(
        "[global]\ntest_int = 1\ntest_uint = 1\n"
        "[a]\ntest_int = 2\ntest_uint = 2\ntest_str = from a\n"
        "[b]\ntest_bool = yes\n"
        "[a.b]\ntest_int = 3\n"
        "[a.b.c]\ntest_uint = 4\n");
    // Applied in the order [global], [a], [a.b]: test_int goes 1, 2, 3, while test_uint stops at 2
    // because [a.b] does not set it.
    Configs ab("a.b");
    ab.ReadConfFile(path);
    EXPECT_EQ(ab.test_int, 3);
    EXPECT_EQ(ab.test_uint, 2u);
    EXPECT_EQ(ab.test_str, "from a");
    EXPECT_FALSE(ab.test_bool);  // [b] is never applied

    // Only the part before the first dot and the full name count, so the order is [global], [a],
    // [a.b.c]: test_int ends at 2 and test_uint goes 1, 2, 4.
    Configs abc("a.b.c");
    abc.ReadConfFile(path);
    EXPECT_EQ(abc.test_int, 2);  // [a.b] is never applied
    EXPECT_EQ(abc.test_uint, 4u);

    Configs plain("a");
    plain.ReadConfFile(path);
    EXPECT_EQ(plain.test_int, 2);
}

TEST_F(IniFileTest, NamesMatchExactly) {
    const std::string path = WriteFile(
        "test_int = 9\n"  // before any section: never applied
        "[Global]\ntest_int = 5\n"
        "[global]\nTimeout_ms = 5\nnot_an_option = 1\ntest_str = a ; b # c = d\n");
    Configs configs("global");
    configs.ReadConfFile(path);
    // Still the default: the key above the first section belongs to none, and [Global] differs
    // from [global] in case.
    EXPECT_EQ(configs.test_int, -1);
    // Timeout_ms and not_an_option match no option and are passed over without an error.
    EXPECT_EQ(configs.timeout_ms, 10000);
    // A ';' or '#' inside a value does not start a comment, and only the first '=' separates key
    // and value.
    EXPECT_EQ(configs.test_str, "a ; b # c = d");
}

TEST_F(IniFileTest, QuotedStringsLoseTheirQuotes) {
    const std::string path = WriteFile(
        "[global]\nlog_dir = \"/var/log/my vorn\"\ncluster_id = \"\"\nkm_local_ip = 'x'\n");
    Configs configs("global");
    configs.ReadConfFile(path);
    EXPECT_EQ(configs.log_dir, "/var/log/my vorn");
    EXPECT_EQ(configs.cluster_id, "");
    // Only double quotes are removed; single quotes are part of the value.
    EXPECT_EQ(configs.km_local_ip, "'x'");
}

TEST_F(IniFileTest, ReadingAgainAppliesOverCurrentValues) {
    const std::string path = WriteFile("[global]\ntest_int = 4\n");
    Configs configs("global");
    // The file does not mention this option, so it shows that reading applies on top of the
    // current values.
    configs.test_uint = 8;
    configs.ReadConfFile(path);
    configs.ReadConfFile(path);
    EXPECT_EQ(configs.test_int, 4);
    EXPECT_EQ(configs.test_uint, 8u);  // not reset to its default
}

TEST_F(IniFileTest, CopyAppliesTheSectionWithTheEmptyName) {
    const std::string path = WriteFile("[global]\ntest_int = 1\n[]\ntest_int = 2\n");
    Configs original("chunkclient");
    // A copy has an empty name, so after [global] it selects [] and ends at 2. The original is
    // named "chunkclient", finds no such section and stays at the 1 from [global].
    Configs copy(original);
    copy.ReadConfFile(path);
    original.ReadConfFile(path);
    EXPECT_EQ(copy.test_int, 2);
    EXPECT_EQ(original.test_int, 1);
}

TEST_F(IniFileTest, MalformedFilesThrowBeforeAnyOptionChanges) {
    // Each text sets a valid test_int before its fault, so applying options while still parsing
    // would leave a 7 behind and change the dump.
    const char* const kMalformed[] = {
        "[global]\ntest_int = 7\ntest_int = 8\n",             // duplicate key
        "[global]\ntest_int = 7\n[global]\ntest_uint = 1\n",  // duplicate section
        "[global]\ntest_int = 7\njust words\n",               // no '='
        "[global]\ntest_int = 7\n= 5\n",                      // no key
        "[global]\ntest_int = 7\n[chunkclient\n",             // unclosed '['
    };
    for (const char* content : kMalformed) {
        SCOPED_TRACE(content);
        const std::string path = WriteFile(content);
        Configs configs("global");
        const std::string before = SimpleDump(configs);
        try {
            configs.ReadConfFile(path);
            // Reached only if the read returns normally, which would otherwise pass unnoticed
            // because the checks sit in the handler.
            ADD_FAILURE() << "accepted";
        } catch (const boost::property_tree::ini_parser_error& e) {
            EXPECT_EQ(e.filename(), path);
            // The faults all come after the first line, so a line number of 0 or 1 would mean the
            // position was lost.
            EXPECT_GT(e.line(), 1u);
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
        }
        EXPECT_EQ(SimpleDump(configs), before);
    }
}

TEST_F(IniFileTest, UnreadableFileThrows) {
    Configs configs("global");
    const std::string before = SimpleDump(configs);
    // The directory exists, so this is not the missing-file case that only prints a message; the
    // failure to read it has to throw.
    EXPECT_THROW(configs.ReadConfFile(dir_), boost::property_tree::ini_parser_error);
    EXPECT_EQ(SimpleDump(configs), before);
}

// A refused value refuses the whole file: nothing of it is applied, not even the keys above it,
// and the error names the file, the line and the key. Keys of sections the name does not select
// are not checked.
TEST_F(IniFileTest, RefusedValueRefusesTheWholeFile) {
    // One refused file: its text, the process name that selects the sections, and the expected
    // error. Lines count from 1, and what_tail is what follows the path in the message.
    struct Case {
        const char* content;
        const char* name;
        unsigned line;
        const char* key;
        const char* what_tail;
    };
    const Case cases[] = {
        {"[global]\ntest_int = 1\ntest_uint = not a number\ntest_str = after\n", "global", 3,
         "test_uint", ":3: invalid value of test_uint: not a number"},
        {"# head\n[global]\ntest_int = 2\n\n[chunkclient]\n  ; note\n  test_bool =  maybe \n",
         "chunkclient", 7, "test_bool", ":7: invalid value of test_bool: maybe"},
        {"[global]\ntest_int = 3\n[a]\ntest_float = 1e\n[a.b]\ntest_str = x\n", "a.b", 4,
         "test_float", ":4: invalid value of test_float: 1e"},
        // A value the option itself refuses, with its reason.
        {"[global]\nmrx_client_max_list_count = 0\n", "global", 2, "mrx_client_max_list_count",
         ":2: invalid value of mrx_client_max_list_count: 0 (a directory listing would ask for no "
         "entries for ever)"},
        // The same key is fine in the selected section and refused in the later one.
        {"[global]\ntest_int = 4\n[chunkclient]\ntest_int = 0x10\n", "chunkclient", 4, "test_int",
         ":4: invalid value of test_int: 0x10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string path = WriteFile(c.content);
        Configs configs(c.name);
        // Set by hand so that the comparison also notices a refusal that resets options to their
        // defaults.
        configs.test_uint = 5;
        const std::string before = SimpleDump(configs);
        try {
            configs.ReadConfFile(path);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigValueError& e) {
            EXPECT_EQ(e.file(), path);
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(e.key(), c.key);
            EXPECT_EQ(std::string(e.what()), path + c.what_tail);
        }
        // Several cases have a valid test_int above the refused key, so values must all be checked
        // before the first one is stored.
        EXPECT_EQ(SimpleDump(configs), before);
    }

    // A bad value in a section this name does not apply is never looked at.
    const std::string other = WriteFile("[global]\ntest_int = 6\n[chunkclient]\ntest_bool = 2\n");
    // For "chunkclient" the test_bool = 2 in this file would be refused; "global" does not select
    // that section and reads the file normally.
    Configs global("global");
    EXPECT_NO_THROW(global.ReadConfFile(other));
    EXPECT_EQ(global.test_int, 6);
}

}  // namespace
}  // namespace zumet::vorn::common
