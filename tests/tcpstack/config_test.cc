/*
 * Runs the stack's configuration loaders on small files written to a temporary directory, then
 * compares the return value, the global CONFIG and the captured log records with what is expected.
 * The main file is loaded first, because that load sets the paths through which the port, route
 * and ARP loaders later find their own files. CONFIG and the list of log records are process-wide,
 * so the fixture starts with an empty list and resets CONFIG at the end. The route and ARP tests
 * build on a loaded configuration with three hand-made ports; their static routes refer to those
 * ports by name.
 */
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tcpstack/config/config.h"
#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

// Records have the form "level text", for example "0 invalid port range\n", so an expected string
// that starts with a digit also checks the severity. Tests that call a loader repeatedly clear the
// list where an earlier record could satisfy a later check.
std::vector<std::string> g_messages;
// Installed as the stack's log sink by SetUp. A record longer than 2047 characters is cut by
// vsnprintf, so an expectation must not rely on text beyond that.
void CaptureLog(int level, const char*, int, const char*, const char* format, va_list args) {
    char message[2048];
    vsnprintf(message, sizeof(message), format, args);
    g_messages.push_back(std::to_string(level) + " " + message);
}

// inet_addr returns network byte order, the order in which CONFIG holds its addresses and masks,
// so both sides compare without a swap.
uint32_t Ip(const char* text) {
    return inet_addr(text);
}

