// The own-protocol endpoint end to end: vorn_testcluster in a process of its own
// (RemoteTestCluster) serves two chunk servers on 198.18.0.2, and this process, a client of the
// network layer on 198.18.0.1, sends chunk I/O messages over kernel TCP with a small sender of its
// own (the protocol client is not this suite's subject). Bytes written on either road read back
// exactly on the other; the knobs and corruptions of the own road reach the wire; a stopped
// server's endpoint comes back on restart.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_test_helpers.h"
#include "cluster/own_protocol_endpoint_client.h"
#include "cluster/remote_test_cluster.h"
#include "common/buffer/ioslice.h"
#include "common/error_code.h"
#include "common/host_utils.h"
#include "config/configs.h"
#include "network/interface.h"
#include "network/mempool/block_pool.h"
#include "network/net_errcode.h"
#include "network/net_option.h"
#include "network/thread_init.h"
#include "network/utils/conversion.h"
#include "network/utils/crc_io.h"
#include "store/common/chunk_io_message.h"

namespace zumet::vorn::testcluster {
namespace {

using network::ChunkIOReply;
using network::ChunkIORequestBody;
using Clock = std::chrono::steady_clock;

// cs0 holds disks 1 and 2 (workers 0 and 1 of the endpoint), cs1 disks 3 and 4; pool 1 keeps
// its chunks on disks 1 and 3, pool 2 on disks 2 and 4.
constexpr char kDescription[] = R"(
master 127.0.0.1:9210 leader
server cs0 127.0.0.1:9300 data=198.18.0.2:9400
server cs1 127.0.0.1:9301 data=198.18.0.2:9401
disk 1,2 cs0
disk 3,4 cs1
pool 1 replicated 2 pgs=1 chunk_size=1M disks=1,3
pool 2 replicated 2 pgs=1 chunk_size=1M disks=2,4
)";
constexpr char kCs0Rpc[] = "127.0.0.1:9300";
constexpr char kCs0Data[] = "198.18.0.2:9400";
constexpr char kConfDir[] = "/tmp/vorn_own_protocol_conf";
constexpr uint16_t kWorker = kOwnProtocolClientWorker;  // this process's only I/O thread
constexpr auto kReplyWait = std::chrono::seconds(10);

// A received reply, copied out of the transport's buffers.
struct Reply {
    std::vector<uint8_t> header;
    std::string payload;
    int verify = 0;  // VerifyCrc32Io with this process's checksums

    // Fields are compared as values (unary +): the record is packed, and a reference to a field
    // may be misaligned.
    const ChunkIOReply& record() const {
        return *reinterpret_cast<const ChunkIOReply*>(header.data());
    }
    uint64_t seq() const { return reinterpret_cast<const network::Message*>(header.data())->seq; }
};

// One connection of this thread to an endpoint: builds, stamps and checksums type-5 messages as
// the protocol client does, and collects the replies. On the thread that initialised the network.
class OwnSender {
  public:
    explicit OwnSender(const std::string& address) {
        uint16_t port = 0;
        const uint32_t ip = common::StrToInAddr(address, &port);
        network::EntityAddrT addr{};
        std::memcpy(addr.addr, &ip, sizeof(ip));
        addr.port = port;
        // Dedicated: a shared connection that the previous test closed may still be closing.
        network::ConnOptions options{0, network::QX_TRANSPORT_POSIX_TCP};
        network::TransportInterface* transport = network::TransportInterface::Get();
        conn_ = transport->OpenConnection(&addr, &options, nullptr, nullptr);
        if (conn_ != 0) {
            transport->RegisterSendCallback(conn_, &OnSent);
            transport->RegisterReceiveCallback(conn_, kWorker, &OnReceive);
            transport->RegisterConnectionRxContext(conn_, kWorker, this);
        }
    }
    ~OwnSender() {
        if (conn_ != 0)
            network::TransportInterface::Get()->CloseConnection(conn_);
        // Sends still held come back through completions only while the thread polls.
        const auto until = Clock::now() + std::chrono::seconds(2);
        while (in_flight_ > 0 && Clock::now() < until)
            Poll();
    }
    bool open() const { return conn_ != 0; }

