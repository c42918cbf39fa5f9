// kwbuf across processes, and the layouts this machine does not have (1 GiB pages, chosen
// physical addresses), each in a child process of its own (see kwbuf_test_util.h). The
// KwbufProcess tests run the children; the KwbufChild tests are their bodies, disabled so that
// they run only when a parent asks for one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tcpstack/kwbuf/kwbuf.h"
#include "tcpstack/kwbuf/kwbuf_hugepage.h"
#include "tcpstack/kwbuf/kwbuf_page_heap.h"
#include "tcpstack/kwbuf/kwbuf_platform.h"
#include "tcpstack/kwbuf_test_util.h"

namespace zumet::vorn::tcpstack {
namespace {

using namespace kwbuf_test;

constexpr uint32_t kPagesPerGiB = kGiB / KWBUF_PAGE_SIZE;

uint64_t EnvNumber(const char* name) {
    const char* text = getenv(name);
    return text != nullptr ? strtoull(text, nullptr, 0) : 0;
}

std::string EnvText(const char* name) {
    const char* text = getenv(name);
    return text != nullptr ? text : "";
}

uint8_t PatternByte(uint64_t i) {
    return static_cast<uint8_t>(i * 7 + 3);
}

// ---- Parents -------------------------------------------------------------------------------

class KwbufProcess : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(EnsurePrimary(), 0); }
};

// A secondary maps our layout at the same addresses, reads what we wrote and writes back.
TEST_F(KwbufProcess, SecondarySharesThePrimaryMemory) {
    constexpr uint32_t kBytes = 4u << 20;
    auto* buffer = static_cast<uint8_t*>(kwbuf_malloc(kBytes));
    ASSERT_NE(buffer, nullptr);
    for (uint32_t i = 0; i < kBytes; ++i) {
        buffer[i] = PatternByte(i);
    }
    const ChildResult child =
        RunChild("Secondary", false,
                 {{"KWBUF_ADDR", std::to_string(reinterpret_cast<uint64_t>(buffer))},
                  {"KWBUF_LEN", std::to_string(kBytes)},
                  {"KWBUF_PHYS", std::to_string(kwbuf_get_phy(buffer))}});
    EXPECT_EQ(child.exit_code, 0) << child.output;
    for (uint32_t i = kBytes - 4096; i < kBytes; ++i) {
        ASSERT_EQ(buffer[i], 0xA5) << i;
    }
    kwbuf_free(buffer);
}

TEST_F(KwbufProcess, SecondPrimaryIsRefusedWhileTheFirstLives) {
    const std::string dir = MakeHugepageDir("c2");
    const ChildResult child = RunChild("SecondPrimary", false, {{"KWBUF_DIR", dir}});
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_NE(child.output.find("is held by another primary process"), std::string::npos)
        << child.output;
    EXPECT_EQ(CountFiles(dir), 0);
    // Our layout is untouched.
    std::ifstream file(KWBUF_LAYOUT_PATH, std::ios::binary);
    kwbuf_hp_conf header{};
    file.read(reinterpret_cast<char*>(&header), sizeof(header));
    EXPECT_EQ(header.count, 512);
    std::filesystem::remove(dir);
}