// A fresh configuration directory per test, stack log records captured, CONFIG reset after.
class StackConfig : public ::testing::Test {
  protected:
    // Cores 2, 3, 5 and 7 are deliberately not contiguous: the core count has to be the number of
    // set bits (4), not the highest id, and the default RPC core is the lowest set bit (2).
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/zazur-conf-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        CPU_ZERO(&options_.cpu_mask);
        for (int cpu : {2, 3, 5, 7}) {
            CPU_SET(cpu, &options_.cpu_mask);
        }
        // The options borrow the buffer of dir_, so dir_ must keep its value for as long as
        // options_ is used.
        options_.conf_dir = dir_.c_str();
        g_messages.clear();
        zare_log_open(CaptureLog);
    }
    // The order matters. The sink is removed first so that unloading adds no records, and the
    // tables are released before CONFIG is overwritten, since the assignment would wipe the
    // pointers that UnloadConfiguration works from.
    void TearDown() override {
        zare_log_open(nullptr);
        UnloadConfiguration();
        CONFIG = zare_config{};
        std::filesystem::remove_all(dir_);
    }

    // Replaces a file of the same name. The stream is a temporary that closes at the end of the
    // statement, so the text is on disk before a loader opens the file.
    void Write(const char* name, const std::string& text) {
        std::ofstream(dir_ + "/" + name) << text;
    }
    // "zazur.conf" with the given lines inside group "global".
    void WriteGlobal(const std::string& lines) {
        Write("zazur.conf", "global = {\n" + lines + "};\n");
    }

    // Looks for a substring, so an expectation may leave out the prefix or the end of a record. An
    // empty text matches as soon as one record exists and fails when nothing was logged.
    bool Logged(const std::string& text) const {
        for (const std::string& message : g_messages) {
            if (message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::string AllLogged() const {
        std::string all;
        for (const std::string& message : g_messages) {
            all += message;
        }
        return all;
    }

    std::string dir_;
    zare_init_options options_{};
};

// The two settings a configuration file cannot do without; a file that lacks either one fails to
// load.
constexpr const char kPorts[] = "port_min = 30720;\nport_max = 32767;\n";

// Pins the default of each setting below. The queue count follows the core count, and the RPC core
// is taken from the mask because the file names none.
TEST_F(StackConfig, DefaultsWithTheRequiredPortRange) {
    WriteGlobal(kPorts);
    ASSERT_EQ(LoadConfiguration(&options_), 0) << AllLogged();
    EXPECT_EQ(CONFIG.num_cores, 4);
    EXPECT_EQ(CONFIG.num_queues, 4);
    EXPECT_EQ(CONFIG.max_concurrency, 10);
    EXPECT_EQ(CONFIG.max_num_buffers, 0);
    EXPECT_EQ(CONFIG.rcvbuf_size, 87380);
    EXPECT_EQ(CONFIG.sndbuf_size, 16384);
    EXPECT_EQ(CONFIG.max_rcvbuf_size, 6291456);
    EXPECT_EQ(CONFIG.max_sndbuf_size, 81920000);
    EXPECT_EQ(CONFIG.tcp_timewait, 0);
    EXPECT_EQ(CONFIG.tcp_timeout, 0);
    EXPECT_STREQ(CONFIG.rpc_addr, "/var/tmp/zazur.sock");
    EXPECT_EQ(CONFIG.rpc_cpu, 2);
    EXPECT_EQ(CONFIG.port_min, 30720);
    EXPECT_EQ(CONFIG.port_max, 32767);
    EXPECT_EQ(CONFIG.sock_tx_ring_size, 4096);
    EXPECT_EQ(CONFIG.sock_rx_ring_size, 16384);
    EXPECT_EQ(CONFIG.rxmbuf_pool_size, 4096);
    EXPECT_EQ(CONFIG.txmbuf_pool_size, 4096);
    EXPECT_EQ(CONFIG.sock_snd_seg, 1048576);
    EXPECT_EQ(CONFIG.sock_rcv_seg, 4096);
    EXPECT_EQ(CONFIG.nb_descs, 2048);
    EXPECT_EQ(CONFIG.nb_tx_mbufs, 8192);
    EXPECT_EQ(CONFIG.cycle_num, 1);
    EXPECT_EQ(CONFIG.mtu, 1500);
    EXPECT_EQ(CONFIG.tso, 0);
    EXPECT_EQ(CONFIG.s_hash, 0);
    EXPECT_EQ(CONFIG.quxel_hash, 0);
    EXPECT_EQ(CPU_COUNT(&CONFIG.cpu_mask), 4);
    // The three paths are derived from the directory alone: none of these files exists here, and
    // the load still succeeds. A missing one shows up later, when its own loader runs.
    EXPECT_STREQ(CONFIG.port_conf_path, (dir_ + "/port.conf").c_str());
    EXPECT_STREQ(CONFIG.route_conf_path, (dir_ + "/route.conf").c_str());
    EXPECT_STREQ(CONFIG.arp_conf_path, (dir_ + "/arp.conf").c_str());
    EXPECT_TRUE(Logged("2 Available core(s) to zare: 4\n"));
    EXPECT_TRUE(Logged("2 rpc core not specified, pick zare cpu:2\n"));
    EXPECT_TRUE(Logged("2 Available configure hw queues(s) to zare: 4\n"));
}

// One row per setting case: the lines of "global" (the port range is added unless the row gives
// its own), the result, what CONFIG then holds and a message that must have been logged.
TEST_F(StackConfig, GlobalSettings) {
    struct Row {
        const char* name;
        std::string lines;
        int result;
        // Left null in rows that expect a failure, where the contents of CONFIG are not examined.
        std::function<void()> check;
        // An empty string means that no particular record is required.
        const char* message;
        bool own_ports = false;
    };
    // Bad values meet one of three fates, and the rows keep them apart. Some fail the load (mtu
    // 68), some fall back to the default (rcvbuf 1000 gives 87380) and some are moved to the
    // nearest bound (mtu 9600 gives 9000). Changing a setting from one group to another changes
    // whether an existing file still loads.
    const std::vector<Row> rows = {
        {"port_min missing", "port_max = 32767;\n", -1, nullptr, "0 failed to find port range\n",
         true},
        {"port_max missing", "port_min = 30720;\n", -1, nullptr, "0 failed to find port range\n",
         true},
        {"reversed ports", "port_min = 40000;\nport_max = 30000;\n", -1, nullptr,
         "0 invalid port range\n", true},
        {"port_max beyond 65535", "port_min = 1;\nport_max = 65536;\n", -1, nullptr,
         "0 invalid port range\n", true},
        {"negative port_min", "port_min = -1;\nport_max = 100;\n", -1, nullptr,
         "0 invalid port range\n", true},
        {"whole port range", "port_min = 0;\nport_max = 65535;\n", 0,
         [] { EXPECT_EQ(CONFIG.port_max, 65535); }, "", true},
        {"max_concurrency", "max_concurrency = 1024;\n", 0,
         [] { EXPECT_EQ(CONFIG.max_concurrency, 1024); }, ""},
        {"negative max_concurrency", "max_concurrency = -1;\n", -1, nullptr,
         "0 maximum concurrency should be larger than 0.\n"},
        {"negative max_num_buffers", "max_num_buffers = -2;\n", -1, nullptr,
         "0 maximum # buffers should be larger than 0.\n"},
        {"rcvbuf too small", "rcvbuf = 1000;\n", 0, [] { EXPECT_EQ(CONFIG.rcvbuf_size, 87380); },
         "0 invalid rcvbuf_size 1000, using default value:87380\n"},
        {"rcvbuf above its bound", "rcvbuf = 6291457;\n", 0,
         [] { EXPECT_EQ(CONFIG.rcvbuf_size, 87380); }, "0 invalid rcvbuf_size 6291457"},
        {"rcvbuf in range", "rcvbuf = 4096;\n", 0, [] { EXPECT_EQ(CONFIG.rcvbuf_size, 4096); }, ""},
        {"sndbuf at its bound", "sndbuf = 81920000;\n", 0,
         [] { EXPECT_EQ(CONFIG.sndbuf_size, 81920000); }, ""},
        {"sndbuf too small", "sndbuf = 4095;\n", 0, [] { EXPECT_EQ(CONFIG.sndbuf_size, 16384); },
         "0 invalid sndbuf_size 4095, using default value:16384\n"},
        {"time-outs in seconds", "tcp_timeout = 30;\ntcp_timewait = -5;\n", 0,
         [] {
             // The file gives seconds and CONFIG holds milliseconds, 30 * 1000 = 30000. The next
             // row shows the limit of that product: 2147484 * 1000 = 2147484000 exceeds the int
             // maximum of 2147483647, so the load fails instead of wrapping.
             EXPECT_EQ(CONFIG.tcp_timeout, 30000);
             // A negative time-out is stored as written; it is not scaled to -5000.
             EXPECT_EQ(CONFIG.tcp_timewait, -5);
         },
         ""},
        {"time-out beyond int in ms", "tcp_timeout = 2147484;\n", -1, nullptr,
         "\"tcp_timeout\" = 2147484 is out of range"},
        {"rpc_cpu given", "rpc_cpu = 9;\n", 0, [] { EXPECT_EQ(CONFIG.rpc_cpu, 9); }, ""},
        {"rpc address", "rpc = \"/run/zz.sock\";\nio = \"dpdk\";\n", 0,
         [] { EXPECT_STREQ(CONFIG.rpc_addr, "/run/zz.sock"); }, ""},
        {"rpc address too long", "rpc = \"" + std::string(256, 'a') + "\";\n", -1, nullptr,
         "\"rpc\" is longer than 255 bytes"},
        {"pool sizes raised to 4096", "rxmbuf_pool_size = 100;\ntxmbuf_pool_size = 9000;\n", 0,
         [] {
             // 4096 is a floor for both pools, not a rounding step: 100 is raised to it, while
             // 9000 stays 9000 although it is no power of two.
             EXPECT_EQ(CONFIG.rxmbuf_pool_size, 4096);
             EXPECT_EQ(CONFIG.txmbuf_pool_size, 9000);
             // Without a setting of its own, sock_rcv_seg takes the size of the rx pool after that
             // was raised, so it is 4096 here and not 100. The tx pool's 9000 has no influence.
             EXPECT_EQ(CONFIG.sock_rcv_seg, 4096);
         },
         ""},
        {"sock_rcv_seg follows the rx pool", "rxmbuf_pool_size = 8192;\n", 0,
         [] { EXPECT_EQ(CONFIG.sock_rcv_seg, 8192); }, ""},
        {"tx ring rounded", "sock_tx_ring_size = 5000;\n", 0,
         [] { EXPECT_EQ(CONFIG.sock_tx_ring_size, 8192); }, "1 sock tx ring overwritten to 5000\n"},
        {"tx ring power of two kept", "sock_tx_ring_size = 4096;\n", 0,
         [] { EXPECT_EQ(CONFIG.sock_tx_ring_size, 4096); }, "1 sock tx ring overwritten to 4096\n"},
        {"tx ring not positive", "sock_tx_ring_size = 0;\nsock_rx_ring_size = -3;\n", 0,
         [] {
             // Zero and negative ring sizes are ignored and the defaults stay, without failing the
             // load.
             EXPECT_EQ(CONFIG.sock_tx_ring_size, 4096);
             EXPECT_EQ(CONFIG.sock_rx_ring_size, 16384);
         },
         ""},
        {"rx ring rounded", "sock_rx_ring_size = 3;\n", 0,
         [] { EXPECT_EQ(CONFIG.sock_rx_ring_size, 4); }, "1 sock rx ring overwritten to 3\n"},
        {"largest power of two", "sock_snd_seg = 1073741824;\n", 0,
         [] { EXPECT_EQ(CONFIG.sock_snd_seg, 1 << 30); }, ""},
        {"rounding beyond int", "sock_snd_seg = 1073741825;\n", -1, nullptr,
         "\"sock_snd_seg\" = 1073741825 is out of range"},
        {"sock_rcv_seg below the rx pool", "sock_rcv_seg = 100;\n", 0,
         [] { EXPECT_EQ(CONFIG.sock_rcv_seg, 4096); }, "1 invalid sock_rcv_seg size: 100\n"},
        {"sock_rcv_seg zero", "sock_rcv_seg = 0;\n", 0,
         [] { EXPECT_EQ(CONFIG.sock_rcv_seg, 4096); }, "1 invalid sock_rcv_seg size: 0\n"},
        {"sock_rcv_seg rounded", "sock_rcv_seg = 5000;\n", 0,
         [] { EXPECT_EQ(CONFIG.sock_rcv_seg, 8192); }, "1 sock rcv seg overwritten to 5000\n"},
        {"descriptors rounded", "nb_descs = 1000;\nnb_tx_mbufs = 5000;\n", 0,
         [] {
             // Rounding goes up to the next power of two: 1000 gives 1024 and 5000 gives 8192. The
             // record quotes the number from the file, 5000, not the rounded one. The largest
             // result that fits an int is 1 << 30, so 1073741824 is accepted as it is and
             // 1073741825 is refused.
             EXPECT_EQ(CONFIG.nb_descs, 1024);
             EXPECT_EQ(CONFIG.nb_tx_mbufs, 8192);
         },
         "1 nb_tx_mbufs overwritten to 5000\n"},
        {"too few tx mbufs", "nb_tx_mbufs = 100;\n", 0, [] { EXPECT_EQ(CONFIG.nb_tx_mbufs, 8192); },
         "0 invalid nb_tx_mbufs, ignored\n"},
        {"tso enabled", "tso = \"enable\";\n", 0, [] { EXPECT_EQ(CONFIG.tso, 1); },
         "1 TSO is enabled, will be used if NIC supports it\n"},
        {"tso needs the exact word", "tso = \"enabled\";\n", 0, [] { EXPECT_EQ(CONFIG.tso, 0); },
         ""},
        {"tso is case-sensitive", "tso = \"Enable\";\n", 0, [] { EXPECT_EQ(CONFIG.tso, 0); }, ""},
        {"cycle_num at least 1", "cycle_num = 0;\n", 0, [] { EXPECT_EQ(CONFIG.cycle_num, 1); }, ""},
        {"cycle_num", "cycle_num = 5;\n", 0, [] { EXPECT_EQ(CONFIG.cycle_num, 5); }, ""},
        {"fewer queues than cores", "queue_num = 2;\n", 0, [] { EXPECT_EQ(CONFIG.num_queues, 4); },
         ""},
        {"more queues than cores", "queue_num = 8;\n", 0, [] { EXPECT_EQ(CONFIG.num_queues, 8); },
         "2 Available configure hw queues(s) to zare: 8\n"},
        {"mtu too small", "mtu = 68;\n", -1, nullptr, "0 mtu is too small<68>, can't work.\n"},
        {"smallest mtu", "mtu = 69;\n", 0, [] { EXPECT_EQ(CONFIG.mtu, 69); }, ""},
        {"mtu capped", "mtu = 9600;\n", 0, [] { EXPECT_EQ(CONFIG.mtu, 9000); }, ""},
        {"mtu as a 64-bit literal", "mtu = 1400L;\n", 0, [] { EXPECT_EQ(CONFIG.mtu, 1400); }, ""},
        {"both hashes", "s_hash = \"enable\";\nquxel_hash = \"enable\";\n", -1, nullptr,
         "0 s_hash and quxel_hash cannot coexist.\n"},
        {"s_hash alone", "s_hash = \"enable\";\n", 0,
         [] {
             // Together the two hashes fail the load, so each is also tried alone to show that the
             // refusal is about the combination.
             EXPECT_EQ(CONFIG.s_hash, 1);
             EXPECT_EQ(CONFIG.quxel_hash, 0);
         },
         ""},
        {"quxel_hash alone", "quxel_hash = \"enable\";\n", 0,
         [] { EXPECT_EQ(CONFIG.quxel_hash, 1); }, ""},
        {"literal that would wrap", "sock_tx_ring_size = 5000000000;\n", -1, nullptr,
         "zazur.conf:4: integer 5000000000 is out of range for its type\n"},
        {"hexadecimal that would wrap", "mtu = 0x1FFFFFFFF;\n", -1, nullptr,
         "integer 0x1FFFFFFFF is out of range"},
        {"literal beyond 64 bits", "rcvbuf = 99999999999999999999L;\n", -1, nullptr,
         "integer 99999999999999999999 is out of range"},
        {"64-bit value beyond int", "rcvbuf = 5000000000L;\n", -1, nullptr,
         "\"rcvbuf\" = 5000000000 is out of range"},
        {"integer of the wrong type", "mtu = \"big\";\n", -1, nullptr,
         "zazur.conf:4: \"mtu\" must be an integer\n"},
        {"string of the wrong type", "tso = 1;\n", -1, nullptr, "\"tso\" must be a string\n"},
        {"numbers inside strings and comments are text",
         "# port_min = 99999999999\nrpc = \"/tmp/99999999999\"; /* 88888888888 */\n", 0,
         [] { EXPECT_STREQ(CONFIG.rpc_addr, "/tmp/99999999999"); }, ""},
    };
    // The rows share one CONFIG and nothing is unloaded between them, so each load has to start
    // again from the defaults. For instance, the quxel_hash row runs right after the one that
    // enabled s_hash; if that flag survived, the load would fail because the two cannot coexist.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this, a record from an earlier row could satisfy the check of a later one.
        g_messages.clear();
        WriteGlobal((row.own_ports ? std::string() : std::string(kPorts)) + row.lines);
        EXPECT_EQ(LoadConfiguration(&options_), row.result) << AllLogged();
        // Calling an empty std::function would throw, so failure rows skip this step.
        if (row.check) {
            row.check();
        }
        EXPECT_TRUE(Logged(row.message)) << AllLogged();
        // Besides the specific reason, a failed load must name the file with its full path. Either
        // wording is accepted, as the rows do not say at which stage the failure is reported.
        if (row.result != 0) {
            EXPECT_TRUE(Logged("Failed to parse configuration file: " + dir_ + "/zazur.conf\n") ||
                        Logged("Failed to read configuration file: " + dir_ + "/zazur.conf\n"))
                << AllLogged();
        }
    }
}

TEST_F(StackConfig, FileProblemsFailTheLoad) {
    // The directory is still empty at this point, so this is the case of an absent file.
    EXPECT_EQ(LoadConfiguration(&options_), -1);
    EXPECT_TRUE(Logged("0 Failed to read configuration file: " + dir_ + "/zazur.conf\n"));

    // The syntax is valid and a port setting is present, but in the wrong group: settings outside
    // "global" do not count.
    Write("zazur.conf", "other = { port_min = 1; };\n");
    EXPECT_EQ(LoadConfiguration(&options_), -1);
    EXPECT_TRUE(Logged("0 missing global section\n"));

    Write("zazur.conf", "global = { port_min = ; };\n");
    // The earlier failures leave their records behind; clearing them ties the check and its
    // printed log to the syntax error alone.
    g_messages.clear();
    EXPECT_EQ(LoadConfiguration(&options_), -1);
    EXPECT_TRUE(Logged("zazur.conf:1: syntax error")) << AllLogged();
}

TEST_F(StackConfig, OptionsDecideTheCores) {
    // Null options are refused with -1 before anything is read through them.
    EXPECT_EQ(LoadConfiguration(nullptr), -1);
    CPU_ZERO(&options_.cpu_mask);
    EXPECT_EQ(LoadConfiguration(&options_), -1);
    EXPECT_TRUE(Logged("0 invalid core count:0\n"));

    CPU_SET(11, &options_.cpu_mask);
    // Without a directory no file is read, and the load succeeds on built-in values. That includes
    // the port range, which is mandatory as soon as a file is used, so port_min is 30720 below
    // with nothing having set it.
    options_.conf_dir = nullptr;
    EXPECT_EQ(LoadConfiguration(&options_), 0);
    EXPECT_EQ(CONFIG.num_cores, 1);
    // CPU 11 is the single bit in the mask and therefore also the RPC core.
    EXPECT_EQ(CONFIG.rpc_cpu, 11);
    EXPECT_EQ(CONFIG.port_conf_path, nullptr);
    EXPECT_EQ(CONFIG.port_min, 30720);
}

TEST_F(StackConfig, TooLongDirectoryIsRefused) {
    // The directory has 5 + 250 = 255 characters before a file name is appended. It does not
    // exist, but the record must complain about the length, so the check has to come before an
    // attempt to open the file.
    const std::string dir = "/tmp/" + std::string(250, 'd');
    options_.conf_dir = dir.c_str();
    EXPECT_EQ(LoadConfiguration(&options_), -1);
    EXPECT_TRUE(Logged("is too long"));
}

// "port.conf" describing two ports: each port gets the element of its own name.
TEST_F(StackConfig, PortConfMatchesTheElementByInterfaceName) {
    WriteGlobal(kPorts);
    // This load stores the path of "port.conf"; load_port_conf_info takes no path and depends on
    // it. The file itself may be written afterwards, because it is read when a port is looked up.
    ASSERT_EQ(LoadConfiguration(&options_), 0);
    Write("port.conf",
          "portinfo = (\n"
          "  { vlan_id = 0; ip = \"198.18.1.2\"; prefix = 24; ifname = \"zt0\"; },\n"
          "  { vlan_id = 12; ip = \"10.2.0.7\"; prefix = 16; ifname = \"zt1\"; }\n"
          ");\n");
    // A start value other than 0 makes the expected VLAN id 0 of zt0 prove that the output was
    // written.
    uint16_t vlan = 99;
    uint32_t addr = 0;
    uint32_t mask = 0;
    ASSERT_EQ(load_port_conf_info("zt0", &vlan, &addr, &mask), 0) << AllLogged();
    EXPECT_EQ(vlan, 0);
    EXPECT_EQ(addr, Ip("198.18.1.2"));
    EXPECT_EQ(mask, Ip("255.255.255.0"));
    ASSERT_EQ(load_port_conf_info("zt1", &vlan, &addr, &mask), 0);
    EXPECT_EQ(vlan, 12);
    EXPECT_EQ(addr, Ip("10.2.0.7"));
    EXPECT_EQ(mask, Ip("255.255.0.0"));

    EXPECT_EQ(load_port_conf_info("zt2", &vlan, &addr, &mask), -1);
    EXPECT_TRUE(Logged("port info for zt2 not found"));
    // A failed lookup leaves the outputs alone: the address is still the one of zt1 from the call
    // before.
    EXPECT_EQ(addr, Ip("10.2.0.7"));
}

TEST_F(StackConfig, PortConfElementsMustBeComplete) {
    WriteGlobal(kPorts);
    ASSERT_EQ(LoadConfiguration(&options_), 0);
    struct Row {
        const char* element;
        const char* message;
    };
    // The broken element is the second in the list, hence idx:1 in the records, which count from
    // 0.
    const Row rows[] = {
        {"ip = \"1.2.3.4\"; prefix = 24; ifname = \"p\";", "0 port info idx:1 missing vlan id.\n"},
        {"vlan_id = 1; prefix = 24; ifname = \"p\";", "0 port info idx:1 missing IP address.\n"},
        {"vlan_id = 1; ip = \"1.2.3\"; prefix = 24; ifname = \"p\";",
         "0 port info\tidx:1 Invalid IP address:1.2.3\n"},
        {"vlan_id = 1; ip = \"1.2.3.4\"; ifname = \"p\";",
         "0 port info idx:1 missing ip prefix.\n"},
        {"vlan_id = 1; ip = \"1.2.3.4\"; prefix = 33; ifname = \"p\";",
         "\"prefix\" = 33 is out of range"},
        {"vlan_id = 1; ip = \"1.2.3.4\"; prefix = 8;", "0 port info idx:1 missing ifname.\n"},
        {"vlan_id = 4096; ip = \"1.2.3.4\"; prefix = 8; ifname = \"p\";",
         "\"vlan_id\" = 4096 is out of range"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.element);
        g_messages.clear();
        Write("port.conf",
              std::string("portinfo = ( { vlan_id = 0; ip = \"198.18.1.2\"; prefix = 24; ifname "
                          "= \"zt0\"; },\n  { ") +
                  row.element + " } );\n");
        uint16_t vlan = 0;
        uint32_t addr = 0;
        uint32_t mask = 0;
        // The lookup asks for zt0, whose element is complete and comes first, and still fails. The
        // list is therefore validated as a whole, and one bad element makes the other ports
        // unavailable too.
        EXPECT_EQ(load_port_conf_info("zt0", &vlan, &addr, &mask), -1);
        EXPECT_TRUE(Logged(row.message)) << AllLogged();
    }

    // A negative prefix is treated as 0 and gives an empty mask, whereas 33 is refused above. The
    // mask starts at 1 so that the resulting 0 is known to have been written.
    Write("port.conf",
          "portinfo = ( { vlan_id = 0; ip = \"1.1.1.1\"; prefix = -4; ifname = \"zt0\"; } );\n");
    uint16_t vlan = 0;
    uint32_t addr = 0;
    uint32_t mask = 1;
    EXPECT_EQ(load_port_conf_info("zt0", &vlan, &addr, &mask), 0);
    EXPECT_EQ(mask, 0u);

    // An empty list and a missing one are reported alike.
    for (const char* text : {"portinfo = ();\n", "other = 1;\n"}) {
        g_messages.clear();
        Write("port.conf", text);
        EXPECT_EQ(load_port_conf_info("zt0", &vlan, &addr, &mask), -1);
        EXPECT_TRUE(Logged("0 the zazur.conf missing port info.\n"));
    }
    std::filesystem::remove(dir_ + "/port.conf");
    EXPECT_EQ(load_port_conf_info("zt0", &vlan, &addr, &mask), -1);
    EXPECT_TRUE(Logged("0 Failed to read configuration file: " + dir_ + "/port.conf\n"));
}

TEST_F(StackConfig, PortConfNeedsAConfigurationDirectory) {
    options_.conf_dir = nullptr;
    ASSERT_EQ(LoadConfiguration(&options_), 0);
    uint16_t vlan = 0;
    uint32_t addr = 0;
    uint32_t mask = 0;
    // For ports a missing directory is an error, since the caller needs an address. The ARP and
    // static route loaders return 0 in the same situation.
    EXPECT_EQ(load_port_conf_info("zt0", &vlan, &addr, &mask), -1);
    EXPECT_TRUE(Logged("0 Failed to get the port configuration file.\n"));
}

// Two ports: zt0 in use (it gets a connected route), zt1 not yet.
class StackRoutes : public StackConfig {
  protected:
    void SetUp() override {
        // The base part comes first because it creates the directory and options that the
        // following lines use.
        StackConfig::SetUp();
        WriteGlobal(kPorts);
        ASSERT_EQ(LoadConfiguration(&options_), 0);
        AddPort("zt0", 0, "198.18.1.2", "255.255.255.0", ZARE_PORT_IN_USE);
        AddPort("zt1", 1, "10.2.0.7", "255.255.0.0", 0);
        // A port id of -1 makes this entry unusable: a route naming it gets the same "isn't in the
        // ethernet port init table" record as one naming a port that does not exist.
        AddPort("broken", -1, "10.3.0.1", "255.0.0.0", 0);
    }
    // Appends to the global port list, so the first call fills ports[0]. The caller must keep the
    // number of ports within the array. A name that is too long is cut to fit.
    void AddPort(const char* name, int port_id, const char* ip, const char* mask, uint16_t flags) {
        zare_port_info& port = CONFIG.ports[CONFIG.num_ports++];
        snprintf(port.name, sizeof(port.name), "%s", name);
        port.port_id = port_id;
        port.ip_addr = Ip(ip);
        port.netmask = Ip(mask);
        port.flags = flags;
    }
    // Builds one list element without a separator, so callers add the commas. The values are not
    // checked, which lets tests pass a prefix of 33 or a malformed address.
    static std::string Route(const char* daddr, const char* gw, int prefix, const char* ifname) {
        return std::string("{ daddr = \"") + daddr + "\"; gwaddr = \"" + gw +
               "\"; prefix = " + std::to_string(prefix) + "; ifname = \"" + ifname + "\"; }";
    }
};

TEST_F(StackRoutes, ConnectedRoutesThenStaticRoutesLongestPrefixFirst) {
    // Eleven elements, five of them valid: two default routes, the /16 and the /24 given twice.
    // The other six have, in order, no gateway, an unknown port, an unusable port, a prefix of 33,
    // a bad destination and a bad gateway. "default" is accepted as a destination, like 0.0.0.0.
    Write("route.conf", "routes = (\n" + Route("0.0.0.0", "198.18.1.1", 0, "zt0") + ",\n" +
                            Route("172.16.0.0", "198.18.1.254", 16, "zt0") + ",\n" +
                            Route("172.17.5.0", "10.2.0.1", 24, "zt1") + ",\n" +
                            Route("172.17.5.0", "10.2.0.1", 24, "zt1") + ",\n" +
                            "{ daddr = \"1.0.0.0\"; prefix = 8; ifname = \"zt0\"; },\n" +
                            Route("9.9.9.0", "1.1.1.1", 24, "nosuch") + ",\n" +
                            Route("9.9.9.0", "1.1.1.1", 24, "broken") + ",\n" +
                            Route("9.9.9.0", "1.1.1.1", 33, "zt0") + ",\n" +
                            Route("9.9.9", "1.1.1.1", 24, "zt0") + ",\n" +
                            Route("9.9.9.0", "gateway", 24, "zt0") + ",\n" +
                            Route("default", "10.2.0.1", 0, "zt1") + "\n);\n");
    ASSERT_EQ(SetRoutingTable(), 0);
    // One connected route plus the five valid elements would make 6, but the second default route
    // replaces the first, which leaves 5. Identical /24 routes are both kept. Bad elements are
    // skipped one by one here, unlike in "port.conf" and "arp.conf", where one spoils the whole
    // file.
    ASSERT_EQ(CONFIG.num_routes, 5) << AllLogged();
    const zare_route_entry* rt = CONFIG.rtable;
    // Connected route of zt0.
    EXPECT_EQ(rt[0].saddr, Ip("198.18.1.2"));
    EXPECT_EQ(rt[0].daddr, Ip("198.18.1.0"));
    EXPECT_EQ(rt[0].masked_daddr, Ip("198.18.1.0"));
    EXPECT_EQ(rt[0].gwaddr, 0u);
    EXPECT_EQ(rt[0].prefix, 24);
    EXPECT_EQ(rt[0].port_id, 0);
    // The two identical /24 routes, then the /16, then the default route (the later one).
    for (int i : {1, 2}) {
        EXPECT_EQ(rt[i].daddr, Ip("172.17.5.0"));
        EXPECT_EQ(rt[i].mask, Ip("255.255.255.0"));
        // The file gives no source address; it is taken from the port the route leaves through,
        // here zt1.
        EXPECT_EQ(rt[i].saddr, Ip("10.2.0.7"));
        EXPECT_EQ(rt[i].port_id, 1);
    }
    EXPECT_EQ(rt[3].prefix, 16);
    EXPECT_EQ(rt[3].masked_daddr, Ip("172.16.0.0"));
    EXPECT_EQ(rt[3].gwaddr, Ip("198.18.1.254"));
    EXPECT_EQ(rt[4].prefix, 0);
    EXPECT_EQ(rt[4].mask, 0u);
    EXPECT_EQ(rt[4].gwaddr, Ip("10.2.0.1"));
    EXPECT_EQ(rt[4].port_id, 1);
    // default_route points into the table itself, so it has to refer to the entry's final place. A
    // pointer taken before the entries are put in prefix order could end up at another route.
    EXPECT_EQ(CONFIG.default_route, &rt[4]);
    // zt1 was added without this flag; a static route through it puts it in use. It still gets no
    // connected route in this run, as the count of 5 shows.
    EXPECT_NE(CONFIG.ports[1].flags & ZARE_PORT_IN_USE, 0);

    EXPECT_TRUE(Logged("0 Invalid route entry\n"));
    EXPECT_TRUE(Logged("0 device nosuch isn't in the ethernet port init table.\n"));
    EXPECT_TRUE(Logged("0 device broken isn't in the ethernet port init table.\n"));
    EXPECT_TRUE(Logged("0 Prefix length should be between 0 - 32.\n"));
    EXPECT_TRUE(Logged("0 Invalid route daddr\n"));
    EXPECT_TRUE(Logged("0 Invalid route gwaddr\n"));
    EXPECT_TRUE(Logged("2 Default Route GW set!\n"));
    EXPECT_TRUE(Logged("2 add static route entry for dest ip:172.16.0.0, outif:zt0<0>\n"));
}

TEST_F(StackRoutes, RouteFileProblems) {
    // No file: connected routes only.
    ASSERT_EQ(SetRoutingTable(), 0);
    EXPECT_EQ(CONFIG.num_routes, 1);
    EXPECT_EQ(CONFIG.default_route, nullptr);
    // Called directly, the file loader reports the missing file with -1. SetRoutingTable above
    // returned 0 for the same situation, because static routes are optional to it.
    EXPECT_EQ(SetRoutingTableFromFile(), -1);
    EXPECT_TRUE(Logged("0 Skip loading static routing table\n"));

    Write("route.conf", "routes = ();\n");
    g_messages.clear();
    EXPECT_EQ(SetRoutingTableFromFile(), -1);
    EXPECT_TRUE(Logged("0 No routes found\n"));

    Write("route.conf", "other = ();\n");
    // Needed here: the "Skip loading" record expected below was already logged when the file was
    // absent.
    g_messages.clear();
    EXPECT_EQ(SetRoutingTableFromFile(), -1);
    EXPECT_TRUE(Logged("0 Skip loading static routing table\n"));
}

TEST_F(StackRoutes, TheTableHoldsAtMost256Routes) {
    std::string routes = "routes = (\n";
    for (int i = 0; i < 300; ++i) {
        routes +=
            (i != 0 ? ",\n" : "") +
            Route(("10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0").c_str(),
                  "198.18.1.1", 24, "zt0");
    }
    Write("route.conf", routes + "\n);\n");
    // Overflow is not a failure: the surplus is dropped with a record and the call returns 0. The
    // connected route takes a place too, so 255 of the 300 fit.
    ASSERT_EQ(SetRoutingTable(), 0);
    EXPECT_EQ(CONFIG.num_routes, MAX_ROUTE_ENTRY);
    EXPECT_TRUE(Logged("0 Maximum routing entry limit (256) has been reached."));
}

TEST_F(StackRoutes, ArpConfLoadsAllEntriesAndFindsTheGateway) {
    Write("route.conf", "routes = (" + Route("0.0.0.0", "198.18.1.1", 0, "zt0") + ");\n");
    ASSERT_EQ(SetRoutingTable(), 0);
    Write("arp.conf",
          "arp = (\n"
          "  { ip = \"198.18.1.1\"; prefix = 32; mac = \"02:00:00:00:00:01\"; },\n"
          "  { ip = \"10.2.0.0\"; prefix = 16; mac = \"0a:1B:2c:3D:4e:5F\"; },\n"
          "  { ip = \"10.2.0.0\"; prefix = 16; mac = \"0a:1B:2c:3D:4e:5F\"; },\n"
          "  { ip = \"10.9.9.9\"; prefix = -3; mac = \"00:00:00:00:00:09\"; }\n"
          ");\n");
    ASSERT_EQ(SetARPTable(), 0) << AllLogged();
    ASSERT_EQ(CONFIG.num_arp, 4);
    const zare_arp_entry* arp = CONFIG.arp_table;
    EXPECT_EQ(CONFIG.gateway_arp, &arp[0]);
    EXPECT_EQ(arp[0].mask, 0xFFFFFFFFu);
    EXPECT_EQ(arp[0].mac[5], 1);
    EXPECT_EQ(arp[1].prefix, 16);
    EXPECT_EQ(arp[1].mask, Ip("255.255.0.0"));
    EXPECT_EQ(arp[1].masked_ip, Ip("10.2.0.0"));
    // The hexadecimal digits in the file mix upper and lower case and must give the same bytes.
    const uint8_t mac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    EXPECT_EQ(memcmp(arp[1].mac, mac, 6), 0);
    EXPECT_EQ(memcmp(arp[2].mac, mac, 6), 0);
    EXPECT_EQ(arp[3].mask, 0u);
    EXPECT_EQ(arp[3].masked_ip, 0u);
    EXPECT_TRUE(Logged("2 ARP Gateway SET!\n"));
}

TEST_F(StackRoutes, ArpConfIsTakenWholeOrNotAtAll) {
    Write("route.conf", "routes = (" + Route("0.0.0.0", "198.18.1.1", 0, "zt0") + ");\n");
    ASSERT_EQ(SetRoutingTable(), 0);
    struct Row {
        const char* second;
        const char* message;
    };
    // Each row is the second element, reported as idx:1. The MAC rows cover too few groups, a
    // group with too many digits and a negative group.
    const Row rows[] = {
        {"ip = \"10.0.0.2\"; prefix = 32;", "0 ARP idx:1 missing mac\n"},
        {"prefix = 32; mac = \"00:00:00:00:00:02\";", "0 ARP idx:1 missing IP address\n"},
        {"ip = \"10.0.0\"; prefix = 32; mac = \"00:00:00:00:00:02\";",
         "0 ARP idx:1 Invalid IP address:10.0.0\n"},
        {"ip = \"10.0.0.2\"; mac = \"00:00:00:00:00:02\";", "0 ARP idx:1 missing prefix\n"},
        {"ip = \"10.0.0.2\"; prefix = 33; mac = \"00:00:00:00:00:02\";",
         "0 ARP idx:1 invalid prefix value:33\n"},
        {"ip = \"10.0.0.2\"; prefix = 32; mac = \"00:00:00:00:02\";",
         "0 ARP idx:1 invalid mac address:00:00:00:00:02\n"},
        {"ip = \"10.0.0.2\"; prefix = 32; mac = \"00:00:00:00:00:555\";",
         "0 ARP idx:1 invalid mac address:00:00:00:00:00:555\n"},
        {"ip = \"10.0.0.2\"; prefix = 32; mac = \"-1:00:00:00:00:55\";",
         "0 ARP idx:1 invalid mac address:-1:00:00:00:00:55\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.second);
        g_messages.clear();
        Write("arp.conf", std::string("arp = ( { ip = \"198.18.1.1\"; prefix = 32; mac = "
                                      "\"02:00:00:00:00:01\"; },\n { ") +
                              row.second + " } );\n");
        // The first element is valid and even belongs to the gateway, yet after the failure no
        // entry counts and gateway_arp is null. Code that reads the table therefore sees the
        // complete file or nothing.
        EXPECT_EQ(SetARPTable(), -1);
        EXPECT_EQ(CONFIG.num_arp, 0);
        EXPECT_EQ(CONFIG.gateway_arp, nullptr);
        EXPECT_TRUE(Logged(row.message)) << AllLogged();
    }

    for (auto [text, message] : {std::pair{"arp = ();\n", "0 No ARP entry found\n"},
                                 std::pair{"other = ();\n", "0 No ARP section found\n"}}) {
        g_messages.clear();
        Write("arp.conf", text);
        EXPECT_EQ(SetARPTable(), -1);
        EXPECT_TRUE(Logged(message));
    }
    std::string many = "arp = (";
    // The <= adds one element more than the table holds, 1025 for 1024. Repeating the same element
    // is enough, since duplicates are accepted. Unlike surplus routes, surplus ARP entries fail
    // the load.
    for (int i = 0; i <= ZARE_MAX_ARP_ENTRIES; ++i) {
        many += std::string(i != 0 ? "," : "") +
                "{ ip = \"10.1.0.1\"; prefix = 32; mac = \"00:00:00:00:00:01\"; }";
    }
    Write("arp.conf", many + ");\n");
    g_messages.clear();
    EXPECT_EQ(SetARPTable(), -1);
    EXPECT_TRUE(Logged("1025 ARP entries exceed the table of 1024"));
    std::filesystem::remove(dir_ + "/arp.conf");
    EXPECT_EQ(SetARPTable(), -1);
    EXPECT_TRUE(Logged("0 Skip loading static ARP table\n"));
    // The failures above empty the table but do not release it, so the pointer remains valid.
    EXPECT_NE(CONFIG.arp_table, nullptr);
}

TEST_F(StackConfig, ArpWithoutAConfigurationDirectory) {
    options_.conf_dir = nullptr;
    ASSERT_EQ(LoadConfiguration(&options_), 0);
    // Running without a directory is a supported setup: the table exists and the call succeeds,
    // while a directory without the file gives -1.
    EXPECT_EQ(SetARPTable(), 0);
    EXPECT_NE(CONFIG.arp_table, nullptr);
    EXPECT_TRUE(Logged("2 not found static arp file.\n"));
    EXPECT_EQ(SetRoutingTableFromFile(), 0);
    EXPECT_TRUE(Logged("2 not found static route file.\n"));
    // Unloading clears both table pointers. TearDown calls it again afterwards, so a second call
    // with null pointers has to be harmless.
    UnloadConfiguration();
    EXPECT_EQ(CONFIG.arp_table, nullptr);
    EXPECT_EQ(CONFIG.rtable, nullptr);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
