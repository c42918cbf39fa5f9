// A fixed-size array of bits on the heap: get, set, clear, and the first clear bit from a given
// index on. Bits beyond the size read as set, so a search never runs past the end.
// Not thread-safe: one owner (a core's ephemeral ports).
#pragma once

#include <cstdint>
#include <cstdlib>

namespace zumet::vorn::tcpstack {

class BitArray {
  public:
    // Null when memory runs out.
    static BitArray* Create(uint32_t bits);
    static void Destroy(BitArray* array);

    uint32_t size() const { return bits_; }
    bool Get(uint32_t i) const { return i >= bits_ || (words_[i / 64] >> (i % 64) & 1) != 0; }
    void Set(uint32_t i) {
        if (i < bits_) {
            words_[i / 64] |= uint64_t{1} << (i % 64);
        }
    }
    void Clear(uint32_t i) {
        if (i < bits_) {
            words_[i / 64] &= ~(uint64_t{1} << (i % 64));
        }
    }
    // The first clear bit at or after `from`, or size() when there is none.
    uint32_t FindNextClear(uint32_t from) const;

  private:
    BitArray(uint32_t bits, uint64_t* words) : bits_(bits), words_(words) {}

    uint32_t bits_;
    uint64_t* words_;
};

}  // namespace zumet::vorn::tcpstack
