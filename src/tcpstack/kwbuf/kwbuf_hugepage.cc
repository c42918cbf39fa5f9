// The mapping step of kwbuf_init. Every failure releases what the step made (mappings, files, the
// layout lock) before it returns, so that a failed start leaves no hugepage behind.
#include "tcpstack/kwbuf/kwbuf_hugepage.h"

#include <fcntl.h>
#include <numa.h>
#include <numaif.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tcpstack/kwbuf/kwbuf.h"
#include "tcpstack/kwbuf/kwbuf_platform.h"

namespace zumet::vorn::tcpstack {

kwbuf_hp_conf g_hp_conf;

namespace {

constexpr const char* kLayoutDir = "/var/run/dpdk";
constexpr const char* kNumaNodePath = "/sys/class/net/eth1/device/numa_node";
// "kwbuf_N" numbers tried for one area before giving up.
constexpr int kFileNumbersPerArea = 4096;
// Times the layout lock is retried when the file is replaced under it.
constexpr int kLockAttempts = 8;

// Start-up state of the mapping step; written by the thread in kwbuf_init, read by the exit
// handler.
struct MapState {
    uint64_t total = 0;
    bool primary = false;
    bool files_present = false;  // the primary's hugepage files still exist
    int lock_fd = -1;            // flock'ed layout file while this process is the primary
    pid_t owner = 0;             // the primary's pid: forked children leave its files alone
    bool exit_handler = false;
};
MapState g_map;

int16_t ReadNumaNode() {
    FILE* file = fopen(kNumaNodePath, "re");
    if (file == nullptr) {
        return -1;
    }
    char text[4] = {};
    const bool read = fgets(text, sizeof(text), file) != nullptr;
    fclose(file);
    return read ? static_cast<int16_t>(atoi(text)) : -1;
}

bool WriteAll(int fd, const void* data, size_t length) {
    const auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t length) {
    auto* bytes = static_cast<char*>(data);
    while (length > 0) {
        const ssize_t n = read(fd, bytes, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENODATA;  // the file ends early
            }
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The calling thread's memory policy, saved while the areas are faulted in on the card's node.
struct SavedPolicy {
    int mode = 0;
    bitmask* nodes = nullptr;
    bool saved = false;
};

SavedPolicy PreferNode(int node) {
    SavedPolicy policy;
    if (numa_available() < 0) {
        return policy;
    }
    policy.nodes = numa_allocate_nodemask();
    policy.saved =
        policy.nodes != nullptr &&
        get_mempolicy(&policy.mode, policy.nodes->maskp, policy.nodes->size + 1, nullptr, 0) == 0;
    numa_set_preferred(node);
    return policy;
}

void RestorePolicy(SavedPolicy* policy) {
    if (numa_available() < 0) {
        return;
    }
    if (!policy->saved ||
        set_mempolicy(policy->mode, policy->nodes->maskp, policy->nodes->size + 1) != 0) {
        numa_set_localalloc();
    }
    if (policy->nodes != nullptr) {
        numa_bitmask_free(policy->nodes);
    }
}

// Takes the flock that makes this process the primary. The file may be replaced (renamed over)
// by the primary that held it while we waited: then the lock is taken on the new file.
int TakeLayoutLock() {
    if (mkdir(kLayoutDir, 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "failed to create %s, err:%s\n", kLayoutDir, strerror(errno));
        return -1;
    }
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        const int fd = open(KWBUF_LAYOUT_PATH, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            fprintf(stderr, "failed to create kwbuf config, err:%s\n", strerror(errno));
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close(fd);
            if (error == EWOULDBLOCK) {
                fprintf(stderr, "kwbuf: %s is held by another primary process\n",
                        KWBUF_LAYOUT_PATH);
            } else {
                fprintf(stderr, "failed to lock %s, err:%s\n", KWBUF_LAYOUT_PATH, strerror(error));
            }
            return -1;
        }
        struct stat held {};
        struct stat named {};
        if (fstat(fd, &held) == 0 && lstat(KWBUF_LAYOUT_PATH, &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            g_map.lock_fd = fd;
            return 0;
        }
        close(fd);
    }
    fprintf(stderr, "kwbuf: %s keeps being replaced\n", KWBUF_LAYOUT_PATH);
    return -1;
}

// Writes the layout under a temporary name, locks it and renames it over the locked file, so
// that readers never see a partial layout and the lock moves with the name.
int WriteLayout() {
    char temporary[64];
    snprintf(temporary, sizeof(temporary), "%s.%d", KWBUF_LAYOUT_PATH, getpid());
    unlink(temporary);  // left by an earlier process of the same pid
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "failed to create kwbuf config, err:%s\n", strerror(errno));
        return -1;
    }
    kwbuf_hp_conf header = g_hp_conf;
    header.hp = nullptr;
    const char* failure = nullptr;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        failure = "failed to create kwbuf config, err:%s\n";
    } else if (!WriteAll(fd, &header, sizeof(header))) {
        failure = "failed to write kwbuf hdr, err:%s\n";
    } else if (!WriteAll(fd, g_hp_conf.hp, sizeof(kwbuf_hugepage) * g_hp_conf.count)) {
        failure = "failed to write kwbuf data, err:%s\n";
    } else if (rename(temporary, KWBUF_LAYOUT_PATH) != 0) {
        failure = "failed to create kwbuf config, err:%s\n";
    }
    if (failure != nullptr) {
        fprintf(stderr, failure, strerror(errno));
        close(fd);
        unlink(temporary);
        return -1;
    }
    close(g_map.lock_fd);
    g_map.lock_fd = fd;
    return 0;
}

// Creates the next free "<dir>/kwbuf_<n>" from *number on, into `path`. The descriptor, or -1
// with `path` cleared.
int CreateAreaFile(const char* dir, int* number, char* path) {
    for (int tries = 0; tries < kFileNumbersPerArea; ++tries, ++*number) {
        const int length = snprintf(path, KWBUF_PATH_BYTES, "%s/kwbuf_%d", dir, *number);
        if (length < 0 || length >= KWBUF_PATH_BYTES) {
            fprintf(stderr, "kwbuf: hugepage file %s/kwbuf_%d needs more than %d bytes\n", dir,
                    *number, KWBUF_PATH_BYTES - 1);
            break;
        }
        const int fd = open(path, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ++*number;
            return fd;
        }
        if (errno != EEXIST) {
            fprintf(stderr, "failed to open kwbuf:%s, err:%s\n", path, strerror(errno));
            break;
        }
    }
    path[0] = '\0';
    return -1;
}

void* MapArea(int fd, uint64_t hint, int extra_flags) {
    return mmap(reinterpret_cast<void*>(hint), g_hp_conf.size, PROT_READ | PROT_WRITE,
                MAP_SHARED | extra_flags, fd, 0);
}

void UnlinkAreaFiles() {
    for (int i = 0; i < g_hp_conf.count; ++i) {
        if (g_hp_conf.hp[i].path[0] != '\0') {
            unlink(g_hp_conf.hp[i].path);
        }
    }
    g_map.files_present = false;
}

// Releases whatever the mapping step made so far.
void ReleaseAll() {
    for (int i = 0; i < g_hp_conf.count && g_hp_conf.hp != nullptr; ++i) {
        kwbuf_hugepage& area = g_hp_conf.hp[i];
        for (uint64_t* mapping : {&area.tmp_virt, &area.virt}) {
            if (*mapping != 0) {
                munmap(reinterpret_cast<void*>(*mapping), g_hp_conf.size);
                *mapping = 0;
            }
        }
    }
    if (g_map.primary && g_map.files_present) {
        UnlinkAreaFiles();
    }
    if (g_map.lock_fd >= 0) {
        unlink(KWBUF_LAYOUT_PATH);
        close(g_map.lock_fd);
        g_map.lock_fd = -1;
    }
    free(g_hp_conf.hp);
    g_hp_conf = kwbuf_hp_conf{};
    g_map.total = 0;
    g_map.primary = false;
}

void RemoveFilesAtExit() {
    if (getpid() != g_map.owner) {
        return;
    }
    if (g_map.files_present) {
        UnlinkAreaFiles();
    }
    if (g_map.lock_fd >= 0) {
        unlink(KWBUF_LAYOUT_PATH);
    }
}

// Creates every area file and faults it in through a temporary mapping at the first window, on
// the card's NUMA node, noting its physical address and (in `inodes`) the file's inode.
int FaultInAreas(const char* dir, std::vector<ino_t>* inodes) {
    const kwbuf_platform& platform = kwbuf_get_platform();
    SavedPolicy policy = PreferNode(g_hp_conf.node);
    int number = 0;
    int result = 0;
    for (uint16_t i = 0; i < g_hp_conf.count && result == 0; ++i) {
        kwbuf_hugepage& record = g_hp_conf.hp[i];
        const int fd = CreateAreaFile(dir, &number, record.path);
        if (fd < 0) {
            result = -1;
            break;
        }
        // Sized before it is mapped: hugetlbfs would grow the file on its own, other shared
        // memory (tests that present tmpfs as hugepages) would fault beyond its end.
        struct stat st {};
        void* mapping =
            ftruncate(fd, static_cast<off_t>(g_hp_conf.size)) == 0 && fstat(fd, &st) == 0
                ? MapArea(fd, KWBUF_FIRST_WINDOW + i * g_hp_conf.size, MAP_POPULATE)
                : MAP_FAILED;
        close(fd);
        if (mapping == MAP_FAILED) {
            fprintf(stderr, "failed to map kwbuf:%s, err:%s\n", record.path, strerror(errno));
            result = -1;
            break;
        }
        record.tmp_virt = reinterpret_cast<uint64_t>(mapping);
        record.phys = platform.virt_to_phys(mapping);
        (*inodes)[i] = st.st_ino;
        if (record.phys == UINT64_MAX) {
            fprintf(stderr, "kwbuf: no physical address for kwbuf:%s\n", record.path);
            result = -1;
        }
    }
    RestorePolicy(&policy);
    return result;
}

// Sorts the areas by physical address and maps area i at second window + i * area size (never
// over another mapping), each file opened by name again and known by its inode; then drops the
// temporary mappings.
int PlaceAreasInOrder(const std::vector<ino_t>& inodes) {
    const uint16_t count = g_hp_conf.count;
    const uint64_t area = g_hp_conf.size;
    std::vector<uint16_t> order(count);
    for (uint16_t i = 0; i < count; ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(),
              [](uint16_t a, uint16_t b) { return g_hp_conf.hp[a].phys < g_hp_conf.hp[b].phys; });
    std::vector<kwbuf_hugepage> sorted(count);
    std::vector<ino_t> sorted_inodes(count);
    for (uint16_t i = 0; i < count; ++i) {
        sorted[i] = g_hp_conf.hp[order[i]];
        sorted_inodes[i] = inodes[order[i]];
    }
    std::copy(sorted.begin(), sorted.end(), g_hp_conf.hp);

    const uint64_t second_window = KWBUF_FIRST_WINDOW + g_map.total;
    for (uint16_t i = 0; i < count; ++i) {
        kwbuf_hugepage& record = g_hp_conf.hp[i];
        record.index = i;
        const int fd = open(record.path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_ino != sorted_inodes[i]) {
            fprintf(stderr, "failed to open kwbuf:%s, err:%s\n", record.path,
                    fd < 0 ? strerror(errno) : "replaced");
            if (fd >= 0) {
                close(fd);
            }
            return -1;
        }
        const uint64_t want = second_window + i * area;
        void* mapping = MapArea(fd, want, MAP_POPULATE | MAP_FIXED_NOREPLACE);
        close(fd);
        if (mapping == MAP_FAILED) {
            fprintf(stderr, "failed to map kwbuf:%s, err:%s\n", record.path, strerror(errno));
            return -1;
        }
        record.virt = reinterpret_cast<uint64_t>(mapping);
        if (record.virt != want) {
            fprintf(stderr, "failed to map kwbuf:%s at 0x%lx\n", record.path,
                    static_cast<unsigned long>(want));
            return -1;
        }
    }
    for (uint16_t i = 0; i < count; ++i) {
        munmap(reinterpret_cast<void*>(g_hp_conf.hp[i].tmp_virt), area);
        g_hp_conf.hp[i].tmp_virt = 0;
    }
    return 0;
}

// Primary: lock, create and fault in the areas, place them in physical order, write the layout.
int MapPrimary(const char* dir, bool shared) {
    int probe = 0;
    if (kwbuf_get_platform().virt_to_phys(&probe) == UINT64_MAX) {
        fprintf(stderr, "kwbuf: physical addresses are unreadable (/proc/self/pagemap)\n");
        return -1;
    }
    if (TakeLayoutLock() != 0) {
        return -1;
    }
    g_map.primary = true;
    g_map.files_present = true;
    std::vector<ino_t> inodes(g_hp_conf.count);
    if (FaultInAreas(dir, &inodes) != 0 || PlaceAreasInOrder(inodes) != 0 || WriteLayout() != 0) {
        return -1;
    }
    if (!shared) {
        UnlinkAreaFiles();
    }
    return 0;
}

// Secondary: the layout must describe exactly the areas this process computed (count and size),
// in table order at their final addresses, each file of exactly one area.
int MapSecondary() {
    const int fd = open(KWBUF_LAYOUT_PATH, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "failed to open zconf:%s, err:%s\n", KWBUF_LAYOUT_PATH, strerror(errno));
        return -1;
    }
    kwbuf_hp_conf header{};
    if (!ReadAll(fd, &header, sizeof(header))) {
        fprintf(stderr, "failed to read zconf:%s, err:%s\n", KWBUF_LAYOUT_PATH, strerror(errno));
        close(fd);
        return -1;
    }
    if (header.count != g_hp_conf.count || header.size != g_hp_conf.size) {
        fprintf(stderr,
                "kwbuf layout %s holds %u areas of %lu bytes, this process expects %u of %lu\n",
                KWBUF_LAYOUT_PATH, header.count, static_cast<unsigned long>(header.size),
                g_hp_conf.count, static_cast<unsigned long>(g_hp_conf.size));
        close(fd);
        return -1;
    }
    const bool read = ReadAll(fd, g_hp_conf.hp, sizeof(kwbuf_hugepage) * g_hp_conf.count);
    close(fd);
    if (!read) {
        fprintf(stderr, "failed to read zconf:%s data, err:%s\n", KWBUF_LAYOUT_PATH,
                strerror(errno));
        return -1;
    }
    const uint64_t second_window = KWBUF_FIRST_WINDOW + g_map.total;
    // Final addresses are kept aside and entered only once mapped, so that a failure unmaps only
    // what this process mapped.
    std::vector<uint64_t> wanted(g_hp_conf.count);
    for (uint16_t i = 0; i < g_hp_conf.count; ++i) {
        wanted[i] = g_hp_conf.hp[i].virt;
        g_hp_conf.hp[i].virt = 0;
        g_hp_conf.hp[i].tmp_virt = 0;
    }
    for (uint16_t i = 0; i < g_hp_conf.count; ++i) {
        const kwbuf_hugepage& record = g_hp_conf.hp[i];
        if (record.index != i || wanted[i] != second_window + i * g_hp_conf.size ||
            memchr(record.path, '\0', sizeof(record.path)) == nullptr || record.path[0] == '\0') {
            fprintf(stderr, "kwbuf layout %s: record %u is not area %u of this window\n",
                    KWBUF_LAYOUT_PATH, i, i);
            return -1;
        }
    }
    for (uint16_t i = 0; i < g_hp_conf.count; ++i) {
        kwbuf_hugepage& record = g_hp_conf.hp[i];
        const int area_fd = open(record.path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (area_fd < 0) {
            fprintf(stderr, "failed to open kwbuf:%s, err:%s\n", record.path, strerror(errno));
            return -1;
        }
        struct stat st {};
        if (fstat(area_fd, &st) != 0) {
            fprintf(stderr, "failed to get kwbuf:%s size, err:%s\n", record.path, strerror(errno));
            close(area_fd);
            return -1;
        }
        if (static_cast<uint64_t>(st.st_size) != g_hp_conf.size) {
            fprintf(stderr, "kwbuf:%s holds %ld bytes, not one area\n", record.path,
                    static_cast<long>(st.st_size));
            close(area_fd);
            return -1;
        }
        void* mapping = MapArea(area_fd, wanted[i], MAP_POPULATE | MAP_FIXED_NOREPLACE);
        close(area_fd);
        if (mapping == MAP_FAILED) {
            fprintf(stderr, "failed to map kwbuf:%s, err:%s\n", record.path, strerror(errno));
            return -1;
        }
        record.virt = reinterpret_cast<uint64_t>(mapping);
        if (record.virt != wanted[i]) {
            fprintf(stderr, "failed to map kwbuf:%s at 0x%lx\n", record.path,
                    static_cast<unsigned long>(wanted[i]));
            return -1;
        }
    }
    return 0;
}

}  // namespace

