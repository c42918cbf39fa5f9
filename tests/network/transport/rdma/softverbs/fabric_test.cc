// The fabric directory (its checks, device list, sysfs trees and QP numbers) and the choice of
// the verbs table.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "softverbs_test_support.h"

namespace zumet::vorn::network::softverbs {
namespace {

using testing::SharedFabric;

// Calls the provider's fabric functions directly and checks both what they return and what they
// leave on disk. Tests that read a ready fabric share the one of the process, while those that
// change modes, owners or counters make a private directory with MakeTempDir, fill it with
// CreateFabric and then open it with Fabric::Open. ReadFile gives an empty string for a file it
// cannot open, so a missing sysfs entry shows up as a failed comparison and not as a crash.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// mkdtemp writes the chosen name over the X's, so the template must be a writable array and not a
// pointer to a literal. It creates the directory with mode 0700, which keeps other users out.
std::string MakeTempDir() {
    char dir[] = "/tmp/softverbs_fabric.XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    return dir;
}

TEST(SoftverbsFabric, SysfsTreeHoldsTheMappedAddressAsARoceV2Gid) {
    const std::string port = SharedFabric().dir + "/sys/class/infiniband/sv1/ports/1";
    EXPECT_EQ(ReadFile(port + "/gids/3"), "0000:0000:0000:0000:0000:ffff:c612:0002\n");
    EXPECT_EQ(ReadFile(port + "/gid_attrs/types/3"), "RoCE v2\n");
    EXPECT_EQ(ReadFile(port + "/gid_attrs/types/2"), "IB/RoCE v1\n");
    EXPECT_EQ(ReadFile(port + "/gids/0").substr(0, 4), "fe80");
    EXPECT_STREQ(testing::Ops().sysfs_root, (SharedFabric().dir + "/sys/class/infiniband").c_str());
}

TEST(SoftverbsFabric, GidTextRoundTrips) {
    ibv_gid gid{};
    for (int i = 0; i < 16; ++i) {
        // Byte i becomes 0x00, 0x11 and so on up to 15 * 17 = 255 = 0xff, so all sixteen differ
        // and a byte put in the wrong place is noticed.
        gid.raw[i] = static_cast<uint8_t>(i * 17);
    }
    ibv_gid parsed{};
    ASSERT_TRUE(ParseGid(GidText(gid), &parsed));
    EXPECT_EQ(std::memcmp(gid.raw, parsed.raw, 16), 0);
    EXPECT_FALSE(ParseGid("not a gid", &parsed));
}

TEST(SoftverbsFabric, DeviceListRefusesBadLines) {
    const char* const bad[] = {
        "sv0",                               // no address
        "sv0 300.1.1.1",                     // bad address
        "sv/0 198.18.0.1",                   // name with a slash
        "sv0 198.18.0.1 max_qp=-1",          // negative limit
        "sv0 198.18.0.1 max_qp=3000000000",  // beyond an int
        "sv0 198.18.0.1 max_widgets=1",      // unknown limit
        "sv0 198.18.0.1 max_qp",             // no value
        "sv0 198.18.0.1\nsv0 198.18.0.2",    // duplicate name
    };
    for (const char* text : bad) {
        // Both are new for each text, so a reason left by the previous refusal cannot satisfy the
        // check below.
        std::vector<DeviceSpec> devices;
        std::string why;
        EXPECT_FALSE(ParseDeviceList(text, &devices, &why)) << text;
        EXPECT_FALSE(why.empty());
    }
    std::vector<DeviceSpec> devices;
    std::string why;
    ASSERT_TRUE(ParseDeviceList("# comment\n\nsv0 198.18.0.1 max_qp_wr=128 max_mr_size=4096\n",
                                &devices, &why))
        << why;
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].limits.max_qp_wr, 128);
    EXPECT_EQ(devices[0].limits.max_mr_size, 4096u);
    EXPECT_EQ(devices[0].limits.max_sge, DeviceLimits{}.max_sge);
}

