// The two call templates of the client's synchronous API (declared in client.h): a caller
// thread makes a context, posts a job with priority 1 and waits for the context.
//
//   FileSystemOp  the job finds the mounted file system by id (none: 12504, warning
//                 " No mounted filesystem with id=<id> found!") and runs the operation on it
//   FileOp        the job finds the open file by id (none: 12506, warning
//                 " No opened file with file_id=<id> found!"), stores it in the context and
//                 runs the operation on it
//
// The operation completes the context itself; its return value is not looked at. The extract
// function runs after the wake-up whatever the result. The job holds the context weakly and the
// client by a plain pointer (it sits in the client's own queue), so a job that never runs keeps
// nothing alive.
#pragma once

#include <memory>

#include "common/error_code.h"
#include "merix/client/client.h"
#include "merix/client/filesystem/file.h"
#include "merix/client/filesystem/file_system.h"
#include "vorn_log.h"

namespace zumet::vorn::merix::client {

template <class Ctx, class Body>
int Client::PostAndWait(const std::shared_ptr<Ctx>& ctx, Body body) {
    SyncToAsyncHelper bridge;
    return RunAndWait(ctx, bridge, [this, &ctx, &body] {
        return SubmitOperation([weak = std::weak_ptr<Ctx>(ctx), body = std::move(body)] {
            if (std::shared_ptr<Ctx> job_ctx = weak.lock()) {
                body(job_ctx);
            }
        });
    });
}

template <auto Op, class Ctx>
int Client::FileSystemOp(uint32_t fs_id, const std::function<void(FileSystemOpAsyncContext*)>& fill,
                         const std::function<void(FileSystemOpAsyncContext*)>& extract) {
    auto ctx = std::make_shared<Ctx>(shared_from_this());
    if (fill) {
        fill(ctx.get());
    }
    const int r = PostAndWait(ctx, [this, fs_id](const std::shared_ptr<Ctx>& job_ctx) {
        std::shared_ptr<FileSystem> fs = GetMountedFS(fs_id);
        if (fs == nullptr) {
            CHANNEL_LOG(merixclient_logger, warning)
                << " No mounted filesystem with id=" << fs_id << " found!";
            job_ctx->Complete(error::kMerixClientFilesystemIsNotMounted);
            return;
        }
        (void)((*fs).*Op)(job_ctx);
    });
    if (extract) {
        extract(ctx.get());
    }
    return r;
}

template <auto Op, class Ctx>
int Client::FileOp(uint32_t file_id, const std::function<void(FileOpAsyncContext*)>& fill,
                   const std::function<void(FileOpAsyncContext*)>& extract) {
    auto ctx = std::make_shared<Ctx>(shared_from_this());
    if (fill) {
        fill(ctx.get());
    }
    const int r = PostAndWait(ctx, [this, file_id](const std::shared_ptr<Ctx>& job_ctx) {
        std::shared_ptr<File> file = GetOpenedFile(file_id);
        if (file == nullptr) {
            CHANNEL_LOG(merixclient_logger, warning)
                << " No opened file with file_id=" << file_id << " found!";
            job_ctx->Complete(error::kMerixClientFileIsNotOpened);
            return;
        }
        job_ctx->file = std::move(file);
        (void)((*job_ctx->file).*Op)(job_ctx);
    });
    if (extract) {
        extract(ctx.get());
    }
    return r;
}

}  // namespace zumet::vorn::merix::client
