// The ovat TCP transport's core lists, EAL argument lists and PCI allow lists, over fake IOMMU
// directories, no-IOMMU probes, allocators, InfiniBand and bonding files and interfaces.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/tcp/ovat_allow_list.h"
#include "network/transport/tcp/ovat_eal_args.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // path_ is set only after the call.
        char path[] = "/tmp/vorn_ovat_XXXXXX";
        EXPECT_NE(mkdtemp(path), nullptr);
        path_ = path;
    }
    // remove_all deletes symbolic links themselves and does not follow them, so links made by the
    // tests cannot lead it out of the directory.
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }
    // Writes `text` to `relative`, making its directories.
    void Write(const std::string& relative, const std::string& text) const {
        const fs::path file = fs::path(path_) / relative;
        fs::create_directories(file.parent_path());
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the code under test opens it.
        std::ofstream(file) << text;
    }
    void Link(const std::string& relative, const std::string& target) const {
        const fs::path link = fs::path(path_) / relative;
        fs::create_directories(link.parent_path());
        fs::create_symlink(target, link);
    }

  private:
    std::string path_;
};

// Returns the CPUs in ascending order whatever order the text had, which is why "[3-1,8]" is
// expected as 1, 2, 3, 8.
std::vector<int> Cpus(const cpu_set_t& mask) {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

// ---- Core lists ----

TEST(OvatCoreList, ListsRangesAndMasksGiveTheCpusTheEalTakes) {
    struct Case {
        const char* text;
        std::vector<int> cpus;
    };
    // A mask names one CPU per set bit: 0x6 is binary 110 and gives CPUs 1 and 2. The long mask is
    // a 1 followed by 16 hexadecimal zeros, so its bit is 64, beyond what one 64-bit integer can
    // hold.
    const Case cases[] = {
        {"[1,3]", {1, 3}},
        {"[0-3]", {0, 1, 2, 3}},
        {"[3-1,8]", {1, 2, 3, 8}},
        {"[ 2 , 5 ]", {2, 5}},
        {"[]", {}},
        {"0x6", {1, 2}},
        {"6", {1, 2}},
        {"0XfF", {0, 1, 2, 3, 4, 5, 6, 7}},
        {"0x10000000000000000", {64}},
        {"-l 4,6-7", {4, 6, 7}},
        {"-c 0x5", {0, 2}},
        {"[127]", {127}},
    };
    for (const Case& c : cases) {
        cpu_set_t mask;
        // The mask is passed in uninitialised, so the parser has to clear it before setting bits.
        ASSERT_EQ(qx_ovat_parse_core_list(c.text, &mask), 0) << c.text;
        EXPECT_EQ(Cpus(mask), c.cpus) << c.text;
    }
}

TEST(OvatCoreList, RefusesWhatTheEalWouldNotReadAndCpusFrom128) {
    const char* const refused[] = {"[0,128]", "[100-130]", "0x100000000000000000000000000000000",
                                   "[1,x]",   "[1,]",      "[1-]",
                                   "[1,3",    "[1]2",      "0xg",
                                   "",        "-n 4",      "--lcores=1",
                                   "[-1]"};
    for (const char* text : refused) {
        LogCapture log;
        cpu_set_t mask;
        CPU_ZERO(&mask);
        // Setting a CPU beforehand shows that a refusal empties the mask instead of leaving it as
        // the caller had it.
        CPU_SET(5, &mask);
        EXPECT_EQ(qx_ovat_parse_core_list(text, &mask), -1) << text;
        EXPECT_EQ(CPU_COUNT(&mask), 0) << text;
        EXPECT_GE(log.Lines().size(), 1u) << text;
    }
    LogCapture log;
    cpu_set_t mask;
    // CPU 3 alone would be accepted, but one CPU out of range refuses the whole list. The message
    // quotes both the list and the offending CPU.
    ASSERT_EQ(qx_ovat_parse_core_list("[3,200]", &mask), -1);
    EXPECT_EQ(log.Count("ovat core list [3,200] names cpu 200, the stack serves cpus below 128.\n"),
              1);
}

// ---- EAL arguments ----

bool g_noiommu = false;
// The environment takes plain function pointers, so the answer has to come from a global, which
// TearDown resets.
bool NoIommu() {
    return g_noiommu;
}

int g_dups_left = -1;  // allocations that succeed; -1: all
// With g_dups_left at 1 the first call succeeds and the second returns null. A negative value
// passes both tests and is not counted down.
char* CountedDup(const char* text) {
    if (g_dups_left == 0) {
        return nullptr;
    }
    if (g_dups_left > 0) {
        --g_dups_left;
    }
    return strdup(text);
}

class OvatEalArgs : public ::testing::Test {
  protected:
    void TearDown() override {
        // Globals outlive the fixture, so without this reset a probe answer or allocation limit
        // would carry over into the next test.
        g_noiommu = false;
        g_dups_left = -1;
    }
    // An IOMMU directory with one "dmar" entry per width (cap bits 16-21 = width - 1), plus an
    // entry of another name and one without a readable number.
    std::string IommuDir(const std::vector<int>& widths) {
        int n = 0;
        for (int width : widths) {
            // For a width of 48 the field is 47, or 0x2f, and the file holds "2f0462". The low
            // bits 0x462 are there so that reading the width has to mask out its own field.
            char cap[32];
            std::snprintf(cap, sizeof(cap), "%llx\n",
                          static_cast<unsigned long long>(width - 1) << 16 | 0x462ull);
            dir_.Write("iommu/dmar" + std::to_string(n++) + "/intel-iommu/cap", cap);
        }
        // Counted by mistake, this entry would have a field of 0 and so a width of 1, the
        // narrowest of all, and would change the expected arguments.
        dir_.Write("iommu/ivhd0/intel-iommu/cap", "0\n");
        dir_.Write("iommu/dmar9/intel-iommu/cap", "not hexadecimal\n");
        return dir_.path() + "/iommu";
    }
    std::vector<std::string> Build(const char* core_list, const char* allow,
                                   const std::string& iommu_dir,
                                   const std::vector<std::string>& extra = {}) {
        // The environment borrows the directory's characters, so iommu_dir must outlive the call.
        // The 4242 comes back in "--file-prefix=ovat_pid4242".
        const qx_ovat_eal_env_t env{iommu_dir.c_str(), &NoIommu, &CountedDup, 4242};
        qx_ovat_eal_args_t args;
        const int argc = qx_ovat_build_eal_args(core_list, allow, extra, env, &args);
        EXPECT_EQ(argc, args.argc);
        // Copies the arguments into strings before the list is freed. After a failed build argc is
        // 0 and the copy is empty.
        std::vector<std::string> list(args.argv, args.argv + args.argc);
        qx_ovat_free_eal_args(&args);
        EXPECT_EQ(args.argc, 0);
        return list;
    }

    TempDir dir_;
};

const std::vector<std::string> kTail = {"--base-virtaddr=0x2000000000", "--match-allocations",
                                        "--file-prefix=ovat_pid4242"};

// Fixes the order: program name, core list, one --allow per comma-separated address, log levels,
// the common tail and last the extra arguments. A 48-bit IOMMU without no-IOMMU mode adds no
// --iova-mode.
TEST_F(OvatEalArgs, WholeListInOrder) {
    const std::string iommu = IommuDir({48});
    std::vector<std::string> expected = {"ovat",
                                         "--no-shconf",
                                         "-l 1,3",
                                         "--allow=0000:03:00.0",
                                         "--allow=0000:03:00.1",
                                         "--log-level=lib.eal:6",
                                         "--log-level=lib.cryptodev:5",
                                         "--log-level=user1:6"};
    expected.insert(expected.end(), kTail.begin(), kTail.end());
    // Extra arguments are passed through whole: the comma inside the --vdev value does not split
    // it, unlike the commas of the allow list.
    expected.insert(expected.end(), {"--no-pci", "--vdev=net_af_packet0,iface=a"});
    EXPECT_EQ(Build("[1,3]", "0000:03:00.0,0000:03:00.1", iommu,
                    {"--no-pci", "--vdev=net_af_packet0,iface=a"}),
              expected);
}

TEST_F(OvatEalArgs, CoreListForms) {
    const std::string iommu = IommuDir({48});
    const std::pair<const char*, const char*> cases[] = {
        {"[1,3]", "-l 1,3"}, {"[0-3]", "-l 0-3"}, {"0x6", "-c 0x6"}, {"-l 2", "-l 2"}};
    for (const auto& [list, argument] : cases) {
        const std::vector<std::string> args = Build(list, nullptr, iommu);
        ASSERT_GE(args.size(), 3u);
        // Index 2 follows "ovat" and "--no-shconf". Brackets turn into -l, a bare mask gets -c,
        // and text that already has its option is kept.
        EXPECT_EQ(args[2], argument) << list;
        EXPECT_EQ(args[3], "--log-level=lib.eal:6") << "no allow list: no --allow";
    }
}

TEST_F(OvatEalArgs, PhysicalAddressModeByIommuWidthAndNoIommu) {
    struct Case {
        const char* name;
        std::vector<int> widths;  // empty: no dmar entry
        bool noiommu;
        int expected;
    };
    // Two conditions each add one --iova-mode=pa: an IOMMU width that is missing or 39 bits, and
    // no-IOMMU mode. Both hold in the second case, giving 2; with 57 bits only the mode counts,
    // giving 1.
    const Case cases[] = {
        {"no dmar entry", {}, false, 1},
        {"no-IOMMU VFIO and a 39-bit IOMMU", {39}, true, 2},
        {"48 bits, no no-IOMMU mode", {48}, false, 0},
        {"the narrowest of 48 and 39 bits", {48, 39}, false, 1},
        {"no-IOMMU VFIO and 57 bits", {57}, true, 1},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (size_t i = 0; i < c.widths.size(); ++i) {
            char cap[32];
            std::snprintf(cap, sizeof(cap), "%x\n", (c.widths[i] - 1) << 16);
            dir.Write("dmar" + std::to_string(i) + "/intel-iommu/cap", cap);
        }
        // The narrowest entry decides, so 48 and 39 give 39. Without an entry the width is 0.
        EXPECT_EQ(qx_ovat_iommu_width(dir.path().c_str()),
                  c.widths.empty() ? 0 : *std::min_element(c.widths.begin(), c.widths.end()))
            << c.name;
        g_noiommu = c.noiommu;
        const std::vector<std::string> args = Build("[1]", nullptr, dir.path());
        EXPECT_EQ(std::count(args.begin(), args.end(), "--iova-mode=pa"), c.expected) << c.name;
        // The fixed tail follows the IOVA arguments.
        ASSERT_GE(args.size(), 9u);
        EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()), kTail) << c.name;
        // Without an allow list, six arguments (name, --no-shconf, core list and three log levels)
        // fill indices 0 to 5. The IOVA arguments start at 6, so the tail starts at 6 plus their
        // number.
        EXPECT_EQ(args[6 + c.expected], kTail[0]) << c.name;
    }
    EXPECT_EQ(qx_ovat_iommu_width("/nonexistent/iommu"), 0);
}

