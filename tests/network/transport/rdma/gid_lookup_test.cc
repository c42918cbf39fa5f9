// The GID lookup over sysfs trees built in a private directory: which port and GID index carry an
// address, the GID types, the IPv4-mapped form, and the files that are missing, unreadable or cut
// short.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "rdma_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::ScopedVerbs;
using testing::SetAddr;
using testing::SoftOps;

constexpr char kMapped[] = "0000:0000:0000:0000:0000:ffff:c612:0001\n";  // ::ffff:198.18.0.1
constexpr char kLinkLocal[] = "fe80:0000:0000:0000:0200:00ff:fe00:0001\n";
constexpr char kV1[] = "IB/RoCE v1\n";
constexpr char kV2[] = "RoCE v2\n";

// A sysfs root of its own, with the verbs table reading it while the test runs.
class GidLookup : public ::testing::Test {
  public:
    GidLookup() {
        char dir[] = "/tmp/gid_tree.XXXXXX";
        root_ = mkdtemp(dir) != nullptr ? dir : "";
        ops_ = *SoftOps();
        ops_.sysfs_root = root_.c_str();
        verbs_ = std::make_unique<ScopedVerbs>(&ops_);
        SetAddr(addr_, "198.18.0.1");
    }

    void MakeDirs(const std::string& path) {
        std::string at;
        for (size_t pos = 0; pos != std::string::npos;) {
            pos = path.find('/', pos + 1);
            at = path.substr(0, pos);
            mkdir((root_ + "/" + at).c_str(), 0700);
        }
    }
    void Write(const std::string& path, const std::string& text) {
        MakeDirs(path.substr(0, path.rfind('/')));
        std::ofstream(root_ + "/" + path) << text;
    }
    // GID `index` of `port` of device "dev" with its type (an empty type: no type file).
    void Gid(int port, int index, const std::string& gid, const std::string& type) {
        const std::string at = "dev/ports/" + std::to_string(port);
        Write(at + "/gids/" + std::to_string(index), gid);
        if (!type.empty()) {
            Write(at + "/gid_attrs/types/" + std::to_string(index), type);
        }
    }
    int Lookup() { return get_gid_idx_by_ip_addr("dev", &port_, &index_, addr_); }

  protected:
    std::string root_;
    VerbsOps ops_{};
    std::unique_ptr<ScopedVerbs> verbs_;
    uint8_t addr_[16];
    uint32_t port_ = 0;
    uint32_t index_ = 0;
};

TEST_F(GidLookup, OnlyARoceV2GidServesTheAddress) {
    Gid(1, 0, kLinkLocal, kV1);
    Gid(1, 1, kMapped, kV1);  // the address, but not RoCE v2
    Gid(2, 0, kLinkLocal, kV2);
    Gid(2, 1, kLinkLocal, kV1);
    Gid(2, 2, kMapped, kV2);
    ASSERT_EQ(Lookup(), 0);
    EXPECT_EQ(port_, 2u);
    EXPECT_EQ(index_, 2u);
}

TEST_F(GidLookup, TheSameAddressOnAnotherTypeIsNotFound) {
    Gid(1, 0, kMapped, kV1);
    Gid(1, 1, kMapped, "RoCE v2 \n");  // not exactly "RoCE v2"
    EXPECT_EQ(Lookup(), -1);
}

TEST_F(GidLookup, AFullIpv6GidComparesAsItIs) {
    Gid(1, 0, kLinkLocal, kV2);
    uint8_t link_local[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0xff, 0xfe, 0, 0, 0x01};
    std::memcpy(addr_, link_local, sizeof(addr_));
    ASSERT_EQ(Lookup(), 0);
    EXPECT_EQ(port_, 1u);
    EXPECT_EQ(index_, 0u);
}

TEST_F(GidLookup, FilesWithoutTheirLastNewlineStillParse) {
    Gid(1, 0, std::string(kMapped, sizeof(kMapped) - 2), "RoCE v2");
    uint8_t gid[16];
    ASSERT_EQ(get_gid("dev", 1, 0, gid), 0);
    EXPECT_EQ(gid[10], 0xff);
    EXPECT_EQ(gid[15], 0x01);
    EXPECT_EQ(Lookup(), 0);
}

TEST_F(GidLookup, MissingUnreadableOrEmptyPiecesFindNothing) {
    struct Case {
        const char* name;
        void (*build)(GidLookup* test);
    };
    const Case cases[] = {
        {"missing type file", [](GidLookup* t) { t->Gid(1, 0, kMapped, ""); }},
        {"unreadable gid", [](GidLookup* t) { t->Gid(1, 0, "not a gid\n", kV2); }},
        {"empty gid file", [](GidLookup* t) { t->Gid(1, 0, "", kV2); }},
        {"gid is a directory", [](GidLookup* t) { t->MakeDirs("dev/ports/1/gids/0"); }},
        {"empty ports directory", [](GidLookup* t) { t->MakeDirs("dev/ports"); }},
        {"no device", [](GidLookup*) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root_ + "/dev");
        c.build(this);
        EXPECT_EQ(Lookup(), -1);
    }
}

TEST_F(GidLookup, APathLongerThanItsBufferIsRefusedNotCut) {
    // Cut to 128 bytes, this name would read "<root>/<120 x a>" as another device's tree.
    const std::string long_name(QX_RDMA_SYSFS_PATH_MAX, 'a');
    Gid(1, 0, kMapped, kV2);
    uint8_t gid[16];
    EXPECT_EQ(get_gid(long_name.c_str(), 1, 0, gid), -1);
    EXPECT_EQ(get_gid_idx_by_ip_addr(long_name.c_str(), &port_, &index_, addr_), -1);
}

TEST(GidLookupOnTheFabric, TheDeviceOfAnAddressIsFoundWithItsName) {
    ScopedVerbs verbs;
    uint8_t addr[16];
    SetAddr(addr, "198.18.0.2");
    char name[QX_DEV_NAME_LEN] = {};
    uint32_t port = 0;
    uint32_t index = 0;
    ASSERT_EQ(get_ib_device_by_ip_addr(name, &port, &index, addr), 0);
    EXPECT_STREQ(name, testing::kDev1);
    EXPECT_EQ(port, 1u);
    EXPECT_EQ(index, 3u);  // the provider's "RoCE v2" GID of the address
    SetAddr(addr, "198.18.0.99");
    EXPECT_EQ(get_ib_device_by_ip_addr(name, &port, &index, addr), -1);
    EXPECT_EQ(testing::Inject("fail get_device_list 12"), "ok");
    SetAddr(addr, "198.18.0.2");
    EXPECT_EQ(get_ib_device_by_ip_addr(name, &port, &index, addr), -1);
}

}  // namespace
}  // namespace zumet::vorn::network
