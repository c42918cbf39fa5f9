// kwbuf joined to DPDK, in the kwbuf primary of this test process with the EAL beside it: mbuf
// pools in kwbuf memory and the lookup from any address back to its mbuf, external memory and
// DMA mapping on the null ports, and the address translation maps.
#include <rte_ethdev.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tcpstack/eal_test_util.h"
#include "tcpstack/kwbuf/kwbuf.h"
#include "tcpstack/kwbuf/kwbuf_page.h"
#include "tcpstack/kwbuf/kwbuf_page_heap.h"
#include "tcpstack/kwbuf/kwbuf_platform.h"
#include "tcpstack/kwbuf/kwbuf_size_map.h"
#include "tcpstack/kwbuf/kwbuf_thread_cache.h"
#include "tcpstack/kwbuf_test_util.h"
#include "tcpstack/mem/ext_mem.h"
#include "tcpstack/mem/kwbuf_dpdk.h"
#include "tcpstack/mem/kwbuf_mempool.h"
#include "tcpstack/mem/mem_map.h"
#include "tcpstack/mem/mempool_zmem.h"

namespace zumet::vorn::tcpstack {
namespace {

using namespace kwbuf_test;

class KwbufDpdk : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(EnsurePrimary(), 0) << "kwbuf could not map 1 GiB";
        ASSERT_TRUE(eal_test::EnsureEal());
    }
};

struct PoolObjects {
    std::vector<rte_mbuf*> mbufs;  // every object's mbuf, in pool order
};

void CollectObject(rte_mempool*, void* arg, void* obj, unsigned) {
    static_cast<PoolObjects*>(arg)->mbufs.push_back(static_cast<rte_mbuf*>(obj));
}

const char* At(const void* base, int64_t offset) {
    return static_cast<const char*>(base) + offset;
}

// A pool of 4096 mbufs holds all of them, each physically contiguous at its I/O address, and
// every byte of every object leads back to the object's mbuf; nothing outside the objects does.
// Such a pool needs about 10 MiB of physically contiguous memory, more than this host's scattered
// hugepages may hold: a child primary on one made-up 1 GiB page has it.
TEST_F(KwbufDpdk, EveryAddressOfAnObjectFindsItsMbuf) {
    const std::string dir = MakeHugepageDir("c9");
    const ChildResult child = RunChild("MbufPool4096", true, {{"KWBUF_DIR", dir}});
    EXPECT_EQ(child.exit_code, 0) << child.output;
    std::filesystem::remove(dir);
}

TEST(KwbufChild, DISABLED_MbufPool4096) {
    constexpr uint32_t kMbufs = 4096;
    constexpr uint32_t kElement = sizeof(rte_mbuf) + RTE_PKTMBUF_HEADROOM + 2048;
    kwbuf_platform giant{GiantPageSize, GiantPhys, kwbuf_calloc};
    kwbuf_set_platform(&giant);
    ASSERT_EQ(kwbuf_init(0, kGiB, getenv("KWBUF_DIR")), 0);
    ASSERT_TRUE(eal_test::EnsureEal());
    eal_test::LogCapture log;
    rte_mempool* mp = zazur_kwbuf_mempool_create("mbuf_pool_rx-0-0", kMbufs, kElement, 64);
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(log.Count("kwbuf add pool pktmbuf: addr:"), 1);
    EXPECT_EQ(mp->populated_size, kMbufs);
    EXPECT_EQ(rte_mempool_avail_count(mp), kMbufs);

    PoolObjects objects;
    rte_mempool_obj_iter(mp, CollectObject, &objects);
    ASSERT_EQ(objects.mbufs.size(), kMbufs);
    const kwbuf_mp_entry* pool = kwbuf_mempool_of(objects.mbufs[0]);
    ASSERT_NE(pool, nullptr);
    EXPECT_STREQ(pool->name, "pktmbuf");
    const uint32_t obj_size = mp->header_size + mp->elt_size + mp->trailer_size;
    EXPECT_EQ(pool->obj_size, obj_size);
    EXPECT_EQ(pool->header_size, mp->header_size);
    EXPECT_EQ(pool->length, rte_mempool_zmem_size(kMbufs, kElement, 0));
    EXPECT_EQ(pool->length, (kMbufs + 1) * obj_size);  // object sizes are cache lines
    EXPECT_EQ(is_kwbuf_mem(reinterpret_cast<void*>(pool->addr), pool->length), 1);
    EXPECT_EQ(pool->first_obj % obj_size, 0u);

    for (rte_mbuf* mbuf : objects.mbufs) {
        const char* object = At(mbuf, -static_cast<int64_t>(mp->header_size));
        ASSERT_EQ(reinterpret_cast<uint64_t>(object) % obj_size, 0u);
        for (uint32_t offset = 0; offset < obj_size; ++offset) {
            ASSERT_EQ(kwbuf_get_mbuf(object + offset), mbuf) << offset;
        }
        ASSERT_EQ(mbuf->buf_iova, kwbuf_get_phy(mbuf->buf_addr));
    }
    const auto* memory = reinterpret_cast<const char*>(pool->addr);
    const auto* first = reinterpret_cast<const char*>(pool->first_obj);
    const auto* end = reinterpret_cast<const char*>(pool->objs_end);
    EXPECT_EQ(kwbuf_get_mbuf(memory - 1), nullptr);
    EXPECT_EQ(kwbuf_get_mbuf(memory + pool->length), nullptr);
    EXPECT_EQ(kwbuf_get_mbuf(end), nullptr);  // the room after the last object
    EXPECT_EQ(kwbuf_get_mbuf(memory + pool->length - 1), nullptr);
    if (first > memory) {
        EXPECT_EQ(kwbuf_get_mbuf(memory), nullptr);  // the alignment room before the first
        EXPECT_EQ(kwbuf_get_mbuf(first - 1), nullptr);
    }
    int local = 0;
    EXPECT_EQ(kwbuf_get_mbuf(&local), nullptr);
    EXPECT_EQ(kwbuf_get_mbuf(nullptr), nullptr);
}

