// The RDMA XRC transport: the negotiation record's bytes and checks, the domain file and its
// refusals, a context of the transport on the software fabric (the SRQ channels of every worker,
// device and domain, their WRs at registration, a device without XRC), and two processes of this
// program carrying messages to the workers their sub-queues name: the client on rv0
// (198.18.0.1), the server (this program run again as XrcPeer.DISABLED_Run) on rv1 (198.18.0.2),
// the negotiation on the TCP control connection over the sandbox's veth pair.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../peer_process.h"
#include "../polling_workers.h"
#include "network/transport/api_lock.h"
#include "network/transport/context.h"
#include "network/transport/control_msg.h"
#include "network/transport/endpoint.h"
#include "network/transport/rdma/xrc_transport.h"
#include "network/transport/tcp/posix_net_lookup.h"
#include "rdma_test_support.h"
#include "two_process_support.h"

namespace zumet::vorn::network {
namespace {

using testing::Options;
using testing::ScopedVerbs;
using testing::SendRetrying;
using testing::SetAddr;
using testing::SoftFabricDir;
using testing::VethPresent;

// ---- The negotiation record ----

qx_xrc_nego_t SampleNego() {
    qx_xrc_nego_t nego{};
    nego.lid = 0x1234;
    nego.send_qpn = 0x00ABCDEF;
    nego.recv_qpn = 0x00123456;
    nego.psn = 0x00654321;
    for (uint8_t i = 0; i < 16; ++i) {
        nego.gid[i] = static_cast<uint8_t>(0xA0 + i);
    }
    return nego;
}

TEST(XrcWire, TheRecordIs56Plus4nBytesInHostOrderWithTheUnwrittenBytesZero) {
    std::array<uint8_t, 256> body;
    body.fill(0xEE);
    const uint32_t one_srqn[1] = {0x00C0FFEE};
    ASSERT_EQ(xrc_write_nego(body.data(), SampleNego(), IBV_MTU_1024, one_srqn, 1), 60u);
    const uint8_t expected[60] = {
        0x34, 0x12, 0x00, 0x00, 0xEF, 0xCD,
        0xAB, 0x00, 0x56, 0x34, 0x12, 0x00,  // LID, send, recv
        0x21, 0x43, 0x65, 0x00, 0,    0,
        0,    0,    0,    0,    0,    0,  // PSN, reserved
        0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,
        0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB,  // GID
        0xAC, 0xAD, 0xAE, 0xAF, 0x03, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // MTU, unwritten
        0x01, 0x00, 0x00, 0x00, 0xEE, 0xFF,
        0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,  // n, SRQ, unwritten
    };
    EXPECT_EQ(std::memcmp(body.data(), expected, sizeof(expected)), 0);
    EXPECT_EQ(body[60], 0xEE);  // nothing beyond the record

    for (const uint32_t n : {3u, 32u}) {
        SCOPED_TRACE(n);
        std::vector<uint32_t> srqns(n);
        for (uint32_t i = 0; i < n; ++i) {
            srqns[i] = 0x100 + i;
        }
        body.fill(0xEE);
        const uint32_t len =
            xrc_write_nego(body.data(), SampleNego(), IBV_MTU_4096, srqns.data(), n);
        ASSERT_EQ(len, 56 + 4 * n);
        EXPECT_EQ(std::memcmp(body.data(), expected, 40), 0);
        uint32_t word = 0;
        std::memcpy(&word, &body[40], 4);
        EXPECT_EQ(word, uint32_t{IBV_MTU_4096});
        std::memcpy(&word, &body[44], 4);
        EXPECT_EQ(word, 0u);
        std::memcpy(&word, &body[48], 4);
        EXPECT_EQ(word, n);
        EXPECT_EQ(std::memcmp(&body[52], srqns.data(), 4 * n), 0);
        std::memcpy(&word, &body[52 + 4 * n], 4);
        EXPECT_EQ(word, 0u);
        if (56 + 4 * n < body.size()) {
            EXPECT_EQ(body[56 + 4 * n], 0xEE);
        }
    }
}

// A record as a peer might send it: `workers` announced, `len` bytes of body.
std::vector<uint8_t> PeerBody(uint32_t workers, uint32_t len) {
    std::vector<uint8_t> body(len > 256 ? len : 256, 0);
    std::vector<uint32_t> srqns(QX_XRC_MAX_WORKERS + 8, 0x77);
    xrc_write_nego(body.data(), SampleNego(), IBV_MTU_2048, srqns.data(),
                   workers <= QX_XRC_MAX_WORKERS ? workers : QX_XRC_MAX_WORKERS);
    std::memcpy(&body[48], &workers, 4);
    body.resize(len);
    return body;
}

TEST(XrcWire, ARecordIsReadOnlyWhenWholeAndOfAtMost32Workers) {
    const struct {
        uint32_t workers;
        uint32_t len;
        int result;
    } kCases[] = {
        {32, 56 + 4 * 32, 0},
        {1, 60, 0},
        {0, 56, 0},
        {33, 56 + 4 * 33, -1},    // more workers than a record may carry
        {3, 56 + 4 * 3 - 1, -1},  // shorter than the SRQ numbers it announces
        {1, 52, -1},              // shorter than the fixed part
        {0xFFFFFFFF, 4096, -1},   // a count that would overflow the length
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.workers << " workers, " << c.len << " bytes");
        const std::vector<uint8_t> body = PeerBody(c.workers, c.len);
        qx_xrc_peer_record_t record;
        std::memset(&record, 0xAB, sizeof(record));
        qx_xrc_peer_record_t untouched;
        std::memset(&untouched, 0xAB, sizeof(untouched));
        ASSERT_EQ(xrc_read_nego(body.data(), c.len, &record), c.result);
        if (c.result != 0) {
            EXPECT_EQ(std::memcmp(&record, &untouched, sizeof(record)), 0);
            continue;
        }
        EXPECT_EQ(record.workers, c.workers);
        EXPECT_EQ(record.mtu, uint32_t{IBV_MTU_2048});
        EXPECT_EQ(record.nego.recv_qpn, SampleNego().recv_qpn);
        for (uint32_t i = 0; i < c.workers; ++i) {
            EXPECT_EQ(record.srqn[i], 0x77u);
        }
    }
}

TEST(XrcWire, ABadRecordIsRefusedWithoutTouchingTheChannel) {
    qx_dev_t dev{};
    qx_rdma_xrc_channel_t channel{};
    channel.base.dev = &dev;
    channel.base.state.store(QX_CHANNEL_STATE_INIT);
    int stand_in = 0;  // the check comes before the QP is used
    channel.send_qp = reinterpret_cast<ibv_qp*>(&stand_in);
    channel.path_mtu = IBV_MTU_4096;
    channel.peer_workers = 2;
    channel.peer_srqn[0] = 5;
    const qx_xrc_nego_t peer_before = channel.peer;
    for (const auto& body : {PeerBody(33, 56 + 4 * 33), PeerBody(4, 60)}) {
        EXPECT_EQ(qx_rdma_xrc_process_msg(nullptr, QX_CTRL_CHANNEL_INIT, body.data(),
                                          static_cast<uint32_t>(body.size()), &channel.base),
                  -1);
        EXPECT_EQ(std::memcmp(&channel.peer, &peer_before, sizeof(channel.peer)), 0);
        EXPECT_EQ(channel.peer_workers, 2u);
        EXPECT_EQ(channel.peer_srqn[0], 5u);
        EXPECT_EQ(channel.path_mtu, uint32_t{IBV_MTU_4096});
        EXPECT_EQ(qx_channel_state(&channel.base), uint32_t{QX_CHANNEL_STATE_INIT});
        EXPECT_EQ(channel.base.flags.load(), 0);
    }
}

// ---- The domain file ----

// A directory of this test under the fabric's, with the domain directory pointed at `name`.
class XrcDomainFile : public ::testing::Test {
  protected:
    void SetUp() override {
        ScopedVerbs verbs;  // makes the fabric directory
        root_ = SoftFabricDir() + "/xrc_dir_" + std::to_string(counter_++);
        ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    }
    void TearDown() override { qx_xrc_set_domain_dir(nullptr); }