// Files of someone else named like ours are left alone: the primary takes the next free numbers
// and removes only its own files.
TEST_F(KwbufProcess, NoHugepageFileOutlivesThePrimary) {
    for (const char* body : {"SharedPrimary", "PrivatePrimary"}) {
        SCOPED_TRACE(body);
        const std::string dir = MakeHugepageDir("c3");
        for (const char* name : {"/kwbuf_0", "/kwbuf_2"}) {
            const int fd = open((dir + name).c_str(), O_CREAT | O_RDWR, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        const ChildResult child = RunChild(body, true, {{"KWBUF_DIR", dir}});
        EXPECT_EQ(child.exit_code, 0) << child.output;
        EXPECT_EQ(CountFiles(dir), 2);
        EXPECT_TRUE(std::filesystem::exists(dir + "/kwbuf_0"));
        EXPECT_TRUE(std::filesystem::exists(dir + "/kwbuf_2"));
        std::filesystem::remove_all(dir);
    }
}

TEST_F(KwbufProcess, GiantPagesGiveTheSingleAreaLayout) {
    const std::string dir = MakeHugepageDir("c4");
    const ChildResult child = RunChild("GiantPage", true, {{"KWBUF_DIR", dir}});
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_EQ(CountFiles(dir), 0);
    std::filesystem::remove(dir);
}

TEST_F(KwbufProcess, PhysicalGapsSplitSegments) {
    const std::string dir = MakeHugepageDir("c5");
    const ChildResult child = RunChild("PhysicalGaps", true, {{"KWBUF_DIR", dir}});
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_EQ(CountFiles(dir), 0);
    std::filesystem::remove(dir);
}

TEST_F(KwbufProcess, SecondaryRefusesABadLayout) {
    const std::string dir = MakeHugepageDir("c6");
    const ChildResult child = RunChild("BadLayouts", true, {{"KWBUF_DIR", dir}});
    EXPECT_EQ(child.exit_code, 0) << child.output;
    std::filesystem::remove_all(dir);
}

// ---- Children ------------------------------------------------------------------------------

TEST(KwbufChild, DISABLED_Secondary) {
    auto* buffer = reinterpret_cast<uint8_t*>(EnvNumber("KWBUF_ADDR"));
    const uint64_t bytes = EnvNumber("KWBUF_LEN");
    ASSERT_EQ(kwbuf_init(KWBUF_MODE_SECONDARY, kTotal, "/dev/hugepages"), 0);
    EXPECT_EQ(kwbuf_init(KWBUF_MODE_SECONDARY, kTotal, "/dev/hugepages"), -1);
    ASSERT_EQ(kwbuf_get_mem_cnt(), 512);
    ASSERT_EQ(is_kwbuf_mem(buffer, bytes), 1);
    EXPECT_EQ(kwbuf_get_phy(buffer), EnvNumber("KWBUF_PHYS"));
    EXPECT_EQ(PagemapPhys(buffer), EnvNumber("KWBUF_PHYS"));
    for (uint64_t i = 0; i < bytes; ++i) {
        ASSERT_EQ(buffer[i], PatternByte(i)) << i;
    }
    memset(buffer + bytes - 4096, 0xA5, 4096);
}

TEST(KwbufChild, DISABLED_SecondPrimary) {
    EXPECT_EQ(kwbuf_init(0, kTotal, EnvText("KWBUF_DIR").c_str()), -2);
    EXPECT_EQ(kwbuf_get_mem_cnt(), 0);
}

// Shared: the files stay while we live (for secondaries) and go when we exit. kwbuf_0 and
// kwbuf_2 belong to someone else.
TEST(KwbufChild, DISABLED_SharedPrimary) {
    const std::string dir = EnvText("KWBUF_DIR");
    ASSERT_EQ(kwbuf_init(KWBUF_MODE_SHARED, kTotal, dir.c_str()), 0);
    EXPECT_EQ(CountFiles(dir), 514);
    std::vector<int> numbers;
    for (int i = 0; i < g_hp_conf.count; ++i) {
        numbers.push_back(atoi(strrchr(g_hp_conf.hp[i].path, '_') + 1));
        struct stat st {};
        ASSERT_EQ(stat(g_hp_conf.hp[i].path, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers.front(), 1);
    EXPECT_EQ(numbers[1], 3);
    EXPECT_EQ(numbers.back(), 513);
    struct stat st {};
    EXPECT_EQ(stat(KWBUF_LAYOUT_PATH, &st), 0);
}

// Not shared: the files are gone as soon as they are mapped; the memory stays usable. A stale
// layout file of a primary that is gone is replaced.
TEST(KwbufChild, DISABLED_PrivatePrimary) {
    const std::string dir = EnvText("KWBUF_DIR");
    std::filesystem::create_directories("/var/run/dpdk");
    std::ofstream(KWBUF_LAYOUT_PATH) << "stale layout of an earlier primary";
    chmod(KWBUF_LAYOUT_PATH, 0644);
    ASSERT_EQ(kwbuf_init(0, kTotal, dir.c_str()), 0);
    EXPECT_EQ(CountFiles(dir), 2);
    auto* buffer = static_cast<uint8_t*>(kwbuf_malloc(3u << 20));
    ASSERT_NE(buffer, nullptr);
    memset(buffer, 1, 3u << 20);
    EXPECT_EQ(buffer[(3u << 20) - 1], 1);
    struct stat st {};
    ASSERT_EQ(stat(KWBUF_LAYOUT_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(24 + 512 * 64));
}

// Descriptor allocations counted; the one numbered g_fail_at (from 1) fails.
int g_allocations = 0;
int g_fail_at = 0;
void* CountingZalloc(size_t bytes) {
    return ++g_allocations == g_fail_at ? nullptr : kwbuf_calloc(bytes);
}

TEST(KwbufChild, DISABLED_GiantPage) {
    const std::string dir = EnvText("KWBUF_DIR");
    const uint64_t window = KWBUF_FIRST_WINDOW + kGiB;
    kwbuf_platform platform{GiantPageSize, GiantPhys, CountingZalloc};
    kwbuf_set_platform(&platform);

    // A failed descriptor allocation (page map: the 3rd; page classes: the 4th; first span: the
    // 5th) gives -2 and leaves no file, mapping or layout behind; the next start succeeds.
    for (int fail_at : {3, 4, 5}) {
        SCOPED_TRACE(fail_at);
        g_allocations = 0;
        g_fail_at = fail_at;
        EXPECT_EQ(kwbuf_init(KWBUF_MODE_SHARED, kGiB, dir.c_str()), -2);
        EXPECT_EQ(CountFiles(dir), 0);
        EXPECT_FALSE(MappedIn(KWBUF_FIRST_WINDOW, window + kGiB));
        EXPECT_FALSE(std::filesystem::exists(KWBUF_LAYOUT_PATH));
        EXPECT_EQ(is_kwbuf_mem(reinterpret_cast<void*>(window), 1), 0);
    }
    g_fail_at = 0;
    ASSERT_EQ(kwbuf_init(KWBUF_MODE_SHARED, kGiB, dir.c_str()), 0);

    // One area, one segment of 16384 pages: two free spans of 8192.
    ASSERT_EQ(kwbuf_get_mem_cnt(), 1);
    kwbuf_mem_layout layout{};
    uint64_t area = 0;
    ASSERT_EQ(kwbuf_get_mem_layout(&layout, 1, &area), 0);
    EXPECT_EQ(area, kGiB);
    EXPECT_EQ(layout.virt, window);
    EXPECT_EQ(layout.phys, 5 * kGiB);
    EXPECT_STREQ(g_hp_conf.hp[0].path, (dir + "/kwbuf_0").c_str());
    EXPECT_EQ(g_cache_map->total_pages, kPagesPerGiB);
    EXPECT_EQ(FreeSpansOfLength(KWBUF_MAX_SPAN_PAGES), 2u);
    std::ifstream file(KWBUF_LAYOUT_PATH, std::ios::binary);
    kwbuf_hp_conf header{};
    kwbuf_hugepage record{};
    file.read(reinterpret_cast<char*>(&header), sizeof(header));
    file.read(reinterpret_cast<char*>(&record), sizeof(record));
    ASSERT_TRUE(file.good());
    EXPECT_EQ(header.count, 1);
    EXPECT_EQ(header.size, kGiB);
    EXPECT_EQ(record.virt, window);
    EXPECT_EQ(record.phys, 5 * kGiB);
    EXPECT_EQ(kwbuf_get_phy(reinterpret_cast<void*>(window + 12345)), 5 * kGiB + 12345);

    // A descriptor that cannot be had while splitting: the request fails, the span stays whole.
    g_fail_at = g_allocations + 1;
    EXPECT_EQ(kwbuf_malloc(8191 * KWBUF_PAGE_SIZE), nullptr);
    EXPECT_EQ(FreeSpansOfLength(KWBUF_MAX_SPAN_PAGES), 2u);
    EXPECT_EQ(kwbuf_page_heap_free_pages(), kPagesPerGiB);

    // 8191 pages split an 8192-page span (the upper one, pushed last), leaving its last page;
    // 8192 pages take the other span whole.
    const auto* start = reinterpret_cast<const uint8_t*>(window);
    const uint8_t* end = start + kGiB;
    EXPECT_EQ(kwbuf_malloc(KWBUF_MAX_SIZE + 1), nullptr);
    void* most = kwbuf_malloc(8191 * KWBUF_PAGE_SIZE);
    ASSERT_EQ(most, start + KWBUF_MAX_SIZE);
    EXPECT_EQ(FreeSpansOfLength(1), 1u);
    EXPECT_EQ(FreeSpansOfLength(KWBUF_MAX_SPAN_PAGES), 1u);
    void* low = kwbuf_malloc(KWBUF_MAX_SIZE);
    ASSERT_EQ(low, start);
    EXPECT_EQ(FreeSpansOfLength(KWBUF_MAX_SPAN_PAGES), 0u);
    EXPECT_EQ(kwbuf_malloc(KWBUF_SMALL_MAX + 1), nullptr);
    EXPECT_EQ(kwbuf_page_heap_free_pages(), 1u);
    EXPECT_EQ(kwbuf_addr_aligned(end - KWBUF_PAGE_SIZE - 1), most);
    EXPECT_EQ(kwbuf_addr_aligned(end - 1), nullptr);  // the free last page

    // The 8191 pages merge with the free page into 8192 again, and no further: the two halves
    // stay apart. Taking the upper half whole puts both ends of the window in buffers.
    kwbuf_free(most);
    EXPECT_EQ(FreeSpansOfLength(1), 0u);
    EXPECT_EQ(FreeSpansOfLength(KWBUF_MAX_SPAN_PAGES), 1u);
    void* high = kwbuf_malloc(KWBUF_MAX_SIZE);
    ASSERT_EQ(high, start + KWBUF_MAX_SIZE);
    EXPECT_EQ(kwbuf_addr_aligned(start), start);
    EXPECT_EQ(kwbuf_addr_aligned(start + KWBUF_MAX_SIZE - 1), start);
    EXPECT_EQ(kwbuf_addr_aligned(end - 1), high);
    EXPECT_EQ(kwbuf_addr_aligned(start - 1), nullptr);
    EXPECT_EQ(kwbuf_addr_aligned(end), nullptr);
    EXPECT_EQ(is_kwbuf_mem(start, kGiB), 1);
    EXPECT_EQ(is_kwbuf_mem(end - 1, 1), 1);
    EXPECT_EQ(is_kwbuf_mem(end, 1), 0);
    kwbuf_free(high);
    kwbuf_free(low);
    EXPECT_EQ(FreeSpansOfLength(KWBUF_MAX_SPAN_PAGES), 2u);
    EXPECT_EQ(kwbuf_page_heap_free_pages(), kPagesPerGiB);
    EXPECT_EQ(CountFiles(dir), 1);
    kwbuf_set_platform(nullptr);
}

// 512 areas of 2 MiB whose made-up physical addresses reverse the creation order and leave two
// gaps: segment 0 = 300 areas (9600 pages), segment 1 = 1 area (32 pages), segment 2 = 211
// areas (6752 pages).
uint64_t AreaPhys(uint32_t created) {
    const uint32_t order = 511 - created;
    const uint32_t gaps = order < 300 ? 0 : order == 300 ? 1 : 2;
    return 64 * kGiB + (order + gaps) * kArea;
}
uint64_t GappedPhys(const void* addr) {
    const auto virt = reinterpret_cast<uint64_t>(addr);
    if (virt < KWBUF_FIRST_WINDOW || virt >= KWBUF_FIRST_WINDOW + kTotal) {
        return 1;
    }
    const uint64_t offset = virt - KWBUF_FIRST_WINDOW;
    return AreaPhys(static_cast<uint32_t>(offset / kArea)) + offset % kArea;
}

TEST(KwbufChild, DISABLED_PhysicalGaps) {
    const std::string dir = EnvText("KWBUF_DIR");
    kwbuf_platform platform{kwbuf_statfs_hugepage_size, GappedPhys, kwbuf_calloc};
    kwbuf_set_platform(&platform);
    ASSERT_EQ(kwbuf_init(0, kTotal, dir.c_str()), 0);
    const uint64_t window = KWBUF_FIRST_WINDOW + kTotal;
    for (uint32_t i = 0; i < 512; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_hp_conf.hp[i].virt, window + i * kArea);
        EXPECT_EQ(g_hp_conf.hp[i].phys, AreaPhys(511 - i));
        EXPECT_EQ(std::string(g_hp_conf.hp[i].path), dir + "/kwbuf_" + std::to_string(511 - i));
    }
    const auto segments = Segments();
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0], std::make_pair(0u, 9600u));
    EXPECT_EQ(segments[1], std::make_pair(9600u, 9632u));
    EXPECT_EQ(segments[2], std::make_pair(9632u, 16384u));
    const std::vector<SpanShape> spans = CurrentSpans();
    ASSERT_EQ(spans.size(), 4u);
    const SpanShape expected[] = {{0, 0, 1408}, {0, 1408, 8192}, {1, 9600, 32}, {2, 9632, 6752}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(spans[i].segment, expected[i].segment);
        EXPECT_EQ(spans[i].start, expected[i].start);
        EXPECT_EQ(spans[i].length, expected[i].length);
    }
    const uint64_t last_of_segment_1 = window + 9632ull * KWBUF_PAGE_SIZE - 1;
    EXPECT_EQ(kwbuf_get_phy(reinterpret_cast<void*>(last_of_segment_1)),
              AreaPhys(511 - 300) + kArea - 1);

    // Free spans on both sides of a gap stay apart: segment 2's span returns beside segment 1's
    // free span and does not merge with it.
    void* segment2 = kwbuf_malloc(6752 * KWBUF_PAGE_SIZE);
    ASSERT_EQ(segment2, reinterpret_cast<void*>(window + 9632ull * KWBUF_PAGE_SIZE));
    void* head = kwbuf_malloc(1408 * KWBUF_PAGE_SIZE);
    ASSERT_EQ(head, reinterpret_cast<void*>(window));
    kwbuf_free(segment2);
    kwbuf_free(head);
    EXPECT_EQ(FreeSpansOfLength(6752), 1u);
    EXPECT_EQ(FreeSpansOfLength(32), 1u);
    EXPECT_EQ(FreeSpansOfLength(6752 + 32), 0u);
    EXPECT_EQ(FreeSpansOfLength(1408), 1u);
    EXPECT_EQ(FreeSpansOfLength(8192), 1u);
    // No request can join segments: the 8192-page span is the only one that long.
    void* longest = kwbuf_malloc(KWBUF_MAX_SIZE);
    EXPECT_EQ(longest, reinterpret_cast<void*>(window + 1408ull * KWBUF_PAGE_SIZE));
    EXPECT_EQ(kwbuf_malloc(7000 * KWBUF_PAGE_SIZE), nullptr);
    kwbuf_free(longest);
    kwbuf_set_platform(nullptr);
}

// Layout files a secondary must refuse, each tried in turn (a refused start leaves kwbuf unset,
// so the next one may try). Record 0 names a real area file, so that the refusals of later
// records also show that what was mapped is unmapped again.
TEST(KwbufChild, DISABLED_BadLayouts) {
    const std::string dir = EnvText("KWBUF_DIR");
    const std::string good = dir + "/a";
    const std::string small = dir + "/s";
    {
        for (auto [path, bytes] : {std::pair{good, kArea}, std::pair{small, 2 * kArea}}) {
            const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
            close(fd);
        }
        std::filesystem::remove("/tmp/kwbuf-l");
        std::filesystem::create_symlink(good, "/tmp/kwbuf-l");
    }
    const uint64_t window = KWBUF_FIRST_WINDOW + kTotal;
    auto layout = [&] {
        std::vector<kwbuf_hugepage> records(512);
        for (uint16_t i = 0; i < 512; ++i) {
            records[i].index = i;
            records[i].virt = window + i * kArea;
            records[i].phys = i * kArea;
            snprintf(records[i].path, sizeof(records[i].path), "%s", good.c_str());
        }
        return records;
    };
    auto write = [](const kwbuf_hp_conf& header, const std::vector<kwbuf_hugepage>& records,
                    size_t record_bytes) {
        std::filesystem::create_directories("/var/run/dpdk");
        std::ofstream file(KWBUF_LAYOUT_PATH, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(&header), sizeof(header));
        file.write(reinterpret_cast<const char*>(records.data()),
                   static_cast<std::streamsize>(record_bytes));
    };
    const kwbuf_hp_conf header{512, -1, {}, kArea, nullptr};
    const size_t all = 512 * sizeof(kwbuf_hugepage);
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no file", [] { std::filesystem::remove(KWBUF_LAYOUT_PATH); }, "failed to open zconf"},
        {"short header",
         [] {
             std::filesystem::create_directories("/var/run/dpdk");
             std::ofstream(KWBUF_LAYOUT_PATH) << "0123456789";
         },
         "failed to read zconf:/var/run/dpdk/kwbuf_conf, err:"},
        {"area count",
         [&] {
             kwbuf_hp_conf wrong = header;
             wrong.count = 1;
             write(wrong, layout(), sizeof(kwbuf_hugepage));
         },
         "holds 1 areas of 2097152 bytes, this process expects 512 of 2097152"},
        {"area size",
         [&] {
             kwbuf_hp_conf wrong = header;
             wrong.size = kGiB;
             write(wrong, layout(), all);
         },
         "holds 512 areas of 1073741824 bytes"},
        {"records cut short", [&] { write(header, layout(), 3 * sizeof(kwbuf_hugepage)); },
         "failed to read zconf:/var/run/dpdk/kwbuf_conf data"},
        {"record index",
         [&] {
             auto records = layout();
             records[5].index = 6;
             write(header, records, all);
         },
         "record 5 is not area 5"},
        {"record address",
         [&] {
             auto records = layout();
             records[7].virt += KWBUF_PAGE_SIZE;
             write(header, records, all);
         },
         "record 7 is not area 7"},
        {"unterminated path",
         [&] {
             auto records = layout();
             memset(records[9].path, 'x', sizeof(records[9].path));
             write(header, records, all);
         },
         "record 9 is not area 9"},
        {"missing file",
         [&] {
             auto records = layout();
             snprintf(records[1].path, sizeof(records[1].path), "%s/none", dir.c_str());
             write(header, records, all);
         },
         "failed to open kwbuf:/dev/hugepages/c6/none"},
        {"symbolic link",
         [&] {
             auto records = layout();
             snprintf(records[1].path, sizeof(records[1].path), "/tmp/kwbuf-l");
             write(header, records, all);
         },
         "failed to open kwbuf:/tmp/kwbuf-l, err:Too many levels of symbolic links"},
        {"file of another size",
         [&] {
             auto records = layout();
             snprintf(records[1].path, sizeof(records[1].path), "%s", small.c_str());
             write(header, records, all);
         },
         "kwbuf:/dev/hugepages/c6/s holds 4194304 bytes, not one area"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        testing::internal::CaptureStderr();
        EXPECT_EQ(kwbuf_init(KWBUF_MODE_SECONDARY, kTotal, "/dev/hugepages"), -2);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
        EXPECT_FALSE(MappedIn(window, window + kTotal));
        EXPECT_EQ(kwbuf_get_mem_cnt(), 0);
    }
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
