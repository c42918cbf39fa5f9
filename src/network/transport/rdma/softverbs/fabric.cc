// The fabric directory; see fabric.h.
#include "network/transport/rdma/softverbs/fabric.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

namespace zumet::vorn::network::softverbs {

namespace {

// Keeps a directory as the state that several processes share, and reads and writes it through
// small text files. CreateFabric lays out the device list, GID files and state directories;
// Fabric::Open needs all of that in place and turns the list into SoftDevice objects. After that
// the files carry what changes: AllocateQpn claims a QP number by creating an entry with its
// socket's name, SocketOfQp finds that socket from any process, and ReleaseQpn removes the entry.
// GIDs are read from their files on each lookup, so a WriteGid reaches other processes without a
// new Open.
constexpr uint32_t kFirstQpn = 0x40;  // lower numbers are the special QPs of a real card
// The largest 24-bit number, 16777215; the counter goes back to kFirstQpn after it.
constexpr uint32_t kMaxQpn = 0xFFFFFF;
constexpr int kQpnTries = 4096;  // live entries skipped before the device counts as full
constexpr size_t kMaxSmallFile = 4096;

// Names become parts of paths, so neither '/' nor '.' is let through and a name cannot lead out of
// the directory. The length bound leaves room for the terminator in ibv_device::name.
bool ValidName(const std::string& name) {
    if (name.empty() || name.size() >= IBV_SYSFS_NAME_MAX) {
        return false;
    }
    for (char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A socket name of a qp entry: "<pid>.<n>", digits and one dot.
bool ValidSocketName(const std::string& name) {
    if (name.empty() || name.size() > 32) {
        return false;
    }
    int dots = 0;
    for (char c : name) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    // Exactly one dot and no slash: "12.3" passes, while "..", "1.2.3" and "a/b" fail. That keeps
    // the path SocketOfQp builds inside the device's directory.
    return dots == 1;
}

// 0 or an errno value: `path` is a directory owned by us and writable by no one else.
int CheckOwnedDir(const std::string& path) {
    struct stat st;
    // lstat does not follow a link at the end of the path, so a symlink to a directory fails below
    // with ENOTDIR.
    if (lstat(path.c_str(), &st) != 0) {
        return errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        return ENOTDIR;
    }
    // Mode 0755 passes, 0775 gives EPERM: others may read, but not write.
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return EPERM;
    }
    return 0;
}

int MakeDir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0) {
        return 0;
    }
    // Making the directory first and looking at it only on EEXIST leaves no gap between a check
    // and the creation. One that exists must pass the same ownership test; a missing parent is
    // reported as ENOENT.
    return errno == EEXIST ? CheckOwnedDir(path) : errno;
}

// Makes every missing directory of `relative` below the existing directory `base`.
int MakeDirs(const std::string& base, const std::string& relative) {
    std::string path = base;
    std::stringstream parts(relative);
    std::string part;
    while (std::getline(parts, part, '/')) {
        // "sys/class" makes base/sys, then base/sys/class. Each level goes through MakeDir, so
        // levels that already exist are checked too.
        path += "/" + part;
        if (int error = MakeDir(path); error != 0) {
            return error;
        }
    }
    return 0;
}

int WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from `done`. A call
        // interrupted before it wrote anything is repeated.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Replaces `path` by a file holding `text` (0600), through a rename so that readers see the
// old or the new content.
int WriteFileAtomic(const std::string& path, const std::string& text) {
    // The pid keeps processes apart and the string's address keeps apart threads writing different
    // strings. The temporary file lies beside its target, since rename works only within one
    // filesystem.
    const std::string temp = path + ".tmp." + std::to_string(getpid()) + "." +
                             std::to_string(reinterpret_cast<uintptr_t>(&text));
    // O_EXCL turns a name clash into an error instead of two writers sharing a file. That error
    // returns before the unlink below, so the other writer's file stays.
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno;
    }
    int error = WriteAll(fd, text);
    // A failed close can mean lost data, so it stops the rename as a failed write does; the first
    // error is the one reported.
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlink(temp.c_str());
    }
    return error;
}

