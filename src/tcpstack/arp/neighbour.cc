/*
 * Mirrors the kernel's ARP and route tables, read as text from /proc, in hash chains that the data
 * path searches without a lock. Changes are made under zare_table_write_lock and published with
 * release stores, which the lookups' acquire loads pair with. Linked entries stay in place until
 * destory_neighbour, so pointers to their MACs and routes can be kept until then. init_neighbour
 * must run first: without a context, syncs do nothing and lookups miss. The syncs also fill
 * CONFIG.default_route and, once that is known, CONFIG.gateway_arp.
 */
#include "tcpstack/arp/neighbour.h"

#include <rte_debug.h>
#include <rte_hash_crc.h>
#include <rte_malloc.h>
#include <time.h>

#include <atomic>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "tcpstack/arp/arp.h"
#include "tcpstack/arp/table_lock.h"
#include "tcpstack/log/log.h"
#include "tcpstack/log/log_flags.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "neighbour";
constexpr const char kProcArp[] = "/proc/net/arp";
constexpr const char kProcRoute[] = "/proc/net/route";
constexpr unsigned kArpComplete = 0x2;  // ATF_COM
constexpr unsigned kRouteUp = 0x1;      // RTF_UP
constexpr int kLineBytes = 512;

struct NeighArp {
    std::atomic<NeighArp*> next;
    uint32_t ip;
    // Six bytes of MAC and two of padding, changed with one 64-bit store so that a reader never
    // sees half of an old and half of a new address in the word.
    alignas(8) uint8_t mac[8];
};

// Lookups and CONFIG.default_route point straight at `route`, so its fields are set before the
// entry is linked and are not changed afterwards.
struct NeighRoute {
    std::atomic<NeighRoute*> next;
    zare_route_entry route;
};

// Neighbours are chained by their own address, routes by their destination address; a looked-up
// address therefore does not lead to the bucket of the route that covers it.
struct NeighContext {
    std::atomic<NeighArp*> arp[ZARE_NEIGH_BUCKETS];
    std::atomic<NeighRoute*> route[ZARE_NEIGH_BUCKETS];
};

std::atomic<NeighContext*> g_neigh_ctx{nullptr};

uint64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Replaced through zare_neigh_set_sources, which keeps the path pointers and does not copy the
// text, so a caller's strings must outlive their use here.
zare_neigh_sources g_sources{kProcArp, kProcRoute, MonotonicMs};
// When a route miss last re-read the kernel's routes (ms of g_sources.now_ms), 0 for never.
std::atomic<uint64_t> g_last_miss_resync{0};

// Takes a reference because the result points into the caller's variable; a temporary would be
// gone by the time the bytes are read.
const uint8_t* Bytes(const uint32_t& ip) {
    return reinterpret_cast<const uint8_t*>(&ip);
}

// The memory comes from DPDK's heap and has to go back through rte_free. Null when that heap is
// exhausted.
template <typename Entry>
Entry* NewEntry(const char* type) {
    void* memory = rte_zmalloc(type, sizeof(Entry), alignof(Entry));
    return memory != nullptr ? new (memory) Entry{} : nullptr;
}

// The six bytes are gathered in a zeroed word, so the padding stays 0. The 64-bit store relies on
// the alignas(8) of the field.
void StoreMac(NeighArp* entry, const uint8_t mac[6]) {
    uint64_t word = 0;
    memcpy(&word, mac, 6);
    __atomic_store_n(reinterpret_cast<uint64_t*>(entry->mac), word, __ATOMIC_RELEASE);
}

NeighArp* FindArp(NeighContext* ctx, uint32_t ip) {
    for (NeighArp* e = ctx->arp[zare_neigh_bucket(ip)].load(std::memory_order_acquire);
         e != nullptr; e = e->next.load(std::memory_order_acquire)) {
        if (e->ip == ip) {
            return e;
        }
    }
    return nullptr;
}

