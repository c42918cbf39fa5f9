/*
 * Resolves IPv4 addresses to MACs, broadcasts requests and handles the ARP frames that come in. A
 * request waits in g_arpm until ProcessARPPacket sees a reply from that address or ARPTimer
 * expires it; frames that reach the master core may also add their sender to CONFIG.arp_table.
 * Lookups read that table without a lock, because zare_arp_append_locked completes an entry before
 * it raises num_arp. The spinlock of g_arpm guards the pending list and the table writer mutex
 * guards entries and g_learned; the two are held one after the other, not nested.
 */
#include "tcpstack/arp/arp.h"

#include <arpa/inet.h>
#include <rte_arp.h>
#include <rte_byteorder.h>
#include <rte_ether.h>
#include <rte_mbuf.h>
#include <rte_spinlock.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "tcpstack/arp/neighbour.h"
#include "tcpstack/arp/ping.h"
#include "tcpstack/arp/table_lock.h"
#include "tcpstack/core/context.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/io/tx_queue_tag.h"
#include "tcpstack/ip/ethernet.h"
#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "arp";
constexpr uint16_t kArpBody = 46;  // the ARP body with its padding to the least Ethernet frame
constexpr uint8_t kBroadcast[RTE_ETHER_ADDR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct PendingRequest {
    uint32_t ip;
    int port_id;
    uint32_t ts;  // cur_ts of the request
};

// Requests waiting for a reply, oldest first; any core adds, the master core expires.
struct PendingRequests {
    rte_spinlock_t lock = RTE_SPINLOCK_INITIALIZER;
    std::vector<PendingRequest> list;
};
PendingRequests g_arpm;

// Entries of the static table that ARP or the kernel added, as opposed to "arp.conf" entries:
// only these follow a changed MAC. Written under the table writer lock.
bool g_learned[ZARE_MAX_ARP_ENTRIES];

// Pairs with the release store in zare_arp_append_locked: entries below the returned count are
// completely filled in.
int NumArp() {
    return __atomic_load_n(&CONFIG.num_arp, __ATOMIC_ACQUIRE);
}

// The view points into the caller's `text` and lives no longer than that buffer. inet_ntop ends
// the text with a zero byte, so data() can be passed to %s.
std::string_view Dotted(uint32_t ip, char (&text)[INET_ADDRSTRLEN]) {
    inet_ntop(AF_INET, &ip, text, sizeof(text));
    return text;
}

// A sender worth a table entry: a unicast MAC, an address on the receiving port's subnet other
// than the port's own, the subnet's or the broadcast address.
bool Learnable(const zare_port_info& port, uint32_t ip, const rte_ether_addr& mac) {
    if (!rte_is_valid_assigned_ether_addr(&mac)) {
        return false;
    }
    const uint32_t mask = port.netmask;
    return ip != port.ip_addr && (ip & mask) == (port.ip_addr & mask) && (ip & ~mask) != 0 &&
           (ip | mask) != 0xFFFFFFFF;
}

// Learns (or updates) the sender of an ARP frame received on `port`. The master core only.
void LearnSender(zare_manager* mgr, const zare_port_info& port, uint32_t ip,
                 const rte_ether_addr& mac) {
    if (!Learnable(port, ip, mac)) {
        ++mgr->nstat.arp_learn_refused;
        return;
    }
    std::lock_guard<std::mutex> guard(zare_table_write_lock());
    zare_arp_entry* table = CONFIG.arp_table;
    const int count = NumArp();
    for (int i = 0; table != nullptr && i < count; ++i) {
        if (g_learned[i] && table[i].ip == ip && table[i].prefix == 32) {
            if (memcmp(table[i].mac, mac.addr_bytes, RTE_ETHER_ADDR_LEN) != 0) {
                char text[INET_ADDRSTRLEN];
                ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
                         "ARP: %s moved to %02x:%02x:%02x:%02x:%02x:%02x\n",
                         Dotted(ip, text).data(), mac.addr_bytes[0], mac.addr_bytes[1],
                         mac.addr_bytes[2], mac.addr_bytes[3], mac.addr_bytes[4],
                         mac.addr_bytes[5]);
                // Readers copy the MAC without a lock: one that copies while it changes may
                // address one frame to a mix of both, as to any neighbour that moves.
                memcpy(table[i].mac, mac.addr_bytes, RTE_ETHER_ADDR_LEN);
            }
            return;
        }
    }
    // A sender that a table entry or a kernel neighbour already resolves gets no learned entry,
    // and this does not count as a refusal. is_gateway is 0 so that the gateway fallback does not
    // pass for knowledge of this address. The lookup must stay free of the writer mutex, which is
    // held here and is not recursive.
    const uint8_t* known = nullptr;
    if (GetDestinationHWaddr(ip, 0, &known) == 0) {
        return;
    }
    zare_arp_entry* entry = zare_arp_append_locked(ip, 32, 0xFFFFFFFF, mac.addr_bytes, true);
    if (entry == nullptr) {
        ++mgr->nstat.arp_learn_refused;
        return;
    }
    // A learned sender that is the default route's gateway becomes the fallback of
    // GetDestinationHWaddr. Later MAC changes reach it too, since they are written into the same
    // entry.
    const zare_route_entry* route = __atomic_load_n(&CONFIG.default_route, __ATOMIC_ACQUIRE);
    if (route != nullptr && route->gwaddr == ip) {
        __atomic_store_n(&CONFIG.gateway_arp, entry, __ATOMIC_RELEASE);
    }
}

