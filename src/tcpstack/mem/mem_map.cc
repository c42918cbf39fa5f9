// Translation maps. Second-level tables are made under the map's mutex (checked again once
// locked) and published with a release store; entries are single 64-bit words read and written
// through atomic references, so translating never locks. The registration map counts how often
// each 2 MiB page is registered; a run of pages whose count leaves (or reaches) 0 is what the
// other maps are told about.
#include "tcpstack/mem/mem_map.h"

#include <pthread.h>
#include <rte_errno.h>
#include <rte_memory.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tcpstack/kwbuf/kwbuf_list.h"
#include "tcpstack/kwbuf/kwbuf_platform.h"
#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {

namespace {

constexpr const char kModule[] = "mem_map";
constexpr uint64_t kL1Shift = 30;
// The 48-bit limit shifted right by 30 gives 262,144 slots, so the first-level array alone takes 2
// MiB. An address must be checked against ZARE_USER_ADDR_LIMIT before it indexes this array.
constexpr uint64_t kL1Entries = ZARE_USER_ADDR_LIMIT >> kL1Shift;  // one per GiB
constexpr uint64_t kL2Entries = 1u << (kL1Shift - 21);             // the GiB's 2 MiB pages
constexpr uint64_t kPageShift = 21;
constexpr uint64_t kNoTranslation = UINT64_MAX;

// 512 words of 8 bytes make 4 KiB per table. What an entry means depends on the map: a physical
// address in the vtophys map, a count in the registration map.
struct MapTable {
    uint64_t entry[kL2Entries];
};

}  // namespace

// Made by calloc: every first-level slot starts null. The slots and entries are accessed through
// std::atomic_ref only.
struct zare_mem_map {
    MapTable* l1[kL1Entries];
    pthread_mutex_t mutex;  // guards the making of second-level tables
    uint64_t default_translation;
    zare_mem_map_notify_cb notify;
    void* ctx;
    kwbuf_list node;  // in g_maps while it has a callback
};