// On the host's own hugepages: a pool small enough for one area, whose mbufs' I/O addresses are
// the physical addresses pagemap shows.
TEST_F(KwbufDpdk, MbufIoAddressesArePhysical) {
    rte_mempool* mp = zazur_kwbuf_mempool_create("mbuf_pool_rx-0-1", 150, 2304, 0);
    ASSERT_NE(mp, nullptr);
    PoolObjects objects;
    rte_mempool_obj_iter(mp, CollectObject, &objects);
    ASSERT_EQ(objects.mbufs.size(), 150u);
    for (rte_mbuf* mbuf : objects.mbufs) {
        ASSERT_EQ(mbuf->buf_iova, PagemapPhys(mbuf->buf_addr));
        ASSERT_EQ(mbuf->buf_iova + mbuf->buf_len - 1,
                  PagemapPhys(At(mbuf->buf_addr, mbuf->buf_len - 1)));
        ASSERT_EQ(kwbuf_get_mbuf(At(mbuf->buf_addr, mbuf->buf_len - 1)), mbuf);
    }
}

// zazur_kwbuf_free takes any address inside an mbuf's data and frees the whole chain; plain kwbuf
// buffers go back to kwbuf; an address between a pool's objects frees nothing.
TEST_F(KwbufDpdk, FreeingByAddress) {
    rte_mempool* mp = zazur_kwbuf_mempool_create("mbuf_pool_tx-0-0", 64, 2304, 0);
    ASSERT_NE(mp, nullptr);
    rte_mbuf* head = rte_pktmbuf_alloc(mp);
    rte_mbuf* tail = rte_pktmbuf_alloc(mp);
    ASSERT_NE(head, nullptr);
    ASSERT_NE(tail, nullptr);
    ASSERT_EQ(rte_pktmbuf_chain(head, tail), 0);
    EXPECT_EQ(rte_mempool_avail_count(mp), 62u);
    zazur_kwbuf_free(rte_pktmbuf_mtod_offset(head, char*, 700));
    EXPECT_EQ(rte_mempool_avail_count(mp), 64u);

    const kwbuf_mp_entry* pool = kwbuf_mempool_of(reinterpret_cast<void*>(mp));
    EXPECT_EQ(pool, nullptr);  // the mempool header is DPDK memory, not kwbuf
    rte_mbuf* one = rte_pktmbuf_alloc(mp);
    pool = kwbuf_mempool_of(one);
    ASSERT_NE(pool, nullptr);
    {
        eal_test::LogCapture log;
        zazur_kwbuf_free(reinterpret_cast<void*>(pool->objs_end));
        EXPECT_EQ(log.Count("but in none of its mbufs: not freed"), 1);
        EXPECT_EQ(rte_mempool_avail_count(mp), 63u);
    }
    zazur_kwbuf_free(one);
    EXPECT_EQ(rte_mempool_avail_count(mp), 64u);

    void* plain = zazur_kwbuf_malloc(1500);
    ASSERT_NE(plain, nullptr);
    const kwbuf_free_list& list = kwbuf_tc_local()->list[kwbuf_size_class(1500)];
    const uint32_t cached = list.length;
    zazur_kwbuf_free(plain);
    EXPECT_EQ(list.length, cached + 1);  // back in this thread's cache
    EXPECT_EQ(list.elem, plain);
}

