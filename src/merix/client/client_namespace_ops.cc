// The synchronous namespace operations of Client, over Client::FileSystemOp.
#include <utility>

#include "merix/client/client.h"
#include "merix/client/client_sync_ops.h"

namespace zumet::vorn::merix::client {
namespace {

// Runs `Op` on a context of type Ctx whose path is `path`; `extract` reads a successful
// context's outputs.
template <auto Op, class Ctx, class Extract>
int RunPathOp(Client& client, uint32_t fs_id, const std::string& path, Extract extract) {
    // path and extract can be captured by reference because FileSystemOp runs both lambdas on the
    // calling thread before it returns. The casts hold because FileSystemOp itself creates the
    // context as a Ctx.
    return client.FileSystemOp<Op, Ctx>(
        fs_id, [&path](FileSystemOpAsyncContext* ctx) { static_cast<Ctx*>(ctx)->path = path; },
        [&extract](FileSystemOpAsyncContext* ctx) {
            // A context the queue refused was never completed, and its result is no answer.
            if (ctx->completed() && ctx->result == 0) {
                // Passed as non-const so that an extractor may move large outputs out instead of
                // copying them.
                extract(*static_cast<Ctx*>(ctx));
            }
        });
}

template <auto Op, class Ctx>
int RunPathOp(Client& client, uint32_t fs_id, const std::string& path) {
    return RunPathOp<Op, Ctx>(client, fs_id, path, [](const Ctx&) {});
}

template <auto Op, class Ctx>
int RunRenameOp(Client& client, uint32_t fs_id, const std::string& src_path,
                const std::string& dst_path) {
    // The empty braces become an empty std::function, which FileSystemOp tests for and skips, so a
    // rename hands back nothing but its code.
    return client.FileSystemOp<Op, Ctx>(fs_id,
                                        [&](FileSystemOpAsyncContext* ctx) {
                                            static_cast<Ctx*>(ctx)->src_path = src_path;
                                            static_cast<Ctx*>(ctx)->dst_path = dst_path;
                                        },
                                        {});
}

}  // namespace

// The member pointer and the context type have to match, because FileSystemOp calls the one with a
// shared_ptr to the other. If fs_id is not mounted, the method is not called and the context
// completes with 12504.
int Client::CreateDir(uint32_t fs_id, const std::string& path) {
    return RunPathOp<&FileSystem::CreateDirAsync, CreateDirAsyncContext>(*this, fs_id, path);
}

int Client::DeleteDir(uint32_t fs_id, const std::string& path) {
    return RunPathOp<&FileSystem::DeleteDirAsync, DeleteDirAsyncContext>(*this, fs_id, path);
}

int Client::CreateFile(uint32_t fs_id, const std::string& path) {
    return RunPathOp<&FileSystem::CreateFileAsync, CreateFileAsyncContext>(*this, fs_id, path);
}

int Client::DeleteFile(uint32_t fs_id, const std::string& path) {
    return RunPathOp<&FileSystem::DeleteFileAsync, DeleteFileAsyncContext>(*this, fs_id, path);
}

int Client::RenameFile(uint32_t fs_id, const std::string& src_path, const std::string& dst_path) {
    return RunRenameOp<&FileSystem::RenameFileAsync, RenameFileAsyncContext>(*this, fs_id, src_path,
                                                                             dst_path);
}

int Client::RenameDir(uint32_t fs_id, const std::string& src_path, const std::string& dst_path) {
    return RunRenameOp<&FileSystem::RenameDirAsync, RenameDirAsyncContext>(*this, fs_id, src_path,
                                                                           dst_path);
}

// *exists is written only if the context completed with result 0. After a failure it still holds
// the caller's old value, so the return code has to be checked first.
int Client::Access(uint32_t fs_id, const std::string& path, bool* exists) {
    return RunPathOp<&FileSystem::AccessAsync, AccessAsyncContext>(
        *this, fs_id, path, [exists](const AccessAsyncContext& ctx) { *exists = ctx.exists; });
}

// Follows the same rule as Access: *stat is overwritten on success only.
int Client::Stat(uint32_t fs_id, const std::string& path, FileStat* stat) {
    return RunPathOp<&FileSystem::StatFileAsync, StatFileAsyncContext>(
        *this, fs_id, path, [stat](const StatFileAsyncContext& ctx) { *stat = ctx.stat; });
}

// The extractor takes the context by mutable reference to move the list out, replacing whatever
// *entries held. On failure *entries keeps its earlier contents.
int Client::ListDir(uint32_t fs_id, const std::string& path, std::vector<DirEntry>* entries) {
    return RunPathOp<&FileSystem::ListDirAsync, ListDirAsyncContext>(
        *this, fs_id, path,
        [entries](ListDirAsyncContext& ctx) { *entries = std::move(ctx.entries); });
}

}  // namespace zumet::vorn::merix::client
