// The ISA plugin and its Reed-Solomon codec over GF(2^8), on ISA-L.
//
// `ErasureCodeIsaDefault` checks k and m, builds its (k+m) x k encoding matrix (Vandermonde or
// Cauchy; the first k rows are the identity), expands the coding rows into ISA-L multiplication
// tables once per shape, and keeps both in its plugin's table cache. It encodes by plain XOR
// when m is 1 and with `ec_encode_data` otherwise, and rebuilds missing chunks by XOR where
// parity covers them or through a decode matrix whose tables are cached per loss pattern.
//
// Limits: Vandermonde k from 2 to 32 and m from 1 to 4, with k at most 21 when m is 4 (the
// matrix is MDS only there); Cauchy k >= 2, m >= 1 and k + m at most 256 (beyond 256 rows the
// construction runs out of field elements and yields zero coefficients, so lost data could no
// longer be rebuilt). Every stripe therefore has at most 256 chunks.
//
// Threads: a codec is immutable after its first `init`; encode and decode on one codec may run
// on any number of threads at once. The plugin and its cache are process-wide.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/erasure_code/erasure_code.h"
#include "common/erasure_code/isa/erasure_code_isa_tablecache.h"

namespace zumet::vorn::common {

class ErasureCodeIsa : public ErasureCode {
  public:
    ErasureCodeIsa(uint32_t k, uint32_t m, ErasureCodeIsaTableCache& table_cache)
        : k(k), m(m), table_cache(table_cache) {}
    ~ErasureCodeIsa() override = default;

    // Probes the processor's features, checks the parameters (`parse`) and prepares the tables.
    // 0 or the result of `parse`. No memory for the tables is a failed assertion.
    int init() override;
    uint32_t get_chunk_count() const override { return k + m; }
    uint32_t get_data_chunk_count() const override { return k; }
    uint32_t get_chunk_size(uint32_t object_size) const override;
    // Both forms always return 0 (the encoders cannot fail).
    int encode_chunks(const std::set<int>& want, std::map<int, rpc::IOBuf>* encoded) override;
    int encode_chunks(std::vector<void*>* chunks, uint32_t length) override;
    // Both forms return 0, or -1 from isa_decode.
    int decode_chunks(const std::set<int>& want, const std::map<int, rpc::IOBuf>& chunks,
                      std::map<int, rpc::IOBuf>* decoded) override;
    int decode_chunks(const std::vector<void*>& chunks, std::vector<void*>* decoded,
                      uint32_t length) override;

    // Writes the m coding buffers from the k data buffers over `blocksize` bytes.
    virtual int isa_encode(char** data, char** coding, int blocksize) = 0;
    // Rebuilds in place the buffers named by `erasures` (ascending chunk indexes, then -1), with
    // `data` the k data buffers and `coding` the m coding buffers by chunk index. 0 or -1 (also,
    // with nothing written, for a list that is not strictly ascending within the stripe).
    // The list is borrowed for the call: decoding allocates nothing once the loss pattern's
    // tables are cached.
    virtual int isa_decode(std::span<const int> erasures, char** data, char** coding,
                           int blocksize) = 0;
    virtual int get_alignment() const = 0;
    virtual void prepare() = 0;
    virtual int parse() = 0;

  protected:
    // The common step of both decode forms: `buffers` holds the k+m chunk buffers in chunk
    // order, `erasures` the ascending indexes of the `erasure_count` missing chunks (at least
    // one) with room for the -1 terminator, which this writes. Runs isa_decode.
    int decode_lost(char** buffers, int* erasures, int erasure_count, uint32_t length);

    uint32_t k;
    uint32_t m;
    // The plugin's cache; not owned.
    ErasureCodeIsaTableCache& table_cache;
};

class ErasureCodeIsaDefault : public ErasureCodeIsa {
  public:
    static constexpr int kVandermonde = 0;
    static constexpr int kCauchy = 1;

    ErasureCodeIsaDefault(ErasureCodeIsaTableCache& table_cache, uint32_t k, uint32_t m,
                          int matrixtype)
        : ErasureCodeIsa(k, m, table_cache), matrixtype(matrixtype) {}
    // Frees nothing: the matrix and the tables belong to the cache.
    ~ErasureCodeIsaDefault() override = default;

    int isa_encode(char** data, char** coding, int blocksize) override;
    int isa_decode(std::span<const int> erasures, char** data, char** coding,
                   int blocksize) override;
    int get_alignment() const override { return SIMD_ALIGN; }
    // Takes the shape's matrix and tables from the cache, building and storing them first when
    // the cache has none.
    void prepare() override;
    // Checks k and m against the technique's limits; 0 or -22 (logged).
    int parse() override;

    // True when `index` stands in `erasures` before the -1 terminator.
    bool erasure_contains(std::span<const int> erasures, int index) const;

    // The borrowed matrix and tables (null before `prepare`).
    const unsigned char* encoding_coefficients() const { return coefficients; }
    const unsigned char* encoding_tables() const { return encode_tables; }

  private:
    // Rebuilds the erased chunks (`erasures`, ascending, without the terminator) into `targets`
    // through the inverse of the survivors' matrix rows (the k chunks of `sources`), with
    // tables from the cache under the loss pattern's signature. 0, or -1 (singular matrix, no
    // memory for new tables). Allocates only when the pattern is new.
    int matrix_decode(const ErasureSignature& signature, std::span<const int> erasures,
                      unsigned char** sources, unsigned char** targets, int blocksize);

    const int matrixtype;
    // (k+m) rows of k coefficients, row-major; borrowed from the cache, null until prepared.
    unsigned char* coefficients = nullptr;
    // ec_init_tables expansion of the m coding rows, 32 bytes per coefficient; borrowed.
    unsigned char* encode_tables = nullptr;
};

class ErasureCodePluginIsa : public ErasureCodePlugin {
  public:
    ErasureCodePluginIsa() = default;
    // Destroys the cache and every table in it; codecs of this plugin must be gone.
    ~ErasureCodePluginIsa() override = default;

    // "reed_sol_van" or "cauchy" (any other technique is a failed assertion).
    int factory(const std::string& matrix_type, uint32_t k, uint32_t m,
                ErasureCodeInterfaceRef* codec) override;

    ErasureCodeIsaTableCache table_cache;
};

}  // namespace zumet::vorn::common