// Puts out one ARP frame on `port_id`'s `queue` to `dst_mac` and counts it; nothing when no
// packet buffer is free (EthernetOutput counted that).
void SendArp(zare_manager* mgr, int port_id, int queue, const uint8_t* dst_mac, uint16_t opcode,
             const uint8_t* sender_mac, uint32_t sender_ip, const uint8_t* target_mac,
             uint32_t target_ip) {
    rte_mbuf* m = EthernetOutput(mgr, ZARE_ETHER_TYPE_ARP, port_id, queue, dst_mac, kArpBody);
    if (m == nullptr) {
        return;
    }
    ++mgr->nstat.arp_out;
    zazur_set_txq_tag(m, static_cast<uint32_t>(queue));
    auto* arp = rte_pktmbuf_mtod_offset(m, rte_arp_hdr*, ZARE_ETHER_HDR_LEN);
    // Clears the padding along with the fields, so no old buffer content goes out, and leaves the
    // target MAC zero in a request, which passes a null target_mac.
    memset(arp, 0, kArpBody);
    arp->arp_hardware = rte_cpu_to_be_16(RTE_ARP_HRD_ETHER);
    arp->arp_protocol = rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4);
    arp->arp_hlen = RTE_ETHER_ADDR_LEN;
    arp->arp_plen = sizeof(uint32_t);
    arp->arp_opcode = rte_cpu_to_be_16(opcode);
    memcpy(arp->arp_data.arp_sha.addr_bytes, sender_mac, RTE_ETHER_ADDR_LEN);
    arp->arp_data.arp_sip = sender_ip;
    if (target_mac != nullptr) {
        memcpy(arp->arp_data.arp_tha.addr_bytes, target_mac, RTE_ETHER_ADDR_LEN);
    }
    arp->arp_data.arp_tip = target_ip;
}

void RemovePending(uint32_t ip) {
    rte_spinlock_lock(&g_arpm.lock);
    std::erase_if(g_arpm.list, [ip](const PendingRequest& r) { return r.ip == ip; });
    rte_spinlock_unlock(&g_arpm.lock);
}

}  // namespace

int GetDestinationHWaddr(uint32_t ip_addr, uint8_t is_gateway, const uint8_t** mac) {
    const zare_arp_entry* table = CONFIG.arp_table;
    const int count = table != nullptr ? NumArp() : 0;
    const zare_arp_entry* best = nullptr;
    for (int i = 0; i < count; ++i) {
        const zare_arp_entry& entry = table[i];
        if (entry.prefix == 1) {
            if (entry.ip == ip_addr) {
                *mac = entry.mac;
                return 0;
            }
        } else if ((ip_addr & entry.mask) == entry.masked_ip && entry.prefix > 0 &&
                   (best == nullptr || entry.prefix > best->prefix)) {
            best = &entry;
        }
    }
    if (best != nullptr) {
        *mac = best->mac;
        return 0;
    }
    if (find_mac_from_ip(ip_addr, mac) == 0) {
        return 0;
    }
    const zare_arp_entry* gateway = __atomic_load_n(&CONFIG.gateway_arp, __ATOMIC_ACQUIRE);
    if (is_gateway != 0 && gateway != nullptr) {
        *mac = gateway->mac;
        return 0;
    }
    return -1;
}