    std::string Use(const std::string& name) {
        const std::string dir = root_ + "/" + name;
        EXPECT_EQ(qx_xrc_set_domain_dir(dir.c_str()), 0);
        return dir;
    }

    std::string root_;
    static inline int counter_ = 0;
};

TEST_F(XrcDomainFile, AMissingDirectoryIsMade0700AndTheFileIs0440OfThisUser) {
    const std::string dir = Use("missing");
    const int fd = xrc_open_domain_file();
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    struct stat file {};
    ASSERT_EQ(fstat(fd, &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 0777, 0440u);
    EXPECT_EQ(file.st_uid, geteuid());
    const int again = xrc_open_domain_file();  // the same file: the same domain
    ASSERT_GE(again, 0);
    struct stat second {};
    ASSERT_EQ(fstat(again, &second), 0);
    EXPECT_EQ(second.st_ino, file.st_ino);
    close(fd);
    close(again);
}

TEST_F(XrcDomainFile, ALinkAnotherKindOfFileOrAnotherOwnerIsRefused) {
    const std::string dir = Use("refused");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string path = dir + "/" + QX_XRC_DOMAIN_FILE;
    const std::string target = root_ + "/target";

    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    errno = 0;
    EXPECT_EQ(xrc_open_domain_file(), -1);
    EXPECT_EQ(errno, ELOOP);
    struct stat info {};
    EXPECT_NE(stat(target.c_str(), &info), 0);  // nothing was made through the link
    ASSERT_EQ(unlink(path.c_str()), 0);

    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(xrc_open_domain_file(), -1);
    ASSERT_EQ(rmdir(path.c_str()), 0);

    if (geteuid() != 0) {
        GTEST_SKIP() << "a file of another owner needs root to make";
    }
    const int made = open(path.c_str(), O_WRONLY | O_CREAT, 0440);
    ASSERT_GE(made, 0);
    ASSERT_EQ(fchown(made, 65534, 65534), 0);
    close(made);
    errno = 0;
    EXPECT_EQ(xrc_open_domain_file(), -1);
    EXPECT_EQ(errno, EPERM);
}

// ---- A context of the transport ----

using testing::kRdmaMask;

// QxInit over XRC on the fabric devices of `addrs` with `workers` workers and `domains`, the
// domain file in a directory of the test: its result.
int StartXrc(std::vector<const char*> addrs, uint32_t workers, std::vector<DomainAttr> domains) {
    InitOptions options = Options(workers, std::move(domains), QX_TRANSPORT_RDMA_XRC,
                                  static_cast<uint32_t>(addrs.size()));
    for (size_t i = 0; i < addrs.size(); ++i) {
        SetAddr(options.ip_addr[i], addrs[i]);
    }
    options.tx_cq_depth = 1024;
    options.rx_cq_depth = 1024;
    return QxInit(&options, kRdmaMask);
}

class XrcContext : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string dir = SoftFabricDir() + "/xrc_context";
        ASSERT_EQ(qx_xrc_set_domain_dir(dir.c_str()), 0);
    }
    void TearDown() override {
        if (get_qx_ctx() != nullptr) {
            QxExit();
        }
        qx_xrc_set_domain_dir(nullptr);
    }

    static qx_xrc_worker_t* Record(uint16_t worker) {
        return static_cast<qx_xrc_worker_t*>(
            get_qx_ctx()->workers[worker].transport_priv[QX_TRANSPORT_TYPE_XRC]);
    }

    ScopedVerbs verbs_;
    // Memory registered by a test: regions a test leaves registered (a registration that failed
    // in a hook keeps its entry) are unregistered by QxExit in TearDown, which still reads them,
    // so the memory is a member and goes after TearDown.
    std::vector<char> memory_;
};

