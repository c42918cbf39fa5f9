// CRC-32C dispatch, software slicing-by-8 and the namespace forms; the SSE4.2 path is in
// crc32c_sse42.cc.
#include "common/crc32c.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/arch_probe.h"
#include "common/crc32c_tables.h"

namespace {

using namespace zumet::vorn::common::crc32c_tables;

// Written by crc32_init during start-up, read by every checksum afterwards. Relaxed access is
// enough: the implementations are plain functions with no state of their own.
std::atomic<crc32c_func_t> chosen_crc32c{nullptr};

inline uint32_t ByteStep(uint32_t crc, unsigned char byte) {
    return (crc >> 8) ^ sctp_crc_tableil8_o32[(crc ^ byte) & 0xFFu];
}

// Eight bytes p0..p7 whose first four are already folded into `crc`.
inline uint32_t SliceBy8(uint32_t crc, uint32_t p4, uint32_t p5, uint32_t p6, uint32_t p7) {
    return sctp_crc_tableil8_o88[crc & 0xFFu] ^ sctp_crc_tableil8_o80[(crc >> 8) & 0xFFu] ^
           sctp_crc_tableil8_o72[(crc >> 16) & 0xFFu] ^ sctp_crc_tableil8_o64[crc >> 24] ^
           sctp_crc_tableil8_o56[p4] ^ sctp_crc_tableil8_o48[p5] ^ sctp_crc_tableil8_o40[p6] ^
           sctp_crc_tableil8_o32[p7];
}

// A run of zero bytes in the shape of the software loop: no head, eight-byte groups, byte tail.
uint32_t SoftZeroRun(uint32_t crc, uint32_t length) {
    for (uint32_t blocks = length / 8; blocks > 0; --blocks) {
        crc = SliceBy8(crc, 0, 0, 0, 0);
    }
    for (uint32_t tail = length % 8; tail > 0; --tail) {
        crc = ByteStep(crc, 0);
    }
    return crc;
}

}  // namespace

extern "C" {

uint32_t crc32c_soft_sctp(uint32_t crc, const unsigned char* data, uint32_t length) {
    if (length == 0) {
        return crc;
    }
    if (data == nullptr) {
        return SoftZeroRun(crc, length);
    }
    const uint32_t to_alignment = static_cast<uint32_t>(-reinterpret_cast<uintptr_t>(data) & 3u);
    uint32_t head = to_alignment < length ? to_alignment : length;
    length -= head;
    while (head-- > 0) {
        crc = ByteStep(crc, *data++);
    }
    for (uint32_t blocks = length / 8; blocks > 0; --blocks) {
        uint32_t first_word;
        std::memcpy(&first_word, data, sizeof(first_word));  // x86-64: little-endian
        crc = SliceBy8(crc ^ first_word, data[4], data[5], data[6], data[7]);
        data += 8;
    }
    for (uint32_t tail = length % 8; tail > 0; --tail) {
        crc = ByteStep(crc, *data++);
    }
    return crc;
}

int has_crc32c_intel_fast(void) {
    return 1;
}

int crc32c_arm(void) {
    return 0;
}
int has_crc32c_arm(void) {
    return 0;
}
int crc32c_arm_hw(void) {
    return 0;
}
int has_crc32c_arm_hw(void) {
    return 0;
}

void crc32_init(void) {
    vorn_arch_probe();
    if (vorn_arch_intel_sse42 && has_crc32c_intel_fast()) {
        chosen_crc32c.store(crc32c_intel_fast, std::memory_order_relaxed);
    } else if (chosen_crc32c.load(std::memory_order_relaxed) == nullptr) {
        chosen_crc32c.store(crc32c_soft_sctp, std::memory_order_relaxed);
    }
}

crc32c_func_t crc32c_func_addr(void) {
    return chosen_crc32c.load(std::memory_order_relaxed);
}

uint32_t crc32c(const void* data, uint32_t length, uint32_t seed) {
    crc32c_func_t func = chosen_crc32c.load(std::memory_order_relaxed);
    if (__builtin_expect(func == nullptr, 0)) {
        zumet::vorn::common::crc32_init();
        func = chosen_crc32c.load(std::memory_order_relaxed);
    }
    return func(seed, static_cast<const unsigned char*>(data), length);
}

}  // extern "C"

namespace zumet::vorn::common {

void crc32_init() {
    static std::once_flag once;
    std::call_once(once, [] { ::crc32_init(); });
}

}  // namespace zumet::vorn::common
