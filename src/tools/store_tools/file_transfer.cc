/*
 * Moves bytes between local files and chunks, one request-sized piece at a time, tracking its
 * place as a chunk index plus an offset inside that chunk. The put path checks its input before it
 * allocates, sizes the allocation from the file, splits pieces at chunk ends, then seals the
 * chunks and prints their ids. The get path takes such a list, reads each chunk from offset 0 and
 * commits its staged outputs once the last read is written. The combined path fills chunks
 * allocated by count, never splits a piece, and then reads the same chunks back.
 */
#include "tools/store_tools/file_transfer.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "tools/store_tools/local_file.h"
#include "tools/store_tools/request_limits.h"
#include "tools/store_tools/test_data.h"
#include "tools/store_tools/tool_strings.h"
#include "tools/store_tools/vorn_cc_flags.h"

namespace zumet::vorn::store {

namespace {

using cc::ChunkClient;

// 1 GiB, and a file of exactly this size still passes. The limit also keeps the chunk count of a
// put within 32 bits: even with a chunk size of 1 it is at most 1073741824.
constexpr int64_t kMaxPutFileSize = 1LL << 30;
constexpr int kNoSuchFile = -2;
constexpr int kIOError = -5;
constexpr int kInvalidArgument = -22;
constexpr int kFileTooBig = -27;
// A chunk client code that the read-back loop of do_read_write_file singles out: it ends the loop
// without the read failure line and becomes the result.
constexpr int kExceedChunkLength = -12304;

// The request size: --length, raised to a whole number of 4 KiB blocks when meta travels along.
uint32_t RequestSize(bool with_meta) {
    // Held in 64 bits so that rounding up cannot wrap before the clamp below.
    uint64_t length = FLAGS_length;
    if (with_meta && length % kMetaBlockSize != 0) {
        // A length of 5000 gives 5000 / 4096 = 1, plus 1, times 4096 = 8192. A length that is
        // already a multiple never gets here and stays as it is.
        length = (length / kMetaBlockSize + 1) * kMetaBlockSize;
    }
    // The clamp is itself rounded down to a whole block, 4294963200, so that a huge --length still
    // yields a request that meta can cover.
    return length > UINT32_MAX ? UINT32_MAX / kMetaBlockSize * kMetaBlockSize
                               : static_cast<uint32_t>(length);
}

// Appends `size` bytes of `bytes` (and size / 64 bytes of `meta` when it is not null).
int AppendPart(ChunkClient* client, uint64_t chunk_id, const char* bytes, uint32_t size,
               const char* meta, uint32_t* chunk_length) {
    common::IOSlice data;
    common::IOSlice meta_slice;
    // A null meta leaves meta_slice empty, and the append below then carries data alone. For a
    // part of 4096 bytes the meta is 64 bytes, so parts sent with meta should be multiples of 64.
    if (data.append(bytes, size) != 0 ||
        (meta != nullptr && meta_slice.append(meta, size / kMetaRatio) != 0)) {
        // Nothing has been sent at this point and *chunk_length is untouched, so the caller prints
        // the 0 it started with.
        return -1;
    }
    return client->AppendChunk(chunk_id, data, meta_slice, chunk_length);
}

// Seals every chunk at length 0 in order and prints the list; the first failure is the result
// (a later success must not hide it), though every chunk is still sealed.
int SealAndPrintChunkList(ChunkClient* client, const std::vector<uint64_t>& ids, int64_t size) {
    int result = 0;
    std::string list;
    for (size_t i = 0; i < ids.size(); ++i) {
        // The id joins the list before its seal is tried, so the printed list is complete even
        // when some seals fail.
        list += (i == 0 ? "" : ",") + std::to_string(ids[i]);
        const int ret = client->SealChunk(ids[i], 0);
        if (ret != 0) {
            std::cerr << "seal chunk failed, chunk_idx = " << i << ", chunk_id = " << ids[i]
                      << ", ret = " << ret << std::endl;
            if (result == 0) {
                result = ret;
            }
        }
    }
    std::cout << "data_file_size = " << size << std::endl;
    std::cout << "chunk_list: " << list << std::endl;
    return result;
}

// What makes the flags of get unusable, or null.
const char* GetArgumentProblem() {
    // The checks run in this order and the first one that matches is the one reported.
    if (FLAGS_chunklist.empty()) {
        return "--chunklist is empty";
    }
    if (FLAGS_outfile.empty()) {
        return "--outfile is empty";
    }
    if (FLAGS_with_meta && FLAGS_outfile_meta.empty()) {
        return "--with_meta needs --outfile_meta";
    }
    // With a request of 0 the read loop of get would ask for 0 bytes and never advance its offset,
    // so it could not end.
    if (FLAGS_length == 0) {
        return "--length=0";
    }
    return nullptr;
}

}  // namespace

// Every check on the file, the pool and the length comes before AllocChunk, so a refused call
// leaves no chunks behind. A failure after the allocation returns at once, without sealing the
// chunks or printing their ids.
int put_to_chunks(ChunkClient* client, uint32_t chunk_size) {
    if (FLAGS_infile.empty()) {
        std::cerr << "invalid parameter: --infile is empty" << std::endl;
        return kInvalidArgument;
    }
    InputFile input;
    int rc = input.Open(FLAGS_infile);
    // Folds a failed open and a failed size query into one negative value, so that a single branch
    // reports both.
    const int64_t size = rc == 0 ? input.Size() : rc;
    if (size < 0) {
        std::cerr << "open file " << FLAGS_infile << " failed: " << std::strerror(-size)
                  << std::endl;
        return kNoSuchFile;
    }
    if (size > kMaxPutFileSize) {
        std::cerr << "data file is too big, data_file_size = " << size << std::endl;
        return kFileTooBig;
    }
    // An empty file would give a chunk count of 0, so it is refused rather than passed to the
    // allocation.
    if (size == 0) {
        std::cerr << "data file " << FLAGS_infile << " is empty: there is nothing to put"
                  << std::endl;
        return kInvalidArgument;
    }
    if (chunk_size == 0) {
        std::cerr << "invalid chunk size 0 of pool " << FLAGS_pool_id << std::endl;
        return kInvalidArgument;
    }
    // Before the buffer of one request is made and before any chunk is allocated.
    rc = CheckRequestLength(FLAGS_length, chunk_size, FLAGS_pool_id);
    if (rc != 0) {
        return rc;
    }
    // Meta describes whole 4 KiB blocks, so a file of any other size is stored without it even
    // when --with_meta is set. A file of 8192 bytes keeps its meta, one of 8193 does not.
    const bool with_meta = FLAGS_with_meta && size % kMetaBlockSize == 0;
    const uint32_t request = RequestSize(with_meta);
    // Division rounded up: 11 bytes in chunks of 10 give (11 + 9) / 10 = 2, while 10 bytes give 19
    // / 10 = 1. The sum is made in 64 bits so that it cannot wrap.
    const uint64_t chunk_count = (static_cast<uint64_t>(size) + chunk_size - 1) / chunk_size;

    std::vector<uint64_t> ids;
    int ret = client->AllocChunk(FLAGS_pool_id, static_cast<uint32_t>(chunk_count), &ids);
    if (ret != 0) {
        std::cerr << "alloc chunk failed" << std::endl;
        return ret;
    }
    // The fill loop indexes ids without a bounds check and relies on there being at least
    // chunk_count of them.
    if (ids.size() < chunk_count) {
        std::cerr << "alloc chunk not enough, allocated cnt = " << ids.size()
                  << ", want to alloc count = " << chunk_count << std::endl;
        return -1;
    }

    // One buffer serves every piece, which works because each append is synchronous and finished
    // before the next read overwrites it.
    std::string piece(request, '\0');
    std::string meta;
    size_t chunk_index = 0;
    uint32_t chunk_filled = 0;
    for (int64_t left = size; left > 0;) {
        const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(left, request));
        const int64_t got = input.Read(piece.data(), want);
        // The size was taken at the start, so a short read means that the file no longer delivers
        // the bytes it promised. It is an error here, not an end of file.
        if (got != want) {
            std::cerr << "read file " << FLAGS_infile << " failed" << std::endl;
            return got < 0 ? static_cast<int>(got) : kIOError;
        }
        if (with_meta) {
            // Made once for the whole piece, before it is split, so each part below can point into
            // the same meta buffer.
            GenerateMetaCRC(piece.data(), want, &meta);
        }
        // A piece that reaches past the chunk's end continues at the start of the next chunk.
        for (uint32_t done = 0; done < want;) {
            // Never 0, because chunk_filled goes back to 0 as soon as a chunk is full. With chunks
            // of 10 and requests of 4, an 11-byte file arrives as 4, 4 and 3; the last piece finds
            // room for 2, and its third byte opens the second chunk.
            const uint32_t part = std::min(want - done, chunk_size - chunk_filled);
            uint32_t length = 0;
            // Data and meta advance together: after 4096 bytes of the piece are done, the next
            // part's meta starts 64 bytes in.
            ret = AppendPart(client, ids[chunk_index], piece.data() + done, part,
                             with_meta ? meta.data() + done / kMetaRatio : nullptr, &length);
            if (ret != 0) {
                std::cerr << "append chunk failed, chunk_idx = " << chunk_index
                          << ", chunk_id = " << ids[chunk_index] << ", ret = " << ret
                          << ", current chunk length = " << length << std::endl;
                return ret;
            }
            done += part;
            chunk_filled += part;
            if (chunk_filled == chunk_size) {
                // When the file ends exactly at a chunk's end this steps past the last id, but no
                // bytes are left then and the index is not used again.
                ++chunk_index;
                chunk_filled = 0;
            }
        }
        left -= want;
    }
    return SealAndPrintChunkList(client, ids, size);
}

