// The namespace entry points of FileSystem: each starts its operation's coroutine.
#include "merix/client/filesystem/file_system.h"

#include "merix/client/filesystem/co_file_system_op.h"
#include "merix/client/filesystem/co_list_dir.h"
#include "merix/client/filesystem/co_namespace_ops.h"

namespace zumet::vorn::merix::client {

// The coroutine class in the template argument is what selects the operation, here and in the
// methods below, so it has to agree with the context type in the signature.
int FileSystem::CreateDirAsync(const std::shared_ptr<CreateDirAsyncContext>& ctx) {
    return SpawnFileSystemOp<CoCreateDir>(*this, ctx);
}

// Directories and files have separate delete coroutines. The caller picks one by the method it
// calls; nothing at this level looks at what the path names.
int FileSystem::DeleteDirAsync(const std::shared_ptr<DeleteDirAsyncContext>& ctx) {
    return SpawnFileSystemOp<CoDeleteDir>(*this, ctx);
}

int FileSystem::CreateFileAsync(const std::shared_ptr<CreateFileAsyncContext>& ctx) {
    return SpawnFileSystemOp<CoCreateFile>(*this, ctx);
}

int FileSystem::DeleteFileAsync(const std::shared_ptr<DeleteFileAsyncContext>& ctx) {
    return SpawnFileSystemOp<CoDeleteFile>(*this, ctx);
}

// As with deletion, the choice between file and directory rename is made by the caller.
int FileSystem::RenameFileAsync(const std::shared_ptr<RenameFileAsyncContext>& ctx) {
    return SpawnFileSystemOp<CoRenameFile>(*this, ctx);
}

int FileSystem::RenameDirAsync(const std::shared_ptr<RenameDirAsyncContext>& ctx) {
    return SpawnFileSystemOp<CoRenameDir>(*this, ctx);
}

int FileSystem::AccessAsync(const std::shared_ptr<AccessAsyncContext>& ctx) {
    return SpawnFileSystemOp<CoAccess>(*this, ctx);
}

int FileSystem::StatFileAsync(const std::shared_ptr<StatFileAsyncContext>& ctx) {
    return SpawnFileSystemOp<CoStatFile>(*this, ctx);
}

// The returned code concerns the start alone; the listing's outcome is known once the context
// completes.
int FileSystem::ListDirAsync(const std::shared_ptr<ListDirAsyncContext>& ctx) {
    return SpawnFileSystemOp<CoListDir>(*this, ctx);
}

}  // namespace zumet::vorn::merix::client
