// Network start-up (GlobalInit, InitTransport, GetMem, SetGlobalOption) over scripted doubles of
// the transport, its buffers and its log switches: the InitOptions and mask QxInit receives, the
// proxy region's size, the results; and the transport's log sink and health callback.
#include <arpa/inet.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include "common/buffer/ioslice.h"
#include "common/error_code.h"
#include "network/global_init.h"
#include "network/mempool/proxy_pool.h"
#include "network_test_support.h"
#include "vorn_log.h"

namespace zumet::vorn::network {
namespace {

using testing::InMemoryBuf;
using testing::LogCapture;
using testing::ScriptedTransport;

// Keeps the last value of each log switch; -1 and nullptr mean that the switch has not been set.
class RecordingLogger : public LoggerInterface {
  public:
    void EnableNetLog(bool on) override { enabled = on ? 1 : 0; }
    void SetNetLogLevels(int threshold) override { level = threshold; }
    void SetNetLogHandler(::NetLogHandler h) override { handler = h; }
    int enabled = -1;
    int level = -1;
    ::NetLogHandler handler = nullptr;
};

// What one GlobalInit did, seen through the doubles.
struct Outcome {
    // Holds copies, because the doubles the values come from are destroyed together with StartUp,
    // before the tests look at the results.
    int code = 0;
    int qx_init_calls = 0;
    InitOptions options{};
    unsigned mask = 0;
    std::string cpu;
    int64_t proxy_size = -1;  // -1: no region allocated
    NetOption net_option;
    std::string log;
};

// A set of options that GlobalInit accepts. Tests change single fields of it, so a refusal can be
// traced to the changed field.
InitNetOption TcpOption() {
    InitNetOption option;
    option.data_network_addr = "198.18.0.1";
    option.data_network_type = "kernel-tcp";
    option.max_io_worker_num = 2;
    option.data_crc_method = "sample";
    option.domains = {{1, 0, 0, 256}};
    option.tcp_mem = 16 << 20;
    option.enable_tcp_cross_comm = false;
    return option;
}

// Installs fresh doubles, runs GlobalInit once, records what happened and tears everything down
// (the slots, the proxy region, the IOSlice allocator and the thread hooks start-up installs).
class StartUp {
  public:
    explicit StartUp(std::function<void(ScriptedTransport&)> script = {}) {
        transport_ = new ScriptedTransport();
        logger_ = new RecordingLogger();
        // The default is an empty std::function, and calling one would throw. The script runs
        // before the double is installed, so start-up sees the scripted results from its first
        // call.
        if (script) {
            script(*transport_);
        }
        TransportInterface::SetMockPtr(transport_);
        BufInterface::SetMockPtr(new InMemoryBuf());
        LoggerInterface::SetMockPtr(logger_);
    }
    ~StartUp() {
        // A test may have called GlobalClear already, so each of these steps has to bear being
        // repeated on an empty slot or region.
        GlobalClear();
        TransportInterface::Clear();
        BufInterface::Clear();
        LoggerInterface::Clear();
        mempool::ProxyPool::Get()->Clear();
        // Without this the check that start-up sets the hooks could pass on values left by an
        // earlier test.
        g_env_init = g_env_poll = g_env_shut = nullptr;
    }
    // A copy would tear down the same process-wide state a second time.
    StartUp(const StartUp&) = delete;
    StartUp& operator=(const StartUp&) = delete;

    Outcome Run(const InitNetOption& option) {
        // Lives for this call alone, so the text of a second Run does not contain lines of the
        // first.
        LogCapture log;
        Outcome outcome;
        outcome.code = GlobalInit(option).Code();
        // The double counts over its whole life: after two runs it is 1 if the second changed
        // nothing and 2 if it started again.
        outcome.qx_init_calls = transport_->qx_init_calls;
        outcome.options = transport_->init_options;
        outcome.mask = transport_->init_mask;
        outcome.cpu = transport_->init_cpu;
        mempool::ProxyPool* proxy = mempool::ProxyPool::Get();
        // The size counts just when a region is in place; otherwise -1 tells a refused start from
        // one with a region.
        outcome.proxy_size = proxy->inited() ? proxy->pool_size() : -1;
        outcome.net_option = g_net_option;
        outcome.log = log.Text();
        return outcome;
    }
    // Usable until the slot is cleared; after GlobalClear the transport slot is empty and the
    // object belongs to nobody here.
    ScriptedTransport& transport() { return *transport_; }
    RecordingLogger& logger() { return *logger_; }

