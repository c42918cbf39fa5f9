// Test support for the buffer tests: a fixture that proves every test gives back every block it
// made, a check for failed assertions, and test data.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/buffer/ioslice.h"

namespace zumet::vorn::common::testing {

// Starts each test with an empty block cache on the test thread and ends it by draining that
// cache and comparing the live-block statistics with their values at the start: a block leaked
// or freed twice by the test shows up here.
class BlockBaselineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ioslice::remove_tls_block_chain();
        base_count_ = IOSlice::block_count();
        base_memory_ = IOSlice::block_memory();
    }
    void TearDown() override {
        ioslice::remove_tls_block_chain();
        EXPECT_EQ(IOSlice::block_count(), base_count_) << "blocks leaked or freed twice";
        EXPECT_EQ(IOSlice::block_memory(), base_memory_);
    }

    uint64_t base_count_ = 0;
    uint64_t base_memory_ = 0;
};

// n bytes of a pattern that differs with the seed and repeats only after 64 KiB.
inline std::string pattern(size_t n, int seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7 + (i >> 8)) & 0xFF);
    }
    return s;
}

// A slice holding `bytes` in pieces of the given lengths (the last one takes the rest), each in a
// block of its own that has bytes before and after the piece, so that no two pieces merge.
inline IOSlice separate_pieces(const std::string& bytes, const std::vector<size_t>& lengths) {
    IOSlice s;
    size_t offset = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        const size_t length = i + 1 == lengths.size() ? bytes.size() - offset : lengths[i];
        IOSlice::Block* b = ioslice::create_block(length + 32);
        std::memcpy(b->data + 16, bytes.data() + offset, length);
        b->size = static_cast<uint32_t>(length + 32);
        s.move_back_piece(IOSlice::BlockPiece{16, static_cast<uint32_t>(length), b});
        offset += length;
    }
    return s;
}

// `bytes` in `count` pieces of equal length (the last one takes the rest).
inline IOSlice separate_pieces(const std::string& bytes, size_t count) {
    return separate_pieces(bytes, std::vector<size_t>(count, bytes.size() / count));
}

}  // namespace zumet::vorn::common::testing

// A failed ASSERTION prints its condition on standard output; the child sends that to standard
// error, where the death test looks for the abort line and the condition text in it.
#define EXPECT_ASSERTION_FAILS(statement, condition_text)      \
    EXPECT_DEATH(                                              \
        {                                                      \
            ::dup2(STDERR_FILENO, STDOUT_FILENO);              \
            statement;                                         \
        },                                                     \
        ::testing::AllOf(::testing::HasSubstr("vorn abort `"), \
                         ::testing::HasSubstr(condition_text)))