    // Sends one request to server worker `peer`: its seq, or 0 when the transport refuses it
    // for longer than kReplyWait (a connection that does not come up). `spoil` may change the
    // stamped and checksummed header before it goes.
    uint64_t Send(const ChunkIORequestBody& body, const std::string& payload, uint8_t peer,
                  void (*spoil)(network::Message*) = nullptr) {
        auto* out = new Outgoing;
        out->owner = this;
        int32_t len = 0;
        if (network::mempool::GetHeadPool()
                .GetMem(network::kChunkIORequestMsgSize, &out->header, &len)
                .Code() != 0) {
            delete out;
            return 0;
        }
        auto* msg = static_cast<network::ChunkIORequestMsg*>(out->header);
        network::BuildChunkIORequest(body, 3, msg);
        msg->header.seq = ++seq_;
        msg->header.SetLocalSubQueue(kWorker);
        msg->header.SetHeaderLength(network::kChunkIORequestMsgSize);
        msg->header.data_len = static_cast<uint32_t>(payload.size());
        out->data.append(payload);
        out->iov.push_back({out->header, network::kChunkIORequestMsgSize});
        network::IOSliceToIoVec(&out->data, &out->iov);
        network::CalcCrc32Io(network::g_net_option.crc, out->data, out->iov[0]);
        if (spoil != nullptr)
            spoil(&msg->header);
        network::BufVectorT vector{out->iov.data(), static_cast<int32_t>(out->iov.size())};
        network::Mode mode{1, network::QX_CHANNEL_PRIORITY_NORMAL, peer};
        const auto until = Clock::now() + kReplyWait;
        while (Clock::now() < until) {
            int sent = 0;
            const int code = network::TransportInterface::Get()->SendMessage(
                conn_, kWorker, &vector, 1, &mode, out, &sent);
            if (code == 0 && sent == 1) {
                ++in_flight_;
                return msg->header.seq;
            }
            Poll();
        }
        Release(out);
        return 0;
    }

    // Polls until the reply of `seq` came or `wait` passed; null when it did not come.
    const Reply* WaitFor(uint64_t seq, std::chrono::milliseconds wait = kReplyWait) {
        const auto until = Clock::now() + wait;
        while (replies_.count(seq) == 0 && Clock::now() < until)
            Poll();
        auto found = replies_.find(seq);
        return found == replies_.end() ? nullptr : &found->second;
    }
    // Sends and waits; fails the test when no reply comes.
    Reply Call(const ChunkIORequestBody& body, const std::string& payload, uint8_t peer) {
        const uint64_t seq = Send(body, payload, peer);
        EXPECT_NE(seq, 0u) << "the transport took no request";
        const Reply* reply = seq == 0 ? nullptr : WaitFor(seq);
        EXPECT_NE(reply, nullptr) << "no reply to seq " << seq;
        return reply == nullptr ? Reply{} : *reply;
    }
    // Replies whose seq no request of this sender carried.
    int strays() const { return strays_; }

    static void Poll() {
        network::PollCompletion(kWorker, network::QX_SERVICE_CLIENT,
                                network::QX_CHANNEL_PRIORITY_NORMAL, 64);
    }

  private:
    struct Outgoing {
        OwnSender* owner = nullptr;
        void* header = nullptr;
        common::IOSlice data;
        std::vector<iovec> iov;
    };

    static void Release(Outgoing* out) {
        network::mempool::GetHeadPool().ReturnMem(out->header);
        delete out;
    }
    static void OnSent(unsigned long, void* ctx, unsigned int) {
        auto* out = static_cast<Outgoing*>(ctx);
        --out->owner->in_flight_;
        Release(out);
    }
    static void OnReceive(unsigned long, unsigned short, unsigned char, network::BufVectorT* msgs,
                          int num, void* ctx) {
        auto* sender = static_cast<OwnSender*>(ctx);
        for (int i = 0; i < num; ++i) {
            const network::BufVectorT& msg = msgs[i];
            Reply reply;
            const auto* part = static_cast<const uint8_t*>(msg.iov[0].iov_base);
            reply.header.assign(part, part + msg.iov[0].iov_len);
            reply.header.resize(std::max<size_t>(reply.header.size(), sizeof(ChunkIOReply)));
            for (int j = 1; j < msg.count; ++j)
                reply.payload.append(static_cast<const char*>(msg.iov[j].iov_base),
                                     msg.iov[j].iov_len);
            reply.verify = network::VerifyCrc32Io(network::g_net_option.crc, msg);
            if (reply.seq() == 0 || reply.seq() > sender->seq_)
                ++sender->strays_;
            sender->replies_[reply.seq()] = std::move(reply);
            network::TransportInterface::Get()->ReturnMem(&msgs[i]);
        }
    }