// The table takes 256 pools, then refuses; pools that share kwbuf pages (small ones, elements of
// one carved span) are told apart.
TEST_F(KwbufDpdk, TableHoldsAtMost256Pools) {
    std::vector<rte_mempool*> pools;
    for (int i = 0; g_kwbuf_mp.count.load() < KWBUF_MP_MAX_POOLS; ++i) {
        const std::string name = "t" + std::to_string(i);
        rte_mempool* mp = zazur_kwbuf_mempool_create(name.c_str(), 3, 2304, 0);
        ASSERT_NE(mp, nullptr) << i;
        pools.push_back(mp);
    }
    {
        eal_test::LogCapture log;
        EXPECT_EQ(zazur_kwbuf_mempool_create("t_over", 3, 2304, 0), nullptr);
        EXPECT_EQ(log.Count("not added: the table holds 256 pools"), 1);
    }
    EXPECT_EQ(rte_mempool_lookup("t_over"), nullptr);  // nothing left behind
    ASSERT_GE(pools.size(), 2u);
    int shared_pages = 0;
    for (rte_mempool* mp : pools) {
        PoolObjects objects;
        rte_mempool_obj_iter(mp, CollectObject, &objects);
        const kwbuf_mp_entry* pool = kwbuf_mempool_of(objects.mbufs[0]);
        ASSERT_NE(pool, nullptr);
        const uint64_t start_page = (pool->addr - g_page_window.start) / KWBUF_PAGE_SIZE;
        const uint64_t end_page =
            (pool->addr + pool->length - 1 - g_page_window.start) / KWBUF_PAGE_SIZE;
        for (rte_mbuf* mbuf : objects.mbufs) {
            const char* object = At(mbuf, -static_cast<int64_t>(mp->header_size));
            ASSERT_EQ(kwbuf_get_mbuf(object), mbuf);
            ASSERT_EQ(kwbuf_get_mbuf(object + pool->obj_size - 1), mbuf);
        }
        for (const kwbuf_mp_entry* other = g_kwbuf_mp.entry;
             other < g_kwbuf_mp.entry + g_kwbuf_mp.count.load(); ++other) {
            const uint64_t other_start = (other->addr - g_page_window.start) / KWBUF_PAGE_SIZE;
            shared_pages += other != pool && other_start >= start_page && other_start <= end_page;
        }
    }
    EXPECT_GT(shared_pages, 0) << "no two pools shared a page";
}

