/*
 * Converts loss patterns between text and a bit set with a survivor count, and keeps malloc'ed
 * matrices and tables under their keys. Encoding buffers sit in two maps behind one mutex.
 * Decoding tables hang off hash buckets as linked entries: a lookup loads the bucket's head and
 * walks the chain without a lock, while a store repeats that walk under a mutex before it prepends
 * an entry. The text overloads parse first, then take the same path.
 */
#include "common/erasure_code/isa/erasure_code_isa_tablecache.h"

#include <charconv>
#include <cstdlib>
#include <utility>
#include <vector>

#include "vorn_log.h"

namespace zumet::vorn::common {

// Parses into a local value, so a rejection halfway leaves the caller's signature alone. Survivors
// go into a separate list because the class keeps only their number.
bool ErasureSignature::Parse(std::string_view text, ErasureSignature* signature) {
    ErasureSignature parsed;
    std::vector<int> survivors;
    bool in_erasures = false;
    int previous = -1;  // last index of the current group
    size_t at = 0;
    while (at < text.size()) {
        const char sign = text[at++];
        // The first minus ends the survivor group for good. Resetting the previous index lets
        // erasures start below the last survivor, as 1 does after 5 in "+0+2+3+5-1-4".
        if (sign == '-' && !in_erasures) {
            in_erasures = true;
            previous = -1;
        } else if (sign != (in_erasures ? '-' : '+')) {
            return false;
        }
        int index = 0;
        const auto [end, error] =
            std::from_chars(text.data() + at, text.data() + text.size(), index);
        // Starting from -1, the comparison admits 0 and rejects repeated or descending indexes.
        // The upper bound must hold before AddErasure, which picks one of four words by index /
        // 64.
        if (error != std::errc() || end == text.data() + at || index <= previous ||
            index > kMaxIndex) {
            return false;
        }
        at = static_cast<size_t>(end - text.data());
        previous = index;
        if (in_erasures) {
            parsed.AddErasure(index);
        } else {
            survivors.push_back(index);
        }
    }
    if (survivors.empty()) {
        return false;
    }
    // The survivors must be exactly the lowest indexes that are not erased.
    parsed.survivor_count_ = static_cast<int>(survivors.size());
    size_t matched = 0;
    bool canonical = true;
    // For "+0+2" the walk yields 0 and 1, and 1 against 2 fails. The count check below catches a
    // walk that runs out of indexes: +0 to +255 followed by -255 gives 255 matches for 256
    // survivors.
    parsed.ForEachSurvivor(
        [&](int index) { canonical = canonical && survivors[matched++] == index; });
    if (!canonical || matched != survivors.size()) {
        return false;
    }
    *signature = parsed;
    return true;
}

// Hash and comparison read the erasure set word by word, as it was written: wider loads of
// words just stored one by one stall until the stores retire, which would cost more than the
// whole lookup.

uint64_t ErasureSignature::Hash() const {
    uint64_t hash = static_cast<uint64_t>(survivor_count_) * 0xC2B2AE3D27D4EB4FULL;
    for (uint64_t word : erasures_) {
        if (word != 0) {
            hash ^= word * 0x9E3779B97F4A7C15ULL;
        }
    }
    // The bucket comes from the low 8 bits, and a product's low bits depend only on the low bits
    // of its factors. Without this fold, erasure 8 alone and erasure 9 alone would share a bucket.
    return hash ^ (hash >> 32);
}

// Settles what the hash leaves open: with equal survivor counts, erasure 0 alone and erasure 64
// alone hash alike.
bool ErasureSignature::operator==(const ErasureSignature& other) const {
    if (survivor_count_ != other.survivor_count_) {
        return false;
    }
    for (size_t i = 0; i < erasures_.size(); ++i) {
        if (erasures_[i] != other.erasures_[i]) {
            return false;
        }
    }
    return true;
}

// Survivors are worked out from the erasures: with two survivors and erasure 0 the walk skips 0,
// and the text is "+1+2-0".
std::ostream& operator<<(std::ostream& out, const ErasureSignature& signature) {
    signature.ForEachSurvivor([&out](int index) { out << '+' << index; });
    for (int index = 0; index <= ErasureSignature::kMaxIndex; ++index) {
        if (signature.HasErasure(index)) {
            out << '-' << index;
        }
    }
    return out;
}

// Takes no lock, so no other thread may still use the cache. A slot looked up but never filled
// holds null, which free ignores.
ErasureCodeIsaTableCache::~ErasureCodeIsaTableCache() {
    for (auto& [shape, coefficients] : encoding_coefficients_) {
        std::free(coefficients);
    }
    for (auto& [shape, tables] : encoding_tables_) {
        std::free(tables);
    }
    for (auto& bucket : decoding_buckets_) {
        const DecodingEntry* entry = bucket.load(std::memory_order_relaxed);
        while (entry != nullptr) {
            const DecodingEntry* next = entry->next;
            std::free(entry->tables);
            delete entry;
            entry = next;
        }
    }
}

unsigned char** ErasureCodeIsaTableCache::Slot(std::map<Shape, unsigned char*>& slots,
                                               int matrix_type, int k, int m) {
    // try_emplace makes the slot, holding null, on the first lookup of the shape.
    return &slots.try_emplace(Shape{matrix_type, k, m}, nullptr).first->second;
}

// Takes over the buffer whether or not it is kept, so callers must go on with the returned
// pointer. It locks a non-recursive mutex and must not be called with getLock held.
unsigned char* ErasureCodeIsaTableCache::Store(std::map<Shape, unsigned char*>& slots,
                                               int matrix_type, int k, int m,
                                               unsigned char* buffer) {
    std::lock_guard<std::mutex> guard(encoding_lock_);
    unsigned char** slot = Slot(slots, matrix_type, k, m);
    if (*slot != nullptr) {
        std::free(buffer);
        return *slot;
    }
    *slot = buffer;
    return buffer;
}

unsigned char** ErasureCodeIsaTableCache::getEncodingCoefficientNoLock(int matrix_type, int k,
                                                                       int m) {
    return Slot(encoding_coefficients_, matrix_type, k, m);
}

// A thread that already holds getLock has to use the NoLock form, or it would lock the same mutex
// twice.
unsigned char** ErasureCodeIsaTableCache::getEncodingCoefficient(int matrix_type, int k, int m) {
    std::lock_guard<std::mutex> guard(encoding_lock_);
    return getEncodingCoefficientNoLock(matrix_type, k, m);
}

unsigned char* ErasureCodeIsaTableCache::setEncodingCoefficient(int matrix_type, int k, int m,
                                                                unsigned char* coefficients) {
    return Store(encoding_coefficients_, matrix_type, k, m, coefficients);
}

unsigned char** ErasureCodeIsaTableCache::getEncodingTableNoLock(int matrix_type, int k, int m) {
    return Slot(encoding_tables_, matrix_type, k, m);
}

unsigned char** ErasureCodeIsaTableCache::getEncodingTable(int matrix_type, int k, int m) {
    std::lock_guard<std::mutex> guard(encoding_lock_);
    return getEncodingTableNoLock(matrix_type, k, m);
}

unsigned char* ErasureCodeIsaTableCache::setEncodingTable(int matrix_type, int k, int m,
                                                          unsigned char* tables) {
    return Store(encoding_tables_, matrix_type, k, m, tables);
}

std::atomic<const ErasureCodeIsaTableCache::DecodingEntry*>& ErasureCodeIsaTableCache::BucketOf(
    int matrix_type, const ErasureSignature& signature) {
    const uint64_t hash = signature.Hash() ^ static_cast<uint64_t>(matrix_type);
    return decoding_buckets_[hash % kDecodingBuckets];
}

// Different types and patterns can share a bucket, so both parts of the key are compared. A null
// head is an empty bucket.
const ErasureCodeIsaTableCache::DecodingEntry* ErasureCodeIsaTableCache::FindIn(
    const DecodingEntry* entry, int matrix_type, const ErasureSignature& signature) {
    for (; entry != nullptr; entry = entry->next) {
        if (entry->matrix_type == matrix_type && entry->signature == signature) {
            return entry;
        }
    }
    return nullptr;
}

bool ErasureCodeIsaTableCache::getDecodingTableFromCache(const ErasureSignature& signature,
                                                         unsigned char** tables, int matrix_type,
                                                         int /*k*/, int /*m*/) {
    CHANNEL_LOG(common_logger, debug) << "[ get table    ] = " << signature;
    // The acquire load pairs with the release store in putDecodingTableToCache: whoever sees an
    // entry also sees its fields, its table bytes and the older entries behind it.
    const DecodingEntry* found = FindIn(
        BucketOf(matrix_type, signature).load(std::memory_order_acquire), matrix_type, signature);
    if (found == nullptr) {
        return false;
    }
    *tables = found->tables;
    return true;
}

unsigned char* ErasureCodeIsaTableCache::putDecodingTableToCache(const ErasureSignature& signature,
                                                                 unsigned char* tables,
                                                                 int matrix_type, int /*k*/,
                                                                 int /*m*/) {
    CHANNEL_LOG(common_logger, debug) << "[ put table    ] = " << signature;
    // The tables arrive already built, so another thread may have stored the same pattern
    // meanwhile; hence the second search under the lock.
    std::lock_guard<std::mutex> guard(decoding_store_lock_);
    std::atomic<const DecodingEntry*>& bucket = BucketOf(matrix_type, signature);
    const DecodingEntry* head = bucket.load(std::memory_order_relaxed);
    if (const DecodingEntry* stored = FindIn(head, matrix_type, signature)) {
        // Another thread stored the same loss pattern first; its tables may be in use.
        std::free(tables);
        return stored->tables;
    }
    // The entry is complete, link included, before its address is published, so a concurrent
    // lookup walks either the old chain or the new one.
    bucket.store(new DecodingEntry{matrix_type, signature, tables, head},
                 std::memory_order_release);
    return tables;
}

bool ErasureCodeIsaTableCache::getDecodingTableFromCache(std::string_view signature,
                                                         unsigned char** tables, int matrix_type,
                                                         int k, int m) {
    ErasureSignature parsed;
    if (!ErasureSignature::Parse(signature, &parsed)) {
        CHANNEL_LOG(common_logger, debug) << "[ get table    ] = " << signature;
        return false;
    }
    return getDecodingTableFromCache(parsed, tables, matrix_type, k, m);
}

unsigned char* ErasureCodeIsaTableCache::putDecodingTableToCache(std::string_view signature,
                                                                 unsigned char* tables,
                                                                 int matrix_type, int k, int m) {
    ErasureSignature parsed;
    if (!ErasureSignature::Parse(signature, &parsed)) {
        CHANNEL_LOG(common_logger, error)
            << "[ put table    ] = " << signature << ": not an erasure signature, not stored";
        // Ownership came with the call, so the caller must not touch its tables after a null
        // result.
        std::free(tables);
        return nullptr;
    }
    return putDecodingTableToCache(parsed, tables, matrix_type, k, m);
}

// Visits every stored entry. Holding the mutex keeps stores out, which makes the count exact and
// relaxed loads sufficient.
uint64_t ErasureCodeIsaTableCache::getDecodingTableCacheSize(int matrix_type) {
    std::lock_guard<std::mutex> guard(decoding_store_lock_);
    uint64_t count = 0;
    for (const auto& bucket : decoding_buckets_) {
        for (const DecodingEntry* entry = bucket.load(std::memory_order_relaxed); entry != nullptr;
             entry = entry->next) {
            count += entry->matrix_type == matrix_type ? 1 : 0;
        }
    }
    return count;
}

}  // namespace zumet::vorn::common
