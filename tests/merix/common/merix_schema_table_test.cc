// The file system's three schema files, checked field by field against tables written down from
// the wire contract independently of the .proto sources: a slip in either copy shows up here.

#include <gtest/gtest.h>

#include "merix/common/master_client.pb.h"
#include "merix/common/mds_client.pb.h"
#include "merix/common/merix_type.pb.h"
#include "store/schema_testing.h"

namespace zumet::vorn::schema_testing {
namespace {

// Short names keep each field row on one line: number, name, type, label.
constexpr Label S = Label::kSingular;
constexpr Label R = Label::kRepeated;
// Kept apart from R because the bytes differ: a packed list is one length-delimited field, while
// an unpacked one repeats its tag for each element. Only scalar numbers and enums can be packed,
// so the lists of messages below use R.
constexpr Label P = Label::kPacked;

// Field numbers are written out, not counted, because they fix the wire tags. MdsInfo goes from 3
// to 5: mds_id has the tag 5 << 3 = 0x28, and closing the gap would turn it into 0x20, which
// existing readers would not match. Message and enum types are given by their bare names, without
// the package. This file declares no rpcs, so it does without generic services.
const FileTable kMerixType{
    .name = "merix/common/merix_type.proto",
    .package = "merix",
    .imports = {},
    .generic_services = false,
    .messages =
        {
            {"FsMapInfo",
             {{1, "fs_name", "string", S},
              {2, "fs_id", "uint32", S},
              {3, "data_pool_id", "uint32", S},
              {4, "meta_pool_id", "uint32", S},
              {5, "fs_version", "uint64", S},
              {6, "map_version", "uint64", S},
              {7, "is_invalid", "bool", S},
              {8, "shardrange_list", "ShardRangeInFsMap", R},
              {9, "inodeprefix_list", "InodePrefixInFsMap", R},
              {10, "mds_addr_list", "MdsAddrInFsMap", R}}},
            {"ShardRangeInFsMap",
             {{1, "start", "string", S},
              {2, "end", "string", S},
              {3, "version", "uint64", S},
              {4, "mds_id", "uint32", S}}},
            {"InodePrefixInFsMap",
             {{1, "inode_prefix_id", "uint32", S},
              {2, "mds_id", "uint32", S},
              {3, "version", "uint64", S}}},
            {"MdsAddrInFsMap", {{1, "mds_id", "uint32", S}, {2, "addr", "string", S}}},
            {"GetFsMapRequest", {{1, "fs_id", "uint32", S}}},
            {"GetFsMapResponse", {{1, "r", "int32", S}, {2, "fsmap_info", "FsMapInfo", S}}},
            {"ClientidInfo",
             {{1, "client_id", "uint32", S}, {2, "version", "uint64", S}, {3, "wwn", "string", S}}},
            {"ReserveID",
             {{1, "fs_id", "uint32", S},
              {2, "prefix_id", "uint32", S},
              {3, "version", "uint64", S}}},
            {"ClientMapInfo",
             {{1, "version", "uint64", S},
              {2, "alloc_clientid", "uint32", S},
              {3, "client_list", "ClientidInfo", R}}},
            {"FsmapVer", {{1, "fs_id", "uint32", S}, {2, "version", "uint64", S}}},
            {"MdsWWN",
             {{1, "host_name", "string", S},
              {2, "ip_addr", "string", S},
              {3, "port", "uint32", S}}},
            {"ShardRangeInfo",
             {{1, "start", "string", S},
              {2, "end", "string", S},
              {3, "mds_id", "uint32", S},
              {4, "fs_id", "uint32", S},
              {5, "meta_poolid", "uint32", S},
              {6, "version", "uint64", S},
              {7, "fs_ver", "uint64", S}}},
            {"InodePrefixInfo",
             {{1, "inode_prefix_id", "uint32", S},
              {2, "mds_id", "uint32", S},
              {3, "fs_id", "uint32", S},
              {4, "meta_poolid", "uint32", S},
              {5, "version", "uint64", S},
              {6, "fs_ver", "uint64", S}}},
            {"MdsInfo",
             {{1, "host_name", "string", S},
              {2, "ip_addr", "string", S},
              {3, "port", "uint32", S},
              {5, "mds_id", "uint32", S}}},
            {"MdsInfoToETCD", {{1, "alloc_mds_id", "uint32", S}, {2, "mds_list", "MdsInfo", R}}},
            {"ShardRangeCount",
             {{1, "start", "string", S},
              {2, "dir_num", "uint64", S},
              {3, "file_num", "uint64", S}}},
            {"InodePrefixCount",
             {{1, "inode_prefix_id", "uint32", S},
              {2, "num_bytes", "uint64", S},
              {3, "num_bytes_del", "uint64", S}}},
            {"MoveNameShard",
             {{1, "start", "string", S},
              {2, "source_mdsid", "uint32", S},
              {3, "target_mdsid", "uint32", S}}},
            {"MoveInodeShard",
             {{1, "prefix_id", "uint32", S},
              {2, "source_mdsid", "uint32", S},
              {3, "target_mdsid", "uint32", S}}},
            {"MoveShardInfoToETCD",
             {{1, "name_list", "MoveNameShard", R}, {2, "inode_list", "MoveInodeShard", R}}},
            {"StoreShardInfo",
             {{1, "shard_type", "ShardType", S},
              {2, "inode_prefix", "InodePrefixInfo", S},
              {3, "name_shard", "ShardRangeInfo", S}}},
        },
    .enums =
        {
            {"FSMetaType", {{"FILE", 0}, {"DIR", 1}}},
            {"ShardType", {{"TYPE_NAME_SHARD", 0}, {"TYPE_INODE_SHARD", 1}}},
        },
    .services = {},
};

// The import is needed because DealGetFSMapRequest takes GetFsMapRequest and returns
// GetFsMapResponse, both declared in merix_type.proto; they have no rows here and don't count
// among this file's messages. The generic_services flag stands for the option that makes protobuf
// generate the abstract service class and its _Stub. The two lists of plain numbers, fsid_list and
// locked_inodes, are packed, while fsversion_list holds messages and is not. Rpcs are listed in
// declaration order, which also gives their method indexes.
const FileTable kMasterClient{
    .name = "merix/common/master_client.proto",
    .package = "merix",
    .imports = {"merix/common/merix_type.proto"},
    .generic_services = true,
    .messages =
        {
            {"ApplyClientIDRequest", {{1, "wwn", "string", S}}},
            {"ApplyClientIDResponse",
             {{1, "r", "int32", S},
              {2, "lease_length", "uint32", S},
              {3, "client_id", "uint32", S},
              {4, "wwn", "string", S}}},
            {"ClientHeartbeatRequest",
             {{1, "client_id", "uint32", S}, {2, "fsid_list", "uint32", P}}},
            {"FsVersion", {{1, "fs_id", "uint32", S}, {2, "version", "uint64", S}}},
            {"ClientHeartbeatResponse",
             {{1, "r", "int32", S},
              {2, "fsversion_list", "FsVersion", R},
              {3, "locked_inodes", "uint64", P}}},
            {"GetFSInfoRequest", {{1, "fs_name", "string", S}}},
            {"GetFSInfoResponse",
             {{1, "r", "int32", S},
              {2, "fs_name", "string", S},
              {3, "fs_id", "uint32", S},
              {4, "data_pool_id", "uint32", S},
              {5, "meta_pool_id", "uint32", S},
              {6, "fs_version", "uint64", S},
              {7, "map_version", "uint64", S}}},
        },
    .enums = {},
    .services =
        {
            {"ClientToFsMasterService",
             {{"DealApplyClientIDRequest", "ApplyClientIDRequest", "ApplyClientIDResponse"},
              {"DealClientHeartbeatRequest", "ClientHeartbeatRequest", "ClientHeartbeatResponse"},
              {"DealGetFSMapRequest", "GetFsMapRequest", "GetFsMapResponse"},
              {"DealGetFSInfoRequest", "GetFSInfoRequest", "GetFSInfoResponse"}}},
        },
};

// The namespace requests that carry a header and one path, and the responses that carry only
// their result part.
std::vector<MessageRow> PathRequestsAndBareResponses() {
    // Thirteen rows come from two shapes, six requests and seven responses. A message belongs here
    // only while its fields match the shape exactly; one that gains a field has to move to the
    // rows written out in MdsClientMessages.
    std::vector<MessageRow> rows;
    // CloseFileRequest is absent because it names its file by inode number, and the rename
    // requests because they carry two paths.
    for (std::string_view request : {"CreateDirRequest", "CreateFileRequest", "QueryInodeNoRequest",
                                     "DeleteFileRequest", "DeleteDirRequest", "QueryPathRequest"}) {
        // Both the header's number and the path's are part of the contract, so a request that
        // placed its path at field 3 would not fit this row.
        rows.push_back({request, {{1, "info", "MetaOPCommon", S}, {2, "path", "string", S}}});
    }
    // UpdateInodeResponse also carries nothing but its result part, yet it can't join this list:
    // its field is called metainfo, not response, and names are compared along with numbers.
    for (std::string_view response :
         {"CreateDirResponse", "CreateFileResponse", "CloseFileResponse", "DeleteFileResponse",
          "DeleteDirResponse", "RenameFileResponse", "RenameDirResponse"}) {
        // The spelling "Reponse" is the type's name in the schema. Correcting it here alone would
        // break the match.
        rows.push_back({response, {{1, "response", "MetaCommonReponseInfo", S}}});
    }
    return rows;
}

// Builds the full message list of mds_client.proto: eighteen rows written out for the messages
// with a shape of their own, then the thirteen generated ones. It is a function because a braced
// initializer can't append the generated rows to the written ones.
std::vector<MessageRow> MdsClientMessages() {
    // Similar messages differ in details that are easy to copy wrongly. The open mode is field 4
    // in CloseFileRequest, which has no field 3, but field 3 in OpenInodeRequest, so the tags are
    // 0x20 and 0x18. QueryPathResponse likewise goes from 2 to 4. The client id is a uint64 in
    // MetaOPCommon, while the master's messages declare it as uint32.
    std::vector<MessageRow> rows = {
        {"MetaOPCommon",
         {{1, "client_id", "uint64", S},
          {2, "mds_id", "uint32", S},
          {3, "fs_id", "uint32", S},
          {4, "fs_ver", "uint64", S},
          {5, "fsmap_ver", "uint64", S},
          {6, "shard_ver", "ShardVersion", S}}},
        {"ShardVersion", {{1, "type", "VersionType", S}, {2, "ver", "uint64", S}}},
        {"MetaCommonReponseInfo",
         {{1, "r", "int32", S}, {2, "common_info", "CommonResponse", S}, {3, "i_no", "uint64", S}}},
        {"CommonResponse",
         {{1, "fs_id", "uint32", S},
          {2, "fs_ver", "uint64", S},
          {3, "fsmap_ver", "uint64", S},
          {4, "shard_ver", "ShardVersion", S}}},
        {"MetaChunkInfo",
         {{1, "chunk_id", "uint64", S}, {2, "chunk_len", "uint32", S}, {3, "is_seal", "bool", S}}},
        {"MetaInodeInfo",
         {{1, "i_no", "uint64", S},
          {2, "modify_time", "uint64", S},
          {3, "data_map", "MetaChunkInfo", R}}},
        {"MetaInfo", {{1, "type", "FSMetaType", S}, {2, "path", "string", S}}},
        {"QueryInodeNoResponse",
         {{1, "response", "MetaCommonReponseInfo", S}, {2, "inode_no", "uint64", S}}},
        {"CloseFileRequest",
         {{1, "info", "MetaOPCommon", S},
          {2, "inode_no", "uint64", S},
          {4, "mode", "INodeOpenMode", S}}},
        {"RenameFileRequest",
         {{1, "info", "MetaOPCommon", S},
          {2, "old_path", "string", S},
          {3, "new_path", "string", S}}},
        {"RenameDirRequest",
         {{1, "info", "MetaOPCommon", S},
          {2, "old_path", "string", S},
          {3, "new_path", "string", S}}},
        {"ListRequest",
         {{1, "info", "MetaOPCommon", S},
          {2, "dir_path", "string", S},
          {3, "start", "string", S},
          {4, "max_count", "uint32", S}}},
        {"ListResponse",
         {{1, "response", "MetaCommonReponseInfo", S}, {2, "entrys", "MetaInfo", R}}},
        {"UpdateInodeRequest",
         {{1, "info", "MetaOPCommon", S},
          {2, "inode_no", "uint64", S},
          {3, "inode_info", "MetaInodeInfo", S}}},
        {"UpdateInodeResponse", {{1, "metainfo", "MetaCommonReponseInfo", S}}},
        {"QueryPathResponse",
         {{1, "response", "MetaCommonReponseInfo", S},
          {2, "is_exist", "bool", S},
          {4, "type", "FSMetaType", S}}},
        {"OpenInodeRequest",
         {{1, "info", "MetaOPCommon", S},
          {2, "i_no", "uint64", S},
          {3, "mode", "INodeOpenMode", S}}},
        {"OpenInodeResponse",
         {{1, "metainfo", "MetaCommonReponseInfo", S}, {2, "inode_info", "MetaInodeInfo", S}}},
    };
    // The returned vector is a temporary, but the range-for keeps it alive until the loop ends.
    // Binding each row by non-const reference is what lets the body move from it.
    for (MessageRow& row : PathRequestsAndBareResponses()) {
        // Moving hands over the row's contents; the source vector is discarded after the loop, so
        // its emptied rows are not read again.
        rows.push_back(std::move(row));
    }
    return rows;
}

// The messages are computed while this object is initialized, before main. That is sound because
// MdsClientMessages uses only literals and the constexpr labels, and no other object that needs
// initializing at run time. The import supplies FSMetaType, used by MetaInfo and
// QueryPathResponse. DealOpenInodeRequest stands last of twelve, which gives it method index 11.
const FileTable kMdsClient{
    .name = "merix/common/mds_client.proto",
    .package = "merix",
    .imports = {"merix/common/merix_type.proto"},
    .generic_services = true,
    .messages = MdsClientMessages(),
    .enums =
        {
            {"VersionType", {{"INODE_SHARD_VERSION", 0}, {"NAME_SHARD_VERSION", 1}}},
            {"INodeOpenMode", {{"MODE_RO", 0}, {"MODE_RW", 1}, {"MODE_QUERY", 2}}},
        },
    .services =
        {
            {"ClientToMdsMetaService",
             {{"DealCreateDirRequest", "CreateDirRequest", "CreateDirResponse"},
              {"DealCreateFileRequest", "CreateFileRequest", "CreateFileResponse"},
              {"DealQueryInodeNoRequest", "QueryInodeNoRequest", "QueryInodeNoResponse"},
              {"DealCloseFileRequest", "CloseFileRequest", "CloseFileResponse"},
              {"DealDeleteFileRequest", "DeleteFileRequest", "DeleteFileResponse"},
              {"DealDeleteDirRequest", "DeleteDirRequest", "DeleteDirResponse"},
              {"DealRenameFileRequest", "RenameFileRequest", "RenameFileResponse"},
              {"DealRenameDirRequest", "RenameDirRequest", "RenameDirResponse"},
              {"DealListRequest", "ListRequest", "ListResponse"},
              {"DealUpdateInodeRequest", "UpdateInodeRequest", "UpdateInodeResponse"},
              {"DealQueryPathRequest", "QueryPathRequest", "QueryPathResponse"},
              {"DealOpenInodeRequest", "OpenInodeRequest", "OpenInodeResponse"}}},
        },
};

TEST(MerixSchemaTable, MerixTypeMatchesTable) {
    // Any type of a file leads to its descriptor. This one is reached through a message because
    // merix_type.proto has no service. The descriptor comes from the generated code linked into
    // the test, so what is checked is the schema as compiled, not a .proto read from disk.
    ExpectFileMatches(::merix::FsMapInfo::descriptor()->file(), kMerixType);
}

TEST(MerixSchemaTable, MasterClientMatchesTable) {
    // Reached through the service class, so this line compiles only while generic services are
    // generated for the file.
    ExpectFileMatches(::merix::ClientToFsMasterService::descriptor()->file(), kMasterClient);
}

TEST(MerixSchemaTable, MdsClientMatchesTable) {
    ExpectFileMatches(::merix::ClientToMdsMetaService::descriptor()->file(), kMdsClient);
}

// The number of messages, enums and rpcs of each file, as the contract states them: guards
// against a table that lost rows together with the schema.
TEST(MerixSchemaTable, FilesHoldTheStatedNumberOfTypes) {
    // The arguments are messages, enums and rpcs, in that order. The numbers are literals rather
    // than sizes taken from the tables, so adding a type means changing the schema, its table and
    // this count.
    ExpectFileCounts(::merix::FsMapInfo::descriptor()->file(), 21, 2, 0);
    // The four rpcs include DealGetFSMapRequest, though its two message types belong to the
    // imported file and are not among the seven.
    ExpectFileCounts(::merix::ClientToFsMasterService::descriptor()->file(), 7, 0, 4);
    // 31 is the 18 rows written out in MdsClientMessages plus 6 path requests and 7 bare
    // responses. The 12 counts rpcs, not services, of which there is one.
    ExpectFileCounts(::merix::ClientToMdsMetaService::descriptor()->file(), 31, 2, 12);
}

}  // namespace
}  // namespace zumet::vorn::schema_testing
