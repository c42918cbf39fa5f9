// The card's flow rules: TCP traffic for a range of local ports goes to a set of hardware queues,
// spread by RSS with the symmetric key (rss.h). Ports run in flow-isolation mode, so only what a
// rule steers reaches the stack's queues.
//
// A range is covered by the fewest aligned power-of-two blocks (30720-32767 is one block; 1-1000
// takes fifteen), one rule each, whose destination-port spec, last and mask (NOT (last - spec))
// match exactly the block's ports: no port outside the range is ever steered. Rules are built as
// plain records first (zazur_flow_rule_*), then handed to rte_flow_create; the handles are not
// kept, since rules are only removed all at once (port_flow_flush).
//
// Threads: the start-up thread, while the port is stopped. Failures are logged (module "flow").
#pragma once

#include <rte_flow.h>

#include <cstdint>

namespace zumet::vorn::tcpstack {

// Hash types of the RSS action when the card does not say which it uses: IPv4, fragmented IPv4,
// IPv4-TCP and IPv4-UDP.
inline constexpr uint64_t ZAZUR_RSS_DEFAULT_TYPES = 0x3C;

// An aligned block of ports: [low, high], high - low + 1 a power of two dividing low.
struct zazur_port_block {
    uint16_t low;
    uint16_t high;
};
// The most blocks a range of 16-bit ports can need.
inline constexpr int ZAZUR_MAX_PORT_BLOCKS = 32;

// Covers [low, high] (low <= high) with the fewest aligned blocks, in ascending order, into
// `blocks`; returns their number (0 when low > high).
int zazur_flow_port_blocks(uint16_t low, uint16_t high, zazur_port_block* blocks);

// One rule: ingress, group 0, priority 0; ETH (any) / IPV4 (next protocol TCP) / TCP / END;
// RSS / END. The pattern and actions point into the record itself (so it is never copied) and at
// the caller's queue list, which must outlive it.
struct zazur_flow_rule {
    zazur_flow_rule() = default;
    zazur_flow_rule(const zazur_flow_rule&) = delete;
    zazur_flow_rule& operator=(const zazur_flow_rule&) = delete;

    rte_flow_attr attr;
    rte_flow_item_ipv4 ipv4_spec;
    rte_flow_item_ipv4 ipv4_mask;
    rte_flow_item_tcp tcp_spec;
    rte_flow_item_tcp tcp_last;
    rte_flow_item_tcp tcp_mask;
    rte_flow_item pattern[4];
    rte_flow_action_rss rss;
    rte_flow_action actions[2];
};

// A rule for destination ports [block.low, block.high] over `queues` (count n) with RSS hash
// types `rss_types`.
void zazur_flow_rule_tcp_dst(zazur_flow_rule* rule, zazur_port_block block, const uint16_t* queues,
                             uint16_t n, uint64_t rss_types);
// A rule for the exact source port `sport` (mask 0xFFFF, no last) over `queues`.
void zazur_flow_rule_tcp_src(zazur_flow_rule* rule, uint16_t sport, const uint16_t* queues,
                             uint16_t n, uint64_t rss_types);

// Removes every rule of the port; the result is ignored.
void port_flow_flush(uint16_t port_id);
// Turns flow isolation on. 0, or DPDK's negative result (logged).
int port_flow_isolate(uint16_t port_id);
// Steers TCP destination ports [low, high] to queues 0 to n - 1. 0, or -1 (no rule of the range
// is left behind).
int port_flow_tcp_add_dst(uint16_t port_id, uint16_t n, uint16_t low, uint16_t high);
// The same over the listed queues of one core.
int per_cpu_port_flow_tcp_add_dst(uint16_t port_id, const uint16_t* queues, uint16_t n,
                                  uint16_t low, uint16_t high);
// Steers TCP source port `sport` to queues 0 to n - 1. 0, or -1.
int port_flow_tcp_add_src(uint16_t port_id, uint16_t n, uint16_t sport);

}  // namespace zumet::vorn::tcpstack
