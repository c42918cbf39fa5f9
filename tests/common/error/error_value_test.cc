/*
 * Checks the Error value type: how it normalises a code, where its message comes from and what
 * copies share. A nonzero code is held as a negative number, and the text is either given by the
 * caller or taken from the error table. Copies and moves pass on the same text object, which is
 * why many checks compare pointers and why Clear on one Error shows in its copies.
 */
#include <climits>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/error.h"

namespace zumet::vorn::common {
namespace {

std::string Printed(const Error& error) {
    std::ostringstream out;
    out << error;
    return out.str();
}

TEST(Error, PrintsCodeAndMessage) {
    struct Case {
        Error error;
        std::string printed;
    };
    // The message part is left out when the text is empty, as for 12109, whose table text is
    // empty. Code 0 means no error and drops even a given text.
    const Case cases[] = {
        {Error(), "{code: 0}"},
        {Error(nullptr), "{code: 0}"},
        {Error::NoError(), "{code: 0}"},
        {Error(12308), "{code: -12308, message: \"connect fail\"}"},
        {Error(-12308), "{code: -12308, message: \"connect fail\"}"},
        {Error(error::kChunkClientConnectFail), "{code: -12308, message: \"connect fail\"}"},
        {Error::NewError(error::kNetHeadCrcIsWrong),
         "{code: -11815, message: \"network head crc is wrong\"}"},
        {Error::NewError(-1008), "{code: -1008, message: \"ERPCTIMEDOUT\"}"},
        {Error(12109), "{code: -12109}"},
        // An attached text, even an empty one, replaces the table's text.
        {Error(11203, nullptr), "{code: -11203}"},
        {Error(11203, ""), "{code: -11203}"},
        {Error::WithMessage(11203, "no such section"),
         "{code: -11203, message: \"no such section\"}"},
        {Error(0, "ignored"), "{code: 0}"},
        {Error(INT_MIN), "{code: -2147483648, message: \"Unknown error\"}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Printed(c.error), c.printed);
    }
}

TEST(Error, CodeIsStoredNegated) {
    EXPECT_EQ(Error(12308).Code(), -12308);
    EXPECT_EQ(Error(-12308).Code(), Error(12308).Code());
    EXPECT_EQ(Error(0).Code(), 0);
    // INT_MIN is already negative and is kept as it is, since negating it would overflow; INT_MAX
    // becomes -2147483647.
    EXPECT_EQ(Error(INT_MIN).Code(), INT_MIN);
    EXPECT_EQ(Error(INT_MAX).Code(), -INT_MAX);
    EXPECT_STREQ(Error(0, "text").Message(), "");
}

TEST(Error, MessageIsAttachedOnceAndShared) {
    Error original(12308);
    const char* text = original.Message();
    EXPECT_STREQ(text, "connect fail");
    // Same address as before: the second call returns the attached text and does not make another.
    EXPECT_EQ(original.Message(), text);

    Error copy(original);
    EXPECT_EQ(copy.Code(), -12308);
    EXPECT_EQ(copy.Message(), text);  // the same shared text, not a string copy

    Error assigned(11001, "other");
    assigned = original;
    EXPECT_EQ(assigned.Message(), text);
}

TEST(Error, ClearEmptiesTheSharedTextForCopies) {
    Error original(12308);
    // Called for its effect: it attaches the text before the copy is made, so that both objects
    // share it.
    original.Message();
    const Error copy = original;
    original.Clear();
    EXPECT_EQ(original.Code(), 0);
    EXPECT_EQ(Printed(original), "{code: 0}");
    EXPECT_EQ(copy.Code(), -12308);
    // The copy keeps its own code, but the shared text is now empty. An attached empty text still
    // takes precedence over the table, so "connect fail" does not come back.
    EXPECT_STREQ(copy.Message(), "");
    EXPECT_EQ(Printed(copy), "{code: -12308}");
}

TEST(Error, MoveLeavesSourceWithoutError) {
    Error source(12308, "moved text");
    // Taken before the first move, to show that the same text travels through move construction
    // and move assignment.
    const char* text = source.Message();
    Error target(std::move(source));
    EXPECT_EQ(Printed(source), "{code: 0}");  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(target.Code(), -12308);
    EXPECT_EQ(target.Message(), text);

    Error assigned(11001, "replaced");
    assigned = std::move(target);
    EXPECT_EQ(Printed(target), "{code: 0}");  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(assigned.Message(), text);
}

TEST(Error, AssignmentEdgeCases) {
    Error error(12308, "kept");
    const char* text = error.Message();
    Error& alias = error;
    error = alias;
    EXPECT_EQ(error.Message(), text);
    // A move onto itself must keep code and text; emptying the source without checking for this
    // case would wipe the object.
    error = std::move(alias);
    EXPECT_EQ(error.Code(), -12308);
    EXPECT_EQ(error.Message(), text);

    // Taking an Error without a text drops the own one: the table text shows.
    error = Error(12109);
    EXPECT_EQ(Printed(error), "{code: -12109}");
    error = Error(-12308);
    EXPECT_EQ(Printed(error), "{code: -12308, message: \"connect fail\"}");
}

}  // namespace
}  // namespace zumet::vorn::common
