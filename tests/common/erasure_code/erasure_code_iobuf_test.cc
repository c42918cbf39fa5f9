// The buffer-map forms of encode and decode over rpc::IOBuf, and the buffer fitness helpers.
#include "common/erasure_code/erasure_code_iobuf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "common/buffer/aligned.h"
#include "common/erasure_code/isa/erasure_code_isa.h"
#include "ec_test_support.h"

namespace zumet::vorn::common {
namespace {

using ChunkMap = std::map<int, rpc::IOBuf>;

// Deleter for user data that stays in a test's own array: dropping the last reference frees
// nothing, and the unique_ptr remains the owner. The array must therefore outlive reads through
// such a buffer.
void NoDelete(void*) {}

// Takes the low byte of one generator draw per character, so a size and seed give the same bytes
// on each run and a failure can be repeated.
std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

// `bytes` in one 32-byte aligned block of the buffer's own.
rpc::IOBuf AlignedIOBuf(const std::string& bytes) {
    void* data = AlignedAlloc(32, bytes.size());
    std::memcpy(data, bytes.data(), bytes.size());
    rpc::IOBuf buffer;
    // The block passes to the buffer here. AlignedFree is handed over as its deleter because the
    // memory came from AlignedAlloc.
    EXPECT_EQ(buffer.append_user_data(data, bytes.size(), AlignedFree), 0);
    return buffer;
}

class BufferMapForms : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use codec without
    // a null check.
    void SetUp() override { ASSERT_EQ(plugin.factory("reed_sol_van", 4, 2, &codec), 0); }
    // The code chunks of `data` (k = 4 chunks of `blocksize` bytes) by the raw form.
    std::vector<std::string> RawCode(const std::string& data, size_t blocksize) {
        // The stripe brings aligned memory and zeroed code chunks; its seeded data is overwritten.
        // `data` must hold at least 4 * blocksize bytes, so a caller with shorter input pads it
        // with zeros first.
        ec_test::Stripe stripe(4, 2, static_cast<uint32_t>(blocksize), 0);
        for (int i = 0; i < 4; ++i) {
            std::memcpy(stripe.chunk(i), data.data() + i * blocksize, blocksize);
        }
        std::vector<void*> pointers = stripe.pointers();
        codec->encode(&pointers, static_cast<uint32_t>(blocksize));
        return {std::string(reinterpret_cast<char*>(stripe.chunk(4)), blocksize),
                std::string(reinterpret_cast<char*>(stripe.chunk(5)), blocksize)};
    }