const uint8_t* GetHWaddr(uint32_t ip_addr) {
    const zare_port_info* port = zare_port_with_address(ip_addr);
    return port != nullptr ? port->mac : nullptr;
}

void RequestARP(zare_manager* mgr, uint32_t ip_addr, int port_id, int queue, uint32_t cur_ts) {
    rte_spinlock_lock(&g_arpm.lock);
    // The check and the insertion share one hold of the lock, so of two cores asking for the same
    // address at once only one goes on to broadcast.
    const bool pending =
        std::any_of(g_arpm.list.begin(), g_arpm.list.end(),
                    [ip_addr](const PendingRequest& r) { return r.ip == ip_addr; });
    if (!pending) {
        g_arpm.list.push_back({ip_addr, port_id, cur_ts});
    }
    rte_spinlock_unlock(&g_arpm.lock);
    if (pending) {
        return;
    }
    const int index = zare_port_index_of(port_id);
    if (index < 0) {
        return;
    }
    zare_port_info& port = CONFIG.ports[index];
    if ((port.flags & ZARE_PORT_MLX) != 0) {
        // The fetch-or returns the flags as they were before, so only the caller that found
        // ZARE_PORT_PINGED clear starts the ping, even when several cores arrive together.
        const uint16_t before = __atomic_fetch_or(
            &port.flags, static_cast<uint16_t>(ZARE_PORT_PINGED), __ATOMIC_ACQ_REL);
        if ((before & ZARE_PORT_PINGED) == 0) {
            zare_ping_start(index, ip_addr);
        }
    }
    SendArp(mgr, port_id, queue, kBroadcast, RTE_ARP_OP_REQUEST, port.mac, port.ip_addr, nullptr,
            ip_addr);
}

int ProcessARPPacket(zare_manager* mgr, uint32_t, int index, rte_mbuf* m) {
    // data_len covers the first segment alone, so past this check the 14-byte Ethernet header and
    // the 28-byte ARP body can be read in one piece.
    if (m->data_len < ZARE_ARP_FRAME_MIN) {
        ++mgr->nstat.invalid_arp;
        return 1;
    }
    const auto* arp = rte_pktmbuf_mtod_offset(m, const rte_arp_hdr*, ZARE_ETHER_HDR_LEN);
    if (arp->arp_hardware != rte_cpu_to_be_16(RTE_ARP_HRD_ETHER) ||
        arp->arp_protocol != rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4) ||
        arp->arp_hlen != RTE_ETHER_ADDR_LEN || arp->arp_plen != sizeof(uint32_t)) {
        ++mgr->nstat.invalid_arp;
        return 1;
    }
    ++mgr->nstat.arp_in;
    const uint32_t target = arp->arp_data.arp_tip;
    const uint32_t sender = arp->arp_data.arp_sip;
    if (zare_port_with_address(target) == nullptr || index < 0 || index >= CONFIG.num_ports) {
        return 1;
    }
    const zare_port_info& port = CONFIG.ports[index];
    const bool master = mgr->ctx->cpu == master_cpu;
    switch (rte_be_to_cpu_16(arp->arp_opcode)) {
        case RTE_ARP_OP_REQUEST: {
            const int queue = zare_queue_of_hash(mgr->ctx, m->hash.rss);
            // Learning does not decide the answer: a sender that LearnSender refuses, or whose
            // request arrives on another core, still gets its reply.
            if (master) {
                LearnSender(mgr, port, sender, arp->arp_data.arp_sha);
            }
            // The answer names the address asked for, which is the receiving port's own unless
            // another port of the stack holds it.
            SendArp(mgr, port.port_id, queue, arp->arp_data.arp_sha.addr_bytes, RTE_ARP_OP_REPLY,
                    port.mac, target, arp->arp_data.arp_sha.addr_bytes, sender);
            break;
        }
        case RTE_ARP_OP_REPLY:
            if (master) {
                LearnSender(mgr, port, sender, arp->arp_data.arp_sha);
            }
            // Any core may end the wait, since the list has its own lock. On the master core the
            // sender has been offered to the table before its address stops counting as pending.
            RemovePending(sender);
            break;
        default:
            break;
    }
    return 1;
}

