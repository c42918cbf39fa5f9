// File-system client records: routing headers, wire round trips, defaults, printed forms.
#include "merix/client/fs_client_records.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zumet::vorn::merix::client {
namespace {

// These tests check how the client's file-system records are filled, converted and printed.
// Routing records take their fields from a lookup result and write them into a request header.
// Inode, chunk and directory records are read from protobuf messages, and inodes are also written
// back to them. Most tests build their own records and compare fields one by one, while the
// printed forms are compared as whole strings through the Print helper. The only data the tests
// share is one constant lookup result, so they can run in any order.
template <typename T>
std::string Print(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// The three versions differ from one another, so a field copied from the wrong source shows up as
// a wrong number instead of passing by chance.
const PathInfo kLookup = {
    .mds_id = 3, .shard_version = 40, .map_version = 50, .fs_version = 60, .addr = "10.0.0.3:9398"};

TEST(RoutingRecords, FromMapPathInfoTakesVersionsByNameNotByPosition) {
    NamesShardInfo names;
    // The file system id and the client id are not part of the lookup result. They come in as the
    // second and third arguments, here 2 and 77.
    names.FromMapPathInfo(&kLookup, 2, 77);
    EXPECT_EQ(names.mds_id, 3u);
    EXPECT_EQ(names.map_ver, 50u);
    EXPECT_EQ(names.fs_ver, 60u);
    EXPECT_EQ(names.mds_addr, "10.0.0.3:9398");
    EXPECT_EQ(names.fs_id, 2u);
    EXPECT_EQ(names.client_id, 77u);
    EXPECT_EQ(names.shard_ver, 40u);

    InodesShardInfo inodes;
    inodes.FromMapPathInfo(&kLookup, 2, 77);
    EXPECT_EQ(inodes.shard_ver, 40u);
    EXPECT_EQ(Print(names),
              "NamesShard(mds_id=3, fs_ver=60, map_ver=50, client_id=77, shard_ver=40)");
    EXPECT_EQ(Print(inodes),
              "InodesShard(mds_id=3, fs_ver=60, map_ver=50, client_id=77, shard_ver=40)");
}

TEST(RoutingRecords, EachKindStampsItsOwnShardVersionOverWhatTheHeaderHeld) {
    struct Case {
        // The header is filled through a base pointer, so the right version type must come from
        // the object itself and not from the static type at the call.
        const MDSShardInfo* shard;
        ::merix::VersionType type;
    };
    NamesShardInfo names;
    names.FromMapPathInfo(&kLookup, 2, 77);
    InodesShardInfo inodes;
    inodes.FromMapPathInfo(&kLookup, 2, 77);
    // With 41 here and 40 in names, a version taken from the wrong record would fail the check.
    inodes.shard_ver = 41;
    for (const Case& c :
         {Case{&names, ::merix::NAME_SHARD_VERSION}, Case{&inodes, ::merix::INODE_SHARD_VERSION}}) {
        SCOPED_TRACE(c.type);
        ::merix::MetaOPCommon header;
        // The header starts with a different client id, the opposite shard type and version 999. A
        // conversion that only filled unset fields would leave these behind.
        header.set_client_id(1);
        header.mutable_shard_ver()->set_type(c.type == ::merix::NAME_SHARD_VERSION
                                                 ? ::merix::INODE_SHARD_VERSION
                                                 : ::merix::NAME_SHARD_VERSION);
        header.mutable_shard_ver()->set_ver(999);
        c.shard->ToProtoOpComm(&header);
        EXPECT_EQ(header.client_id(), 77u);
        EXPECT_EQ(header.mds_id(), 3u);
        EXPECT_EQ(header.fs_id(), 2u);
        EXPECT_EQ(header.fs_ver(), 60u);
        EXPECT_EQ(header.fsmap_ver(), 50u);
        EXPECT_EQ(header.shard_ver().type(), c.type);
        EXPECT_EQ(header.shard_ver().ver(), c.type == ::merix::NAME_SHARD_VERSION ? 40u : 41u);
    }

    // The base record has no shard version to offer, so it fills the common fields and leaves the
    // shard submessage absent, not present with zeros.
    MDSShardInfo plain;
    plain.FromMapPathInfo(&kLookup, 2, 77);
    ::merix::MetaOPCommon header;
    plain.ToProtoOpComm(&header);
    EXPECT_FALSE(header.has_shard_ver());
    EXPECT_EQ(header.mds_id(), 3u);
}

TEST(InodeRecord, FileLengthIsA32BitSum) {
    Inode inode;
    EXPECT_EQ(inode.FileLen(), 0u);
    // The lengths add up to 5000000000, which does not fit in 32 bits. The sum wraps by 4294967296
    // and leaves 705032704, so a total past 4 GiB reads as a small file.
    inode.chunks = {{.chunk_id = 1, .chunk_len = 3000000000u},
                    {.chunk_id = 2, .chunk_len = 2000000000u}};
    EXPECT_EQ(inode.FileLen(), 705032704u);
}

TEST(InodeRecord, AppendChunksAddsNewChunksInAscendingIdOrder) {
    Inode inode;
    // Id 50 is larger than both ids added later. Finding 4 and 9 at positions 1 and 2 shows that
    // only the new ids are sorted among themselves, and that the list as a whole need not be in id
    // order.
    inode.chunks = {{.chunk_id = 50, .chunk_len = 8, .is_sealed = true, .switched = true}};
    inode.AppendChunks({});
    EXPECT_EQ(inode.chunks.size(), 1u);
    inode.AppendChunks({9, 4});
    ASSERT_EQ(inode.chunks.size(), 3u);
    EXPECT_EQ(inode.chunks[1].chunk_id, 4u);
    EXPECT_EQ(inode.chunks[2].chunk_id, 9u);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(inode.chunks[i].chunk_len, 0u);
        EXPECT_FALSE(inode.chunks[i].is_sealed);
        EXPECT_FALSE(inode.chunks[i].switched);
    }
}

TEST(InodeRecord, UpdateModifyTimeTakesTheWallClockInSeconds) {
    Inode inode;
    // Reading the clock on both sides brackets the stored value. All readings are cut to whole
    // seconds and may be equal, hence the inclusive bounds. The system clock can be set back, so a
    // step during the test could break them.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    inode.UpdateModifyTime();
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_GE(inode.modify_time, static_cast<uint64_t>(before));
    EXPECT_LE(inode.modify_time, static_cast<uint64_t>(after));
}

TEST(InodeRecord, RoundTripsThroughTheWireWithoutTheSwitchedFlag) {
    Inode inode;
    // This is 30064771084, which needs more than 32 bits. A narrowing anywhere on the way would
    // bring back 12.
    inode.i_no = (uint64_t{7} << 32) | 12;
    inode.modify_time = 1700000000;
    inode.chunks = {{.chunk_id = 100, .chunk_len = 4096, .is_sealed = true, .switched = true},
                    {.chunk_id = 101, .chunk_len = 1000}};
    ::merix::MetaInodeInfo wire;
    inode.ToProto(&wire);
    ASSERT_EQ(wire.data_map_size(), 2);
    EXPECT_EQ(wire.data_map(0).chunk_id(), 100u);
    EXPECT_EQ(wire.data_map(0).chunk_len(), 4096u);
    EXPECT_TRUE(wire.data_map(0).is_seal());

    ::merix::MetaInodeInfo reparsed;
    // Going through serialized bytes shows that the values survive encoding, not just copying
    // between objects in memory.
    ASSERT_TRUE(reparsed.ParseFromString(wire.SerializeAsString()));
    Inode back;
    back.FromProto(&reparsed);
    EXPECT_EQ(back.i_no, inode.i_no);
    EXPECT_EQ(back.modify_time, inode.modify_time);
    ASSERT_EQ(back.chunks.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back.chunks[i].chunk_id, inode.chunks[i].chunk_id);
        EXPECT_EQ(back.chunks[i].chunk_len, inode.chunks[i].chunk_len);
        EXPECT_EQ(back.chunks[i].is_sealed, inode.chunks[i].is_sealed);
        // The first chunk was switched before the trip, but the message does not carry that flag,
        // so the rebuilt chunk has its default.
        EXPECT_FALSE(back.chunks[i].switched);
    }
}

