// Sampled and block checksums; see checksum.h.
#include "common/checksum.h"

#include <algorithm>
#include <cstring>

#include "common/crc32c.h"
#include "vorn_log.h"

namespace zumet::vorn::common {

namespace {

// Reads byte ranges of a slice at non-decreasing start offsets, remembering the piece where
// the previous range started, so a whole pass over the samples walks the pieces once.
class PieceCursor {
  public:
    explicit PieceCursor(const IOSlice& slice)
        : slice_(slice), pieces_(slice.backing_block_num()) {}

    // Calls consume(data, n) for consecutive runs of the bytes [offset, offset + length), cut
    // at the slice's end.
    template <typename Consume>
    void Read(uint64_t offset, uint64_t length, Consume&& consume) {
        while (index_ < pieces_ && offset >= piece_start_ + slice_.backing_block(index_).size) {
            piece_start_ += slice_.backing_block(index_).size;
            ++index_;
        }
        uint64_t skip = offset - piece_start_;
        for (size_t i = index_; i < pieces_ && length > 0; ++i) {
            const IOPiece piece = slice_.backing_block(i);
            const uint64_t take = std::min<uint64_t>(piece.size - skip, length);
            consume(piece.data + skip, take);
            length -= take;
            skip = 0;
        }
    }

  private:
    const IOSlice& slice_;
    const size_t pieces_;
    size_t index_ = 0;          // the piece holding the last range's first byte
    uint64_t piece_start_ = 0;  // offset of that piece's first byte
};

// Calls visit(offset, length) for every sample of the slice, in order.
template <typename Visit>
void ForEachSample(uint64_t size, uint64_t sample_len, uint64_t stride, Visit&& visit) {
    ASSERTION(stride > 0);
    if (size == 0) {
        return;
    }
    if (sample_len >= size) {
        visit(0, size);
        return;
    }
    const uint64_t last = size - sample_len;
    // The next stride sample is taken while its offset stays below `last`.
    for (uint64_t offset = 0;; offset += stride) {
        visit(offset, sample_len);
        if (stride >= last - offset) {
            break;
        }
    }
    visit(last, sample_len);
}

// Feeds bytes to the CRC in runs of up to sizeof(buffer_), whatever their source boundaries.
class GatheringCrc {
  public:
    explicit GatheringCrc(uint32_t seed) : crc_(seed) {}
    void Add(const char* data, uint64_t n) {
        while (n > 0) {
            const uint64_t take = std::min<uint64_t>(n, sizeof(buffer_) - used_);
            std::memcpy(buffer_ + used_, data, take);
            used_ += take;
            data += take;
            n -= take;
            if (used_ == sizeof(buffer_)) {
                Flush();
            }
        }
    }
    uint32_t Finish() {
        Flush();
        return crc_;
    }

  private:
    void Flush() {
        crc_ = crc32c(crc_, buffer_, static_cast<uint32_t>(used_));
        used_ = 0;
    }
    uint32_t crc_;
    uint64_t used_ = 0;
    char buffer_[8192];  // the samples of a 2 MiB payload at L = 4, S = 1024
};

}  // namespace

uint32_t SampleCrc32c(uint32_t seed, const IOSlice& slice, uint64_t sample_len, uint64_t stride) {
    const uint64_t size = slice.size();
    if (size == 0) {
        return 0;
    }
    uint32_t crc = seed;
    PieceCursor cursor(slice);
    ForEachSample(size, sample_len, stride, [&](uint64_t offset, uint64_t length) {
        cursor.Read(offset, length, [&crc](const char* data, uint64_t n) {
            crc = crc32c(crc, data, static_cast<uint32_t>(n));
        });
    });
    return crc;
}

uint32_t SampleCrc32c2(uint32_t seed, const IOSlice& slice, uint64_t sample_len, uint64_t stride) {
    const uint64_t size = slice.size();
    if (size == 0) {
        return 0;
    }
    GatheringCrc gathered(seed);
    PieceCursor cursor(slice);
    ForEachSample(size, sample_len, stride, [&](uint64_t offset, uint64_t length) {
        cursor.Read(offset, length,
                    [&gathered](const char* data, uint64_t n) { gathered.Add(data, n); });
    });
    return gathered.Finish();
}

std::string GetSampleData(const IOSlice& slice, uint64_t sample_len, uint64_t stride) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const uint64_t size = slice.size();
    std::string text = " len: " + std::to_string(size) + ", data: \"";
    PieceCursor cursor(slice);
    bool first = true;
    ForEachSample(size, sample_len, stride, [&](uint64_t offset, uint64_t length) {
        if (!first) {
            text += ' ';
        }
        first = false;
        cursor.Read(offset, length, [&text](const char* data, uint64_t n) {
            for (uint64_t i = 0; i < n; ++i) {
                const auto byte = static_cast<unsigned char>(data[i]);
                text += kHex[byte >> 4];
                text += kHex[byte & 0xF];
            }
        });
    });
    text += '"';
    return text;
}

}  // namespace zumet::vorn::common
