// The path operations of a mounted file system, one coroutine class each, started by the
// FileSystem entry points (file_system.h) over their contexts (async_context.h):
//
//   class          context                  metadata-server call (routed by)    writes on 0
//   CoCreateDir    CreateDirAsyncContext    DealCreateDir (path)                -
//   CoDeleteDir    DeleteDirAsyncContext    DealDeleteDir (path)                -
//   CoCreateFile   CreateFileAsyncContext   DealCreateFile (path)               -
//   CoDeleteFile   DeleteFileAsyncContext   DealDeleteFile (path)               -
//   CoRenameFile   RenameFileAsyncContext   DealRenameFile (old path)           -
//   CoRenameDir    RenameDirAsyncContext    DealRenameDir (old path)            -
//   CoAccess       AccessAsyncContext       DealQueryPath (path)                exists
//   CoStatFile     StatFileAsyncContext     DealQueryInodeNo (path), then       stat
//                                           DealOpenInode in query mode (inode)
//
// One attempt (Entry): the full path (co_file_system_op.h; a rename makes both and sends both
// to the old path's metadata server, whichever shard the new one lies in), its name shard from
// the map (12533 when there is none: final, no call), one call as a child coroutine, and its
// result unchanged: 0, the server's `r`, 12308 when the call failed, 11301 when the server lacks
// the method. The retrying loop (co_client_op.h) judges the result: 12607, 12613 and 12615
// refresh the map first, 12308, 12664 and the other retryable codes try again after the retry
// period, anything else ends the operation. An attempt that fails writes nothing into the
// context.
//
// CoStatFile goes on from the inode number: the inode shard of its high 32 bits (12532 when
// there is none), the inode in query mode (which is never closed), the current length of every
// unsealed chunk from the chunk store (a chunk the store no longer has counts as 0 bytes), then
// the file length, refused with 12526 when a chunk claims more than the pool's chunk size or the
// sum reaches 2^32 bytes (co_file_system_op.h). A file without chunks asks the store nothing.
//
// Threads: client thread only, as every operation.
#pragma once

#include <memory>
#include <string>

#include "merix/client/coroutines/co_mds.h"
#include "merix/client/filesystem/co_file_system_op.h"

namespace zumet::vorn::merix::client {

// One metadata-server call, made by MakeCall, routed by the name shard of RoutedPath.
template <class Ctx>
class CoNameShardOp : public CoFileSystemOp<Ctx> {
  public:
    using CoFileSystemOp<Ctx>::CoFileSystemOp;

  protected:
    int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) override {
        (void)self;
        const std::string full_path = this->FullPath(RoutedPath());
        NamesShardInfo shard;
        if (const int r = this->GetNameShardInfo(full_path, &shard); r != 0) {
            return r;
        }
        return this->Call(MakeCall(shard, full_path));
    }

    // The context's path that selects the metadata server, before FullPath.
    virtual const std::string& RoutedPath() const = 0;
    // The call of one attempt, to the server of `shard`, on the routed path's full form.
    virtual std::shared_ptr<common::coroutine::CoroutineBase> MakeCall(
        const NamesShardInfo& shard, const std::string& full_path) = 0;
};

// A call on the context's one path.
template <class Ctx, class MdsCall>
class CoPathCallOp : public CoNameShardOp<Ctx> {
  public:
    using CoNameShardOp<Ctx>::CoNameShardOp;

  protected:
    const std::string& RoutedPath() const override { return this->ctx_->path; }
    std::shared_ptr<common::coroutine::CoroutineBase> MakeCall(
        const NamesShardInfo& shard, const std::string& full_path) override {
        return std::make_shared<MdsCall>(shard, full_path);
    }
};

// A rename of the context's source path to its destination path.
template <class Ctx, class MdsCall>
class CoRenameCallOp : public CoNameShardOp<Ctx> {
  public:
    using CoNameShardOp<Ctx>::CoNameShardOp;

  protected:
    const std::string& RoutedPath() const override { return this->ctx_->src_path; }
    std::shared_ptr<common::coroutine::CoroutineBase> MakeCall(
        const NamesShardInfo& shard, const std::string& full_path) override {
        return std::make_shared<MdsCall>(shard, full_path, this->FullPath(this->ctx_->dst_path));
    }
};

class CoCreateDir final : public CoPathCallOp<CreateDirAsyncContext, CoDealCreateDirBRPC_MDS> {
  public:
    using CoPathCallOp::CoPathCallOp;
};

class CoDeleteDir final : public CoPathCallOp<DeleteDirAsyncContext, CoDealDeleteDirBRPC_MDS> {
  public:
    using CoPathCallOp::CoPathCallOp;
};

class CoCreateFile final : public CoPathCallOp<CreateFileAsyncContext, CoDealCreateFileBRPC_MDS> {
  public:
    using CoPathCallOp::CoPathCallOp;
};

class CoDeleteFile final : public CoPathCallOp<DeleteFileAsyncContext, CoDealDeleteFileBRPC_MDS> {
  public:
    using CoPathCallOp::CoPathCallOp;
};

class CoRenameFile final : public CoRenameCallOp<RenameFileAsyncContext, CoDealRenameFileBRPC_MDS> {
  public:
    using CoRenameCallOp::CoRenameCallOp;
};

class CoRenameDir final : public CoRenameCallOp<RenameDirAsyncContext, CoDealRenameDirBRPC_MDS> {
  public:
    using CoRenameCallOp::CoRenameCallOp;
};

class CoAccess final : public CoNameShardOp<AccessAsyncContext> {
  public:
    using CoNameShardOp::CoNameShardOp;

  protected:
    const std::string& RoutedPath() const override { return ctx_->path; }
    // The call writes the context's exists flag only from a reply with r 0.
    std::shared_ptr<common::coroutine::CoroutineBase> MakeCall(
        const NamesShardInfo& shard, const std::string& full_path) override;
};

class CoStatFile final : public CoFileSystemOp<StatFileAsyncContext> {
  public:
    using CoFileSystemOp::CoFileSystemOp;

  protected:
    int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;

  private:
    // Routing of the latest attempt.
    NamesShardInfo names_shard_;
    InodesShardInfo inodes_shard_;
};

}  // namespace zumet::vorn::merix::client
