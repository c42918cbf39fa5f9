/*
 * Creates and destroys a bit array stored as 64-bit words, and finds clear bits a word at a time.
 * The object owns its words, so both are released together.
 */
#include "tcpstack/tcp/bit_array.h"

#include <bit>
#include <new>

namespace zumet::vorn::tcpstack {

BitArray* BitArray::Create(uint32_t bits) {
    const size_t words = (static_cast<size_t>(bits) + 63) / 64;
    auto* storage = static_cast<uint64_t*>(calloc(words > 0 ? words : 1, sizeof(uint64_t)));
    if (storage == nullptr) {
        return nullptr;
    }
    auto* array = new (std::nothrow) BitArray(bits, storage);
    if (array == nullptr) {
        free(storage);
    }
    return array;
}

void BitArray::Destroy(BitArray* array) {
    if (array != nullptr) {
        free(array->words_);
        delete array;
    }
}

uint32_t BitArray::FindNextClear(uint32_t from) const {
    for (uint32_t i = from; i < bits_;) {
        // With the word's low four bits set and i at 2, the inverted, shifted word ends in two
        // zeros, so the result is 4.
        const uint64_t clear = ~words_[i / 64] >> (i % 64);
        if (clear != 0) {
            const uint32_t found = i + static_cast<uint32_t>(std::countr_zero(clear));
            // The last word can have clear spare bits past the size; these must not be returned.
            return found < bits_ ? found : bits_;
        }
        i = (i / 64 + 1) * 64;
    }
    return bits_;
}

}  // namespace zumet::vorn::tcpstack