TEST(SoftverbsFabric, DirectoryWritableByOthersOrOwnedByAnotherUserIsRefused) {
    const std::string dir = MakeTempDir();
    ASSERT_EQ(CreateFabric(dir, {{"d0", "10.0.0.1", DeviceLimits{}}}), 0);
    std::string why;
    EXPECT_NE(Fabric::Open(dir, &why), nullptr) << why;
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    EXPECT_EQ(Fabric::Open(dir, &why), nullptr);
    EXPECT_EQ(CreateFabric(dir, {}), -EPERM);
    // Restores the accepted mode, so that the refusals below come from the link or the owner and
    // not from the mode.
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);

    const std::string link = dir + ".link";
    ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
    EXPECT_EQ(Fabric::Open(link, &why), nullptr);
    unlink(link.c_str());

    if (geteuid() == 0) {  // the sandbox runs tests as root: give the directory away
        ASSERT_EQ(chown(dir.c_str(), 12345, 12345), 0);
        EXPECT_EQ(Fabric::Open(dir, &why), nullptr);
        // The reason is checked as well, because a null result alone would not tell which check
        // refused the directory.
        EXPECT_NE(why.find("not owned"), std::string::npos) << why;
    }
}

TEST(SoftverbsFabric, QpNumbersAreUniqueAndRegistered) {
    const std::string dir = MakeTempDir();
    ASSERT_EQ(CreateFabric(dir, {{"d0", "10.0.0.1", DeviceLimits{}}}), 0);
    std::string why;
    auto fabric = Fabric::Open(dir, &why);
    ASSERT_NE(fabric, nullptr) << why;
    const SoftDevice& device = *fabric->devices()[0];
    std::set<uint32_t> seen;
    for (int i = 0; i < 50; ++i) {
        uint32_t qpn = 0;
        ASSERT_EQ(fabric->AllocateQpn(device, "1." + std::to_string(i), &qpn), 0);
        EXPECT_TRUE(seen.insert(qpn).second);
        // QP numbers are 24 bits wide on the wire.
        EXPECT_LE(qpn, 0xFFFFFFu);
        EXPECT_EQ(fabric->SocketOfQp(device, qpn), device.state_dir + "/1." + std::to_string(i));
    }
    // A number still registered is skipped even when the counter comes back to it.
    const uint32_t first = *seen.begin();
    // The temporary stream is closed at the end of this statement, so the number is in the file
    // before AllocateQpn runs.
    std::ofstream(device.state_dir + "/qpn", std::ios::trunc) << first;
    uint32_t again = 0;
    ASSERT_EQ(fabric->AllocateQpn(device, "2.0", &again), 0);
    // All 50 numbers are still registered here, so the new one must lie outside the set.
    EXPECT_EQ(seen.count(again), 0u);
    fabric->ReleaseQpn(device, first);
    EXPECT_EQ(fabric->SocketOfQp(device, first), "");
    // A qp entry whose socket name is not ours is not followed.
    std::ofstream(device.state_dir + "/qp/4242") << "../../etc";
    EXPECT_EQ(fabric->SocketOfQp(device, 4242), "");
}

TEST(VerbsTable, ChoosesTheSoftwareProviderOnlyForAnAcceptedFabric) {
    Install();
    ASSERT_NE(SharedFabric().ops, nullptr);
    // This machine has no RDMA device: without a fabric the choice is libibverbs (no device).
    EXPECT_EQ(qx_verbs_choose(nullptr), qx_libibverbs_ops());
    EXPECT_EQ(qx_verbs_choose(""), qx_libibverbs_ops());
    EXPECT_EQ(qx_verbs_choose(SharedFabric().dir.c_str()), SharedFabric().ops);
    EXPECT_STREQ(qx_verbs_choose(SharedFabric().dir.c_str())->provider, "softverbs");
    // The process has its fabric: another directory is refused, and libibverbs stays.
    EXPECT_EQ(qx_verbs_choose("/nonexistent"), qx_libibverbs_ops());
    const VerbsOps* libibverbs = qx_libibverbs_ops();
    EXPECT_STREQ(libibverbs->provider, "libibverbs");
    EXPECT_STREQ(libibverbs->sysfs_root, "/sys/class/infiniband");
    // A list returned without setting the count would leave -1 here and fail the check.
    int count = -1;
    ibv_device** list = libibverbs->get_device_list(&count);
    EXPECT_TRUE(list == nullptr || count == 0);
    // An empty list can still be an allocated array, which has to be freed.
    if (list != nullptr) {
        libibverbs->free_device_list(list);
    }
}

}  // namespace
}  // namespace zumet::vorn::network::softverbs
