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
// mutex (`getLock`), the decoding side by a reader-writer lock, so degraded reads on many
// threads look tables up at once. Stored buffers are never changed or replaced, so a borrowed
// pointer may be used without any lock. When two threads build the same buffer at once, the
// first stored wins and the other's copy is freed (`set...`, `putDecodingTableToCache` return
// the buffer that the cache keeps).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>

namespace zumet::vorn::common {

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
    // hit, false and `*tables` untouched on a miss. k and m are not part of the key.
    bool getDecodingTableFromCache(const std::string& signature, unsigned char** tables,
                                   int matrix_type, int k, int m);
    // Stores decoding tables under (matrix type, signature) unless tables are stored there
    // already, in which case `tables` is freed. Returns the tables the cache keeps.
    unsigned char* putDecodingTableToCache(const std::string& signature, unsigned char* tables,
                                           int matrix_type, int k, int m);
    // The number of decoding tables stored for a matrix type.
    uint64_t getDecodingTableCacheSize(int matrix_type);

  private:
    using Shape = std::tuple<int, int, int>;  // matrix type, k, m

    static unsigned char** Slot(std::map<Shape, unsigned char*>& slots, int matrix_type, int k,
                                int m);
    unsigned char* Store(std::map<Shape, unsigned char*>& slots, int matrix_type, int k, int m,
                         unsigned char* buffer);

    std::mutex encoding_lock_;
    // Map nodes never move, so a value's address serves as the shape's slot.
    std::map<Shape, unsigned char*> encoding_tables_;
    std::map<Shape, unsigned char*> encoding_coefficients_;

    std::shared_mutex decoding_lock_;
    // matrix type -> erasure signature -> decoding tables. Keyed in two levels so that a lookup
    // takes the caller's signature by reference and copies nothing.
    std::map<int, std::map<std::string, unsigned char*>> decoding_tables_;
};

}  // namespace zumet::vorn::common
