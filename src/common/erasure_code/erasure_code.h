// The erasure-code library's interface: the abstract codec `ErasureCode`, the abstract plugin
// `ErasureCodePlugin`, and the process-wide registry through which a codec is made from a plugin
// name and a technique name.
//
// A codec works on one stripe at a time: k data chunks (indexes 0 to k-1) and m coding chunks
// (k to k+m-1) of equal length, given as raw buffers or as a chunk map (index -> rpc::IOBuf, the
// RPC runtime's zero-copy buffer). Failures are negated system error numbers (-2, -5, -17, -22),
// not codes of the process error table; nothing throws.
//
// Threads: there is one registry per process. Its plugin map is guarded by a reader-writer lock;
// plugins and their table caches are shared by every thread and lock inside. A codec is
// immutable once `factory` has handed it out, so any number of threads may encode and decode
// with one codec at once (each call on its own buffers).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/iobuf.h"

namespace zumet::vorn::common {

class ErasureCode {
  public:
    // Byte alignment of buffers handed to the vector kernels.
    static constexpr int SIMD_ALIGN = 32;

    virtual ~ErasureCode() = default;

    // Checks the parameters and prepares the tables; 0 or a negated errno. May run again on a
    // ready codec, also while other threads use it: it then only reads.
    virtual int init() = 0;
    // k + m.
    virtual uint32_t get_chunk_count() const = 0;
    // k.
    virtual uint32_t get_data_chunk_count() const = 0;
    // Bytes per chunk that carry a k-th of an object of `object_size` bytes, padded up to the
    // codec's alignment.
    virtual uint32_t get_chunk_size(uint32_t object_size) const = 0;
    // Buffer-map form: computes the coding chunks k..k+m-1 of `*encoded` in place from its data
    // chunks 0..k-1, every one an aligned contiguous block of the length of chunk 0 (as `encode`
    // prepares them). `want` is not consulted. 0 on success.
    virtual int encode_chunks(const std::set<int>& want, std::map<int, rpc::IOBuf>* encoded) = 0;
    // Raw form: `chunks` holds k+m pointers in chunk order, each to `length` bytes: the k data
    // chunks are read, the m coding chunks receive the code. 0 on success.
    virtual int encode_chunks(std::vector<void*>* chunks, uint32_t length) = 0;
    // Buffer-map form: rebuilds into `*decoded` the chunks that `chunks` lacks. `*decoded` holds
    // an aligned contiguous block for every index 0..k+m-1 (as `decode` prepares it), the
    // present ones holding their data; the block length is that of the lowest-indexed chunk
    // given. At least one chunk must be missing. 0, or -1 as the raw form.
    virtual int decode_chunks(const std::set<int>& want, const std::map<int, rpc::IOBuf>& chunks,
                              std::map<int, rpc::IOBuf>* decoded) = 0;
    // Raw form: rebuilds the missing chunks of one stripe: `chunks` holds k+m pointers, null for a
    // missing chunk (a non-null entry is only tested); `decoded` holds k+m buffers of `length`
    // bytes, the present ones already holding their data (they are read from here), the missing
    // ones receiving the rebuilt bytes. At least one chunk must be missing. 0, or -1 when the
    // survivors cannot rebuild the stripe (more than m missing).
    virtual int decode_chunks(const std::vector<void*>& chunks, std::vector<void*>* decoded,
                              uint32_t length) = 0;
    // The chunks to read to obtain `want` from `available`; see minimum_to_decode.
    virtual int _minimum_to_decode(const std::set<int>& want, const std::set<int>& available,
                                   std::set<int>* minimum);

    // 0 when k >= 2 and m >= 1, else -22. The caller logs.
    int sanity_check_k_m(uint32_t k, uint32_t m) const;
    // Forwards to encode_chunks.
    int encode(std::vector<void*>* chunks, uint32_t length);
    // 0 at once, nothing written, when every wanted chunk is present (non-null in `chunks`);
    // otherwise the result of decode_chunks.
    int decode(const std::set<int>& want, const std::vector<void*>& chunks,
               std::vector<void*>* decoded, uint32_t length);
    // When every wanted index is available, `*minimum` becomes `want`; otherwise, when at least
    // k indexes are available, the k lowest are inserted into `*minimum`; otherwise -5 and
    // `*minimum` is untouched. Callers pass an empty `*minimum`.
    int minimum_to_decode(const std::set<int>& want, const std::set<int>& available,
                          std::set<int>* minimum);