// Reads a file of at most kMaxSmallFile bytes. 0 or an errno value.
int ReadSmallFile(const std::string& path, std::string* text) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symlink.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    char buffer[kMaxSmallFile];
    size_t used = 0;
    int error = 0;
    while (used < sizeof(buffer)) {
        const ssize_t n = read(fd, buffer + used, sizeof(buffer) - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        used += static_cast<size_t>(n);
    }
    close(fd);
    // A full buffer cannot show whether more text follows, so it counts as too big: 4095 bytes are
    // accepted, 4096 give EFBIG.
    if (error == 0 && used == sizeof(buffer)) {
        error = EFBIG;
    }
    text->assign(buffer, used);
    return error;
}

bool ParseLimit(const std::string& value, uint64_t max, uint64_t* out) {
    // 20 digits are the length of 2^64 - 1, the largest value. A larger number of 20 digits is
    // caught by errno after strtoull.
    if (value.empty() || value.size() > 20) {
        return false;
    }
    // Digits are checked first because strtoull itself would accept leading spaces, a sign or
    // trailing text. On failure *out keeps its old value.
    for (char c : value) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    errno = 0;
    const unsigned long long parsed = std::strtoull(value.c_str(), nullptr, 10);
    if (errno != 0 || parsed > max) {
        return false;
    }
    *out = parsed;
    return true;
}

bool SetLimit(DeviceLimits* limits, const std::string& key, const std::string& value) {
    struct IntLimit {
        const char* key;
        int DeviceLimits::*field;
    };
    // Maps each key to the int field it sets. A new int limit needs an entry here and one in
    // LimitsText, or it is lost between CreateFabric and Open.
    static const IntLimit kIntLimits[] = {
        {"max_qp", &DeviceLimits::max_qp},
        {"max_qp_wr", &DeviceLimits::max_qp_wr},
        {"max_sge", &DeviceLimits::max_sge},
        {"max_cq", &DeviceLimits::max_cq},
        {"max_cqe", &DeviceLimits::max_cqe},
        {"max_mr", &DeviceLimits::max_mr},
        {"max_pd", &DeviceLimits::max_pd},
        {"max_qp_rd_atom", &DeviceLimits::max_qp_rd_atom},
        {"max_qp_init_rd_atom", &DeviceLimits::max_qp_init_rd_atom},
        {"max_srq", &DeviceLimits::max_srq},
        {"max_srq_wr", &DeviceLimits::max_srq_wr},
        {"max_srq_sge", &DeviceLimits::max_srq_sge},
        {"xrc", &DeviceLimits::xrc},
    };
    uint64_t parsed = 0;
    // Handled apart from the table because it is 64 bits wide; the others are capped at INT_MAX so
    // that the cast to int keeps the value.
    if (key == "max_mr_size") {
        if (!ParseLimit(value, ~0ull, &parsed)) {
            return false;
        }
        limits->max_mr_size = parsed;
        return true;
    }
    for (const IntLimit& limit : kIntLimits) {
        if (key == limit.key) {
            if (!ParseLimit(value, INT_MAX, &parsed)) {
                return false;
            }
            limits->*limit.field = static_cast<int>(parsed);
            return true;
        }
    }
    // An unknown key is an error, so a misspelt limit makes the whole device line bad instead of
    // leaving the default in force.
    return false;
}

// Writes every limit, defaults included, in the form SetLimit reads back. A key written here but
// unknown there would make Open refuse the list.
std::string LimitsText(const DeviceLimits& limits) {
    std::ostringstream text;
    text << "max_qp=" << limits.max_qp << " max_qp_wr=" << limits.max_qp_wr
         << " max_sge=" << limits.max_sge << " max_cq=" << limits.max_cq
         << " max_cqe=" << limits.max_cqe << " max_mr=" << limits.max_mr
         << " max_pd=" << limits.max_pd << " max_qp_rd_atom=" << limits.max_qp_rd_atom
         << " max_qp_init_rd_atom=" << limits.max_qp_init_rd_atom << " max_srq=" << limits.max_srq
         << " max_srq_wr=" << limits.max_srq_wr << " max_srq_sge=" << limits.max_srq_sge
         << " xrc=" << limits.xrc << " max_mr_size=" << limits.max_mr_size;
    return text.str();
}

