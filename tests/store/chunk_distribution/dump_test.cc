// The distribution map's text dump: a golden dump of a small map and the edge cases of its cells.
// The golden file was written from the column table, independently of the dump code.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/chunk_distribution/map_answers.h"

namespace zumet::vorn::store {
namespace {

using testing::AddShard;
using testing::MakeAnswer;
using testing::Pg;
using testing::PgId;

using Answer = ::store::ChunkDistributionMapResponse;

std::string Dump(const ChunkDistributionMap& map) {
    std::ostringstream text;
    text << map;
    return text.str();
}

// The directory is a string literal supplied by the build and joined to the slash at compile time.
// A file that cannot be opened gives an empty string, not an error, so callers must check for
// that.
std::string ReadGolden(const char* name) {
    std::string path = VORN_CDMAP_GOLDEN_DIR "/";
    path += name;
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The value cell of the pool line `label` in `dump` (rest of the line after its 32 columns).
std::string PoolValue(const std::string& dump, const std::string& label) {
    // The newline in front ties the label to the start of a line, so the same text in the middle
    // of a line is not taken for it. The dump's very first line can therefore never match.
    const size_t at = dump.find("\n" + label);
    if (at == std::string::npos) {
        // Returned as text so that the caller's comparison fails with a message naming the label.
        return "<no line " + label + ">";
    }
    // Skips the newline and the 32 columns of the label. If no newline follows, the count passed
    // to substr is too large and is cut at the end of the dump.
    const size_t begin = at + 1 + 32;
    return dump.substr(begin, dump.find('\n', begin) - begin);
}

::store::ProtectLevelInfo* AddLevel(::store::PoolProtectInfo* row, uint32_t level,
                                    ::store::WritePolicy wr_policy, ::store::ProtectPolicy policy,
                                    uint32_t data, uint32_t parity, uint32_t degrade, uint32_t min,
                                    uint32_t stripe, ::store::ECType ec_type, int32_t folding) {
    ::store::ProtectLevelInfo* info = row->add_protect_level();
    // The new level belongs to row, so the returned pointer is valid only as long as row's message
    // is.
    info->set_level(level);
    info->set_wr_policy(wr_policy);
    info->set_protect_policy(policy);
    info->set_data_shard_cnt(data);
    info->set_parity_shard_cnt(parity);
    info->set_degrade_shard_cnt(degrade);
    info->set_min_shard_cnt(min);
    info->set_stripe_unit_size(stripe);
    info->set_ec_type(ec_type);
    info->set_folding_size(folding);
    return info;
}

TEST(MapDumpTest, EmptyMapPrintsOnlyTheHeaders) {
    ChunkDistributionMap map;
    ASSERT_TRUE(map.Init());
    // An initialized map that never received an answer still prints both section titles and the
    // vdisk column names. Those columns are 12, 48, 32 and 16 characters wide, trailing spaces
    // included, so padding is compared as well.
    EXPECT_EQ(Dump(map),
              "--------------------------pool_info--------------------------\n"
              "------------------------vdisk_map_info------------------------\n"
              "vdisk_id    io_address                                      cma_address         "
              "            session_id      \n"
              "\n");
}

TEST(MapDumpTest, SmallMapMatchesTheGoldenDump) {
    Answer answer;
    ::store::ChunkDistributionMap* cdmap = answer.mutable_cdmap();
    cdmap->set_cdmap_ver(57);
    ::store::PoolInfo* pool = cdmap->mutable_pool();
    pool->set_pool_id(2);
    pool->set_pool_ver(3);
    pool->set_chunk_size(64 << 20);
    pool->set_total_pg_cnt(4);
    pool->set_avail_pg_cnt(2);
    pool->set_uncertain_read_flag(1);
    pool->set_comp_alg(1);
    pool->set_comp_uint_size(4096);
    // Two table rows with one level each: an erasure-coded one of 4 + 2 shards and a replicated
    // one of 3. They differ in every argument, so a value printed in the wrong column changes the
    // dump.
    AddLevel(pool->add_protect_table(), 0, ::store::WRITE_POLICY_CONSISTENT_FIRST,
             ::store::PROTECT_POLICY_EC, 4, 2, 1, 5, 1536, ::store::EC_CAUCHY, -1);
    AddLevel(pool->add_protect_table(), 1, ::store::WRITE_POLICY_PERFORMANCE_FIRST,
             ::store::PROTECT_POLICY_REP, 3, 0, 1, 2, 1 << 20, ::store::EC_REED_SOL_VAN, 0);

    ::store::ChunkProtectGroup* pg0 = cdmap->mutable_pgs_set()->add_pgs();
    pg0->set_pg_id(PgId(2, 0));
    pg0->set_pg_status(::store::PG_STATUS_ACTIVE);
    // Index 1 goes with the replicated row, whose 3 shards match the three added below. The second
    // group leaves the index unset and has six shards, as the 4 + 2 row needs.
    pg0->set_cur_protect_idx(1);
    for (uint32_t k = 0; k < 3; ++k) {
        AddShard(pg0->mutable_init_set(), 11 + k, k);
        AddShard(pg0->mutable_auth_set(), 11 + k, k);
    }
    // Listed in reverse: the dump shows the init set in shard order.
    ::store::ChunkProtectGroup* pg1 = cdmap->mutable_pgs_set()->add_pgs();
    pg1->set_pg_id(PgId(2, 1));
    pg1->set_pg_status(::store::PG_STATUS_DEGRADE);
    // The test compares before it decrements, so the body sees k from 5 down to 0 and the unsigned
    // counter does not wrap inside the loop.
    for (uint32_t k = 6; k-- > 0;) {
        AddShard(pg1->mutable_init_set(), 21 + k, k);
        // Shard 4, on vdisk 25, is missing from the auth set, which makes the group degraded; the
        // recovery set below places that shard on vdisk 27.
        if (k != 4) {
            AddShard(pg1->mutable_auth_set(), 21 + k, k);
        }
    }
    AddShard(pg1->mutable_recovery_set(), 27, 4);
    // Shards 0 and 1 also get migration targets, vdisks 28 and 29, so this one group fills all
    // four of its shard sets.
    AddShard(pg1->mutable_migration_set(), 28, 0);
    AddShard(pg1->mutable_migration_set(), 29, 1);

    ::store::VDiskInfo* vdisk = cdmap->mutable_vdisks_set()->add_vdisks_set();
    vdisk->set_vdisk_id(11);
    vdisk->set_io_address("10.0.0.11:9000@2,10.0.1.11:9100");
    vdisk->set_cma_address("10.0.2.11:9200");
    vdisk->set_session_id(4242);

    ChunkDistributionMap map;
    ASSERT_TRUE(map.Init());
    ASSERT_EQ(map.NotifyCDMapChanged(answer), 0);
    const std::string golden = ReadGolden("small_map_dump.golden");
    // Stops here when the golden file is missing or empty, before the comparison prints a whole
    // dump as the difference.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(Dump(map), golden);

    // The dump writes decimal whatever the stream's flags, and leaves them as they were.
    std::ostringstream hex_stream;
    // Without its own formatting, the dump would print the map version 57 as 39 and pad its cells
    // on the left.
    hex_stream << std::hex << std::right;
    hex_stream << map;
    EXPECT_EQ(hex_stream.str(), golden);
    EXPECT_TRUE(hex_stream.flags() & std::ios::hex);
    EXPECT_TRUE(hex_stream.flags() & std::ios::right);
}

TEST(MapDumpTest, SizesUseTheLargestBinaryUnit) {
    // Whole multiples print without decimals and other values are rounded. The unit is chosen from
    // the byte count before rounding: 1048575 is one byte short of 1 MiB, so it stays in KiB and
    // its 1023.999 prints as 1024.0. In the same way 4294967295, one byte short of 4 GiB, prints
    // as 4.00.
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "0 B"},           {512, "512 B"},        {1000, "1000 B"},
        {1023, "1023 B"},     {1024, "1 KiB"},       {1536, "1.50 KiB"},
        {1048576, "1 MiB"},   {1572864, "1.50 MiB"}, {1048575, "1024.0 KiB"},
        {67108864, "64 MiB"}, {3 << 30, "3 GiB"},    {4294967295u, "4.00 GiB"},
    };
    for (const auto& [bytes, text] : cases) {
        Answer answer = MakeAnswer(1, 5, 1, 0);
        answer.mutable_cdmap()->mutable_pool()->set_chunk_size(bytes);
        ChunkDistributionMap map;
        ASSERT_TRUE(map.Init());
        ASSERT_EQ(map.NotifyCDMapChanged(answer), 0);
        EXPECT_EQ(PoolValue(Dump(map), "chunk_size: "), text) << bytes;
    }
}

TEST(MapDumpTest, CellsForIdsUnknownNamesAndLookupMadeVdisks) {
    Answer answer = MakeAnswer(2, 5, 32, 18, 1);
    // The casts put numbers without a name into the enum fields, as a newer sender might. Their
    // cells must then show the number itself, and the different numbers 7, 3, 9 and 4 reveal which
    // field each cell came from.
    Pg(answer, 17)->set_pg_status(static_cast<::store::ChunkProtectGroupStatus>(7));
    ::store::ProtectLevelInfo* level =
        answer.mutable_cdmap()->mutable_pool()->mutable_protect_table(0)->mutable_protect_level(0);
    level->set_wr_policy(static_cast<::store::WritePolicy>(3));
    level->set_protect_policy(static_cast<::store::ProtectPolicy>(9));
    level->set_ec_type(static_cast<::store::ECType>(4));
    // With no vdisks in the answer, the vdisk line checked at the end can only come from the
    // lookup below.
    answer.mutable_cdmap()->mutable_vdisks_set()->Clear();
    ChunkDistributionMap map;
    ASSERT_TRUE(map.Init());
    ASSERT_EQ(map.NotifyCDMapChanged(answer), 0);
    ShardInfoS shard;
    // The lookup must come before the dump, because it adds the entry that the dump then shows.
    ASSERT_TRUE(map.GetShardInfo(PgId(2, 17), testing::VdiskOf(17, 0), shard));  // makes an entry

    const std::string dump = Dump(map);
    // The group is printed as pool and index joined by a dot, so index 17 of pool 2 starts its
    // line with 2.17.
    EXPECT_NE(dump.find("\n2.17            UNKNOWN(7)              [372,] "), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("\n0              UNKNOWN(3)            UNKNOWN(9)      1               0"
                        "                 0                  2         4 KiB             "
                        "UNKNOWN(4)"),
              std::string::npos)
        << dump;
    // The lookup's entry shows vdisk id 0 whatever its key, with empty addresses.
    EXPECT_NE(dump.find("\n0           " + std::string(48 + 32, ' ') + "0               \n"),
              std::string::npos)
        << dump;
}

TEST(MapDumpTest, PoolWithoutProtectTableShowsOnlyItsHeader) {
    Answer answer = MakeAnswer(1, 5, 1, 0);
    // The map must still accept an answer whose pool has no protection rows.
    answer.mutable_cdmap()->mutable_pool()->clear_protect_table();
    ChunkDistributionMap map;
    ASSERT_TRUE(map.Init());
    ASSERT_EQ(map.NotifyCDMapChanged(answer), 0);
    const std::string dump = Dump(map);
    // The blank line directly after the last column title, followed by the group header, proves
    // that no row was printed between them.
    EXPECT_NE(dump.find("folding_size     \n\npg_id "), std::string::npos) << dump;
}

}  // namespace
}  // namespace zumet::vorn::store