namespace {

// Guards g_mem_reg_map's counts and g_maps; taken before any map's own mutex.
pthread_mutex_t g_mem_reg_lock = PTHREAD_MUTEX_INITIALIZER;
zare_mem_map* g_mem_reg_map = nullptr;
// The list is circular and an empty one points at itself, so a walk starts at g_maps.next and ends
// when it comes back to &g_maps. The registration map has no callback and is never on it.
kwbuf_list g_maps = {&g_maps, &g_maps};
std::atomic<zare_mem_map*> g_vtophys_map{nullptr};

// The list links point at the node member inside a map, so subtracting the member's offset gives
// the start of the map. It must not be used on &g_maps itself, which lies in no map.
zare_mem_map* MapOf(kwbuf_list* node) {
    return reinterpret_cast<zare_mem_map*>(reinterpret_cast<char*>(node) -
                                           offsetof(zare_mem_map, node));
}

// Comparing len with the space left above vaddr avoids computing vaddr + len, which could wrap
// past 64 bits. With vaddr 2 MiB below the limit, a len of 2 MiB passes and 4 MiB fails.
bool InUserSpace(uint64_t vaddr, uint64_t len) {
    return vaddr < ZARE_USER_ADDR_LIMIT && len <= ZARE_USER_ADDR_LIMIT - vaddr;
}

// A len of 0 passes, and the loops over pages then do nothing and report success.
bool InWholePages(uint64_t vaddr, uint64_t len) {
    return vaddr % ZARE_MEM_MAP_PAGE == 0 && len % ZARE_MEM_MAP_PAGE == 0;
}

// The acquire load pairs with the release store in TableFor: a thread that sees the pointer also
// sees the table filled with defaults. The const_cast is there because the atomic reference needs
// a non-const slot. vaddr must be below the limit.
MapTable* TableOf(const zare_mem_map* map, uint64_t vaddr) {
    MapTable*& slot = const_cast<zare_mem_map*>(map)->l1[vaddr >> kL1Shift];
    return std::atomic_ref<MapTable*>(slot).load(std::memory_order_acquire);
}

// For example, vaddr 0x40600000 is 2 MiB page 515 of the address space; it uses first-level slot 1
// and, as 515 % 512, entry 3 of that table.
uint64_t* EntryOf(MapTable* table, uint64_t vaddr) {
    return &table->entry[(vaddr >> kPageShift) % kL2Entries];
}

// The second-level table of vaddr, made (filled with the default) when missing; null when out of
// memory.
MapTable* TableFor(zare_mem_map* map, uint64_t vaddr) {
    MapTable* table = TableOf(map, vaddr);
    if (table != nullptr) {
        return table;
    }
    // Two threads can both find the slot empty. The second look under the mutex makes the later
    // one take the table of the first; without it a second table would replace the first and lose
    // the entries already stored there.
    pthread_mutex_lock(&map->mutex);
    table = TableOf(map, vaddr);
    if (table == nullptr) {
        table = static_cast<MapTable*>(malloc(sizeof(MapTable)));
        if (table != nullptr) {
            // The table must be filled before it is published, because lookups take no lock and
            // would otherwise read uninitialized entries as translations.
            for (uint64_t& entry : table->entry) {
                entry = map->default_translation;
            }
            std::atomic_ref<MapTable*>(map->l1[vaddr >> kL1Shift])
                .store(table, std::memory_order_release);
        }
    }
    pthread_mutex_unlock(&map->mutex);
    return table;
}

// Stores translation, translation + 2 MiB... (or the default with `clear`) for the pages of a
// checked range.
int StoreRange(zare_mem_map* map, const char* caller, uint64_t vaddr, uint64_t len,
               uint64_t translation, bool clear) {
    if (vaddr >= ZARE_USER_ADDR_LIMIT) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid usermode virtual address %lu\n",
                 static_cast<unsigned long>(vaddr));
        return -EINVAL;
    }
    if (!InUserSpace(vaddr, len) || !InWholePages(vaddr, len)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid %s parameters, vaddr=%lu len=%ju\n",
                 caller, static_cast<unsigned long>(vaddr), static_cast<uintmax_t>(len));
        return -EINVAL;
    }
    // The range was checked above, so vaddr + len cannot wrap. Pages are set one after another
    // with no rollback, so a failure halfway leaves the earlier ones changed.
    for (uint64_t page = vaddr; page < vaddr + len; page += ZARE_MEM_MAP_PAGE) {
        MapTable* table = TableFor(map, page);
        if (table == nullptr) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "allocation failed\n");
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "could not get %p map\n",
                     reinterpret_cast<void*>(page));
            return -ENOMEM;
        }
        // Relaxed order is enough for one independent 64-bit word: a reader gets the old value or
        // the new one, never a mix. The table holding it was already published with release order.
        std::atomic_ref<uint64_t>(*EntryOf(table, page))
            .store(clear ? map->default_translation : translation, std::memory_order_relaxed);
        translation += ZARE_MEM_MAP_PAGE;
    }
    return 0;
}

// Calls fn(start, length) for every maximal run of pages registered at least once, in ascending
// order, until one returns non-zero. g_mem_reg_lock is held.
template <typename Fn>
int ForEachRegisteredRun(Fn fn) {
    uint64_t run_start = 0;
    uint64_t run_len = 0;
    for (uint64_t slot = 0; slot < kL1Entries; ++slot) {
        const uint64_t base = slot << kL1Shift;
        const MapTable* table = TableOf(g_mem_reg_map, base);
        for (uint64_t i = 0; i < kL2Entries; ++i) {
            const uint64_t page = base + (i << kPageShift);
            if (table != nullptr && table->entry[i] != 0) {
                run_start = run_len == 0 ? page : run_start;
                run_len += ZARE_MEM_MAP_PAGE;
                continue;
            }
            // This comes before the null-table test so that an empty slot still ends a run carried
            // over from the slot before it.
            if (run_len != 0) {
                if (const int rc = fn(run_start, run_len)) {
                    return rc;
                }
                run_len = 0;
            }
            if (table == nullptr) {
                break;  // the whole slot is unregistered
            }
        }
    }
    // A run that reaches the very end of the address space has no unregistered page after it to
    // end it, so it is reported here.
    return run_len != 0 ? fn(run_start, run_len) : 0;
}

