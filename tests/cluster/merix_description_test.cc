// The file-system side of a cluster description: its text lines, and what Build completes and
// refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/description_parser.h"

namespace zumet::vorn::testcluster {
namespace {

// The pool's id 1 is the one the cases below name as data_pool=1; no other pool exists, which is
// what makes data_pool=9 an unknown pool. The file-system lines of a test are appended to this
// text.
const char kChunkSide[] =
    "master 127.0.0.1:0 leader\n"
    "server cs0 127.0.0.1:0\n"
    "disk 1,2,3 cs0\n"
    "pool 1 replicated 3 pgs=4\n";

// An empty result means the text was accepted, so tests compare with "" for success and search the
// returned line for a reason otherwise. The description is filled through the pointer, and its
// contents are meant to be read only after an empty result.
std::string Parse(const std::string& merix_lines, ClusterDescription* description) {
    std::string error;
    return ParseClusterDescription(kChunkSide + merix_lines, description, &error) ? "" : error;
}

TEST(MerixDescription, SeedFileSystemIsOneFileAway) {
    std::ifstream file(VORN_MERIX_CLUSTER);
    std::stringstream text;
    // The whole file goes into one string because the parser takes text, not a stream.
    text << file.rdbuf();
    ClusterDescription description;
    std::string error;
    ASSERT_TRUE(ParseClusterDescription(text.str(), &description, &error)) << error;
    const MerixDescription& merix = description.merix;
    EXPECT_EQ(merix.fs_masters, std::vector<std::string>{"127.0.0.1:9399"});
    // The size checks are ASSERTs since the lines after them index into the vectors or follow the
    // pointer; going on after a failure would read out of bounds.
    ASSERT_EQ(merix.mds.size(), 3u);
    const FileSystemSpec* fs = merix.FindFileSystem("Merix");
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->fs_id, 2u);
    EXPECT_EQ(fs->data_pool_id, 1u);
    ASSERT_EQ(fs->name_shards.size(), 3u);
    EXPECT_EQ(fs->name_shards[1].start, "Merix/g");
    EXPECT_EQ(fs->name_shards[1].mds_id, 2u);
    EXPECT_EQ(fs->name_shards[2].version, 3u) << "numbered in order";
    ASSERT_EQ(fs->inode_shards.size(), 2u);
    EXPECT_EQ(fs->inode_shards[1].mds_id, 3u);
}

// Leaves out what Build can fill in and gives the rest out of order. fs1 has no shard lines and
// takes its defaults from the first MDS, 7. fs2 names its upper shard first and gives it version
// 9, while its lower shard has no version.
TEST(MerixDescription, DefaultsAndOrder) {
    ClusterDescription description;
    ASSERT_EQ(Parse("fsmaster 127.0.0.1:0\nmds 7 127.0.0.1:0\nmds 8 127.0.0.1:0\n"
                    "fs fs1 id=3 data_pool=1\n"
                    "fs fs2 id=4 data_pool=1 fs_version=5 map_version=6\n"
                    "name_shard fs2/z mds=8 version=9\nname_shard fs2 mds=7\n"
                    "lease 3\n",
                    &description),
              "");
    const MerixDescription& merix = description.merix;
    EXPECT_EQ(merix.lease_s, 3u);
    // Following the pointer without a check relies on the parse above having succeeded with this
    // fs line in the text.
    const FileSystemSpec& fs1 = *merix.FindFileSystem("fs1");
    ASSERT_EQ(fs1.name_shards.size(), 1u);
    EXPECT_EQ(fs1.name_shards[0].start, "fs1");
    EXPECT_EQ(fs1.name_shards[0].mds_id, 7u) << "the first MDS";
    ASSERT_EQ(fs1.inode_shards.size(), 1u);
    EXPECT_EQ(fs1.inode_shards[0].prefix_id, 1u);
    EXPECT_EQ(fs1.meta_pool_id, 1u) << "the data pool";
    const FileSystemSpec& fs2 = *merix.FindFileSystem("fs2");
    ASSERT_EQ(fs2.name_shards.size(), 2u);
    EXPECT_EQ(fs2.name_shards[0].start, "fs2") << "sorted by start";
    // The shard at "fs2" was given second and without a version. After sorting it stands first, so
    // its number is 1; the explicit 9 of "fs2/z" is kept and not replaced by 2.
    EXPECT_EQ(fs2.name_shards[0].version, 1u);
    EXPECT_EQ(fs2.name_shards[1].version, 9u);
    EXPECT_EQ(fs2.map_version, 6u);
}

// Covers the option forms of a file line. In chunks=4Ks,1000 the first chunk is 4 * 1024 = 4096
// bytes and the suffix s seals it; the second is 1000 bytes and stays unsealed. a/g has no
// options, so it is an empty file that nobody holds.
TEST(MerixDescription, SeedEntriesKeepTheirOrderChunksAndHold) {
    ClusterDescription description;
    ASSERT_EQ(Parse("fsmaster 127.0.0.1:0\nmds 1 127.0.0.1:0\nfs a id=1 data_pool=1\n"
                    "dir a/d\nfile a/d/f chunks=4Ks,1000 held=yes\nfile a/g\n",
                    &description),
              "");
    const std::vector<SeedEntrySpec>& seed = description.merix.seed;
    ASSERT_EQ(seed.size(), 3u);
    EXPECT_TRUE(seed[0].directory);
    EXPECT_EQ(seed[1].path, "a/d/f");
    ASSERT_EQ(seed[1].chunks.size(), 2u);
    EXPECT_EQ(seed[1].chunks[0].length, 4096u);
    EXPECT_TRUE(seed[1].chunks[0].sealed);
    EXPECT_EQ(seed[1].chunks[1].length, 1000u);
    EXPECT_FALSE(seed[1].chunks[1].sealed);
    EXPECT_TRUE(seed[1].held);
    EXPECT_FALSE(seed[2].held);
    EXPECT_TRUE(seed[2].chunks.empty());
    // The content is printable text that continues across chunks.
    EXPECT_EQ(SeedContent(0, 10) + SeedContent(10, 30), SeedContent(0, 40));
    // Space to '~' is the printable ASCII range, and the newline is the one control character
    // allowed.
    for (char byte : SeedContent(0, 200))
        EXPECT_TRUE(byte == '\n' || (byte >= ' ' && byte <= '~'));
}

TEST(MerixDescription, BadLinesAndDescriptionsAreRefused) {
    // Supplies a master and MDS 1, so that a case fails for the fault in its own lines and not for
    // a missing server. Cases that repeat mds 1 or name mds 2 or 3 depend on exactly this MDS
    // being present.
    const std::string base = "fsmaster 127.0.0.1:0\nmds 1 127.0.0.1:0\n";
    struct Case {
        std::string lines;
        std::string reason;  // a part of the error
    };
    // The ids 0 and 65536 sit just outside the range at both ends. The shard start "ab" does not
    // count as part of file system "a": it is read as the name of another one, hence the complaint
    // about its fs line. Port 7 is used for the repeated address because port 0 may repeat, as the
    // base lines do themselves.
    const std::vector<Case> cases = {
        {"fs a id=1\n", "needs id=<fs id> and data_pool"},
        {"fs a id=x data_pool=1\n", "bad file-system option id=x"},
        {"fs a id=1 data_pool=1 color=red\n", "bad file-system option color"},
        {"name_shard a mds=1\n", "before its fs line"},
        {"fs a id=1 data_pool=1\nname_shard a\n", "cannot read"},
        {"fs a id=1 data_pool=1\nname_shard a version=2\n", "needs mds="},
        {"fs a id=1 data_pool=1\ninode_shard a x mds=1\n", "bad inode shard id"},
        {"fs a id=1 data_pool=9\n", "unknown pool 9"},
        {"fs a id=0 data_pool=1\n", "outside 1..65535"},
        {"fs a id=65536 data_pool=1\n", "outside 1..65535"},
        {"fs a/b id=1 data_pool=1\n", "has no '/'"},
        {"fs a id=1 data_pool=1\nfs a id=2 data_pool=1\n", "given twice"},
        {"fs a id=1 data_pool=1\nfs b id=1 data_pool=1\n", "id 1 given twice"},
        {"fs a id=1 data_pool=1\nname_shard a mds=2\n", "unknown mds 2"},
        {"fs a id=1 data_pool=1\nname_shard a mds=1\nname_shard a mds=1\n", "two name shards"},
        {"fs a id=1 data_pool=1\nname_shard a/x mds=1\n", "full-path form"},
        {"fs a id=1 data_pool=1\nname_shard a mds=1\nname_shard ab mds=1\n", "before its fs line"},
        {"fs a id=1 data_pool=1\ninode_shard a 1 mds=1\ninode_shard a 1 mds=1\n", "given twice"},
        {"fs a id=1 data_pool=1\ninode_shard a 1 mds=3\n", "unknown mds 3"},
        {"mds 1 127.0.0.1:0\n", "mds 1 given twice"},
        {"mds 2 127.0.0.1:7\nfsmaster 127.0.0.1:7\n", "used twice"},
        {"lease 0\n", "lease of 0"},
        {"fs a id=1 data_pool=1\ndir b/x\n", "not below a file system's name"},
        {"fs a id=1 data_pool=1\ndir a\n", "not below a file system's name"},
        {"fs a id=1 data_pool=1\ndir a/x/y\n", "parent is not a directory"},
        {"fs a id=1 data_pool=1\nfile a/f\nfile a/f/g\n", "parent is not a directory"},
        {"fs a id=1 data_pool=1\ndir a/..\n", "'.' or '..'"},
        {"fs a id=1 data_pool=1\ndir a//x\n", "an empty"},
        {"fs a id=1 data_pool=1\ndir a/x\nfile a/x\n", "given twice"},
        {"fs a id=1 data_pool=1\nfile a/f chunks=12,x\n", "bad file option chunks"},
        {"fs a id=1 data_pool=1\nfile a/f chunks=\n", "bad file option chunks"},
        {"fs a id=1 data_pool=1\nfile a/f held=maybe\n", "bad file option held"},
        {"fs a id=1 data_pool=1\nfile a/f size=3\n", "bad file option size"},
        {"fs a id=1 data_pool=1\ndir a/x y\n", "cannot read"},
    };
    for (const Case& c : cases) {
        // A new description for each case keeps file systems and servers of an earlier case from
        // causing, or hiding, the expected error.
        ClusterDescription description;
        const std::string error = Parse(base + c.lines, &description);
        // Looks for the reason anywhere in the error, so the wording around it may change without
        // breaking the test.
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.lines << " -> " << error;
    }
    // These two descriptions go without the base lines, since those would supply the very server
    // whose absence is tested: first the file-system master, then the MDS.
    ClusterDescription description;
    EXPECT_NE(Parse("fs a id=1 data_pool=1\nmds 1 127.0.0.1:0\n", &description)
                  .find("without a file-system master"),
              std::string::npos);
    EXPECT_NE(Parse("fsmaster 127.0.0.1:0\nfs a id=1 data_pool=1\n", &description)
                  .find("no metadata server"),
              std::string::npos);
}

}  // namespace
}  // namespace zumet::vorn::testcluster