    // Declared before codec and so destroyed after it: the encoding tables the codec works with
    // belong to this plugin's table cache, which frees them on destruction.
    ErasureCodePluginIsa plugin;
    ErasureCodeInterfaceRef codec;
    const std::set<int> all = {0, 1, 2, 3, 4, 5};
};

TEST_F(BufferMapForms, EncodePadsTheLastDataChunkWithZeros) {
    // 100 bytes over 4 data chunks are 25 each, rounded up to 32. The stripe thus holds 128 data
    // bytes: chunk 3 starts at offset 96, takes the last 4 input bytes and is filled with 28
    // zeros.
    const std::string input = RandomBytes(100, 1);
    rpc::IOBuf in;
    in.append(input);
    ChunkMap encoded;
    ASSERT_EQ(codec->encode(all, in, &encoded), 0);
    ASSERT_EQ(encoded.size(), 6u);
    for (auto& [index, chunk] : encoded) {
        EXPECT_EQ(chunk.length(), 32u) << index;
        EXPECT_TRUE(IsContiguous(chunk));
        EXPECT_TRUE(IOBuf_MemAligned(chunk, 32));
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(encoded[i].to_string(), input.substr(i * 32, 32));
    }
    const std::string padded = input.substr(96) + std::string(28, '\0');
    EXPECT_EQ(encoded[3].to_string(), padded);
    // The code chunks cover the padding too, so the expected values come from the padded 128
    // bytes, not from the bare input.
    const auto code = RawCode(input + std::string(28, '\0'), 32);
    EXPECT_EQ(encoded[4].to_string(), code[0]);
    EXPECT_EQ(encoded[5].to_string(), code[1]);
}

TEST_F(BufferMapForms, AlignedInputIsSharedWithoutACopy) {
    const std::string input = RandomBytes(4096, 2);
    rpc::IOBuf in = AlignedIOBuf(input);
    // 4096 bytes make chunks of 1024, a multiple of 32, so in a 32-byte aligned block each chunk
    // already starts aligned. Equal addresses below prove sharing, which equal bytes alone would
    // not.
    const char* base = static_cast<const char*>(in.fetch1());
    ChunkMap encoded;
    ASSERT_EQ(codec->encode(all, in, &encoded), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(encoded[i].fetch1(), base + i * 1024) << i;
        EXPECT_EQ(encoded[i].to_string(), input.substr(i * 1024, 1024));
    }
    const auto code = RawCode(input, 1024);
    EXPECT_EQ(encoded[4].to_string(), code[0]);
    EXPECT_EQ(encoded[5].to_string(), code[1]);
    // The input is unchanged and still shares its block.
    EXPECT_EQ(in.to_string(), input);
}

TEST_F(BufferMapForms, ScatteredInputIsCopiedIntoAlignedChunks) {
    // Two runs that do not touch, each cut so that no chunk begins aligned.
    const std::string input = RandomBytes(4096, 3);
    // An array from new char[] starts at an even address, so both runs start at odd ones. Chunk 0
    // is contiguous but misaligned. Chunk 1, input bytes 1024 to 2047, also straddles the cut at
    // 2000: 976 bytes come from the first run and 48 from the second.
    std::unique_ptr<char[]> storage(new char[8192]);
    std::memcpy(storage.get() + 1, input.data(), 2000);
    std::memcpy(storage.get() + 4001, input.data() + 2000, 2096);
    rpc::IOBuf in;
    in.append_user_data(storage.get() + 1, 2000, NoDelete);
    in.append_user_data(storage.get() + 4001, 2096, NoDelete);
    ASSERT_FALSE(IsContiguous(in));
    ChunkMap encoded;
    // Chunk 4 depends on all four data chunks, so chunks 2 and 3 must take part in the encoding
    // even though the result leaves them out.
    ASSERT_EQ(codec->encode({0, 1, 4}, in, &encoded), 0);
    // Only the wanted chunks are left.
    ASSERT_EQ(encoded.size(), 3u);
    for (int i : {0, 1}) {
        EXPECT_TRUE(IOBuf_MemAligned(encoded[i], 32));
        EXPECT_TRUE(IsContiguous(encoded[i]));
        EXPECT_EQ(encoded[i].to_string(), input.substr(i * 1024, 1024));
    }
    EXPECT_EQ(encoded[4].to_string(), RawCode(input, 1024)[0]);
}

TEST_F(BufferMapForms, DecodeSharesPresentChunksAndRebuildsMissingOnes) {
    const std::string input = RandomBytes(4000, 4);
    rpc::IOBuf in;
    in.append(input);
    ChunkMap encoded;
    ASSERT_EQ(codec->encode(all, in, &encoded), 0);
    const size_t blocksize = encoded[0].length();
    // 4000 / 4 is 1000, padded to 1024, so the last data chunk ends in 96 zeros; decode_concat
    // below returns them as well.
    ASSERT_EQ(blocksize, 1024u);

    // Every wanted chunk present: exactly those are shared, nothing computed.
    ChunkMap decoded;
    ASSERT_EQ(codec->decode({1, 4}, encoded, &decoded), 0);
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[1].fetch1(), encoded[1].fetch1());
    EXPECT_EQ(decoded[4].fetch1(), encoded[4].fetch1());

    // Copying the map copies buffer handles that share the same blocks, so erasing an entry here
    // leaves `encoded` intact for the comparisons.
    ChunkMap survivors = encoded;
    survivors.erase(2);
    decoded.clear();
    ASSERT_EQ(codec->decode({2}, survivors, &decoded), 0);
    // Once something has to be rebuilt, the result holds the whole stripe and not just the wanted
    // chunk 2, unlike the case above where the wanted chunks were all present.
    ASSERT_EQ(decoded.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(decoded[i].to_string(), encoded[i].to_string()) << i;
    }
    EXPECT_EQ(decoded[0].fetch1(), encoded[0].fetch1());

    rpc::IOBuf joined;
    joined.append("head");
    // The data chunks are appended in index order behind what the buffer already holds, hence the
    // "head" prefix in the expected text.
    ASSERT_EQ(codec->decode_concat(survivors, &joined), 0);
    EXPECT_EQ(joined.to_string(), "head" + input + std::string(4 * blocksize - 4000, '\0'));
}

TEST_F(BufferMapForms, UnfitSurvivorsAreCopiedBeforeDecoding) {
    const std::string input = RandomBytes(4096, 5);
    // Aligned input keeps the shared data chunks fit for decoding, so chunk 1, replaced below, is
    // the only misfit among them.
    rpc::IOBuf in = AlignedIOBuf(input);
    ChunkMap encoded;
    ASSERT_EQ(codec->encode(all, in, &encoded), 0);
    // Chunk 1 arrives at an odd address.
    std::unique_ptr<char[]> storage(new char[1025]);
    std::memcpy(storage.get() + 1, encoded[1].to_string().data(), 1024);
    ChunkMap survivors = encoded;
    survivors.erase(0);
    // Clearing drops only this map's reference to the old block. Without it the new bytes would be
    // appended behind the old ones and the chunk would be 2048 bytes long.
    survivors[1].clear();
    survivors[1].append_user_data(storage.get() + 1, 1024, NoDelete);
    ec_test::LogCapture log;
    ChunkMap decoded;
    ASSERT_EQ(codec->decode({0}, survivors, &decoded), 0);
    // The log shows the choice made for each chunk: the misaligned one is rebuilt, while an
    // aligned neighbour is not copied along with it.
    EXPECT_EQ(log.Count("exist chunk idx=1 need rebuild=1"), 1u);
    EXPECT_EQ(log.Count("exist chunk idx=2 need rebuild=0"), 1u);
    EXPECT_EQ(decoded[0].to_string(), input.substr(0, 1024));
    EXPECT_NE(decoded[1].fetch1(), storage.get() + 1);
}