  private:
    ScriptedTransport* transport_;  // owned by the slot
    RecordingLogger* logger_;       // owned by the slot
};

Outcome RunGlobalInit(const std::function<void(InitNetOption&)>& edit,
                      const std::function<void(ScriptedTransport&)>& script = {}) {
    InitNetOption option = TcpOption();
    edit(option);
    // Destroyed when the function returns, after the outcome has been built, so each call leaves a
    // clean process state for the next.
    StartUp start_up(script);
    return start_up.Run(option);
}

// Where a new IOSlice block's memory comes from now: IOSlice::Block::kFromBlockAllocator (the
// heap) or kFromHandleAllocator (transport buffers).
// On a thread of its own, so that no domain of a double outlives the test in this thread's
// allocator state.
uint32_t NewBlockSource() {
    // A value that stands for "not set". The function reads it after the thread's work is done,
    // which relies on RunOnNewThread waiting.
    uint32_t source = UINT32_MAX;
    testing::RunOnNewThread([&source] {
        common::IOSlice::Block* block = common::ioslice::create_block(64);
        // Read before dec_ref, which gives up the only reference to the block.
        source = block->flags;
        block->dec_ref();
    });
    return source;
}

std::string Ip(const InitOptions& options, int slot) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, options.ip_addr[slot], text, sizeof(text));
    return text;
}

TEST(GlobalInitTest, SecondCallSucceedsWithoutChange) {
    StartUp start_up;
    const Outcome first = start_up.Run(TcpOption());
    ASSERT_EQ(first.code, 0) << first.log;
    EXPECT_NE(first.log.find("network global init success!"), std::string::npos);
    EXPECT_EQ(start_up.transport().Mems().size(), 1u);

    // These options would be refused on a first start because of the capital S. The call still
    // returns 0, so the check for an earlier start comes before any check of the options.
    InitNetOption other = TcpOption();
    other.tcp_mem = 32 << 20;
    other.data_crc_method = "Sample";
    const Outcome second = start_up.Run(other);
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.qx_init_calls, 1);
    // The region keeps the 16 MiB of the first call, not the 32 MiB asked for in the second.
    EXPECT_EQ(second.proxy_size, 16 << 20);
    EXPECT_NE(second.log.find("network global init success already. please do not init repeatly."),
              std::string::npos);
    EXPECT_EQ(start_up.transport().Mems().size(), 1u);

    // The transport got the program's log switches and the network's sink; the thread hooks are
    // set.
    EXPECT_EQ(start_up.logger().handler, &NetLogHandler);
    EXPECT_EQ(start_up.logger().level, Logger::GetCoreSeverityLvl());
    EXPECT_EQ(start_up.logger().enabled, Logger::Enabled() ? 1 : 0);
    EXPECT_NE(g_env_init, nullptr);
    EXPECT_NE(g_env_poll, nullptr);
    EXPECT_NE(g_env_shut, nullptr);

    // Start-up switches new blocks to transport buffers, and GlobalClear has to switch them back:
    // a block made later must not come from buffers that are gone.
    EXPECT_EQ(NewBlockSource(), common::IOSlice::Block::kFromHandleAllocator);
    GlobalClear();
    EXPECT_EQ(TransportInterface::Get(), nullptr);
    EXPECT_FALSE(mempool::ProxyPool::Get()->inited());
    EXPECT_EQ(NewBlockSource(), common::IOSlice::Block::kFromBlockAllocator);
}

