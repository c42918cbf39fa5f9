/*
 * Supports the kwbuf suites with process-wide setup, a view of the page heap's spans and segments,
 * and child processes for other layouts. The span and segment functions read kwbuf's globals, so
 * kwbuf must be running before they are called. RunChild re-executes the test binary and collects
 * its output and exit code. EnterPrivateRun and then StartKwbufOnPrivateRun prepare the calling
 * process itself, in that order, because the area directory is made on the tmpfs that the first
 * one mounts.
 */
#include "tcpstack/kwbuf_test_util.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tcpstack/kwbuf/kwbuf.h"
#include "tcpstack/kwbuf/kwbuf_hugepage.h"
#include "tcpstack/kwbuf/kwbuf_platform.h"
#include "tcpstack/mem/kwbuf_dpdk.h"

extern char** environ;

namespace zumet::vorn::tcpstack::kwbuf_test {

// Pagemap holds one 8-byte entry per virtual page. With 4096-byte pages, address 0x5010 lies in
// page 5, so its entry is read at offset 40 and the 0x10 is added to the frame address again.
uint64_t PagemapPhys(const void* addr) {
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return UINT64_MAX;
    }
    const auto virt = reinterpret_cast<uint64_t>(addr);
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t entry = 0;
    const ssize_t n = pread(fd, &entry, sizeof(entry), static_cast<off_t>(virt / page * 8));
    close(fd);
    // Bits 0 to 54 hold the frame number and bit 63 says the page is present. The kernel shows
    // frame 0 to readers without the privilege to see it, so 0 counts as unknown too.
    const uint64_t frame = entry & ((1ull << 55) - 1);
    if (n != 8 || (entry >> 63) == 0 || frame == 0) {
        return UINT64_MAX;
    }
    return frame * page + virt % page;
}

namespace {

std::vector<SpanShape> g_initial_spans;

}  // namespace

int EnsurePrimary() {
    // The static initializer runs once, and later calls return the stored status, even a failure.
    // The snapshot is taken only on success, so InitialSpans stays empty when kwbuf did not start.
    static const int result = [] {
        const int status = kwbuf_init(KWBUF_MODE_SHARED, kTotal, "/dev/hugepages");
        if (status == 0) {
            g_initial_spans = CurrentSpans();
        }
        return status;
    }();
    return result;
}

const std::vector<SpanShape>& InitialSpans() {
    return g_initial_spans;
}

std::vector<SpanShape> CurrentSpans() {
    std::vector<SpanShape> spans;
    const kwbuf_span* previous = nullptr;
    for (uint32_t page_no = 0; page_no < g_cache_map->total_pages; ++page_no) {
        const kwbuf_span* span = g_page_window.pages[page_no].span.load();
        // Pages of one span share one kwbuf_span pointer, so a shape is added only where the
        // pointer changes: pages A A B B B give two shapes.
        if (span != previous) {
            spans.push_back({span->segment, span->start, span->length});
            previous = span;
        }
    }
    return spans;
}

std::vector<std::pair<uint32_t, uint32_t>> Segments() {
    std::vector<std::pair<uint32_t, uint32_t>> segments;
    const uint32_t pages_per_area = static_cast<uint32_t>(g_hp_conf.size / KWBUF_PAGE_SIZE);
    for (uint32_t i = 0; i < g_hp_conf.count; ++i) {
        // An area joins the previous segment only when it follows it directly in physical memory.
        // Areas of 2 MiB at 10, 12 and 20 MiB, of P pages each, give [0, 2P) and [2P, 3P). The i >
        // 0 test also keeps back() off an empty vector.
        const bool joins =
            i > 0 && g_hp_conf.hp[i].phys == g_hp_conf.hp[i - 1].phys + g_hp_conf.size;
        if (joins) {
            segments.back().second += pages_per_area;
        } else {
            segments.emplace_back(i * pages_per_area, (i + 1) * pages_per_area);
        }
    }
    return segments;
}

uint32_t LongestSegmentPages() {
    uint32_t longest = 0;
    for (auto [first, end] : Segments()) {
        longest = std::max(longest, end - first);
    }
    return longest;
}

uint64_t GiantPageSize(const char*) {
    return kGiB;
}

uint64_t GiantPhys(const void* addr) {
    const auto virt = reinterpret_cast<uint64_t>(addr);
    if (virt < KWBUF_FIRST_WINDOW || virt >= KWBUF_FIRST_WINDOW + kGiB) {
        return 1;  // the start-up probe of a local variable
    }
    return 5 * kGiB + (virt - KWBUF_FIRST_WINDOW);
}

uint32_t FreeSpansOfLength(uint32_t pages) {
    return g_cache_map->span_cnt[pages].load();
}

