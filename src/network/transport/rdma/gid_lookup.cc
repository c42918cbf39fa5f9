// The GID lookup over sysfs: which device, port and GID index carry a local address; see
// rdma_device.h.
//
// A device's tree (below the verbs table's sysfs root):
//   <dev>/ports/<p>/gids/<i>              the GID as text ("fe80:0000:...", eight groups)
//   <dev>/ports/<p>/gid_attrs/types/<i>   its type ("IB/RoCE v1", "RoCE v2")
// Ports count from 1, GID indexes from 0; the number of each is the number of directory entries.
// Paths are built into 128 bytes and refused when longer, so a long device name can never turn
// into another file's name by truncation.
#include <arpa/inet.h>
#include <dirent.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "network/transport/context.h"
#include "network/transport/net_log.h"
#include "network/transport/rdma/rdma_device.h"
#include "network/transport/rdma/verbs/verbs_ops.h"

namespace zumet::vorn::network {

namespace {

// Formats a path into `path` (QX_RDMA_SYSFS_PATH_MAX bytes): false when it does not fit.
bool BuildPath(char* path, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool BuildPath(char* path, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(path, QX_RDMA_SYSFS_PATH_MAX, fmt, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= QX_RDMA_SYSFS_PATH_MAX) {
        QX_LOG(QX_LOG_ERROR, "sysfs path too long (%d bytes).\n", n);
        return false;
    }
    return true;
}

// Entries of directory `path` other than "." and ".."; 0 when it cannot be read.
int CountEntries(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return 0;
    }
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

// The first line of file `path` into `line` (QX_RDMA_SYSFS_LINE_MAX bytes) without its trailing
// newline: false for a missing file or an empty read.
bool ReadLine(const char* path, char* line) {
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    const bool read = std::fgets(line, QX_RDMA_SYSFS_LINE_MAX, file) != nullptr;
    std::fclose(file);
    if (!read || line[0] == '\0') {
        return false;
    }
    const size_t len = std::strlen(line);
    if (line[len - 1] == '\n') {
        line[len - 1] = '\0';
    }
    return true;
}

// An IPv4-mapped GID (::ffff:a.b.c.d) in the device record's form: a.b.c.d, then 12 zero bytes.
void ToRecordForm(uint8_t* gid) {
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(gid, kMappedPrefix, sizeof(kMappedPrefix)) == 0) {
        std::memmove(gid, gid + 12, 4);
        std::memset(gid + 4, 0, 12);
    }
}

bool IsRoceV2(const char* root, const char* name, int port, int index) {
    char path[QX_RDMA_SYSFS_PATH_MAX];
    char type[QX_RDMA_SYSFS_LINE_MAX];
    return BuildPath(path, "%s/%s/%s/%d/%s/%d", root, name, "ports", port, "gid_attrs/types",
                     index) &&
           ReadLine(path, type) && std::strcmp(type, QX_RDMA_GID_TYPE_ROCE_V2) == 0;
}

}  // namespace

int get_gid(const char* name, int port, int index, uint8_t* gid) {
    char path[QX_RDMA_SYSFS_PATH_MAX];
    char line[QX_RDMA_SYSFS_LINE_MAX];
    if (!BuildPath(path, "%s/%s/%s/%d/%s/%d", qx_verbs()->sysfs_root, name, "ports", port, "gids",
                   index) ||
        !ReadLine(path, line)) {
        return -1;
    }
    return inet_pton(AF_INET6, line, gid) == 1 ? 0 : -1;
}

int get_gid_idx_by_ip_addr(const char* name, uint32_t* port, uint32_t* gid_idx,
                           const uint8_t* addr) {
    const char* root = qx_verbs()->sysfs_root;
    char path[QX_RDMA_SYSFS_PATH_MAX];
    if (!BuildPath(path, "%s/%s/%s", root, name, "ports")) {
        return -1;
    }
    const int ports = CountEntries(path);
    for (int p = 1; p <= ports; ++p) {
        if (!BuildPath(path, "%s/%s/%s/%d/%s", root, name, "ports", p, "gids")) {
            return -1;
        }
        const int gids = CountEntries(path);
        for (int i = 0; i < gids; ++i) {
            uint8_t gid[QX_RDMA_GID_LEN];
            if (get_gid(name, p, i, gid) != 0) {
                continue;
            }
            ToRecordForm(gid);
            if (std::memcmp(gid, addr, QX_RDMA_GID_LEN) == 0 && IsRoceV2(root, name, p, i)) {
                *port = static_cast<uint32_t>(p);
                *gid_idx = static_cast<uint32_t>(i);
                return 0;
            }
        }
    }
    return -1;
}

int get_ib_device_by_ip_addr(char* name, uint32_t* port, uint32_t* gid_idx, const uint8_t* addr) {
    const VerbsOps* verbs = qx_verbs();
    int count = 0;
    ibv_device** list = verbs->get_device_list(&count);
    if (list == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to get IB devices list, errno.\n");
        return -1;
    }
    int rc = -1;
    for (int i = 0; i < count && rc != 0; ++i) {
        const char* found = verbs->get_device_name(list[i]);
        if (found == nullptr || get_gid_idx_by_ip_addr(found, port, gid_idx, addr) != 0) {
            continue;
        }
        const size_t len = std::strlen(found);
        if (len >= QX_DEV_NAME_LEN) {
            QX_LOG(QX_LOG_ERROR, "IB device name %s is longer than %d bytes.\n", found,
                   static_cast<int>(QX_DEV_NAME_LEN - 1));
            continue;
        }
        std::memcpy(name, found, len);
        rc = 0;
    }
    verbs->free_device_list(list);
    return rc;
}

}  // namespace zumet::vorn::network