void ARPTimer(zare_manager* mgr, uint32_t cur_ts) {
    // Comes before the early return below, so that finished pings are collected even when no
    // request is pending.
    zare_ping_reap();
    rte_spinlock_lock(&g_arpm.lock);
    if (g_arpm.list.empty()) {
        rte_spinlock_unlock(&g_arpm.lock);
        return;
    }
    std::erase_if(g_arpm.list, [mgr, cur_ts](const PendingRequest& r) {
        // The subtraction wraps and is then read as signed. A request stamped 0xFFFFFF00 and
        // checked at 0x00000100 is 512 ms old and stays; one that another core stamped just after
        // cur_ts has a negative age and stays too. An age of exactly 1000 ms is still kept.
        if (static_cast<int32_t>(cur_ts - r.ts) <= static_cast<int32_t>(ZARE_ARP_TIMEOUT_MS)) {
            return false;
        }
        char text[INET_ADDRSTRLEN];
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "[CPU%2d] ARP request for %s timed out.\n",
                 mgr->ctx->cpu, Dotted(r.ip, text).data());
        return true;
    });
    // Released before the sync, which takes the writer mutex and reads a file while other cores
    // would be spinning. The sync also runs when the last request has just expired.
    rte_spinlock_unlock(&g_arpm.lock);
    sync_arp_neighbour();
}

void DumpARPPacket(zare_manager*, const rte_arp_hdr* arp) {
    const auto* s = reinterpret_cast<const uint8_t*>(&arp->arp_data.arp_sip);
    const auto* t = reinterpret_cast<const uint8_t*>(&arp->arp_data.arp_tip);
    const uint8_t* sha = arp->arp_data.arp_sha.addr_bytes;
    const uint8_t* tha = arp->arp_data.arp_tha.addr_bytes;
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "ARP header: \n");
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "Hardware type: %d (len: %d), protocol type: %d (len: %d), opcode: %d\n",
             rte_be_to_cpu_16(arp->arp_hardware), arp->arp_hlen,
             rte_be_to_cpu_16(arp->arp_protocol), arp->arp_plen, rte_be_to_cpu_16(arp->arp_opcode));
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "Sender IP: %u.%u.%u.%u, haddr: %02X:%02X:%02X:%02X:%02X:%02X\n", s[0], s[1], s[2],
             s[3], sha[0], sha[1], sha[2], sha[3], sha[4], sha[5]);
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "Target IP: %u.%u.%u.%u, haddr: %02X:%02X:%02X:%02X:%02X:%02X\n", t[0], t[1], t[2],
             t[3], tha[0], tha[1], tha[2], tha[3], tha[4], tha[5]);
}

int zare_arp_pending_count() {
    rte_spinlock_lock(&g_arpm.lock);
    const int count = static_cast<int>(g_arpm.list.size());
    rte_spinlock_unlock(&g_arpm.lock);
    return count;
}

void zare_arp_reap_pings() {
    zare_ping_reap();
}

void zare_arp_reset() {
    rte_spinlock_lock(&g_arpm.lock);
    g_arpm.list.clear();
    rte_spinlock_unlock(&g_arpm.lock);
    std::lock_guard<std::mutex> guard(zare_table_write_lock());
    // The marks go by table index, so one left over would apply to whatever entry a later table
    // holds there, and LearnSender could then overwrite its MAC.
    std::fill(std::begin(g_learned), std::end(g_learned), false);
}

zare_arp_entry* zare_arp_append_locked(uint32_t ip_addr, int8_t prefix, uint32_t mask,
                                       const uint8_t mac[6], bool learned) {
    const int count = NumArp();
    if (CONFIG.arp_table == nullptr || count >= ZARE_MAX_ARP_ENTRIES) {
        return nullptr;
    }
    zare_arp_entry& entry = CONFIG.arp_table[count];
    entry.ip = ip_addr;
    entry.prefix = prefix;
    entry.mask = mask;
    entry.masked_ip = ip_addr & mask;
    memcpy(entry.mac, mac, sizeof(entry.mac));
    g_learned[count] = learned;
    // Published last: were the count raised earlier, a lookup on another core could match a
    // half-written entry.
    __atomic_store_n(&CONFIG.num_arp, count + 1, __ATOMIC_RELEASE);
    return &entry;
}

}  // namespace zumet::vorn::tcpstack