TEST_F(OvatEalArgs, AFailedAllocationDiscardsTheList) {
    const std::string iommu = IommuDir({48});
    // The complete list has 11 entries, so even 10 successful copies are too few. Whatever was
    // copied by then must not come back as a shorter list.
    for (int ok : {0, 1, 5, 10}) {
        LogCapture log;
        g_dups_left = ok;
        EXPECT_TRUE(Build("[1,3]", "0000:03:00.0", iommu, {"--no-pci"}).empty()) << ok;
        EXPECT_EQ(log.Lines().size(), 1u) << ok;
        EXPECT_NE(log.Lines().at(0).text.find(": NULL arg supplied\n"), std::string::npos);
    }
    // The last round leaves the counter at 0, which would make this build fail as well.
    g_dups_left = -1;
    EXPECT_EQ(Build("[1,3]", "0000:03:00.0", iommu, {"--no-pci"}).size(), 11u);
}

TEST_F(OvatEalArgs, ExtraArgumentFile) {
    TempDir dir;
    // The old entry shows that the output is cleared even when the file is missing, which counts
    // as no extra arguments and not as an error.
    std::vector<std::string> extra{"stale"};
    EXPECT_EQ(qx_ovat_read_eal_extra((dir.path() + "/missing.conf").c_str(), &extra), 0);
    EXPECT_TRUE(extra.empty());

    // Covers a comment, blanks around an argument, a carriage return, an empty line and a last
    // line without its newline; two arguments remain.
    dir.Write("eal_extra.conf", "# virtual port\n  --no-pci \r\n\n--vdev=net_af_packet0,iface=a");
    const std::string path = dir.path() + "/eal_extra.conf";
    ASSERT_EQ(qx_ovat_read_eal_extra(path.c_str(), &extra), 0);
    EXPECT_EQ(extra, (std::vector<std::string>{"--no-pci", "--vdev=net_af_packet0,iface=a"}));

    // Refusals leave nothing.
    dir.Write("long.conf", "--ok\n" + std::string(256, 'x') + "\n");
    std::string many;
    // The <= writes one argument more than QX_OVAT_MAX_EXTRA_ARGS, the smallest number that is
    // refused.
    for (int i = 0; i <= QX_OVAT_MAX_EXTRA_ARGS; ++i) {
        many += "--arg" + std::to_string(i) + "\n";
    }
    dir.Write("many.conf", many);
    for (const char* name : {"/long.conf", "/many.conf"}) {
        LogCapture log;
        EXPECT_EQ(qx_ovat_read_eal_extra((dir.path() + name).c_str(), &extra), -1) << name;
        EXPECT_TRUE(extra.empty()) << name;
        EXPECT_EQ(log.Lines().size(), 1u) << name;
    }
}