// Tells every map with a callback about a run; the first failure ends it. g_mem_reg_lock is held.
int NotifyMaps(int action, uint64_t start, uint64_t len, uint64_t page_size) {
    // Callers pass on whatever run they have gathered, and an empty one means there is nothing to
    // tell.
    if (len == 0) {
        return 0;
    }
    for (kwbuf_list* node = g_maps.next; node != &g_maps; node = node->next) {
        zare_mem_map* map = MapOf(node);
        if (const int rc = map->notify(map->ctx, map, action, start, len, page_size)) {
            return rc;
        }
    }
    return 0;
}

// Tells `map` about every registered run. g_mem_reg_lock is held.
int ReplayRuns(zare_mem_map* map, int action) {
    if (g_mem_reg_map == nullptr) {
        return 0;
    }
    return ForEachRegisteredRun([&](uint64_t start, uint64_t len) {
        return map->notify(map->ctx, map, action, start, len, 0);
    });
}

// Slots whose table was never made are null, which free accepts. Lookups hold no lock, so no
// thread may still be translating through the map, and it must already be off g_maps.
void ReleaseMap(zare_mem_map* map) {
    for (MapTable*& table : map->l1) {
        free(table);
    }
    pthread_mutex_destroy(&map->mutex);
    free(map);
}

// Checks a registration's range; logs and returns -EINVAL when it is bad.
int CheckRegistration(const char* caller, uint64_t vaddr, uint64_t len) {
    if (vaddr >= ZARE_USER_ADDR_LIMIT) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid usermode virtual address %p\n",
                 reinterpret_cast<void*>(vaddr));
        return -EINVAL;
    }
    if (!InUserSpace(vaddr, len) || !InWholePages(vaddr, len)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid %s parameters, vaddr=%p len=%ju\n", caller,
                 reinterpret_cast<void*>(vaddr), static_cast<uintmax_t>(len));
        return -EINVAL;
    }
    if (g_mem_reg_map == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "%s: the memory registration map is not made\n",
                 caller);
        return -EINVAL;
    }
    return 0;
}

// DPDK calls this when it adds or frees hugepage memory at run time. A page size of 0 is passed,
// so the pages are entered in 2 MiB steps even when the hugepages are larger.
void FollowMemoryEvent(rte_mem_event event, const void* addr, size_t len, void*) {
    void* start = const_cast<void*>(addr);
    if (event == RTE_MEM_EVENT_FREE) {
        zazur_mem_unregister(start, len, 0);
        return;
    }
    zazur_mem_register(start, len, 0);
    // Registered memory must stay: DPDK may not give these pages back.
    const rte_memseg_list* list = rte_mem_virt2memseg_list(addr);
    // The flag sits on each page's own segment, so the loop steps by the list's page size. Memory
    // that belongs to no DPDK list gives a null list and skips the loop.
    for (size_t offset = 0; list != nullptr && offset < len; offset += list->page_sz) {
        if (rte_memseg* segment = rte_mem_virt2memseg(static_cast<char*>(start) + offset, list)) {
            segment->flags |= RTE_MEMSEG_FLAG_DO_NOT_FREE;
        }
    }
}

// Returning 0 lets rte_memseg_walk go on to the next segment, while -1 ends the walk and makes
// zazur_vtophys_init fail.
int RegisterSegment(const rte_memseg_list* list, const rte_memseg* segment, void*) {
    if (list->page_sz < ZARE_MEM_MAP_PAGE) {
        return 0;  // pages too small to translate per 2 MiB (an EAL without hugepages)
    }
    return zazur_mem_register(segment->addr, segment->len, list->page_sz) != 0 ? -1 : 0;
}

}  // namespace