// Each case edits TcpOption, runs one start and compares the result code, then looks at what
// reached the transport, the region or the log.
TEST(GlobalInitTest, OptionsTable) {
    struct Case {
        const char* name;
        std::function<void(InitNetOption&)> edit;
        int code;
        std::function<void(const Outcome&)> check;
    };
    // For cases where the result code says enough.
    const auto none = [](const Outcome&) {};
    // Checksum methods are matched with their case ("Sample" fails), transport words and modes
    // without it ("RDMA", "XRC" and "Ovat-DPDK" work). A list of words gives the union of their
    // transport bits; "tcp" alone is not a known word.
    const Case cases[] = {
        {"checksum method with a capital S", [](InitNetOption& o) { o.data_crc_method = "Sample"; },
         -error::kNetParameterIsWrong,
         [](const Outcome& r) {
             // The method is judged before the transport is started or the region allocated, so
             // nothing has to be undone.
             EXPECT_EQ(r.qx_init_calls, 0);
             EXPECT_EQ(r.proxy_size, -1);
         }},
        {"sample", [](InitNetOption& o) { o.data_crc_method = "sample"; }, 0,
         [](const Outcome& r) { EXPECT_EQ(r.net_option.crc.data_crc_method, kDataCrcSample); }},
        {"full and the other send options",
         [](InitNetOption& o) {
             o.data_crc_method = "full";
             o.enable_head_crc = true;
             o.io_conn_timeout_s = 7;
             o.max_rndv_sge = 9;
         },
         0,
         [](const Outcome& r) {
             EXPECT_EQ(r.net_option.crc.data_crc_method, kDataCrcFull);
             EXPECT_TRUE(r.net_option.crc.enable_head_crc);
             // Choosing a method does not switch data checksums on; that is an option of its own.
             EXPECT_FALSE(r.net_option.crc.enable_data_crc);
             // The timeout is given in seconds and kept in microseconds: 7 becomes 7000000.
             EXPECT_EQ(r.net_option.reply_timeout_us, 7000000u);
             EXPECT_EQ(r.net_option.max_rndv_sge, 9u);
         }},
        {"RDMA,kernel-tcp in mode rc",
         [](InitNetOption& o) {
             o.data_network_type = "RDMA,kernel-tcp";
             o.rdma_transport_mode = "rc";
             o.rc_mem = 8 << 20;
             o.xrc_mem = 1;
         },
         0,
         [](const Outcome& r) {
             EXPECT_EQ(r.options.transport, QX_TRANSPORT_RDMA_RC | QX_TRANSPORT_POSIX_TCP);
             // In mode rc the region takes rc_mem, 8 MiB, even though kernel-tcp is listed too and
             // tcp_mem is 16 MiB.
             EXPECT_EQ(r.proxy_size, 8 << 20);
         }},
        {"rdma in mode XRC",
         [](InitNetOption& o) {
             o.data_network_type = "rdma";
             o.rdma_transport_mode = "XRC";
             o.rc_mem = 8 << 20;
             o.xrc_mem = 4 << 20;
         },
         0,
         [](const Outcome& r) {
             EXPECT_EQ(r.options.transport, QX_TRANSPORT_RDMA_XRC);
             // Mode XRC takes xrc_mem instead, so the 8 MiB of rc_mem have no effect on the size.
             EXPECT_EQ(r.proxy_size, 4 << 20);
         }},
        {"rc with xrc_mem 0",
         [](InitNetOption& o) {
             o.data_network_type = "rdma";
             o.rdma_transport_mode = "rc";
             o.rc_mem = 1 << 30;
             // Mode rc takes its size from rc_mem, yet a 0 here is refused: with RDMA both sizes
             // have to be non-zero.
             o.xrc_mem = 0;
         },
         -error::kNetParameterIsWrong,
         [](const Outcome& r) {
             EXPECT_NE(r.log.find("wrong mem, rc_mem: 1073741824, xrc_mem0"), std::string::npos);
         }},
        {"rdma in an unknown mode",
         [](InitNetOption& o) {
             o.data_network_type = "rdma";
             o.rdma_transport_mode = "ud";
             // Both sizes are valid, so the mode is what the refusal is about.
             o.rc_mem = o.xrc_mem = 1 << 20;
         },
         -error::kNetNoSupportNetworkType, none},
        {"no known transport word", [](InitNetOption& o) { o.data_network_type = "tcp"; },
         -error::kNetNoSupportNetworkType, none},
        {"ovat-dpdk", [](InitNetOption& o) { o.data_network_type = "Ovat-DPDK"; }, 0,
         [](const Outcome& r) { EXPECT_EQ(r.options.transport, QX_TRANSPORT_OVAT_TCP); }},
        {"64 MiB with the high-priority channel",
         [](InitNetOption& o) {
             o.tcp_mem = 64 << 20;
             o.enable_high_priority_channel = true;
             o.domains = {{1, 1, 0, 128}, {1, 0, 0, 256}};
         },
         0,
         [](const Outcome& r) {
             // The high-priority channel doubles the region: 64 MiB become 128 MiB.
             EXPECT_EQ(r.proxy_size, 128 << 20);
             ASSERT_EQ(r.options.domain_num, 2u);
             // The domains keep their order. The second value of a DomainOption is the priority
             // and the fourth the depth, so {1, 1, 0, 128} arrives with priority 1 and depth 128.
             EXPECT_EQ(r.options.domains[0].channel_priority, 1);
             EXPECT_EQ(r.options.domains[0].io_depth, 128u);
             EXPECT_EQ(r.options.domains[1].channel_priority, 0);
             EXPECT_EQ(r.options.domains[1].service_type, 1);
             EXPECT_EQ(r.options.domains[1].io_depth, 256u);
         }},
        {"tcp_mem 0", [](InitNetOption& o) { o.tcp_mem = 0; }, -error::kNetParameterIsWrong,
         [](const Outcome& r) {
             EXPECT_EQ(r.qx_init_calls, 0);
             EXPECT_NE(r.log.find("wrong proxy pool size: 0"), std::string::npos);
         }},
        {"three addresses split by ; and ,",
         [](InitNetOption& o) { o.data_network_addr = "198.18.0.1;198.18.0.2,10.1.2.3"; }, 0,
         [](const Outcome& r) {
             ASSERT_EQ(r.options.ip_addr_num, 3u);
             EXPECT_EQ(Ip(r.options, 0), "198.18.0.1");
             EXPECT_EQ(Ip(r.options, 1), "198.18.0.2");
             EXPECT_EQ(Ip(r.options, 2), "10.1.2.3");
             // An IPv4 address fills four bytes of the slot; the byte after them stays 0.
             EXPECT_EQ(r.options.ip_addr[0][4], 0);
         }},
        {"an empty piece and a word that is no address",
         [](InitNetOption& o) { o.data_network_addr = "198.18.0.1,,host"; }, 0,
         [](const Outcome& r) {
             // Pieces that are no address still take a slot, filled with zeros, and do not make
             // start-up fail. They count towards the number of addresses.
             ASSERT_EQ(r.options.ip_addr_num, 3u);
             EXPECT_EQ(Ip(r.options, 1), "0.0.0.0");
             EXPECT_EQ(Ip(r.options, 2), "0.0.0.0");
         }},
        {"17 addresses",
         [](InitNetOption& o) {
             o.data_network_addr = "1.1.1.1";
             // One address plus 16 more make 17, one above the limit of 16.
             for (int i = 0; i < 16; ++i) {
                 o.data_network_addr += ",1.1.1.1";
             }
         },
         -error::kNetParameterIsWrong,
         [](const Outcome& r) {
             EXPECT_EQ(r.qx_init_calls, 0);
             EXPECT_NE(r.log.find("ip numbers is wrong. num: 17"), std::string::npos);
         }},
        {"16 addresses",
         [](InitNetOption& o) {
             o.data_network_addr = "1.1.1.1";
             for (int i = 0; i < 15; ++i) {
                 o.data_network_addr += ";1.1.1." + std::to_string(i + 2);
             }
         },
         0,
         [](const Outcome& r) {
             EXPECT_EQ(r.options.ip_addr_num, 16u);
             EXPECT_EQ(Ip(r.options, 15), "1.1.1.16");
         }},
        {"an empty address text", [](InitNetOption& o) { o.data_network_addr = ""; },
         -error::kNetParameterIsWrong, none},
        {"five domains",
         [](InitNetOption& o) {
             o.domains.assign(5, DomainOption{1, 0, 0, 64});
         },
         -error::kNetParameterIsWrong,
         [](const Outcome& r) {
             EXPECT_NE(r.log.find("domain num is wrong! mum: 5"), std::string::npos);
         }},
        {"five domains and an empty address: the addresses are judged first",
         [](InitNetOption& o) {
             o.domains.assign(5, DomainOption{1, 0, 0, 64});
             o.data_network_addr = "";
         },
         -error::kNetParameterIsWrong,
         [](const Outcome& r) {
             // Splitting an empty text gives one empty piece, hence "num: 1". It is refused here,
             // although an empty piece among valid addresses passes. The missing domain line shows
             // that the checks stop at the first failure.
             EXPECT_NE(r.log.find("ip numbers is wrong. num: 1"), std::string::npos);
             EXPECT_EQ(r.log.find("domain num is wrong!"), std::string::npos);
         }},
        {"no domain", [](InitNetOption& o) { o.domains.clear(); }, -error::kNetParameterIsWrong,
         none},
        {"mask without max_mr_num and cross-communication", [](InitNetOption&) {}, 0,
         [](const Outcome& r) {
             // The base mask for the next three cases. A non-zero max_mr_num adds 0x100, giving
             // 0x180F33; cross-communication adds 0x200000, giving 0x380E33; both together give
             // 0x380F33.
             EXPECT_EQ(r.mask, 0x180E33u);
             EXPECT_EQ(r.options.max_mr_num, 0);
         }},
        {"max_mr_num 64", [](InitNetOption& o) { o.max_mr_num = 64; }, 0,
         [](const Outcome& r) {
             EXPECT_EQ(r.mask, 0x180F33u);
             EXPECT_EQ(r.options.max_mr_num, 64);
         }},
        {"cross-communication", [](InitNetOption& o) { o.enable_tcp_cross_comm = true; }, 0,
         [](const Outcome& r) { EXPECT_EQ(r.mask, 0x380E33u); }},
        {"max_mr_num 64 and cross-communication",
         [](InitNetOption& o) {
             o.max_mr_num = 64;
             o.enable_tcp_cross_comm = true;
         },
         0, [](const Outcome& r) { EXPECT_EQ(r.mask, 0x380F33u); }},
        {"the other passed fields",
         [](InitNetOption& o) {
             o.max_io_worker_num = 8;
             o.max_send_sge = 0x106;
             o.dpdk_init_flag = 1;
             o.cpu = "[2,3]";
         },
         0,
         [](const Outcome& r) {
             EXPECT_EQ(r.options.worker_num, 8u);
             // Just the low eight bits of the option arrive: 0x106 is 262 and becomes 6.
             EXPECT_EQ(r.options.max_send_sge, 6);
             EXPECT_EQ(r.options.dpdk_init_flag, 1);
             EXPECT_EQ(r.options.health_cb, &TransportHealthCallback);
             EXPECT_EQ(r.cpu, "[2,3]");
         }},
        {"no core list", [](InitNetOption& o) { o.cpu.reset(); }, 0,
         [](const Outcome& r) { EXPECT_EQ(r.cpu, "<null>"); }},
    };
    // Every case gets its own StartUp. Without the teardown between them, the second case would
    // report success as already started.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = RunGlobalInit(c.edit);
        EXPECT_EQ(outcome.code, c.code) << outcome.log;
        c.check(outcome);
    }
}

