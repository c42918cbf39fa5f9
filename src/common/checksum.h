// Sampled and block checksums over an IOSlice, built on CRC-32C (common/crc32c.h).
//
// A sampled checksum protects a large payload cheaply: it covers samples of `sample_len` bytes
// taken every `stride` bytes, plus the payload's last bytes, instead of every byte. For a
// slice of `size` bytes the samples are, in this order:
//   - size 0: none;
//   - sample_len >= size: one sample, the whole slice;
//   - otherwise sample_len bytes at offsets 0, stride, 2 * stride, ... for every multiple k with
//     k * stride + sample_len < size (offset 0 always), then the last sample_len bytes. The last
//     sample may overlap the one before it; overlapping bytes are covered twice.
// Bytes between samples do not affect the checksum. The network layer's "sample" data
// checksum is SampleCrc32v2_1k; GetSampleData_1k shows the samples in its error log lines.
//
// All functions are reentrant and only read the slice; `stride` must be above 0 and
// `block_size` above 0 (asserted). Nothing here allocates on the heap except the returned
// text and the entries appended to `out`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"

namespace zumet::vorn::common {

// CRC-32C of the samples chained from `seed`; 0 for an empty slice, whatever the seed.
uint32_t SampleCrc32c(uint32_t seed, const IOSlice& slice, uint64_t sample_len, uint64_t stride);
// The same value, computed over the samples gathered into contiguous runs first (fewer, longer
// CRC calls for short samples).
uint32_t SampleCrc32c2(uint32_t seed, const IOSlice& slice, uint64_t sample_len, uint64_t stride);

// Fixed forms, seed 0, 4-byte samples.
inline uint32_t SampleCrc32v1_2k(const IOSlice& slice) {
    return SampleCrc32c(0, slice, 4, 2048);
}
inline uint32_t SampleCrc32v1_1k(const IOSlice& slice) {
    return SampleCrc32c(0, slice, 4, 1024);
}
inline uint32_t SampleCrc32v2_2k(const IOSlice& slice) {
    return SampleCrc32c2(0, slice, 4, 2048);
}
inline uint32_t SampleCrc32v2_1k(const IOSlice& slice) {
    return SampleCrc32c2(0, slice, 4, 1024);
}
inline uint32_t SampleCrc32v2_512(const IOSlice& slice) {
    return SampleCrc32c2(0, slice, 4, 512);
}

// The slice's length and its samples for log lines: ` len: <size>, data: "<samples>"`, each
// sample in uppercase hexadecimal, samples separated by one blank.
std::string GetSampleData(const IOSlice& slice, uint64_t sample_len, uint64_t stride);
inline std::string GetSampleData_1k(const IOSlice& slice) {
    return GetSampleData(slice, 4, 1024);
}
inline std::string GetSampleData_2k(const IOSlice& slice) {
    return GetSampleData(slice, 4, 2048);
}

// Appends crc32v of each consecutive block of `block_size` bytes of the slice (the last one may
// be shorter) to *out and returns out->size(); entries already in *out stay in front.
size_t CRC32Blocks(const IOSlice& slice, uint32_t block_size, std::vector<uint32_t>* out);

}  // namespace zumet::vorn::common