// ---- Allow lists ----

// The fake machine of the allow-list tests.
struct FakeNetif {
    std::string name;
    const char* ip;
    unsigned flags;
};
// The platform's callbacks are plain functions without a context argument, so the fakes read their
// machine from these globals.
std::vector<FakeNetif> g_netifs;
std::map<std::string, std::string> g_bus;  // interface -> bus address
bool g_netifs_fail = false;

int FakeList(qx_ovat_netif_t* out, int max) {
    if (g_netifs_fail) {
        return -1;
    }
    int n = 0;
    for (const FakeNetif& netif : g_netifs) {
        // A full output array ends the list quietly, and the return value is the number of entries
        // written.
        if (n == max) {
            break;
        }
        std::snprintf(out[n].name, sizeof(out[n].name), "%s", netif.name.c_str());
        // The address is stored in network byte order, the same form Ip() gives, so the two can be
        // compared directly.
        inet_pton(AF_INET, netif.ip, &out[n].addr);
        ++n;
    }
    return n;
}

int FakeFlags(const char* name, unsigned* flags) {
    for (const FakeNetif& netif : g_netifs) {
        if (netif.name == name) {
            *flags = netif.flags;
            return 0;
        }
    }
    return -1;
}

// An interface missing from g_bus fails here, which is how the tests model a port without driver
// information.
int FakeBus(const char* name, char* out, size_t len) {
    const auto it = g_bus.find(name);
    if (it == g_bus.end()) {
        return -1;
    }
    std::snprintf(out, len, "%s", it->second.c_str());
    return 0;
}

