// DumpBuff: one text buffer for transport statistics dumps, shared by the threads that write it
// under its own lock. 524,288 bytes, zero-filled at construction, freed with the object.
//
// Usage: lock `mutex`, let the transport write at most kLength - 1 bytes into `buffer`,
// terminate, use the text, unlock. The protocol client keeps one as a function-local static.
#pragma once

#include <cstddef>
#include <memory>

namespace zumet::vorn::network {

template <typename Mutex>
struct DumpBuff {
    static constexpr size_t kLength = 0x80000;

    Mutex mutex;
    const size_t length = kLength;
    const std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kLength);
};

}  // namespace zumet::vorn::network