TEST_F(XrcContext, EveryWorkerOwnsAnSrqPerDeviceAndDomainNumberedInTheDeviceTable) {
    ASSERT_EQ(
        StartXrc({"198.18.0.1", "198.18.0.2"}, 2,
                 {testing::kClient, testing::kServer, testing::kHighClient, testing::kHighServer}),
        0);
    qx_ctx_t* ctx = get_qx_ctx();
    for (uint16_t w = 0; w < 2; ++w) {
        qx_xrc_worker_t* record = Record(w);
        ASSERT_NE(record, nullptr);
        int made = 0;
        for (uint32_t slot = 0; slot < QX_XRC_SRQ_SLOTS; ++slot) {
            qx_rdma_srq_channel_t* srq = record->srqs[slot];
            if (srq == nullptr) {
                continue;
            }
            ++made;
            SCOPED_TRACE(::testing::Message() << "worker " << w << " slot " << slot);
            EXPECT_EQ(srq->base.dev->index * QX_XRC_DOMAINS + srq->base.domain, slot);
            EXPECT_EQ(srq->worker, w);
            uint16_t owner = 0xFFFF;
            ASSERT_EQ(xrc_query(ctx, QX_XRC_QUERY_WORKER, srq, &owner), 0);
            EXPECT_EQ(owner, w);
            EXPECT_EQ(qx_xrc_dev(srq->base.dev)->domains[srq->base.domain].srqn[w], srq->srqn);
        }
        EXPECT_EQ(made, 8);
    }
    for (uint32_t k = 0; k < 2; ++k) {
        for (uint32_t d = 0; d < QX_XRC_DOMAINS; ++d) {
            EXPECT_EQ(qx_xrc_dev(&ctx->devs[k])->domains[d].count, 2u);
        }
    }
    // Query 2 reads {domain, device}, query 4 {device, domain}: both name slot 1 x 4 + 2 here.
    qx_rdma_srq_channel_t* srq = Record(1)->srqs[1 * QX_XRC_DOMAINS + 2];
    srq->rx.hunger = 4242;
    uint8_t free_query[4] = {2, 1, 0, 0};
    ASSERT_EQ(xrc_query(ctx, QX_XRC_QUERY_FREE_WRS, &ctx->workers[1], free_query), 0);
    qx_rc_rx_snapshot_t snapshot{};
    reinterpret_cast<uint8_t*>(&snapshot)[0] = 1;
    reinterpret_cast<uint8_t*>(&snapshot)[1] = 2;
    ASSERT_EQ(xrc_query(ctx, QX_XRC_QUERY_RX_INFO, &ctx->workers[1], &snapshot), 0);
    EXPECT_EQ(snapshot.hunger, 4242u);
    uint8_t missing[4] = {0, 9, 0, 0};  // a device index without SRQs
    EXPECT_EQ(xrc_query(ctx, QX_XRC_QUERY_FREE_WRS, &ctx->workers[0], missing), QX_E_NO_CHANNEL);
    EXPECT_EQ(xrc_query(ctx, 3, &ctx->workers[0], missing), QX_E_NOT_SUPPORTED);
}

// Receive regions of `wrs` WRs, then the buffer-domain pool: the registration's result; the
// memory stays with `memory`.
int RegisterPools(uint32_t wrs, std::vector<char>* memory, std::vector<int>* ids) {
    const size_t meta = size_t{wrs} * QX_DEFAULT_META_BLOCK;
    const size_t raw = size_t{wrs} * QX_DEFAULT_RAW_LEN;
    const size_t pool = 8 << 20;  // holds a 4 MiB chunk of the buffer domains wherever it starts
    memory->assign(meta + raw + pool + 4096, 0);
    char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(memory->data()) + 4095) &
                                         ~uintptr_t{4095});
    ids->push_back(RegisterMem(base, meta, QX_MR_META_RX | QX_MR_META_TX));
    ids->push_back(RegisterMem(base + meta, raw, QX_MR_RAW_RX));
    const int rc = RegisterMem(base + meta + raw, pool, QX_MR_BUF_POOL);
    ids->push_back(rc);
    return rc < 0 ? rc : 0;
}

TEST_F(XrcContext, TheBufferPoolGivesEverySrqThreeTimesItsDepthAndTakesThemBack) {
    ASSERT_EQ(StartXrc({"198.18.0.1"}, 1, {testing::kClient}), 0);
    qx_ctx_t* ctx = get_qx_ctx();
    qx_rdma_srq_channel_t* srq = Record(0)->srqs[0];
    ASSERT_NE(srq, nullptr);
    const uint32_t want = QX_RC_RX_WM_FACTOR * srq->rx.depth;
    std::vector<int> ids;
    ASSERT_EQ(RegisterPools(want + 64, &memory_, &ids), 0);
    const uint32_t carved = want + 64;
    EXPECT_EQ(srq->rx.all, want);
    EXPECT_EQ(qx_wr_pool_count(ctx->wr_pools[0]) + srq->rx.all, carved);
    // Before the pool goes, the SRQ gives every WR back (the shared pool is then cleared).
    EXPECT_EQ(UnRegisterMem(ids[2]), 0);
    EXPECT_EQ(srq->rx.all, 0u);
    EXPECT_EQ(qx_wr_pool_count(srq->rx.pool), 0u);
}

TEST_F(XrcContext, APoolTooSmallForAnSrqDestroysIt) {
    ASSERT_EQ(StartXrc({"198.18.0.1"}, 1, {testing::kClient}), 0);
    qx_rdma_srq_channel_t* srq = Record(0)->srqs[0];
    ASSERT_NE(srq, nullptr);
    const uint32_t want = QX_RC_RX_WM_FACTOR * srq->rx.depth;
    std::vector<int> ids;
    EXPECT_EQ(RegisterPools(want - 1, &memory_, &ids), QX_E_NO_WR);
    EXPECT_EQ(Record(0)->srqs[0], nullptr);
    EXPECT_EQ(qx_xrc_dev(&get_qx_ctx()->devs[0])->domains[0].count, 0u);
    EXPECT_EQ(qx_wr_pool_count(get_qx_ctx()->wr_pools[0]), want - 1);
}

TEST_F(XrcContext, ADeviceWithoutXrcFailsInitCleanly) {
    EXPECT_EQ(StartXrc({"198.18.0.16"}, 1, {testing::kClient}), QX_E_OPEN_XRCD);
    EXPECT_EQ(get_qx_ctx(), nullptr);
    ASSERT_EQ(StartXrc({"198.18.0.1"}, 1, {testing::kClient}), 0);  // nothing was left behind
}

TEST_F(XrcContext, ADomainFileThatIsRefusedFallsBackToAPrivateDomain) {
    const std::string dir = SoftFabricDir() + "/xrc_fallback";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string path = dir + "/" + QX_XRC_DOMAIN_FILE;
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), path.c_str()), 0);
    ASSERT_EQ(qx_xrc_set_domain_dir(dir.c_str()), 0);
    ASSERT_EQ(StartXrc({"198.18.0.1"}, 1, {testing::kClient}), 0);
    qx_rdma_xrc_dev_t* xrc_dev = qx_xrc_dev(&get_qx_ctx()->devs[0]);
    EXPECT_EQ(xrc_dev->xrcd_fd, -1);
    EXPECT_NE(xrc_dev->xrcd, nullptr);
    EXPECT_NE(Record(0)->srqs[0], nullptr);
}

// ---- Two processes ----

constexpr char kPortVar[] = "VORN_XRC_PEER_PORT";
constexpr char kWorkersVar[] = "VORN_XRC_PEER_WORKERS";
constexpr const uint8_t (&kClientIp)[4] = testing::kPeerClientIp;
constexpr const uint8_t (&kServerIp)[4] = testing::kPeerServerIp;
constexpr uint32_t kHeaderLen = 44;
constexpr uint32_t kSendSlots = 256;  // outgoing messages per process, never reused
constexpr size_t kSlotBytes = QX_DEFAULT_META_BLOCK + 4096;