zare_mem_map* zare_mem_map_alloc(uint64_t default_translation, zare_mem_map_notify_cb notify,
                                 void* ctx) {
    auto* map = static_cast<zare_mem_map*>(calloc(1, sizeof(zare_mem_map)));
    if (map == nullptr) {
        return nullptr;
    }
    pthread_mutex_init(&map->mutex, nullptr);
    map->default_translation = default_translation;
    map->notify = notify;
    map->ctx = ctx;
    kwbuf_list_init(&map->node);
    if (notify == nullptr) {
        return map;
    }
    // The lock is held over both the replay and the insertion into the list. Were it dropped
    // between them, a registration made in the gap would reach the map by neither way.
    pthread_mutex_lock(&g_mem_reg_lock);
    const int rc = ReplayRuns(map, ZARE_MEM_MAP_NOTIFY_REGISTER);
    if (rc == 0) {
        kwbuf_list_add_head(&g_maps, &map->node);
    } else {
        // The replay stopped at an unknown run, so all runs are withdrawn, including those the map
        // was never told about. The callback must accept that; the vtophys callback simply stores
        // the default again.
        ReplayRuns(map, ZARE_MEM_MAP_NOTIFY_UNREGISTER);
    }
    pthread_mutex_unlock(&g_mem_reg_lock);
    if (rc != 0) {
        ReleaseMap(map);
        return nullptr;
    }
    return map;
}

void zare_mem_map_free(zare_mem_map** map) {
    if (map == nullptr || *map == nullptr) {
        return;
    }
    // A map without a callback was never put on g_maps and has heard of no runs, so it needs
    // neither the replay nor the lock.
    if ((*map)->notify != nullptr) {
        pthread_mutex_lock(&g_mem_reg_lock);
        ReplayRuns(*map, ZARE_MEM_MAP_NOTIFY_UNREGISTER);
        kwbuf_list_del(&(*map)->node);
        pthread_mutex_unlock(&g_mem_reg_lock);
    }
    ReleaseMap(*map);
    *map = nullptr;
}

int zare_mem_map_set_translation(zare_mem_map* map, uint64_t vaddr, uint64_t len,
                                 uint64_t translation) {
    // Passing __func__ makes the shared checks log the name of the function that was called, not
    // of the helper.
    return StoreRange(map, __func__, vaddr, len, translation, false);
}

int zare_mem_map_clear_translation(zare_mem_map* map, uint64_t vaddr, uint64_t len) {
    return StoreRange(map, __func__, vaddr, len, 0, true);
}

uint64_t zare_mem_map_translate(const zare_mem_map* map, uint64_t vaddr) {
    if (vaddr >= ZARE_USER_ADDR_LIMIT) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid usermode virtual address %p\n",
                 reinterpret_cast<void*>(vaddr));
        return map->default_translation;
    }
    // A missing table means no page of that GiB was ever set, so lookups answer the default
    // without making one.
    MapTable* table = TableOf(map, vaddr);
    if (table == nullptr) {
        return map->default_translation;
    }
    return std::atomic_ref<uint64_t>(*EntryOf(table, vaddr)).load(std::memory_order_relaxed);
}

uint64_t zazur_vtophys(const void* addr) {
    const zare_mem_map* map = g_vtophys_map.load(std::memory_order_acquire);
    if (map == nullptr) {
        return kNoTranslation;
    }
    const auto vaddr = reinterpret_cast<uint64_t>(addr);
    const uint64_t page = zare_mem_map_translate(map, vaddr);
    // The test must come before the addition, since all ones plus an offset would wrap to a small,
    // plausible address. With entry 0x8A00000, vaddr 0x40612345 has offset 0x12345 and gives
    // 0x8A12345.
    return page == kNoTranslation ? kNoTranslation : page + vaddr % ZARE_MEM_MAP_PAGE;
}