TEST(GlobalInitTest, TransportThatStartedWithoutOvatCountsAsFailure) {
    const Outcome outcome =
        RunGlobalInit([](InitNetOption&) {}, [](ScriptedTransport& t) { t.qx_init_ret = -1759; });
    // The transport's own number is not handed on. Callers get the network's code, and -1759 can
    // be found in the log.
    EXPECT_EQ(outcome.code, -error::kNetFailedToInitNetwork);
    EXPECT_NE(outcome.log.find("init transport failed! ret: -1759"), std::string::npos);
}

// A proxy region too small for the transport's receive buffers: the failed start is undone, so
// that a retry with a right size succeeds.
TEST(GlobalInitTest, RefusedProxyRegionCanBeRetried) {
    // The double refuses because it is scripted to, not because it compares sizes; the 64 KiB
    // below describe the situation but do not cause the failure.
    StartUp start_up([](ScriptedTransport& t) { t.register_mems_ret = QX_E_NOT_INIT; });
    InitNetOption option = TcpOption();
    option.tcp_mem = 64 << 10;
    const Outcome refused = start_up.Run(option);
    EXPECT_EQ(refused.code, -error::kNetRegisterMemoryFailed);
    EXPECT_NE(refused.log.find("ret: -1700"), std::string::npos);
    // The transport had already started when the region was refused, so it has to be stopped again
    // for the retry to start it anew.
    EXPECT_EQ(start_up.transport().qx_exit_calls, 1);
    EXPECT_EQ(refused.proxy_size, -1);
    // The allocator must be back on the heap too, since no transport buffers are left to serve it.
    EXPECT_EQ(NewBlockSource(), common::IOSlice::Block::kFromBlockAllocator);

    // Changes the double that is still in the slot: the failed start must leave it installed, or
    // the retry would have nothing to start.
    start_up.transport().register_mems_ret = 0;
    option.tcp_mem = 16 << 20;
    const Outcome retried = start_up.Run(option);
    EXPECT_EQ(retried.code, 0) << retried.log;
    // Counts both runs, so 2 proves that the retry really started the transport instead of taking
    // the "already" path.
    EXPECT_EQ(retried.qx_init_calls, 2);
    EXPECT_EQ(retried.proxy_size, 16 << 20);
}

