// CoFileSystemOp<Ctx>: the base of every namespace operation of a mounted file system (create,
// delete, rename, access, stat, list, open), and SpawnFileSystemOp, the one way a FileSystem
// entry point starts such an operation.
//
// An operation is a retrying coroutine (co_client_op.h) over one leaf context of
// async_context.h. The entry point stores the file system in the context, makes the operation
// and spawns it on the client's environment; the retrying loop calls the operation's Entry once
// per attempt and ends in Done, which completes the context with the final result (0 or a
// positive code). A start the work queue refuses (12530) completes the context at once, so that
// no caller waits for an operation that never runs.
//
// Routing, for Entry (CoNamespaceOpBase):
//
//   FullPath(path)               "<fs name>/<path>" without the path's leading slashes, then
//                                without every trailing slash of the whole: "/a/b/" -> "fs/a/b",
//                                "a" -> "fs/a", "//x" -> "fs/x", "/" and "" -> "fs"
//   GetNameShardInfo(path)       the name shard of a full path: 0, or 12533 (warning) when the
//                                map has none (no shard, map invalid, another file system's name)
//   GetInodesShardInfo(i_no)     the inode shard of i_no >> 32: 0, or 12532 (warning)
//   GetNamesShardInfo(dir)       every name shard a listing of `dir` visits, appended in the
//                                map's order: 0, or 12533 (warning)
//   CheckedFileLength(inode)     the file length of an inode a metadata server or the chunk store
//                                described: 0, or 12526 (error) when a chunk claims more bytes
//                                than the data pool's chunk size or the chunks sum to 2^32 bytes
//                                or more (the length would wrap)
//
// Every record is stamped with the file system's id and the client's current client id.
//
// Ownership: the operation holds its context, the client and the file system strongly for its
// whole run, so each outlives it; the context holds neither the operation nor the file system's
// operations. Threads: client thread only (the map has its own lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "merix/client/async_context.h"
#include "merix/client/client_coroutine_env.h"
#include "merix/client/coroutines/co_client_op.h"
#include "merix/client/filesystem/file_system.h"
#include "merix/client/fs_client_records.h"
#include "vorn_log.h"

namespace zumet::vorn::merix::client {

// "<fs_name>/<path>" in the form the file-system map routes (see the top of the file).
std::string FullPath(const std::string& fs_name, const std::string& path);

class CoNamespaceOpBase : public CoClientOP {
  public:
    // `fs` and `client` must not be null.
    CoNamespaceOpBase(std::shared_ptr<FileSystem> fs, std::shared_ptr<Client> client);
    ~CoNamespaceOpBase() override;

  protected:
    std::string FullPath(const std::string& path) const;
    int GetNameShardInfo(const std::string& full_path, NamesShardInfo* out) const;
    int GetInodesShardInfo(inode_no_t inode_no, InodesShardInfo* out) const;
    int GetNamesShardInfo(const std::string& full_dir_path, std::vector<NamesShardInfo>* out) const;
    // Into *file_len on success; *file_len is left alone on 12526.
    int CheckedFileLength(const Inode& inode, uint32_t* file_len) const;

    // Keeps the file system alive while the operation runs.
    const std::shared_ptr<FileSystem> filesystem_;
};

template <class Ctx>
class CoFileSystemOp : public CoNamespaceOpBase {
  public:
    // The context's file system and client must be set.
    explicit CoFileSystemOp(std::shared_ptr<Ctx> ctx)
        : CoNamespaceOpBase(ctx->fs, ctx->client), ctx_(std::move(ctx)) {}

  protected:
    // Completes the context with `result` (its callback runs, when it has one).
    int Done(int result) override {
        ctx_->Complete(result);
        return result;
    }

    const std::shared_ptr<Ctx> ctx_;
};

// Stores `fs` in the context, makes an Op over it (with `args` after the context) and spawns it
// on the client thread. Always 0: a refused start completes the context with the refusal.
template <class Op, class Ctx, class... Args>
int SpawnFileSystemOp(FileSystem& fs, const std::shared_ptr<Ctx>& ctx, Args&&... args) {
    ctx->fs = fs.shared_from_this();
    auto op = std::make_shared<Op>(ctx, std::forward<Args>(args)...);
    if (const int r = ctx->client->co_env().Spawn(std::move(op)); r != 0) {
        CHANNEL_LOG(merixclient_logger, warning)
            << "Cannot start an operation on fs with id:" << fs.fs_id() << ". r=" << r;
        ctx->Complete(r);
    }
    return 0;
}

}  // namespace zumet::vorn::merix::client