// Adds or changes one kernel neighbour; the writer lock is held.
void UpdateArpLocked(NeighContext* ctx, uint32_t ip, const uint8_t mac[6]) {
    const uint8_t* a = Bytes(ip);
    // A known neighbour is changed in place, because find_mac_from_ip has handed out pointers into
    // it. An unchanged MAC is neither stored nor logged.
    if (NeighArp* entry = FindArp(ctx, ip)) {
        if (memcmp(entry->mac, mac, 6) != 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
                     "update entry for ip:%u.%u.%u.%u, mac:%02x:%02x:%02x:%02x:%02x:%02x, old: "
                     "%02x:%02x:%02x:%02x:%02x:%02x\n",
                     a[0], a[1], a[2], a[3], mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
                     entry->mac[0], entry->mac[1], entry->mac[2], entry->mac[3], entry->mac[4],
                     entry->mac[5]);
            StoreMac(entry, mac);
        }
        return;
    }
    auto* entry = NewEntry<NeighArp>("neigh_arp");
    if (entry == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "neigh entry oom\n");
        return;
    }
    entry->ip = ip;
    memcpy(entry->mac, mac, 6);
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "add new arp entry, ip:%u.%u.%u.%u, mac:%02x:%02x:%02x:%02x:%02x:%02x\n", a[0], a[1],
             a[2], a[3], mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    std::atomic<NeighArp*>& head = ctx->arp[zare_neigh_bucket(ip)];
    // The new entry points at the old chain before the head points at the entry. In the other
    // order a reader could meet the null next and miss the rest of the bucket.
    entry->next.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
    head.store(entry, std::memory_order_release);
}

zare_route_entry* DefaultRoute() {
    return __atomic_load_n(&CONFIG.default_route, __ATOMIC_ACQUIRE);
}

// The kernel's gateway of the default route gets a static ARP entry once.
void SetGatewayArpLocked(uint32_t ip, const uint8_t mac[6]) {
    const zare_route_entry* route = DefaultRoute();
    if (route == nullptr || route->gwaddr != ip ||
        __atomic_load_n(&CONFIG.gateway_arp, __ATOMIC_ACQUIRE) != nullptr) {
        return;
    }
    // Prefix 0 keeps the entry out of the prefix search of GetDestinationHWaddr, where a mask of 0
    // would match any address; it is reached only through gateway_arp.
    zare_arp_entry* entry = zare_arp_append_locked(ip, 0, route->mask, mac, false);
    if (entry != nullptr) {
        __atomic_store_n(&CONFIG.gateway_arp, entry, __ATOMIC_RELEASE);
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "ARP Gateway SET from kernel!\n");
    }
}

// The gateway is not part of a route's identity: a row that differs only in gwaddr counts as
// already present.
bool SameRoute(const zare_route_entry& a, const zare_route_entry& b) {
    return a.daddr == b.daddr && a.prefix == b.prefix && a.port_id == b.port_id;
}

// Links `entry` into its chain: not at all when the chain holds the same route anywhere; else in
// front of the first entry of its destination when it is more specific than that one or leaves by
// another port, right behind it when less specific, at the head when the destination is new.
// False when it was not linked.
bool LinkRouteLocked(NeighContext* ctx, NeighRoute* entry) {
    std::atomic<NeighRoute*>& head = ctx->route[zare_neigh_bucket(entry->route.daddr)];
    std::atomic<NeighRoute*>* first_link = nullptr;
    // Walks the links rather than the entries, so that inserting at the head and inserting
    // mid-chain are the same store. The walk goes to the end of the chain because a duplicate may
    // follow the first entry of the destination.
    for (std::atomic<NeighRoute*>* link = &head;;) {
        NeighRoute* e = link->load(std::memory_order_relaxed);
        if (e == nullptr) {
            break;
        }
        if (SameRoute(e->route, entry->route)) {
            return false;
        }
        if (first_link == nullptr && e->route.daddr == entry->route.daddr) {
            first_link = link;
        }
        link = &e->next;
    }
    std::atomic<NeighRoute*>* link = first_link != nullptr ? first_link : &head;
    if (first_link != nullptr) {
        NeighRoute* first = first_link->load(std::memory_order_relaxed);
        if (entry->route.prefix < first->route.prefix) {
            link = &first->next;
        }
    }
    entry->next.store(link->load(std::memory_order_relaxed), std::memory_order_relaxed);
    link->store(entry, std::memory_order_release);
    return true;
}

