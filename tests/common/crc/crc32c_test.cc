/*
 * Compares the CRC-32C implementations and their lookup tables with a slow bit-by-bit reference.
 * The software and SSE4.2 routines are called directly, and also through crc32c, which goes to the
 * routine picked by crc32_init. All of them work on the raw register, with no inversion at either
 * end, so a result can be passed on as the next seed. A null data pointer stands for a run of zero
 * bytes. Checks that need SSE4.2 are left out on a CPU without it.
 */
#include "common/crc32c.h"

#include <sys/mman.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/arch_probe.h"
#include "common/crc32c_tables.h"

namespace zumet::vorn::common {
namespace {

// Independent reference: the reflected CRC-32C register stepped bit by bit.
uint32_t BitwiseByteStep(uint32_t crc, unsigned char byte) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
        // The constant is the CRC-32C polynomial with its bits reversed, to suit a register that
        // shifts right. Byte 0x80 on a zero register shifts down to 1 in seven steps, and the
        // eighth leaves exactly the constant.
        crc = (crc & 1u) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return crc;
}

uint32_t BitwiseCrc(uint32_t crc, const unsigned char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        // Null data feeds zeros, the same convention as the functions under test, so one reference
        // serves both kinds of input.
        crc = BitwiseByteStep(crc, data == nullptr ? 0 : data[i]);
    }
    return crc;
}

bool HaveSse42() {
    return vorn_arch_intel_sse42 != 0;
}

std::vector<unsigned char> RandomBytes(size_t n, uint32_t seed) {
    // A fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 rng(seed);
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes) {
        b = static_cast<unsigned char>(rng());
    }
    return bytes;
}

TEST(Crc32cTables, MatchTheirDefinitions) {
    using namespace crc32c_tables;
    const std::array<const Table*, 8> slicing = {&sctp_crc_tableil8_o32, &sctp_crc_tableil8_o40,
                                                 &sctp_crc_tableil8_o48, &sctp_crc_tableil8_o56,
                                                 &sctp_crc_tableil8_o64, &sctp_crc_tableil8_o72,
                                                 &sctp_crc_tableil8_o80, &sctp_crc_tableil8_o88};
    // These tables carry the low byte of the register across n zero bytes. Since a step begins by
    // XORing the byte in, register i with a zero byte equals register 0 with byte i, which makes
    // Kn the table that T(n-1) would be.
    const std::array<std::pair<const Table*, size_t>, 5> shifts = {{{&kZeroShift72, 72},
                                                                    {&kZeroShift152, 152},
                                                                    {&kZeroShift312, 312},
                                                                    {&kZeroShift632, 632},
                                                                    {&kZeroShift1272, 1272}}};
    // Sized for the longest shift, 1272; a table with a longer shift needs this buffer to grow
    // with it, or the reference reads past the end.
    const std::vector<unsigned char> zeros(1272, 0);
    for (uint32_t i = 0; i < 256; ++i) {
        const unsigned char byte = static_cast<unsigned char>(i);
        EXPECT_EQ(crc32_table_iscsi_base[i], BitwiseByteStep(0, byte));
        // Tk[i]: byte i followed by k zero bytes, from register 0.
        for (size_t k = 0; k < slicing.size(); ++k) {
            EXPECT_EQ((*slicing[k])[i], BitwiseCrc(BitwiseByteStep(0, byte), zeros.data(), k))
                << "T" << k << "[" << i << "]";
        }
        for (const auto& [table, n] : shifts) {
            EXPECT_EQ((*table)[i], BitwiseCrc(i, zeros.data(), n)) << "K" << n << "[" << i << "]";
        }
    }
    // Index 128 is the one byte whose entry is the bare polynomial, which catches a wrong
    // polynomial or bit order by itself.
    EXPECT_EQ(sctp_crc_tableil8_o32[128], 0x82F63B78u);
}