int get_from_chunks(ChunkClient* client, uint32_t chunk_size) {
    if (const char* problem = GetArgumentProblem(); problem != nullptr) {
        std::cerr << "invalid parameter: " << problem << std::endl;
        return kInvalidArgument;
    }
    const uint32_t request = RequestSize(FLAGS_with_meta);
    std::vector<uint64_t> ids;
    // An unusable list is refused before either output is opened, so no staged file is created for
    // it.
    if (!ParseChunkList(FLAGS_chunklist, &ids) || ids.empty()) {
        return kInvalidArgument;
    }
    // Without a chunk size no byte would be read and an empty copy would pass for a whole one.
    if (chunk_size == 0) {
        std::cerr << "invalid chunk size 0 of pool " << FLAGS_pool_id << std::endl;
        return kInvalidArgument;
    }
    // Staged: the files appear at their names only when the whole copy succeeded.
    OutputFile data_file;
    OutputFile meta_file;
    std::vector<std::pair<OutputFile*, const std::string*>> outputs = {
        {&data_file, &FLAGS_outfile}};
    if (FLAGS_with_meta) {
        outputs.emplace_back(&meta_file, &FLAGS_outfile_meta);
    }
    // Both outputs are opened before the first read, so a path that cannot be opened costs no
    // chunk traffic.
    for (auto [file, path] : outputs) {
        if (const int rc = file->OpenStaged(*path); rc != 0) {
            std::cerr << "open file " << *path << " failed: " << std::strerror(-rc) << std::endl;
            return kNoSuchFile;
        }
    }

    size_t chunks_read = 0;
    bool ended = false;
    for (size_t k = 0; k < ids.size() && !ended; ++k) {
        const uint64_t chunk_id = ids[k];
        // Counted before it is read, so a partly filled last chunk is included in data_chunk_cnt.
        ++chunks_read;
        for (uint32_t offset = 0; offset < chunk_size;) {
            const uint32_t want = std::min(request, chunk_size - offset);
            common::IOSlice data;
            common::IOSlice meta;
            const int ret = client->ReadChunk(chunk_id, offset, want, false, &data, &meta);
            if (ret != 0) {
                std::cerr << "read chunk failed, chunk_id = " << chunk_id << ", ret = " << ret
                          << std::endl;
                return ret;
            }
            // The offset advances by want, not by what came back, so surplus bytes would be
            // written here and then again by the next read.
            if (data.size() > want) {
                std::cerr << "read chunk returned more than asked, chunk_id = " << chunk_id
                          << ", data length = " << data.size() << ", real_read_bytes=" << want
                          << std::endl;
                return kIOError;
            }
            int rc = data_file.Write(data);
            const std::string* failed = &FLAGS_outfile;
            if (rc == 0 && FLAGS_with_meta) {
                rc = meta_file.Write(meta);
                failed = &FLAGS_outfile_meta;
            }
            if (rc != 0) {
                std::cerr << "write file " << *failed << " failed: " << std::strerror(-rc)
                          << std::endl;
                return kIOError;
            }
            // A short read marks the end of the stored data. With 1 MiB requests and 1.5 MiB in
            // the last chunk, the second read brings 512 KiB; those bytes are already written
            // above when the loop stops.
            if (data.size() < want) {
                std::cout << "read chunk data is not enough, stop read chunks, curr chunk_id = "
                          << chunk_id << ", data length = " << data.size()
                          << ", real_read_bytes=" << want << std::endl;
                // Only the last chunk of a stored file is partly filled: a shorter chunk
                // before it means later data would be missing from the copy.
                if (k + 1 < ids.size()) {
                    std::cerr << "chunk_id = " << chunk_id
                              << " ends before the chunk list does, the copy is incomplete"
                              << std::endl;
                    return kIOError;
                }
                ended = true;
                break;
            }
            offset += want;
        }
    }
    // Reached only when every read and write succeeded; each earlier return leaves before any
    // Commit.
    for (auto [file, path] : outputs) {
        if (const int rc = file->Commit(); rc != 0) {
            std::cerr << "write file " << *path << " failed: " << std::strerror(-rc) << std::endl;
            return kIOError;
        }
    }
    std::cout << "data_chunk_cnt = " << chunks_read << std::endl;
    std::cout << "data_file size = " << data_file.Position() << std::endl;
    if (FLAGS_with_meta) {
        std::cout << "meta_file size = " << meta_file.Position() << std::endl;
    }
    return 0;
}

