// Checksums of own-protocol messages: head_crc over the header buffer from byte 10 to its end
// (every header field but the magic and the two checksums, and the message body), data_crc over
// the data, sampled or full. CRC-32C from seed 0 without pre- or post-inversion (common/crc32c.h).
//
// CrcInfo says which checksums are in use; one process-wide copy lives in g_net_option
// (net_option.h), set at network start-up. A receiver checks what its own CrcInfo asks for, so
// both ends of a connection need the same settings.
//
// The header passed to CalcCrc32Io and VerifyCrc32Io must have passed the header checks (at
// least 44 bytes, magic, version, type); their callers check it first. A message as a
// BufVectorT has its header buffer in entry 0 and its data in entries 1 to count - 1, which the
// BufVectorT forms wrap as an IOSlice without copying and without owner.
//
// Threads: pure functions of their arguments (apart from the error log lines); any thread.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <ostream>

#include "common/buffer/ioslice.h"
#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

inline constexpr uint32_t kDataCrcSample = 0;  // the value of common::SampleCrc32v2_1k
inline constexpr uint32_t kDataCrcFull = 1;    // every byte

struct CrcInfo {
    bool enable_head_crc = false;
    bool enable_data_crc = false;
    uint32_t data_crc_method = kDataCrcSample;  // kDataCrcSample or kDataCrcFull
};

// crc32c chained from `seed` over iov[0 .. count - 1]; `seed` for a null iov or a count of 0.
uint32_t CRC32Calc(uint32_t seed, const iovec* iov, uint32_t count);
// The data checksum by info.data_crc_method; 0 and an error line for an unknown method.
uint32_t CRC32Data(const CrcInfo& info, const common::IOSlice& data);

// Writes head_crc when the head checksum is on, and data_crc when the data checksum is on and
// there is data; every other header field, lengths and seq included, must be final already.
void CalcCrc32Io(const CrcInfo& info, const common::IOSlice& data, const iovec& header);
void CalcCrc32Io(const CrcInfo& info, const BufVectorT& message);

// Checks, the first failure deciding, each logged at error: header_len against the header
// buffer's length (-11827), data_len against the data size (-11828), head_crc when on (-11815),
// data_crc when on and there is data (-11816). 0 when all hold.
int VerifyCrc32Io(const CrcInfo& info, const iovec& header, const common::IOSlice& data);
int VerifyCrc32Io(const CrcInfo& info, const BufVectorT& message);

// Bytes of all entries; 0 for a count of 0 or less.
uint64_t GetLength(const BufVectorT& message);
// "element: i, addr: <entry address>, [<base>, <len>] " per entry, for log lines.
std::ostream& operator<<(std::ostream& os, const BufVectorT& message);

}  // namespace zumet::vorn::network
