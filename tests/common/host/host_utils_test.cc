/*
 * Checks the parsing and printing of IPv4 addresses, ports and subnets, and the search for a local
 * address within a subnet. Addresses and ports are in network byte order throughout. A fake
 * interface list is installed before the first test, which makes the local address results
 * predictable and lets the tests count how often the list is read. That count shows which subnet
 * lookups are answered from a cache. Only the last test switches to the system's own list, and it
 * puts the fake back afterwards.
 */
#include "common/host_utils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zumet::vorn::common {
namespace {

uint32_t Addr(const char* text) {
    return inet_addr(text);
}
uint16_t Port(uint16_t host_order) {
    return htons(host_order);
}

// A fixed interface list: loopback, an IPv6 entry, an entry without address, then two IPv4
// interfaces. Counts how often the list is read.
class FakeInterfaces {
  public:
    FakeInterfaces() {
        Add("lo", AF_INET, "127.0.0.1");
        // Only the family is set for this entry; the search has to pass over it without reading an
        // IPv4 address.
        Add("lo", AF_INET6, nullptr);
        Add("tun0", AF_UNSPEC, nullptr);
        Add("eth0", AF_INET, "192.168.1.5");
        Add("eth1", AF_INET, "10.1.2.3");
        // Stops one short, so the last entry keeps its null ifa_next and ends the list. The links
        // are addresses inside the vector, which must therefore not be resized afterwards.
        for (size_t i = 0; i + 1 < entries_.size(); ++i) {
            entries_[i].ifa_next = &entries_[i + 1];
        }
    }
    static int Get(ifaddrs** list) {
        ++reads;
        *list = &instance().entries_[0];
        return 0;
    }
    // Nothing to free: the list belongs to the static instance and is handed out again on the next
    // read.
    static void Release(ifaddrs*) {}
    static FakeInterfaces& instance() {
        // Built on the first read; the language guarantees that this happens once even when
        // several threads arrive together.
        static FakeInterfaces fake;
        return fake;
    }
    // Atomic because the concurrent test may read the list from several threads at once.
    static std::atomic<int> reads;

  private:
    void Add(const char* name, int family, const char* addr) {
        const size_t i = count_++;
        sockaddr_in& sa = addrs_[i];
        sa.sin_family = static_cast<sa_family_t>(family);
        if (addr != nullptr) {
            sa.sin_addr.s_addr = inet_addr(addr);
        }
        entries_[i].ifa_name = const_cast<char*>(name);
        // A null address is what getifaddrs reports for an interface that has none, so the search
        // must test for it.
        entries_[i].ifa_addr =
            family == AF_UNSPEC ? nullptr : reinterpret_cast<sockaddr*>(&addrs_[i]);
    }
    size_t count_ = 0;
    // Both vectors have their full size before the constructor body runs, with all elements
    // zeroed. A sixth Add would need larger sizes here.
    std::vector<sockaddr_in> addrs_ = std::vector<sockaddr_in>(5);
    std::vector<ifaddrs> entries_ = std::vector<ifaddrs>(5);
};
std::atomic<int> FakeInterfaces::reads{0};

// The host facts are fixed on first use: the fake list is installed before any test runs.
class FakeInterfaceEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        SetInterfaceListSource({&FakeInterfaces::Get, &FakeInterfaces::Release});
    }
};
// The initialiser registers the environment before main runs, and GoogleTest takes ownership of
// the object. The variable exists only to make that call happen.
const auto* const fake_interfaces =
    ::testing::AddGlobalTestEnvironment(new FakeInterfaceEnvironment);