// GetMem returns sizes as int64_t and errors as negative codes, so a size that does not fit must
// become an error rather than wrap into a wrong number.
TEST(GlobalInitTest, GetMemOverflowIsRefused) {
    InitNetOption option = TcpOption();
    option.tcp_mem = UINT64_MAX;
    EXPECT_EQ(GetMem(option), -error::kNetParameterIsWrong);
    // This fits by itself, but the high-priority channel doubles it to 2^63, one more than an
    // int64_t can hold.
    option.tcp_mem = uint64_t{1} << 62;
    option.enable_high_priority_channel = true;
    EXPECT_EQ(GetMem(option), -error::kNetParameterIsWrong);
    // The channel is still on, so 2^61 is doubled to 2^62, which fits.
    option.tcp_mem = uint64_t{1} << 61;
    EXPECT_EQ(GetMem(option), int64_t{1} << 62);
}

// ---- the transport's log sink ----

// Records "<channel>|<severity>|<message>" per record.
class ChannelCapture {
  public:
    // The stream is shared between this object and the backend, so the text can be read while the
    // sink is still registered.
    ChannelCapture() : stream_(boost::make_shared<std::ostringstream>()) {
        namespace expr = boost::log::expressions;
        auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
        backend->add_stream(stream_);
        // The synchronous front end writes a record in the thread that logs it, so the text is
        // complete once the logging call returns.
        sink_ = boost::make_shared<Sink>(backend);
        sink_->set_formatter(expr::stream << expr::attr<std::string>("Channel") << "|"
                                          << expr::attr<severity_level>("Severity") << "|"
                                          << expr::smessage);
        boost::log::core::get()->add_sink(sink_);
    }
    // The logging core holds a reference of its own; without the removal, records of later tests
    // would keep going to this sink.
    ~ChannelCapture() { boost::log::core::get()->remove_sink(sink_); }
    std::string Text() {
        // Held until the function returns, so that no other thread writes to the stream while it
        // is copied.
        auto locked = sink_->locked_backend();
        return stream_->str();
    }

