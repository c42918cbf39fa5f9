// Fuzzes the checks of a received own-protocol header buffer: CheckHeader, then (when it passes)
// VerifyCrc32Io over the buffer with no data, as a receiver runs them. The input is one byte of
// switches (bit 0 head checksum, bit 1 data checksum, bit 2 full instead of sampled data
// checksum), then the header buffer, cut at 255 bytes and copied to a heap buffer of its exact
// size, so that a read past it is found. A buffer that passes CheckHeader is also stamped as a
// sender would (header_len, data_len 0, checksums) and must then pass VerifyCrc32Io.
#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/buffer/ioslice.h"
#include "network/messages/message.h"
#include "network/utils/crc_io.h"

namespace {

using namespace zumet::vorn::network;

constexpr size_t kMaxHeaderBuffer = 255;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    CrcInfo info;
    info.enable_head_crc = (data[0] & 1) != 0;
    info.enable_data_crc = (data[0] & 2) != 0;
    info.data_crc_method = (data[0] & 4) != 0 ? kDataCrcFull : kDataCrcSample;
    const size_t len = std::min(size - 1, kMaxHeaderBuffer);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[len == 0 ? 1 : len]);
    std::memcpy(buffer.get(), data + 1, len);

    if (CheckHeader(buffer.get(), len) != 0) {
        return 0;
    }
    const zumet::vorn::common::IOSlice no_data;
    const iovec header{buffer.get(), len};
    VerifyCrc32Io(info, header, no_data);

    // Stamped as a sender stamps it, the buffer must pass the receiver's checks.
    Message* msg = GetHeader(buffer.get(), len);
    msg->SetHeaderLength(static_cast<uint32_t>(len));
    msg->data_len = 0;
    CalcCrc32Io(info, no_data, header);
    if (VerifyCrc32Io(info, header, no_data) != 0) {
        __builtin_trap();
    }
    return 0;
}