// The registered memory of a process: receive regions for every SRQ's 3 x T WRs, the send slots,
// the buffer-domain pool (which fills the SRQs).
class XrcMemory {
  public:
    explicit XrcMemory(uint32_t workers) {
        const uint32_t wrs = workers * QX_RC_RX_WM_FACTOR * 256 + 64;
        const size_t meta = size_t{wrs} * QX_DEFAULT_META_BLOCK;
        const size_t raw = size_t{wrs} * QX_DEFAULT_RAW_LEN;
        const size_t send = size_t{kSendSlots} * kSlotBytes;
        const size_t pool = 8 << 20;
        memory_ = static_cast<char*>(std::aligned_alloc(4096, meta + raw + send + pool));
        slots_ = memory_ + meta + raw;
        ok_ = RegisterMem(memory_, meta, QX_MR_META_RX | QX_MR_META_TX) >= 0 &&
              RegisterMem(memory_ + meta, raw, QX_MR_RAW_RX) >= 0 &&
              RegisterMem(slots_, send, QX_MR_META_TX) >= 0 &&
              RegisterMem(slots_ + send, pool, QX_MR_BUF_POOL) >= 0;
    }
    ~XrcMemory() { std::free(memory_); }  // unregistered by QxExit
    XrcMemory(const XrcMemory&) = delete;
    XrcMemory& operator=(const XrcMemory&) = delete;

    bool ok() const { return ok_; }
    // A message in a fresh slot: `header` padded to 44 bytes, then `data`.
    BufVectorT* Message(const std::string& header, const std::string& data) {
        const uint32_t i = next_.fetch_add(1);
        EXPECT_LT(i, kSendSlots);
        char* slot = slots_ + size_t{i % kSendSlots} * kSlotBytes;
        std::memset(slot, 0, kHeaderLen);
        std::memcpy(slot, header.data(), header.size() < kHeaderLen ? header.size() : kHeaderLen);
        std::memcpy(slot + QX_DEFAULT_META_BLOCK, data.data(), data.size());
        Outgoing& out = outgoing_[i % kSendSlots];
        out.iov[0] = iovec{slot, kHeaderLen};
        out.iov[1] = iovec{slot + QX_DEFAULT_META_BLOCK, data.size()};
        out.msg = BufVectorT{out.iov, data.empty() ? 1 : 2};
        return &out.msg;
    }

  private:
    struct Outgoing {
        iovec iov[2];
        BufVectorT msg;
    };
    char* memory_ = nullptr;
    char* slots_ = nullptr;
    bool ok_ = false;
    std::atomic<uint32_t> next_{0};
    Outgoing outgoing_[kSendSlots];
};

std::atomic<int> g_sends_ok{0};
std::atomic<int> g_sends_failed{0};

// The sends on one connection the test waits for before closing it.
std::atomic<unsigned long> g_watched_conn{0};
std::atomic<int> g_watched_sends_done{0};

void OnSent(unsigned long conn, void*, unsigned int status) {
    (status == 0 ? g_sends_ok : g_sends_failed).fetch_add(1);
    if (conn == g_watched_conn.load()) {
        g_watched_sends_done.fetch_add(1);
    }
}

// While set, the receive callback keeps the meta iovec of what it gets (the application holds
// the buffer) instead of copying it to the inbox; the worker that got it gives it back with
// ReturnHeld.
std::atomic<bool> g_hold{false};
thread_local std::vector<iovec> t_held;

void OnReceive(unsigned long conn, unsigned short worker, unsigned char, BufVectorT* msgs, int num,
               void*) {
    for (int i = 0; i < num; ++i) {
        if (g_hold.load()) {
            t_held.push_back(msgs[i].iov[0]);
        } else {
            testing::CopyToInbox(conn, worker, &msgs[i], 1);  // ReturnMem on the receiving worker
        }
    }
}

void ReturnHeld() {
    for (iovec& meta : t_held) {
        BufVectorT msg{&meta, 1};
        ReturnMem(&msg);
    }
    t_held.clear();
}

// A process of the XRC transport: the context, its memory and polling threads.
using XrcProcessBase = testing::TransportProcess<XrcMemory, &OnSent, &OnReceive>;
class XrcProcess : public XrcProcessBase {
  public:
    XrcProcess(uint16_t workers, const uint8_t (&ip)[4], DomainAttr domain)
        : XrcProcessBase(QX_TRANSPORT_RDMA_XRC, workers, ip, domain, testing::SoftOps(),
                         uint32_t{workers}) {}
};

// A server worker: every message "msg <client worker> <index>" goes back to that client worker
// as "echo <client worker> <index> <server worker>" with the same data.
void Echo(XrcProcess& process, uint16_t w, const std::function<void()>& poll) {
    for (;;) {
        poll();
        std::vector<testing::Message> inbox;
        inbox.swap(*testing::t_inbox);
        for (const testing::Message& m : inbox) {
            unsigned client = 0;
            unsigned index = 0;
            std::sscanf(m.meta.c_str(), "msg %u %u", &client, &index);
            BufVectorT* msg =
                process.memory().Message("echo " + std::to_string(client) + " " +
                                             std::to_string(index) + " " + std::to_string(w),
                                         m.data);
            SendRetrying(m.conn, w, static_cast<uint16_t>(client), msg, poll);
        }
    }
}

TEST(XrcPeer, DISABLED_Run) {
    const char* port_text = std::getenv(kPortVar);
    if (port_text == nullptr) {
        GTEST_SKIP() << "run by the two-process tests only";
    }
    const auto port = static_cast<uint16_t>(std::atoi(port_text));
    const auto workers = static_cast<uint16_t>(std::atoi(std::getenv(kWorkersVar)));
    ASSERT_EQ(qx_xrc_set_domain_dir((SoftFabricDir() + "/xrc_server").c_str()), 0);
    XrcProcess process(workers, kServerIp, testing::kServer);
    ASSERT_TRUE(process.ok());
    process.Run([&](uint16_t w, const std::function<void()>& poll) { Echo(process, w, poll); });
    EntityAddrT addr = testing::PeerAddress(kServerIp, port);
    ASSERT_EQ(StartServer(&addr, workers, nullptr, nullptr), 0);
    for (;;) {
        pause();
    }
}

// The connected XRC channel of `conn`, or NULL.
qx_rdma_xrc_channel_t* ConnectedChannel(unsigned long conn) {
    qx_channel_t* found = testing::ConnectedChannel(conn);
    return found != nullptr ? qx_xrc_channel(found) : nullptr;
}

qx_xrc_worker_t* RecordOf(uint16_t worker) {
    return static_cast<qx_xrc_worker_t*>(
        get_qx_ctx()->workers[worker].transport_priv[QX_TRANSPORT_TYPE_XRC]);
}

