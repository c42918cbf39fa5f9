// The fabric directory: what the software provider's processes share on disk. It stands for the
// wires, the cards' identities and the kernel's sysfs of a set of RDMA hosts.
//
//   <dir>/devices                       the device list, one device a line:
//                                         <name> <IPv4> [<limit>=<value> ...]
//                                       (limits: see DeviceLimits; '#' starts a comment line)
//   <dir>/sys/class/infiniband/<dev>/   a sysfs tree per device, as a RoCE card's: port 1 with
//       ports/1/gids/<i>                  four GIDs (0, 1: link-local; 2, 3: the IPv4-mapped
//       ports/1/gid_attrs/types/<i>       address), types "IB/RoCE v1" (0, 2) and "RoCE v2" (1, 3)
//   <dir>/dev/<dev>/qpn                 the device's next QP number (text), under flock
//   <dir>/dev/<dev>/qp/<qpn>            one entry per live QP: the name of the socket serving it
//   <dir>/dev/<dev>/<pid>.<n>           the SEQPACKET socket of one open device context
//   <dir>/ctl.<pid>                     the fault-injection control socket of a process
//
// Safety: the directory must be a real directory owned by the calling user and writable by no
// one else (CreateFabric makes it 0700); everything in it is created 0600 (files, sockets) or
// 0700 (directories), files without following links. A peer's socket name read from a qp entry
// is checked before it is used in a path.
//
// Threads: a Fabric is immutable after Open except through its methods, which may run on any
// thread (the QP-number counter is serialised by flock across threads and processes).
#pragma once

#include <infiniband/verbs.h>
#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zumet::vorn::network::softverbs {

inline constexpr int kGidTableLen = 4;
inline constexpr int kIpv4GidIndex = 3;  // the "RoCE v2" GID of the device's address
inline constexpr uint8_t kPortNum = 1;

// What a device offers (ibv_query_device); set per device in the device list.
struct DeviceLimits {
    int max_qp = 65536;
    int max_qp_wr = 32768;
    int max_sge = 30;
    int max_cq = 65536;
    int max_cqe = 4194303;
    int max_mr = 1 << 20;
    int max_pd = 65536;
    int max_qp_rd_atom = 16;
    int max_qp_init_rd_atom = 16;
    int max_srq = 65536;
    int max_srq_wr = 32768;
    int max_srq_sge = 30;
    int xrc = 1;  // 0: a device without the XRC verbs extension
    uint64_t max_mr_size = ~0ull;
};

// One line of the device list.
struct DeviceSpec {
    std::string name;  // 1 to 63 of [A-Za-z0-9_]
    std::string ipv4;  // dotted quad
    DeviceLimits limits;
};

// A device of the fabric. `base` comes first: an ibv_device* of this provider is a SoftDevice*.
struct SoftDevice {
    ibv_device base;
    std::string name;
    in_addr ipv4;
    DeviceLimits limits;
    std::string sysfs_port_dir;  // <root>/<name>/ports/1
    std::string state_dir;       // <dir>/dev/<name>
};

inline SoftDevice* ToSoft(ibv_device* device) {
    return reinterpret_cast<SoftDevice*>(device);
}

// Creates the fabric directory `dir` (0700) when missing, or checks an existing one, and
// (re)writes its device list, sysfs trees and per-device state directories for `devices`.
// 0, or -errno (-EPERM: the directory is not owned by the caller or is writable by others;
// -EINVAL: a bad device name or address, or a duplicate name).
int CreateFabric(const std::string& dir, const std::vector<DeviceSpec>& devices);

class Fabric {
  public:
    // Opens the fabric directory `dir`: checks it (see Safety) and reads its device list. NULL
    // with the reason in `why` when it is refused.
    static std::unique_ptr<Fabric> Open(const std::string& dir, std::string* why);

    const std::string& dir() const { return dir_; }
    const std::string& sysfs_root() const { return sysfs_root_; }
    const std::vector<std::unique_ptr<SoftDevice>>& devices() const { return devices_; }
    const SoftDevice* FindDevice(const std::string& name) const;

    // Takes the device's next free QP number (24 bits, unique across the processes of the
    // fabric) and registers it as served by the socket `socket_name`. 0 or an errno value.
    int AllocateQpn(const SoftDevice& device, const std::string& socket_name, uint32_t* qpn) const;
    void ReleaseQpn(const SoftDevice& device, uint32_t qpn) const;

    // The device whose GID table holds `gid`; NULL when none does.
    const SoftDevice* DeviceByGid(const ibv_gid& gid) const;
    // The path of the socket serving QP `qpn` of `device`; empty when no such QP is registered.
    std::string SocketOfQp(const SoftDevice& device, uint32_t qpn) const;
    // The path of a socket named `name` of `device`.
    std::string SocketPath(const SoftDevice& device, const std::string& name) const;
    std::string ControlSocketPath(int pid) const;

    // GID table entry `index` of the device as its sysfs file holds it. 0 or an errno value.
    int ReadGid(const SoftDevice& device, int index, ibv_gid* gid) const;
    // Rewrites GID table entry `index` (atomically: readers see the old or the new GID).
    int WriteGid(const SoftDevice& device, int index, const ibv_gid& gid) const;

  private:
    Fabric() = default;

    std::string dir_;
    std::string sysfs_root_;
    std::vector<std::unique_ptr<SoftDevice>> devices_;
};

// Parses the text of a device list; false with the offending line in `why`.
bool ParseDeviceList(const std::string& text, std::vector<DeviceSpec>* devices, std::string* why);
// The sysfs text of a GID ("xxxx:xxxx:...:xxxx", eight groups) and its parse.
std::string GidText(const ibv_gid& gid);
bool ParseGid(const std::string& text, ibv_gid* gid);

}  // namespace zumet::vorn::network::softverbs