TEST(HostUtils, AddressAndPortTexts) {
    // Address and port are judged separately: a bad port gives 0 and keeps the address, and a bad
    // address gives 0 and keeps the port. Ports 1 to 65534 are accepted, so 65535 also turns into
    // 0.
    const struct {
        std::string text;
        uint32_t addr;
        uint16_t port;
    } cases[] = {
        {"10.1.2.3:8080", Addr("10.1.2.3"), Port(8080)},
        {"10.1.2.3", Addr("10.1.2.3"), 0},
        {"10.1.2.3:1", Addr("10.1.2.3"), Port(1)},
        {"10.1.2.3:65534", Addr("10.1.2.3"), Port(65534)},
        {"10.1.2.3:65535", Addr("10.1.2.3"), 0},
        {"10.1.2.3:0", Addr("10.1.2.3"), 0},
        {"10.1.2.3:-80", Addr("10.1.2.3"), 0},
        {"10.1.2.3:99999999999", Addr("10.1.2.3"), 0},
        {"10.1.2.3:x", Addr("10.1.2.3"), 0},
        {"10.1.2.3:", Addr("10.1.2.3"), 0},
        {"10.1.2.3: +80abc", Addr("10.1.2.3"), Port(80)},  // read as std::stoi reads
        {"10.1.2.3:80:90", Addr("10.1.2.3"), Port(80)},
        {" 10.1.2.3:80", Addr("10.1.2.3"), Port(80)},
        {"10.1.2.3 :80", 0, Port(80)},
        {"host:80", 0, Port(80)},
        {":80", 0, Port(80)},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        // Starts with a value no case expects, so a port that was left unwritten would show.
        uint16_t port = 12345;
        EXPECT_EQ(StrToInAddr(c.text, &port), c.addr) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    EXPECT_EQ(StrToInAddr("\t 192.168.1.5"), Addr("192.168.1.5"));
    EXPECT_EQ(StrToInAddr("192.168.1.5 "), 0u);
    EXPECT_EQ(StrToInAddr("256.1.1.1"), 0u);
    EXPECT_EQ(StrToInAddr(""), 0u);
    EXPECT_EQ(InAddrToStr(Addr("10.1.2.3")), "10.1.2.3");
    EXPECT_EQ(InAddrToStr(Addr("10.1.2.3"), Port(8080)), "10.1.2.3:8080");
    EXPECT_EQ(InAddrToStr(0xFFFFFFFFu), "255.255.255.255");
}

TEST(HostUtils, AddressListsSplitAtCommasAndSemicolons) {
    // The entry already present must survive, since results are appended. The empty piece between
    // the two semicolons is not skipped but becomes {0, 0}.
    std::vector<std::pair<uint32_t, uint16_t>> out = {{7, 7}};
    EXPECT_EQ(StrToInAddrs("10.0.0.1:81,10.0.0.2;;10.0.0.3:83", &out), 0);
    const std::vector<std::pair<uint32_t, uint16_t>> expected = {{7, 7},
                                                                 {Addr("10.0.0.1"), Port(81)},
                                                                 {Addr("10.0.0.2"), 0},
                                                                 {0, 0},
                                                                 {Addr("10.0.0.3"), Port(83)}};
    EXPECT_EQ(out, expected);
    out.clear();
    // The last {0, 0} comes from the empty piece after the final comma. The blank behind 82 does
    // no harm, as the number ends there.
    StrToInAddrs("10.0.0.1:81, 10.0.0.2:82 ,", &out);  // blanks: leading ok, trailing not
    EXPECT_EQ(out, (std::vector<std::pair<uint32_t, uint16_t>>{
                       {Addr("10.0.0.1"), Port(81)}, {Addr("10.0.0.2"), Port(82)}, {0, 0}}));
    out.clear();
    // An empty text counts as one empty piece, so the result has one entry and not none.
    StrToInAddrs("", &out);
    EXPECT_EQ(out, (std::vector<std::pair<uint32_t, uint16_t>>{{0, 0}}));
}

TEST(HostUtils, SubnetTexts) {
    // Nonzero start values, so that the defaults written on failure can be seen.
    uint32_t net = 1;
    uint8_t prefix = 1;
    EXPECT_TRUE(ParseSubnetMask("10.0.0.0/8", &net, &prefix));
    EXPECT_EQ(net, Addr("10.0.0.0"));
    EXPECT_EQ(prefix, 8);
    EXPECT_FALSE(ParseSubnetMask("10.0.0.0", &net, &prefix));
    EXPECT_EQ(net, 0u);
    EXPECT_EQ(prefix, 32);
    EXPECT_FALSE(ParseSubnetMask("10.0.0.0/8/1", &net, &prefix));
    EXPECT_FALSE(ParseSubnetMask("10.0.0.0/x", &net, &prefix));
    EXPECT_EQ(net, Addr("10.0.0.0"));  // written before the prefix failed
    EXPECT_EQ(prefix, 32);
    EXPECT_FALSE(ParseSubnetMask("10.0.0.0/", &net, &prefix));
    // An unreadable address is not a failure here: it becomes 0 and the result depends on the
    // prefix alone.
    EXPECT_TRUE(ParseSubnetMask("bad/24", &net, &prefix));
    EXPECT_EQ(net, 0u);
    EXPECT_TRUE(ParseSubnetMask("10.0.0.0/33", &net, &prefix));
    EXPECT_EQ(prefix, 33);
    // The prefix is not limited to 32 but cut to eight bits: 300 - 256 = 44.
    EXPECT_TRUE(ParseSubnetMask("10.0.0.0/300", &net, &prefix));
    EXPECT_EQ(prefix, 44);
    // Either output may be null when the caller does not need it.
    EXPECT_TRUE(ParseSubnetMask("10.0.0.0/16", nullptr, nullptr));
    EXPECT_TRUE(ParseSubnetMask("10.0.0.0/16", nullptr, &prefix));
    EXPECT_EQ(prefix, 16);
}

TEST(HostUtils, LocalAddressesFromTheInterfaceList) {
    const struct {
        const char* net;
        uint8_t prefix;
        uint32_t addr;
    } cases[] = {
        {"0.0.0.0", 0, Addr("192.168.1.5")},  // the first one that is not 127.0.0.1
        {"192.168.0.0", 16, Addr("192.168.1.5")}, {"192.168.1.5", 32, Addr("192.168.1.5")},
        {"192.168.1.6", 32, kNoLocalAddress},     {"192.168.1.6", 40, kNoLocalAddress},
        {"10.0.0.0", 8, Addr("10.1.2.3")},        {"10.1.2.0", 23, Addr("10.1.2.3")},
        {"10.1.4.0", 23, kNoLocalAddress},        {"127.0.0.1", 8, Addr("127.0.0.1")},
        {"127.0.0.0", 8, kNoLocalAddress},        {"172.16.0.0", 12, kNoLocalAddress},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetLocalInAddr(Addr(c.net), c.prefix), c.addr) << c.net << "/" << int(c.prefix);
    }
    EXPECT_EQ(GetHostIP(), Addr("192.168.1.5"));
    EXPECT_EQ(GetHostIPStr(), "192.168.1.5");
    EXPECT_FALSE(GetHostname().empty());
}

