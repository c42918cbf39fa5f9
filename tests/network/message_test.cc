// The own-protocol header's checks, reply types and bounded setters.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "common/error_code.h"
#include "network/messages/message.h"

namespace zumet::vorn::network {
namespace {

// Builds a header that passes every check, so each table row has to spell out just its own damage.
// Bytes beyond the struct stay zero.
std::vector<uint8_t> ValidHeader(size_t size) {
    std::vector<uint8_t> buffer(size, 0);
    Message msg{};
    msg.magic = kMessageMagic;
    msg.version = 2;
    msg.type = kChunkIORequest;
    // The smaller of the two sizes is copied, so a buffer shorter than the struct is not overrun.
    std::memcpy(buffer.data(), &msg, std::min(size, sizeof(msg)));
    return buffer;
}

// Each row breaks the header in one or more ways; the first failing check in CheckHeader's order
// decides.
TEST(MessageHeaderTest, CheckHeaderReportsTheFirstFailingCheck) {
    struct Case {
        const char* name;
        size_t size;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        void (*breakage)(std::vector<uint8_t>&);
        int expected;
    };
    const Case cases[] = {
        {"valid 44 bytes", 44, [](std::vector<uint8_t>&) {}, 0},
        {"valid 255 bytes", 255, [](std::vector<uint8_t>&) {}, 0},
        {"43 bytes with a right magic", 43, [](std::vector<uint8_t>&) {},
         -error::kNetHeaderSizeIsTooShort},
        {"empty", 0, [](std::vector<uint8_t>&) {}, -error::kNetHeaderSizeIsTooShort},
        {"magic stored big-endian", 44,
         [](std::vector<uint8_t>& b) {
             // The magic 0xB59E is stored low byte first, as 9E B5. Swapping the two bytes gives
             // what a sender with the other byte order would write.
             b[0] = 0xB5;
             b[1] = 0x9E;
         },
         -error::kNetMessageHeaderMagicIsWrong},
        {"bad magic and version 0", 44,
         [](std::vector<uint8_t>& b) {
             // Both magic and version are wrong here. The expected code shows that the magic is
             // checked first.
             b[0] = 0;
             b[10] = 0;
         },
         -error::kNetMessageHeaderMagicIsWrong},
        {"version 0", 44, [](std::vector<uint8_t>& b) { b[10] = 0; },
         -error::kNetMessageHeaderVersionIsWrong},
        {"version 0 and type 0", 44,
         [](std::vector<uint8_t>& b) {
             // The version check comes before the type check, so the bad type goes unreported.
             b[10] = 0;
             b[13] = 0;
         },
         -error::kNetMessageHeaderVersionIsWrong},
        {"version 256 (high byte only)", 44,
         [](std::vector<uint8_t>& b) {
             // Bytes 10 and 11 together read 0 + 1 * 256 = 256. The row passes, so the check has
             // to look at both bytes and not just the low one.
             b[10] = 0;
             b[11] = 1;
         },
         0},
        {"type 0", 44, [](std::vector<uint8_t>& b) { b[13] = 0; },
         -error::kNetMessageHeaderTypeIsWrong},
        {"type 36", 44, [](std::vector<uint8_t>& b) { b[13] = 36; }, 0},
        {"type 37", 44, [](std::vector<uint8_t>& b) { b[13] = kNoReplyType; },
         -error::kNetMessageHeaderTypeIsWrong},
        {"type 255", 44, [](std::vector<uint8_t>& b) { b[13] = 255; },
         -error::kNetMessageHeaderTypeIsWrong},
        {"role, ret, priority, subqueue and reserved bytes are free", 44,
         [](std::vector<uint8_t>& b) {
             // These offsets avoid the magic at 0 and 1, the version at 10 and 11 and the type at
             // 13. Filling them with 0xFF must not affect the result.
             for (size_t at : {12, 14, 15, 16, 17, 22, 25, 34, 43}) {
                 b[at] = 0xFF;
             }
         },
         0},
    };
    for (const Case& c : cases) {
        // Never fewer than 44 bytes behind the pointer: a short length is the length passed.
        std::vector<uint8_t> buffer = ValidHeader(std::max<size_t>(c.size, 44));
        // In the rows for 43 and 0 bytes the buffer still holds a complete valid header, so the
        // length argument alone causes the refusal.
        c.breakage(buffer);
        EXPECT_EQ(CheckHeader(buffer.data(), c.size), c.expected) << c.name;
        // GetHeader must agree with CheckHeader: it returns a pointer exactly when the check gives
        // 0.
        EXPECT_EQ(GetHeader(buffer.data(), c.size) != nullptr, c.expected == 0) << c.name;
    }
    // The length is valid here, so the null pointer alone leads to this code, which differs from
    // the one for a short header.
    EXPECT_EQ(CheckHeader(nullptr, 44), -error::kNetInvalidNetworkHeader);
    EXPECT_EQ(GetHeader(static_cast<const void*>(nullptr), 44), nullptr);
}

TEST(MessageHeaderTest, HeaderAtAnOddAddressIsRead) {
    // One spare byte in front lets the header start at data() + 1, which is an odd address because
    // the vector's storage is aligned.
    std::vector<uint8_t> storage(1 + 44);
    const std::vector<uint8_t> header = ValidHeader(44);
    std::memcpy(storage.data() + 1, header.data(), header.size());
    const Message* msg = GetHeader(storage.data() + 1, 44);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->type, kChunkIORequest);
}

TEST(MessageHeaderTest, ReplyTypes) {
    // Types 1, 3, 5, 31 and 33 are answered by the next number; the other inputs give 37, which is
    // kNoReplyType. The value 261 is 256 + 5, so cutting it to one byte would wrongly give 6. The
    // negative value must not be used as an index.
    const std::pair<int, int> cases[] = {{1, 2},   {2, 37},  {3, 4},    {4, 37},   {5, 6},
                                         {6, 37},  {7, 37},  {30, 37},  {31, 32},  {32, 37},
                                         {33, 34}, {34, 37}, {35, 37},  {36, 37},  {37, 37},
                                         {0, 37},  {-1, 37}, {255, 37}, {256, 37}, {261, 37}};
    for (const auto& [type, reply] : cases) {
        EXPECT_EQ(GetReplyType(type), reply) << "type " << type;
    }
}

TEST(MessageHeaderTest, SettersStoreTheirByteUpTo255) {
    Message msg{};
    // Tests both ends of the accepted range, 0 and 255. Reading 255 back, not -1, shows that the
    // field is unsigned.
    msg.SetPriority(255);
    msg.SetLocalSubQueue(0);
    msg.SetHeaderLength(255);
    EXPECT_EQ(msg.priority, 255);
    EXPECT_EQ(msg.subqueue, 0);
    EXPECT_EQ(msg.header_len, 255);
}

TEST(MessageHeaderDeathTest, HeaderLengthAbove255EndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Message msg{};
    // One past the limit. Stored in a single byte, 256 would wrap to a header length of 0, so the
    // setter ends the process instead.
    EXPECT_EXIT(msg.SetHeaderLength(256), ::testing::KilledBySignal(SIGKILL), "");
}

}  // namespace
}  // namespace zumet::vorn::network