    unsigned long conn_ = 0;
    uint64_t seq_ = 0;
    int in_flight_ = 0;
    int strays_ = 0;
    std::map<uint64_t, Reply> replies_;
};

// The cluster process and this process's network, once for the suite; each test starts a
// sender on the one I/O thread (the test thread).
class OwnProtocolEndpointTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!VethPresent())
            return;
        RemoteTestCluster::Options options;
        options.program = VORN_TESTCLUSTER_PROGRAM;
        options.description_file = "/tmp/vorn_own_protocol.cluster";
        options.conf_dir = kConfDir;
        s_process = new OwnProtocolClientProcess;
        std::string error;
        ASSERT_TRUE(s_process->Start(kDescription, options, &error)) << error;
        s_cluster = s_process->cluster();
    }
    static void TearDownTestSuite() {
        delete s_process;
        s_process = nullptr;
        s_cluster = nullptr;
    }
    void SetUp() override {
        if (!VethPresent())
            GTEST_SKIP() << "no veth pair 198.18.0.1/198.18.0.2 here (run in the sandbox)";
        ASSERT_TRUE(s_process->network_started());
        sender_ = std::make_unique<OwnSender>(kCs0Data);
        ASSERT_TRUE(sender_->open());
    }
    void TearDown() override {
        sender_.reset();
        if (s_cluster != nullptr)
            s_cluster->knobs("cs0").Clear();
    }

    // Appends over the own road; the reply's result.
    int OwnAppend(uint64_t chunk, uint32_t vdisk, uint32_t offset, const std::string& data,
                  const std::string& meta, uint8_t worker) {
        const Reply reply = sender_->Call(
            AppendBody(chunk, vdisk, offset, data.size(), meta.size()), data + meta, worker);
        EXPECT_EQ(reply.verify, 0);
        return reply.header.empty() ? -1 : reply.record().result_;
    }

    static inline OwnProtocolClientProcess* s_process = nullptr;
    static inline RemoteTestCluster* s_cluster = nullptr;
    std::unique_ptr<OwnSender> sender_;
};

// The keys vorn_testcluster wrote for an own-protocol client.
TEST_F(OwnProtocolEndpointTest, VornConfCarriesTheOwnProtocolKeys) {
    common::Configs conf("chunkclient");
    conf.ReadConfFile(std::string(kConfDir) + "/vorn.conf");
    EXPECT_EQ(conf.cc_data_network_type, "kernel-tcp");
    EXPECT_EQ(conf.cc_channel_transport_type, "kernel-tcp");
    EXPECT_EQ(conf.data_network_addr, "198.18.0.1");
    EXPECT_TRUE(conf.enable_head_crc);
    EXPECT_TRUE(conf.enable_data_crc);
    EXPECT_EQ(conf.data_crc_method, "sample");
    EXPECT_EQ(conf.io_conn_timeout_s, 2);
    EXPECT_EQ(conf.cc_fc_io_depth, 256);
    // Eight threads at depth 256: a meta block and a raw buffer per request, and 64 MiB of data.
    EXPECT_EQ(conf.cc_tcp_mem, 8 * 256 * (256 + 16896) + (64 << 20));
}

// Written over RPC, read over the own protocol; appended over the own protocol, read over RPC:
// byte for byte, on both workers of the endpoint.
TEST_F(OwnProtocolEndpointTest, EitherRoadReadsWhatTheOtherWroteByteExact) {
    struct Disk {
        uint64_t chunk;
        uint32_t vdisk;
        uint8_t worker;
    };
    for (const Disk& disk :
         {Disk{(uint64_t{1} << 56) | 7, 1, 0}, Disk{(uint64_t{2} << 56) | 7, 2, 1}}) {
        const std::string first = Pattern(disk.chunk, 8192);
        const std::string first_meta = Pattern(disk.chunk + 1, 128);
        ServerConnection rpc_road(kCs0Rpc);
        ::store::ChunkIOResponse response;
        ASSERT_EQ(rpc_road.Call(AppendRequest(disk.chunk, disk.vdisk, 0, 8192, 128, 8192),
                                first + first_meta, &response),
                  0);
        ASSERT_EQ(response.r(), 0);

        Reply read = sender_->Call(ReadBody(disk.chunk, disk.vdisk, 0, 8192, 128), {}, disk.worker);
        ASSERT_EQ(read.verify, 0);
        EXPECT_EQ(+read.record().result_, 0);
        EXPECT_EQ(+read.record().data_length_, 8192u);
        EXPECT_EQ(+read.record().meta_length_, 128u);
        EXPECT_EQ(+read.record().header.subqueue, disk.worker) << "answered by its worker";
        EXPECT_TRUE(read.payload == first + first_meta) << "own read of the RPC write differs";

        const std::string second = Pattern(disk.chunk + 2, 1 << 16);
        const std::string second_meta = Pattern(disk.chunk + 3, 1 << 10);
        ASSERT_EQ(OwnAppend(disk.chunk, disk.vdisk, 8192, second, second_meta, disk.worker), 0);
        std::string rpc_bytes;
        ASSERT_EQ(
            rpc_road.Call(ReadRequest(disk.chunk, disk.vdisk, 0, 8192 + (1 << 16), 128 + 1024), {},
                          &response, &rpc_bytes),
            0);
        ASSERT_EQ(response.r(), 0);
        EXPECT_TRUE(rpc_bytes == first + second + first_meta + second_meta)
            << "RPC read of the own write differs";
    }
    EXPECT_EQ(s_cluster->knobs("cs0").Received({"DealChunkIORequest", ::store::READ, Road::kOwn}),
              2u);
    EXPECT_EQ(s_cluster->knobs("cs0").Received({"DealChunkIORequest", ::store::READ, Road::kRpc}),
              2u);
}

