// The control thread, the per-core commands and the management methods over a running stack
// (StackHarness on the test I/O module): the test thread is the master core, whose pass polls the
// management server and runs the commands posted to the cores; a client of the test talks to the
// server's socket in the harness's configuration directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_cycles.h>
#include <rte_lcore.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tcpstack/capture/pcap_capture.h"
#include "tcpstack/config/config.h"
#include "tcpstack/core/context.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/eal_test_util.h"
#include "tcpstack/mgmt/ctl_thread.h"
#include "tcpstack/mgmt/dpcmd.h"
#include "tcpstack/mgmt/rpc_registry.h"
#include "tcpstack/mgmt/zare_rpc.h"
#include "tcpstack/rpc_test_client.h"
#include "tcpstack/socket/zare_epoll.h"
#include "tcpstack/stack_test_util.h"
#include "tcpstack/tcp/tcp_in.h"
#include "tcpstack/tcp/tcp_stream.h"
#include "tcpstack/tcp/tcp_timers.h"

namespace zumet::vorn::tcpstack {
namespace {

namespace json = boost::json;
using rpc_test::Client;
using rpc_test::ErrorCode;
using stack_test::HarnessOptions;
using stack_test::StackHarness;

// Holds the sum of the arguments, not a number of calls: with an argument of 3, one run leaves 3
// and a second would leave 6.
int g_command_runs = 0;
// The argument is the manager's dpcmd_arg and has to point to an int that lives until the command
// has run.
void CountingCommand(zare_manager*, void* arg) {
    g_command_runs += *static_cast<int*>(arg);
}

class ControlThread : public ::testing::Test {
  protected:
    void SetUp() override {
        HarnessOptions options;
        options.proc_arp =
            "198.18.1.1       0x1         0x2         02:aa:00:00:00:01     *        net_null0\n";
        // A static entry, kept apart from the neighbours above: the ARP table method is expected
        // to list this one and not 198.18.1.1.
        options.arp_conf =
            "arp = ( { ip = \"198.18.1.40\"; prefix = 32; mac = \"02:00:00:00:00:40\"; } );\n";
        ASSERT_TRUE(stack_.Start(options));
        // Captures go to a fresh directory for each test, so a test can tell that nothing was
        // written by finding it empty.
        capture_dir_ = rpc_test::TempDir();
        zare_pcap_set_directory(capture_dir_.c_str());
        // The socket address is taken from CONFIG after the start, once the harness has set it and
        // the server listens there.
        ASSERT_TRUE(client_.ConnectUnix(CONFIG.rpc_addr));
    }
    void TearDown() override {
        // The stack stops first, so that nothing of it can still be using the capture directory
        // when the default is put back and the files are removed.
        stack_.Stop();
        zare_pcap_set_directory(ZARE_PCAP_DEFAULT_DIRECTORY);
        std::filesystem::remove_all(capture_dir_);
    }

    // The master core's part of a pass: the server's poll and the commands posted to the cores
    // this thread stands for.
    void Pass() {
        // Client and server share this thread, so a request is answered only if the client runs
        // this function while it waits for the reply.
        zare_rpc_accept();
        for (zare_manager* mgr : cores_) {
            // A core without a pending command is skipped. For the others the command runs here,
            // on the test thread, in place of the core's own loop.
            if (mgr->dpcmd.load() != ZARE_DPCMD_NONE) {
                pal_dpcmd_process(mgr);
            }
        }
    }

