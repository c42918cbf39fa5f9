// The in-flight table and the peer result byte.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/error_code.h"
#include "network/msg_buffer.h"
#include "network/net_errcode.h"
#include "network_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::LogCapture;

// Makes a distinct fake pointer out of a small integer. The tests only store and compare these, so
// they must not be dereferenced.
SendMsgCtx* Ctx(uintptr_t n) {
    return reinterpret_cast<SendMsgCtx*>(n);
}

TEST(MsgBufferTest, PushPopAndStates) {
    MsgBuffer buffer;
    EXPECT_GE(buffer.GetMap().bucket_count(), 256u);
    EXPECT_EQ(buffer.GetMap().max_load_factor(), 1.0f);

    // Key 7 is pushed twice and 263 once, so the size check below expects 2, and popping 7 must
    // give context 1, MSG_SEND and time 100.
    buffer.Push(7, {Ctx(1), MSG_SEND, 100});
    buffer.Push(7, {Ctx(2), MSG_RESEND, 200});  // the first record stays
    buffer.Push(263, {Ctx(3), MSG_SEND, 300});  // same bucket as 7 in 256
    buffer.ModifyMsgState(263, MSG_SEND_DONE);
    buffer.ModifyMsgState(99, MSG_SEND_FAILED);  // no entry: nothing happens
    EXPECT_EQ(buffer.GetMap().size(), 2u);

    // Filled with values that no pushed record has, so a failed Pop that wrote to it would show.
    MsgInfo out{Ctx(9), MSG_SEND_FAILED, 9};
    EXPECT_EQ(buffer.Pop(99, &out), -error::kNetMessageIsNotInSendBuffer);
    EXPECT_EQ(out.ctx, Ctx(9));  // untouched
    ASSERT_EQ(buffer.Pop(7, &out), 0);
    EXPECT_EQ(out.ctx, Ctx(1));
    EXPECT_EQ(out.state, MSG_SEND);
    EXPECT_EQ(out.send_time, 100u);
    EXPECT_EQ(buffer.Pop(7, &out), -error::kNetMessageIsNotInSendBuffer);
    ASSERT_EQ(buffer.Pop(263, &out), 0);
    EXPECT_EQ(out.state, MSG_SEND_DONE);

    // Negative keys work too. Erase returns how many entries it removed: 1, then 0 for the missing
    // key.
    buffer.Push(-5, {Ctx(4), MSG_SEND, 1});
    EXPECT_EQ(buffer.Erase(-5), 1);
    EXPECT_EQ(buffer.Erase(-5), 0);
    EXPECT_TRUE(buffer.GetMap().empty());
}

TEST(MsgBufferTest, TextListsEveryEntry) {
    MsgBuffer buffer;
    std::ostringstream empty;
    empty << buffer;
    EXPECT_EQ(empty.str(), std::string(15, ' ') + "total : 0\n");

    buffer.Push(42, {Ctx(1), MSG_SEND_FAILED, 0});
    std::ostringstream one;
    one << buffer;
    // The elapsed time depends on the clock, so only the text before and after it is compared.
    const std::string head = std::string(15, ' ') + "total : 1\n" + std::string(15, ' ') +
                             "seq: 42, [ state: 5, elapsed time: ";
    // Must be an ASSERT: a shorter text could make size() - 7 below wrap around.
    ASSERT_EQ(one.str().substr(0, head.size()), head);
    EXPECT_EQ(one.str().substr(one.str().size() - 7), "(ns) ]\n");
}

TEST(NetErrcodeTest, ResultByteTable) {
    struct Case {
        uint8_t ret;
        int code;
    };
    const Case cases[] = {
        {0, 0},
        {1, -error::kNetUnknownError},
        {2, -error::kNetInvalidNetworkHeader},
        {3, -error::kNetSendDataCrcIsWrong},
        {4, -error::kNetFuncIsNotImplementedInServer},
        {5, -error::kNetUnknownError},
        {9, -error::kNetUnknownError},
        {255, -error::kNetUnknownError},
    };
    for (const Case& c : cases) {
        // Widened because a uint8_t would be printed as a character.
        SCOPED_TRACE(unsigned{c.ret});
        // A new capture for each case keeps earlier records out of the count.
        LogCapture log;
        EXPECT_EQ(InnerToExt(c.ret), c.code);
        EXPECT_EQ(log.Count("error code: " + std::to_string(c.ret) + " --> "), c.ret == 0 ? 0 : 1);
    }
}

TEST(NetErrcodeTest, CodesToResultBytesAndBack) {
    struct Case {
        int code;
        uint8_t ret;
    };
    // The sign is ignored, and codes without a byte of their own, such as -12308 and 7, become 1.
    const Case cases[] = {
        {0, 0},      {-11836, 3}, {11836, 3},  {-11834, 4}, {11834, 4},
        {-11801, 2}, {11801, 2},  {-11840, 1}, {-12308, 1}, {7, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(ExtToInner(c.code), c.ret);
    }
    // Only these codes survive the round trip: 11836 would return as -11836, and -12308 as -11840.
    for (int code : {0, -11801, -11834, -11836, -11840}) {
        EXPECT_EQ(InnerToExt(ExtToInner(code)), code);
    }
}

}  // namespace
}  // namespace zumet::vorn::network
