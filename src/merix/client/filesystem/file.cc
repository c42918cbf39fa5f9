#include "merix/client/filesystem/file.h"

#include <utility>

namespace zumet::vorn::merix::client {

File::File(std::weak_ptr<Client> client, std::shared_ptr<FileSystem> fs, Inode inode)
    : client_(std::move(client)), fs_(std::move(fs)), inode_(std::move(inode)) {}

int File::Seek(const std::shared_ptr<SeekAsyncContext>& ctx) {
    position_ = ctx->offset;
    ctx->Complete(0);
    return 0;
}

int File::Tell(const std::shared_ptr<TellAsyncContext>& ctx) {
    ctx->position = position_;
    ctx->Complete(0);
    return 0;
}

}  // namespace zumet::vorn::merix::client
