/*
 * Turns paths and inode numbers into the shard records that metadata calls are sent with, and
 * checks the length an inode's chunks add up to. A user path goes through FullPath first, and the
 * result is what the name lookups expect. The lookups keep no result between calls, so an attempt
 * made after a map refresh gets the new routing and the current client id. Output parameters are
 * written only on success.
 */
#include "merix/client/filesystem/co_file_system_op.h"

#include "common/error_code.h"

namespace zumet::vorn::merix::client {

std::string FullPath(const std::string& fs_name, const std::string& path) {
    const size_t first = path.find_first_not_of('/');
    std::string full = fs_name + "/";
    // When the path is empty or all slashes, first is npos, and append with that position would
    // throw.
    if (first != std::string::npos) {
        full.append(path, first);
    }
    // Trimming the whole string also removes the separator added above, which is how the root
    // becomes the bare name. Inner slashes stay: "//a//b/" on "fs" becomes "fs/a//b".
    const size_t last = full.find_last_not_of('/');
    if (last != std::string::npos) {
        full.resize(last + 1);
    }
    return full;
}

// The base is initialized before the member, so it gets a copy of fs and the member may then take
// the original by move.
CoNamespaceOpBase::CoNamespaceOpBase(std::shared_ptr<FileSystem> fs, std::shared_ptr<Client> client)
    : CoClientOP(fs, std::move(client)), filesystem_(std::move(fs)) {}

CoNamespaceOpBase::~CoNamespaceOpBase() = default;

std::string CoNamespaceOpBase::FullPath(const std::string& path) const {
    // The qualifier is required: inside the class the member of the same name hides the free
    // function.
    return client::FullPath(filesystem_->fs_name(), path);
}

int CoNamespaceOpBase::GetNameShardInfo(const std::string& full_path, NamesShardInfo* out) const {
    PathInfo info;
    if (!filesystem_->PathMapping(full_path, &info)) {
        CHANNEL_LOG(merixclient_logger, warning)
            << "Get names shard info of path: '" << full_path << "' failed.";
        return error::kMerixClientGetMdsInfoForParticularNameShardFailed;
    }
    out->FromMapPathInfo(&info, filesystem_->fs_id(), client_->lease_info().client_id);
    return 0;
}

int CoNamespaceOpBase::GetInodesShardInfo(inode_no_t inode_no, InodesShardInfo* out) const {
    PathInfo info;
    if (!filesystem_->InodeNumMapping(inode_no, &info)) {
        CHANNEL_LOG(merixclient_logger, warning)
            << "Get inodes shard info of inode_no: '" << inode_no << "' failed.";
        return error::kMerixClientGetMdsInfoForParticularInodeShardFailed;
    }
    out->FromMapPathInfo(&info, filesystem_->fs_id(), client_->lease_info().client_id);
    return 0;
}

int CoNamespaceOpBase::GetNamesShardInfo(const std::string& full_dir_path,
                                         std::vector<NamesShardInfo>* out) const {
    std::vector<PathInfo> infos;
    if (!filesystem_->PathMapping(full_dir_path, &infos)) {
        CHANNEL_LOG(merixclient_logger, warning)
            << "Get names shards info list of path: '" << full_dir_path << "' failed. ";
        return error::kMerixClientGetMdsInfoForParticularNameShardFailed;
    }
    // The records are appended, so the reservation counts those already in the vector.
    out->reserve(out->size() + infos.size());
    for (const PathInfo& info : infos) {
        out->emplace_back().FromMapPathInfo(&info, filesystem_->fs_id(),
                                            client_->lease_info().client_id);
    }
    return 0;
}

int CoNamespaceOpBase::CheckedFileLength(const Inode& inode, uint32_t* file_len) const {
    const uint64_t chunk_size = filesystem_->pool_info().chunk_size;
    // Summed in 64 bits so that the check after the loop sees the true total: two chunks of 2^31
    // bytes would wrap to 0 in 32 bits. An inode without chunks has length 0.
    uint64_t total = 0;
    for (const FileChunkInfo& chunk : inode.chunks) {
        if (chunk.chunk_len > chunk_size) {
            CHANNEL_LOG(merixclient_logger, error)
                << chunk << " of inode " << inode.i_no << " is longer than the pool's chunk size "
                << chunk_size << ".";
            return error::kMerixClientInternalError;
        }
        total += chunk.chunk_len;
    }
    if (total > UINT32_MAX) {
        CHANNEL_LOG(merixclient_logger, error) << "The chunks of inode " << inode.i_no << " hold "
                                               << total << " bytes, more than a file can.";
        return error::kMerixClientInternalError;
    }
    *file_len = static_cast<uint32_t>(total);
    return 0;
}

}  // namespace zumet::vorn::merix::client