void UpdateRouteLocked(NeighContext* ctx, const char* ifname, uint32_t daddr, uint32_t gwaddr,
                       uint32_t mask) {
    zare_port_info* port = zare_port_named(ifname);
    if (port == nullptr) {
        return;
    }
    // Set before the port_id check, so an interface with a route is marked in use even when its
    // port record has no valid id.
    __atomic_fetch_or(&port->flags, static_cast<uint16_t>(ZARE_PORT_IN_USE), __ATOMIC_RELAXED);
    if (port->port_id < 0) {
        return;
    }
    auto* entry = NewEntry<NeighRoute>("neigh_route");
    if (entry == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "neigh route entry oom.\n");
        return;
    }
    zare_route_entry& route = entry->route;
    route.saddr = port->ip_addr;
    route.daddr = daddr;
    route.gwaddr = gwaddr;
    route.mask = mask;
    route.masked_daddr = daddr & mask;
    route.prefix = std::popcount(mask);
    route.port_id = port->port_id;
    // The usual outcome of a re-read, as rows already known come round again; the spare entry was
    // not linked, so it can be freed at once.
    if (!LinkRouteLocked(ctx, entry)) {
        rte_free(entry);
        return;
    }
    // The first linked route with mask 0 becomes the default and later ones do not replace it. The
    // pointer leads into the chain entry, which is why destory_neighbour clears it before freeing
    // that entry.
    if (mask == 0 && DefaultRoute() == nullptr) {
        __atomic_store_n(&CONFIG.default_route, &route, __ATOMIC_RELEASE);
    }
    const uint8_t* d = Bytes(daddr);
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "update route entry for ip:%u.%u.%u.%u, outif:%s<%d>\n", d[0], d[1], d[2], d[3],
             ifname, route.port_id);
}

void SyncRoutesLocked(NeighContext* ctx) {
    FILE* file = fopen(g_sources.route_path, "re");
    if (file == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to open the proc/net/route file.\n");
        return;
    }
    char line[kLineBytes];
    bool first = true;
    char default_if[ZARE_IFNAME_BYTES] = "";
    uint32_t default_gw = 0;
    uint32_t default_mask = 0;
    bool have_default = false;
    while (fgets(line, sizeof(line), file) != nullptr) {
        // The first line of the kernel's file holds column titles.
        if (first) {
            first = false;
            continue;
        }
        const char* text = line;
        while (isspace(static_cast<unsigned char>(*text))) {
            ++text;
        }
        char ifname[ZARE_IFNAME_BYTES];
        unsigned dest = 0;
        unsigned gateway = 0;
        unsigned flags = 0;
        unsigned mask = 0;
        int refcnt = 0;
        int use = 0;
        int metric = 0;
        // A row needs all eight columns up to the mask. %127s may write 128 bytes, so ifname must
        // not be smaller. The kernel prints addresses as raw words: on a little-endian host
        // 0101A8C0 is read into a value whose bytes in memory are 192, 168, 1, 1, which is already
        // network order.
        if (sscanf(text, "%127s%x%x%x%d%d%d%x", ifname, &dest, &gateway, &flags, &refcnt, &use,
                   &metric, &mask) != 8 ||
            (flags & kRouteUp) == 0) {
            continue;
        }
        // A default route with a gateway is held back until the file has been read, so the last
        // such row wins, and it is added only if no default route is known by then.
        if (dest == 0 && gateway != 0) {
            snprintf(default_if, sizeof(default_if), "%s", ifname);
            default_gw = gateway;
            default_mask = mask;
            have_default = true;
        } else {
            UpdateRouteLocked(ctx, ifname, dest, gateway, mask);
        }
    }
    fclose(file);
    if (have_default && DefaultRoute() == nullptr) {
        UpdateRouteLocked(ctx, default_if, 0, default_gw, default_mask);
    }
}

// The first route neighbour that covers daddr (see find_outif_from_ip), or null.
const zare_route_entry* ScanRoutes(NeighContext* ctx, uint32_t daddr, uint32_t saddr) {
    // Searches all buckets, since a route is filed under its destination and not under the
    // addresses it covers. The first match in bucket order is taken.
    for (auto& head : ctx->route) {
        for (NeighRoute* e = head.load(std::memory_order_acquire); e != nullptr;
             e = e->next.load(std::memory_order_acquire)) {
            const zare_route_entry& r = e->route;
            if ((daddr & r.mask) != r.masked_daddr) {
                continue;
            }
            // With a source address, only routes whose port has that address count, the default
            // route included. Without one, prefix 0 is left out, as its empty mask would match any
            // destination.
            if (saddr != 0 ? r.saddr == saddr : r.prefix > 0) {
                return &r;
            }
        }
    }
    return nullptr;
}

