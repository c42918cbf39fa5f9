// Constant tables of the CRC-32C implementations (common/crc32c.h), derived at compile time
// from the Castagnoli polynomial instead of being written out.
//
// CRC-32C is processed least significant bit first (reflected polynomial 0x82F63B78) on a
// register that is never inverted. Every table has 256 entries:
//   - byte tables: T0[i] is the register after byte i from register 0; Tk[i] (k >= 1) is the
//     contribution of byte i followed by k zero bytes, Tk[i] = (Tk-1[i] >> 8) ^ T0[Tk-1[i] & 0xFF].
//     T0..T7 drive software slicing-by-8.
//   - zero-run shift tables: Kn[b] is the register after n zero bytes from register value b.
//     They fold the streams of the three-stream hardware loop over zero runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zumet::vorn::common::crc32c_tables {

using Table = std::array<uint32_t, 256>;

inline constexpr uint32_t kReflectedPolynomial = 0x82F63B78u;

constexpr Table MakeByteTable() {
    Table table{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t reg = byte;
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 1u) ? (reg >> 1) ^ kReflectedPolynomial : reg >> 1;
        }
        table[byte] = reg;
    }
    return table;
}

// The table of one more zero byte after each entry of `previous`.
constexpr Table MakeNextByteTable(const Table& previous, const Table& t0) {
    Table table{};
    for (size_t i = 0; i < 256; ++i) {
        table[i] = (previous[i] >> 8) ^ t0[previous[i] & 0xFFu];
    }
    return table;
}

// Kn: built from the eight single-bit registers, since the shift is linear in the register.
constexpr Table MakeZeroShiftTable(size_t zero_bytes, const Table& t0) {
    std::array<uint32_t, 8> bit_images{};
    for (int bit = 0; bit < 8; ++bit) {
        uint32_t reg = 1u << bit;
        for (size_t n = 0; n < zero_bytes; ++n) {
            reg = (reg >> 8) ^ t0[reg & 0xFFu];
        }
        bit_images[bit] = reg;
    }
    Table table{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t reg = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if ((b >> bit) & 1u) {
                reg ^= bit_images[bit];
            }
        }
        table[b] = reg;
    }
    return table;
}

// Slicing-by-8 tables T0..T7.
inline constexpr Table sctp_crc_tableil8_o32 = MakeByteTable();
inline constexpr Table sctp_crc_tableil8_o40 =
    MakeNextByteTable(sctp_crc_tableil8_o32, sctp_crc_tableil8_o32);
inline constexpr Table sctp_crc_tableil8_o48 =
    MakeNextByteTable(sctp_crc_tableil8_o40, sctp_crc_tableil8_o32);
inline constexpr Table sctp_crc_tableil8_o56 =
    MakeNextByteTable(sctp_crc_tableil8_o48, sctp_crc_tableil8_o32);
inline constexpr Table sctp_crc_tableil8_o64 =
    MakeNextByteTable(sctp_crc_tableil8_o56, sctp_crc_tableil8_o32);
inline constexpr Table sctp_crc_tableil8_o72 =
    MakeNextByteTable(sctp_crc_tableil8_o64, sctp_crc_tableil8_o32);
inline constexpr Table sctp_crc_tableil8_o80 =
    MakeNextByteTable(sctp_crc_tableil8_o72, sctp_crc_tableil8_o32);
inline constexpr Table sctp_crc_tableil8_o88 =
    MakeNextByteTable(sctp_crc_tableil8_o80, sctp_crc_tableil8_o32);

// T0 again: the byte loop of the SSE4.2 path reads its own copy.
inline constexpr Table crc32_table_iscsi_base = MakeByteTable();

// Zero-run shifts over 2L - 8 and L - 8 zero bytes for the stream lengths L = 80, 160, 320, 640.
inline constexpr Table kZeroShift72 = MakeZeroShiftTable(72, sctp_crc_tableil8_o32);
inline constexpr Table kZeroShift152 = MakeZeroShiftTable(152, sctp_crc_tableil8_o32);
inline constexpr Table kZeroShift312 = MakeZeroShiftTable(312, sctp_crc_tableil8_o32);
inline constexpr Table kZeroShift632 = MakeZeroShiftTable(632, sctp_crc_tableil8_o32);
inline constexpr Table kZeroShift1272 = MakeZeroShiftTable(1272, sctp_crc_tableil8_o32);

}  // namespace zumet::vorn::common::crc32c_tables
