#include "common/erasure_code/isa/erasure_code_isa.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/arch_probe.h"
#include "common/erasure_code/isa/xor_op.h"
#include "vorn_log.h"

namespace zumet::vorn::common {

namespace {

// Upper bound of k + m for every accepted shape (see the limits in the header); sizes the
// per-call pointer arrays, so `parse` must never accept more.
constexpr uint32_t kMaxChunkCount = 256;
// Bytes of ISA-L multiplication table per matrix coefficient.
constexpr size_t kTableBytesPerCoefficient = 32;
// Alignment of the expanded tables: the vector kernels load 32 bytes per coefficient, and a
// table that starts off a cache line splits half of those loads across two lines.
constexpr size_t kTableAlignment = 64;

// Memory for the expanded tables of `coefficients` matrix entries, cache-line aligned; released
// with std::free like every buffer of the table cache. Null when memory ran out.
unsigned char* AllocateTables(size_t coefficients) {
    const size_t bytes = kTableBytesPerCoefficient * coefficients;
    return static_cast<unsigned char*>(std::aligned_alloc(
        kTableAlignment, (bytes + kTableAlignment - 1) / kTableAlignment * kTableAlignment));
}

}  // namespace

int ErasureCodeIsa::init() {
    vorn_arch_probe();
    const int r = parse();
    if (r != 0) {
        return r;
    }
    prepare();
    return 0;
}

uint32_t ErasureCodeIsa::get_chunk_size(uint32_t object_size) const {
    const uint64_t alignment = get_alignment();
    // 64-bit so that object sizes near 4 GiB do not wrap.
    const uint64_t chunk_size = (uint64_t{object_size} + k - 1) / k;
    if (chunk_size % alignment == 0) {
        return static_cast<uint32_t>(chunk_size);
    }
    const uint64_t padded = chunk_size + alignment - (chunk_size % alignment);
    CHANNEL_LOG(common_logger, debug)
        << "get_chunk_size: " << chunk_size << " padded to " << padded;
    return static_cast<uint32_t>(padded);
}

int ErasureCodeIsa::encode_chunks(const std::set<int>& /*want*/,
                                  std::map<int, rpc::IOBuf>* encoded) {
    char* buffers[kMaxChunkCount];
    for (uint32_t i = 0; i < k + m; ++i) {
        // The chunks are blocks of their own (coding chunks fresh ones): written in place.
        buffers[i] = static_cast<char*>(const_cast<void*>((*encoded)[i].fetch1()));
    }
    isa_encode(buffers, buffers + k, static_cast<int>((*encoded)[0].length()));
    return 0;
}

int ErasureCodeIsa::encode_chunks(std::vector<void*>* chunks, uint32_t length) {
    ASSERTION(chunks->size() >= k + m);
    char* buffers[kMaxChunkCount];
    for (uint32_t i = 0; i < k + m; ++i) {
        buffers[i] = static_cast<char*>((*chunks)[i]);
    }
    isa_encode(buffers, buffers + k, static_cast<int>(length));
    return 0;
}

int ErasureCodeIsa::decode_chunks(const std::set<int>& /*want*/,
                                  const std::map<int, rpc::IOBuf>& chunks,
                                  std::map<int, rpc::IOBuf>* decoded) {
    char* buffers[kMaxChunkCount];
    int erasures[kMaxChunkCount + 1];
    int erasure_count = 0;
    for (uint32_t i = 0; i < k + m; ++i) {
        if (chunks.count(static_cast<int>(i)) == 0) {
            erasures[erasure_count++] = static_cast<int>(i);
        }
        // Missing chunks are fresh blocks of `decoded`, rebuilt in place.
        buffers[i] = static_cast<char*>(const_cast<void*>((*decoded)[i].fetch1()));
    }
    const size_t length = chunks.empty() ? 0 : chunks.begin()->second.length();
    return decode_lost(buffers, erasures, erasure_count, static_cast<uint32_t>(length));
}

int ErasureCodeIsa::decode_chunks(const std::vector<void*>& chunks, std::vector<void*>* decoded,
                                  uint32_t length) {
    ASSERTION(chunks.size() >= k + m && decoded->size() >= k + m);
    char* buffers[kMaxChunkCount];
    int erasures[kMaxChunkCount + 1];
    int erasure_count = 0;
    for (uint32_t i = 0; i < k + m; ++i) {
        if (chunks[i] == nullptr) {
            erasures[erasure_count++] = static_cast<int>(i);
        }
        buffers[i] = static_cast<char*>((*decoded)[i]);
    }
    return decode_lost(buffers, erasures, erasure_count, length);
}

int ErasureCodeIsa::decode_lost(char** buffers, int* erasures, int erasure_count, uint32_t length) {
    ASSERTION(erasure_count > 0);
    erasures[erasure_count] = -1;
    return isa_decode(std::span<const int>(erasures, erasure_count + 1), buffers, buffers + k,
                      static_cast<int>(length));
}

int ErasureCodeIsaDefault::parse() {
    if (sanity_check_k_m(k, m) != 0) {
        CHANNEL_LOG(common_logger, error) << "k or m invalid, k=" << k << " m=" << m;
        return -EINVAL;
    }
    if (matrixtype == kCauchy) {
        if (k + m > kMaxChunkCount) {
            CHANNEL_LOG(common_logger, error)
                << "Cauchy: k=" << k << " m=" << m << " k+m should be less/equal than "
                << kMaxChunkCount << " to guarantee an MDS codec";
            return -EINVAL;
        }
        return 0;
    }
    int r = 0;
    if (k > 32) {
        CHANNEL_LOG(common_logger, error)
            << "Vandermonde: k=" << k << " should be less/equal than 32 : revert to k=32";
        k = 32;
        r = -EINVAL;
    }
    if (m > 4) {
        CHANNEL_LOG(common_logger, error)
            << "Vandermonde: m=" << m << " should be less than 5 to guarantee an MDS codec:"
            << " revert to m=4";
        m = 4;
        r = -EINVAL;
    }
    if (m == 4 && k > 21) {
        CHANNEL_LOG(common_logger, error)
            << "Vandermonde: k=" << k << " should be less than 22 to guarantee an MDS"
            << " codec with m=4: revert to k=21";
        k = 21;
        r = -EINVAL;
    }
    return r;
}

void ErasureCodeIsaDefault::prepare() {
    ASSERTION((matrixtype == kVandermonde) || (matrixtype == kCauchy));
    if (encode_tables != nullptr) {
        // Prepared already: the codec may be shared by now, so only read.
        return;
    }
    const int kk = static_cast<int>(k);
    const int mm = static_cast<int>(m);
    {
        std::lock_guard<std::mutex> guard(table_cache.getLock());
        coefficients = *table_cache.getEncodingCoefficientNoLock(matrixtype, kk, mm);
        encode_tables = *table_cache.getEncodingTableNoLock(matrixtype, kk, mm);
    }
    if (coefficients == nullptr) {
        CHANNEL_LOG(common_logger, debug)
            << "[ cache tables ] creating coeff for k=" << k << " m=" << m;
        auto* matrix = static_cast<unsigned char*>(std::malloc(size_t{k} * (k + m)));
        ASSERTION(matrix != nullptr);
        if (matrixtype == kVandermonde) {
            gf_gen_rs_matrix(matrix, kk + mm, kk);
        } else {
            gf_gen_cauchy1_matrix(matrix, kk + mm, kk);
        }
        coefficients = table_cache.setEncodingCoefficient(matrixtype, kk, mm, matrix);
    }
    if (encode_tables == nullptr) {
        CHANNEL_LOG(common_logger, debug)
            << "[ cache tables ] creating tables for k=" << k << " m=" << m;
        unsigned char* tables = AllocateTables(size_t{k} * (k + m));
        ASSERTION(tables != nullptr);
        ec_init_tables(kk, mm, coefficients + size_t{k} * k, tables);
        encode_tables = table_cache.setEncodingTable(matrixtype, kk, mm, tables);
    }
}

int ErasureCodeIsaDefault::isa_encode(char** data, char** coding, int blocksize) {
    if (m == 1) {
        region_xor(reinterpret_cast<unsigned char**>(data),
                   reinterpret_cast<unsigned char*>(coding[0]), static_cast<int>(k),
                   static_cast<unsigned int>(blocksize));
    } else {
        ec_encode_data(blocksize, static_cast<int>(k), static_cast<int>(m), encode_tables,
                       reinterpret_cast<unsigned char**>(data),
                       reinterpret_cast<unsigned char**>(coding));
    }
    return 0;
}

bool ErasureCodeIsaDefault::erasure_contains(std::span<const int> erasures, int index) const {
    for (int erasure : erasures) {
        if (erasure == -1) {
            return false;
        }
        if (erasure == index) {
            return true;
        }
    }
    return false;
}

int ErasureCodeIsaDefault::isa_decode(std::span<const int> erasures, char** data, char** coding,
                                      int blocksize) {
    const int kk = static_cast<int>(k);
    const int mm = static_cast<int>(m);
    // The loss pattern: the erasures as a set (index tests are bit tests), k survivors.
    ErasureSignature signature(kk);
    int erasure_count = 0;
    for (; static_cast<size_t>(erasure_count) < erasures.size() && erasures[erasure_count] != -1;
         ++erasure_count) {
        const int erased = erasures[erasure_count];
        const int previous = erasure_count == 0 ? -1 : erasures[erasure_count - 1];
        if (erased <= previous || erased >= kk + mm) {
            // Outside the stripe, repeated or out of order: the decode rows (in list order)
            // would not match the targets (in chunk order).
            return -1;
        }
        signature.AddErasure(erased);
    }

    // Sources (the k lowest-indexed present chunks, the survivors) and targets (the missing
    // chunks), both in ascending chunk order.
    unsigned char* sources[kMaxChunkCount];
    unsigned char* targets[kMaxChunkCount];
    int source_count = 0;
    int target_count = 0;
    for (int i = 0; i < kk + mm && (target_count < erasure_count || source_count < kk); ++i) {
        auto* buffer = reinterpret_cast<unsigned char*>(i < kk ? data[i] : coding[i - kk]);
        if (signature.HasErasure(i)) {
            if (target_count < mm) {
                targets[target_count++] = buffer;
            }
        } else if (source_count < kk) {
            sources[source_count++] = buffer;
        }
    }

    const auto length = static_cast<unsigned int>(blocksize);
    if (m == 1) {
        // Single parity: one lost chunk is the XOR of the others; two or more cannot be rebuilt.
        if (erasure_count != 1) {
            return -1;
        }
        CHANNEL_LOG(common_logger, trace)
            << "isa_decode: single parity decoding, reconstruct using region xor [" << erasures[0]
            << "]";
        region_xor(sources, targets[0], kk, length);
        return 0;
    }
    if (matrixtype == kVandermonde && erasure_count == 1 && erasures[0] <= kk) {
        // The first Vandermonde coding row is all ones: chunk k is the XOR of the data chunks,
        // so one lost data chunk or chunk k is the XOR of the k survivors.
        CHANNEL_LOG(common_logger, trace)
            << "isa_decode: reconstruct using region xor [" << erasures[0] << "]";
        ASSERTION(1 == target_count);
        ASSERTION(kk == source_count);
        region_xor(sources, targets[0], kk, length);
        return 0;
    }
    if (erasure_count > mm) {
        return -1;
    }
    return matrix_decode(signature, erasures.first(erasure_count), sources, targets, blocksize);
}

int ErasureCodeIsaDefault::matrix_decode(const ErasureSignature& signature,
                                         std::span<const int> erasures, unsigned char** sources,
                                         unsigned char** targets, int blocksize) {
    const int kk = static_cast<int>(k);
    const int mm = static_cast<int>(m);
    const int erasure_count = static_cast<int>(erasures.size());

    unsigned char* tables = nullptr;
    if (!table_cache.getDecodingTableFromCache(signature, &tables, matrixtype, kk, mm)) {
        // Invert the survivors' rows of the encoding matrix.
        const size_t square = size_t{k} * k;
        std::vector<unsigned char> scratch(square * 2 + size_t{m} * k);
        unsigned char* survivors = scratch.data();
        unsigned char* inverse = survivors + square;
        unsigned char* decode_matrix = inverse + square;
        unsigned char* survivor_row = survivors;
        signature.ForEachSurvivor([&](int index) {
            const unsigned char* row = coefficients + size_t{k} * index;
            survivor_row = std::copy(row, row + kk, survivor_row);
        });
        if (gf_invert_matrix(survivors, inverse, kk) < 0) {
            CHANNEL_LOG(common_logger, error) << "isa_decode: bad matrix";
            return -1;
        }
        // One row per erasure: a lost data chunk is its row of the inverse; a lost coding chunk
        // is its encoding row times the inverse (re-encoded from the survivors).
        for (int p = 0; p < erasure_count; ++p) {
            const int erased = erasures[p];
            unsigned char* out = decode_matrix + size_t{k} * p;
            if (erased < kk) {
                std::copy(inverse + size_t{k} * erased, inverse + size_t{k} * (erased + 1), out);
                continue;
            }
            const unsigned char* encoding_row = coefficients + size_t{k} * erased;
            for (int i = 0; i < kk; ++i) {
                unsigned char sum = 0;
                for (int j = 0; j < kk; ++j) {
                    sum ^= gf_mul(inverse[size_t{k} * j + i], encoding_row[j]);
                }
                out[i] = sum;
            }
        }
        unsigned char* made = AllocateTables(size_t{k} * (k + m));
        if (made == nullptr) {
            CHANNEL_LOG(common_logger, error) << "isa_decode: no memory for decode tables";
            return -1;
        }
        ec_init_tables(kk, erasure_count, decode_matrix, made);
        tables = table_cache.putDecodingTableToCache(signature, made, matrixtype, kk, mm);
    }
    ec_encode_data(blocksize, kk, erasure_count, tables, sources, targets);
    return 0;
}

int ErasureCodePluginIsa::factory(const std::string& matrix_type, uint32_t k, uint32_t m,
                                  ErasureCodeInterfaceRef* codec) {
    int type = ErasureCodeIsaDefault::kVandermonde;
    if (matrix_type == "cauchy") {
        type = ErasureCodeIsaDefault::kCauchy;
    } else {
        ASSERTION(matrix_type == "reed_sol_van");
    }
    auto made = std::make_shared<ErasureCodeIsaDefault>(table_cache, k, m, type);
    const int r = made->init();
    if (r != 0) {
        return r;
    }
    *codec = std::move(made);
    return 0;
}

}  // namespace zumet::vorn::common
