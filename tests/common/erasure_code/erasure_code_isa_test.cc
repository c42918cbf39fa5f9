// The ISA Reed-Solomon codec: parameter limits, shared tables, encoding against a GF(2^8)
// reference, and decoding of every loss pattern up to m.
#include "common/erasure_code/isa/erasure_code_isa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ec_test_support.h"

namespace zumet::vorn::common {
namespace {

using ec_test::LogCapture;
using ec_test::Stripe;
constexpr int kVandermonde = ErasureCodeIsaDefault::kVandermonde;
constexpr int kCauchy = ErasureCodeIsaDefault::kCauchy;

// Maps the matrix type to the technique name the factory expects; a value other than kCauchy
// selects the Vandermonde name.
const char* Technique(int matrix_type) {
    return matrix_type == kCauchy ? "cauchy" : "reed_sol_van";
}

// A plugin of the test's own, so that each test starts with an empty table cache.
struct Codec {
    // The outcome is stored rather than asserted, because a constructor cannot use gtest's fatal
    // assertions. If the factory refuses the shape, ref stays null and so does isa.
    Codec(int matrix_type, int k, int m) {
        result = plugin.factory(Technique(matrix_type), k, m, &ref);
        isa = static_cast<ErasureCodeIsaDefault*>(ref.get());
    }
    // Must stay the first member: members are destroyed in reverse order, so the codec goes before
    // the cache whose tables it uses.
    ErasureCodePluginIsa plugin;
    ErasureCodeInterfaceRef ref;
    ErasureCodeIsaDefault* isa = nullptr;
    int result = 0;
};

TEST(ErasureCodeIsaParse, Limits) {
    struct Case {
        int matrix_type;
        int k;
        int m;
        int result;
        // Beginnings of the log messages parse must write, in order; an empty list means that it
        // logs nothing.
        std::vector<std::string> messages;
    };
    // Limits are applied one after the other, each to the values already reduced. For k=40 m=6, k
    // falls to 32, then m to 4, and only then does the limit for m=4 bring k to 21: three
    // messages. Despite these adjustments, parse still returns -22.
    const Case cases[] = {
        {kVandermonde, 4, 2, 0, {}},
        {kVandermonde, 21, 4, 0, {}},
        {kVandermonde, 32, 3, 0, {}},
        {kVandermonde,
         22,
         4,
         -22,
         {"Vandermonde: k=22 should be less than 22 to guarantee an MDS codec with m=4: revert "
          "to k=21"}},
        {kVandermonde,
         40,
         6,
         -22,
         {"Vandermonde: k=40 should be less/equal than 32 : revert to k=32",
          "Vandermonde: m=6 should be less than 5 to guarantee an MDS codec: revert to m=4",
          "Vandermonde: k=32 should be less than 22 to guarantee an MDS codec with m=4: revert "
          "to k=21"}},
        {kVandermonde, 1, 2, -22, {"k or m invalid, k=1 m=2"}},
        {kVandermonde, 4, 0, -22, {"k or m invalid, k=4 m=0"}},
        {kCauchy, 1, 2, -22, {"k or m invalid, k=1 m=2"}},
        {kCauchy, 4, 0, -22, {"k or m invalid, k=4 m=0"}},
        {kCauchy, 40, 6, 0, {}},
        {kCauchy, 255, 1, 0, {}},
        {kCauchy, 200, 56, 0, {}},
        // Beyond 256 chunks the Cauchy matrix holds zero coefficients (and one parity would XOR
        // more sources than the kernels take): refused.
        {kCauchy, 256, 1, -22, {"Cauchy: k=256 m=1 k+m should be less/equal than 256"}},
        {kCauchy, 250, 10, -22, {"Cauchy: k=250 m=10 k+m should be less/equal than 256"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << Technique(c.matrix_type) << " k=" << c.k << " m=" << c.m);
        ErasureCodePluginIsa plugin;
        // Built directly, without the factory, so that parse runs alone and can be examined even
        // for shapes the factory refuses.
        ErasureCodeIsaDefault codec(plugin.table_cache, c.k, c.m, c.matrix_type);
        LogCapture log;
        EXPECT_EQ(codec.parse(), c.result);
        std::vector<std::string> errors;
        for (const std::string& message : log.Messages()) {
            errors.push_back(message);
        }
        // Fatal because the loop below indexes c.messages with the positions of errors.
        ASSERT_EQ(errors.size(), c.messages.size());
        for (size_t i = 0; i < errors.size(); ++i) {
            // rfind with start position 0 can match only at the beginning, so this tests for a
            // prefix and tolerates further text after it.
            EXPECT_EQ(errors[i].rfind(c.messages[i], 0), 0u) << errors[i];
        }
        // The factory hands out no codec where parse refuses.
        ErasureCodeInterfaceRef made;
        EXPECT_EQ(plugin.factory(Technique(c.matrix_type), c.k, c.m, &made), c.result);
        EXPECT_EQ(made == nullptr, c.result != 0);
    }
}

TEST(ErasureCodeIsaPrepare, TablesAreMadeOncePerShapeAndShared) {
    ErasureCodePluginIsa plugin;
    LogCapture log;
    ErasureCodeInterfaceRef first, second;
    ASSERT_EQ(plugin.factory("reed_sol_van", 4, 2, &first), 0);
    EXPECT_EQ(log.Count("[ cache tables ] creating coeff for k=4 m=2"), 1u);
    EXPECT_EQ(log.Count("[ cache tables ] creating tables for k=4 m=2"), 1u);
    log.Clear();
    ASSERT_EQ(plugin.factory("reed_sol_van", 4, 2, &second), 0);
    // Silence shows that the second codec created neither coefficients nor tables; both creation
    // steps log when they run.
    EXPECT_TRUE(log.Messages().empty());

    auto* a = static_cast<ErasureCodeIsaDefault*>(first.get());
    auto* b = static_cast<ErasureCodeIsaDefault*>(second.get());
    // Addresses are compared, not contents: two codecs with equal but separate tables would fail
    // here.
    EXPECT_EQ(a->encoding_coefficients(), b->encoding_coefficients());
    EXPECT_EQ(a->encoding_tables(), b->encoding_tables());
    EXPECT_EQ(a->encoding_coefficients(),
              *plugin.table_cache.getEncodingCoefficient(kVandermonde, 4, 2));
    // The coefficients include the identity rows, so (4 + 2) * 4 = 24 bytes are compared.
    const std::vector<uint8_t> expected = ec_test::VandermondeMatrix(4, 2);
    EXPECT_EQ(std::memcmp(a->encoding_coefficients(), expected.data(), expected.size()), 0);

    // A second init (as the EC backend does) logs nothing and keeps the same cache entries.
    EXPECT_EQ(a->init(), 0);
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_EQ(a->encoding_tables(), b->encoding_tables());
}

TEST(ErasureCodeIsa, ChunkSize) {
    Codec codec(kVandermonde, 4, 2);
    LogCapture log;
    EXPECT_EQ(codec.ref->get_chunk_size(4096), 1024u);
    EXPECT_TRUE(log.Messages().empty());
    // 100 / 4 is 25, rounded up to the next multiple of 32. The padding is logged, whereas the
    // exact division above stays silent.
    EXPECT_EQ(codec.ref->get_chunk_size(100), 32u);
    EXPECT_EQ(log.Count("get_chunk_size: 25 padded to 32"), 1u);
    EXPECT_EQ(codec.ref->get_chunk_size(0), 0u);
    // The quotient rounds up to 2^30, already a multiple of 32. Adding k - 1 to the size in 32
    // bits would wrap round to 2, so this value guards the rounding against overflow.
    EXPECT_EQ(codec.ref->get_chunk_size(0xFFFFFFFFu), 0x40000000u);
}

// Decodes with `lost` missing and checks every chunk against the original stripe.
void ExpectDecodes(ErasureCode& codec, int n, uint32_t length,
                   const std::vector<std::vector<uint8_t>>& original,
                   const std::vector<int>& lost) {
    SCOPED_TRACE(::testing::PrintToString(lost));
    // Works on a stripe of its own, filled from `original`, so one loss pattern cannot spoil the
    // data for the next.
    Stripe stripe(static_cast<int>(codec.get_data_chunk_count()), n - codec.get_data_chunk_count(),
                  length, 0);
    for (int i = 0; i < n; ++i) {
        std::memcpy(stripe.chunk(i), original[i].data(), length);
    }
    // The two vectors have different roles: `decoded` keeps a buffer for each chunk, including
    // those to rebuild, while a null entry in `chunks` marks a loss.
    std::vector<void*> decoded = stripe.pointers();
    std::vector<void*> chunks = decoded;
    for (int i : lost) {
        chunks[i] = nullptr;
        // Overwriting the lost chunk makes sure that a match later comes from decoding and not
        // from bytes left in place.
        std::memset(stripe.chunk(i), 0xA5, length);
    }
    std::set<int> want;
    for (int i = 0; i < n; ++i) {
        want.insert(i);
    }
    ASSERT_EQ(codec.decode(want, chunks, &decoded, length), 0);
    for (int i = 0; i < n; ++i) {
        // Survivors are compared too, so a decode that damages one of its sources is caught. A
        // fatal failure leaves only this helper; callers that loop must check for it themselves.
        ASSERT_EQ(stripe.bytes(i), original[i]) << "chunk " << i;
    }
}

struct Shape {
    int matrix_type;
    int k;
    int m;
};

// gtest accepts only letters, digits and underscores in parameter names, and they must be unique
// within the suite; type, k and m together give that.
std::string ShapeName(const Shape& shape) {
    return std::string(shape.matrix_type == kCauchy ? "Cauchy" : "Vandermonde") + "_k" +
           std::to_string(shape.k) + "_m" + std::to_string(shape.m);
}

// gtest finds this by argument-dependent lookup, so it must stay in Shape's namespace; without it,
// failures would print the raw bytes of the struct.
void PrintTo(const Shape& shape, std::ostream* os) {
    *os << ShapeName(shape);
}

class EncodeDecodeTable : public ::testing::TestWithParam<Shape> {};

TEST_P(EncodeDecodeTable, EncodeMatchesReferenceAndEveryLossUpToMDecodes) {
    const auto [matrix_type, k, m] = GetParam();
    const int n = k + m;
    // 200 is 6 * 32 + 8, so each chunk ends in a piece shorter than 32 bytes and the handling of
    // such a tail is tested too.
    constexpr uint32_t kLength = 200;
    auto codec = std::make_unique<Codec>(matrix_type, k, m);
    ASSERT_EQ(codec->result, 0);

    Stripe stripe(k, m, kLength, 7 * k + m);
    std::vector<void*> chunks = stripe.pointers();
    // all_bytes copies, so this snapshot keeps the data as it was before encode and can show
    // whether encode altered its inputs.
    const std::vector<std::vector<uint8_t>> data = stripe.all_bytes();
    ASSERT_EQ(codec->ref->encode(&chunks, kLength), 0);
    const std::vector<std::vector<uint8_t>> original = stripe.all_bytes();
    for (int i = 0; i < k; ++i) {
        ASSERT_EQ(original[i], data[i]) << "data chunk " << i << " changed";
    }
    if (m == 1) {
        // One coding chunk is the plain XOR parity, whatever the matrix kind.
        std::vector<uint8_t> parity(kLength, 0);
        for (int i = 0; i < k; ++i) {
            for (uint32_t b = 0; b < kLength; ++b) {
                parity[b] ^= data[i][b];
            }
        }
        EXPECT_EQ(original[k], parity);
    } else {
        const std::vector<uint8_t> matrix =
            matrix_type == kCauchy ? ec_test::CauchyMatrix(k, m) : ec_test::VandermondeMatrix(k, m);
        // The expected code comes from the separate bitwise arithmetic and not from the codec's
        // own tables, so an error in those cannot cancel out.
        const auto code = ec_test::ReferenceCode(matrix, k, m, data);
        for (int c = 0; c < m; ++c) {
            EXPECT_EQ(original[k + c], code[c]) << "coding chunk " << c;
        }
    }

    size_t patterns = 0;
    for (int lost_count = 1; lost_count <= m; ++lost_count) {
        for (const std::vector<int>& lost : ec_test::Subsets(n, lost_count)) {
            // A fresh plugin now and then bounds the cache (a loss pattern's tables are kept).
            if (++patterns % 2000 == 0) {
                // For k=21 m=4 there are 25 + 300 + 2300 + 12650 = 15275 patterns, so the plugin
                // is replaced 7 times. The stripe encoded earlier stays valid, since the same
                // shape gives the same matrix.
                codec = std::make_unique<Codec>(matrix_type, k, m);
            }
            ExpectDecodes(*codec->ref, n, kLength, original, lost);
            // A fatal assertion in ExpectDecodes returns only from that function; without this
            // check the loop would run on through thousands of patterns.
            if (HasFatalFailure()) {
                return;
            }
        }
    }

    // One chunk more than m is beyond repair: -1 and no buffer written.
    for (const std::vector<int>& lost :
         {ec_test::Subsets(n, m + 1).front(), ec_test::Subsets(n, m + 1).back()}) {
        // The two subsets are the lowest and the highest m + 1 indexes. For k=4 m=2 they are {0,
        // 1, 2}, all data, and {3, 4, 5}, one data chunk and both coding chunks.
        std::vector<void*> decoded = stripe.pointers();
        std::vector<void*> given = decoded;
        for (int i : lost) {
            given[i] = nullptr;
            std::memset(stripe.chunk(i), 0xA5, kLength);
        }
        // Taken before the failing decode to show that it leaves no entry behind for a pattern
        // that cannot be solved.
        const uint64_t cached = codec->plugin.table_cache.getDecodingTableCacheSize(matrix_type);
        // A single wanted chunk is still refused: what counts is how many chunks are missing, not
        // how many are asked for.
        EXPECT_EQ(codec->ref->decode({lost.front()}, given, &decoded, kLength), -1);
        for (int i : lost) {
            EXPECT_EQ(stripe.bytes(i), std::vector<uint8_t>(kLength, 0xA5));
        }
        EXPECT_EQ(codec->plugin.table_cache.getDecodingTableCacheSize(matrix_type), cached);
        for (int i : lost) {
            // Restores the stripe, because the second subset needs its survivors intact.
            std::memcpy(stripe.chunk(i), original[i].data(), kLength);
        }
    }
}

// The shapes include the largest ones parse accepts: Vandermonde k=21 with m=4 and k=32 with m=3,
// and Cauchy k=255 with m=1, which fills the 256 chunks. Those with m=1 take the plain parity
// branch of the test.
INSTANTIATE_TEST_SUITE_P(
    Shapes, EncodeDecodeTable,
    ::testing::Values(Shape{kVandermonde, 4, 2}, Shape{kCauchy, 4, 2}, Shape{kVandermonde, 8, 3},
                      Shape{kCauchy, 8, 3}, Shape{kVandermonde, 12, 4}, Shape{kCauchy, 12, 4},
                      Shape{kVandermonde, 21, 4}, Shape{kCauchy, 21, 4}, Shape{kVandermonde, 32, 3},
                      Shape{kCauchy, 10, 5}, Shape{kVandermonde, 4, 1}, Shape{kCauchy, 6, 1},
                      Shape{kVandermonde, 2, 1}, Shape{kCauchy, 255, 1}),
    [](const ::testing::TestParamInfo<Shape>& info) { return ShapeName(info.param); });

class DecodePaths : public ::testing::Test {
  protected:
    // Encodes a 4+m stripe, loses `lost`, decodes every chunk back and checks it.
    void LoseAndDecode(Codec& codec, int m, const std::vector<int>& lost) {
        // The fixed seed gives repeated calls the same stripe, so with the same codec and losses
        // only the state of the table cache differs between them.
        Stripe stripe(4, m, 256, 11);
        std::vector<void*> chunks = stripe.pointers();
        ASSERT_EQ(codec.ref->encode(&chunks, 256), 0);
        ExpectDecodes(*codec.ref, 4 + m, 256, stripe.all_bytes(), lost);
    }
    // Looks in the codec's own cache. The fixed 4 and 2 do not restrict the lookup, because the
    // key is made of matrix type and signature only.
    bool Cached(Codec& codec, int matrix_type, const std::string& signature) {
        unsigned char* tables = nullptr;
        return codec.plugin.table_cache.getDecodingTableFromCache(signature, &tables, matrix_type,
                                                                  4, 2) &&
               tables != nullptr;
    }
};

TEST_F(DecodePaths, ParityCasesUseXorAndCacheNothing) {
    for (int matrix_type : {kVandermonde, kCauchy}) {
        // With one coding chunk both matrix kinds encode plain parity, so a lost chunk is the XOR
        // of the other four and needs no inverted matrix.
        Codec single(matrix_type, 4, 1);
        LogCapture log;
        LoseAndDecode(single, 1, {2});
        EXPECT_EQ(log.Count("isa_decode: single parity decoding, reconstruct using region xor [2]"),
                  1u);
        EXPECT_EQ(single.plugin.table_cache.getDecodingTableCacheSize(matrix_type), 0u);
    }
    // With m=2 the first Vandermonde coding row has generator 2^0 = 1 and is all ones, so chunk 4
    // is the XOR of chunks 0 to 3. Any single loss among chunks 0 to 4 is then the XOR of the
    // other four. Chunk 5 has other coefficients and is left to the matrix test.
    for (int lost : {0, 3, 4}) {
        Codec van(kVandermonde, 4, 2);
        LogCapture log;
        LoseAndDecode(van, 2, {lost});
        EXPECT_EQ(
            log.Count("isa_decode: reconstruct using region xor [" + std::to_string(lost) + "]"),
            1u);
        EXPECT_EQ(van.plugin.table_cache.getDecodingTableCacheSize(kVandermonde), 0u);
    }
}

TEST_F(DecodePaths, MatrixCasesAreCachedBySignature) {
    struct Case {
        int matrix_type;
        std::vector<int> lost;
        // Lists the k lowest surviving indexes with '+', then the lost ones with '-'. Losing chunk
        // 0 leaves 1 to 5, of which 1 to 4 are used, so chunk 5 does not appear.
        std::string signature;
    };
    // Each case rules out the XOR shortcut: chunk 5 is outside the all-ones row, the Cauchy matrix
    // with m=2 has no such row, and two losses cannot be solved by one parity.
    const Case cases[] = {
        {kVandermonde, {5}, "+0+1+2+3-5"},
        {kCauchy, {0}, "+1+2+3+4-0"},
        {kVandermonde, {1, 4}, "+0+2+3+5-1-4"},
        {kCauchy, {1, 4}, "+0+2+3+5-1-4"},
    };
    for (const Case& c : cases) {
        Codec codec(c.matrix_type, 4, 2);
        LogCapture log;
        LoseAndDecode(codec, 2, c.lost);
        EXPECT_TRUE(Cached(codec, c.matrix_type, c.signature)) << c.signature;
        EXPECT_EQ(codec.plugin.table_cache.getDecodingTableCacheSize(c.matrix_type), 1u);
        EXPECT_EQ(log.Count("[ put table    ] = " + c.signature), 1u);
        EXPECT_EQ(log.Count("region xor"), 0u);
    }
}

TEST_F(DecodePaths, SecondDecodeOfALossPatternInvertsNothing) {
    Codec codec(kCauchy, 4, 2);
    // The counter covers the whole process, so only differences from this starting value mean
    // anything.
    const uint64_t before = ec_test::InversionCount();
    LoseAndDecode(codec, 2, {0, 5});
    EXPECT_EQ(ec_test::InversionCount(), before + 1);
    LoseAndDecode(codec, 2, {0, 5});
    LoseAndDecode(codec, 2, {0, 5});
    EXPECT_EQ(ec_test::InversionCount(), before + 1);
    // Also two losses, one of them again chunk 5, but a different pattern with its own inverse, so
    // exactly one more inversion is due.
    LoseAndDecode(codec, 2, {1, 5});
    EXPECT_EQ(ec_test::InversionCount(), before + 2);
}

TEST_F(DecodePaths, CauchyReadsOnlyTheFirstKSurvivors) {
    Codec codec(kCauchy, 4, 2);
    Stripe stripe(4, 2, 128, 5);
    std::vector<void*> chunks = stripe.pointers();
    ASSERT_EQ(codec.ref->encode(&chunks, 128), 0);
    const std::vector<uint8_t> lost_bytes = stripe.bytes(1);
    std::vector<void*> decoded = stripe.pointers();
    chunks[1] = nullptr;
    std::memset(stripe.chunk(1), 0, 128);
    // Chunk 5 is never read: rubbish there must not reach chunk 1.
    std::memset(stripe.chunk(5), 0xEE, 128);
    // The first four survivors are 0, 2, 3 and 4, enough to solve for chunk 1. Had chunk 5 been
    // used, its overwritten bytes would have changed the result.
    ASSERT_EQ(codec.ref->decode({1}, chunks, &decoded, 128), 0);
    EXPECT_EQ(stripe.bytes(1), lost_bytes);
    EXPECT_TRUE(Cached(codec, kCauchy, "+0+2+3+4-1"));
}

TEST_F(DecodePaths, PresentChunksAreReadFromTheDecodedBuffers) {
    // The chunk vector only marks presence; its non-null entries need not point at data.
    Codec codec(kVandermonde, 4, 2);
    Stripe stripe(4, 2, 96, 9);
    std::vector<void*> decoded = stripe.pointers();
    ASSERT_EQ(codec.ref->encode(&decoded, 96), 0);
    const auto original = stripe.all_bytes();
    char marker = 0;
    // One char stands behind all entries, so a decoder reading 96 bytes through them would run
    // past it and get wrong data.
    std::vector<void*> chunks(6, &marker);
    chunks[2] = nullptr;
    chunks[5] = nullptr;
    std::memset(stripe.chunk(2), 0, 96);
    std::memset(stripe.chunk(5), 0, 96);
    ASSERT_EQ(codec.ref->decode({2}, chunks, &decoded, 96), 0);
    // Only chunk 2 was asked for, yet the whole stripe is compared: the missing chunk 5 is rebuilt
    // along with it.
    EXPECT_EQ(stripe.all_bytes(), original);
}

TEST_F(DecodePaths, SingleParityWithTwoLossesFails) {
    for (int matrix_type : {kVandermonde, kCauchy}) {
        Codec codec(matrix_type, 4, 1);
        Stripe stripe(4, 1, 64, 2);
        std::vector<void*> decoded = stripe.pointers();
        ASSERT_EQ(codec.ref->encode(&decoded, 64), 0);
        std::vector<void*> chunks = decoded;
        chunks[0] = nullptr;
        chunks[3] = nullptr;
        std::memset(stripe.chunk(0), 0x11, 64);
        std::memset(stripe.chunk(3), 0x11, 64);
        // One parity gives one equation, which cannot determine two unknown chunks. The filler
        // bytes must survive, so no partial result may be written.
        EXPECT_EQ(codec.ref->decode({0, 3}, chunks, &decoded, 64), -1);
        EXPECT_EQ(stripe.bytes(0), std::vector<uint8_t>(64, 0x11));
        EXPECT_EQ(stripe.bytes(3), std::vector<uint8_t>(64, 0x11));
    }
}

TEST_F(DecodePaths, MalformedErasureListsWriteNothing) {
    // Out of order, repeated or outside the stripe: the decode rows would not match the
    // targets, so nothing is rebuilt and nothing is cached.
    Codec codec(kCauchy, 4, 2);
    Stripe stripe(4, 2, 64, 5);
    std::vector<void*> pointers = stripe.pointers();
    ASSERT_EQ(codec.ref->encode(&pointers, 64), 0);
    // isa_decode takes data and coding buffers separately; with k = 4 the coding pointers begin at
    // entry 4 of the same array.
    char** buffers = reinterpret_cast<char**>(pointers.data());
    // In turn: descending order, a repeated index, 6 where the last valid index is 5, and a
    // negative index that is not the terminator -1. Chunk 1 is named in each list, so it is the
    // one watched for writes.
    for (const std::vector<int>& erasures :
         std::vector<std::vector<int>>{{4, 1, -1}, {1, 1, -1}, {1, 6, -1}, {-3, 1, -1}}) {
        std::memset(stripe.chunk(1), 0x5A, 64);
        EXPECT_EQ(codec.isa->isa_decode(erasures, buffers, buffers + 4, 64), -1);
        EXPECT_EQ(stripe.bytes(1), std::vector<uint8_t>(64, 0x5A));
    }
    EXPECT_EQ(codec.plugin.table_cache.getDecodingTableCacheSize(kCauchy), 0u);
}

TEST(ErasureCodeIsaDefault, ErasureContainsStopsAtTheTerminator) {
    ErasureCodePluginIsa plugin;
    ErasureCodeIsaDefault codec(plugin.table_cache, 4, 2, kVandermonde);
    // The 5 and the zeros stand behind the -1 and do not count. A search over the whole vector
    // would wrongly report chunks 5 and 0 as lost.
    const std::vector<int> erasures = {1, 4, -1, 5, 0, 0, 0};
    EXPECT_TRUE(codec.erasure_contains(erasures, 1));
    EXPECT_TRUE(codec.erasure_contains(erasures, 4));
    EXPECT_FALSE(codec.erasure_contains(erasures, 5));
    EXPECT_FALSE(codec.erasure_contains(erasures, 0));
}

}  // namespace
}  // namespace zumet::vorn::common