// True for at most one caller per ZARE_ROUTE_RESYNC_MS.
bool MissResyncDue() {
    const uint64_t now = g_sources.now_ms();
    uint64_t last = g_last_miss_resync.load(std::memory_order_relaxed);
    if (last != 0 && now - last < ZARE_ROUTE_RESYNC_MS) {
        return false;
    }
    // Callers that read the same `last` compete here and one of them wins, so a burst of misses
    // leads to one re-read. A clock reading of 0 is stored as 1, because 0 means that no re-read
    // has happened yet.
    return g_last_miss_resync.compare_exchange_strong(last, now == 0 ? 1 : now);
}

}  // namespace

// One mutex serves these chains and the static ARP table. It is not recursive: functions ending in
// Locked expect it held, while the public syncs take it themselves and must not be called under
// it.
std::mutex& zare_table_write_lock() {
    static std::mutex lock;
    return lock;
}

// Masking with the count less one reaches all buckets only if ZARE_NEIGH_BUCKETS is a power of
// two.
uint32_t zare_neigh_bucket(uint32_t ip_addr) {
    return rte_hash_crc_4byte(ip_addr, ZARE_NEIGH_CRC_INIT) & (ZARE_NEIGH_BUCKETS - 1);
}

void init_neighbour() {
    std::lock_guard<std::mutex> guard(zare_table_write_lock());
    if (g_neigh_ctx.load() != nullptr) {
        return;
    }
    void* memory = rte_zmalloc("neigh_ctx", sizeof(NeighContext), RTE_CACHE_LINE_SIZE);
    if (memory == nullptr) {
        rte_panic("init_neighbour failed case no memory\n");
    }
    g_neigh_ctx.store(new (memory) NeighContext{}, std::memory_order_release);
    g_last_miss_resync.store(0);
}

int destory_neighbour() {
    std::lock_guard<std::mutex> guard(zare_table_write_lock());
    // Taking the context out first makes new lookups miss. Lookups already walking a chain are not
    // waited for, so the caller must have stopped them.
    NeighContext* ctx = g_neigh_ctx.exchange(nullptr);
    if (ctx == nullptr) {
        return 0;
    }
    const zare_route_entry* default_route = DefaultRoute();
    for (auto& head : ctx->arp) {
        for (NeighArp* e = head.load(); e != nullptr;) {
            NeighArp* next = e->next.load();
            rte_free(e);
            e = next;
        }
    }
    for (auto& head : ctx->route) {
        for (NeighRoute* e = head.load(); e != nullptr;) {
            NeighRoute* next = e->next.load();
            if (&e->route == default_route) {
                __atomic_store_n(&CONFIG.default_route, nullptr, __ATOMIC_RELEASE);
            }
            rte_free(e);
            e = next;
        }
    }
    rte_free(ctx);
    return 0;
}

void sync_arp_neighbour() {
    std::lock_guard<std::mutex> guard(zare_table_write_lock());
    NeighContext* ctx = g_neigh_ctx.load(std::memory_order_acquire);
    if (ctx == nullptr) {
        return;
    }
    FILE* file = fopen(g_sources.arp_path, "re");
    if (file == nullptr) {
        return;
    }
    char line[kLineBytes];
    while (fgets(line, sizeof(line), file) != nullptr) {
        uint8_t ip[4];
        unsigned hw_type = 0;
        unsigned flags = 0;
        uint8_t mac[6];
        // The title line and incomplete rows fail the twelve conversions or the flag test and are
        // skipped. Neighbours that no longer appear in the file keep their entries, as nothing is
        // removed here.
        if (sscanf(line, "%hhu.%hhu.%hhu.%hhu %x %x %2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx", &ip[0],
                   &ip[1], &ip[2], &ip[3], &hw_type, &flags, &mac[0], &mac[1], &mac[2], &mac[3],
                   &mac[4], &mac[5]) != 12 ||
            (flags & kArpComplete) == 0) {
            continue;
        }
        uint32_t address = 0;
        memcpy(&address, ip, sizeof(address));
        UpdateArpLocked(ctx, address, mac);
        // Has an effect only once the default route is known, so a route sync should come first;
        // otherwise a later ARP sync sets the gateway.
        SetGatewayArpLocked(address, mac);
    }
    fclose(file);
}

