// The ISA codec's cache of expensive products, computed once and shared by every codec of one
// plugin: per shape (matrix type, k, m) the encoding matrix and its expansion into ISA-L
// multiplication tables, and per loss pattern (matrix type, erasure signature) the expanded
// decoding tables.
//
// Ownership: every buffer stored here was allocated with malloc by its maker and belongs to the
// cache from the moment it is stored; the cache frees each once, when it is destroyed. Nothing
// is evicted. Callers borrow the pointers for as long as the cache lives (the plugin's life, in
// practice the process's).
//
// Threads: one cache serves every thread of the process. The encoding side is guarded by one
// mutex (`getLock`). The decoding side is read without any lock: a degraded read looks its
// tables up on every stripe, from many threads at once, so a lookup only follows published
// pointers (acquire loads) and allocates nothing; stores are serialised by a mutex of their
// own and publish each entry whole. Stored buffers are never changed or replaced, so a borrowed
// pointer may be used without any lock. When two threads build the same buffer at once, the
// first stored wins and the other's copy is freed (`set...`, `putDecodingTableToCache` return
// the buffer that the cache keeps).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

namespace zumet::vorn::common {

// The loss pattern of one stripe as the decoder meets it: which chunks are lost (the erasures,
// chunk indexes below 256) and how many survivors it reads, always the lowest-indexed chunks
// that are not lost. Its text, the erasure signature that the log lines print, is one
// "+<index>" per survivor in ascending order, then one "-<index>" per erasure in ascending
// order: with 4 survivors and erasures 1 and 4 it reads "+0+2+3+5-1-4". A fixed-size value:
// building, hashing and comparing one allocates nothing.
class ErasureSignature {
  public:
    static constexpr int kMaxIndex = 255;

    // No erasure yet; `survivor_count` (k) survivors.
    explicit ErasureSignature(int survivor_count = 0) : survivor_count_(survivor_count) {}
    // Reads a signature text: true and `*signature` set for a text of the form above (indexes
    // 0 to 255, each group strictly ascending, no index in both, at least one survivor, the
    // survivors being the lowest indexes not erased); false and `*signature` untouched for any
    // other text.
    static bool Parse(std::string_view text, ErasureSignature* signature);

    // `index` must lie in 0..kMaxIndex (the codec's own invariant: k + m <= 256).
    void AddErasure(int index) { erasures_[index / 64] |= uint64_t{1} << (index % 64); }
    bool HasErasure(int index) const { return (erasures_[index / 64] >> (index % 64)) & 1; }
    // Calls visit(index) for each survivor, in ascending order.
    template <class Visit>
    void ForEachSurvivor(Visit&& visit) const {
        for (int index = 0, seen = 0; seen < survivor_count_ && index <= kMaxIndex; ++index) {
            if (!HasErasure(index)) {
                visit(index);
                ++seen;
            }
        }
    }

    uint64_t Hash() const;
    bool operator==(const ErasureSignature& other) const;
    // Writes the signature text.
    friend std::ostream& operator<<(std::ostream& out, const ErasureSignature& signature);

  private:
    std::array<uint64_t, 4> erasures_{};
    int survivor_count_ = 0;
};

class ErasureCodeIsaTableCache {
  public:
    ErasureCodeIsaTableCache() = default;
    ErasureCodeIsaTableCache(const ErasureCodeIsaTableCache&) = delete;
    ErasureCodeIsaTableCache& operator=(const ErasureCodeIsaTableCache&) = delete;
    // Frees every stored matrix and table once.
    virtual ~ErasureCodeIsaTableCache();

    // Guards the encoding side; held by callers of the `NoLock` getters that read the slot.
    std::mutex& getLock() { return encoding_lock_; }

    // The coefficient slot of a shape: a cell holding the matrix pointer, null until one is
    // stored. Made on the first lookup; its address stays valid for the cache's lifetime.
    // The `NoLock` form expects `getLock` to be held; the plain form takes it for the lookup
    // (read the slot's content under `getLock` when other threads may store into it).
    unsigned char** getEncodingCoefficientNoLock(int matrix_type, int k, int m);
    unsigned char** getEncodingCoefficient(int matrix_type, int k, int m);
    // Stores `coefficients` in the shape's slot unless a matrix is stored already, in which
    // case `coefficients` is freed. Returns the matrix the slot holds afterwards.
    unsigned char* setEncodingCoefficient(int matrix_type, int k, int m,
                                          unsigned char* coefficients);

    // The same three for the expanded encoding tables of a shape.
    unsigned char** getEncodingTableNoLock(int matrix_type, int k, int m);
    unsigned char** getEncodingTable(int matrix_type, int k, int m);
    unsigned char* setEncodingTable(int matrix_type, int k, int m, unsigned char* tables);

    // Looks the decoding tables of (matrix type, signature) up: true and `*tables` written on a
    // hit, false and `*tables` untouched on a miss. k and m are not part of the key. No lock,
    // no allocation; the signature text is rendered only when debug records are kept.
    bool getDecodingTableFromCache(const ErasureSignature& signature, unsigned char** tables,
                                   int matrix_type, int k, int m);
    // Stores decoding tables under (matrix type, signature) unless tables are stored there
    // already, in which case `tables` is freed. Returns the tables the cache keeps.
    unsigned char* putDecodingTableToCache(const ErasureSignature& signature, unsigned char* tables,
                                           int matrix_type, int k, int m);
    // The same two keyed by signature text (ErasureSignature::Parse). A text that does not
    // parse names no pattern: the lookup misses, and the store frees `tables` and returns null.
    bool getDecodingTableFromCache(std::string_view signature, unsigned char** tables,
                                   int matrix_type, int k, int m);
    unsigned char* putDecodingTableToCache(std::string_view signature, unsigned char* tables,
                                           int matrix_type, int k, int m);
    // The number of decoding tables stored for a matrix type.
    uint64_t getDecodingTableCacheSize(int matrix_type);

  private:
    using Shape = std::tuple<int, int, int>;  // matrix type, k, m

    static unsigned char** Slot(std::map<Shape, unsigned char*>& slots, int matrix_type, int k,
                                int m);
    unsigned char* Store(std::map<Shape, unsigned char*>& slots, int matrix_type, int k, int m,
                         unsigned char* buffer);

    // One stored loss pattern. Immutable once published in its bucket.
    struct DecodingEntry {
        int matrix_type;
        ErasureSignature signature;
        unsigned char* tables;
        const DecodingEntry* next;  // older entry of the same bucket
    };
    // Buckets of the decoding side; the patterns a process meets are few (a degraded read
    // decodes stripe after stripe with the same shards missing), so the chains stay short.
    static constexpr size_t kDecodingBuckets = 256;

    std::atomic<const DecodingEntry*>& BucketOf(int matrix_type, const ErasureSignature& signature);
    static const DecodingEntry* FindIn(const DecodingEntry* entry, int matrix_type,
                                       const ErasureSignature& signature);

    std::mutex encoding_lock_;
    // Map nodes never move, so a value's address serves as the shape's slot.
    std::map<Shape, unsigned char*> encoding_tables_;
    std::map<Shape, unsigned char*> encoding_coefficients_;

    // Serialises stores of the decoding side; lookups never take it.
    std::mutex decoding_store_lock_;
    // Chains of entries, newest first: written (release) under decoding_store_lock_, read
    // (acquire) by any thread.
    std::array<std::atomic<const DecodingEntry*>, kDecodingBuckets> decoding_buckets_{};
};

}  // namespace zumet::vorn::common