// Whether the channel's send QP went to INIT before its receive QP (the provider's records).
bool SendQpFirst(const qx_rdma_xrc_channel_t* channel) {
    const std::vector<softverbs::ModifyRecord> records = softverbs::ModifyRecords();
    size_t send_at = records.size();
    size_t recv_at = records.size();
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].attr.qp_state != IBV_QPS_INIT || records[i].result != 0) {
            continue;
        }
        if (records[i].qpn == channel->send_qp->qp_num && send_at == records.size()) {
            send_at = i;
        }
        if (records[i].qpn == channel->recv_qp->qp_num && recv_at == records.size()) {
            recv_at = i;
        }
    }
    EXPECT_LT(send_at, records.size());
    EXPECT_LT(recv_at, records.size());
    return send_at < recv_at;
}

// A client of 4 workers and a server of 3: every client worker's messages (0 B, 4 KiB) reach
// server worker (w mod 3) through its SRQ and come back to the sender's worker through its own;
// sub-queue 5 is refused by SendMessage (-1749) and, posted straight, lands on server worker 0; a
// second channel on the device moves its QPs to INIT in the other order; once it is freed, the
// next receive on every worker starts with an empty QP-number cache; every message returned on
// its receiving worker leaves its SRQ with nothing queued or held.
TEST(XrcTwoProcesses, MessagesReachTheWorkersTheirSubQueuesNameThroughTheirSrqs) {
    if (!VethPresent()) {
        GTEST_SKIP() << "no veth pair 198.18.0.1/198.18.0.2 here (run in the sandbox)";
    }
    ASSERT_NE(testing::SoftOps(), nullptr);
    constexpr uint16_t kClientWorkers = 4;
    constexpr uint16_t kServerWorkers = 3;
    const uint16_t port = 47480;
    testing::PeerProcess server("XrcPeer.DISABLED_Run",
                                {testing::EnvEntry(kPortVar, std::to_string(port)),
                                 testing::EnvEntry(kWorkersVar, std::to_string(kServerWorkers)),
                                 testing::EnvEntry(testing::kFabricVar, SoftFabricDir())});
    ASSERT_EQ(qx_xrc_set_domain_dir((SoftFabricDir() + "/xrc_client").c_str()), 0);
    g_sends_ok = 0;
    g_sends_failed = 0;
    g_watched_conn = 0;
    g_watched_sends_done = 0;
    {
        softverbs::ClearModifyRecords();
        XrcProcess client(kClientWorkers, kClientIp, testing::kClient);
        ASSERT_TRUE(client.ok());
        std::atomic<unsigned long> conn{0};
        std::atomic<int> done{0};
        std::atomic<bool> second_freed{false};
        client.RunToEnd([&](uint16_t w, const std::function<void()>& poll) {
            if (w == 0) {
                EntityAddrT addr = testing::PeerAddress(kServerIp, port);
                ConnOptions options{QX_CONN_SHARED, QX_TRANSPORT_RDMA_XRC};
                conn.store(OpenConnection(&addr, &options, nullptr, nullptr));
            }
            ASSERT_TRUE(testing::WaitFor([&] { return conn.load() != 0; }));
            qx_xrc_worker_t* record = RecordOf(w);
            const auto expect_echo = [&](unsigned index, unsigned server_worker,
                                         const std::string& data) {
                ASSERT_TRUE(testing::WaitForInbox(poll)) << index;
                ASSERT_EQ(testing::t_inbox->size(), 1u);
                const testing::Message& m = testing::t_inbox->front();
                EXPECT_EQ(std::string(m.meta.c_str()), "echo " + std::to_string(w) + " " +
                                                           std::to_string(index) + " " +
                                                           std::to_string(server_worker));
                EXPECT_EQ(m.worker, w);
                EXPECT_TRUE(m.data == data) << "echo " << index << " differs";
                testing::t_inbox->clear();
            };
            for (unsigned i = 0; i < 2; ++i) {
                const std::string data(i == 0 ? 0 : 4096, static_cast<char>('a' + w + i));
                BufVectorT* msg = client.memory().Message(
                    "msg " + std::to_string(w) + " " + std::to_string(i), data);
                ASSERT_EQ(SendRetrying(conn.load(), w, w % kServerWorkers, msg, poll), 0);
                expect_echo(i, w % kServerWorkers, data);
            }
            if (w == 0) {
                BufVectorT* msg = client.memory().Message("msg 0 5", "");
                Mode mode{1, QX_CHANNEL_PRIORITY_NORMAL, 5};
                int sent = 0;
                EXPECT_EQ(SendMessage(conn.load(), 0, msg, 1, &mode, nullptr, &sent),
                          QX_E_SUB_QUEUE_RANGE);
                qx_ctx_t* ctx = get_qx_ctx();
                qx_rdma_xrc_channel_t* channel = ConnectedChannel(conn.load());
                ASSERT_NE(channel, nullptr);
                EXPECT_EQ(channel->peer_workers, kServerWorkers);
                auto* wr = reinterpret_cast<qx_tx_wr_t*>(static_cast<char*>(msg->iov[0].iov_base) +
                                                         ctx->tx_wr_off);
                *wr = qx_tx_wr_t{};
                wr->channel = &channel->base;
                ASSERT_EQ(ctx->transports[QX_TRANSPORT_TYPE_XRC]->post_send(
                              ctx, &ctx->workers[0], &channel->base, wr, msg, &mode),
                          0);
                expect_echo(5, 0, "");

                // A second channel on the device moves its QPs to INIT in the other order.
                EntityAddrT addr = testing::PeerAddress(kServerIp, port);
                ConnOptions options{0, QX_TRANSPORT_RDMA_XRC};
                const unsigned long second = OpenConnection(&addr, &options, nullptr, nullptr);
                ASSERT_NE(second, 0u);
                g_watched_conn.store(second);
                ASSERT_EQ(SendRetrying(second, 0, 0, client.memory().Message("msg 0 6", ""), poll),
                          0);
                expect_echo(6, 0, "");
                // The send's own completion may be polled after the echo came back; a channel
                // closed before that would report the send as failed (1729).
                ASSERT_TRUE(testing::WaitFor([&] {
                    poll();
                    return g_watched_sends_done.load() == 1;
                }));
                qx_rdma_xrc_channel_t* first_channel = ConnectedChannel(conn.load());
                qx_rdma_xrc_channel_t* second_channel = ConnectedChannel(second);
                ASSERT_NE(first_channel, nullptr);
                ASSERT_NE(second_channel, nullptr);
                EXPECT_NE(SendQpFirst(first_channel), SendQpFirst(second_channel));

                // Freeing it asks every worker to empty its QP-number cache.
                std::vector<uint32_t> requested;
                for (uint16_t k = 0; k < kClientWorkers; ++k) {
                    requested.push_back(RecordOf(k)->cache_reset_requested.load());
                }
                ASSERT_EQ(CloseConnection(second), 0);
                ASSERT_TRUE(testing::WaitFor([&] {
                    poll();
                    for (uint16_t k = 0; k < kClientWorkers; ++k) {
                        if (RecordOf(k)->cache_reset_requested.load() == requested[k]) {
                            return false;
                        }
                    }
                    return true;
                }));
                second_freed.store(true);
            }
            // The next receive on every worker starts with an empty cache: it then holds only
            // the channel of that receive.
            ASSERT_TRUE(testing::WaitFor([&] {
                poll();
                return second_freed.load();
            }));
            ASSERT_EQ(
                SendRetrying(conn.load(), w, w % kServerWorkers,
                             client.memory().Message("msg " + std::to_string(w) + " 9", ""), poll),
                0);
            expect_echo(9, w % kServerWorkers, "");
            EXPECT_EQ(record->cache_reset_done, record->cache_reset_requested.load());
            EXPECT_EQ(record->cache.count, 1u);
            EXPECT_EQ(record->cache.entries[0].channel, &ConnectedChannel(conn.load())->base);
            ++done;
        });
        ASSERT_EQ(done.load(), int{kClientWorkers});
        ASSERT_TRUE(testing::WaitFor([&] { return g_sends_ok.load() == kClientWorkers * 3 + 2; }));
        EXPECT_EQ(g_sends_failed.load(), 0);
        // Every message came back on its worker: the SRQs hold nothing queued or held.
        qx_ctx_t* ctx = get_qx_ctx();
        for (uint16_t w = 0; w < kClientWorkers; ++w) {
            qx_rc_rx_snapshot_t rx{};  // bytes 0 and 1: device 0, domain 0
            ASSERT_EQ(xrc_query(ctx, QX_XRC_QUERY_RX_INFO, &ctx->workers[w], &rx), 0);
            EXPECT_EQ(rx.queued, 0u) << w;
            EXPECT_EQ(rx.app_hold, 0u) << w;
            EXPECT_GE(rx.received, w == 0 ? 3u : 2u) << w;
        }
        uint32_t back = 0;
        ASSERT_EQ(xrc_query(ctx, QX_XRC_QUERY_RX_BACK, ConnectedChannel(conn.load()), &back), 0);
        EXPECT_EQ(back, 1u);
    }
}

