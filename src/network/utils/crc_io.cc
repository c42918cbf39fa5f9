/*
 * Computes, writes and checks the header and data checksums of a message. The BufVectorT forms
 * split a message into header entry and data slice and forward to the forms that take the two
 * apart. Writing and verifying share HeadCrc and CRC32Data, so equal bytes and equal CrcInfo
 * settings give equal values on both ends. CRC32Data chooses between a checksum over all data and
 * SampleCrc, which gathers samples into a per-thread scratch buffer that carries nothing from one
 * call to the next. Verification compares the two length fields before it spends time on
 * checksums.
 */
#include "network/utils/crc_io.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/crc32c.h"
#include "common/error_code.h"
#include "network/messages/message.h"
#include "network/utils/conversion.h"
#include "vorn_log.h"

namespace zumet::vorn::network {

namespace {

// The header checksum covers the header buffer from this byte on.
constexpr size_t kHeadCrcStart = offsetof(Message, version);

// The header must reach at least to kHeadCrcStart, or the length subtraction wraps. With the range
// starting at byte 10, a 44-byte header has 34 bytes checked.
uint32_t HeadCrc(const iovec& header) {
    return common::crc32v(static_cast<const char*>(header.iov_base) + kHeadCrcStart,
                          static_cast<uint32_t>(header.iov_len - kHeadCrcStart));
}

// The header fields, read and written through memcpy: the header buffer has no alignment.
template <typename Field>
Field ReadField(const iovec& header, size_t offset) {
    Field value;
    std::memcpy(&value, static_cast<const char*>(header.iov_base) + offset, sizeof(value));
    return value;
}

template <typename Field>
void WriteField(const iovec& header, size_t offset, Field value) {
    std::memcpy(static_cast<char*>(header.iov_base) + offset, &value, sizeof(value));
}

// For 1 MiB of data this means 1024 strided samples plus the last one, so 4100 bytes are
// checksummed.
constexpr uint64_t kSampleLen = 4;
constexpr uint64_t kSampleStride = 1024;

// The sampled data checksum: crc32c from seed 0 over the 4-byte samples at 0, 1024, 2048, ...
// (one at k * 1024 while k * 1024 + 4 < size), then the last 4 bytes; over everything for at
// most 4 bytes. The samples are gathered into a buffer of the thread's, kept and grown as needed,
// in one walk over the pieces, so that the checksum runs over contiguous bytes and nothing is
// allocated per call.
uint32_t SampleCrc(const common::IOSlice& data) {
    const uint64_t size = data.size();
    if (size <= kSampleLen) {
        return common::crc32v(data);
    }
    // Counts the k with k * 1024 + 4 < size; size is at least 5 here, so the subtraction cannot
    // wrap. A size of 2052 gives 2 samples (0 and 1024), its bytes from 2048 on being the final
    // sample, while 2053 gives 3.
    const uint64_t strided = (size - kSampleLen - 1) / kSampleStride + 1;
    const uint64_t gathered = (strided + 1) * kSampleLen;
    thread_local std::vector<char> samples;
    if (samples.size() < gathered) {
        samples.resize(gathered);
    }
    // Taken after the resize, which may move the storage. Bytes beyond `gathered` left by a larger
    // earlier call stay out of the checksum.
    char* out = samples.data();

    uint64_t next = 0;     // offset of the next strided sample
    uint64_t taken = 0;    // strided samples gathered
    uint64_t partial = 0;  // bytes gathered of the sample at `next`, which spans pieces
    uint64_t piece_start = 0;
    const size_t pieces = data.backing_block_num();
    for (size_t i = 0; i < pieces && taken < strided; ++i) {
        const common::IOPiece piece = data.backing_block(i);
        const uint64_t piece_end = piece_start + piece.size;
        // Finishes a sample begun in an earlier piece. If a piece ends at offset 1026, the sample
        // at 1024 has 2 bytes so far and takes 2 from here; a piece too short to complete it adds
        // what it has and leaves the rest to the next.
        if (partial > 0) {
            const uint64_t take = std::min(kSampleLen - partial, piece.size);
            std::memcpy(out + partial, piece.data, take);
            partial += take;
            if (partial < kSampleLen) {
                piece_start = piece_end;
                continue;
            }
            out += kSampleLen;
            next += kSampleStride;
            ++taken;
            partial = 0;
        }
        while (next < piece_end && taken < strided) {
            // The sample crosses the end of the piece. Its first bytes are stored at `out`, which
            // does not advance until the sample is complete.
            if (next + kSampleLen > piece_end) {
                partial = piece_end - next;
                std::memcpy(out, piece.data + (next - piece_start), partial);
                break;
            }
            // Every sample from `next` on that lies wholly inside this piece, in a tight loop.
            const uint64_t run =
                std::min(strided - taken, (piece_end - kSampleLen - next) / kSampleStride + 1);
            // At this point `next` is never before piece_start. For a first piece of 3000 bytes
            // the run is 2996 / 1024 + 1 = 3 samples, at 0, 1024 and 2048, and `next` moves on to
            // 3072.
            const char* src = piece.data + (next - piece_start);
            for (uint64_t j = 0; j < run; ++j) {
                std::memcpy(out, src, kSampleLen);
                out += kSampleLen;
                src += kSampleStride;
            }
            next += run * kSampleStride;
            taken += run;
        }
        piece_start = piece_end;
    }
    // The loop may stop before the last piece, so the tail is fetched separately into the one slot
    // left. It may overlap the last strided sample: with 1030 bytes, 1024 to 1027 and 1026 to 1029
    // are both gathered.
    const common::IOPiece last = data.backing_block(pieces - 1);
    if (last.size >= kSampleLen) {
        std::memcpy(out, last.data + last.size - kSampleLen, kSampleLen);
    } else {
        // The last four bytes are spread over several pieces, so they are collected by offset from
        // the start of the slice.
        data.copy_to(out, kSampleLen, size - kSampleLen);
    }
    // The gathered bytes depend on offsets in the data and not on piece boundaries, so sender and
    // receiver agree even when their blocks are cut differently.
    return common::crc32v(samples.data(), static_cast<uint32_t>(gathered));
}

// The data entries of a message as a slice without owner.
common::IOSlice MessageData(const BufVectorT& message) {
    // The slice borrows the message's buffers, so it must not outlive them; the callers here use
    // it within a single call.
    return message.count > 1 ? IoVecToIoSlice(message.iov + 1, message.count - 1)
                             : common::IOSlice();
}

}  // namespace

uint32_t CRC32Calc(uint32_t seed, const iovec* iov, uint32_t count) {
    if (iov == nullptr) {
        return seed;
    }
    uint32_t crc = seed;
    for (uint32_t i = 0; i < count; ++i) {
        // Each result seeds the next entry, so the outcome equals one pass over the concatenated
        // bytes, however they are split.
        crc = common::crc32c(crc, iov[i].iov_base, static_cast<uint32_t>(iov[i].iov_len));
    }
    return crc;
}

uint32_t CRC32Data(const CrcInfo& info, const common::IOSlice& data) {
    switch (info.data_crc_method) {
        case kDataCrcSample:
            return SampleCrc(data);
        case kDataCrcFull:
            return common::crc32v(data);
        default:
            CHANNEL_LOG(network_logger, error)
                << "not support crc method: " << info.data_crc_method;
            return 0;
    }
}

void CalcCrc32Io(const CrcInfo& info, const common::IOSlice& data, const iovec& header) {
    if (info.enable_head_crc) {
        // Both checksum fields lie before the covered range, so storing them, in either order,
        // does not alter what HeadCrc reads.
        WriteField<uint32_t>(header, offsetof(Message, head_crc), HeadCrc(header));
    }
    // Without data the data_crc field keeps its old content; VerifyCrc32Io skips it under the same
    // condition.
    if (info.enable_data_crc && !data.empty()) {
        WriteField<uint32_t>(header, offsetof(Message, data_crc), CRC32Data(info, data));
    }
}

void CalcCrc32Io(const CrcInfo& info, const BufVectorT& message) {
    // Entry 0 is read without looking at the count, so the message must have at least its header
    // entry.
    CalcCrc32Io(info, MessageData(message), message.iov[0]);
}

int VerifyCrc32Io(const CrcInfo& info, const iovec& header, const common::IOSlice& data) {
    const auto header_len = ReadField<uint8_t>(header, offsetof(Message, header_len));
    // The field is one byte wide, so a header buffer above 255 bytes cannot match.
    if (header_len != header.iov_len) {
        // The conversion to unsigned makes the length print as a number; a uint8_t would be
        // written as a character.
        CHANNEL_LOG(network_logger, error) << "invalid header length. actual: " << header.iov_len
                                           << ", expect: " << unsigned{header_len};
        return -error::kNetHeadLengthIsWrong;
    }
    const auto data_len = ReadField<uint32_t>(header, offsetof(Message, data_len));
    if (data_len != data.size()) {
        CHANNEL_LOG(network_logger, error)
            << "invalid data length. actual: " << data.size() << ", expect: " << data_len;
        return -error::kNetDataLengthIsWrong;
    }
    if (info.enable_head_crc) {
        const uint32_t computed = HeadCrc(header);
        const auto recorded = ReadField<uint32_t>(header, offsetof(Message, head_crc));
        if (computed != recorded) {
            CHANNEL_LOG(network_logger, error)
                << "msg head error.  calculate crc: " << computed << ", recorded crc: " << recorded;
            return -error::kNetHeadCrcIsWrong;
        }
    }
    if (info.enable_data_crc && !data.empty()) {
        const uint32_t computed = CRC32Data(info, data);
        const auto recorded = ReadField<uint32_t>(header, offsetof(Message, data_crc));
        if (computed != recorded) {
            CHANNEL_LOG(network_logger, error)
                << "msg data error.  calculate crc: " << computed << ", recorded crc: " << recorded;
            return -error::kNetDataCrcIsWrong;
        }
    }
    return 0;
}

int VerifyCrc32Io(const CrcInfo& info, const BufVectorT& message) {
    return VerifyCrc32Io(info, message.iov[0], MessageData(message));
}

uint64_t GetLength(const BufVectorT& message) {
    uint64_t length = 0;
    for (int i = 0; i < message.count; ++i) {
        length += message.iov[i].iov_len;
    }
    return length;
}

// Prints pointers and lengths only; the buffers themselves are not read.
std::ostream& operator<<(std::ostream& os, const BufVectorT& message) {
    for (int i = 0; i < message.count; ++i) {
        const iovec& entry = message.iov[i];
        os << "element: " << i << ", addr: " << static_cast<const void*>(&entry) << ", ["
           << entry.iov_base << ", " << entry.iov_len << "] ";
    }
    return os;
}

}  // namespace zumet::vorn::network