TEST(InodeRecord, FieldsLeftUnsetReadAsTheirDefaults) {
    ::merix::MetaInodeInfo wire;
    wire.add_data_map();  // a chunk entry with nothing set
    Inode inode;
    inode.FromProto(&wire);
    EXPECT_EQ(inode.i_no, 0u);
    EXPECT_EQ(inode.modify_time, 0u);
    ASSERT_EQ(inode.chunks.size(), 1u);
    EXPECT_EQ(inode.chunks[0].chunk_id, 0u);
    EXPECT_EQ(inode.chunks[0].chunk_len, 0u);
    EXPECT_FALSE(inode.chunks[0].is_sealed);

    // Every field starts away from its default, so a zero afterwards proves that an unset wire
    // field overwrites the old value.
    FileChunkInfo chunk{.chunk_id = 5, .chunk_len = 6, .is_sealed = true, .switched = true};
    ::merix::MetaChunkInfo empty;
    chunk.FromProto(&empty);
    EXPECT_EQ(chunk.chunk_id, 0u);
    EXPECT_EQ(chunk.chunk_len, 0u);
    EXPECT_FALSE(chunk.is_sealed);
    EXPECT_TRUE(chunk.switched);  // not on the wire: left as it was

    DirEntry entry{.type = ::merix::DIR, .name = "x"};
    ::merix::MetaInfo unset;
    entry.FromProto(&unset);
    // An unset type reads as FILE, so a missing type cannot be told apart from a regular file.
    EXPECT_EQ(entry.type, ::merix::FILE);
    EXPECT_EQ(entry.name, "");

    const MDSShardInfo shard;
    EXPECT_EQ(shard.mds_id, 0u);
    EXPECT_EQ(shard.client_id, 0u);
    EXPECT_EQ(shard.mds_addr, "");
}