// What the client's checks see of every own-protocol corruption and of the knobs, over the wire.
TEST_F(OwnProtocolEndpointTest, KnobsAndCorruptionsReachTheWire) {
    const uint64_t chunk = (uint64_t{1} << 56) | 9;
    ASSERT_EQ(OwnAppend(chunk, 1, 0, Pattern(4, 4096), Pattern(5, 64), 0), 0);
    const CallFilter own_reads{"DealChunkIORequest", ::store::READ, Road::kOwn};
    RemoteTestCluster::Knobs knobs = s_cluster->knobs("cs0");

    struct Case {
        Corruption corruption;
        int verify;
        uint32_t part;
        uint8_t ret;
    };
    const Case cases[] = {
        {Corruption::kBadHeadCrc, -error::kNetHeadCrcIsWrong, 80, 0},
        {Corruption::kBadDataCrc, -error::kNetDataCrcIsWrong, 80, 0},
        {Corruption::kRet1, 0, 80, 1},
        {Corruption::kRet2, 0, 80, 2},
        {Corruption::kRet3, 0, 80, 3},
        {Corruption::kRet4, 0, 80, 4},
        {Corruption::kHeaderPart79, 0, 79, 0},
        {Corruption::kHeaderPart81, 0, 81, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(knobs.CorruptNext(1, c.corruption, own_reads), 0);
        const Reply reply = sender_->Call(ReadBody(chunk, 1, 0, 4096), {}, 0);
        const int name = static_cast<int>(c.corruption);
        EXPECT_EQ(reply.verify, c.verify) << name;
        EXPECT_EQ(reinterpret_cast<const network::Message*>(reply.header.data())->header_len,
                  c.part)
            << name;
        EXPECT_EQ(+reply.record().header.ret, c.ret) << name;
        EXPECT_TRUE(reply.payload == Pattern(4, 4096)) << name;
    }

    // A reply with a sequence number no request carried.
    ASSERT_EQ(knobs.CorruptNext(1, Corruption::kWrongSeq, own_reads), 0);
    const uint64_t seq = sender_->Send(ReadBody(chunk, 1, 0, 4096), {}, 0);
    ASSERT_NE(seq, 0u);
    EXPECT_EQ(sender_->WaitFor(seq, std::chrono::milliseconds(300)), nullptr);
    EXPECT_EQ(sender_->strays(), 1);

    ASSERT_EQ(knobs.FailNext(1, error::kChunkServerChunkReadOrWriteIoError, own_reads), 0);
    Reply failed = sender_->Call(ReadBody(chunk, 1, 0, 4096), {}, 0);
    EXPECT_EQ(+failed.record().result_, error::kChunkServerChunkReadOrWriteIoError);
    EXPECT_TRUE(failed.payload.empty());

    ASSERT_EQ(knobs.DropNext(1, own_reads), 0);
    const uint64_t dropped = sender_->Send(ReadBody(chunk, 1, 0, 4096), {}, 0);
    EXPECT_EQ(sender_->WaitFor(dropped, std::chrono::milliseconds(300)), nullptr);

    ASSERT_EQ(knobs.SetDelay(std::chrono::milliseconds(200), own_reads), 0);
    const auto start = Clock::now();
    EXPECT_EQ(+sender_->Call(ReadBody(chunk, 1, 0, 4096), {}, 0).record().result_, 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    ASSERT_EQ(knobs.SetDelay(std::chrono::milliseconds(0), own_reads), 0);

    // The server's own checks: a wrong data checksum of the request is answered with ret 3 and
    // changes nothing.
    const uint64_t spoiled =
        sender_->Send(AppendBody(chunk, 1, 4096, 64, 1), Pattern(6, 64) + "m", 0,
                      [](network::Message* header) { header->data_crc ^= 1; });
    const Reply* refused = sender_->WaitFor(spoiled);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(+network::InnerToExt(refused->record().header.ret), -error::kNetSendDataCrcIsWrong);
    const Reply after = sender_->Call(ReadBody(chunk, 1, 0, 4096 + 64), {}, 0);
    EXPECT_EQ(+after.record().result_, 0);
    EXPECT_EQ(+after.record().data_length_, 4096u) << "the refused append was not stored";
}

// A request whose knob closes the connection gets no reply; the transport connects again and the
// next requests are answered.
TEST_F(OwnProtocolEndpointTest, AClosedConnectionComesBack) {
    const uint64_t chunk = (uint64_t{2} << 56) | 13;
    ASSERT_EQ(OwnAppend(chunk, 2, 0, Pattern(10, 4096), {}, 1), 0);
    ASSERT_EQ(s_cluster->knobs("cs0").CloseConnectionOnNext(
                  1, {"DealChunkIORequest", ::store::READ, Road::kOwn}),
              0);
    const uint64_t closed = sender_->Send(ReadBody(chunk, 2, 0, 4096), {}, 1);
    ASSERT_NE(closed, 0u);
    EXPECT_EQ(sender_->WaitFor(closed, std::chrono::milliseconds(500)), nullptr);
    const auto until = Clock::now() + std::chrono::seconds(20);
    const Reply* reply = nullptr;
    while (reply == nullptr && Clock::now() < until) {
        const uint64_t again = sender_->Send(ReadBody(chunk, 2, 0, 4096), {}, 1);
        reply = again == 0 ? nullptr : sender_->WaitFor(again, std::chrono::milliseconds(500));
    }
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(reply->payload == Pattern(10, 4096));
}

// A reply held back by the delay knob whose client closes its connection meanwhile is dropped,
// never sent on the closed connection; the server goes on serving the next client.
TEST_F(OwnProtocolEndpointTest, ADelayedReplyToAClientThatLeftIsDropped) {
    const uint64_t chunk = (uint64_t{2} << 56) | 14;
    ASSERT_EQ(OwnAppend(chunk, 2, 0, Pattern(12, 4096), {}, 1), 0);
    const CallFilter own_reads{"DealChunkIORequest", ::store::READ, Road::kOwn};
    ASSERT_EQ(s_cluster->knobs("cs0").SetDelay(std::chrono::milliseconds(300), own_reads), 0);
    ASSERT_NE(sender_->Send(ReadBody(chunk, 2, 0, 4096), {}, 1), 0u);
    sender_.reset();  // closes the connection while the reply waits
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_EQ(s_cluster->knobs("cs0").SetDelay(std::chrono::milliseconds(0), own_reads), 0);
    sender_ = std::make_unique<OwnSender>(kCs0Data);
    ASSERT_TRUE(sender_->open());
    const Reply reply = sender_->Call(ReadBody(chunk, 2, 0, 4096), {}, 1);
    EXPECT_EQ(+reply.record().result_, 0);
    EXPECT_TRUE(reply.payload == Pattern(12, 4096));
}

// A stopped chunk server answers on neither road; restarted, its endpoint serves again, with the
// bytes it had.
TEST_F(OwnProtocolEndpointTest, AStoppedServerComesBackOnRestart) {
    const uint64_t chunk = (uint64_t{1} << 56) | 11;
    ASSERT_EQ(OwnAppend(chunk, 1, 0, Pattern(8, 4096), {}, 0), 0);
    ASSERT_EQ(s_cluster->StopChunkServer("cs0"), 0);
    const uint64_t seq = sender_->Send(ReadBody(chunk, 1, 0, 4096), {}, 0);
    if (seq != 0) {
        EXPECT_EQ(sender_->WaitFor(seq, std::chrono::milliseconds(300)), nullptr);
    }
    ASSERT_EQ(s_cluster->RestartChunkServer("cs0"), 0);
    // The transport connects again about once a second.
    const auto until = Clock::now() + std::chrono::seconds(20);
    const Reply* reply = nullptr;
    while (reply == nullptr && Clock::now() < until) {
        const uint64_t again = sender_->Send(ReadBody(chunk, 1, 0, 4096), {}, 0);
        reply = again == 0 ? nullptr : sender_->WaitFor(again, std::chrono::milliseconds(500));
    }
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(+reply->record().result_, 0);
    EXPECT_TRUE(reply->payload == Pattern(8, 4096));
}

}  // namespace
}  // namespace zumet::vorn::testcluster
