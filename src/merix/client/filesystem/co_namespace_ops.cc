/*
 * Supplies the path operations that the shared one-call templates cannot express. Access needs a
 * call that writes a result into the context, while stat chains two metadata calls and a
 * chunk-store query, each fed by the one before. A nonzero code at any step ends the attempt and
 * is passed on unchanged for the retrying loop to judge.
 */
#include "merix/client/filesystem/co_namespace_ops.h"

namespace zumet::vorn::merix::client {

std::shared_ptr<common::coroutine::CoroutineBase> CoAccess::MakeCall(const NamesShardInfo& shard,
                                                                     const std::string& full_path) {
    // The call writes straight into the context, so the context must outlive it.
    return std::make_shared<CoDealQueryPathBRPC_MDS>(shard, full_path, &ctx_->exists);
}

int CoStatFile::Entry(std::weak_ptr<common::coroutine::CoroutineBase>) {
    const std::string full_path = FullPath(ctx_->path);
    if (const int r = GetNameShardInfo(full_path, &names_shard_); r != 0) {
        return r;
    }
    inode_no_t inode_no = 0;
    if (const int r = Call<CoDealQueryInodeNoBRPC_MDS>(names_shard_, full_path, &inode_no);
        r != 0) {
        return r;
    }
    CHANNEL_LOG(merixclient_logger, trace)
        << "INode number of file: " << full_path << " is " << inode_no << ".";
    if (const int r = GetInodesShardInfo(inode_no, &inodes_shard_); r != 0) {
        return r;
    }
    // Query mode takes no open reference at the server: nothing to close afterwards.
    Inode inode;
    if (const int r =
            Call<CoDealOpenInodeBRPC_MDS>(inodes_shard_, inode_no, FileOpenMode::QUERY, &inode);
        r != 0) {
        return r;
    }
    // Must run before the length is summed: an unsealed chunk's length in the inode may lag behind
    // what the chunk store holds.
    if (const int r = QueryMetaForUnsealedChunks(client_->cc_wrapper(), inode); r != 0) {
        return r;
    }
    uint32_t file_len = 0;
    if (const int r = CheckedFileLength(inode, &file_len); r != 0) {
        return r;
    }
    // Written only after the last failing exit, so a failed attempt leaves no half-filled stat.
    ctx_->stat.file_len = file_len;
    ctx_->stat.last_modify = inode.modify_time;
    return 0;
}

}  // namespace zumet::vorn::merix::client