  private:
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    boost::shared_ptr<std::ostringstream> stream_;
    boost::shared_ptr<Sink> sink_;
};

// NetLogHandler takes a va_list, so this turns ordinary arguments into one. The fixed function,
// file and line reappear in the prefix of every expected line.
int CallSink(int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int ret = NetLogHandler("qx_poll", "data_path.cc", 42, level, fmt, args);
    va_end(args);
    return ret;
}

TEST(NetLogHandlerTest, WritesTransportLinesOnTheNetworkChannel) {
    // The threshold belongs to the whole process; it is put back at the end of the test.
    const int saved = Logger::GetCoreSeverityLvl();
    Logger::SetCoreSeverityLvl(severity_level::info);
    {
        ChannelCapture capture;
        // A line below the threshold also returns 0: being filtered is not an error.
        EXPECT_EQ(CallSink(QX_LOG_DEBUG, "below the threshold %d\n", 1), 0);
        EXPECT_EQ(CallSink(QX_LOG_INFO, "info %s %d\n", "line", 2), 0);
        EXPECT_EQ(CallSink(QX_LOG_ERROR, "error line\n"), 0);
        EXPECT_EQ(CallSink(QX_LOG_FATAL, "fatal line"), 0);
        // Longer than a typical fixed line buffer, to show that the text arrives uncut.
        const std::string long_text(3000, 'x');
        EXPECT_EQ(CallSink(QX_LOG_WARNING, "%s\n", long_text.c_str()), 0);
        const std::string tid = std::to_string(common::sysutils::GetTid());
        // "error line" ends with a newline and "fatal line" does not, yet both take exactly one
        // line: the sink adds the line end itself, so the handler has to remove the one it is
        // given.
        EXPECT_EQ(capture.Text(),
                  "network|info|[" + tid + "] [data_path.cc:42] [qx_poll()] info line 2\n" +
                      "network|error|[" + tid + "] [data_path.cc:42] [qx_poll()] error line\n" +
                      "network|fatal|[" + tid + "] [data_path.cc:42] [qx_poll()] fatal line\n" +
                      "network|warning|[" + tid + "] [data_path.cc:42] [qx_poll()] " + long_text +
                      "\n");
    }
    {
        ChannelCapture capture;
        // Switching logging off stops fatal lines too, and the handler still returns 0.
        Logger::SetEnabled(false);
        EXPECT_EQ(CallSink(QX_LOG_FATAL, "logging is off\n"), 0);
        Logger::SetEnabled(true);
        EXPECT_EQ(capture.Text(), "");
    }
    Logger::SetCoreSeverityLvl(static_cast<severity_level>(saved));
}

// ---- the health callback ----

TEST(HealthCallbackTest, EventsOtherThanZeroAreIgnored) {
    int calls = 0;
    // The handler refers to the local counter, so it is replaced by an empty one before the test
    // returns.
    RegisterExceptionHandler([&calls](int) { calls += 1; });
    TransportHealthCallback(3, nullptr);
    TransportHealthCallback(1, nullptr);
    EXPECT_EQ(calls, 0);
    RegisterExceptionHandler({});
}

// The event is handled in a child process, so the handler reports through stderr, whose text
// EXPECT_EXIT matches. Finding it together with SIGABRT shows that the handler ran before the
// abort.
TEST(HealthCallbackDeathTest, EventZeroEndsTheProcessAfterTheHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            RegisterExceptionHandler([](int event) {
                std::fprintf(stderr, "exception handler got %d\n", event);
                // An abort need not flush open streams, so the line is pushed out before the
                // process ends.
                std::fflush(stderr);
            });
            TransportHealthCallback(0, nullptr);
        },
        ::testing::KilledBySignal(SIGABRT), "exception handler got 0");
}

}  // namespace
}  // namespace zumet::vorn::network