TEST(HostUtils, SubnetLookupsCacheOnlyHits) {
    EXPECT_EQ(GetSubnetIP(Addr("127.0.0.1"), 8), Addr("127.0.0.1"));
    EXPECT_EQ(GetSubnetIP(Addr("127.0.0.0"), 8), kNoLocalAddress);

    // Other tests read the list too, so the checks below use the difference from this value.
    const int reads = FakeInterfaces::reads;
    EXPECT_EQ(GetSubnetIPStr(Addr("10.0.0.0"), 8), "10.1.2.3");
    EXPECT_EQ(GetSubnetIP(Addr("10.0.0.0"), 8), Addr("10.1.2.3"));
    EXPECT_EQ(GetSubnetIPStr(Addr("10.0.0.0"), 8), "10.1.2.3");
    EXPECT_EQ(FakeInterfaces::reads, reads + 1);

    EXPECT_EQ(GetSubnetIP(Addr("172.16.0.0"), 12), kNoLocalAddress);
    EXPECT_EQ(GetSubnetIPStr(Addr("172.16.0.0"), 12), "");
    // Both failed lookups read the list again, giving 1 + 2 = 3. An interface that appears later
    // can thus still be found.
    EXPECT_EQ(FakeInterfaces::reads, reads + 3);

    EXPECT_EQ(GetSubnetIPStr(0, 0), "");  // at once, without a lookup
    EXPECT_EQ(FakeInterfaces::reads, reads + 3);
    // The number form does search for 0/0 and returns the first address that is not loopback,
    // unlike the text form above.
    EXPECT_EQ(GetSubnetIP(0, 0), Addr("192.168.1.5"));

    // The second argument is returned when the text is not a valid subnet. A valid subnet without
    // a local address gives kNoLocalAddress instead, as the next check shows.
    EXPECT_EQ(GetSubnetIP("192.168.0.0/16", 9), Addr("192.168.1.5"));
    EXPECT_EQ(GetSubnetIP("172.16.0.0/12", 9), kNoLocalAddress);
    EXPECT_EQ(GetSubnetIP("", 9), 9u);
    EXPECT_EQ(GetSubnetIP("192.168.0.0", 9), 9u);
    EXPECT_EQ(GetSubnetIP("192.168.0.0/x", 9), 9u);
}

TEST(HostUtils, ConcurrentLookupsAgree) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong] {
            for (int i = 0; i < 2000; ++i) {
                // Runs through the prefixes 16 to 32, each of which matches the interface's own
                // address, so the threads meet both in filling and in reading the cache.
                const uint8_t prefix = static_cast<uint8_t>(16 + i % 17);
                if (GetSubnetIPStr(Addr("192.168.1.5"), prefix) != "192.168.1.5") {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
}

TEST(HostUtils, SystemInterfaceListHasTheLoopbackAddress) {
    // The call returns the source it replaces, which is kept so that it can be restored.
    const InterfaceListSource fake = SetInterfaceListSource({&::getifaddrs, &::freeifaddrs});
    // GetSubnetIP is avoided here, because it could answer from its cache or keep an address of
    // the real machine for later tests.
    EXPECT_EQ(GetLocalInAddr(Addr("127.0.0.1"), 32), Addr("127.0.0.1"));
    EXPECT_EQ(GetLocalInAddr(Addr("127.0.0.0"), 8), kNoLocalAddress);
    // Reached even if a check above fails, since EXPECT does not leave the function. An ASSERT
    // there could leave the system list in place for other tests.
    SetInterfaceListSource(fake);
}

}  // namespace
}  // namespace zumet::vorn::common
