// The coefficient and decode-table cache: slots, first-stored-wins, keys by matrix type.
#include "common/erasure_code/isa/erasure_code_isa_tablecache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "ec_test_support.h"

namespace zumet::vorn::common {
namespace {

unsigned char* Buffer() {
    return static_cast<unsigned char*>(std::malloc(16));
}

TEST(ErasureCodeIsaTableCache, EncodingSlotsAreMadeOnceAndFirstStoreWins) {
    ErasureCodeIsaTableCache cache;
    unsigned char** coefficient_slot = cache.getEncodingCoefficient(0, 4, 2);
    ASSERT_NE(coefficient_slot, nullptr);
    EXPECT_EQ(*coefficient_slot, nullptr);
    EXPECT_EQ(cache.getEncodingCoefficient(0, 4, 2), coefficient_slot);
    EXPECT_EQ(cache.getEncodingCoefficientNoLock(0, 4, 2), coefficient_slot);

    unsigned char** table_slot = cache.getEncodingTable(0, 4, 2);
    EXPECT_NE(table_slot, coefficient_slot);
    // Filling other shapes and the other map keeps earlier slots where they are.
    unsigned char* matrix = Buffer();
    EXPECT_EQ(cache.setEncodingCoefficient(0, 4, 2, matrix), matrix);
    for (int k = 2; k < 40; ++k) {
        cache.getEncodingCoefficient(1, k, 3);
        cache.getEncodingTable(0, k, 1);
    }
    EXPECT_EQ(cache.getEncodingTable(0, 4, 2), table_slot);
    EXPECT_EQ(*coefficient_slot, matrix);

    // A later store of the same shape is freed (ASan would see a leak or a double free) and the
    // first buffer is returned.
    EXPECT_EQ(cache.setEncodingCoefficient(0, 4, 2, Buffer()), matrix);
    unsigned char* tables = Buffer();
    EXPECT_EQ(cache.setEncodingTable(0, 4, 2, tables), tables);
    EXPECT_EQ(cache.setEncodingTable(0, 4, 2, Buffer()), tables);
    EXPECT_EQ(*table_slot, tables);
}

TEST(ErasureCodeIsaTableCache, DecodingTablesAreKeyedByMatrixTypeAndSignature) {
    ErasureCodeIsaTableCache cache;
    const std::string signature = "+0+2+3+5-1-4";
    unsigned char* found = reinterpret_cast<unsigned char*>(&cache);
    ec_test::LogCapture log;
    EXPECT_FALSE(cache.getDecodingTableFromCache(signature, &found, 0, 4, 2));
    EXPECT_EQ(found, reinterpret_cast<unsigned char*>(&cache));
    EXPECT_EQ(log.Count("[ get table    ] = +0+2+3+5-1-4"), 1u);

    unsigned char* vandermonde = Buffer();
    unsigned char* cauchy = Buffer();
    EXPECT_EQ(cache.putDecodingTableToCache(signature, vandermonde, 0, 4, 2), vandermonde);
    EXPECT_EQ(cache.putDecodingTableToCache(signature, cauchy, 1, 4, 2), cauchy);
    EXPECT_EQ(log.Count("[ put table    ] = +0+2+3+5-1-4"), 2u);
    // A second store of a pattern keeps the first tables (they may be in use) and frees the new.
    EXPECT_EQ(cache.putDecodingTableToCache(signature, Buffer(), 0, 4, 2), vandermonde);

    ASSERT_TRUE(cache.getDecodingTableFromCache(signature, &found, 0, 4, 2));
    EXPECT_EQ(found, vandermonde);
    ASSERT_TRUE(cache.getDecodingTableFromCache(signature, &found, 1, 4, 2));
    EXPECT_EQ(found, cauchy);
    // k and m are not part of the key.
    ASSERT_TRUE(cache.getDecodingTableFromCache(signature, &found, 1, 8, 3));
    EXPECT_EQ(found, cauchy);
    EXPECT_FALSE(cache.getDecodingTableFromCache("+0+1+2+3-5", &found, 0, 4, 2));

    cache.putDecodingTableToCache("+0+1+2+3-5", Buffer(), 0, 4, 2);
    EXPECT_EQ(cache.getDecodingTableCacheSize(0), 2u);
    EXPECT_EQ(cache.getDecodingTableCacheSize(1), 1u);
    EXPECT_EQ(cache.getDecodingTableCacheSize(7), 0u);
    // Destruction frees every buffer once; the ASan build checks it.
}

TEST(ErasureSignature, TextRoundTripsAndOnlyDecoderPatternsParse) {
    ErasureSignature built(4);
    built.AddErasure(4);
    built.AddErasure(1);
    std::ostringstream text;
    text << built;
    EXPECT_EQ(text.str(), "+0+2+3+5-1-4");
    ErasureSignature parsed;
    ASSERT_TRUE(ErasureSignature::Parse("+0+2+3+5-1-4", &parsed));
    EXPECT_EQ(parsed, built);
    EXPECT_EQ(parsed.Hash(), built.Hash());
    EXPECT_NE(ErasureSignature(3), ErasureSignature(4));

    // Survivors other than the lowest indexes not erased, groups out of order, overlaps, bad
    // numbers: none names a loss pattern the decoder meets.
    for (const char* bad : {"", "-1", "+1+2-0-3+4", "+0+2-1-1", "+2+0-1", "+0+3-1", "+0+1-1",
                            "+0+1-", "+0+-1", "+0+1-256", "0+1-2", "+0+1*2"}) {
        SCOPED_TRACE(bad);
        ErasureSignature untouched(7);
        EXPECT_FALSE(ErasureSignature::Parse(bad, &untouched));
        EXPECT_EQ(untouched, ErasureSignature(7));
    }
}

TEST(ErasureCodeIsaTableCache, UnparsableSignatureTextIsNeverStored) {
    ErasureCodeIsaTableCache cache;
    unsigned char* found = nullptr;
    // The buffer is freed (ASan sees a leak otherwise) and nothing is kept.
    EXPECT_EQ(cache.putDecodingTableToCache("+1+2-0-3+4", Buffer(), 0, 4, 2), nullptr);
    EXPECT_FALSE(cache.getDecodingTableFromCache("+1+2-0-3+4", &found, 0, 4, 2));
    EXPECT_EQ(cache.getDecodingTableCacheSize(0), 0u);
}

}  // namespace
}  // namespace zumet::vorn::common