void sync_route_neighbour() {
    std::lock_guard<std::mutex> guard(zare_table_write_lock());
    if (NeighContext* ctx = g_neigh_ctx.load(std::memory_order_acquire)) {
        SyncRoutesLocked(ctx);
    }
}

void update_route_neighbour(const char* ifname, uint32_t daddr, uint32_t gwaddr, uint32_t mask) {
    std::lock_guard<std::mutex> guard(zare_table_write_lock());
    if (NeighContext* ctx = g_neigh_ctx.load(std::memory_order_acquire)) {
        UpdateRouteLocked(ctx, ifname, daddr, gwaddr, mask);
    }
}

int find_mac_from_ip(uint32_t ip_addr, const uint8_t** mac) {
    NeighContext* ctx = g_neigh_ctx.load(std::memory_order_acquire);
    NeighArp* entry = ctx != nullptr ? FindArp(ctx, ip_addr) : nullptr;
    if (entry == nullptr) {
        return -1;
    }
    *mac = entry->mac;
    return 0;
}

uint32_t find_outif_from_ip(uint32_t daddr, uint32_t saddr, int* port_id, uint32_t* nexthop) {
    NeighContext* ctx = g_neigh_ctx.load(std::memory_order_acquire);
    if (ctx == nullptr) {
        return 0;
    }
    const zare_route_entry* hit = ScanRoutes(ctx, daddr, saddr);
    // The re-read takes the writer mutex, so this function must not be called with it held. The
    // search is repeated once; if it misses again, *port_id and *nexthop stay as they were.
    if (hit == nullptr && MissResyncDue()) {
        ZARE_DEBUG(ZARE_LOG_NEIGHBOUR, kModule, "route miss: re-reading the kernel's routes\n");
        sync_route_neighbour();
        hit = ScanRoutes(ctx, daddr, saddr);
    }
    if (hit == nullptr) {
        return 0;
    }
    *port_id = hit->port_id;
    *nexthop = hit->gwaddr;
    return hit->gwaddr;
}

void zare_neigh_for_each_arp(void (*fn)(uint32_t ip_addr, const uint8_t* mac, void* arg),
                             void* arg) {
    std::lock_guard<std::mutex> guard(zare_table_write_lock());
    NeighContext* ctx = g_neigh_ctx.load();
    if (ctx == nullptr) {
        return;
    }
    for (auto& head : ctx->arp) {
        for (NeighArp* e = head.load(); e != nullptr; e = e->next.load()) {
            // The callback runs under the writer mutex and must not call anything that takes it,
            // such as the syncs.
            fn(e->ip, e->mac, arg);
        }
    }
}

void zare_neigh_for_each_route(void (*fn)(int bucket, int position, const zare_route_entry* route,
                                          void* arg),
                               void* arg) {
    std::lock_guard<std::mutex> guard(zare_table_write_lock());
    NeighContext* ctx = g_neigh_ctx.load();
    if (ctx == nullptr) {
        return;
    }
    for (int bucket = 0; bucket < ZARE_NEIGH_BUCKETS; ++bucket) {
        int position = 0;
        for (NeighRoute* e = ctx->route[bucket].load(); e != nullptr; e = e->next.load()) {
            fn(bucket, position++, &e->route, arg);
        }
    }
}

void zare_neigh_set_sources(const zare_neigh_sources* sources) {
    g_sources.arp_path =
        sources != nullptr && sources->arp_path != nullptr ? sources->arp_path : kProcArp;
    g_sources.route_path =
        sources != nullptr && sources->route_path != nullptr ? sources->route_path : kProcRoute;
    g_sources.now_ms =
        sources != nullptr && sources->now_ms != nullptr ? sources->now_ms : MonotonicMs;
    // Forgets the last re-read, so that the next route miss reads the newly chosen source at once
    // instead of waiting out the interval.
    g_last_miss_resync.store(0);
}

}  // namespace zumet::vorn::tcpstack