TEST(Crc32c, CheckValues) {
    crc32_init();
    const std::string digits = "123456789";
    EXPECT_EQ(crc32v(digits), 0x58E3FA20u);
    // 0xE3069283 is the published check value, which assumes an all-ones start and a final
    // inversion. The caller has to supply both, as crc32v starts from 0 and inverts nothing.
    EXPECT_EQ(~crc32c(0xFFFFFFFFu, std::string_view(digits)), 0xE3069283u);
    EXPECT_EQ(crc32v(digits.data(), 9), 0x58E3FA20u);
    EXPECT_EQ(crc32c(1, nullptr, 1), 0xF26B8303u);
    // A zero register stays zero over zero bytes, so the length does not matter here; seed 1 on
    // the line before is what shows that null data is processed at all.
    EXPECT_EQ(crc32v(nullptr, 12345), 0u);
    EXPECT_EQ(crc32c(0xDEADBEEF, digits.data(), 0), 0xDEADBEEFu);
    for (auto impl : {crc32c_soft_sctp, crc32c_intel_fast}) {
        // Running the SSE4.2 routine on a CPU without those instructions would kill the test
        // program.
        if (impl == crc32c_intel_fast && !HaveSse42()) {
            continue;
        }
        EXPECT_EQ(impl(0, reinterpret_cast<const unsigned char*>(digits.data()), 9), 0x58E3FA20u);
        EXPECT_EQ(impl(0x1234, reinterpret_cast<const unsigned char*>(digits.data()), 0), 0x1234u);
        EXPECT_EQ(impl(1, nullptr, 1), 0xF26B8303u);
    }
}

TEST(Crc32c, InitChoosesTheSse42PathOnceFlagsAreProbedBeforeMain) {
    EXPECT_EQ(vorn_arch_probed, 1);
    EXPECT_EQ(vorn_arch_probe(), 1);
    crc32_init();
    // A second call has to leave the choice made by the first unchanged.
    crc32_init();
    ASSERT_NE(crc32c_func_addr(), nullptr);
    EXPECT_EQ(crc32c_func_addr(), HaveSse42() ? &crc32c_intel_fast : &crc32c_soft_sctp);
    // Expected to be 1 even where HaveSse42 is false, so this answer says nothing about what the
    // CPU can run.
    EXPECT_EQ(has_crc32c_intel_fast(), 1);
    EXPECT_EQ(has_crc32c_arm() + has_crc32c_arm_hw() + crc32c_arm() + crc32c_arm_hw(), 0);
}

// Every length 0..4096 at every start misalignment 0..7, against the bitwise reference, which is
// extended one byte at a time along each misaligned buffer.
TEST(Crc32c, PathsAgreeForEveryLengthAndMisalignment) {
    constexpr uint32_t kMaxLength = 4096;
    // Aligning skips 1 to 8 bytes and the misalignment adds up to 7, so the furthest read ends at
    // 8 + 7 + 4096 = 4111, within the 16 spare bytes.
    const auto bytes = RandomBytes(kMaxLength + 16, 7);
    for (uint32_t seed : {0u, 0xFFFFFFFFu, 0x5A5A1234u}) {
        for (size_t misalignment = 0; misalignment < 8; ++misalignment) {
            // Start at an address with the wanted remainder modulo 8.
            const unsigned char* base =
                bytes.data() + 8 - (reinterpret_cast<uintptr_t>(bytes.data()) & 7u);
            const unsigned char* data = base + misalignment;
            uint32_t expected = seed;
            for (uint32_t length = 0; length <= kMaxLength; ++length) {
                if (length > 0) {
                    // Extending the reference by one byte per length avoids computing it afresh
                    // for each of the 4097 prefixes.
                    expected = BitwiseByteStep(expected, data[length - 1]);
                }
                ASSERT_EQ(crc32c_soft_sctp(seed, data, length), expected)
                    << "soft length " << length << " misalignment " << misalignment;
                if (HaveSse42()) {
                    ASSERT_EQ(crc32c_intel_fast(seed, data, length), expected)
                        << "sse4.2 length " << length << " misalignment " << misalignment;
                }
                ASSERT_EQ(crc32c(seed, data, length), expected);
            }
        }
    }
}

