/*
 * Covers a destination-port range with aligned blocks, builds one rule record per block and passes
 * each record to rte_flow_create. FillRule writes the parts shared by destination and source
 * rules, and the two builders then add only the TCP port match. The hash types are read from the
 * port before the rules are built, so the RSS action hashes the way the port does. Records hold
 * pointers into themselves and to a borrowed queue list, so both must stay in place until the
 * create call returns.
 */
#include "tcpstack/flow/flow_rule.h"

#include <rte_byteorder.h>
#include <rte_ethdev.h>

#include <new>
#include <vector>

#include "tcpstack/flow/rss.h"
#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "flow";
constexpr uint8_t kTcp = 6;

// Fills everything but the TCP item's spec, last and mask.
void FillRule(zazur_flow_rule* rule, const uint16_t* queues, uint16_t n, uint64_t rss_types) {
    // Value-initialisation zeroes the whole record, which callers pass in uninitialised. The later
    // steps rely on it: a zero mask bit means "match anything", and a null `last` means "no
    // range".
    new (rule) zazur_flow_rule();
    rule->attr.group = 0;
    rule->attr.priority = 0;
    rule->attr.ingress = 1;
    rule->ipv4_spec.hdr.next_proto_id = kTcp;
    rule->ipv4_mask.hdr.next_proto_id = 0xFF;
    rule->pattern[0].type = RTE_FLOW_ITEM_TYPE_ETH;
    rule->pattern[1].type = RTE_FLOW_ITEM_TYPE_IPV4;
    rule->pattern[1].spec = &rule->ipv4_spec;
    rule->pattern[1].mask = &rule->ipv4_mask;
    rule->pattern[2].type = RTE_FLOW_ITEM_TYPE_TCP;
    rule->pattern[2].spec = &rule->tcp_spec;
    rule->pattern[2].mask = &rule->tcp_mask;
    rule->pattern[3].type = RTE_FLOW_ITEM_TYPE_END;
    rule->rss.func = RTE_ETH_HASH_FUNCTION_DEFAULT;
    rule->rss.level = 0;
    rule->rss.types = rss_types;
    rule->rss.key_len = ZAZUR_RSS_KEY_LEN;
    rule->rss.key = zazur_rss_sym_key;
    rule->rss.queue_num = n;
    rule->rss.queue = queues;
    rule->actions[0].type = RTE_FLOW_ACTION_TYPE_RSS;
    rule->actions[0].conf = &rule->rss;
    rule->actions[1].type = RTE_FLOW_ACTION_TYPE_END;
}

// The hash types the port uses now, or the default when it does not answer.
uint64_t PortRssTypes(uint16_t port_id) {
    rte_eth_rss_conf conf{};
    // Set before the query, whose result is not checked: a query that fails without writing leaves
    // this default in place. The key pointer stays null, so only the hash types are asked for.
    conf.rss_hf = ZAZUR_RSS_DEFAULT_TYPES;
    rte_eth_dev_rss_hash_conf_get(port_id, &conf);
    return conf.rss_hf;
}

rte_flow* CreateRule(uint16_t port_id, const zazur_flow_rule& rule) {
    rte_flow_error error{};
    rte_flow* flow = rte_flow_create(port_id, &rule.attr, rule.pattern, rule.actions, &error);
    if (flow == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to create flow: %d %s\n",
                 static_cast<int>(error.type), error.message != nullptr ? error.message : "");
    }
    return flow;
}

// One rule per block of [low, high]; on a failure the rules made so far go again.
int AddDstRange(uint16_t port_id, const uint16_t* queues, uint16_t n, uint16_t low, uint16_t high) {
    // The worst case, 1-65534, takes 30 blocks: sizes 1 up to 16384, then 16384 down to 1. The
    // array therefore cannot overflow.
    zazur_port_block blocks[ZAZUR_MAX_PORT_BLOCKS];
    const int count = zazur_flow_port_blocks(low, high, blocks);
    if (count == 0 || n == 0 || queues == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "no flow for port range %u-%u over %u queues\n",
                 low, high, n);
        return -1;
    }
    // Read once, so that the rules of one range share the same hash types.
    const uint64_t rss_types = PortRssTypes(port_id);
    std::vector<rte_flow*> made;
    for (int i = 0; i < count; ++i) {
        zazur_flow_rule rule;
        zazur_flow_rule_tcp_dst(&rule, blocks[i], queues, n, rss_types);
        rte_flow* flow = CreateRule(port_id, rule);
        if (flow == nullptr) {
            // Errors from the undo are dropped; the caller gets -1 for the rule that failed.
            for (rte_flow* undo : made) {
                rte_flow_error error{};
                rte_flow_destroy(port_id, undo, &error);
            }
            return -1;
        }
        made.push_back(flow);
    }
    return 0;
}