TEST_F(KwbufDpdk, PoolsAreAddedOnlyOverKwbufMemory) {
    eal_test::LogCapture log;
    std::vector<char> heap(1 << 16);
    EXPECT_EQ(kwbuf_mempool_add(heap.data(), 1 << 16, 256, 64, 10, "heap"), -1);
    char* memory = static_cast<char*>(kwbuf_malloc(64 * 1024));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(kwbuf_mempool_add(memory, 64 * 1024, 0, 0, 1, "empty"), -1);
    EXPECT_EQ(kwbuf_mempool_add(memory, 64 * 1024, 256, 256, 1, "header"), -1);
    EXPECT_EQ(kwbuf_mempool_add(memory, 64 * 1024, 256, 64, 0, "none"), -1);
    EXPECT_EQ(kwbuf_mempool_add(memory, 64 * 1024, 256, 64, 257, "too many"), -1);
    EXPECT_EQ(log.Count("do not fit"), 1);
    if (g_kwbuf_mp.count.load() > KWBUF_MP_MAX_POOLS - 3) {
        GTEST_SKIP() << "the table is full";
    }
    // Two pools in one kwbuf element, and one in the next: addresses in the first element are
    // searched by address, the others found through their span.
    EXPECT_EQ(kwbuf_mempool_add(memory, 32 * 1024, 256, 64, 127, "low half"), 0);
    EXPECT_EQ(kwbuf_mempool_add(memory + 16 * 1024, 4096, 256, 64, 1, "inside"), -1);
    EXPECT_EQ(log.Count("it overlaps a pool"), 1);
    EXPECT_EQ(kwbuf_mempool_add(memory + 32 * 1024, 32 * 1024, 512, 0, 64, "high half"), 0);
    EXPECT_EQ(kwbuf_get_mbuf(memory + 300), reinterpret_cast<rte_mbuf*>(memory + 256 + 64));
    EXPECT_EQ(kwbuf_get_mbuf(memory + 32 * 1024 - 1),
              reinterpret_cast<rte_mbuf*>(memory + 32 * 1024 - 256 + 64));
    EXPECT_EQ(kwbuf_get_mbuf(memory + 32 * 1024 + 511),
              reinterpret_cast<rte_mbuf*>(memory + 32 * 1024));
    EXPECT_EQ(kwbuf_get_mbuf(memory + 64 * 1024 - 1),
              reinterpret_cast<rte_mbuf*>(memory + 64 * 1024 - 512));
    char* next = static_cast<char*>(kwbuf_malloc(64 * 1024));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(kwbuf_mempool_add(next, 64 * 1024, 1024, 128, 63, "next"), 0);
    EXPECT_EQ(kwbuf_get_mbuf(next + 1024 + 5), reinterpret_cast<rte_mbuf*>(next + 1024 + 128));
    EXPECT_EQ(kwbuf_get_mbuf(next + 64 * 1024 - 1), nullptr);  // after the last object
}

// ---- External memory and DMA mapping on the null ports ---------------------------------------

TEST_F(KwbufDpdk, ExternalBuffersRegisterAndMapOnTheNullPort) {
    constexpr uint64_t kPage = 64 << 10;  // 256 KiB elements sit on 64 KiB pages of one area
    char* aligned = static_cast<char*>(kwbuf_malloc(4 * kPage));
    ASSERT_NE(aligned, nullptr);
    ASSERT_EQ(reinterpret_cast<uint64_t>(aligned) % kPage, 0u);
    const uint64_t iova = kwbuf_get_phy(aligned);
    eal_test::LogCapture log;
    // Not registered yet: the device may not map it.
    EXPECT_EQ(zazur_ext_dma_map(aligned, 4 * kPage, iova, 0), -1);
    EXPECT_EQ(log.Count("failed to map dma addr for addr"), 1);

    EXPECT_EQ(zazur_ext_buf_register(aligned, 4 * kPage, kPage), 0);
    EXPECT_EQ(log.Count("zare external buf region registerd"), 1);
    EXPECT_EQ(zazur_ext_buf_register(aligned, 4 * kPage, kPage), 0);  // already registered
    // DPDK holds the I/O address of every page (rte_mem_virt2iova would answer the virtual
    // address: this EAL runs in IOVA-as-VA mode).
    const rte_memseg* second = rte_mem_virt2memseg(aligned + kPage, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->iova, iova + kPage);
    EXPECT_EQ(zazur_ext_dma_map(aligned, 4 * kPage, iova, 0), 0);
    EXPECT_EQ(zazur_ext_dma_map(aligned, 4 * kPage, iova, 1), 0);
    EXPECT_EQ(zazur_ext_dma_unmap(aligned, 4 * kPage, iova, 1), 0);
    EXPECT_EQ(zazur_ext_dma_unmap(aligned, 4 * kPage, iova, 0), 0);

    EXPECT_EQ(zazur_ext_dma_map(nullptr, kPage, iova, 0), -1);
    EXPECT_EQ(zazur_ext_dma_unmap(aligned, 0, iova, 0), -1);
    EXPECT_EQ(log.Count("zazur: parameters is wrong, host_user_addr is"), 2);
    EXPECT_EQ(zazur_ext_dma_map(aligned, kPage, iova, 9), -1);
    EXPECT_EQ(log.Count("failed to get ether dev 0"), 1);
    EXPECT_EQ(zazur_ext_buf_register(aligned, kPage + 1, kPage), -1);
    EXPECT_EQ(zazur_ext_buf_register(aligned, kPage, 0), -1);

    EXPECT_EQ(zazur_ext_buf_unregister(aligned, 4 * kPage), 0);
    EXPECT_EQ(log.Count("zare external buf region unregisterd"), 1);
    EXPECT_EQ(zazur_ext_buf_unregister(aligned, 4 * kPage), 0);  // not registered: fine
    kwbuf_free(aligned);
}

