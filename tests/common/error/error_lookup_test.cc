/*
 * Checks how error numbers become texts and which numbers count as the project's own. A lookup by
 * plain int ignores the sign and goes from the own table to the RPC runtime's names, then to
 * operating system texts and last to one fixed text, while a lookup by ErrorCode takes the exact
 * value and answers an unknown one with an empty text. The tests compare contents in some places
 * and pointers in others, since the same number must yield the same address across calls and
 * threads. The table as a whole is guarded by a count, a list of empty texts and a digest.
 */
#include <climits>
#include <cstdint>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"

namespace zumet::vorn::error {
namespace {

// System texts differ between platforms, so expectations are asked from the standard library
// instead of being written out.
std::string SystemText(int number) {
    return std::generic_category().message(number);
}

TEST(GetErrorMessage, TextOfAnyCode) {
    struct Case {
        int code;
        std::string text;
    };
    // The edges matter here: 4095 still gets a system text and 4096 the fixed one. INT_MIN has no
    // positive counterpart in int, so folding its sign needs care, and it too must end at the
    // fixed text.
    const Case cases[] = {
        {0, ""},
        {12308, "connect fail"},
        {-12308, "connect fail"},
        {-11001, "no memory available"},
        {13604, "index server db stopped"},
        // Own codes with an empty text do not fall through to other texts.
        {12109, ""},
        {-12123, ""},
        // Texts are kept byte for byte: capitals, full stops, misspellings.
        {12115, "chunk is already sealed"},
        {12132, "Chunk is already sealed"},
        {12413, "seal chunk failed"},
        {12624, "seal chunk failed."},
        {11817, "failed to set recieve callback function"},
        {12422, "filesyste is not exist"},
        {11203, "read config failed"},
        {13306, "read config failed"},
        {11003, "I don't support"},
        {12141, "chunk server acquire/verify recovery transaction fail"},
        // RPC runtime names.
        {-1008, "ERPCTIMEDOUT"},
        {1002, "ENOMETHOD"},
        {3002, "ERDMAMEM"},
        // Operating system texts.
        {2, SystemText(2)},
        {-2, SystemText(2)},
        {2008, SystemText(2008)},  // between the RPC runtime's numbers
        {4095, SystemText(4095)},
        // Not in the table and beyond any error number: the one fixed text.
        {11806, kUnknownErrorText},
        {11000, kUnknownErrorText},
        {14000, kUnknownErrorText},
        {4096, kUnknownErrorText},
        {INT_MAX, kUnknownErrorText},
        {INT_MIN, kUnknownErrorText},
    };
    for (const Case& c : cases) {
        const char* text = GetErrorMessage(c.code);
        // Has to stop the test on null, because comparing a null pointer with a std::string is
        // undefined. The comparison after it is by content, as one side is a std::string.
        ASSERT_NE(text, nullptr) << c.code;
        EXPECT_EQ(text, c.text) << c.code;
        EXPECT_EQ(::ErrorMessage(c.code), c.text) << c.code;
    }
}

TEST(GetErrorMessage, ExactCodeLookupDoesNotFoldSign) {
    EXPECT_STREQ(GetErrorMessage(kChunkClientConnectFail), "connect fail");
    // The cast selects the ErrorCode overload; a bare 12308 would go to the int overload, which
    // folds the sign and falls back to other texts.
    EXPECT_STREQ(GetErrorMessage(static_cast<ErrorCode>(12308)), "connect fail");
    EXPECT_STREQ(GetErrorMessage(static_cast<ErrorCode>(-12308)), "");
    EXPECT_STREQ(GetErrorMessage(kErrorOK), "");
    EXPECT_STREQ(GetErrorMessage(static_cast<ErrorCode>(11806)), "");
    EXPECT_STREQ(GetErrorMessage(kChunkServerReserved12109), "");
}

// Being own means being in the table, not just lying in the range: 11806 and 12150 are gaps and
// give false, while 12109 has an empty text and still gives true. The sign is ignored.
TEST(IsVornError, OwnRangeAndTableMembership) {
    struct Case {
        int code;
        bool own;
    };
    const Case cases[] = {
        {0, false},       {11000, false},   {11001, true},   {-11001, true}, {11806, false},
        {12109, true},    {-12109, true},   {12150, false},  {12200, false}, {13604, true},
        {13605, false},   {14000, false},   {-14000, false}, {1008, false},  {2, false},
        {INT_MIN, false}, {INT_MAX, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsVornError(c.code), c.own) << c.code;
        EXPECT_EQ(::IsVornError(c.code), c.own) << c.code;
    }
}

// FNV-1a 64 over "code\ttext\n" of every own code in ascending order.
uint64_t TableDigest() {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (int code = 11000; code <= 13999; ++code) {
        if (!IsVornError(code)) {
            continue;
        }
        // The tab and the line end keep code and text apart, so a character moved from one entry
        // to the next changes the digest. A deliberate change of a text needs a new digest value
        // in the test below.
        const std::string line = std::to_string(code) + "\t" + GetErrorMessage(code) + "\n";
        // Read as unsigned so that a byte above 127 is not sign-extended into the upper bits of
        // the hash.
        for (unsigned char byte : line) {
            // The product wraps modulo 2 to the 64th, which is well defined for an unsigned type
            // and part of the hash.
            hash = (hash ^ byte) * 0x100000001b3ull;
        }
    }
    return hash;
}

TEST(ErrorTable, HoldsEveryCodeOnceWithItsExactText) {
    int own_codes = 0;
    std::vector<int> empty_texts;
    // The scan reaches beyond the 11000 to 13999 covered by the digest, so a stray code outside it
    // would raise the count. Negative codes are recognised too, for example -11001, and are
    // skipped so that each entry counts once.
    for (int64_t code = -20000; code <= 20000; ++code) {
        if (IsVornError(static_cast<int>(code)) && code > 0) {
            ++own_codes;
            if (*GetErrorMessage(static_cast<int>(code)) == '\0') {
                empty_texts.push_back(static_cast<int>(code));
            }
        }
    }
    EXPECT_EQ(own_codes, 436);
    EXPECT_EQ(empty_texts, (std::vector<int>{12109, 12111, 12119, 12120, 12123}));
    // Guards the transcription of all 436 texts, byte for byte.
    EXPECT_EQ(TableDigest(), 0x26aa460b34400c1eull);
}

TEST(GetErrorMessage, SameTextPointerForSameCode) {
    // Both sides are character pointers, so these checks compare addresses and not contents.
    EXPECT_EQ(GetErrorMessage(2), GetErrorMessage(2));
    EXPECT_EQ(GetErrorMessage(2), GetErrorMessage(-2));
    EXPECT_EQ(GetErrorMessage(12308), GetErrorMessage(-12308));
    EXPECT_EQ(GetErrorMessage(-1008), GetErrorMessage(1008));
    // One number is a gap in the own range and the other lies beyond everything, yet both get the
    // one fixed text.
    EXPECT_EQ(GetErrorMessage(11806), GetErrorMessage(99999));
}

TEST(GetErrorMessage, ConcurrentCallersShareOneCachedText) {
    constexpr int kThreads = 8;
    constexpr int kFirst = 100;  // system error numbers, clear of the RPC runtime's
    constexpr int kNumbers = 300;
    // All rows are sized before the threads start and each thread writes only its own row, so no
    // lock is needed.
    std::vector<std::vector<const char*>> seen(kThreads, std::vector<const char*>(kNumbers));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t. The results
        // are captured by reference and outlive the threads, which are joined below.
        threads.emplace_back([t, &seen] {
            for (int i = 0; i < kNumbers; ++i) {
                // Each thread walks the numbers from a different start, so first uses collide.
                const int number = kFirst + (i + t * 37) % kNumbers;
                // The sign alternates, so one number is asked with both signs: 137 comes as
                // positive from thread 0 at i = 37 and as negative from thread 1 at i = 0.
                seen[t][number - kFirst] = GetErrorMessage((i & 1) ? number : -number);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kNumbers; ++i) {
        for (int t = 1; t < kThreads; ++t) {
            // Compares addresses: a thread that had stored a text of its own for the number would
            // fail here. The check after the loop compares the content.
            EXPECT_EQ(seen[t][i], seen[0][i]) << kFirst + i;
        }
        EXPECT_EQ(seen[0][i], SystemText(kFirst + i));
    }
}

}  // namespace
}  // namespace zumet::vorn::error