// The device's GID table as a RoCE card fills it: link-local GIDs from the name, then the
// IPv4-mapped address; v1 and v2 of each.
void DefaultGids(const std::string& name, in_addr ipv4, ibv_gid* gids) {
    uint64_t hash = 1469598103934665603ull;  // FNV-1a of the name: a stable interface id
    for (char c : name) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    ibv_gid link_local{};
    // The fe80 prefix marks the GID as link-local; the hash of the name fills the lower eight
    // bytes, so the same name gives the same GID each time.
    link_local.raw[0] = 0xfe;
    link_local.raw[1] = 0x80;
    std::memcpy(link_local.raw + 8, &hash, 8);
    ibv_gid mapped{};
    mapped.raw[10] = 0xff;
    mapped.raw[11] = 0xff;
    std::memcpy(mapped.raw + 12, &ipv4, 4);
    gids[0] = link_local;
    gids[1] = link_local;
    gids[2] = mapped;
    gids[3] = mapped;
}

const char* GidType(int index) {
    // Must match the order in DefaultGids, where both entries of a pair hold the same GID: even
    // indexes are v1 and odd ones v2, which makes kIpv4GidIndex (3) the v2 entry of the address.
    return index % 2 == 0 ? "IB/RoCE v1" : "RoCE v2";
}

// Run on an existing tree it puts the default GIDs back, but leaves the QP counter and the QP
// entries alone.
int WriteDeviceTree(const std::string& dir, const DeviceSpec& spec, in_addr ipv4) {
    const std::string port = "sys/class/infiniband/" + spec.name + "/ports/1";
    for (const char* sub : {"/gids", "/gid_attrs/types"}) {
        if (int error = MakeDirs(dir, port + sub); error != 0) {
            return error;
        }
    }
    ibv_gid gids[kGidTableLen];
    DefaultGids(spec.name, ipv4, gids);
    for (int i = 0; i < kGidTableLen; ++i) {
        const std::string index = std::to_string(i);
        int error = WriteFileAtomic(dir + "/" + port + "/gids/" + index, GidText(gids[i]) + "\n");
        if (error == 0) {
            error = WriteFileAtomic(dir + "/" + port + "/gid_attrs/types/" + index,
                                    std::string(GidType(i)) + "\n");
        }
        if (error != 0) {
            return error;
        }
    }
    // This also makes dev/<name> itself, which Open checks and which holds the counter and the
    // sockets.
    return MakeDirs(dir, "dev/" + spec.name + "/qp");
}

}  // namespace

std::string GidText(const ibv_gid& gid) {
    char text[8 * 5 + 1];  // eight "xxxx:" groups and the terminator
    for (int group = 0; group < 8; ++group) {
        // Each call writes five characters and a terminator that the next group overwrites. The
        // last group starts at 35 and puts its colon at 39, where the line after the loop cuts the
        // text to 39 characters.
        std::snprintf(text + group * 5, 6, "%02x%02x:", gid.raw[2 * group], gid.raw[2 * group + 1]);
    }
    text[39] = '\0';  // the last group's colon
    return text;
}

bool ParseGid(const std::string& text, ibv_gid* gid) {
    in6_addr address;
    // Shortened forms such as "fe80::1" are accepted too, but a trailing newline is not, which is
    // why ReadGid strips it first. *gid changes only on success.
    if (inet_pton(AF_INET6, text.c_str(), &address) != 1) {
        return false;
    }
    std::memcpy(gid->raw, &address, sizeof(gid->raw));
    return true;
}

bool ParseDeviceList(const std::string& text, std::vector<DeviceSpec>* devices, std::string* why) {
    std::stringstream lines(text);
    std::string line;
    std::set<std::string> names;
    while (std::getline(lines, line)) {
        std::stringstream words(line);
        DeviceSpec spec;
        // Blank lines and lines whose first word starts with '#' are skipped.
        if (!(words >> spec.name) || spec.name[0] == '#') {
            continue;
        }
        in_addr ipv4;
        // The order matters: a name is recorded only once it is valid, and insert reports a
        // repeated one as false. Limits the line does not set keep their DeviceLimits defaults.
        bool ok = ValidName(spec.name) && names.insert(spec.name).second && (words >> spec.ipv4) &&
                  inet_pton(AF_INET, spec.ipv4.c_str(), &ipv4) == 1;
        std::string setting;
        while (ok && words >> setting) {
            // "max_qp=8" sets a limit; "max_qp" without '=' and "max_qp=" without digits both make
            // the line bad.
            const size_t equals = setting.find('=');
            ok = equals != std::string::npos &&
                 SetLimit(&spec.limits, setting.substr(0, equals), setting.substr(equals + 1));
        }
        if (!ok) {
            *why = "bad device line \"" + line + "\"";
            return false;
        }
        // Appended line by line, so after a failure the vector still holds the devices of the
        // lines before the bad one.
        devices->push_back(std::move(spec));
    }
    return true;
}

