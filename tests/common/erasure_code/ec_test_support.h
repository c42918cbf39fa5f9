// Test support of the erasure-code suite: a GF(2^8) reference written independently of ISA-L,
// stripes with known content, a capture of the "common" log channel, and a count of the matrix
// inversions the codec asks ISA-L for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zumet::vorn::common::ec_test {

// GF(2^8) with ISA-L's polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11d), bit by bit.
uint8_t GfMul(uint8_t a, uint8_t b);
uint8_t GfInv(uint8_t a);

// The (k+m) x k encoding matrices the codecs must use, row-major, identity on top: ISA-L's
// Vandermonde construction (row k+r holds gen^j with gen = 2^r) and its Cauchy construction
// (row i holds 1 / (i xor j)).
std::vector<uint8_t> VandermondeMatrix(int k, int m);
std::vector<uint8_t> CauchyMatrix(int k, int m);

// Code chunk c of a stripe: XOR over j of GfMul(matrix[k + c][j], data[j][byte]).
std::vector<std::vector<uint8_t>> ReferenceCode(const std::vector<uint8_t>& matrix, int k, int m,
                                                const std::vector<std::vector<uint8_t>>& data);

// One stripe in 64-byte aligned memory: k+m chunks of `length` bytes back to back (each chunk
// starts 64-byte aligned), data chunks filled from `seed`, coding chunks zero.
class Stripe {
  public:
    Stripe(int k, int m, uint32_t length, uint32_t seed);
    Stripe(const Stripe&) = delete;
    Stripe& operator=(const Stripe&) = delete;

    uint8_t* chunk(int i) { return base_.get() + static_cast<size_t>(i) * stride_; }
    std::vector<void*> pointers();
    std::vector<uint8_t> bytes(int i) { return {chunk(i), chunk(i) + length_}; }
    // The bytes of every chunk, data and coding.
    std::vector<std::vector<uint8_t>> all_bytes();

  private:
    struct Free {
        void operator()(uint8_t* p) const;
    };
    int n_;
    uint32_t length_;
    size_t stride_;
    std::unique_ptr<uint8_t, Free> base_;
};

// Every subset of {0, ..., n-1} with `size` members, in lexicographic order.
std::vector<std::vector<int>> Subsets(int n, int size);

// Collects the messages of every record on the "common" channel while it lives, and lowers the
// core level to trace for that time. Only one may live at a time.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Messages so far, each without the record's "[tid] [file:line] [function()] " prefix.
    std::vector<std::string> Messages() const;
    // How many messages contain `text`.
    size_t Count(const std::string& text) const;
    void Clear();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The number of gf_invert_matrix calls in this process so far (all threads).
uint64_t InversionCount();

}  // namespace zumet::vorn::common::ec_test