// ---- Stray completions and faults ----

// The rx info of `worker`'s SRQ of device 0, domain 0 (query 4: bytes {device, domain}), read on
// that worker.
qx_rc_rx_snapshot_t SrqInfo(uint16_t worker) {
    qx_ctx_t* ctx = get_qx_ctx();
    qx_rc_rx_snapshot_t rx{};
    EXPECT_EQ(xrc_query(ctx, QX_XRC_QUERY_RX_INFO, &ctx->workers[worker], &rx), 0);
    return rx;
}

// Polls until `worker`'s SRQ has its depth posted again: its rx info then.
qx_rc_rx_snapshot_t Refilled(uint16_t worker, const std::function<void()>& poll) {
    qx_rc_rx_snapshot_t rx{};
    EXPECT_TRUE(testing::WaitFor([&] {
        poll();
        rx = SrqInfo(worker);
        return rx.posted - rx.received == rx.depth;
    }));
    return rx;
}

// Every WR of an SRQ is free, posted, waiting in a ring or held by the application.
void ExpectAllAccountedFor(const qx_rc_rx_snapshot_t& rx) {
    EXPECT_EQ(rx.all, rx.free + (rx.posted - rx.received) + rx.queued + rx.app_hold)
        << "free " << rx.free << " posted " << rx.posted << " received " << rx.received
        << " queued " << rx.queued << " held " << rx.app_hold;
}