// All kwbuf memory becomes one external region, mapped for both null ports, or only for the
// white-listed one.
TEST_F(KwbufDpdk, PostInitRegistersAllOfKwbuf) {
    const uint64_t start = g_page_window.start;
    const uint64_t bytes = g_page_window.bytes;
    {
        eal_test::LogCapture log;
        ASSERT_EQ(zazur_kwbuf_post_init(nullptr), 0);
        EXPECT_EQ(log.Count("contig kwbuf memory: v:0x"), kwbuf_get_mem_cnt());
        EXPECT_EQ(log.Count("register kwbuf memory: v:0x"), 1);
        EXPECT_EQ(log.Count("isn't in the white list"), 0);
    }
    EXPECT_NE(rte_mem_virt2memseg_list(reinterpret_cast<void*>(start)), nullptr);
    const auto* last = reinterpret_cast<const char*>(start + bytes - 1);
    const rte_memseg* area = rte_mem_virt2memseg(last, nullptr);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->iova, kwbuf_get_phy(area->addr));
    EXPECT_EQ(area->len, kwbuf_get_mem_cnt() > 0 ? bytes / kwbuf_get_mem_cnt() : 0);
    ASSERT_EQ(rte_extmem_unregister(reinterpret_cast<void*>(start), bytes), 0);
    {
        eal_test::LogCapture log;
        ASSERT_EQ(zazur_kwbuf_post_init("net_null1"), 0);
        const int runs = static_cast<int>(Segments().size());
        EXPECT_EQ(log.Count("pci device net_null0 isn't in the white list, ignore it."), runs);
        EXPECT_EQ(log.Count("pci device net_null1 isn't in the white list"), 0);
    }
    {
        eal_test::LogCapture log;  // registered already
        EXPECT_EQ(zazur_kwbuf_post_init(nullptr), -1);
        EXPECT_EQ(log.Count("failed to register dpdk external memory"), 1);
    }
    ASSERT_EQ(rte_extmem_unregister(reinterpret_cast<void*>(start), bytes), 0);
}

// ---- Start-up for the transport, in a child primary ------------------------------------------

TEST_F(KwbufDpdk, TransportStartsKwbuf) {
    const std::string dir = MakeHugepageDir("c10");
    const ChildResult child = RunChild("TransportStart", true, {{"KWBUF_DIR", dir}});
    EXPECT_EQ(child.exit_code, 0) << child.output;
    std::filesystem::remove(dir);
}

// An EAL without ports: kwbuf starts, its areas are in the EAL registry, and the external memory
// is registered without DMA mapping.
TEST(KwbufChild, DISABLED_TransportStart) {
    ASSERT_TRUE(eal_test::StartEal({}));
    ASSERT_EQ(rte_eth_dev_count_avail(), 0);
    const char* dir = getenv("KWBUF_DIR");
    eal_test::LogCapture log;
    ASSERT_EQ(zazur_kwbuf_init(kTotal, dir), 0);
    EXPECT_EQ(zazur_kwbuf_init(kTotal, dir), -1);
    EXPECT_EQ(log.Count("kwbuf_init failed: -1"), 1);

    int count = 0;
    const uint64_t* areas = rte_eal_get_kwbuf_mem(&count);
    ASSERT_EQ(count, kwbuf_get_mem_cnt());
    std::vector<kwbuf_mem_layout> layout(count);
    uint64_t area_size = 0;
    ASSERT_EQ(kwbuf_get_mem_layout(layout.data(), count, &area_size), 0);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(areas[i], layout[i].virt) << i;
    }

    EXPECT_EQ(zazur_kwbuf_post_init(nullptr), 0);
    EXPECT_EQ(log.Count("no network port has bind to dpdk."), 1);
    EXPECT_NE(rte_mem_virt2memseg_list(reinterpret_cast<void*>(layout[0].virt)), nullptr);

    // The translation maps run: kwbuf registered with them translates as pagemap says.
    auto* area = reinterpret_cast<char*>(layout[count - 1].virt);
    EXPECT_EQ(zazur_vtophys(area), UINT64_MAX);
    ASSERT_EQ(zazur_mem_register(area, area_size, area_size), 0);
    EXPECT_EQ(zazur_vtophys(area + 4097), PagemapPhys(area + 4097));

    void* buffer = zazur_kwbuf_malloc(100);
    ASSERT_NE(buffer, nullptr);
    zazur_kwbuf_free(buffer);
}