TEST_F(BufferMapForms, BeyondRepairAndBadInput) {
    rpc::IOBuf in;
    in.append(RandomBytes(512, 6));
    ChunkMap encoded;
    ASSERT_EQ(codec->encode(all, in, &encoded), 0);

    ChunkMap survivors = encoded;
    // Three losses leave chunks 2, 3 and 4, one fewer than the k = 4 needed. The failing
    // decode_concat must leave its output as it found it.
    survivors.erase(0);
    survivors.erase(1);
    survivors.erase(5);
    rpc::IOBuf joined;
    joined.append("kept");
    EXPECT_EQ(codec->decode_concat(survivors, &joined), -1);
    EXPECT_EQ(joined.to_string(), "kept");
    ChunkMap decoded;
    EXPECT_EQ(codec->decode({0}, survivors, &decoded), -1);

    // A wanted index outside the stripe, chunks of unequal length, no chunks, no input.
    decoded.clear();
    // Malformed arguments give -22, apart from the -1 for a stripe with too few chunks. Valid
    // indexes are 0 to 5, and the range is enforced even though no chunk is missing here.
    EXPECT_EQ(codec->decode({6}, encoded, &decoded), -22);
    EXPECT_EQ(codec->decode({-1}, encoded, &decoded), -22);
    survivors = encoded;
    survivors.erase(0);
    // 512 input bytes make chunks of 128, so this one drops to 127 and no longer matches the
    // others.
    survivors[3].pop_back(1);
    EXPECT_EQ(codec->decode({0}, survivors, &decoded), -22);
    EXPECT_EQ(codec->decode({0}, ChunkMap{}, &decoded), -22);
    EXPECT_EQ(codec->encode(all, rpc::IOBuf(), &decoded), -22);
}

TEST(IOBufFitness, Helpers) {
    // An empty buffer meets each condition trivially, so there is nothing to rebuild and no block
    // is allocated to reach the size.
    rpc::IOBuf empty;
    EXPECT_TRUE(IOBuf_SizeAligned(empty, 32));
    EXPECT_TRUE(IOBuf_MemAligned(empty, 32));
    EXPECT_TRUE(IsContiguous(empty));
    EXPECT_FALSE(RebuildAlignedSizeAndMemory(empty, 1024, 32));
    EXPECT_TRUE(empty.empty());

    // Two blocks adjacent in memory form one stretch.
    std::unique_ptr<char[]> storage(new char[4096]);
    const std::string bytes = RandomBytes(4096, 7);
    std::memcpy(storage.get(), bytes.data(), 4096);
    rpc::IOBuf adjacent;
    adjacent.append_user_data(storage.get(), 512, NoDelete);
    adjacent.append_user_data(storage.get() + 512, 512, NoDelete);
    // Contiguity is judged by addresses and not by the number of blocks: the first ends at offset
    // 512, where the second begins.
    EXPECT_EQ(adjacent.backing_block_num(), 2u);
    EXPECT_TRUE(IsContiguous(adjacent));
    EXPECT_TRUE(IOBuf_SizeAligned(adjacent, 256));
    // The buffer has 1024 bytes in blocks of 512; 256 divides both figures and 1000 divides
    // neither.
    EXPECT_FALSE(IOBuf_SizeAligned(adjacent, 1000));

    // Two blocks that do not touch: rebuilt into one aligned block with the same bytes.
    rpc::IOBuf apart;
    apart.append_user_data(storage.get() + 1, 512, NoDelete);
    apart.append_user_data(storage.get() + 2049, 512, NoDelete);
    EXPECT_FALSE(IsContiguous(apart));
    const std::string before = apart.to_string();
    EXPECT_TRUE(RebuildAlignedSizeAndMemory(apart, 1024, 32));
    EXPECT_EQ(apart.backing_block_num(), 1u);
    EXPECT_TRUE(IOBuf_MemAligned(apart, 32));
    EXPECT_EQ(apart.to_string(), before);
    // Already fit: left alone.
    const void* first = apart.fetch1();
    // The return value says whether the buffer was replaced, so false must go with an unchanged
    // address.
    EXPECT_FALSE(RebuildAlignedSizeAndMemory(apart, 1024, 32));
    EXPECT_EQ(apart.fetch1(), first);
    // Shorter than the size: the rest of the new block is zero.
    rpc::IOBuf short_buffer;
    short_buffer.append_user_data(storage.get() + 3, 100, NoDelete);
    // The length grows from 100 to 128, so a caller that needs the original length has to keep it
    // itself.
    EXPECT_TRUE(RebuildAlignedSizeAndMemory(short_buffer, 128, 32));
    EXPECT_EQ(short_buffer.to_string(), bytes.substr(3, 100) + std::string(28, '\0'));
}

}  // namespace
}  // namespace zumet::vorn::common
