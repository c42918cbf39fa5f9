// hugepage_gather PAGES EXTRA: leaves the host's free hugepage pool holding PAGES pages that lie in
// long physically contiguous runs, out of PAGES + EXTRA pages that the caller has just added to it.
//
// Why: kwbuf carves buffers only out of physically contiguous runs of hugepages, and with 2 MiB
// pages a packet pool of a few MiB needs several neighbouring pages. After hours of use the
// kernel hands out freshly reserved 2 MiB pages scattered over memory (runs of one or two pages),
// so the stack fails to start although enough pages are free. The pool is a stack of free pages:
// freeing a page puts it on top, a new mapping and a shrinking pool take from the top. So this
// program maps every page the caller added, keeps the PAGES pages of the longest runs, frees the
// others and shrinks the pool by EXTRA (which removes exactly those, the only free ones on top),
// then frees the kept pages, longest runs first: the shortest runs end on top, for the small
// allocations a process makes first, and the long runs stay for kwbuf.
//
// Contract: run as root (physical addresses come from /proc/self/pagemap) by scripts/hugepages.sh
// while it holds the host-wide hugepage lock, right after raising vm.nr_hugepages by
// PAGES + EXTRA. Exit 0: vm.nr_hugepages has been lowered by EXTRA again, whatever the pages'
// placement turned out to be (gathering is best effort). Any other exit: the pool is untouched
// apart from page order and the caller must lower it by EXTRA itself.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char kPoolKnob[] = "/proc/sys/vm/nr_hugepages";
constexpr uint64_t kPfnMask = (uint64_t{1} << 55) - 1;  // pagemap bits 0-54: page frame number

struct Hugepage {
    void* mapping;
    uint64_t physical;  // 0 when unknown
};

// A run of pages, consecutive in the sorted list, whose physical addresses follow each other.
struct Run {
    size_t first;  // index into the sorted page list
    size_t length;
};

bool ParseCount(std::string_view text, long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && value >= 0;
}

// Bytes of the default hugepage size ("Hugepagesize:" in /proc/meminfo, in kB); 0 if unknown.
size_t DefaultHugepageBytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    size_t kilobytes = 0;
    std::string unit;
    while (meminfo >> key >> kilobytes >> unit) {
        if (key == "Hugepagesize:") {
            return kilobytes * 1024;
        }
        meminfo.ignore(4096, '\n');
    }
    return 0;
}

// Maps up to `count` hugepages, one mapping each, faulted in now; stops at the first the pool
// cannot give.
std::vector<Hugepage> MapPages(long count, size_t page_bytes) {
    std::vector<Hugepage> pages;
    pages.reserve(static_cast<size_t>(count));
    for (long i = 0; i < count; ++i) {
        void* mapping = mmap(nullptr, page_bytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_POPULATE, -1, 0);
        if (mapping == MAP_FAILED) {
            break;
        }
        pages.push_back({mapping, 0});
    }
    return pages;
}

// Fills in the physical addresses; false when pagemap hides them (not root) or cannot be read.
bool ReadPhysical(std::vector<Hugepage>& pages) {
    const int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) {
        return false;
    }
    const auto small_page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    bool known = true;
    for (Hugepage& page : pages) {
        const uint64_t address = reinterpret_cast<uint64_t>(page.mapping);
        uint64_t entry = 0;
        if (pread(pagemap, &entry, sizeof(entry),
                  static_cast<off_t>(address / small_page * sizeof(entry))) != sizeof(entry) ||
            (entry & kPfnMask) == 0) {
            known = false;
            break;
        }
        page.physical = (entry & kPfnMask) * small_page;
    }
    close(pagemap);
    return known;
}

std::vector<Run> RunsOf(const std::vector<Hugepage>& sorted, size_t page_bytes) {
    std::vector<Run> runs;
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0 && sorted[i].physical == sorted[i - 1].physical + page_bytes) {
            ++runs.back().length;
        } else {
            runs.push_back({i, 1});
        }
    }
    return runs;
}

bool LowerPool(long pages) {
    std::ifstream in(kPoolKnob);
    long now = 0;
    if (!(in >> now)) {
        return false;
    }
    std::ofstream out(kPoolKnob);
    out << std::max(now - pages, 0L) << '\n';
    out.flush();
    return static_cast<bool>(out);
}

void Unmap(const Hugepage& page, size_t page_bytes) {
    munmap(page.mapping, page_bytes);
}

}  // namespace

int main(int argc, char** argv) {
    long wanted = 0;
    long extra = 0;
    if (argc != 3 || !ParseCount(argv[1], wanted) || !ParseCount(argv[2], extra) || wanted == 0) {
        fprintf(stderr, "usage: %s PAGES EXTRA\n", argv[0]);
        return 2;
    }
    const size_t page_bytes = DefaultHugepageBytes();
    if (page_bytes == 0) {
        fprintf(stderr, "hugepage_gather: no default hugepage size in /proc/meminfo\n");
        return 1;
    }
    std::vector<Hugepage> pages = MapPages(wanted + extra, page_bytes);
    if (static_cast<long>(pages.size()) < wanted || !ReadPhysical(pages)) {
        fprintf(stderr, "hugepage_gather: mapped %zu of %ld pages or no physical addresses (%s)\n",
                pages.size(), wanted + extra, strerror(errno));
        return 1;  // every mapping goes back to the pool at exit
    }
    std::sort(pages.begin(), pages.end(),
              [](const Hugepage& a, const Hugepage& b) { return a.physical < b.physical; });
    std::vector<Run> runs = RunsOf(pages, page_bytes);
    std::stable_sort(runs.begin(), runs.end(),
                     [](const Run& a, const Run& b) { return a.length > b.length; });

    // Keep whole runs, longest first, the last one cut to what is still wanted.
    std::vector<Run> kept;
    size_t missing = static_cast<size_t>(wanted);
    for (const Run& run : runs) {
        if (missing == 0) {
            break;
        }
        kept.push_back({run.first, std::min(run.length, missing)});
        missing -= kept.back().length;
    }
    std::vector<bool> keep(pages.size(), false);
    for (const Run& run : kept) {
        std::fill_n(keep.begin() + static_cast<long>(run.first), run.length, true);
    }
    for (size_t i = 0; i < pages.size(); ++i) {
        if (!keep[i]) {
            Unmap(pages[i], page_bytes);
        }
    }
    if (!LowerPool(extra)) {
        fprintf(stderr, "hugepage_gather: cannot lower %s: %s\n", kPoolKnob, strerror(errno));
        return 1;
    }
    // `kept` runs are longest first: the shortest are freed last and so lie on top of the pool.
    for (const Run& run : kept) {
        for (size_t i = run.first; i < run.first + run.length; ++i) {
            Unmap(pages[i], page_bytes);
        }
    }
    const size_t longest = kept.empty() ? 0 : kept.front().length;
    fprintf(stderr, "hugepage_gather: %ld pages kept in %zu runs (longest %zu, shortest %zu)\n",
            wanted, kept.size(), longest, kept.empty() ? 0 : kept.back().length);
    return 0;
}