    // Buffer-map forms. Chunk maps given for output must hold no entry for the chunks written.

    // Splits `in` into the k data chunks of `*encoded`, each get_chunk_size(in.length()) bytes
    // long: whole chunks that already lie aligned and contiguous in `in` are shared with it,
    // the rest is copied into aligned blocks; the end of the last data chunk and the padding
    // chunks are zero. Adds an aligned block for each coding chunk. 0, or -12 (no memory).
    int encode_prepare(const rpc::IOBuf& in, std::map<int, rpc::IOBuf>& encoded) const;
    // Encodes `in` (at least one byte; -22 otherwise) and leaves in `*encoded` the wanted data
    // and coding chunks only. 0 or the first failure.
    int encode(const std::set<int>& want, const rpc::IOBuf& in, std::map<int, rpc::IOBuf>* encoded);
    // When every wanted chunk is in `chunks`, `*decoded` shares exactly those and 0 is returned.
    // Otherwise `*decoded` receives every chunk 0..k+m-1 (present ones shared, copied into
    // aligned memory where unfit, missing ones rebuilt) and the result is decode_chunks': 0 or
    // -1 (beyond repair; the rebuilt blocks then hold nothing meaningful). -22 when a wanted
    // index lies outside 0..k+m-1, or when a rebuild is needed and the given chunks are empty or
    // differ in length; -12 when memory runs out.
    int decode(const std::set<int>& want, const std::map<int, rpc::IOBuf>& chunks,
               std::map<int, rpc::IOBuf>* decoded);
    // Decodes the k data chunks and appends them, in order and by reference, to `*out` (which
    // is not cleared): k times the chunk length, padding included. Appends nothing on failure.
    // Returns decode's result.
    int decode_concat(const std::map<int, rpc::IOBuf>& chunks, rpc::IOBuf* out);
};

// The handle through which codecs are handed out and held; the last copy deletes the codec.
using ErasureCodeInterfaceRef = std::shared_ptr<ErasureCode>;

class ErasureCodePlugin {
  public:
    virtual ~ErasureCodePlugin() = default;
    // Makes an initialised codec of the technique `matrix_type` for k data and m coding chunks
    // into `*codec`: 0, or the failing result with `*codec` untouched.
    virtual int factory(const std::string& matrix_type, uint32_t k, uint32_t m,
                        ErasureCodeInterfaceRef* codec) = 0;
};

class ErasureCodePluginRegistry {
  public:
    // The process's registry, made empty on the first call.
    static ErasureCodePluginRegistry* instance();
    // Deletes the process's registry; the next `instance` makes a new empty one. No other thread
    // may be using the registry. Plugins are not destroyed.
    static void destroy();

    ErasureCodePluginRegistry() = default;
    ErasureCodePluginRegistry(const ErasureCodePluginRegistry&) = delete;
    ErasureCodePluginRegistry& operator=(const ErasureCodePluginRegistry&) = delete;
    // Drops every entry; destroys no plugin (codecs keep references into their plugin).
    virtual ~ErasureCodePluginRegistry() = default;

    // Makes and records the plugin `name` ("isa"); -17 when the name is recorded already, -22
    // (logged) for "pxl", which needs an ARM processor, and for any other name.
    int add(const std::string& name, ErasureCodePlugin** plugin);
    // The recorded plugin, or null.
    ErasureCodePlugin* get(const std::string& name);
    // Drops the entry without destroying the plugin; -2 when the name is not recorded.
    int remove(const std::string& name);
    // Makes a codec of `plugin_name`'s technique `matrix_type`, adding the plugin on first use.
    // 0 with `*codec` holding the new codec, or the failure (logged) with `*codec` untouched.
    int factory(const std::string& plugin_name, const std::string& matrix_type, uint32_t k,
                uint32_t m, ErasureCodeInterfaceRef* codec);

  private:
    static std::mutex singleton_lock_;
    static ErasureCodePluginRegistry* singleton_;

    std::shared_mutex plugins_lock_;
    // Owns the entries, not the plugins.
    std::map<std::string, ErasureCodePlugin*> plugins_;
};

}  // namespace zumet::vorn::common