// Zero runs cover every combination of the 1920/960/480/240 blocks and the bit tail.
TEST(Crc32c, NullDataIsARunOfZeroBytesOnEveryPath) {
    // Comes to 5775 bytes: room for two of the largest block, one of each smaller block and the
    // longest tail together.
    constexpr uint32_t kMaxLength = 1920 * 2 + 960 + 480 + 240 + 255;
    for (uint32_t seed : {0u, 1u, 0xFFFFFFFFu, 0x89ABCDEFu}) {
        uint32_t expected = seed;
        for (uint32_t length = 0; length <= kMaxLength; ++length) {
            if (length > 0) {
                expected = BitwiseByteStep(expected, 0);
            }
            ASSERT_EQ(crc32c_soft_sctp(seed, nullptr, length), expected) << length;
            if (HaveSse42()) {
                // This routine takes the seed last, unlike the other CRC functions here.
                ASSERT_EQ(crc32_iscsi_zero_00(nullptr, length, seed), expected) << length;
                ASSERT_EQ(crc32c_intel_fast(seed, nullptr, length), expected) << length;
            }
        }
    }
    if (HaveSse42()) {
        const uint32_t big = (1u << 20) + 4093;
        std::vector<unsigned char> zeros(big, 0);
        EXPECT_EQ(crc32_iscsi_zero_00(nullptr, big, 0x1234567u),
                  crc32c_soft_sctp(0x1234567u, zeros.data(), big));
        // The buffer argument is never read.
        EXPECT_EQ(crc32_iscsi_zero_00(reinterpret_cast<const unsigned char*>(16), big, 7u),
                  crc32c_soft_sctp(7u, nullptr, big));
    }
}

TEST(Crc32c, ChainingGivesTheValueOfTheWhole) {
    const auto bytes = RandomBytes(3000, 11);
    const uint32_t whole = crc32c(0x1111, bytes.data(), 3000);
    for (uint32_t split = 0; split <= 3000; ++split) {
        const uint32_t first = crc32c(0x1111, bytes.data(), split);
        // The register left by the first part seeds the second; splits 0 and 3000 also cover an
        // empty part on either side.
        ASSERT_EQ(crc32c(first, bytes.data() + split, 3000 - split), whole) << split;
        ASSERT_EQ(crc32c_soft_sctp(crc32c_soft_sctp(0x1111, bytes.data(), split),
                                   bytes.data() + split, 3000 - split),
                  whole);
    }
}

// ISA-L takes an int length: a span of 2 GiB and more goes through it in pieces. Anonymous
// read-only pages all map the zero page, so this costs address space and page tables, not
// memory; populating them up front is much cheaper than faulting them in one by one.
TEST(Crc32c, SpansOfTwoGibibytesAndMore) {
    if (!HaveSse42()) {
        GTEST_SKIP() << "no SSE4.2";
    }
    const size_t map_length = (size_t{1} << 31) + 4096;
    void* map = mmap(nullptr, map_length, PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_POPULATE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    const auto* data = static_cast<const unsigned char*>(map) + 3;
    // At 2147483669 the length exceeds the largest int by 22. With the start 3 bytes into the map,
    // the span ends 24 bytes past 2 GiB, inside the extra page.
    const uint32_t length = (1u << 31) + 21;
    // The zero-run routine supplies the reference without reading memory. A mismatch does not end
    // the test, so the mapping is still released below.
    EXPECT_EQ(crc32c_intel_fast(0x600DF00Du, data, length),
              crc32_iscsi_zero_00(nullptr, length, 0x600DF00Du));
    munmap(map, map_length);
}

}  // namespace
}  // namespace zumet::vorn::common
