// CoFileOp<Ctx>: the base of the four operation coroutines of an open file (CoPRead, CoRead,
// CoAppend, CoClose), over the retrying loop of CoClientOP (co_client_op.h).
//
// The loop calls Entry once per attempt; Entry admits the attempt by the file's state
// (StateCheck; refused: the state's error, file.h, which is final), sets the state
// (SetStateStart), runs the operation's OpEntry and sets the state back (SetStateFinish), whatever
// OpEntry answered. Done completes the context with the final result exactly once.
//
//   hook            base                    overridden by
//   StateCheck      admits kIdle only       CoPRead (every state)
//   SetStateStart   (pure)                  each operation
//   SetStateFinish  kIdle                   CoPRead, CoRead, CoClose
//
// Helpers for OpEntry: GetFsRef (the file's file system; 12504 "filesystem is not mounted",
// logged, once it is unmounted) and GetInodeShardInfo (routing of an inode by the map; 12532,
// logged, when the map has no shard for it).
//
// Ownership: made by File::*Async, owned by a std::shared_ptr and spawned on the client's
// environment; it holds the context, the client and the file for its whole life, the file system
// weakly. Client thread only.
#pragma once

#include <memory>
#include <utility>

#include "common/error_code.h"
#include "merix/client/coroutines/co_client_op.h"
#include "merix/client/filesystem/file.h"
#include "merix/client/filesystem/file_system.h"
#include "vorn_log.h"

namespace zumet::vorn::merix::client {

template <class Ctx>
class CoFileOp : public CoClientOP {
  public:
    // The file system, or why there is none.
    struct FsRef {
        std::shared_ptr<FileSystem> fs;
        int error = 0;
    };

    CoFileOp(std::shared_ptr<Ctx> ctx, std::shared_ptr<File> file)
        : CoClientOP(file->fs(), ctx->client), ctx_(std::move(ctx)), file_(std::move(file)) {}

  protected:
    int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) override {
        if (!StateCheck(file_->state())) {
            return File::StateToError(file_->state());
        }
        SetStateStart();
        const int r = OpEntry(std::move(self));
        SetStateFinish();
        return r;
    }
    int Done(int result) override {
        ctx_->Complete(result);
        return result;
    }

    // One attempt of the operation.
    virtual int OpEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) = 0;
    virtual bool StateCheck(FileState state) { return state == FileState::kIdle; }
    virtual void SetStateStart() = 0;
    virtual void SetStateFinish() { file_->set_state(FileState::kIdle); }

    FsRef GetFsRef() const {
        std::shared_ptr<FileSystem> fs = file_->fs();
        if (fs == nullptr) {
            CHANNEL_LOG(merixclient_logger, warning) << "Filesystem is already unmounted.";
            return {nullptr, error::kMerixClientFilesystemIsNotMounted};
        }
        return {std::move(fs), 0};
    }
    int GetInodeShardInfo(const FileSystem& fs, inode_no_t inode_no, InodesShardInfo* out) const {
        PathInfo path_info;
        if (!fs.InodeNumMapping(inode_no, &path_info)) {
            CHANNEL_LOG(merixclient_logger, warning)
                << "Get inode shard info of i_no: " << inode_no << " failed.";
            return error::kMerixClientGetMdsInfoForParticularInodeShardFailed;
        }
        out->FromMapPathInfo(&path_info, fs.fs_id(), client_->lease_info().client_id);
        return 0;
    }

    const std::shared_ptr<Ctx> ctx_;
    const std::shared_ptr<File> file_;
};

}  // namespace zumet::vorn::merix::client