size_t LinesWith(const testing::LogCapture& capture, const std::string& part) {
    size_t count = 0;
    for (const testing::LoggedLine& line : capture.Lines()) {
        count += line.text.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

// An XRC receive QP of no channel, in the domain of the transport's device 0, fed by an XRC send
// QP of this process on rv1: what a peer's QP that the transport does not know looks like.
class StrayXrcSender {
  public:
    explicit StrayXrcSender(ibv_xrcd* xrcd) {
        const VerbsOps* verbs = qx_verbs();
        int count = 0;
        ibv_device** list = verbs->get_device_list(&count);
        for (int i = 0; list != nullptr && i < count; ++i) {
            if (std::string(verbs->get_device_name(list[i])) == testing::kDev1) {
                context_ = verbs->open_device(list[i]);
            }
        }
        verbs->free_device_list(list);
        if (context_ == nullptr) {
            ADD_FAILURE() << "no " << testing::kDev1;
            return;
        }
        pd_ = verbs->alloc_pd(context_);
        cq_ = verbs->create_cq(context_, 16, nullptr, nullptr, 0);
        mr_ = verbs->reg_mr(pd_, buffer_, sizeof(buffer_), IBV_ACCESS_LOCAL_WRITE);
        ibv_qp_init_attr_ex init{};
        init.qp_type = IBV_QPT_XRC_SEND;
        init.comp_mask = IBV_QP_INIT_ATTR_PD;
        init.pd = pd_;
        init.send_cq = cq_;
        init.cap.max_send_wr = 4;
        init.cap.max_send_sge = 1;
        send_qp_ = verbs->create_qp_ex(context_, &init);
        init = ibv_qp_init_attr_ex{};
        init.qp_type = IBV_QPT_XRC_RECV;
        init.comp_mask = IBV_QP_INIT_ATTR_XRCD;
        init.xrcd = xrcd;
        recv_qp_ = verbs->create_qp_ex(xrcd->context, &init);
        if (send_qp_ == nullptr || recv_qp_ == nullptr) {
            ADD_FAILURE() << "XRC QPs: " << std::strerror(errno);
            return;
        }
        Connect(xrcd->context);
    }
    ~StrayXrcSender() {
        const VerbsOps* verbs = qx_verbs();
        for (ibv_qp* qp : {send_qp_, recv_qp_}) {
            if (qp != nullptr) {
                EXPECT_EQ(verbs->destroy_qp(qp), 0);
            }
        }
        if (mr_ != nullptr) {
            verbs->dereg_mr(mr_);
        }
        if (cq_ != nullptr) {
            verbs->destroy_cq(cq_);
        }
        if (pd_ != nullptr) {
            verbs->dealloc_pd(pd_);
        }
        if (context_ != nullptr) {
            verbs->close_device(context_);
        }
    }
    StrayXrcSender(const StrayXrcSender&) = delete;
    StrayXrcSender& operator=(const StrayXrcSender&) = delete;

    uint32_t recv_qpn() const { return recv_qp_->qp_num; }

    // One SEND with immediate of `bytes` to SRQ `srqn`: the completion's status.
    int Send(uint32_t srqn, uint32_t bytes) {
        ibv_sge sge{reinterpret_cast<uintptr_t>(buffer_), bytes, mr_->lkey};
        ibv_send_wr wr{};
        wr.wr_id = 7;
        wr.sg_list = &sge;
        wr.num_sge = 1;
        wr.opcode = IBV_WR_SEND_WITH_IMM;
        wr.send_flags = IBV_SEND_SIGNALED;
        wr.imm_data = htonl(qx_rc_make_imm(0, 44, 0));
        wr.qp_type.xrc.remote_srqn = srqn;
        ibv_send_wr* bad = nullptr;
        if (qx_verbs()->post_send(send_qp_, &wr, &bad) != 0) {
            return -1;
        }
        ibv_wc wc{};
        int n = 0;
        testing::WaitFor([&] { return (n = qx_verbs()->poll_cq(cq_, 1, &wc)) != 0; });
        return n == 1 ? static_cast<int>(wc.status) : -1;
    }

  private:
    static ibv_ah_attr AddressOf(ibv_context* to) {
        ibv_ah_attr ah{};
        ah.port_num = 1;
        ah.is_global = 1;
        qx_verbs()->query_gid(to, 1, softverbs::kIpv4GidIndex, &ah.grh.dgid);
        ah.grh.sgid_index = softverbs::kIpv4GidIndex;
        ah.grh.hop_limit = 5;
        return ah;
    }

    void Connect(ibv_context* receiver) {
        const VerbsOps* verbs = qx_verbs();
        ibv_qp_attr attr{};
        attr.qp_state = IBV_QPS_INIT;
        attr.port_num = 1;
        attr.qp_access_flags = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
        constexpr int kInit = IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS;
        ASSERT_EQ(verbs->modify_qp(send_qp_, &attr, kInit), 0);
        ASSERT_EQ(verbs->modify_qp(recv_qp_, &attr, kInit), 0);
        constexpr uint32_t kPsn = 0x4321;
        attr = ibv_qp_attr{};
        attr.qp_state = IBV_QPS_RTR;
        attr.path_mtu = IBV_MTU_1024;
        attr.dest_qp_num = send_qp_->qp_num;
        attr.rq_psn = kPsn;
        attr.max_dest_rd_atomic = 16;
        attr.min_rnr_timer = 12;
        attr.ah_attr = AddressOf(context_);
        ASSERT_EQ(
            verbs->modify_qp(recv_qp_, &attr,
                             IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                                 IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER),
            0);
        attr = ibv_qp_attr{};
        attr.qp_state = IBV_QPS_RTS;
        attr.timeout = 14;
        ASSERT_EQ(verbs->modify_qp(recv_qp_, &attr, IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_SQ_PSN),
                  0);
        attr = ibv_qp_attr{};
        attr.qp_state = IBV_QPS_RTR;
        attr.path_mtu = IBV_MTU_1024;
        attr.dest_qp_num = recv_qp_->qp_num;
        attr.ah_attr = AddressOf(receiver);
        ASSERT_EQ(verbs->modify_qp(
                      send_qp_, &attr,
                      IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN),
                  0);
        attr = ibv_qp_attr{};
        attr.qp_state = IBV_QPS_RTS;
        attr.timeout = 14;
        attr.retry_cnt = 7;
        attr.rnr_retry = 7;
        attr.sq_psn = kPsn;
        attr.max_rd_atomic = 16;
        ASSERT_EQ(verbs->modify_qp(send_qp_, &attr,
                                   IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT |
                                       IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC),
                  0);
    }

    ibv_context* context_ = nullptr;
    ibv_pd* pd_ = nullptr;
    ibv_cq* cq_ = nullptr;
    ibv_mr* mr_ = nullptr;
    ibv_qp* send_qp_ = nullptr;
    ibv_qp* recv_qp_ = nullptr;
    alignas(64) char buffer_[256] = {};
};

// A message arriving on a receive QP that no channel owns is logged, counted for its SRQ only,
// and its WR goes back to that SRQ, which posts its depth again.
TEST(XrcStray, ACompletionForAnUnknownQpIsLoggedAndItsWrGoesBack) {
    if (!VethPresent()) {
        GTEST_SKIP() << "no veth pair 198.18.0.1/198.18.0.2 here (run in the sandbox)";
    }
    ASSERT_NE(testing::SoftOps(), nullptr);
    ASSERT_EQ(qx_xrc_set_domain_dir((SoftFabricDir() + "/xrc_stray").c_str()), 0);
    testing::LogCapture capture(QX_LOG_INFO);
    XrcProcess process(1, kClientIp, testing::kClient);
    ASSERT_TRUE(process.ok());
    std::atomic<bool> done{false};
    process.RunToEnd([&](uint16_t w, const std::function<void()>& poll) {
        if (w != 0) {
            return;
        }
        qx_ctx_t* ctx = get_qx_ctx();
        const qx_rc_rx_snapshot_t before = Refilled(0, poll);
        const uint64_t worker_received = ctx->workers[0].domains[0].received.value.load();
        {
            StrayXrcSender stray(qx_xrc_dev(&ctx->devs[0])->xrcd);
            ASSERT_EQ(stray.Send(RecordOf(0)->srqs[0]->srqn, 44 + 16), IBV_WC_SUCCESS);
            const std::string line =
                "rdma xrc could not get channel by recv qpn " + std::to_string(stray.recv_qpn());
            ASSERT_TRUE(testing::WaitFor([&] {
                poll();
                return LinesWith(capture, line) == 1;
            }));
        }
        const qx_rc_rx_snapshot_t after = Refilled(0, poll);
        EXPECT_EQ(after.received, before.received + 1);
        EXPECT_EQ(after.free, before.free);  // the WR came back and a free one took its place
        EXPECT_EQ(after.all, before.all);
        EXPECT_EQ(after.queued, 0u);
        EXPECT_EQ(after.app_hold, 0u);
        ExpectAllAccountedFor(after);
        EXPECT_EQ(ctx->workers[0].domains[0].received.value.load(), worker_received);
        EXPECT_TRUE(testing::t_inbox->empty());
        // The worker's statistics end with its SRQ's line, after the worker's own block.
        char text[4096];
        const int len = QxDumpWorkerStat(text, sizeof(text));
        ASSERT_GT(len, 0);
        const std::string dump(text, static_cast<size_t>(len));
        EXPECT_EQ(dump.rfind("=== worker 0 ===", 0), 0u) << dump;
        EXPECT_NE(dump.find("max_rx_depth = " + std::to_string(after.max_depth)), std::string::npos)
            << dump;
        done.store(true);
    });
    ASSERT_TRUE(done.load());
}

class XrcChannelStates : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!VethPresent()) {
            GTEST_SKIP() << "no veth pair 198.18.0.1/198.18.0.2 here (run in the sandbox)";
        }
        ASSERT_NE(testing::SoftOps(), nullptr);
        g_hold.store(false);
    }
    void TearDown() override { qx_xrc_set_domain_dir(nullptr); }

    // The server peer of one worker on `port`.
    static std::unique_ptr<testing::PeerProcess> Server(uint16_t port) {
        return std::make_unique<testing::PeerProcess>(
            "XrcPeer.DISABLED_Run",
            std::vector<std::string>{testing::EnvEntry(kPortVar, std::to_string(port)),
                                     testing::EnvEntry(kWorkersVar, "1"),
                                     testing::EnvEntry(testing::kFabricVar, SoftFabricDir())});
    }
};

