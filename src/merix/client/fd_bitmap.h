// FdBitmap: which file ids of a client are in use, one bit per id.
//
// File id f is bit (f mod 8) of byte (f div 8), bit 0 the least significant; the map holds
// kBytes bytes, ids 0 to kBytes * 8 - 1. Its memory is an anonymous mapping reserved at
// construction and left untouched: pages read as zero and take memory only once a bit in them
// is set, so a client with few open files costs a few pages, not 512 MiB. When the mapping cannot
// be had (address space exhausted) the map is empty and full: FindFirstClear finds nothing.
//
// Threads: the client thread's, unlocked.
#pragma once

#include <cstdint>

namespace zumet::vorn::merix::client {

class FdBitmap {
  public:
    static constexpr uint64_t kBytes = (uint64_t{1} << 29) - 1;

    FdBitmap();
    ~FdBitmap();
    FdBitmap(const FdBitmap&) = delete;
    FdBitmap& operator=(const FdBitmap&) = delete;

    // The lowest clear id (bytes of 0xFF are skipped whole); false when there is none.
    bool FindFirstClear(uint32_t* id) const;
    // `id` must be below kIds.
    bool Test(uint32_t id) const { return (bytes_[id / 8] >> (id % 8)) & 1u; }
    void Set(uint32_t id) { bytes_[id / 8] |= static_cast<uint8_t>(1u << (id % 8)); }
    void Clear(uint32_t id) { bytes_[id / 8] &= static_cast<uint8_t>(~(1u << (id % 8))); }

  private:
    uint8_t* bytes_ = nullptr;  // kBytes bytes, or null when the mapping failed
};

}  // namespace zumet::vorn::merix::client