// Integer division drops the rest of each span: for 4 pages, a free span of 10 counts as 2, and
// spans below 4 are not visited. `pages` is the divisor, so it must be at least 1.
uint32_t SpansThePageHeapCanGive(uint32_t pages) {
    uint32_t spans = 0;
    for (uint32_t length = pages; length <= KWBUF_MAX_SPAN_PAGES; ++length) {
        spans += FreeSpansOfLength(length) * (length / pages);
    }
    return spans;
}

namespace {

// HugePages_Free of /proc/meminfo, or -1 when the line is not there.
long FreeHugepages() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        if (line.rfind("HugePages_Free:", 0) == 0) {
            return std::stol(line.substr(sizeof("HugePages_Free:") - 1));
        }
    }
    return -1;
}

}  // namespace

ChildResult RunChild(const std::string& test, bool private_run,
                     const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> strings = {"/proc/self/exe",
                                        "--gtest_filter=KwbufChild.DISABLED_" + test,
                                        "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv;
    for (std::string& s : strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env) {
        env_strings.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        envp.push_back(*e);
    }
    // Pointers are taken only once env_strings is complete, since a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (std::string& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    int pipe_fds[2];
    // Close-on-exec drops the child's own pipe ends at execve. The copies made by dup2 do not
    // inherit the flag and stay open as its output and error.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return {-1, "pipe failed"};
    }
    const long free_before = FreeHugepages();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        dup2(pipe_fds[1], STDERR_FILENO);
        // The mounts are made private before the tmpfs goes on, or a shared root would pass it on
        // to the host. Exit code 126 means this setup failed, 127 that execve did.
        if (private_run && (unshare(CLONE_NEWNS) != 0 ||
                            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                            mount("kwbuf-run", "/var/run", "tmpfs", 0, "mode=0755") != 0)) {
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // While the parent holds a write end, read would never report the end of the output.
    close(pipe_fds[1]);
    ChildResult result{-1, ""};
    char chunk[4096];
    ssize_t n;
    // The pipe is drained before waitpid, because a child blocked on a full pipe would never exit.
    while ((n = read(pipe_fds[0], chunk, sizeof(chunk))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            result.output.append(chunk, static_cast<size_t>(n));
        }
    }
    close(pipe_fds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    // A child's mount namespace is torn down after it has been reaped, and with it the last
    // reference to its hugepage files: their pages come back a little later. The next child
    // would find them still taken, so wait until they are back, or until the count has not
    // risen for half a second (a child may leave files behind on purpose; others may hold some).
    long last = FreeHugepages();
    // The loop step adds 10 right after a reset, so a rise allows 49 more rounds. Without the
    // meminfo line both counts are -1 and nothing is waited for.
    for (int still_ms = 0; private_run && last < free_before && still_ms < 500; still_ms += 10) {
        usleep(10000);
        const long now = FreeHugepages();
        if (now > last) {
            still_ms = 0;
        }
        last = now;
    }
    return result;
}

std::string MakeHugepageDir(const char* name) {
    const std::string dir = std::string("/dev/hugepages/") + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    return dir;
}

int CountFiles(const std::string& dir) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++count;
    }
    return count;
}

bool MappedIn(uint64_t start, uint64_t end) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        uint64_t from = 0;
        uint64_t to = 0;
        char dash = 0;
        std::istringstream fields(line);
        fields >> std::hex >> from >> dash >> to;
        // Both ranges are half-open, so a mapping that ends exactly at `start` does not overlap.
        if (from < end && to > start) {
            return true;
        }
    }
    return false;
}

std::string EnterPrivateRun() {
    if (unshare(CLONE_NEWNS) != 0) {
        return std::string("no mount namespace of its own: ") + strerror(errno);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("zazur-private-run", "/var/run", "tmpfs", 0, "mode=0755") != 0) {
        return std::string("no private /var/run: ") + strerror(errno);
    }
    return "";
}

bool StartKwbufOnPrivateRun() {
    // Area paths hold 31 bytes.
    constexpr const char kAreaDir[] = "/var/run/kwbuf";
    static const kwbuf_platform made_up{GiantPageSize, GiantPhys, kwbuf_calloc};
    kwbuf_set_platform(&made_up);
    // The platform has to be set before this start. mkdir also fails on an existing directory, so
    // a second call on the same /var/run returns false.
    if (mkdir(kAreaDir, 0700) != 0 || zazur_kwbuf_init(kGiB, kAreaDir) != 0) {
        fprintf(stderr, "kwbuf did not start in %s\n", kAreaDir);
        return false;
    }
    return true;
}

}  // namespace zumet::vorn::tcpstack::kwbuf_test