int zazur_mem_register(void* addr, uint64_t len, uint64_t page_size) {
    const auto vaddr = reinterpret_cast<uint64_t>(addr);
    pthread_mutex_lock(&g_mem_reg_lock);
    int rc = CheckRegistration(__func__, vaddr, len);
    uint64_t run_start = vaddr;
    uint64_t run_len = 0;
    // Gathers pages whose count goes from 0 to 1 into runs. If four pages start with counts 0, 0,
    // 1, 0, the maps hear of the first two as one 4 MiB run at the third page, and of the fourth
    // after the loop.
    for (uint64_t page = vaddr; rc == 0 && page < vaddr + len; page += ZARE_MEM_MAP_PAGE) {
        const uint64_t count = zare_mem_map_translate(g_mem_reg_map, page);
        // Set one page at a time, because a longer range would add 2 MiB to the value for each
        // following page, which suits physical addresses but not counts.
        rc = zare_mem_map_set_translation(g_mem_reg_map, page, ZARE_MEM_MAP_PAGE, count + 1);
        if (rc == 0 && count == 0) {
            run_start = run_len == 0 ? page : run_start;
            run_len += ZARE_MEM_MAP_PAGE;
        } else if (rc == 0) {
            // Registered before: the run so far is new, and the next starts after this page.
            rc = NotifyMaps(ZARE_MEM_MAP_NOTIFY_REGISTER, run_start, run_len, page_size);
            run_len = 0;
        }
    }
    if (rc == 0) {
        rc = NotifyMaps(ZARE_MEM_MAP_NOTIFY_REGISTER, run_start, run_len, page_size);
    }
    pthread_mutex_unlock(&g_mem_reg_lock);
    return rc;
}

int zazur_mem_unregister(void* addr, uint64_t len, uint64_t page_size) {
    const auto vaddr = reinterpret_cast<uint64_t>(addr);
    pthread_mutex_lock(&g_mem_reg_lock);
    int rc = CheckRegistration(__func__, vaddr, len);
    // The whole range is checked before any count changes. This keeps a bad call free of effects
    // and keeps the subtraction below from wrapping a count of 0 to all ones.
    for (uint64_t page = vaddr; rc == 0 && page < vaddr + len; page += ZARE_MEM_MAP_PAGE) {
        if (zare_mem_map_translate(g_mem_reg_map, page) == 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "%s: page %p is not registered\n", __func__,
                     reinterpret_cast<void*>(page));
            rc = -EINVAL;
        }
    }
    uint64_t run_start = vaddr;
    uint64_t run_len = 0;
    for (uint64_t page = vaddr; rc == 0 && page < vaddr + len; page += ZARE_MEM_MAP_PAGE) {
        const uint64_t count = zare_mem_map_translate(g_mem_reg_map, page) - 1;
        rc = zare_mem_map_set_translation(g_mem_reg_map, page, ZARE_MEM_MAP_PAGE, count);
        // A page leaves the maps with its last registration. With counts 1 and 2 the first page
        // drops to 0 and is reported, while the second drops to 1 and keeps its translation.
        if (rc == 0 && count == 0) {
            run_start = run_len == 0 ? page : run_start;
            run_len += ZARE_MEM_MAP_PAGE;
        } else if (rc == 0) {
            rc = NotifyMaps(ZARE_MEM_MAP_NOTIFY_UNREGISTER, run_start, run_len, page_size);
            run_len = 0;
        }
    }
    if (rc == 0) {
        rc = NotifyMaps(ZARE_MEM_MAP_NOTIFY_UNREGISTER, run_start, run_len, page_size);
    }
    pthread_mutex_unlock(&g_mem_reg_lock);
    return rc;
}