std::vector<uint16_t> FirstQueues(uint16_t n) {
    std::vector<uint16_t> queues(n);
    for (uint16_t q = 0; q < n; ++q) {
        queues[q] = q;
    }
    return queues;
}

}  // namespace

// Greedy cover from the low end. For 6-15, start 6 allows size 2 and gives [6,7]; start 8 allows
// size 8 and gives [8,15]; start is then 16 and the loop ends with 2 blocks.
int zazur_flow_port_blocks(uint16_t low, uint16_t high, zazur_port_block* blocks) {
    int count = 0;
    // `start` is 32 bits wide so that it can reach 65536 after a block ending at 65535. A 16-bit
    // counter would wrap to 0 and never leave the loop.
    for (uint32_t start = low; start <= high;) {
        // The largest block that starts at `start` (aligned on its size) and ends by `high`.
        uint32_t size = start == 0 ? 0x10000 : start & (~start + 1);
        // The expression above isolates the lowest set bit, so 12 gives 4. With high 13, size 4
        // would end at 15 and is halved to 2, giving [12,13]. Halving keeps the alignment and
        // stops at 1 at the latest, because start <= high.
        while (start + size - 1 > high) {
            size /= 2;
        }
        blocks[count++] = {static_cast<uint16_t>(start), static_cast<uint16_t>(start + size - 1)};
        start += size;
    }
    return count;
}

void zazur_flow_rule_tcp_dst(zazur_flow_rule* rule, zazur_port_block block, const uint16_t* queues,
                             uint16_t n, uint64_t rss_types) {
    FillRule(rule, queues, n, rss_types);
    rule->tcp_spec.hdr.dst_port = rte_cpu_to_be_16(block.low);
    rule->tcp_last.hdr.dst_port = rte_cpu_to_be_16(block.high);
    // For 30720-32767 the difference is 0x07FF and the mask 0xF800, which keeps just the bits all
    // ports of the block share. The inner cast drops the upper bits that integer promotion adds
    // before the byte swap.
    rule->tcp_mask.hdr.dst_port =
        rte_cpu_to_be_16(static_cast<uint16_t>(~(block.high - block.low)));
    rule->pattern[2].last = &rule->tcp_last;
}

void zazur_flow_rule_tcp_src(zazur_flow_rule* rule, uint16_t sport, const uint16_t* queues,
                             uint16_t n, uint64_t rss_types) {
    FillRule(rule, queues, n, rss_types);
    rule->tcp_spec.hdr.src_port = rte_cpu_to_be_16(sport);
    // All bits set reads the same in either byte order, so no swap is needed.
    rule->tcp_mask.hdr.src_port = 0xFFFF;
}

void port_flow_flush(uint16_t port_id) {
    rte_flow_error error{};
    rte_flow_flush(port_id, &error);
}

int port_flow_isolate(uint16_t port_id) {
    rte_flow_error error{};
    const int rc = rte_flow_isolate(port_id, 1, &error);
    if (rc != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to isolated flow, err type: %d, msg: %s\n",
                 static_cast<int>(error.type), error.message != nullptr ? error.message : "");
    }
    return rc;
}

int port_flow_tcp_add_dst(uint16_t port_id, uint16_t n, uint16_t low, uint16_t high) {
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "setup flow for port range %u-%u\n", low, high);
    // Held in a named vector because the rules point at its storage while AddDstRange runs. For n
    // = 0 it is empty, and AddDstRange refuses the call.
    const std::vector<uint16_t> queues = FirstQueues(n);
    return AddDstRange(port_id, queues.data(), n, low, high);
}

int per_cpu_port_flow_tcp_add_dst(uint16_t port_id, const uint16_t* queues, uint16_t n,
                                  uint16_t low, uint16_t high) {
    return AddDstRange(port_id, queues, n, low, high);
}

int port_flow_tcp_add_src(uint16_t port_id, uint16_t n, uint16_t sport) {
    // This path does not go through AddDstRange, so it needs its own check for an empty queue
    // list.
    if (n == 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "no flow for source port %u over 0 queues\n",
                 sport);
        return -1;
    }
    const std::vector<uint16_t> queues = FirstQueues(n);
    zazur_flow_rule rule;
    zazur_flow_rule_tcp_src(&rule, sport, queues.data(), n, PortRssTypes(port_id));
    return CreateRule(port_id, rule) != nullptr ? 0 : -1;
}

}  // namespace zumet::vorn::tcpstack