int kwbuf_hugepage_map(uint32_t mode, uint64_t total, const char* dir) {
    if (dir == nullptr) {
        dir = KWBUF_DEFAULT_HUGEPAGE_DIR;
    }
    const kwbuf_platform& platform = kwbuf_get_platform();
    const uint64_t area = platform.hugepage_size(dir);
    if (area == 0) {
        fprintf(stderr, "kwbuf: %s is not a hugetlbfs mount\n", dir);
        return -1;
    }
    if ((area & (area - 1)) != 0 || area < KWBUF_PAGE_SIZE || KWBUF_TOTAL_UNIT % area != 0 ||
        total / area > UINT16_MAX) {
        fprintf(stderr, "kwbuf: hugepages of %lu bytes cannot hold %lu bytes in areas\n",
                static_cast<unsigned long>(area), static_cast<unsigned long>(total));
        return -1;
    }
    g_hp_conf = kwbuf_hp_conf{};
    g_hp_conf.size = area;
    g_hp_conf.count = static_cast<uint16_t>(total / area);
    g_hp_conf.node = ReadNumaNode();
    g_hp_conf.hp =
        static_cast<kwbuf_hugepage*>(platform.zalloc(sizeof(kwbuf_hugepage) * g_hp_conf.count));
    if (g_hp_conf.hp == nullptr) {
        fprintf(stderr, "kwbuf: no memory for %u area records\n", g_hp_conf.count);
        g_hp_conf = kwbuf_hp_conf{};
        return -1;
    }
    g_map.total = total;
    const int result = (mode & KWBUF_MODE_SECONDARY) != 0
                           ? MapSecondary()
                           : MapPrimary(dir, (mode & KWBUF_MODE_SHARED) != 0);
    if (result != 0) {
        ReleaseAll();
        return -1;
    }
    if (g_map.primary) {
        g_map.owner = getpid();
        if (!g_map.exit_handler) {
            g_map.exit_handler = atexit(RemoveFilesAtExit) == 0;
        }
    }
    return 0;
}

void kwbuf_hugepage_unmap() {
    ReleaseAll();
}

uint64_t kwbuf_window_start() {
    return KWBUF_FIRST_WINDOW + g_map.total;
}
uint64_t kwbuf_window_end() {
    return KWBUF_FIRST_WINDOW + 2 * g_map.total;
}

}  // namespace zumet::vorn::tcpstack