int zazur_vtophys_notify(void*, zare_mem_map* map, int action, uint64_t vaddr, uint64_t len,
                         uint64_t page_size) {
    if (vaddr >= ZARE_USER_ADDR_LIMIT) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid usermode virtual address %p\n",
                 reinterpret_cast<void*>(vaddr));
        return -EINVAL;
    }
    const uint64_t used = page_size == 0 ? ZARE_MEM_MAP_PAGE : page_size;
    ZARE_LOG(ZARE_LOG_LEVEL_WARNING, kModule,
             "vaddr %lx \tlen %lu \tpage_size 0x%lx \thugepage_sz 0x%lx\n",
             static_cast<unsigned long>(vaddr), static_cast<unsigned long>(len),
             static_cast<unsigned long>(page_size), static_cast<unsigned long>(used));
    // Map entries cover 2 MiB, so a page size such as 4 KiB cannot be represented; 2 MiB and 1 GiB
    // both pass.
    if (used % ZARE_MEM_MAP_PAGE != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "invalid %s page size for vaddr=%p len=%ju page_size=0x%lx\n", __func__,
                 reinterpret_cast<void*>(vaddr), static_cast<uintmax_t>(len),
                 static_cast<unsigned long>(page_size));
        return -EINVAL;
    }
    if (vaddr % used != 0 || len % used != 0 || !InUserSpace(vaddr, len)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid %s parameters, vaddr=%p len=%ju\n",
                 __func__, reinterpret_cast<void*>(vaddr), static_cast<uintmax_t>(len));
        return -EINVAL;
    }
    const kwbuf_platform& platform = kwbuf_get_platform();
    // One physical lookup serves a whole page of the named size: with 1 GiB pages, a single
    // address fills 512 entries, each 2 MiB above the one before.
    for (uint64_t page = vaddr; page < vaddr + len; page += used) {
        if (action == ZARE_MEM_MAP_NOTIFY_UNREGISTER) {
            if (const int rc = zare_mem_map_clear_translation(map, page, used)) {
                return rc;
            }
            continue;
        }
        // Reading through a volatile pointer keeps the compiler from dropping a load whose value
        // is unused. The load makes the kernel back the page, so that the second lookup can find
        // an address.
        const auto* first_byte = reinterpret_cast<const volatile char*>(page);
        uint64_t phys = platform.virt_to_phys(reinterpret_cast<const void*>(page));
        if (phys == UINT64_MAX) {
            (void)*first_byte;  // not faulted in yet
            phys = platform.virt_to_phys(reinterpret_cast<const void*>(page));
        }
        if (phys == UINT64_MAX) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "could not get phys addr for %p\n",
                     reinterpret_cast<void*>(page));
            return -EFAULT;
        }
        // The offset within a page is later added to the entry, which is right only if physical
        // and virtual pages begin on the same boundary.
        if (phys % used != 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid paddr 0x%lx - must be %lx aligned\n",
                     static_cast<unsigned long>(phys), static_cast<unsigned long>(used));
            return -EINVAL;
        }
        if (const int rc = zare_mem_map_set_translation(map, page, used, phys)) {
            return rc;
        }
    }
    return 0;
}

int zazur_mem_map_init() {
    pthread_mutex_lock(&g_mem_reg_lock);
    if (g_mem_reg_map == nullptr) {
        // Making this map under g_mem_reg_lock works because a map without a callback does not
        // take that lock itself; with one, this call would deadlock.
        g_mem_reg_map = zare_mem_map_alloc(0, nullptr, nullptr);
    }
    const bool made = g_mem_reg_map != nullptr;
    pthread_mutex_unlock(&g_mem_reg_lock);
    if (!made) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "memory registration map allocation failed\n");
        return -1;
    }
    return 0;
}

int zazur_vtophys_init() {
    if (g_vtophys_map.load(std::memory_order_acquire) != nullptr) {
        return 0;
    }
    // The registration map must exist first, or the segments walked below are refused. From here
    // on the map is on g_maps and is filled by registrations, though zazur_vtophys does not use it
    // yet.
    zare_mem_map* map = zare_mem_map_alloc(kNoTranslation, zazur_vtophys_notify, nullptr);
    if (map == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "vtophys map allocation failed\n");
        return -1;
    }
    bool following = rte_mem_event_callback_register("zazur", FollowMemoryEvent, nullptr) == 0;
    if (!following && rte_errno != ENOTSUP) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to follow DPDK memory events: %s\n",
                 rte_strerror(rte_errno));
        // Freeing also takes the map off g_maps, so later registrations do not call back into
        // freed memory.
        zare_mem_map_free(&map);
        return -1;
    }
    if (!following) {
        // An EAL without dynamic memory (no hugepages, or legacy memory) sends no events.
        ZARE_LOG(ZARE_LOG_LEVEL_INFO, kModule, "DPDK memory is static: no memory events\n");
    }
    if (rte_memseg_walk(RegisterSegment, nullptr) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to register DPDK memory segments\n");
        if (following) {
            rte_mem_event_callback_unregister("zazur", nullptr);
        }
        zare_mem_map_free(&map);
        return -1;
    }
    // Published last: until then zazur_vtophys answers all ones, and a thread that sees the
    // pointer also sees the translations of the segments registered above.
    g_vtophys_map.store(map, std::memory_order_release);
    return 0;
}

}  // namespace zumet::vorn::tcpstack