uint32_t Ip(const char* text) {
    uint32_t ip = 0;
    inet_pton(AF_INET, text, &ip);
    return ip;
}

class OvatAllowList : public ::testing::Test {
  protected:
    void SetUp() override {
        // Two InfiniBand devices (links), one plain entry that is no link.
        IbDevice("mlx5_0", "0000:03:00.0");
        IbDevice("mlx5_1", "0000:03:00.1");
        dir_.Write("infiniband/README", "not a device\n");
        // platform_ keeps pointers into these two strings, so they are members and must not change
        // once it is filled in.
        infiniband_ = dir_.path() + "/infiniband";
        bonding_ = dir_.path() + "/bonding";
        platform_ = {infiniband_.c_str(), bonding_.c_str(), &FakeList, &FakeFlags, &FakeBus};
    }
    void TearDown() override {
        // The next test would otherwise see this one's interfaces, bus addresses and failure
        // switch.
        g_netifs.clear();
        g_bus.clear();
        g_netifs_fail = false;
    }
    // An InfiniBand class entry: a link to a device directory whose "device" links to its PCI
    // function, as sysfs has them.
    void IbDevice(const std::string& name, const std::string& bdf) {
        const std::string device = dir_.path() + "/devices/" + name;
        fs::create_directories(device);
        // Seen from devices/<name>, the target leads out of the test directory to a path that is
        // not created. The PCI address therefore has to be taken from the text of the link, not by
        // opening it.
        fs::create_symlink("../../../" + bdf, device + "/device");
        dir_.Link("infiniband/" + name, device);
    }
    qx_ovat_allow_t Build(const std::vector<const char*>& ips) {
        std::vector<uint32_t> addrs;
        for (const char* ip : ips) {
            addrs.push_back(Ip(ip));
        }
        return qx_ovat_build_allow_list(platform_, addrs.data(),
                                        static_cast<uint32_t>(addrs.size()));
    }
    void Bond(const std::string& name, const std::vector<std::string>& slaves, bool last_newline) {
        std::string text = "Bonding Mode: IEEE 802.3ad Dynamic link aggregation\n";
        for (size_t i = 0; i < slaves.size(); ++i) {
            text += "\nSlave Interface: " + slaves[i];
            // The condition covers the whole sum before the question mark: each slave but the last
            // gets its status line, and the last one only with last_newline. Otherwise the file
            // ends right after the slave's name.
            text += i + 1 < slaves.size() || last_newline ? "\nMII Status: up\n" : "";
        }
        dir_.Write("bonding/" + name, text);
    }

    TempDir dir_;
    std::string infiniband_;
    std::string bonding_;
    qx_ovat_platform_t platform_{};
};