// ---- Translation maps ---------------------------------------------------------------------

struct Notice {
    int action;
    uint64_t vaddr;
    uint64_t len;
};

int RecordNotice(void* ctx, zare_mem_map*, int action, uint64_t vaddr, uint64_t len, uint64_t) {
    static_cast<std::vector<Notice>*>(ctx)->push_back({action, vaddr, len});
    return 0;
}

constexpr uint64_t kMiB2 = 2u << 20;

TEST_F(KwbufDpdk, VtophysAgreesWithPagemap) {
    ASSERT_EQ(zazur_mem_map_init(), 0);
    ASSERT_EQ(zazur_vtophys_init(), 0);
    auto* areas = reinterpret_cast<char*>(g_page_window.start);
    const char* probe = areas + 3 * kMiB2 + 12345;
    EXPECT_EQ(zazur_vtophys(probe), UINT64_MAX);
    ASSERT_EQ(zazur_mem_register(areas, 16 * kMiB2, kMiB2), 0);
    for (uint64_t offset = 0; offset < 16 * kMiB2; offset += 4096 * 61) {
        ASSERT_EQ(zazur_vtophys(areas + offset), PagemapPhys(areas + offset)) << offset;
    }
    EXPECT_EQ(zazur_vtophys(areas + 16 * kMiB2), UINT64_MAX);
    EXPECT_EQ(zazur_mem_unregister(areas, 16 * kMiB2, kMiB2), 0);
    EXPECT_EQ(zazur_vtophys(probe), UINT64_MAX);
    EXPECT_EQ(zazur_mem_unregister(areas, 16 * kMiB2, kMiB2), -EINVAL);  // not registered
}

// A map with a callback hears of registered runs: the pages around one registered before form
// two runs; unregistering reports the pages whose count falls to 0.
TEST_F(KwbufDpdk, RegistrationNotifiesRuns) {
    ASSERT_EQ(zazur_mem_map_init(), 0);
    const uint64_t base = g_page_window.start + 64 * kMiB2;
    auto at = [](uint64_t a) { return reinterpret_cast<void*>(a); };
    ASSERT_EQ(zazur_mem_register(at(base + kMiB2), kMiB2, kMiB2), 0);

    std::vector<Notice> notices;
    zare_mem_map* map = zare_mem_map_alloc(7, RecordNotice, &notices);
    ASSERT_NE(map, nullptr);
    bool replayed = false;
    for (const Notice& n : notices) {
        replayed = replayed || (n.action == 0 && n.vaddr == base + kMiB2 && n.len == kMiB2);
    }
    EXPECT_TRUE(replayed);  // told at once about what was registered before

    notices.clear();
    ASSERT_EQ(zazur_mem_register(at(base), 3 * kMiB2, kMiB2), 0);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].vaddr, base);
    EXPECT_EQ(notices[0].len, kMiB2);
    EXPECT_EQ(notices[1].vaddr, base + 2 * kMiB2);
    EXPECT_EQ(notices[1].len, kMiB2);

    notices.clear();
    ASSERT_EQ(zazur_mem_unregister(at(base), 3 * kMiB2, kMiB2), 0);
    ASSERT_EQ(notices.size(), 2u);  // the middle page is still registered once
    EXPECT_EQ(notices[0].action, 1);
    EXPECT_EQ(notices[1].vaddr, base + 2 * kMiB2);
    notices.clear();
    ASSERT_EQ(zazur_mem_unregister(at(base + kMiB2), kMiB2, kMiB2), 0);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].vaddr, base + kMiB2);

    EXPECT_EQ(zazur_mem_register(at(base + 4096), kMiB2, kMiB2), -EINVAL);
    EXPECT_EQ(zazur_mem_register(at(base), kMiB2 + 1, kMiB2), -EINVAL);
    EXPECT_EQ(zazur_mem_register(at(ZARE_USER_ADDR_LIMIT), kMiB2, kMiB2), -EINVAL);
    EXPECT_EQ(zazur_mem_register(at(ZARE_USER_ADDR_LIMIT - kMiB2), 2 * kMiB2, kMiB2), -EINVAL);
    zare_mem_map_free(&map);
    EXPECT_EQ(map, nullptr);
}