TEST(InodeRecord, FromProtoKeepsChunksAlreadyHeldInFront) {
    Inode inode;
    inode.chunks = {{.chunk_id = 1}};
    ::merix::MetaInodeInfo wire;
    wire.add_data_map()->set_chunk_id(2);
    // Reading a message appends its chunks and does not clear the list first. Code that refreshes
    // a record it already holds must empty the chunks beforehand or it will count them twice.
    inode.FromProto(&wire);
    ASSERT_EQ(inode.chunks.size(), 2u);
    EXPECT_EQ(inode.chunks[0].chunk_id, 1u);
    EXPECT_EQ(inode.chunks[1].chunk_id, 2u);
}

TEST(PrintedForms, ChunksInodesAndFileSystems) {
    const FileChunkInfo sealed{.chunk_id = 7, .chunk_len = 8, .is_sealed = true};
    const FileChunkInfo open{.chunk_id = 9};
    EXPECT_EQ(Print(sealed), "FileChunk(chunk_id=7, len=8, is_sealed=true)");
    EXPECT_EQ(Print(std::vector<FileChunkInfo>{}), "[]");
    // Inside a list the chunks drop the FileChunk prefix that a chunk printed alone carries.
    EXPECT_EQ(Print(std::vector<FileChunkInfo>{sealed, open}),
              "[(chunk_id=7, len=8, is_sealed=true), (chunk_id=9, len=0, is_sealed=false)]");

    Inode inode{.i_no = 1, .modify_time = 2, .chunks = {sealed, open}};
    EXPECT_EQ(Print(inode),
              "Inode(i_no=1, file_len=8, modify_time=2, chunks=[(chunk_id=7, len=8, "
              "is_sealed=true), (chunk_id=9, len=0, is_sealed=false)])");
    EXPECT_EQ(Print(Inode{.i_no = 3, .chunks = {}}),
              "Inode(i_no=3, file_len=0, modify_time=0, chunks=[])");

    std::ostringstream os;
    // The boolean format is a sticky stream setting, so the later false prints as a word and not
    // as 0. Callers that want digits afterwards must reset it.
    os << sealed << " " << false;
    EXPECT_EQ(os.str(), "FileChunk(chunk_id=7, len=8, is_sealed=true) false")
        << "a printed chunk leaves the stream in word form for booleans";

    // The map version is the largest unsigned 64-bit value, which would print as -1 if it were
    // handled as signed.
    const FsInfo fs{.name = "Merix",
                    .fsid = 2,
                    .data_pool = 1,
                    .meta_pool = 5,
                    .fs_ver = 9,
                    .map_ver = 18446744073709551615u};
    EXPECT_EQ(Print(fs),
              "FsInfo(name=Merix, fsid=2, data_pool=1, meta_pool=5, fs_ver=9, "
              "map_ver=18446744073709551615)");
}

TEST(DirEntryRecord, OrdersByNameAloneBytewise) {
    const DirEntry file_a{.type = ::merix::FILE, .name = "a"};
    const DirEntry dir_a{.type = ::merix::DIR, .name = "a"};
    // Neither entry is less than the other, so ordered containers treat them as equal. A std::set
    // would keep only one of a file and a directory with the same name.
    EXPECT_FALSE(file_a < dir_a);
    EXPECT_FALSE(dir_a < file_a);

    // A prefix sorts first, so "/a" leads. The slash is 0x2f and "0" is 0x30, which puts "/a/b"
    // before "/a0". The byte 0xff comes last because bytes compare as unsigned; as a signed char
    // it would come first.
    std::vector<DirEntry> entries = {
        {.name = "/a0"}, {.name = "/a/b"}, {.name = "/a"}, {.name = "\xff"}, {.name = "B"}};
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> names;
    for (const DirEntry& e : entries) {
        names.push_back(e.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"/a", "/a/b", "/a0", "B", "\xff"}));

    ::merix::MetaInfo wire;
    wire.set_type(::merix::DIR);
    wire.set_path("Merix/usr/lib");
    DirEntry entry;
    entry.FromProto(&wire);
    EXPECT_EQ(entry.type, ::merix::DIR);
    // The wire path becomes the name whole, with no splitting at slashes and no leading slash
    // added.
    EXPECT_EQ(entry.name, "Merix/usr/lib");
}

}  // namespace
}  // namespace zumet::vorn::merix::client
