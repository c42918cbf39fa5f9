// The cluster description: the builder's placement and checks, and the text form.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "cluster/cluster_description.h"
#include "cluster/cluster_state.h"
#include "cluster/description_parser.h"

namespace zumet::vorn::testcluster {
namespace {

// Shared starting point: disks 1 to 9, three per server in id order, and one master already marked
// leader. Port 0 asks for any free port, so the repeated address is no duplicate. No pool is
// added, because each test brings the pool or the mistake it wants to check.
ClusterBuilder ThreeServersNineDisks() {
    ClusterBuilder builder;
    builder.Master("127.0.0.1:0", true);
    builder.ChunkServer("cs0", "127.0.0.1:0").ChunkServer("cs1", "127.0.0.1:0");
    builder.ChunkServer("cs2", "127.0.0.1:0");
    builder.Disks("cs0", {1, 2, 3}).Disks("cs1", {4, 5, 6}).Disks("cs2", {7, 8, 9});
    return builder;
}

using Groups = std::map<uint32_t, std::vector<uint32_t>>;

// Default placement puts the shards of a group on distinct chunk servers whenever there are
// enough of them, else spreads them as evenly as the servers allow and says so in one line.
TEST(DescriptionParser, SpreadsDefaultPlacementOverTheServers) {
    // Default placement deals the disks out one server at a time, here 1,4,7,2,5,8,3,6,9. Group i
    // starts at position i and takes the next disks in that order, wrapping at the end. With three
    // replicas, group 1 starts at 4 and gets 4,7,2, and group 7 starts at 6 and gets 6,9,1. The
    // text ends in a newline so that a case can append its pool line directly.
    const std::string three_by_three =
        "master 127.0.0.1:0 leader\n"
        "server cs0 127.0.0.1:0\nserver cs1 127.0.0.1:0\nserver cs2 127.0.0.1:0\n"
        "disk 1,2,3 cs0\ndisk 4,5,6 cs1\ndisk 7,8,9 cs2\n";
    // Disk ids run one above the server index: cs0 holds disk 1, cs5 holds disk 6. With one disk
    // per server the order is plainly 1 to 6, so group 6 starts over with the disks of group 0.
    std::string six_by_one = "master 127.0.0.1:0 leader\n";
    for (int server = 0; server < 6; ++server) {
        const std::string name = "cs" + std::to_string(server);
        six_by_one += "server " + name + " 127.0.0.1:0\ndisk " + std::to_string(server + 1) + " " +
                      name + "\n";
    }
    // Two servers cannot keep three shards apart. The order is 1,4,2,5,3,6, and three neighbours
    // in it never put more than two shards on one server, which is 3/2 rounded up, the number the
    // notice gives.
    const std::string two_by_three =
        "master 127.0.0.1:0 leader\n"
        "server cs0 127.0.0.1:0\nserver cs1 127.0.0.1:0\n"
        "disk 1,2,3 cs0\ndisk 4,5,6 cs1\n";
    // Expected groups are compared as a whole map, so a missing or surplus group index fails a
    // case just as a wrong disk or a changed shard order does.
    struct Case {
        const char* what;
        std::string description;
        uint32_t pool_id;
        Groups groups;
        std::vector<std::string> notices;
    };
    // The uneven case shows that rotation alone is not enough. Its order is 1,4,5,2,3, with 1, 2
    // and 3 all on server a. Group 2 starts at 5 and takes 2, but then passes over 3 and 1, since
    // a already holds a shard, and ends with 4: {5,2,4}. Group 3 starts at 2, skips 3 and 1
    // likewise, and gets {2,4,5}. Each server thus keeps one shard per group and no notice is due.
    const Case cases[] = {
        {"3 servers x 3 disks, 3 replicas",
         three_by_three + "pool 1 replicated 3 pgs=8",
         1,
         {{0, {1, 4, 7}},
          {1, {4, 7, 2}},
          {2, {7, 2, 5}},
          {3, {2, 5, 8}},
          {4, {5, 8, 3}},
          {5, {8, 3, 6}},
          {6, {3, 6, 9}},
          {7, {6, 9, 1}}},
         {}},
        {"3 servers x 3 disks, 4+2",
         three_by_three + "pool 2 ec 4+2 unit=4K pgs=4",
         2,
         {{0, {1, 4, 7, 2, 5, 8}},
          {1, {4, 7, 2, 5, 8, 3}},
          {2, {7, 2, 5, 8, 3, 6}},
          {3, {2, 5, 8, 3, 6, 9}}},
         {"pool 2: more shards (6) than chunk servers (3): a placement group puts up to 2 shards "
          "on one server"}},
        {"6 servers x 1 disk, 3 replicas",
         six_by_one + "pool 1 replicated 3 pgs=8",
         1,
         {{0, {1, 2, 3}},
          {1, {2, 3, 4}},
          {2, {3, 4, 5}},
          {3, {4, 5, 6}},
          {4, {5, 6, 1}},
          {5, {6, 1, 2}},
          {6, {1, 2, 3}},
          {7, {2, 3, 4}}},
         {}},
        {"6 servers x 1 disk, 4+2",
         six_by_one + "pool 2 ec 4+2 unit=4K pgs=2",
         2,
         {{0, {1, 2, 3, 4, 5, 6}}, {1, {2, 3, 4, 5, 6, 1}}},
         {}},
        {"2 servers x 3 disks, 3 replicas",
         two_by_three + "pool 1 replicated 3 pgs=4",
         1,
         {{0, {1, 4, 2}}, {1, {4, 2, 5}}, {2, {2, 5, 3}}, {3, {5, 3, 6}}},
         {"pool 1: more shards (3) than chunk servers (2): a placement group puts up to 2 shards "
          "on one server"}},
        {"uneven servers: one disk on two of them",
         "master 127.0.0.1:0 leader\nserver a 127.0.0.1:0\nserver b 127.0.0.1:0\n"
         "server c 127.0.0.1:0\ndisk 1,2,3 a\ndisk 4 b\ndisk 5 c\n"
         "pool 1 replicated 3 pgs=4",
         1,
         {{0, {1, 4, 5}}, {1, {4, 5, 2}}, {2, {5, 2, 4}}, {3, {2, 4, 5}}},
         {}},
        {"listed pool disks and a listed group are kept, and said to crowd a server",
         three_by_three + "pool 1 replicated 3 pgs=2 disks=1,2,4,7\npg 1.1 disks=9,8,7",
         1,
         {{0, {1, 2, 4}}, {1, {9, 8, 7}}},
         {"pool 1: listed disks put up to 3 shards of a placement group on one chunk server "
          "(groups 0,1), where 1 would do"}},
    };
    // In the last case the listed disks win over spreading: group 0 takes 1,2,4 from the pool's
    // list although 1 and 2 share cs0, and group 1 keeps 9,8,7, all on cs2. Three servers could
    // have held one shard each, so the notice names both groups and the worst count, 3.
    for (const Case& c : cases) {
        ClusterDescription description;
        std::string error;
        ASSERT_TRUE(ParseClusterDescription(c.description, &description, &error))
            << c.what << ": " << error;
        Groups groups;
        for (const auto& [index, pg] : description.pools.at(c.pool_id).pgs)
            groups[index] = pg.disks;
        // Both comparisons are EXPECT, so a case with wrong groups still reports its notices and
        // the cases after it still run.
        EXPECT_EQ(groups, c.groups) << c.what;
        EXPECT_EQ(description.notices, c.notices) << c.what;
    }
}

// A pool's listed candidates are placed in rotation as written; a listed group keeps its disks.
TEST(ClusterBuilder, KeepsListedDisksAsWritten) {
    // The builder must stay alive while `ec` is used, because the reference points at a pool spec
    // the builder owns.
    ClusterBuilder builder = ThreeServersNineDisks();
    PoolSpec& ec = builder.ErasureCodedPool(2, 4, 2, 4096, 4);
    // Rotation over a listed set still starts at the group's own index: group 0 begins at 9 and
    // group 2 at the third entry, giving 7,6,5,4,9,8. The explicit group 1 uses up its index, so
    // group 2 does not move to the second entry.
    ec.candidate_disks = {9, 8, 7, 6, 5, 4};
    // An explicit group keeps its status too, and its disks need not be among the pool's
    // candidates: 1, 2 and 3 are not listed above.
    ec.pgs[1] = PgSpec{::store::PG_STATUS_DEGRADE, {1, 2, 3, 4, 5, 6}};
    ClusterDescription description;
    std::string error;
    ASSERT_TRUE(builder.Build(&description, &error)) << error;

    const PoolSpec& coded = description.pools.at(2);
    // Left at 0 in the spec, these two are completed by Build: the available count becomes the
    // total of 4, and the minimum shard count becomes k, also 4.
    EXPECT_EQ(coded.available_pg_count, 4u);
    EXPECT_EQ(coded.min_shards, 4u);
    EXPECT_EQ(coded.pgs.at(0).disks, (std::vector<uint32_t>{9, 8, 7, 6, 5, 4}));
    EXPECT_EQ(coded.pgs.at(1).disks, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(coded.pgs.at(1).status, ::store::PG_STATUS_DEGRADE);
    EXPECT_EQ(coded.pgs.at(2).disks, (std::vector<uint32_t>{7, 6, 5, 4, 9, 8}));
    // The notice counts the servers of the candidate disks, not those of the cluster: 4 to 9 live
    // on cs1 and cs2 only, so six shards over two servers make three on each.
    EXPECT_EQ(description.notices,
              (std::vector<std::string>{"pool 2: more shards (6) than chunk servers (2): a "
                                        "placement group puts up to 3 shards on one server"}));
}

// Each case makes one mistake on top of the valid three-server cluster, so the reason can be tied
// to that change. The lambdas capture nothing, which is what lets them convert to the plain
// function pointer in the table.
TEST(ClusterBuilder, RefusesInconsistentDescriptions) {
    struct Case {
        const char* what;
        void (*change)(ClusterBuilder&);
        const char* reason_part;
    };
    // The numbers sit just past a limit where there is one: pool id 256 against 255, 8+2 = 10
    // shards against nine disks, 9 available groups against a total of 8. A unit of 1000 falls
    // between 15*64 = 960 and 16*64 = 1024.
    const Case cases[] = {
        {"pg count not a power of two", [](ClusterBuilder& b) { b.ReplicatedPool(1, 3, 6); },
         "power of two"},
        {"pool id above 255", [](ClusterBuilder& b) { b.ReplicatedPool(256, 3, 8); }, "255"},
        {"more shards than disks", [](ClusterBuilder& b) { b.ErasureCodedPool(1, 8, 2, 4096, 4); },
         "10 shards need"},
        {"stripe unit not a multiple of 64",
         [](ClusterBuilder& b) { b.ErasureCodedPool(1, 4, 2, 1000, 4); }, "multiple of 64"},
        {"available beyond total",
         [](ClusterBuilder& b) { b.ReplicatedPool(1, 3, 8).available_pg_count = 9; }, "available"},
        {"explicit pg beyond available",
         [](ClusterBuilder& b) {
             PoolSpec& pool = b.ReplicatedPool(1, 3, 8);
             pool.available_pg_count = 4;
             // The group is otherwise default, with no disks listed, so only its index is at
             // fault: with four groups available the valid indexes are 0 to 3.
             pool.pgs[5] = PgSpec{};
         },
         "beyond the available"},
        {"explicit pg with a repeated disk",
         [](ClusterBuilder& b) {
             b.ReplicatedPool(1, 3, 8).pgs[0].disks = {1, 1, 2};
         },
         "holds two shards"},
        {"explicit pg with an unknown disk",
         [](ClusterBuilder& b) {
             b.ReplicatedPool(1, 3, 8).pgs[0].disks = {1, 2, 99};
         },
         "unknown disk 99"},
        {"explicit pg with a wrong shard count",
         [](ClusterBuilder& b) {
             b.ReplicatedPool(1, 3, 8).pgs[0].disks = {1, 2};
         },
         "2 disks for 3 shards"},
        {"pool added twice",
         [](ClusterBuilder& b) {
             // Adding the pool again does not fail at the call, which still returns a spec. The
             // builder remembers the problem and Build reports it.
             b.ReplicatedPool(1, 3, 8);
             b.ReplicatedPool(1, 2, 8);
         },
         "added twice"},
        {"disk on an unknown server", [](ClusterBuilder& b) { b.Disk(20, "cs9"); },
         "unknown chunk server cs9"},
        {"two leaders", [](ClusterBuilder& b) { b.Master("127.0.0.1:9999", true); },
         "two chunk masters"},
        {"fixed address used twice",
         [](ClusterBuilder& b) {
             // Only a fixed port can collide; the servers of the base cluster share port 0 and are
             // accepted.
             b.ChunkServer("cs3", "127.0.0.1:9999").ChunkServer("cs4", "127.0.0.1:9999");
         },
         "used twice"},
    };
    for (const Case& c : cases) {
        ClusterBuilder builder = ThreeServersNineDisks();
        c.change(builder);
        ClusterDescription description;
        std::string error;
        EXPECT_FALSE(builder.Build(&description, &error)) << c.what;
        // Checking part of the reason, not just the refusal, makes sure the intended check fired
        // and not another one that happens to reject the same description.
        EXPECT_NE(error.find(c.reason_part), std::string::npos) << c.what << ": " << error;
    }
    ClusterDescription description;
    std::string error;
    EXPECT_FALSE(ClusterBuilder().Build(&description, &error));
    EXPECT_EQ(error, "no chunk master");
}

TEST(DescriptionParser, ReadsTheExampleCluster) {
    // The path is a macro that must be defined when this test is compiled. Opening is not checked
    // here: a file that cannot be read leaves the text empty, and the parse or the field checks
    // below then fail.
    std::ifstream file(VORN_EXAMPLE_CLUSTER);
    std::stringstream text;
    text << file.rdbuf();
    ClusterDescription description;
    std::string error;
    ASSERT_TRUE(ParseClusterDescription(text.str(), &description, &error)) << error;
    EXPECT_EQ(description.wwn, "vorn-loopback-example");
    EXPECT_EQ(description.masters.size(), 3u);
    EXPECT_EQ(description.leader, 0u);
    EXPECT_EQ(description.servers.size(), 3u);
    EXPECT_EQ(description.disks.size(), 9u);
    const PoolSpec& ec = description.pools.at(2);
    EXPECT_TRUE(ec.erasure_coded);
    EXPECT_EQ(ec.stripe_unit, 4096u);
    EXPECT_EQ(ec.chunk_size, 64u << 20);
    EXPECT_EQ(ec.pgs.at(3).status, ::store::PG_STATUS_DEGRADE);
    EXPECT_EQ(description.pools.at(1).replicas, 3u);
    // Three replicas on three servers; the 4+2 pool puts two shards on each.
    EXPECT_EQ(description.notices,
              (std::vector<std::string>{"pool 2: more shards (6) than chunk servers (3): a "
                                        "placement group puts up to 2 shards on one server"}));
}

// Option values here differ from the defaults of the specs, so an option that was read but not
// stored would show up. The text also covers a leading blank line, indentation and a trailing
// comment.
TEST(DescriptionParser, ReadsEveryOption) {
    const char* text = R"(
        wwn test-wwn   # trailing comment
        master 127.0.0.1:9000
        master 127.0.0.1:9001 leader
        server a 127.0.0.1:9100
        disk 1,2 a io_address=127.0.0.1:9100@3,127.0.0.1:9100
        disk 3,4 a
        pool 7 ec 2+1 unit=8K pgs=4 avail_pgs=2 name=coded chunk_size=1M min_shards=3 ec_type=cauchy disks=4,3,2 map_version=5 pool_version=6 capacity=100 available=40 topo=9 sla=2 uncertain_read=1
        pg 7.1 status=uncertain disks=1,2,3
    )";
    ClusterDescription description;
    std::string error;
    ASSERT_TRUE(ParseClusterDescription(text, &description, &error)) << error;
    EXPECT_EQ(description.wwn, "test-wwn");
    EXPECT_EQ(description.leader, 1u);
    EXPECT_EQ(description.disks.at(2).io_address, "127.0.0.1:9100@3,127.0.0.1:9100");
    // The description keeps an omitted io_address empty; the server's address stands in for it
    // only when a map is published.
    EXPECT_EQ(description.disks.at(3).io_address, "");
    const PoolSpec& pool = description.pools.at(7);
    EXPECT_EQ(pool.name, "coded");
    EXPECT_EQ(pool.stripe_unit, 8192u);
    EXPECT_EQ(pool.chunk_size, 1u << 20);
    EXPECT_EQ(pool.total_pg_count, 4u);
    EXPECT_EQ(pool.available_pg_count, 2u);
    EXPECT_EQ(pool.min_shards, 3u);
    EXPECT_EQ(pool.ec_type, ::store::EC_CAUCHY);
    EXPECT_EQ(pool.map_version, 5u);
    EXPECT_EQ(pool.pool_version, 6u);
    EXPECT_EQ(pool.total_capacity, 100u);
    EXPECT_EQ(pool.available_capacity, 40u);
    EXPECT_EQ(pool.topo_id, 9u);
    EXPECT_EQ(pool.sla, ::store::TYPE_EFFICIENCY);
    EXPECT_EQ(pool.uncertain_read_flag, 1u);
    // With avail_pgs=2 only groups 0 and 1 exist. Group 0 takes the pool's list from its start,
    // while group 1 has its own disks from the pg line.
    EXPECT_EQ(pool.pgs.at(0).disks, (std::vector<uint32_t>{4, 3, 2}));
    EXPECT_EQ(pool.pgs.at(1).disks, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(pool.pgs.at(1).status, ::store::PG_STATUS_UNCERTAIN);
}

TEST(DescriptionParser, ReadsTheChunkServerMemoryBudget) {
    const std::string head =
        "master 127.0.0.1:9000\nserver a 127.0.0.1:9100\ndisk 1,2,3 a\npool 1 replicated 3 "
        "pgs=1\n";
    ClusterDescription description;
    std::string error;
    ASSERT_TRUE(ParseClusterDescription(head, &description, &error)) << error;
    EXPECT_EQ(description.chunk_server_memory, 0u) << "no limit unless asked";
    // The same description is passed again, so this also relies on a successful parse replacing
    // what the first one left.
    ASSERT_TRUE(ParseClusterDescription(head + "chunk_server_memory 512M\n", &description, &error))
        << error;
    EXPECT_EQ(description.chunk_server_memory, 512u << 20);
    // The mistakes are a missing value, an unknown suffix, a negative size and a surplus word.
    // They carry no final newline, so an unterminated last line has to be read as well.
    for (const char* bad : {"chunk_server_memory", "chunk_server_memory 1X",
                            "chunk_server_memory -1", "chunk_server_memory 1 2"}) {
        EXPECT_FALSE(ParseClusterDescription(head + bad, &description, &error)) << bad;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(error.rfind("line 5: ", 0), 0u) << bad << ": " << error;
    }
}

// A data address makes the map publish "<data>@<worker>,<rpc>" for the server's disks, its
// disks taking the endpoint's workers in turn; a server without one keeps its RPC address.
TEST(DescriptionParser, ReadsDataAddressesAndPublishesThemInTheMap) {
    // Each pool pairs one disk of server a with disk 4 of server b, so the three maps together
    // publish all four disks.
    const std::string text =
        "master 127.0.0.1:9000\n"
        "server a 127.0.0.1:9100 data=198.18.0.2:9400 transport=xrc\nserver b 127.0.0.1:9101\n"
        "disk 1,2,3 a\ndisk 4 b\npool 1 replicated 2 pgs=1 disks=1,4\n"
        "pool 2 replicated 2 pgs=1 disks=2,4\npool 3 replicated 2 pgs=1 disks=3,4\n";
    ClusterDescription description;
    std::string error;
    ASSERT_TRUE(ParseClusterDescription(text, &description, &error)) << error;
    EXPECT_EQ(description.servers[0].data_address, "198.18.0.2:9400");
    EXPECT_EQ(description.servers[1].data_address, "");
    EXPECT_EQ(description.servers[0].data_transport, DataTransport::kRdmaXrc);
    EXPECT_EQ(description.OwnProtocolTransport(), DataTransport::kRdmaXrc);
    // The published form is made by the cluster state from the parsed description, so this test
    // runs through both steps.
    ClusterState state(description);
    std::map<uint32_t, std::string> published;
    for (uint32_t pool : {1, 2, 3}) {
        ::store::ChunkDistributionMap map;
        ASSERT_EQ(state.FillMap(pool, &map), 0);
        for (const auto& disk : map.vdisks_set().vdisks_set())
            published[disk.vdisk_id()] = disk.io_address();
    }
    // With two workers, a's disks 1, 2 and 3 get workers 0, 1 and 0. Disk 4 has no data address
    // behind it and is published with the plain RPC address, without a worker.
    const std::map<uint32_t, std::string> expected = {
        {1, "198.18.0.2:9400@0,127.0.0.1:9100"},
        {2, "198.18.0.2:9400@1,127.0.0.1:9100"},
        {3, "198.18.0.2:9400@0,127.0.0.1:9100"},
        {4, "127.0.0.1:9101"},
    };
    EXPECT_EQ(published, expected);
}

TEST(DescriptionParser, NamesTheLineOfAMistake) {
    const std::string head = "master 127.0.0.1:9000\nserver a 127.0.0.1:9100\ndisk 1,2,3 a\n";
    // Mistakes in the text carry a line number, while those found by checking the whole
    // description, such as a reused address or a group count of 6, name the item instead. In the
    // transport cases the error names c, not b: server a has no data address, so its default
    // transport is not compared. The last count is larger than 64 bits can hold and is refused
    // like a missing one.
    const std::pair<const char*, const char*> cases[] = {
        {"bogus 1", "line 4: cannot read 'bogus'"},
        {"pool 1 replicated 3", "line 4: a pool needs pgs=<count>"},
        {"pool 1 replicated x pgs=4", "line 4: bad replica count 'x'"},
        {"pool 1 ec 2-1 unit=4K pgs=4", "line 4: an erasure-coded pool needs <k>+<m>"},
        {"pool 1 ec 2+1 pgs=4", "line 4: an erasure-coded pool needs <k>+<m> and unit=<size>"},
        {"pool 1 replicated 3 pgs=4 colour=red", "line 4: bad pool option colour=red"},
        {"pool 1 replicated 3 pgs=4 chunk_size=5X", "line 4: bad pool option chunk_size=5X"},
        {"pool 1 replicated 3 pgs=4 pgs=8", "line 4: option pgs given twice"},
        {"pool 1 mirrored 3 pgs=4", "line 4: a pool is 'replicated' or 'ec'"},
        {"pg 1.0 status=active", "line 4: placement group of pool 1 before the pool"},
        {"pool 1 replicated 3 pgs=4\npg 1.0 status=sleepy", "line 5: bad placement-group option"},
        {"pool 1 replicated 3 pgs=4\npg 1 status=active", "line 5: a placement group is named"},
        {"disk 4,x a", "line 4: bad disk id list '4,x'"},
        {"master 127.0.0.1:9001 boss", "line 4: expected 'leader'"},
        {"server b 127.0.0.1:9101 198.18.0.2:9400", "line 4: expected 'data=<ip:port>'"},
        {"server b 127.0.0.1:9101 data=", "line 4: expected 'data=<ip:port>'"},
        {"server b 127.0.0.1:9101 data=127.0.0.1:9100", "address 127.0.0.1:9100 used twice"},
        {"server b 127.0.0.1:9101 data=198.18.0.2:9400 transport=ib",
         "line 4: expected 'transport=rc' or 'transport=xrc', found 'transport=ib'"},
        {"server b 127.0.0.1:9101 data=198.18.0.2:9400 transport=rc extra", "line 4: cannot read"},
        {"server b 127.0.0.1:9101 data=198.18.0.2:9400 transport=rc\n"
         "server c 127.0.0.1:9102 data=198.18.0.2:9401 transport=xrc",
         "chunk server c: another data transport than the servers before it"},
        {"server b 127.0.0.1:9101 data=198.18.0.2:9400\n"
         "server c 127.0.0.1:9102 data=198.18.0.2:9401 transport=rc",
         "chunk server c: another data transport than the servers before it"},
        {"pool 1 replicated 3 pgs=4 junk", "line 4: expected option=value"},
        {"pool 1 replicated 3 pgs=6", "pool 1: the placement-group count must be a power of two"},
        {"pool 1 replicated 3 pgs=99999999999999999999", "line 4: a pool needs pgs=<count>"},
    };
    for (const auto& [tail, expected] : cases) {
        ClusterDescription description;
        std::string error;
        EXPECT_FALSE(ParseClusterDescription(head + tail, &description, &error)) << tail;
        // Expected texts are compared as prefixes, so several of them stop before the end of the
        // full message.
        EXPECT_EQ(error.rfind(expected, 0), 0u) << tail << ": " << error;
    }
}

}  // namespace
}  // namespace zumet::vorn::testcluster