TEST(KwbufMemMap, TranslationsPerTwoMegabytes) {
    zare_mem_map* map = zare_mem_map_alloc(0xDEAD, nullptr, nullptr);
    ASSERT_NE(map, nullptr);
    eal_test::LogCapture log;
    EXPECT_EQ(zare_mem_map_set_translation(map, 0x1000, kMiB2, 1), -EINVAL);
    EXPECT_EQ(zare_mem_map_set_translation(map, 0x200000, 0x1000, 1), -EINVAL);
    EXPECT_EQ(log.Count("invalid zare_mem_map_set_translation parameters, vaddr="), 2);
    EXPECT_EQ(zare_mem_map_set_translation(map, ZARE_USER_ADDR_LIMIT, kMiB2, 1), -EINVAL);
    EXPECT_EQ(log.Count("invalid usermode virtual address"), 1);
    // A range that starts below 2^48 but ends beyond it would index past the first level.
    EXPECT_EQ(zare_mem_map_set_translation(map, ZARE_USER_ADDR_LIMIT - kMiB2, 2 * kMiB2, 1),
              -EINVAL);

    EXPECT_EQ(zare_mem_map_set_translation(map, 0x200000, kMiB2, 0x40000000), 0);
    EXPECT_EQ(zare_mem_map_translate(map, 0x200000), 0x40000000u);
    EXPECT_EQ(zare_mem_map_translate(map, 0x3FFFFF), 0x40000000u);
    EXPECT_EQ(zare_mem_map_translate(map, 0x1FFFFF), 0xDEADu);
    EXPECT_EQ(zare_mem_map_translate(map, 0x400000), 0xDEADu);
    EXPECT_EQ(zare_mem_map_translate(map, 0x7F0000000000), 0xDEADu);
    EXPECT_EQ(zare_mem_map_translate(map, ZARE_USER_ADDR_LIMIT), 0xDEADu);

    // Consecutive pages get consecutive translations, across a first-level boundary too.
    const uint64_t gib = 1ull << 30;
    EXPECT_EQ(zare_mem_map_set_translation(map, gib - kMiB2, 2 * kMiB2, 0x80000000), 0);
    EXPECT_EQ(zare_mem_map_translate(map, gib - 1), 0x80000000u);
    EXPECT_EQ(zare_mem_map_translate(map, gib), 0x80000000u + kMiB2);
    EXPECT_EQ(zare_mem_map_clear_translation(map, gib - kMiB2, 2 * kMiB2), 0);
    EXPECT_EQ(zare_mem_map_translate(map, gib), 0xDEADu);
    zare_mem_map_free(&map);
    EXPECT_EQ(map, nullptr);
}

// The vtophys callback's own checks.
TEST(KwbufMemMap, VtophysNotifyRefusesBadRanges) {
    zare_mem_map* map = zare_mem_map_alloc(UINT64_MAX, nullptr, nullptr);
    ASSERT_NE(map, nullptr);
    eal_test::LogCapture log;
    EXPECT_EQ(zazur_vtophys_notify(nullptr, map, 0, ZARE_USER_ADDR_LIMIT, kMiB2, 0), -EINVAL);
    EXPECT_EQ(zazur_vtophys_notify(nullptr, map, 0, 0x200000, kMiB2, 4096), -EINVAL);
    EXPECT_EQ(log.Count("invalid zazur_vtophys_notify page size for vaddr="), 1);
    EXPECT_EQ(zazur_vtophys_notify(nullptr, map, 0, 0x200000, kMiB2, 1ull << 30), -EINVAL);
    EXPECT_EQ(log.Count("invalid zazur_vtophys_notify parameters"), 1);
    // Ordinary heap memory sits in 4 KiB pages: not aligned to 2 MiB physically.
    std::vector<char> heap(4 * kMiB2);
    const uint64_t page = (reinterpret_cast<uint64_t>(heap.data()) + kMiB2 - 1) / kMiB2 * kMiB2;
    memset(reinterpret_cast<void*>(page), 1, kMiB2);
    const int rc = zazur_vtophys_notify(nullptr, map, 0, page, kMiB2, 0);
    EXPECT_TRUE(rc == -EINVAL || rc == 0) << rc;  // 0 only if the kernel gave a huge page
    EXPECT_EQ(log.Count("page_size 0x0 \thugepage_sz 0x200000"), 1);  // page size 0 is 2 MiB
    zare_mem_map_free(&map);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
