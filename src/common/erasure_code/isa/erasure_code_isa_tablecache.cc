#include "common/erasure_code/isa/erasure_code_isa_tablecache.h"

#include <cstdlib>

#include "vorn_log.h"

namespace zumet::vorn::common {

ErasureCodeIsaTableCache::~ErasureCodeIsaTableCache() {
    for (auto& [shape, coefficients] : encoding_coefficients_) {
        std::free(coefficients);
    }
    for (auto& [shape, tables] : encoding_tables_) {
        std::free(tables);
    }
    for (auto& [matrix_type, by_signature] : decoding_tables_) {
        for (auto& [signature, tables] : by_signature) {
            std::free(tables);
        }
    }
}

unsigned char** ErasureCodeIsaTableCache::Slot(std::map<Shape, unsigned char*>& slots,
                                               int matrix_type, int k, int m) {
    // try_emplace makes the slot, holding null, on the first lookup of the shape.
    return &slots.try_emplace(Shape{matrix_type, k, m}, nullptr).first->second;
}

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

bool ErasureCodeIsaTableCache::getDecodingTableFromCache(const std::string& signature,
                                                         unsigned char** tables, int matrix_type,
                                                         int /*k*/, int /*m*/) {
    CHANNEL_LOG(common_logger, debug) << "[ get table    ] = " << signature;
    std::shared_lock<std::shared_mutex> guard(decoding_lock_);
    const auto by_type = decoding_tables_.find(matrix_type);
    if (by_type == decoding_tables_.end()) {
        return false;
    }
    const auto found = by_type->second.find(signature);
    if (found == by_type->second.end()) {
        return false;
    }
    *tables = found->second;
    return true;
}

unsigned char* ErasureCodeIsaTableCache::putDecodingTableToCache(const std::string& signature,
                                                                 unsigned char* tables,
                                                                 int matrix_type, int /*k*/,
                                                                 int /*m*/) {
    CHANNEL_LOG(common_logger, debug) << "[ put table    ] = " << signature;
    std::unique_lock<std::shared_mutex> guard(decoding_lock_);
    auto [entry, inserted] = decoding_tables_[matrix_type].try_emplace(signature, tables);
    if (!inserted) {
        // Another thread stored the same loss pattern first; its tables may be in use.
        std::free(tables);
    }
    return entry->second;
}

uint64_t ErasureCodeIsaTableCache::getDecodingTableCacheSize(int matrix_type) {
    std::shared_lock<std::shared_mutex> guard(decoding_lock_);
    const auto by_type = decoding_tables_.find(matrix_type);
    return by_type == decoding_tables_.end() ? 0 : by_type->second.size();
}

}  // namespace zumet::vorn::common
