/*
 * Turns the command-line flags into one chunk operation and reports how it went. RunCommand opens
 * the pool through CreateCC, hands the client to an owner that outlives the command, and picks a
 * handler by comparing --type with fixed names. The handlers read their arguments straight from
 * the flags, make blocking calls and print each result code, which becomes the return value. Batch
 * delete is the exception here: it submits asynchronously and then polls the client until its
 * completion callback has run.
 */
#include "tools/store_tools/single_commands.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tools/store_tools/file_transfer.h"
#include "tools/store_tools/local_file.h"
#include "tools/store_tools/request_limits.h"
#include "tools/store_tools/test_data.h"
#include "tools/store_tools/tool_args.h"
#include "tools/store_tools/tool_strings.h"
#include "tools/store_tools/vorn_cc_flags.h"
#include "vorn_log.h"

namespace zumet::vorn::store {

namespace {

using cc::ChunkClient;

// write1 sends 63 appends of 16,384 bytes and a last one of 20,480, so a full run fills 1,032,192
// + 20,480 = 1,052,672 bytes, which is 1 MiB plus one 4 KiB block. Both sizes are multiples of 4
// KiB, so each append carries meta.
constexpr uint32_t kWrite1Appends = 63;
constexpr uint32_t kWrite1AppendSize = 16384;
constexpr uint32_t kWrite1LastAppendSize = 20480;

// An output path of /dev/null counts as no file at all, so nothing is opened or written for it and
// no size line appears.
bool NamesAFile(const std::string& path) {
    return !path.empty() && path != "/dev/null";
}

// Allocates the one chunk of `write` and `write1`; 0 with its id, or the failure.
int AllocOneChunk(ChunkClient* client, uint64_t* chunk_id) {
    std::vector<uint64_t> ids;
    int ret = client->AllocChunk(FLAGS_pool_id, 1, &ids);
    if (ret == 0 && ids.empty()) {
        ret = -1;  // a success without a chunk: nothing to write to
    }
    if (ret != 0) {
        std::printf("AllocChunk failed, pool_id=%u, res=%d\n", FLAGS_pool_id, ret);
        return ret;
    }
    *chunk_id = ids[0];
    std::printf("AllocChunk success, pool_id=%u chunk_id=%lu\n", FLAGS_pool_id, *chunk_id);
    return 0;
}

// One append of `size` bytes of 'd' with their IOMeta slots (none when size is not a multiple
// of 4 KiB), and its result line.
int AppendTestBytes(ChunkClient* client, uint64_t chunk_id, uint32_t size) {
    const std::string bytes(size, 'd');
    std::string meta_bytes;
    // Meta slots exist only for whole 4 KiB blocks. A size of 16,384 gives 4 slots, or 256 meta
    // bytes, while a size of 5,000 leaves meta_bytes empty and sends the data alone. Both strings
    // stay alive until the blocking append has returned.
    if (size % kMetaBlockSize == 0) {
        GenerateMeta(bytes, &meta_bytes);
    }
    common::IOSlice data;
    common::IOSlice meta;
    data.append(bytes);
    meta.append(meta_bytes);
    uint32_t length = 0;
    const int ret = client->AppendChunk(chunk_id, data, meta, &length);
    std::printf("Append chunk_id=%lu RetCode=%d chunk_length=%u\n", chunk_id, ret, length);
    return ret;
}

int DoAlloc(ChunkClient* client) {
    // The client takes a 32-bit count. Without this test the cast below would wrap, and a request
    // for 4,294,967,297 chunks would quietly allocate one.
    if (FLAGS_chunk_num > UINT32_MAX) {
        std::fprintf(stderr, "invalid parameter: chunk_num=%lu\n", FLAGS_chunk_num);
        return -22;
    }
    std::vector<uint64_t> ids;
    const int ret = client->AllocChunk(FLAGS_pool_id, static_cast<uint32_t>(FLAGS_chunk_num), &ids);
    // A failure code can come with some ids. Only a failure with no ids ends here; a partial one
    // goes on to list the chunks that were allocated, so that they can still be used or deleted,
    // and still returns the failure code.
    if (ret != 0 && ids.empty()) {
        std::printf("AllocChunk failed, pool_id=%u, res=%d\n", FLAGS_pool_id, ret);
        return ret;
    }
    if (ret != 0) {
        std::printf(
            "AllocChunk less than expected, pool_id=%u, allocated chunk count=%lu, res=%d\n",
            FLAGS_pool_id, ids.size(), ret);
    } else {
        std::printf("AllocChunk success, pool_id=%u, allocated chunk count=%lu\n", FLAGS_pool_id,
                    ids.size());
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        std::printf("chunk[%lu] = %lu\n", i, ids[i]);
    }
    return ret;
}

int DoWrite(ChunkClient* client, const cc::PoolInfo& info) {
    // The length is tested before the allocation, so a refused request leaves no empty chunk
    // behind in the pool.
    int ret = CheckRequestLength(FLAGS_length, info.chunk_size, FLAGS_pool_id);
    if (ret != 0) {
        return ret;
    }
    uint64_t chunk_id = 0;
    ret = AllocOneChunk(client, &chunk_id);
    if (ret != 0) {
        return ret;
    }
    return AppendTestBytes(client, chunk_id, FLAGS_length);
}

int DoWrite1(ChunkClient* client) {
    uint64_t chunk_id = 0;
    int ret = AllocOneChunk(client, &chunk_id);
    if (ret != 0) {
        return ret;
    }
    for (uint32_t i = 0; i < kWrite1Appends; ++i) {
        ret = AppendTestBytes(client, chunk_id, kWrite1AppendSize);
    }
    return AppendTestBytes(client, chunk_id, kWrite1LastAppendSize);
}

// Writes `bytes` to a fresh output file and prints "<label> size = <bytes written>".
int WriteOutputFile(const std::string& path, const common::IOSlice& bytes, const char* label) {
    // Local failures are reduced to two codes, -2 for the open and -5 for the write or close,
    // while the message keeps the detailed cause. The helpers return negative errno values, hence
    // the sign change before strerror.
    OutputFile file;
    if (const int rc = file.Open(path); rc != 0) {
        std::cerr << "open file " << path << " failed: " << std::strerror(-rc) << std::endl;
        return -2;
    }
    int rc = file.Write(bytes);
    // The file is closed even after a failed write, and a close failure counts too, because a file
    // system may report a write error only then. The write's own error wins when both fail.
    const int close_rc = file.Close();
    if (rc == 0) {
        rc = close_rc;
    }
    if (rc != 0) {
        std::cerr << "write file " << path << " failed: " << std::strerror(-rc) << std::endl;
        return -5;
    }
    std::cout << label << " size = " << file.Position() << std::endl;
    return 0;
}

int DoRead(ChunkClient* client) {
    common::IOSlice data;
    common::IOSlice meta;
    const int ret = client->ReadChunk(FLAGS_chunk_id, FLAGS_offset, FLAGS_length, FLAGS_only_meta,
                                      &data, &meta);
    std::printf(
        "Read chunk_id=%lu RetCode=%d offset=%u length=%u read data length=%lu read meta "
        "length=%lu\n",
        FLAGS_chunk_id, ret, FLAGS_offset, FLAGS_length, data.size(), meta.size());
    // A failed read never touches the output file, so an earlier file of that name survives. Once
    // the read has succeeded and a file is named, the result of the command is that of the local
    // writes.
    if (ret != 0 || !NamesAFile(FLAGS_outfile)) {
        return ret;
    }
    int rc = WriteOutputFile(FLAGS_outfile, data, "data_file");
    // The meta file is written only after the data file succeeded, so a data failure is not hidden
    // by a later success.
    if (rc == 0 && FLAGS_with_meta && NamesAFile(FLAGS_outfile_meta)) {
        rc = WriteOutputFile(FLAGS_outfile_meta, meta, "meta_file");
    }
    return rc;
}

int DoDelete(ChunkClient* client) {
    const int ret = client->DeleteChunk(FLAGS_chunk_id);
    std::printf("Delete chunk_id=%lu RetCode=%d\n", FLAGS_chunk_id, ret);
    return ret;
}

int DoQuery(ChunkClient* client) {
    cc::ChunkInfo info;
    const int ret = client->QueryChunk(FLAGS_chunk_id, &info);
    std::printf("Query chunk_id=%lu RetCode=%d chunk_length=%u is_sealed=%d\n", info.chunk_id, ret,
                info.length, info.is_sealed ? 1 : 0);
    return ret;
}

int DoSeal(ChunkClient* client) {
    int ret = client->SealChunk(FLAGS_chunk_id, FLAGS_length);
    std::printf("Seal chunk_id=%lu RetCode=%d chunk_length=%u\n", FLAGS_chunk_id, ret,
                FLAGS_length);
    // The delete depends on a successful seal, and its code then replaces the seal's. A seal that
    // fails leaves the chunk in place and returns its own code.
    if (ret == 0 && FLAGS_delete_sealed_chunk) {
        ret = client->DeleteChunk(FLAGS_chunk_id);
        std::printf("Delete Sealed chunk_id=%lu RetCode=%d\n", FLAGS_chunk_id, ret);
    }
    return ret;
}

}  // namespace

Args ArgsFromFlags() {
    Args args;
    args.thread_num = FLAGS_thread_num;
    args.io_depth = FLAGS_io_depth;
    args.length = FLAGS_length;
    args.pool_id = FLAGS_pool_id;
    args.type = FLAGS_type;
    args.infile = FLAGS_infile;
    args.outfile = FLAGS_outfile;
    args.aio = FLAGS_aio;
    args.random = FLAGS_random;
    return args;
}

int CreateCC(cc::PoolInfo* info, ChunkClient** client) {
    cc::ChunkClientOptions::GetInstance();
    // The caller gets the pointer before Init or OpenPool can fail, so it can free the client on
    // every path.
    auto* created = new ChunkClient();
    *client = created;
    // Operations on a client that did not start are not allowed: stop here instead.
    int ret = created->Init();
    if (ret != 0) {
        std::printf("ChunkClient Init failed, ret=%d\n", ret);
        return ret;
    }
    ret = created->OpenPool(FLAGS_pool_id, info);
    if (ret != 0) {
        std::printf("OpenPool failed, pool_id=%u RetCode=%d\n", FLAGS_pool_id, ret);
    }
    return ret;
}

void BatchDeleteChunkCallBack(cc::AioBatchDeleteChunkContext* batch) {
    std::cout << "delete success cnt=" << batch->success_cnt << ", failed cnt=" << batch->failed_cnt
              << std::endl;
    std::string failed;
    // Each item carries its own result, so the failed ids are collected here in submission order.
    // Ids 7 and 9 build up as "7,9," and the last comma is dropped before printing.
    for (const cc::AioDeleteChunkContext* item : batch->items) {
        if (item->ret != 0) {
            failed += std::to_string(item->chunk_id) + ",";
        }
    }
    if (!failed.empty()) {
        failed.pop_back();
        std::cout << "failed chunk list=" << failed << std::endl;
    }
    // This must stay the last use of the batch: once the field is null the waiting function leaves
    // its loop and frees the batch with its items.
    batch->user_arg = nullptr;
}

int batch_delete_chunk(ChunkClient* client) {
    if (FLAGS_chunklist.empty()) {
        return -22;
    }
    std::vector<uint64_t> ids;
    // A list with one bad id is refused whole, before any context is allocated, so no chunk is
    // deleted on the strength of a partly readable list.
    if (!ParseChunkList(FLAGS_chunklist, &ids) || ids.empty()) {
        return -22;
    }
    auto* batch = new cc::AioBatchDeleteChunkContext();
    // user_arg serves as the pending mark: any non-null value means the callback has not run yet,
    // and the batch's own address is a handy one. It has to be set before submission, or a
    // completion could be overwritten and the wait below would not end.
    batch->user_arg = batch;
    batch->callback = BatchDeleteChunkCallBack;
    for (uint64_t id : ids) {
        auto* item = new cc::AioDeleteChunkContext();
        item->chunk_id = id;
        batch->items.push_back(item);
    }
    // A submission that fails is not waited for, since the loop below relies on a callback to end
    // it. Its code is returned as it is.
    int ret = client->AioBatchDeleteChunk(batch);
    if (ret != 0) {
        std::fprintf(stderr, "Batch delete chunk failed, ret=%d\n", ret);
    } else {
        // The callback is delivered by polling on this thread, so sleeping alone would never end
        // the loop. Each round sleeps first, which makes even a quick batch take about a second.
        // There is no time limit.
        while (batch->user_arg != nullptr) {
            ::sleep(1);
            client->ProcessCompletion(10);
        }
        // The batch's result is read only after completion and before the batch is freed.
        ret = batch->ret;
    }
    // This function owns the items as well as the batch, and frees both on success and failure
    // alike.
    for (cc::AioDeleteChunkContext* item : batch->items) {
        delete item;
    }
    delete batch;
    return ret;
}

int RunCommand() {
    cc::PoolInfo info;
    info.pool_type = 1;
    ChunkClient* created = nullptr;
    int ret = CreateCC(&info, &created);
    // Destroyed when the command is over: every operation of it has completed by then.
    const std::unique_ptr<ChunkClient> owner(created);
    ChunkClient* client = owner.get();
    // The owner already holds the client at this point, so returning early also destroys a client
    // that failed to start or to open the pool.
    if (ret != 0) {
        std::printf("OpenPool failed, pool_id=%u RetCode=%d\n", FLAGS_pool_id, ret);
        return ret;
    }
    const std::string& type = FLAGS_type;
    if (type == "alloc") {
        return DoAlloc(client);
    }
    if (type == "write") {
        return DoWrite(client, info);
    }
    if (type == "write1") {
        return DoWrite1(client);
    }
    if (type == "read") {
        return DoRead(client);
    }
    if (type == "delete") {
        return DoDelete(client);
    }
    if (type == "query") {
        return DoQuery(client);
    }
    if (type == "seal") {
        return DoSeal(client);
    }
    if (type == "read_write_file") {
        std::cout << "first read from file, write to chunk, next, read from chunk, write to file"
                  << std::endl;
        Args args = ArgsFromFlags();
        return do_read_write_file(client, &args, info);
    }
    if (type == "put") {
        return put_to_chunks(client, info.chunk_size);
    }
    if (type == "get") {
        return get_from_chunks(client, info.chunk_size);
    }
    if (type == "batch_delete") {
        // Logging is switched off only now, after the pool has been opened, so messages from
        // start-up are still logged. The switch is not turned back on here.
        Logger::SetEnabled(false);
        return batch_delete_chunk(client);
    }
    return 0;
}

}  // namespace zumet::vorn::store