TEST_F(OvatAllowList, APlainInterfaceGivesItsOwnBusAddress) {
    g_netifs = {{"lo", "127.0.0.1", IFF_UP},
                {"eth1", "10.0.0.1", IFF_UP},
                {"eth2.100", "10.0.1.1", IFF_UP},
                {"eth2", "10.9.9.9", IFF_UP}};
    // "eth2.100" has no bus address of its own, so 0000:82:00.0 can only be found through "eth2".
    // Neither address belongs to an InfiniBand device of SetUp, and a plain interface needs none.
    g_bus = {{"eth1", "0000:81:00.0"}, {"eth2", "0000:82:00.0"}};
    qx_ovat_allow_t allow = Build({"10.0.0.1"});
    EXPECT_EQ(allow.list, "0000:81:00.0");
    EXPECT_EQ(allow.ports, 1u);
    // A VLAN interface is its parent's port; two devices, two ports.
    allow = Build({"10.0.0.1", "10.0.1.1"});
    EXPECT_EQ(allow.list, "0000:81:00.0,0000:82:00.0");
    EXPECT_EQ(allow.ports, 2u);
}

TEST_F(OvatAllowList, ABondGivesItsSlavesThatAreInfinibandDevices) {
    g_netifs = {{"bond0", "10.0.0.1", IFF_UP | IFF_MASTER}};
    // "eth9" has a bus address but no InfiniBand device, so it is left out although it stands
    // between the other two in the bonding file.
    g_bus = {{"ens1f0", "0000:03:00.0"}, {"ens1f1", "0000:03:00.1"}, {"eth9", "0000:09:00.0"}};
    Bond("bond0", {"ens1f0", "eth9", "ens1f1"}, false);  // the last line without its newline
    const qx_ovat_allow_t allow = Build({"10.0.0.1"});
    EXPECT_EQ(allow.list, "0000:03:00.0,0000:03:00.1");
    EXPECT_EQ(allow.ports, 2u);
}

TEST_F(OvatAllowList, TheListStaysBelow33CharactersPerDevice) {
    // Without this device the third slave would be dropped for not being InfiniBand, and the
    // length limit would not be tested.
    IbDevice("mlx5_2", "0000:04:00.0");
    g_netifs = {{"bond0", "10.0.0.1", IFF_UP | IFF_MASTER}};
    g_bus = {{"a", "0000:03:00.0"}, {"b", "0000:03:00.1"}, {"c", "0000:04:00.0"}};
    // The repeated "a" tests duplicates. With two devices the limit is 66 characters and four
    // addresses would need 52, so it is missing from the second result because it is already
    // listed, not for lack of room.
    Bond("bond0", {"a", "b", "c", "a"}, true);
    // One device: 13 characters per address with its comma, so two fit below 33.
    qx_ovat_allow_t allow = Build({"10.0.0.1"});
    EXPECT_EQ(allow.list, "0000:03:00.0,0000:03:00.1");
    EXPECT_EQ(allow.ports, 2u);
    // Two devices (the second matching nothing) leave room for the third.
    allow = Build({"10.0.0.1", "10.0.0.2"});
    EXPECT_EQ(allow.list, "0000:03:00.0,0000:03:00.1,0000:04:00.0");
    EXPECT_EQ(allow.ports, 3u);
}

TEST_F(OvatAllowList, NoMatchLeavesTheListEmptyAndSizesKwbufByDevices) {
    g_netifs = {{"a", "198.18.2.2", IFF_UP}, {"bond1", "10.0.0.3", IFF_UP | IFF_MASTER}};
    Bond("bond1", {"x"}, true);  // a slave without driver information
    // One address has no bus address, one belongs to a bond whose slave has none, and the last is
    // on no interface. With no port found, the count falls back to the 3 addresses asked for.
    qx_ovat_allow_t allow = Build({"198.18.2.2", "10.0.0.3", "10.0.0.4"});
    EXPECT_EQ(allow.list, "");  // a veth port has no driver information
    EXPECT_EQ(allow.ports, 3u);
    // A bond without its file, and a failing interface list.
    g_netifs = {{"bond2", "10.0.0.5", IFF_UP | IFF_MASTER}};
    {
        LogCapture log;
        allow = Build({"10.0.0.5"});
        EXPECT_EQ(allow.list, "");
        EXPECT_GE(log.Lines().size(), 1u);
    }
    g_netifs_fail = true;
    LogCapture log;
    allow = Build({"10.0.0.5", "10.0.0.6"});
    EXPECT_EQ(allow.list, "");
    EXPECT_EQ(allow.ports, 2u);
    // Two addresses give two messages: a failed interface list does not end the build at the first
    // address.
    EXPECT_EQ(log.Count("failed to set SIOCGIFCONF by ioctl.\n"), 2);
}

}  // namespace
}  // namespace zumet::vorn::network