    StackHarness stack_;
    // Empty unless a test fills it. A test whose method posts commands to cores has to list their
    // managers here first, or the commands stay pending and no answer comes.
    std::vector<zare_manager*> cores_;
    // Declared after cores_, which the callback reads through this, so the client is destroyed
    // before the list and the stack.
    Client client_{[this] { Pass(); }};
    std::string capture_dir_;
};

TEST_F(ControlThread, CommandTableRegistersOnceAndRunsOnlyRegisteredCommands) {
    // The slot count is one past the last valid number, and -1 is just below the first.
    EXPECT_EQ(sys_dpcmd_register(ZARE_DPCMD_SLOTS, CountingCommand), -1);
    EXPECT_EQ(sys_dpcmd_register(-1, CountingCommand), -1);
    EXPECT_EQ(sys_dpcmd_register(ZARE_DPCMD_CPU_USAGE, CountingCommand), -1);  // the sampler's
    // A null handler must not occupy the slot, or the registration on the next line could not
    // succeed.
    EXPECT_EQ(sys_dpcmd_register(15, nullptr), -1);
    // The command table belongs to the process and not to the fixture, so slot 15 may still be
    // taken when the tests are repeated in one run. The second attempt has to fail in either case,
    // and the rest is then skipped.
    const int first = sys_dpcmd_register(15, CountingCommand);
    EXPECT_EQ(sys_dpcmd_register(15, CountingCommand), -1);
    if (first != 0) {
        GTEST_SKIP() << "slot 15 was taken before this test";
    }
    zare_manager* mgr = stack_.mgr();
    int add = 3;
    g_command_runs = 0;
    for (uint8_t number : {uint8_t{15}, uint8_t{16}, uint8_t{63}}) {
        // The argument is set before the number, because a number other than ZARE_DPCMD_NONE is
        // what marks a command as pending.
        mgr->dpcmd_arg = &add;
        mgr->dpcmd.store(number);
        pal_dpcmd_process(mgr);
        // The slot is released for unregistered numbers too; otherwise the core would look busy
        // and could take no further command.
        EXPECT_EQ(mgr->dpcmd.load(), ZARE_DPCMD_NONE) << int{number};
    }
    // Only number 15 has a handler, so the argument 3 is added once and 16 and 63 add nothing.
    EXPECT_EQ(g_command_runs, 3);
}

// Two cores at 25% and 50% since their last sample, and a CPU of the mask without a core.
TEST_F(ControlThread, CpuUsageComesFromEveryCoreThroughItsCommand) {
    // The mask is process-wide, so it is kept here and put back as soon as the answer is in.
    const cpu_set_t saved_mask = CONFIG.cpu_mask;
    constexpr int kOther = 200;
    constexpr int kIdleCpu = 201;
    // A manager without a thread or a context behind it; its command runs because the test lists
    // it in cores_.
    zare_manager other{};
    other.dpcmd.store(ZARE_DPCMD_NONE);
    other.ready.store(1);
    zare_manager* mine = stack_.mgr();
    // Busy over total gives the percentages: 1 of 1 + 3 million million cycles is 25, and for the
    // other core 1 of 1 + 1 is 50.
    mine->busy = 1;
    mine->busy_cycles = 1000000000000ull;
    mine->idle_cycles = 3000000000000ull;
    other.busy = 1;
    other.busy_cycles = 1000000000000ull;
    other.idle_cycles = 1000000000000ull;
    // Setting the time stamps to now keeps the span up to the sample tiny beside the million
    // million cycles set above.
    mine->last_tsc = other.last_tsc = rte_rdtsc();
    g_zare[kOther] = &other;
    CPU_SET(kOther, &CONFIG.cpu_mask);
    CPU_SET(kIdleCpu, &CONFIG.cpu_mask);
    cores_ = {mine, &other};

    const json::value answer = client_.CallMethod("rpc_get_cpu_usage");
    // The global slot is emptied before the checks, since it points to a local variable of this
    // test.
    g_zare[kOther] = nullptr;
    CONFIG.cpu_mask = saved_mask;
    // The answer is ordered by CPU number, and the CPU of the mask without a manager is reported
    // with 0 instead of being left out.
    const json::array expected = {json::object{{"cpu[" + std::to_string(stack_.cpu()) + "]", 25}},
                                  json::object{{"cpu[200]", 50}}, json::object{{"cpu[201]", 0}}};
    EXPECT_EQ(answer.at("result"), expected) << answer;
    EXPECT_EQ(mine->busy_cycles, 0u);  // a new sample starts
}

TEST_F(ControlThread, EchoNeighboursAndArpResyncFromTheControlThread) {
    EXPECT_EQ(client_.CallMethod("rpc_echo").at("result"), (json::object{{"head", "hello zare"}}));
    // A method without parameters refuses even an empty object.
    EXPECT_EQ(ErrorCode(client_.CallMethod("rpc_echo", "{}")), -32602);

    stack_.WriteProcArp(
        "198.18.1.7       0x1         0x2         02:aa:00:00:00:07     *        net_null0\n");
    EXPECT_EQ(client_.CallMethod("rpc_sync_arp").at("result"), 0);
    // The control thread handles its tasks in order: the dump comes after the resync.
    const json::array dump = client_.CallMethod("rpc_dump_neigh").at("result").as_array();
    // Neighbours and routes share one array and differ by the "mac" member. `route` turns true at
    // the first route, after which another neighbour breaks the order; `seen` gathers over all
    // entries because the dump may hold more neighbours than the one looked for.
    bool seen = false;
    bool route = false;
    for (const json::value& entry : dump) {
        const json::object& fields = entry.as_object();
        if (fields.contains("mac")) {
            EXPECT_FALSE(route) << "neighbours come before routes";
            seen = seen ||
                   (fields.at("ip") == "198.18.1.7" && fields.at("mac") == "02:aa:00:00:00:07");
        } else {
            route = true;
            for (const char* key :
                 {"location", "destination", "getway", "source", "netmask", "prefix", "out_if"}) {
                EXPECT_TRUE(fields.contains(key)) << key;
            }
        }
    }
    EXPECT_TRUE(seen) << dump;
}

TEST_F(ControlThread, FullRingAnswersOperationFailed) {
    // With the control thread gone nothing takes tasks off the ring, so it can be filled to a
    // known level.
    kill_ctl_thread();
    int queued = 0;
    // The limit lies well above the expected fill, so the loop ends even if no send is refused.
    while (queued < 200) {
        zare_ctl_task* task = alloc_and_init_ctl_task(99, nullptr);  // a type that does nothing
        // A task handed over belongs to the ring and is freed by its reader; one that was refused
        // stays with the sender, who has to free it.
        if (send_ctl_cmd(task) != 0) {
            free_ctl_task(task);
            break;
        }
        ++queued;
    }
    // The refused send is not counted: 127 tasks went in and the 128th found no room.
    EXPECT_EQ(queued, 127);
    // The request cannot be queued, so the server has to answer it with an error itself instead of
    // leaving the client waiting for the control thread.
    const json::value refused = client_.CallMethod("rpc_echo");
    ASSERT_EQ(ErrorCode(refused), -32603) << refused;
    EXPECT_EQ(refused.at("error").at("message"), "operation failed");
    ASSERT_EQ(create_ctl_thread(), 0);
    // The new thread drains the queued tasks; until it made room requests are refused.
    json::value echo;
    const auto deadline = std::chrono::steady_clock::now() + rpc_test::kWaitLimit;
    // Only the "operation failed" code is retried. A success or another error ends the loop at
    // once, and the deadline ends it if the ring does not drain.
    do {
        echo = client_.CallMethod("rpc_echo");
    } while (ErrorCode(echo) == -32603 && std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(echo.as_object().contains("result")) << echo;
    EXPECT_EQ(echo.at("result").at("head"), "hello zare");
}

TEST_F(ControlThread, TablesAndStatisticsHaveTheirShapes) {
    EXPECT_EQ(ErrorCode(client_.CallMethod("rpc_ifconfig", R"({"a":1})")), -32602);
    const json::value ports = client_.CallMethod("rpc_ifconfig").at("result");
    // An assertion that ends the test, because the next line reads the first element.
    ASSERT_GE(ports.as_array().size(), 1u);
    const json::object& port = ports.as_array()[0].as_object();
    EXPECT_EQ(port.at("name"), "net_null0");
    EXPECT_EQ(port.at("ifidx"), 0);
    EXPECT_EQ(port.at("ipaddr"), "198.18.1.2");
    EXPECT_EQ(port.at("netmask"), "255.255.255.0");
    // Six pairs of hex digits and five separators make 17 characters.
    EXPECT_EQ(port.at("hwaddr").as_string().size(), 17u);
    EXPECT_EQ(port.at("mtu"), CONFIG.mtu);

    const json::object config =
        client_.CallMethod("rpc_dump_global_config").at("result").as_object();
    // The harness was started with its default single core, so the count is 1 and the list holds
    // just that CPU.
    EXPECT_EQ(config.at("zare core number"), 1);
    EXPECT_EQ(config.at("cpus"), (json::array{stack_.cpu()}));
    EXPECT_EQ(config.at("max flows"), 1024);
    EXPECT_EQ(config.at("rpc address"), CONFIG.rpc_addr);
    EXPECT_TRUE(config.contains("port configuraion file"));
    EXPECT_TRUE(config.contains("number of driver tx mbufs"));

    const json::array routes = client_.CallMethod("rpc_dump_route_table").at("result").as_array();
    ASSERT_GE(routes.size(), 1u);
    EXPECT_EQ(routes[0], (json::object{{"location", 0},
                                       {"destination", "198.18.1.0"},
                                       {"getway", "0.0.0.0"},
                                       {"source", "198.18.1.2"},
                                       {"netmask", "255.255.255.0"},
                                       {"out_if", 0},
                                       {"prefix", 24}}));
    EXPECT_EQ(client_.CallMethod("rpc_dump_arp_table").at("result"),
              (json::array{json::object{{"ip", "198.18.1.40"}, {"hwaddr", "02:00:00:00:00:40"}}}));
    // This test creates no stream, so the count is 0 beside the limit of 1024 that the
    // configuration dump also shows.
    EXPECT_EQ(client_.CallMethod("rpc_get_flow_cnt").at("result"),
              (json::array{json::object{{"flow cnt", 0}, {"max flow", 1024}}}));
    const json::array mem = client_.CallMethod("rpc_get_mem_stats").at("result").as_array();
    ASSERT_GE(mem.size(), 1u);
    EXPECT_EQ(mem[0].as_object().size(), 5u);

    const json::object hw =
        client_.CallMethod("rpc_get_hw_stats", R"({"port_id":0})").at("result").as_object();
    for (const char* key : {"ipackets", "opackets", "ibytes", "obytes", "imissed", "ierrors",
                            "oerrors", "rx_nombuf"}) {
        EXPECT_TRUE(hw.contains(key)) << key;
    }
    // Two kinds of refusal: 77 is a well-formed number without a port behind it, so the method
    // itself fails, while -1 or no parameters at all do not get past the parameter check.
    EXPECT_EQ(client_.CallMethod("rpc_get_hw_stats", R"({"port_id":77})").at("error").at("message"),
              "Method failed");
    EXPECT_EQ(ErrorCode(client_.CallMethod("rpc_get_hw_stats", R"({"port_id":-1})")), -32602);
    EXPECT_EQ(ErrorCode(client_.CallMethod("rpc_get_hw_stats")), -32602);
    EXPECT_TRUE(
        client_.CallMethod("rpc_get_hw_xstats", R"({"port_id":0})").at("result").is_object());
}

// Capture requests that never reach a session: bad points, hostile names, unknown ids.
TEST_F(ControlThread, CaptureRequestsAreCheckedBeforeAnythingIsMade) {
    EXPECT_EQ(client_.CallMethod("rpc_pcap_list_caps").at("result"),
              (json::array{json::object{{"id", 0},
                                        {"name", "PKT_CAPTURE_DRIVER_TX"},
                                        {"help", "capture pkts at dpdk driver tx side"}},
                           json::object{{"id", 1},
                                        {"name", "PKT_CAPTURE_DRIVER_RX"},
                                        {"help", "capture pkts at dpdk driver rx side"}}}));
    // The JSON is put together as plain text, so the point and file names passed in must not need
    // escaping. A request differs from the next in these two values alone.
    auto create = [&](const std::string& point, const std::string& file) {
        return client_.CallMethod(
            "rpc_pcap_create",
            R"({"capture_point":")" + point + R"(","file":")" + file +
                R"(","count":0,"src":0,"dst":0,"src_port":0,"dst_port":0,"cpu":0})");
    };
    const json::value unsupported = create("PKT_CAPTURE_SOMEWHERE", "a.pcap");
    EXPECT_EQ(ErrorCode(unsupported), -32602);
    EXPECT_EQ(unsupported.at("error").at("message"), "Unsupported capture point");
    // Names with a directory part, the two dot names and the empty name are valid strings, so they
    // pass the parameter check and get the result -1. The name of 300 characters below fails
    // earlier, as a parameter error.
    for (const char* name : {"../escape.pcap", "sub/dir.pcap", "/etc/passwd", ".", "..", ""}) {
        EXPECT_EQ(create("PKT_CAPTURE_DRIVER_RX", name).at("result"), -1) << name;
    }
    EXPECT_EQ(ErrorCode(create("PKT_CAPTURE_DRIVER_RX", std::string(300, 'a'))), -32602);
    // "../escape.pcap" would land beside the capture directory, where the emptiness check that
    // follows could not see it.
    EXPECT_FALSE(std::filesystem::exists(capture_dir_ + "/../escape.pcap"));
    EXPECT_TRUE(std::filesystem::is_empty(capture_dir_));
    EXPECT_EQ(client_.CallMethod("rpc_pcap_destroy", R"({"session_id":12345})").at("result"), -1);
    // 4294967295 is the largest 32-bit value: still a valid id, so it is answered like any unknown
    // session and not as a parameter error.
    EXPECT_EQ(client_.CallMethod("rpc_pcap_destroy", R"({"session_id":4294967295})").at("result"),
              -1);
    EXPECT_EQ(client_.CallMethod("rpc_pcap_list_sessions").at("result"), json::array());
}

// Every reported counter, where a core keeps it, and its two names.
struct ReportedCounter {
    // Names the object inside the rpc_tcp_stats answer that holds the counter; `name` is its key
    // there.
    const char* group;
    const char* name;
    // The key in the flat rpc_monitor_stats answer. It is written out because it does not follow
    // from the other two: "invalid_tcp_hdr" becomes "net_tcp_invalid_hdr".
    const char* monitor_name;
    // Returns a reference, so the same table entry serves to set the counter in any manager.
    uint64_t& (*field)(zare_manager&);
};
// Each macro makes a lambda without captures, which converts to the function pointer in the table.
// NET picks a member of nstat and TCP one of tstat.
#define NET(member) [](zare_manager& m) -> uint64_t& { return m.nstat.member; }
#define TCP(member) [](zare_manager& m) -> uint64_t& { return m.tstat.member; }
// A counter's group and field need not match by name: the ARP counters are reported under "ipv4",
// and "invalid_payload_len" is kept in `oversize`.
const ReportedCounter kReported[] = {
    {"tcp", "tcp_in", "net_tcp_in", TCP(tcp_in)},
    {"tcp", "tcp_out", "net_tcp_out", TCP(tcp_out)},
    {"tcp", "invalid_tcp_hdr", "net_tcp_invalid_hdr", TCP(invalid_tcp_hdr)},
    {"tcp", "invalid_tcp_cksum", "net_tcp_invalid_cksum", TCP(invalid_tcp_cksum)},
    {"tcp", "invalid_tcp_seq", "net_tcp_invalid_seq", TCP(invalid_tcp_seq)},
    {"tcp", "full_peer_win", "net_tcp_full_peer_win", TCP(full_peer_win)},
    {"tcp", "invalid_payload_len", "net_tcp_invalid_payload_len", TCP(oversize)},
    {"tcp", "retransmits", "net_tcp_retransmits", TCP(retransmits)},
    {"tcp", "xmit_queue_empty", "net_tcp_xmit_queue_empty", TCP(xmit_queue_empty)},
    {"tcp", "no_snd_seg", "net_tcp_no_snd_seg", TCP(no_snd_seg)},
    {"ipv4", "ipv4_out", "net_ipv4_out", NET(ipv4_out)},
    {"ipv4", "ipv4_in", "net_ipv4_in", NET(ipv4_in)},
    {"ipv4", "no_dmac", "net_ipv4no_dmac", NET(no_dmac)},
    {"ipv4", "invalid_ipv4_cksum", "net_ipv4_invalid_cksum", NET(invalid_ipv4_cksum)},
    {"ipv4", "invalid_ipv4_hdr", "net_ipv4_invalid_hdr", NET(invalid_ipv4_hdr)},
    {"ipv4", "unknown_l4_pkts", "net_ipv4_unknown_l4_pkts", NET(unknown_l4_pkts)},
    {"ipv4", "arp_in", "net_ipv4_arp_in", NET(arp_in)},
    {"ipv4", "arp_out", "net_ipv4_arp_out", NET(arp_out)},
    {"eth", "eth_in", "net_eth_in", NET(eth_in)},
    {"eth", "eth_out", "net_eth_out", NET(eth_out)},
    {"eth", "no_mbuf", "net_eth_no_mbuf", NET(no_mbuf)},
    {"eth", "unknown_l3_pkts", "net_eth_unknown_l3_pkts", NET(unknown_l3_pkts)},
};
#undef NET
#undef TCP

// The counters of the harness's core and of a second core of the mask are summed under both
// methods' names; a core outside the mask is left out.
TEST_F(ControlThread, StackCountersAreSummedOverTheCoresOfTheMask) {
    const cpu_set_t saved_mask = CONFIG.cpu_mask;
    constexpr int kOther = 200;
    constexpr int kOutside = 202;
    zare_manager other{};
    zare_manager outside{};
    zare_manager* mine = stack_.mgr();
    for (size_t i = 0; i < std::size(kReported); ++i) {
        // Each counter gets its own value, so a swap shows as well as a missing core. The third
        // one holds 3 here and 3000 in the other core, which makes 3003; with the core outside the
        // mask it would be 3010.
        kReported[i].field(*mine) = i + 1;
        kReported[i].field(other) = 1000 * (i + 1);
        kReported[i].field(outside) = 7;
    }
    g_zare[kOther] = &other;
    // This manager is in the table but its mask bit stays clear, so leaving it out has to depend
    // on the mask.
    g_zare[kOutside] = &outside;
    CPU_SET(kOther, &CONFIG.cpu_mask);
    const json::value stats = client_.CallMethod("rpc_tcp_stats");
    const json::value monitor =
        client_.CallMethod("rpc_monitor_stats", R"({"port_id":0,"max_q_number":1})");
    // Both slots point to locals of this test, so they are emptied before any check can end it.
    g_zare[kOther] = nullptr;
    g_zare[kOutside] = nullptr;
    CONFIG.cpu_mask = saved_mask;

    const json::object& groups = stats.at("result").as_object();
    // The groups "tcp", "ipv4" and "eth" of the table, and "debug statistics".
    EXPECT_EQ(groups.size(), 4u) << groups;
    EXPECT_EQ(groups.at("debug statistics"), (json::object{{"nr delay freed sessions", 0}}));
    const json::object& flat = monitor.at("result").as_object();
    EXPECT_EQ(flat.at("net_nr delay freed sessions"), 0);
    for (size_t i = 0; i < std::size(kReported); ++i) {
        const ReportedCounter& counter = kReported[i];
        const uint64_t sum = 1001 * (i + 1);
        EXPECT_EQ(groups.at(counter.group).at(counter.name), sum) << counter.name;
        EXPECT_EQ(flat.at(counter.monitor_name), sum) << counter.monitor_name;
    }
    // Counting the table's own rows lets the size check catch a counter that the answer has in its
    // "tcp" group but the table lacks.
    size_t tcp_group_size = 0;
    for (const ReportedCounter& counter : kReported) {
        tcp_group_size += std::string_view(counter.group) == "tcp" ? 1 : 0;
    }
    EXPECT_EQ(groups.at("tcp").as_object().size(), tcp_group_size);
    EXPECT_EQ(ErrorCode(client_.CallMethod("rpc_tcp_stats", "{}")), -32602);
}

// The card's and the heaps' figures beside the stack's; "max_q_number" bounds the per-queue
// statistics to 3 per queue received and 2 per queue sent.
TEST_F(ControlThread, MonitorStatsBoundTheQueueStatistics) {
    // The unbounded list of the same port serves as the baseline for the bounded answers below.
    const json::object xstats =
        client_.CallMethod("rpc_get_hw_xstats", R"({"port_id":0})").at("result").as_object();
    auto count_prefixed = [](const json::object& object, std::string_view prefix) {
        size_t n = 0;
        for (const auto& member : object) {
            n += member.key().starts_with(prefix) ? 1 : 0;
        }
        return n;
    };
    const size_t rx_queue_stats = count_prefixed(xstats, "rx_q");
    const size_t tx_queue_stats = count_prefixed(xstats, "tx_q");
    // With no queue statistics both sides of the bounds below would be 0 and the checks would
    // prove nothing.
    ASSERT_GT(rx_queue_stats, 0u) << xstats;
    ASSERT_GT(tx_queue_stats, 0u) << xstats;
    // 0 asks for no queue statistics, while a large number is cut to what the port has. For 2 the
    // limits are 6 received and 4 sent.
    for (size_t max_q : {0, 1, 2, 100}) {
        SCOPED_TRACE(max_q);
        const json::value answer = client_.CallMethod(
            "rpc_monitor_stats", R"({"port_id":0,"max_q_number":)" + std::to_string(max_q) + "}");
        const json::object& flat = answer.at("result").as_object();
        EXPECT_EQ(count_prefixed(flat, "driver_rx_q"), std::min(rx_queue_stats, 3 * max_q));
        EXPECT_EQ(count_prefixed(flat, "driver_tx_q"), std::min(tx_queue_stats, 2 * max_q));
        // The queue keys also start with "driver_", so they are subtracted. What remains must not
        // depend on the bound: the 8 basic counters and the extended statistics that belong to no
        // queue.
        EXPECT_EQ(count_prefixed(flat, "driver_") - count_prefixed(flat, "driver_rx_q") -
                      count_prefixed(flat, "driver_tx_q"),
                  8 + xstats.size() - rx_queue_stats - tx_queue_stats);
        EXPECT_TRUE(flat.contains("driver_ipackets"));
        EXPECT_TRUE(
            flat.contains("mem_total_sz_numa[" + std::to_string(rte_socket_id_by_idx(0)) + "]"));
    }
    EXPECT_EQ(client_.CallMethod("rpc_monitor_stats", R"({"port_id":77,"max_q_number":1})")
                  .at("error")
                  .at("message"),
              "Method failed");
    EXPECT_EQ(ErrorCode(client_.CallMethod("rpc_monitor_stats", R"({"port_id":0})")), -32602);
}

// Each tunable not given as 0 changes; a value the stack cannot hold refuses the whole request.
TEST_F(ControlThread, ProcTunSetsTheTunablesWithinTheirBounds) {
    // The tunables are process-wide and would carry over into other tests, so all four are kept
    // and put back at the end.
    const uint8_t saved_cwnd = zare_get_tcp_init_cwnd();
    const int saved_retry = zare_get_tcp_max_syn_retry();
    const int saved_rcv = CONFIG.rcvbuf_size;
    const int saved_snd = CONFIG.sndbuf_size;
    struct Case {
        // The members of the request without the enclosing braces, which are added when it is
        // sent.
        std::string params;
        bool refused;
        int64_t cwnd, retry, rcv, snd;  // the answer's values (or the unchanged ones)
    };
    const int64_t rcv = saved_rcv;
    const int64_t snd = saved_snd;
    // The cases build on each other and must stay in order: the first sets 10, the second keeps it
    // by giving 0 and sets the other three, and the rest expect exactly those values. Most refused
    // cases also ask for a window of 2, so a request applied in part would show as 2 instead of
    // 10. 4096 is accepted and 4095 refused, which marks the lower bound of the receive buffer.
    const Case cases[] = {
        {R"("init_cwnd":10,"syn_max_retry":0,"rcv_buf_sz":0,"snd_buf_sz":0)", false, 10,
         saved_retry, rcv, snd},
        {R"("init_cwnd":0,"syn_max_retry":3,"rcv_buf_sz":4096,"snd_buf_sz":65535)", false, 10, 3,
         4096, 65535},
        {R"("init_cwnd":256,"syn_max_retry":0,"rcv_buf_sz":0,"snd_buf_sz":0)", true, 10, 3, 4096,
         65535},
        {R"("init_cwnd":2,"syn_max_retry":300,"rcv_buf_sz":0,"snd_buf_sz":0)", true, 10, 3, 4096,
         65535},
        {R"("init_cwnd":2,"syn_max_retry":0,"rcv_buf_sz":4095,"snd_buf_sz":0)", true, 10, 3, 4096,
         65535},
        {R"("init_cwnd":2,"syn_max_retry":0,"rcv_buf_sz":0,"snd_buf_sz":1)", true, 10, 3, 4096,
         65535},
        {R"("init_cwnd":2,"syn_max_retry":0,"rcv_buf_sz":0,"snd_buf_sz":-1)", true, 10, 3, 4096,
         65535},
        {R"("init_cwnd":2,"syn_max_retry":0,"rcv_buf_sz":0)", true, 10, 3, 4096, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        const json::value answer = client_.CallMethod("rpc_proc_tun", "{" + c.params + "}");
        if (c.refused) {
            EXPECT_EQ(ErrorCode(answer), -32602);
        } else {
            EXPECT_EQ(answer.at("result"), (json::object{{"init_cwnd", c.cwnd},
                                                         {"syn_max_retry", c.retry},
                                                         {"rcv_buf_size", c.rcv},
                                                         {"snd_buf_size", c.snd}}));
        }
        // Read back after refused requests too, which shows that the refusal left the stack's own
        // values alone.
        EXPECT_EQ(zare_get_tcp_init_cwnd(), c.cwnd);
        EXPECT_EQ(zare_get_tcp_max_syn_retry(), c.retry);
        EXPECT_EQ(CONFIG.rcvbuf_size, c.rcv);
        EXPECT_EQ(CONFIG.sndbuf_size, c.snd);
    }
    zare_set_tcp_init_cwnd(saved_cwnd);
    zare_set_tcp_max_syn_retry(saved_retry);
    CONFIG.rcvbuf_size = saved_rcv;
    CONFIG.sndbuf_size = saved_snd;
}

// The streams of the core, copied on the core itself through its command, short without a
// session id and long with one; an id no stream has answers an empty array.
TEST_F(ControlThread, SessionDumpCopiesTheStreamsOnTheirCore) {
    zare_manager* mgr = stack_.mgr();
    // The dump runs as a command on the core, so the core has to be listed or the request would
    // stay unanswered.
    cores_ = {mgr};
    const uint32_t local = inet_addr("198.18.1.2");
    // The streams are put in the table directly, without a handshake or a socket. Addresses and
    // ports are in network byte order, and the first stream keeps the state it was created with.
    tcp_stream* first =
        CreateTCPStream(mgr, nullptr, 0, local, htons(30720), inet_addr("198.18.1.9"), htons(80));
    tcp_stream* second =
        CreateTCPStream(mgr, nullptr, 0, local, htons(30721), inet_addr("198.18.1.10"), htons(443));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    second->state = TCP_ST_ESTABLISHED;
    second->stats.rx_segments = 7;
    second->stats.retransmitted = (1ull << 32) + 3;  // written as a 32-bit number
    second->sndvar->wscale_peer = 9;

    // The order of the dump is not part of the check, so the streams are sorted by source port
    // before the comparison.
    json::array all = client_.CallMethod("rpc_dump_session").at("result").as_array();
    std::sort(all.begin(), all.end(), [](const json::value& a, const json::value& b) {
        return a.at("sport").as_int64() < b.at("sport").as_int64();
    });
    // The id is shown as its top 8 bits and its lower 24 bits: 0x01000002 reads "1:2".
    auto id_text = [](const tcp_stream* stream) {
        return std::to_string(stream->id >> 24) + ":" + std::to_string(stream->id & 0xFFFFFF);
    };
    // Whole objects are compared, so the short form has to hold these six members and no others.
    EXPECT_EQ(all, (json::array{json::object{{"session id", id_text(first)},
                                             {"saddr", "198.18.1.2"},
                                             {"daddr", "198.18.1.9"},
                                             {"sport", 30720},
                                             {"dport", 80},
                                             {"state", "TCP_ST_LISTEN"}},
                                json::object{{"session id", id_text(second)},
                                             {"saddr", "198.18.1.2"},
                                             {"daddr", "198.18.1.10"},
                                             {"sport", 30721},
                                             {"dport", 443},
                                             {"state", "TCP_ST_ESTABILSHED"}}}));

    // The request takes the id as one plain number, while the answers show it in the split form.
    const json::value one = client_.CallMethod(
        "rpc_dump_session", R"({"session_id":)" + std::to_string(second->id) + R"(,"level":2})");
    const json::array& streams = one.at("result").as_array();
    ASSERT_EQ(streams.size(), 1u) << one;
    const json::object& stream = streams[0].as_object();
    EXPECT_EQ(stream.at("session id"), json::value(id_text(second)));
    EXPECT_FALSE(stream.contains("RecvSocket")) << "no payload yet, no receive queue";
    ASSERT_TRUE(stream.contains("SendSocket"));
    EXPECT_EQ(stream.at("SendSocket").as_object().size(), 15u);
    EXPECT_EQ(stream.at("SendSocket").at("tx snd buf size"), CONFIG.sndbuf_size);
    // The second number is the peer's scale set above.
    EXPECT_EQ(stream.at("wscale"), "7,9");
    EXPECT_EQ(stream.at("tcp_in"), 7);
    // Of (1 << 32) + 3 the low 32 bits are left, which is 3.
    EXPECT_EQ(stream.at("retransmits"), 3);
    EXPECT_EQ(stream.at("snd_nxt"), second->snd_nxt);
    EXPECT_EQ(stream.at("Send-Q"), 0);
    for (const char* key : {"Recv-Q", "Recv-Total-Q", "rcv_nxt", "rto", "mss", "cwnd", "ssthresh",
                            "tcp_out", "invalid_tcp_seq", "invalid_payload_len", "full_peer_win",
                            "xmit_queue_empty", "no_snd_seg"}) {
        EXPECT_TRUE(stream.contains(key)) << key;
    }
    EXPECT_EQ(client_.CallMethod("rpc_dump_session", R"({"session_id":12345678})").at("result"),
              json::array());
    // An id given as text and an unknown member are parameter errors, unlike a valid id that
    // matches no stream.
    EXPECT_EQ(ErrorCode(client_.CallMethod("rpc_dump_session", R"({"session_id":"1"})")), -32602);
    EXPECT_EQ(ErrorCode(client_.CallMethod("rpc_dump_session", R"({"other":1})")), -32602);
    // The test made these streams without a socket, so it removes them itself while the stack
    // still runs.
    DestroyTCPStream(mgr, first);
    DestroyTCPStream(mgr, second);
}

// The log mark of a stream changes on its core; other streams keep theirs, and an id no stream
// has still answers true.
TEST_F(ControlThread, LogStreamMarksOnlyTheStreamOfTheId) {
    zare_manager* mgr = stack_.mgr();
    // The mark is changed by a command on the core, so the core has to be listed for the request
    // to finish.
    cores_ = {mgr};
    const uint32_t local = inet_addr("198.18.1.2");
    tcp_stream* marked =
        CreateTCPStream(mgr, nullptr, 0, local, htons(30730), inet_addr("198.18.1.9"), htons(80));
    tcp_stream* other =
        CreateTCPStream(mgr, nullptr, 0, local, htons(30731), inet_addr("198.18.1.9"), htons(80));
    ASSERT_NE(marked, nullptr);
    ASSERT_NE(other, nullptr);
    // `enable` is passed as text and placed without quotes, so it arrives as a JSON boolean.
    auto log_stream = [&](uint64_t id, const char* enable) {
        return client_.CallMethod(
            "rpc_log_stream", R"({"id":)" + std::to_string(id) + R"(,"enable":)" + enable + "}");
    };
    EXPECT_EQ(log_stream(marked->id, "true").at("result"), true);
    EXPECT_EQ(marked->log_mark, 1);
    EXPECT_EQ(other->log_mark, 0);
    EXPECT_EQ(log_stream(marked->id, "false").at("result"), true);
    EXPECT_EQ(marked->log_mark, 0);
    EXPECT_EQ(log_stream(12345678, "true").at("result"), true);
    // Checked after an unknown id: a sum of 0 means that neither stream was marked.
    EXPECT_EQ(marked->log_mark + other->log_mark, 0);
    // Both members are required, no others are allowed, and 1 does not pass for true. The ids -1
    // and 4294967296 lie just outside the range of 32 bits.
    for (const char* params : {R"({"id":1})", R"({"enable":true})", R"({"id":-1,"enable":true})",
                               R"({"id":4294967296,"enable":true})", R"({"id":1,"enable":1})",
                               R"({"id":1,"enable":true,"level":2})"}) {
        EXPECT_EQ(ErrorCode(client_.CallMethod("rpc_log_stream", params)), -32602) << params;
    }
    EXPECT_EQ(ErrorCode(client_.CallMethod("rpc_log_stream")), -32602);
    DestroyTCPStream(mgr, marked);
    DestroyTCPStream(mgr, other);
}

// The registry lists the stack's methods, the log methods and its own two, and no other method
// of the stack's prefixes (a method a suite of this program registers for itself is "test_..."),
// and the log methods' older names only with "include_aliases".
TEST_F(ControlThread, GetMethodsListsEveryMethodOfTheStack) {
    // The comparison is exact in both directions, so adding or removing a method of the stack
    // needs a change here as well.
    std::vector<std::string> expected = {"rpc_get_methods",
                                         "zare_get_version",
                                         "log_set_print_level",
                                         "log_get_print_level",
                                         "log_set_level",
                                         "log_get_level",
                                         "log_set_flag",
                                         "log_clear_flag",
                                         "log_get_flags",
                                         "rpc_proc_tun",
                                         "rpc_get_hw_stats",
                                         "rpc_get_hw_xstats",
                                         "rpc_ifconfig",
                                         "rpc_tcp_stats",
                                         "rpc_monitor_stats",
                                         "rpc_dump_session",
                                         "rpc_dump_global_config",
                                         "rpc_dump_route_table",
                                         "rpc_dump_arp_table",
                                         "rpc_dump_neigh",
                                         "rpc_get_cpu_usage",
                                         "rpc_echo",
                                         "rpc_sync_arp",
                                         "rpc_get_mem_stats",
                                         "rpc_get_flow_cnt",
                                         "rpc_log_stream",
                                         "rpc_pcap_create",
                                         "rpc_pcap_destroy",
                                         "rpc_pcap_list_caps",
                                         "rpc_pcap_list_sessions",
                                         "rpc_debug"};
    // The listed names outside the test's own, sorted.
    auto names = [](const json::value& answer) {
        std::vector<std::string> list;
        for (const json::value& name : answer.at("result").as_array()) {
            if (!std::string_view(name.as_string()).starts_with("test_")) {
                list.emplace_back(name.as_string());
            }
        }
        // Both lists are sorted because the registry's order does not matter; a missing, extra or
        // repeated name still makes them differ.
        std::sort(list.begin(), list.end());
        return list;
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(client_.CallMethod("rpc_get_methods")), expected);

    // Nine older names: one for rpc_get_methods, one for zare_get_version and one for each of the
    // seven log methods.
    for (const char* alias :
         {"get_rpc_methods", "get_zare_version", "set_log_print_level", "get_log_print_level",
          "set_log_level", "get_log_level", "set_log_flag", "clear_log_flag", "get_log_flags"}) {
        expected.emplace_back(alias);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(client_.CallMethod("rpc_get_methods", R"({"include_aliases":true})")),
              expected);
}

// "close" closes the socket of the core named, on that core; anything else, and a core that is
// not one of the stack's, answer -1 and close nothing.
TEST_F(ControlThread, DebugClosesASocketOnItsCore) {
    zare_manager* mgr = stack_.mgr();
    cores_ = {mgr};
    // An epoll socket shows from outside whether it is open: a wait without a timeout answers 0
    // while it is, and -1 with EBADF once it is closed.
    const int epoll_id = zare_epoll_create1(stack_.mctx(), 0);
    ASSERT_GE(epoll_id, 0);
    // "ctx" carries the CPU number and "arg" the socket id on that core.
    auto debug = [&](const std::string& cmd, int64_t cpu, int64_t sockid) {
        return client_.CallMethod("rpc_debug", R"({"cmd":")" + cmd + R"(","ctx":)" +
                                                   std::to_string(cpu) + R"(,"arg":)" +
                                                   std::to_string(sockid) + "}");
    };
    const int cpu = stack_.cpu();
    zare_epoll_event event{};
    // "closed" shows that the command must match in full and not by its first letters. The numbers
    // would hit a real core if they were cut short: 256 in 8 bits is 0. The last target is a small
    // CPU number that is not the harness's, 1 if that runs on 0 and otherwise 0.
    for (auto [cmd, target] : {std::pair<const char*, int64_t>{"closed", cpu},
                               {"close", 255},
                               {"close", 256},
                               {"close", 4294967295},
                               {"close", cpu == 0 ? 1 : 0}}) {
        EXPECT_EQ(debug(cmd, target, epoll_id).at("result"), -1) << cmd << " " << target;
        // Tested after each refusal, so a socket closed by mistake is tied to the request that did
        // it.
        EXPECT_EQ(zare_epoll_wait(stack_.mctx(), epoll_id, &event, 1, 0), 0) << "still open";
    }
    EXPECT_EQ(ErrorCode(client_.CallMethod("rpc_debug", R"({"cmd":"close","ctx":0})")), -32602);
    // The same socket id with the right core and command, so the refusals above were due to the
    // command or the CPU and not to the id.
    EXPECT_EQ(debug("close", cpu, epoll_id).at("result"), 0);
    EXPECT_EQ(zare_epoll_wait(stack_.mctx(), epoll_id, &event, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    // The second close must find nothing, even though core and command are still valid.
    EXPECT_EQ(debug("close", cpu, epoll_id).at("result"), -1) << "closed already";
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