// Sends "msg 0 <index>" with 4 KiB from worker 0 to server worker 0: whether its echo came back
// whole.
bool RoundTrip(XrcProcess& process, unsigned long conn, unsigned index,
               const std::function<void()>& poll) {
    const std::string data(4096, static_cast<char>('k' + index));
    if (SendRetrying(conn, 0, 0, process.memory().Message("msg 0 " + std::to_string(index), data),
                     poll) != 0) {
        return false;
    }
    if (!testing::WaitForInbox(poll)) {
        return false;
    }
    const testing::Message m = testing::t_inbox->front();
    testing::t_inbox->erase(testing::t_inbox->begin());
    return std::string(m.meta.c_str()) == "echo 0 " + std::to_string(index) + " 0" &&
           m.data == data;
}

// The QP states `qpn` was moved to, in order.
std::vector<int> StatesOf(uint32_t qpn) {
    std::vector<int> states;
    for (const softverbs::ModifyRecord& r : softverbs::ModifyRecords()) {
        if (r.qpn == qpn && r.result == 0) {
            states.push_back(r.attr.qp_state);
        }
    }
    return states;
}

// A client whose domain file is refused (a private domain) carries traffic; a message the
// application holds keeps its WR out of the SRQ until ReturnMem gives it back there; a QP fatal
// event on either QP resets the channel, which keeps both QPs, takes them through RESET and INIT
// again in place and carries traffic once more.
TEST_F(XrcChannelStates, AQpFatalEventResetsTheQpsInPlaceAndTrafficResumes) {
    constexpr uint16_t kPort = 47482;
    auto server = Server(kPort);
    static int runs = 0;  // a directory of each run (--gtest_repeat)
    const std::string dir = SoftFabricDir() + "/xrc_states_" + std::to_string(runs++);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), (dir + "/" + QX_XRC_DOMAIN_FILE).c_str()), 0);
    ASSERT_EQ(qx_xrc_set_domain_dir(dir.c_str()), 0);
    XrcProcess client(1, kClientIp, testing::kClient);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(qx_xrc_dev(&get_qx_ctx()->devs[0])->xrcd_fd, -1);
    std::atomic<bool> done{false};
    client.RunToEnd([&](uint16_t w, const std::function<void()>& poll) {
        if (w != 0) {
            return;
        }
        EntityAddrT addr = testing::PeerAddress(kServerIp, kPort);
        ConnOptions options{QX_CONN_SHARED, QX_TRANSPORT_RDMA_XRC};
        const unsigned long conn = OpenConnection(&addr, &options, nullptr, nullptr);
        ASSERT_NE(conn, 0u);
        ASSERT_TRUE(RoundTrip(client, conn, 0, poll));

        // A held message keeps its WR; ReturnMem on this worker gives it back to the SRQ.
        g_hold.store(true);
        ASSERT_EQ(SendRetrying(conn, 0, 0, client.memory().Message("msg 0 1", std::string(64, 'h')),
                               poll),
                  0);
        ASSERT_TRUE(testing::WaitFor([&] {
            poll();
            return !t_held.empty();
        }));
        g_hold.store(false);
        const qx_rc_rx_snapshot_t holding = Refilled(0, poll);
        EXPECT_EQ(holding.app_hold, 1u);
        ExpectAllAccountedFor(holding);
        ReturnHeld();
        const qx_rc_rx_snapshot_t returned = Refilled(0, poll);
        EXPECT_EQ(returned.app_hold, 0u);
        EXPECT_EQ(returned.free, holding.free + 1);
        ExpectAllAccountedFor(returned);

        qx_rdma_xrc_channel_t* channel = ConnectedChannel(conn);
        ASSERT_NE(channel, nullptr);
        ibv_qp* const send_qp = channel->send_qp;
        ibv_qp* const recv_qp = channel->recv_qp;
        const uint32_t send_qpn = send_qp->qp_num;
        const uint32_t recv_qpn = recv_qp->qp_num;
        unsigned index = 2;
        for (const uint32_t failing : {send_qpn, recv_qpn}) {
            SCOPED_TRACE(failing == send_qpn ? "send QP" : "receive QP");
            softverbs::ClearModifyRecords();
            ASSERT_EQ(testing::Inject("qp_error rv0 " + std::to_string(failing) + " fatal"), "ok");
            // Both QPs go to RESET, then INIT, RTR and RTS again, the receive QP's RTS first.
            const std::vector<int> again = {IBV_QPS_RESET, IBV_QPS_INIT, IBV_QPS_RTR, IBV_QPS_RTS};
            ASSERT_TRUE(testing::WaitFor([&] {
                poll();
                return StatesOf(send_qpn) == again && StatesOf(recv_qpn) == again &&
                       ConnectedChannel(conn) != nullptr;
            })) << StatesOf(send_qpn).size()
                << " " << StatesOf(recv_qpn).size();
            EXPECT_EQ(ConnectedChannel(conn), channel);
            EXPECT_EQ(channel->send_qp, send_qp);
            EXPECT_EQ(channel->recv_qp, recv_qp);
            EXPECT_TRUE(RoundTrip(client, conn, index++, poll));
        }
        ExpectAllAccountedFor(Refilled(0, poll));
        done.store(true);
    });
    ASSERT_TRUE(done.load());
}

}  // namespace
}  // namespace zumet::vorn::network
