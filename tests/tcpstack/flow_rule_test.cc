// Flow rules: the blocks that cover a port range, the records handed to rte_flow_create, field by
// field, and what the null ports (which have no flow support) make of them.
#include <rte_byteorder.h>
#include <rte_ethdev.h>

#include <cstdint>
#include <deque>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tcpstack/eal_test_util.h"
#include "tcpstack/flow/flow_rule.h"
#include "tcpstack/flow/rss.h"

namespace zumet::vorn::tcpstack {
namespace {

// Checks how a destination-port range becomes flow rules: the range is cut into aligned
// power-of-two blocks, one rule record is filled per block, and together the records must match
// the range's ports and no others. Blocks() returns the split as a vector, and Matches() repeats a
// rule's masked comparison in software, so the record tests need neither a card nor the EAL. The
// last test does start the EAL and checks the return values and log lines of the calls that take a
// port number.
std::vector<zazur_port_block> Blocks(uint16_t low, uint16_t high) {
    zazur_port_block blocks[ZAZUR_MAX_PORT_BLOCKS];
    const int count = zazur_flow_port_blocks(low, high, blocks);
    return {blocks, blocks + count};
}

// Whether a card matches destination port `port` against the rule's TCP item: the masked port
// between the masked spec and the masked last.
bool Matches(const zazur_flow_rule& rule, uint16_t port) {
    // The record holds ports in network order, so they are converted before the arithmetic. For
    // 30720-32767 the mask is 0xF800, and spec and last both mask to 0x7800: port 31000 (0x7918)
    // masks to 0x7800 and matches, 32768 masks to 0x8000 and does not.
    const uint16_t mask = rte_be_to_cpu_16(rule.tcp_mask.hdr.dst_port);
    const uint16_t spec = rte_be_to_cpu_16(rule.tcp_spec.hdr.dst_port) & mask;
    const uint16_t last = rte_be_to_cpu_16(rule.tcp_last.hdr.dst_port) & mask;
    const uint16_t masked = port & mask;
    return masked >= spec && masked <= last;
}

TEST(FlowRule, RangesBecomeAlignedBlocks) {
    using B = zazur_port_block;
    struct Case {
        uint16_t low;
        uint16_t high;
        std::vector<B> blocks;
    };
    // A block is as large as both its start's alignment and the end of the range allow. In
    // 31000-31999, 31000 is a multiple of 8 but not of 16, so the first block has 8 ports. 31744
    // is a multiple of 1024, but 1024 ports would run to 32767, so the last block has 256.
    const Case cases[] = {
        {30720, 32767, {{30720, 32767}}},
        {0, 65535, {{0, 65535}}},
        {5201, 5201, {{5201, 5201}}},
        {1,
         1000,
         {{1, 1},
          {2, 3},
          {4, 7},
          {8, 15},
          {16, 31},
          {32, 63},
          {64, 127},
          {128, 255},
          {256, 511},
          {512, 767},
          {768, 895},
          {896, 959},
          {960, 991},
          {992, 999},
          {1000, 1000}}},
        {30720, 31231, {{30720, 31231}}},
        {31000,
         31999,
         {{31000, 31007},
          {31008, 31039},
          {31040, 31103},
          {31104, 31231},
          {31232, 31743},
          {31744, 31999}}},
        {65534, 65535, {{65534, 65535}}},
        {65535, 65535, {{65535, 65535}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.low << "-" << c.high);
        const std::vector<B> blocks = Blocks(c.low, c.high);
        // Fatal on a mismatch, because the loop below indexes both vectors with the same i.
        ASSERT_EQ(blocks.size(), c.blocks.size());
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(blocks[i].low, c.blocks[i].low) << i;
            EXPECT_EQ(blocks[i].high, c.blocks[i].high) << i;
        }
    }
    // A reversed range is not an error: it yields zero blocks.
    EXPECT_TRUE(Blocks(10, 9).empty());
    // Any range: aligned power-of-two blocks, back to back, exactly from low to high.
    std::mt19937 random(3);
    for (int i = 0; i < 2000; ++i) {
        // The cast keeps the low 16 bits of the generator's 32-bit output; the fixed seed repeats
        // the same ranges on each run.
        uint16_t low = static_cast<uint16_t>(random());
        uint16_t high = static_cast<uint16_t>(random());
        // A reversed pair would give no blocks, and the final check on next would then fail.
        if (low > high) {
            std::swap(low, high);
        }
        const std::vector<B> blocks = Blocks(low, high);
        ASSERT_LE(blocks.size(), static_cast<size_t>(ZAZUR_MAX_PORT_BLOCKS));
        // Held in 32 bits because a block ending at 65535 makes next 65536, which a uint16_t would
        // wrap to 0. The size of 0-65535 needs the extra bit too.
        uint32_t next = low;
        for (const B& b : blocks) {
            const uint32_t size = uint32_t{b.high} - b.low + 1;
            ASSERT_EQ(b.low, next);
            // Clearing the lowest set bit leaves zero only for a power of two: 512 & 511 is 0,
            // while 513 & 512 is 512. With the alignment check below, this is what lets a single
            // mask describe the block.
            ASSERT_EQ(size & (size - 1), 0u);
            ASSERT_EQ(b.low % size, 0u);
            next = uint32_t{b.high} + 1;
        }
        ASSERT_EQ(next, uint32_t{high} + 1);
    }
}

// The per-core layouts of one and of four cores: every rule's record, field by field, and the
// ports the rules of a range match, which are exactly the range's.
TEST(FlowRule, RecordsSteerExactlyTheRange) {
    // The queue arrays must outlive the rules, whose RSS action points at them instead of holding
    // a copy.
    const uint16_t one_core[] = {0};
    const uint16_t core2[] = {4, 5};
    struct Layout {
        const uint16_t* queues;
        uint16_t n;
        uint16_t low;
        uint16_t high;
        size_t rules;
    };
    const Layout layouts[] = {
        {one_core, 1, 30720, 32767, 1},  // one core: the whole default range
        {core2, 2, 31744, 32255, 1},     // core 2 of 4: 512 ports, two queues
        {core2, 2, 1, 1000, 15},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(testing::Message() << layout.low << "-" << layout.high);
        std::deque<zazur_flow_rule> rules;  // never moved: the records point into themselves
        for (const zazur_port_block& block : Blocks(layout.low, layout.high)) {
            // The record is created in the deque first and filled there, since the fill stores
            // pointers to the record's own fields. Filling a local and copying it in would leave
            // those pointers aimed at the local.
            rules.emplace_back();
            zazur_flow_rule_tcp_dst(&rules.back(), block, layout.queues, layout.n, 0x3C);
        }
        ASSERT_EQ(rules.size(), layout.rules);
        for (const zazur_flow_rule& rule : rules) {
            EXPECT_EQ(rule.attr.ingress, 1u);
            EXPECT_EQ(rule.attr.egress, 0u);
            EXPECT_EQ(rule.attr.transfer, 0u);
            EXPECT_EQ(rule.attr.group, 0u);
            EXPECT_EQ(rule.attr.priority, 0u);
            EXPECT_EQ(rule.pattern[0].type, RTE_FLOW_ITEM_TYPE_ETH);
            EXPECT_EQ(rule.pattern[0].spec, nullptr);
            EXPECT_EQ(rule.pattern[0].mask, nullptr);
            EXPECT_EQ(rule.pattern[1].type, RTE_FLOW_ITEM_TYPE_IPV4);
            EXPECT_EQ(rule.pattern[1].spec, &rule.ipv4_spec);
            EXPECT_EQ(rule.pattern[1].mask, &rule.ipv4_mask);
            EXPECT_EQ(rule.pattern[1].last, nullptr);
            // Only the protocol byte is compared, and 6 is TCP; the zero address masks let any
            // source and destination through.
            EXPECT_EQ(rule.ipv4_spec.hdr.next_proto_id, 6);
            EXPECT_EQ(rule.ipv4_mask.hdr.next_proto_id, 0xFF);
            EXPECT_EQ(rule.ipv4_mask.hdr.src_addr, 0u);
            EXPECT_EQ(rule.ipv4_mask.hdr.dst_addr, 0u);
            EXPECT_EQ(rule.pattern[2].type, RTE_FLOW_ITEM_TYPE_TCP);
            EXPECT_EQ(rule.pattern[2].spec, &rule.tcp_spec);
            EXPECT_EQ(rule.pattern[2].last, &rule.tcp_last);
            EXPECT_EQ(rule.pattern[2].mask, &rule.tcp_mask);
            EXPECT_EQ(rule.tcp_mask.hdr.src_port, 0);
            const uint16_t spec = rte_be_to_cpu_16(rule.tcp_spec.hdr.dst_port);
            const uint16_t last = rte_be_to_cpu_16(rule.tcp_last.hdr.dst_port);
            // For 31744-32255, last - spec is 511 (0x01FF), so the mask is 0xFE00. The cast drops
            // the upper bits that ~ sets after promotion to int.
            EXPECT_EQ(rte_be_to_cpu_16(rule.tcp_mask.hdr.dst_port),
                      static_cast<uint16_t>(~(last - spec)));
            EXPECT_EQ(rule.pattern[3].type, RTE_FLOW_ITEM_TYPE_END);
            EXPECT_EQ(rule.actions[0].type, RTE_FLOW_ACTION_TYPE_RSS);
            EXPECT_EQ(rule.actions[0].conf, &rule.rss);
            EXPECT_EQ(rule.actions[1].type, RTE_FLOW_ACTION_TYPE_END);
            EXPECT_EQ(rule.rss.func, RTE_ETH_HASH_FUNCTION_DEFAULT);
            EXPECT_EQ(rule.rss.level, 0u);
            EXPECT_EQ(rule.rss.types, 0x3Cu);
            EXPECT_EQ(rule.rss.key_len, 40u);
            EXPECT_EQ(rule.rss.key, zazur_rss_sym_key);
            EXPECT_EQ(rule.rss.queue_num, layout.n);
            EXPECT_EQ(rule.rss.queue, layout.queues);
        }
        // The counter is wider than a port: a uint16_t would wrap from 65535 to 0 and the loop
        // would not end.
        for (uint32_t port = 0; port <= 65535; ++port) {
            bool matched = false;
            for (const zazur_flow_rule& rule : rules) {
                matched = matched || Matches(rule, static_cast<uint16_t>(port));
            }
            ASSERT_EQ(matched, port >= layout.low && port <= layout.high) << port;
        }
    }
    // The default range is one rule with mask 0xF800.
    zazur_flow_rule rule;
    zazur_flow_rule_tcp_dst(&rule, {30720, 32767}, one_core, 1, 0x3C);
    EXPECT_EQ(rte_be_to_cpu_16(rule.tcp_mask.hdr.dst_port), 0xF800);
}

TEST(FlowRule, SourcePortRuleIsExact) {
    const uint16_t queues[] = {0, 1, 2};
    zazur_flow_rule rule;
    zazur_flow_rule_tcp_src(&rule, 5201, queues, 3, 0x3C);
    EXPECT_EQ(rte_be_to_cpu_16(rule.tcp_spec.hdr.src_port), 5201);
    // 0xFFFF and 0 read the same in either byte order, so these two need no conversion.
    EXPECT_EQ(rule.tcp_mask.hdr.src_port, 0xFFFF);
    EXPECT_EQ(rule.tcp_mask.hdr.dst_port, 0);
    // With a full mask, spec alone names the single port, so no upper bound is attached.
    EXPECT_EQ(rule.pattern[2].last, nullptr);
    EXPECT_EQ(rule.rss.queue_num, 3u);
    EXPECT_EQ(rule.rss.queue, queues);
}

// The null ports have no flow support: every call reports the failure and leaves no rule.
TEST(FlowRule, PortsWithoutFlowSupportRefuseRules) {
    ASSERT_TRUE(eal_test::EnsureEal());
    ASSERT_GE(rte_eth_dev_count_avail(), 1);
    eal_test::LogCapture log;
    EXPECT_LT(port_flow_isolate(0), 0);
    // Counts run from the creation of the capture, so the later checks expect running totals.
    EXPECT_EQ(log.Count("failed to isolated flow, err type: "), 1);
    EXPECT_EQ(port_flow_tcp_add_dst(0, 2, 30720, 32767), -1);
    EXPECT_EQ(log.Count("setup flow for port range 30720-32767"), 1);
    EXPECT_EQ(log.Count("failed to create flow: "), 1);
    const uint16_t queues[] = {1};
    EXPECT_EQ(per_cpu_port_flow_tcp_add_dst(0, queues, 1, 1, 1000), -1);
    EXPECT_EQ(log.Count("failed to create flow: "), 2);  // the first block fails, nothing follows
    EXPECT_EQ(port_flow_tcp_add_src(0, 2, 5201), -1);
    // An empty queue list is refused with the same -1.
    EXPECT_EQ(per_cpu_port_flow_tcp_add_dst(0, queues, 0, 1, 1000), -1);
    port_flow_flush(0);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
