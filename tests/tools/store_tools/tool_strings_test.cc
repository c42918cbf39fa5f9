// Text helpers of the tool: splitting, the 32-bit conversion of flag pieces, chunk lists.
#include "tools/store_tools/tool_strings.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zumet::vorn::store {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A text with n delimiters gives n + 1 pieces, so "12,,34," with its three commas gives four, two
// of them empty. The empty text is the exception: it gives no piece.
TEST(SplitStr, KeepsEmptyPiecesAndAppends) {
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"", ",", {}},
        {"12", ",", {"12"}},
        {"12,,34,", ",", {"12", "", "34", ""}},
        {",", ",", {"", ""}},
        {"a,b;c", ",;", {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> out;
        SplitStr(c.text, c.delimiters, &out);
        EXPECT_THAT(out, ElementsAreArray(c.pieces));
    }
    std::vector<std::string> out = {"kept"};
    SplitStr("x", ",", &out);
    EXPECT_THAT(out, ElementsAre("kept", "x"));
}

TEST(StrToUint32, ConvertsWholeTextsOnly) {
    struct Case {
        std::string text;
        bool ok;
        uint32_t value;
        const char* message;  // on standard error
    };
    // 4294967297 is 2^32 + 1: it fits 64 bits and is cut to 1. The 20-digit text exceeds even 64
    // bits and fails.
    const Case cases[] = {
        {"3", true, 3, ""},
        {"3  ", true, 3, ""},  // trailing blanks are trimmed
        {"  7", true, 7, ""},  // leading blanks are accepted
        {"+9", true, 9, ""},
        {"-1", true, 0xFFFFFFFF, ""},  // strtoul's rules
        {"4294967297", true, 1, ""},   // the low 32 bits
        {"", false, 0, ""},
        {"   ", false, 0, ""},
        {"x", false, 0, "cache exception:"},
        {"1x", false, 0, "convert failed, num_chars_converted=1, str size=2"},
        {"99999999999999999999", false, 0, "cache exception:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The conversion trims its argument in place, so it works on a copy of the const case.
        std::string text = c.text;
        uint32_t value = 0;
        CaptureStderr();
        EXPECT_EQ(c.ok, StrToUint32(&text, &value));
        // Ends the capture before the next case starts one: googletest allows a single stderr
        // capturer at a time.
        const std::string err = GetCapturedStderr();
        if (c.ok) {
            EXPECT_EQ(c.value, value);
        }
        EXPECT_THAT(err, HasSubstr(c.message));
        // HasSubstr("") matches any output, so silence needs this exact check.
        if (c.message[0] == '\0') {
            EXPECT_EQ("", err);
        }
    }
    std::string text = "5  ";
    uint32_t value = 0;
    StrToUint32(&text, &value);
    EXPECT_EQ("5", text);  // trimmed in place
}

TEST(ParseChunkList, AcceptsDecimalIdsOnly) {
    // The old element shows that success replaces the list, unlike SplitStr, which appends. The
    // first id below is 2^56 + 1, too wide for 32 bits.
    std::vector<uint64_t> ids = {1};
    EXPECT_TRUE(ParseChunkList("72057594037927937,5,5", &ids));
    EXPECT_THAT(ids, ElementsAre(72057594037927937ULL, 5, 5));
    EXPECT_TRUE(ParseChunkList("", &ids));
    EXPECT_THAT(ids, ElementsAre());

    // A failed parse leaves the caller's list untouched, even for "1,x", whose first id is valid.
    // The last text is 2^64, one above the largest id.
    ids = {1};
    for (const char* text : {"1,", ",1", "1,,2", "1,x", " 1", "-1", "+1", "18446744073709551616"}) {
        SCOPED_TRACE(text);
        CaptureStderr();
        EXPECT_FALSE(ParseChunkList(text, &ids));
        EXPECT_THAT(GetCapturedStderr(), HasSubstr("invalid chunk id \""));
        EXPECT_THAT(ids, ElementsAre(1));
    }
}

TEST(PrintableName, EscapesWhatCouldEndALineOrDriveATerminal) {
    EXPECT_EQ(PrintableName("plain name-1.txt"), "plain name-1.txt");
    // The explicit length of 12 keeps the bytes after the embedded NUL, where a plain C string
    // would end. Backslashes are doubled, so a name that spells out \x0a differs from an escaped
    // newline.
    EXPECT_EQ(PrintableName(std::string("a\nb\x1b[2J\0z\x7f\xff\\", 12)),
              "a\\x0ab\\x1b[2J\\x00z\\x7f\\xff\\\\");
    EXPECT_EQ(PrintableName(""), "");
}

}  // namespace
}  // namespace zumet::vorn::store
