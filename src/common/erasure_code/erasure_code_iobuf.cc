// The buffer-map forms of ErasureCode::encode and decode, and the IOBuf fitness tests they use.
#include "common/erasure_code/erasure_code_iobuf.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/buffer/aligned.h"
#include "common/erasure_code/erasure_code.h"
#include "vorn_log.h"

namespace zumet::vorn::common {

namespace {

// Appends one block of `size` (> 0) bytes aligned to `alignment` to `buffer` and returns its
// first byte, or null (nothing appended) when memory ran out. The IOBuf frees the block through
// its deleter when the last reference goes. The block is not cleared.
char* AppendAlignedBlock(rpc::IOBuf* buffer, size_t size, size_t alignment) {
    const BlockMem block = BlockMem_AllocateAligned(size, alignment);
    if (block.data == nullptr) {
        return nullptr;
    }
    // Once the append succeeds, the buffer owns the block and frees it through the deleter. On
    // failure ownership stays here, so the block is released by hand before null is returned.
    if (buffer->append_user_data_with_meta(block.data, block.size, block.deleter, block.meta) !=
        0) {
        block.deleter(block.data);
        return nullptr;
    }
    return static_cast<char*>(block.data);
}

// A fresh chunk of one aligned block, zeroed when `zeroed`; false when memory ran out.
bool MakeBlockChunk(rpc::IOBuf* chunk, size_t size, bool zeroed) {
    // The map entry may already hold data, and clearing it first makes the new block its only
    // content.
    chunk->clear();
    char* data = AppendAlignedBlock(chunk, size, ErasureCode::SIMD_ALIGN);
    if (data == nullptr) {
        return false;
    }
    if (zeroed) {
        std::memset(data, 0, size);
    }
    return true;
}

}  // namespace

bool IOBuf_SizeAligned(const rpc::IOBuf& buffer, size_t size) {
    return buffer.length() % size == 0;
}

bool IOBuf_MemAligned(const rpc::IOBuf& buffer, size_t alignment) {
    // The mask works only for a power of two: with 32 it is 0x1f, so address 0x1040 passes and
    // 0x1050 leaves 0x10 and fails. Only the first byte is tested, so callers pair this with
    // IsContiguous.
    return (reinterpret_cast<uintptr_t>(buffer.fetch1()) & (alignment - 1)) == 0;
}

bool IsContiguous(const rpc::IOBuf& buffer) {
    const size_t runs = buffer.backing_block_num();
    if (runs == 0) {
        return true;
    }
    const std::string_view first = buffer.backing_block(0);
    const char* end = first.data() + first.size();
    for (size_t i = 1; i < runs; ++i) {
        const std::string_view run = buffer.backing_block(i);
        if (run.empty()) {
            continue;
        }
        // Separate runs may still abut in memory. After a 64-byte run at 0x1000, the next one must
        // start at 0x1040.
        if (run.data() != end) {
            return false;
        }
        end += run.size();
    }
    return true;
}

bool RebuildAlignedSizeAndMemory(rpc::IOBuf& buffer, size_t size, size_t alignment) {
    if (buffer.empty()) {
        return false;
    }
    if (IOBuf_MemAligned(buffer, alignment) && IOBuf_SizeAligned(buffer, size) &&
        IsContiguous(buffer)) {
        return false;
    }
    // The copy is built in a second buffer, so a failed allocation leaves the original untouched.
    // After the swap, the old references go away with `rebuilt`.
    rpc::IOBuf rebuilt;
    char* data = AppendAlignedBlock(&rebuilt, size, alignment);
    if (data == nullptr) {
        return false;
    }
    const size_t copied = buffer.copy_to(data, size);
    // Never hand out what the heap left in the block.
    std::memset(data + copied, 0, size - copied);
    buffer.swap(rebuilt);
    return true;
}

int ErasureCode::encode_prepare(const rpc::IOBuf& in, std::map<int, rpc::IOBuf>& encoded) const {
    const uint32_t k = get_data_chunk_count();
    const uint32_t n = get_chunk_count();
    const size_t length = in.length();
    // The input must hold at least one byte, as a chunk size of zero would break the division
    // below. With k = 4 and 40 bytes, a chunk size of 32 gives one whole chunk, a tail of 8 bytes
    // and two chunks of zeros.
    const size_t blocksize = get_chunk_size(static_cast<uint32_t>(length));
    const uint32_t whole = static_cast<uint32_t>(length / blocksize);

    for (uint32_t i = 0; i < whole; ++i) {
        rpc::IOBuf& chunk = encoded[i];
        chunk.clear();
        // This takes references to the input's memory, and bytes are copied only if the rebuild
        // finds the piece misaligned or split over several runs.
        in.append_to(&chunk, blocksize, i * blocksize);
        RebuildAlignedSizeAndMemory(chunk, blocksize, SIMD_ALIGN);
        if (!IOBuf_MemAligned(chunk, SIMD_ALIGN) || !IsContiguous(chunk)) {
            return -ENOMEM;  // the copy could not be made
        }
    }
    if (whole < k) {
        // The input's tail, then zeros, then whole chunks of zeros.
        rpc::IOBuf& tail = encoded[whole];
        if (!MakeBlockChunk(&tail, blocksize, true)) {
            return -ENOMEM;
        }
        // The block was zeroed beforehand, so whatever the copy does not reach stays as padding.
        // When the length is a multiple of the chunk size, zero bytes are copied and the tail is
        // all zeros.
        in.copy_to(const_cast<void*>(tail.fetch1()), length - whole * blocksize, whole * blocksize);
        for (uint32_t i = whole + 1; i < k; ++i) {
            if (!MakeBlockChunk(&encoded[i], blocksize, true)) {
                return -ENOMEM;
            }
            ASSERTION(IsContiguous(encoded[i]) == true);
        }
    }
    for (uint32_t i = k; i < n; ++i) {
        // Coding blocks can stay uncleared because encode_chunks computes their contents.
        if (!MakeBlockChunk(&encoded[i], blocksize, false)) {
            return -ENOMEM;
        }
        ASSERTION(IsContiguous(encoded[i]) == true);
    }
    return 0;
}

int ErasureCode::encode(const std::set<int>& want, const rpc::IOBuf& in,
                        std::map<int, rpc::IOBuf>* encoded) {
    // The chunk size is computed from a 32-bit length: 4 GiB plus one byte would be cut to 1.
    if (in.empty() || in.length() > UINT32_MAX) {
        return -EINVAL;
    }
    // A failure here can leave some chunks in `*encoded`, so its contents count only when 0 is
    // returned.
    int r = encode_prepare(in, *encoded);
    if (r != 0) {
        return r;
    }
    r = encode_chunks(want, encoded);
    if (r != 0) {
        return r;
    }
    // Unwanted chunks can be dropped only now, since the coding chunks are computed from all k
    // data chunks.
    const int n = static_cast<int>(get_chunk_count());
    for (int i = 0; i < n; ++i) {
        if (want.count(i) == 0) {
            encoded->erase(i);
        }
    }
    return 0;
}

int ErasureCode::decode(const std::set<int>& want, const std::map<int, rpc::IOBuf>& chunks,
                        std::map<int, rpc::IOBuf>* decoded) {
    const int n = static_cast<int>(get_chunk_count());
    bool all_wanted_present = true;
    for (int index : want) {
        if (index < 0 || index >= n) {
            return -EINVAL;
        }
        // The loop runs on after a missing chunk so that a later index out of range is still
        // rejected.
        all_wanted_present = all_wanted_present && chunks.count(index) != 0;
    }
    if (all_wanted_present) {
        for (int index : want) {
            (*decoded)[index] = chunks.at(index);
        }
        return 0;
    }

    // Every given chunk is read over the block size: they must all be that long.
    if (chunks.empty() || chunks.begin()->second.empty()) {
        return -EINVAL;
    }
    const size_t blocksize = chunks.begin()->second.length();
    for (const auto& [index, chunk] : chunks) {
        if (chunk.length() != blocksize) {
            return -EINVAL;
        }
    }
    for (int i = 0; i < n; ++i) {
        rpc::IOBuf& chunk = (*decoded)[i];
        const auto given = chunks.find(i);
        if (given != chunks.end()) {
            // The assignment shares the caller's memory. If a copy is needed, only this handle is
            // swapped to the new block, and the caller's chunk stays as it was.
            chunk = given->second;
            const bool copied = RebuildAlignedSizeAndMemory(chunk, blocksize, SIMD_ALIGN);
            CHANNEL_LOG(common_logger, debug)
                << "exist chunk idx=" << i << " need rebuild=" << (copied ? 1 : 0);
            if (!IOBuf_MemAligned(chunk, SIMD_ALIGN) || !IsContiguous(chunk)) {
                return -ENOMEM;  // the copy could not be made
            }
        } else if (!MakeBlockChunk(&chunk, blocksize, false)) {
            return -ENOMEM;
        }
        ASSERTION(IsContiguous((*decoded)[i]) == true);
    }
    // `chunks` goes along because its gaps tell decode_chunks what to rebuild, while `*decoded`
    // now has every index. At least one gap is certain here, as a wanted chunk in range was
    // absent.
    return decode_chunks(want, chunks, decoded);
}

int ErasureCode::decode_concat(const std::map<int, rpc::IOBuf>& chunks, rpc::IOBuf* out) {
    const int k = static_cast<int>(get_data_chunk_count());
    std::set<int> want;
    for (int i = 0; i < k; ++i) {
        want.insert(i);
    }
    std::map<int, rpc::IOBuf> decoded;
    const int r = decode(want, chunks, &decoded);
    if (r == 0) {
        // Ascending order restores the object's bytes: 40 bytes stored as four 32-byte chunks come
        // back as 128, the object first and then 88 zeros.
        for (int i = 0; i < k; ++i) {
            out->append(decoded[i]);
        }
    }
    return r;
}

}  // namespace zumet::vorn::common
