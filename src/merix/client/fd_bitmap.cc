/*
 * Maps the bit area once, unmaps it with the same size, and searches it from byte 0 upwards. A
 * search does not mark the id it finds, so without a Set the next search returns the same one.
 */
#include "merix/client/fd_bitmap.h"

#include <sys/mman.h>

#include <cstring>

#include "vorn_log.h"

namespace zumet::vorn::merix::client {

FdBitmap::FdBitmap() {
    void* area = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) {
        CHANNEL_LOG(merixclient_logger, error)
            << "Cannot reserve the file id map: " << std::strerror(errno)
            << ". No file can be opened.";
        return;
    }
    bytes_ = static_cast<uint8_t*>(area);
}

FdBitmap::~FdBitmap() {
    if (bytes_ != nullptr) {
        munmap(bytes_, kBytes);
    }
}

bool FdBitmap::FindFirstClear(uint32_t* id) const {
    if (bytes_ == nullptr) {
        return false;
    }
    for (uint64_t byte = 0; byte < kBytes; ++byte) {
        const uint8_t value = bytes_[byte];
        // A byte of 0x07 at index 2 inverts to 0xF8, whose lowest set bit is 3: id 2 * 8 + 3 = 19.
        // 0xFF would invert to 0, for which __builtin_ctz is undefined.
        if (value != 0xFF) {
            *id = static_cast<uint32_t>(byte * 8 +
                                        static_cast<uint32_t>(__builtin_ctz(~value & 0xFFu)));
            return true;
        }
    }
    return false;
}

}  // namespace zumet::vorn::merix::client