int CreateFabric(const std::string& dir, const std::vector<DeviceSpec>& devices) {
    // Makes only the last directory of the path; its parent must exist.
    if (int error = MakeDir(dir); error != 0) {
        return -error;
    }
    std::string list = "# softverbs fabric: <name> <IPv4> [<limit>=<value> ...]\n";
    std::set<std::string> names;
    for (const DeviceSpec& spec : devices) {
        in_addr ipv4;
        // Checked as the loop goes, so the trees of devices ahead of a bad one are already written
        // when -EINVAL comes back. The device list is not touched in that case.
        if (!ValidName(spec.name) || !names.insert(spec.name).second ||
            inet_pton(AF_INET, spec.ipv4.c_str(), &ipv4) != 1) {
            return -EINVAL;
        }
        if (int error = WriteDeviceTree(dir, spec, ipv4); error != 0) {
            return -error;
        }
        list += spec.name + " " + spec.ipv4 + " " + LimitsText(spec.limits) + "\n";
    }
    // Written after all the trees, so a process that reads the new list finds the directories it
    // names. The helpers return positive errno values, which are negated here; 0 stays 0.
    return -WriteFileAtomic(dir + "/devices", list);
}

std::unique_ptr<Fabric> Fabric::Open(const std::string& dir, std::string* why) {
    // Comes before any file is read, because the contents are relied on only in a directory that
    // others cannot write to.
    if (int error = CheckOwnedDir(dir); error != 0) {
        *why = error == EPERM ? "not owned by this user or writable by others"
                              : std::string(std::strerror(error));
        return nullptr;
    }
    std::string list;
    if (int error = ReadSmallFile(dir + "/devices", &list); error != 0) {
        *why = std::string("device list: ") + std::strerror(error);
        return nullptr;
    }
    std::vector<DeviceSpec> specs;
    if (!ParseDeviceList(list, &specs, why)) {
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<Fabric> fabric(new Fabric());
    fabric->dir_ = dir;
    fabric->sysfs_root_ = dir + "/sys/class/infiniband";
    for (const DeviceSpec& spec : specs) {
        // Each device has its own allocation, so its address holds while the vector grows; device
        // pointers given to callers depend on that.
        auto device = std::make_unique<SoftDevice>();
        device->base = ibv_device{};
        device->base.node_type = IBV_NODE_CA;
        device->base.transport_type = IBV_TRANSPORT_IB;
        std::snprintf(device->base.name, sizeof(device->base.name), "%s", spec.name.c_str());
        std::snprintf(device->base.dev_name, sizeof(device->base.dev_name), "uverbs_%s",
                      spec.name.c_str());
        std::snprintf(device->base.ibdev_path, sizeof(device->base.ibdev_path), "%s/%s",
                      fabric->sysfs_root_.c_str(), spec.name.c_str());
        device->name = spec.name;
        // The result is not looked at because ParseDeviceList has already parsed the same address.
        inet_pton(AF_INET, spec.ipv4.c_str(), &device->ipv4);
        device->limits = spec.limits;
        device->sysfs_port_dir = fabric->sysfs_root_ + "/" + spec.name + "/ports/1";
        device->state_dir = dir + "/dev/" + spec.name;
        if (int error = CheckOwnedDir(device->state_dir); error != 0) {
            *why = "state directory of " + spec.name + ": " + std::strerror(error);
            return nullptr;
        }
        fabric->devices_.push_back(std::move(device));
    }
    return fabric;
}

const SoftDevice* Fabric::FindDevice(const std::string& name) const {
    for (const auto& device : devices_) {
        if (device->name == name) {
            return device.get();
        }
    }
    return nullptr;
}

int Fabric::AllocateQpn(const SoftDevice& device, const std::string& socket_name,
                        uint32_t* qpn) const {
    const std::string counter_path = device.state_dir + "/qpn";
    const int fd = open(counter_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno;
    }
    // Each call opens the file anew, so the lock also holds between threads of one process. It
    // covers reading the counter, claiming an entry and storing the next value.
    if (flock(fd, LOCK_EX) != 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    char text[16] = {};
    const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
    uint64_t next = kFirstQpn;
    // An empty, unreadable or out-of-range counter starts again at kFirstQpn, 64. That costs only
    // extra tries, since entries in use are skipped below.
    if (n > 0 && (!ParseLimit(std::string(text, strnlen(text, sizeof(text))), kMaxQpn, &next) ||
                  next < kFirstQpn)) {
        next = kFirstQpn;
    }
    // What the caller gets when all kQpnTries numbers tried are taken: EEXIST below goes on
    // without changing it.
    int error = ENOSPC;
    for (int tries = 0; tries < kQpnTries; ++tries) {
        const uint32_t candidate = static_cast<uint32_t>(next);
        // Moves on before the claim, so the stored counter is past this number whatever happens to
        // it. With the counter at 70 and entry 70 in use, 71 is taken and 72 is stored.
        next = next == kMaxQpn ? kFirstQpn : next + 1;
        const std::string entry = device.state_dir + "/qp/" + std::to_string(candidate);
        // Creating the entry with O_EXCL is the claim itself: it can succeed for one caller only,
        // even if the counter was lost.
        const int entry_fd =
            open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (entry_fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            error = errno;
            break;
        }
        // Until the name is written the entry is empty; SocketOfQp treats that as no registered
        // QP.
        error = WriteAll(entry_fd, socket_name);
        close(entry_fd);
        if (error != 0) {
            // Without this the number would stay taken with no QP behind it.
            unlink(entry.c_str());
            break;
        }
        *qpn = candidate;
        break;
    }
    const std::string next_text = std::to_string(next);
    // The cut is needed when the number gets shorter: after the wrap, "64" written over "16777215"
    // would otherwise leave "64777215".
    if (pwrite(fd, next_text.data(), next_text.size(), 0) < 0 ||
        ftruncate(fd, static_cast<off_t>(next_text.size())) != 0) {
        // The entry made above keeps the number taken; the counter is only a hint.
    }
    close(fd);  // releases the lock
    return error;
}

void Fabric::ReleaseQpn(const SoftDevice& device, uint32_t qpn) const {
    // The counter is not set back, so a freed number is not handed out again at once but when the
    // counter next reaches it.
    unlink((device.state_dir + "/qp/" + std::to_string(qpn)).c_str());
}

const SoftDevice* Fabric::DeviceByGid(const ibv_gid& gid) const {
    for (const auto& device : devices_) {
        for (int index = 0; index < kGidTableLen; ++index) {
            ibv_gid entry;
            // An entry that cannot be read or parsed is passed over and does not end the search.
            // If two devices hold the same GID, the one earlier in the device list wins.
            if (ReadGid(*device, index, &entry) == 0 &&
                std::memcmp(entry.raw, gid.raw, sizeof(gid.raw)) == 0) {
                return device.get();
            }
        }
    }
    return nullptr;
}

std::string Fabric::SocketOfQp(const SoftDevice& device, uint32_t qpn) const {
    std::string name;
    // The name was written by another process, so it is checked before it becomes part of a path.
    // A missing entry, a read error and a malformed name all give the empty string.
    if (ReadSmallFile(device.state_dir + "/qp/" + std::to_string(qpn), &name) != 0 ||
        !ValidSocketName(name)) {
        return std::string();
    }
    return SocketPath(device, name);
}

std::string Fabric::SocketPath(const SoftDevice& device, const std::string& name) const {
    return device.state_dir + "/" + name;
}

std::string Fabric::ControlSocketPath(int pid) const {
    return dir_ + "/ctl." + std::to_string(pid);
}

int Fabric::ReadGid(const SoftDevice& device, int index, ibv_gid* gid) const {
    if (index < 0 || index >= kGidTableLen) {
        return EINVAL;
    }
    std::string text;
    if (int error = ReadSmallFile(device.sysfs_port_dir + "/gids/" + std::to_string(index), &text);
        error != 0) {
        return error;
    }
    // Removes the newline WriteGid and CreateFabric put at the end. Text that is still no GID
    // gives EIO, and *gid is then left unchanged.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return ParseGid(text, gid) ? 0 : EIO;
}

int Fabric::WriteGid(const SoftDevice& device, int index, const ibv_gid& gid) const {
    if (index < 0 || index >= kGidTableLen) {
        return EINVAL;
    }
    // The new GID lasts until the next WriteGid for this index or until CreateFabric puts the
    // defaults back.
    return WriteFileAtomic(device.sysfs_port_dir + "/gids/" + std::to_string(index),
                           GidText(gid) + "\n");
}

}  // namespace zumet::vorn::network::softverbs