int do_read_write_file(ChunkClient* client, Args* args, const cc::PoolInfo& info) {
    if (args->infile.empty()) {
        std::printf("infile is empty\n");
        return kInvalidArgument;
    }
    const uint32_t chunk_size = info.chunk_size;
    const uint32_t request = args->length;
    // A chunk holds whole requests: one larger than a chunk could never be stored.
    if (request == 0 || chunk_size == 0 || request > chunk_size || FLAGS_chunk_num > UINT32_MAX) {
        std::printf("invalid parameter: length=%u chunk_size=%u chunk_num=%lu\n", request,
                    chunk_size, FLAGS_chunk_num);
        return kInvalidArgument;
    }
    std::vector<uint64_t> ids;
    // The narrowing is exact, since a --chunk_num above UINT32_MAX was refused above.
    int ret = client->AllocChunk(args->pool_id, static_cast<uint32_t>(FLAGS_chunk_num), &ids);
    if (ret == 0 && ids.empty()) {
        ret = -1;  // a success without a chunk: nothing to write to
    }
    if (ret != 0) {
        std::printf("Alloc chunks fail, ret=%d\n", ret);
        return ret;
    }
    InputFile input;
    if (input.Open(args->infile) != 0) {
        std::printf("open input file=%s fail\n", args->infile.c_str());
        return 1;
    }
    OutputFile output;
    // Opened directly under its final name, unlike the staged outputs of get, and before any chunk
    // is written.
    if (output.Open(args->outfile) != 0) {
        std::printf("open output file=%s fail\n", args->outfile.c_str());
        return 1;
    }

    // Fill: whole pieces of `request` bytes; a piece that does not fit seals the chunk and
    // starts the next one.
    std::printf("Begin read from infile and write to chunks\n");
    std::string piece(request, '\0');
    size_t index = 0;
    uint32_t offset = 0;
    // Captures index and offset by reference, so each call seals the chunk being filled at the
    // length it has reached by then.
    auto seal_current = [&]() {
        const int rc = client->SealChunk(ids[index], offset);
        if (rc != 0) {
            std::printf("seal chunk[%lu]=%lu fail, ret=%d\n", index, ids[index], rc);
        } else {
            std::printf("Finish write chunks[%lu]=%lu\n", index, ids[index]);
        }
        return rc;
    };
    for (;;) {
        const int64_t got = input.Read(piece.data(), request);
        if (got < 0) {
            std::printf("read input file=%s fail\n", args->infile.c_str());
            return static_cast<int>(got);
        }
        // The end of the input seals the chunk in progress. An empty input comes straight here and
        // seals the first chunk at length 0.
        if (got == 0) {
            std::printf("read end of input file=%s\n", args->infile.c_str());
            ret = seal_current();
            if (ret != 0) {
                return ret;
            }
            break;
        }
        common::IOSlice data;
        ret = data.append(piece.data(), static_cast<size_t>(got));
        if (ret != 0) {
            std::printf("char buffer[] transfer to IoSlice fail\n");
            return ret;
        }
        // Summed in 64 bits so that a large chunk size cannot wrap it. With chunks of 10 and
        // requests of 4, the third piece gives 8 + 4 = 12 and moves to a new chunk after a seal at
        // 8; a final piece of 2 would still fit.
        if (static_cast<uint64_t>(offset) + got > chunk_size) {
            ret = seal_current();
            if (ret != 0) {
                return ret;
            }
            // The piece already read is still in data and goes to the next chunk; only when no
            // chunk is left does the copy stop.
            if (++index == ids.size()) {
                std::printf("no chunk left for the rest of input file=%s\n", args->infile.c_str());
                return kFileTooBig;
            }
            offset = 0;
        }
        uint32_t length = 0;
        ret = client->AppendChunk(ids[index], data, common::IOSlice(), &length);
        if (ret != 0) {
            std::printf("AppendChunk chunk[%lu]=%lu fail, ret=%d\n", index, ids[index], ret);
            return ret;
        }
        offset += static_cast<uint32_t>(got);
    }
    std::printf("End read from infile and write to chunks\n");

    // Read back: `request` bytes at a time, chunk by chunk.
    std::printf("Begin read from chunks and write to outfile\n");
    ret = 0;
    for (index = 0, offset = 0; index < ids.size();) {
        common::IOSlice data;
        common::IOSlice meta;
        const int rc = client->ReadChunk(ids[index], offset, request, false, &data, &meta);
        if (rc == kExceedChunkLength) {
            ret = rc;
            break;
        }
        if (rc != 0) {
            std::printf("read chunks[%lu]=%lu fail, ret=%d\n", index, ids[index], rc);
            ret = rc;
            break;
        }
        // An empty read ends the whole read-back, not just this chunk, and leaves the result at 0.
        if (data.size() == 0) {
            std::printf("read chunks[%lu]=%lu end, no data to read\n", index, ids[index]);
            break;
        }
        std::printf("data length = %lu\n", data.size());
        if (output.Write(data) != 0) {
            std::printf("write output file=%s fail\n", args->outfile.c_str());
            return kIOError;
        }
        offset += request;
        if (offset >= chunk_size) {
            std::printf("Finish read chunks[%lu]=%lu\n", index, ids[index]);
            ++index;
            offset = 0;
            if (index == ids.size()) {
                std::printf("End read from chunks and write to outfile\n");
            }
        }
    }
    // Runs after a failed read too, since those branches break out of the loop instead of
    // returning. A failed close then replaces the read's code.
    if (output.Close() != 0) {
        std::printf("write output file=%s fail\n", args->outfile.c_str());
        return kIOError;
    }
    return ret;
}

}  // namespace zumet::vorn::store
