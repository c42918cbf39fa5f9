// The RDMA RC transport between two processes of this test program on the software fabric: the
// client on device rv0 (198.18.0.1), the server on rv1 (198.18.0.2), the negotiation on the TCP
// control connection over the sandbox's veth pair, the data on soft QPs. The peer is this program
// run again (fork and exec) as RcPeer.DISABLED_Run, told its port, workers, channel priority and
// receive WRs through the environment; it opens the parent's fabric and writes its log lines to
// a file the test reads (PeerLogFile). Faults come from the provider's fault commands.
// Also the golden bytes of the negotiation record and the immediate, and a wrong PSN on the wire.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../peer_process.h"
#include "../polling_workers.h"
#include "network/transport/api_lock.h"
#include "network/transport/buf.h"
#include "network/transport/control_msg.h"
#include "network/transport/data_path.h"
#include "network/transport/endpoint.h"
#include "network/transport/flow_control.h"
#include "network/transport/health.h"
#include "network/transport/rdma/rc_transport.h"
#include "network/transport/rdma/rdma_health.h"
#include "network/transport/rdma/rdma_mr.h"
#include "network/transport/ring.h"
#include "network/transport/tcp/posix_net_lookup.h"
#include "rdma_test_support.h"
#include "two_process_support.h"

namespace zumet::vorn::network {
namespace {

using testing::kBaseMask;
using testing::kFabricVar;
using testing::LogCapture;
using testing::Message;
using testing::ScopedVerbs;
using testing::SoftFabricDir;
using testing::SoftOps;
using testing::t_inbox;
using testing::VethPresent;
using testing::WaitFor;
using testing::WaitForInbox;

constexpr char kPortVar[] = "VORN_RC_PEER_PORT";
constexpr char kWorkersVar[] = "VORN_RC_PEER_WORKERS";
constexpr char kPriorityVar[] = "VORN_RC_PEER_PRIORITY";
constexpr char kRxWrsVar[] = "VORN_RC_PEER_RX_WRS";
constexpr char kFcDepthVar[] = "VORN_RC_PEER_FC_DEPTH";
constexpr char kMetaBlockVar[] = "VORN_RC_PEER_META_BLOCK";
constexpr const uint8_t (&kClientIp)[4] = testing::kPeerClientIp;
constexpr const uint8_t (&kServerIp)[4] = testing::kPeerServerIp;
constexpr uint32_t kHeaderLen = 44;  // the own protocol's header
constexpr uint32_t kRxWrs = 1024;    // receive WRs carved per process: one channel needs 3 x T
constexpr uint32_t kDepth = 256;     // T: the receive depth of a channel between single devices
constexpr uint32_t kSlots = 512;     // outgoing messages in flight per process
constexpr size_t kSlotData = QX_DEFAULT_RAW_LEN;
constexpr size_t kSlotMeta = 512;  // room for the largest meta block of the tests
constexpr size_t kSlotBytes = kSlotMeta + kSlotData;

// ---- Golden bytes ----

TEST(RcWire, TheNegotiationRecordIs48BytesInHostOrderWithItsLastFourZero) {
    qx_rdma_rc_channel_t channel{};
    channel.local.lid = 0x1234;
    channel.local.qpn = 0x00ABCDEF;
    channel.local.qpn_dup = 0x00ABCDEF;
    channel.local.psn = 0x00123456;
    for (uint8_t i = 0; i < 16; ++i) {
        channel.local.gid[i] = static_cast<uint8_t>(0xA0 + i);
    }
    channel.path_mtu = IBV_MTU_4096;
    std::array<uint8_t, 64> body;
    body.fill(0xEE);
    ASSERT_EQ(rc_build_msg(nullptr, QX_CTRL_CHANNEL_INIT, body.data(), &channel), 48);
    const uint8_t expected[48] = {
        0x34, 0x12, 0x00, 0x00, 0xEF, 0xCD, 0xAB, 0x00, 0xEF, 0xCD, 0xAB, 0x00,  // LID, QPN x2
        0x56, 0x34, 0x12, 0x00, 0,    0,    0,    0,    0,    0,    0,    0,     // PSN, reserved
        0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB,  // GID
        0xAC, 0xAD, 0xAE, 0xAF, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // MTU, unused
    };
    EXPECT_EQ(std::memcmp(body.data(), expected, sizeof(expected)), 0);
    EXPECT_EQ(body[48], 0xEE);  // nothing beyond the record
    EXPECT_EQ(rc_build_msg(nullptr, QX_CTRL_CHANNEL_RESET, body.data(), &channel), 0);
}

TEST(RcWire, TheImmediateCarriesKindHeaderUnitsAndWorkerInNetworkOrder) {
    const struct {
        uint8_t kind;
        uint32_t meta_len;
        uint16_t sub_queue;
        std::array<uint8_t, 4> wire;
    } cases[] = {
        {0, 4, 0, {0x00, 0x00, 0x00, 0x00}},       {0, 44, 0, {0x00, 0x00, 0x00, 0xA0}},  // 10 << 4
        {0, 128, 0, {0x00, 0x00, 0x01, 0xF0}},                                            // 31 << 4
        {8, 4, 255, {0x00, 0x01, 0xFE, 0x08}},      // 255 << 9 | 8
        {8, 44, 255, {0x00, 0x01, 0xFE, 0xA8}},     // a sync message to worker 255
        {0, 128, 0x1FF, {0x00, 0x01, 0xFF, 0xF0}},  // only the low 8 bits of the sub-queue
    };
    for (const auto& c : cases) {
        const uint32_t imm = qx_rc_make_imm(c.kind, c.meta_len, c.sub_queue);
        const uint32_t wire = htonl(imm);
        EXPECT_EQ(std::memcmp(&wire, c.wire.data(), 4), 0)
            << "kind " << int{c.kind} << " meta " << c.meta_len << " sub-queue " << c.sub_queue;
        EXPECT_EQ(qx_rc_imm_kind(imm), c.kind);
        EXPECT_EQ(qx_rc_imm_meta_len(imm), c.meta_len);
        EXPECT_EQ(qx_rc_imm_sub_queue(imm), c.sub_queue & 0xFF);
    }
    EXPECT_EQ(qx_rc_imm_with_sub_queue(qx_rc_make_imm(8, 44, 3), 7), qx_rc_make_imm(8, 44, 7));
}

// ---- A process of the transport ----

std::string Pattern(size_t n, unsigned seed) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        text[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 12)) & 0xFF);
    }
    return text;
}

// The header of a message: text padded with zeros to 44 bytes.
std::string Header(const std::string& text) {
    std::string header = text;
    header.resize(kHeaderLen, '\0');
    return header;
}

std::string HeaderText(const std::string& meta) {
    return std::string(meta.c_str());
}

// Outgoing messages live in registered slots: a meta block, then the data.
class SlotPool {
  public:
    void Init(char* area) {
        area_ = area;
        for (uint32_t i = 0; i < kSlots; ++i) {
            free_.push_back(i);
        }
    }
    char* Take() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (free_.empty()) {
            return nullptr;
        }
        const uint32_t i = free_.back();
        free_.pop_back();
        return area_ + size_t{i} * kSlotBytes;
    }
    void Give(char* slot) {
        std::lock_guard<std::mutex> guard(mutex_);
        free_.push_back(static_cast<uint32_t>((slot - area_) / kSlotBytes));
    }

  private:
    std::mutex mutex_;
    char* area_ = nullptr;
    std::vector<uint32_t> free_;
};
SlotPool g_slots;

struct Outgoing {
    char* slot;
    iovec iov[2];
    BufVectorT msg;
};

Outgoing* NewOutgoing(const std::string& header, const std::string& data) {
    char* slot = nullptr;
    WaitFor([&] { return (slot = g_slots.Take()) != nullptr; });
    std::memcpy(slot, header.data(), header.size());
    std::memcpy(slot + kSlotMeta, data.data(), data.size());
    auto* out = new Outgoing{slot, {}, {}};
    out->iov[0] = iovec{slot, header.size()};
    out->iov[1] = iovec{slot + kSlotMeta, data.size()};
    out->msg = BufVectorT{out->iov, data.empty() ? 1 : 2};
    return out;
}

void FreeOutgoing(Outgoing* out) {
    g_slots.Give(out->slot);
    delete out;
}

// What this process's callbacks saw (any thread).
struct Seen {
    std::mutex mutex;
    std::vector<int> statuses;
    std::map<unsigned, int> send_statuses;

    int SendStatus(unsigned status) {
        std::lock_guard<std::mutex> guard(mutex);
        return send_statuses[status];
    }
    int SendsDone() {
        std::lock_guard<std::mutex> guard(mutex);
        int n = 0;
        for (const auto& [status, count] : send_statuses) {
            n += count;
        }
        return n;
    }
    std::vector<int> Statuses() {
        std::lock_guard<std::mutex> guard(mutex);
        return statuses;
    }
};
Seen g_seen;

int OnStatus(void*, unsigned long, int status) {
    std::lock_guard<std::mutex> guard(g_seen.mutex);
    g_seen.statuses.push_back(status);
    return 0;
}

void OnSent(unsigned long, void* user_ctx, unsigned int status) {
    if (user_ctx != nullptr) {
        FreeOutgoing(static_cast<Outgoing*>(user_ctx));
    }
    std::lock_guard<std::mutex> guard(g_seen.mutex);
    ++g_seen.send_statuses[status];
}

// While set, the receive callback keeps what it gets (the application holds the buffers) instead
// of copying it to the inbox; the worker that got them gives them back with ReturnHeld. A message
// whose header starts with "hold" is always kept.
std::atomic<bool> g_hold{false};
thread_local std::vector<iovec> t_held;

bool HeaderStarts(const iovec& meta, const char* tag) {
    const size_t n = std::strlen(tag);
    return meta.iov_len >= n && std::memcmp(meta.iov_base, tag, n) == 0;
}

// Appends " <id>" of the channel a received message came on to its header text (within the
// header's length): the receive record behind the meta block names the channel.
void NoteReceivingChannel(const iovec& meta) {
    const auto* wr = reinterpret_cast<const qx_rx_wr_t*>(static_cast<const char*>(meta.iov_base) +
                                                         get_qx_ctx()->rx_wr_off);
    char* text = static_cast<char*>(meta.iov_base);
    const size_t used = strnlen(text, meta.iov_len);
    if (used + 1 < meta.iov_len) {
        std::snprintf(text + used, meta.iov_len - used, " %u", unsigned{wr->channel->id});
    }
}

void OnReceive(unsigned long conn, unsigned short worker, unsigned char, BufVectorT* msgs, int num,
               void*) {
    for (int i = 0; i < num; ++i) {
        const iovec& meta = msgs[i].iov[0];
        if (g_hold.load() || HeaderStarts(meta, "hold")) {
            t_held.push_back(meta);
            continue;
        }
        if (HeaderStarts(meta, "where")) {
            NoteReceivingChannel(meta);
        }
        testing::CopyToInbox(conn, worker, &msgs[i], 1);
    }
}

void ReturnHeld() {
    for (iovec& meta : t_held) {
        BufVectorT msg{&meta, 1};
        ReturnMem(&msg);
    }
    t_held.clear();
}

// Sends one message, retrying while the channels come up or the send queue is full: the result.
int Send(unsigned long conn, uint16_t worker, uint16_t remote, uint8_t priority, Outgoing* out,
         const std::function<void()>& poll) {
    Mode mode{1, priority, remote};
    int rc = 0;
    const bool ok = WaitFor([&] {
        int sent = 0;
        rc = SendMessage(conn, worker, &out->msg, 1, &mode, out, &sent);
        if (rc == QX_E_NO_CHANNEL || rc == QX_E_CONN_INITIALIZING || rc == QX_E_SQ_FULL) {
            poll();
            return false;
        }
        return true;
    });
    return ok ? rc : QX_E_NO_CHANNEL;
}

// The transport of this process over the RC transport on the fabric: the context, its registered
// memory (`rx_wrs` receive WRs and the outgoing slots) and `workers` polling threads.
class RcProcess {
  public:
    // `fc_depth` non-zero: flow control on in the channels' domain with that io_depth (a worker
    // holding that many received messages turns Red), and a buffer pool for its sync buffers.
    // `second_ip`: the address of a second device of the process. `meta_block`: M, the size of
    // a meta block (at most kSlotMeta).
    RcProcess(uint16_t workers, const uint8_t (&ip)[4], uint16_t service, uint8_t priority,
              uint32_t rx_wrs = kRxWrs, HealthReportCallback health = nullptr,
              uint32_t fc_depth = 0, const uint8_t* second_ip = nullptr,
              uint32_t meta_block = QX_DEFAULT_META_BLOCK)
        : verbs_(SoftOps()), workers_(workers, service, priority) {
        InitOptions options{};
        options.worker_num = workers;
        // A context needs a normal-priority domain: a high-priority one goes first, so that it
        // takes the receive WRs carved below (domains are served in order).
        options.domain_num = priority == QX_CHANNEL_PRIORITY_NORMAL ? 1 : 2;
        options.domains[0] =
            DomainAttr{priority, static_cast<uint8_t>(fc_depth != 0 ? 1 : 0),
                       static_cast<uint8_t>(service), fc_depth != 0 ? fc_depth : 128};
        options.domains[1] =
            DomainAttr{QX_CHANNEL_PRIORITY_NORMAL, 0, static_cast<uint8_t>(service), 128};
        options.transport = QX_TRANSPORT_RDMA_RC;
        options.ip_addr_num = second_ip != nullptr ? 2 : 1;
        std::memcpy(options.ip_addr[0], ip, 4);
        if (second_ip != nullptr) {
            std::memcpy(options.ip_addr[1], second_ip, 4);
        }
        options.health_cb = health;
        options.meta_block = meta_block;
        ok_ = QxInit(&options, kBaseMask | QX_OPT_META_BLOCK |
                                   (health != nullptr ? QX_OPT_HEALTH_CB : 0)) == 0;
        if (!ok_) {
            return;
        }
        const size_t meta = size_t{rx_wrs} * meta_block;
        const size_t raw = size_t{rx_wrs} * QX_DEFAULT_RAW_LEN;
        const size_t send = size_t{kSlots} * kSlotBytes;
        const size_t pool = fc_depth != 0 ? QX_DEFAULT_CHUNK_SIZE : 0;
        memory_ = static_cast<char*>(std::aligned_alloc(4096, meta + raw + send + pool));
        meta_id_ = RegisterMem(memory_, meta, QX_MR_META_RX | QX_MR_META_TX);
        raw_id_ = RegisterMem(memory_ + meta, raw, QX_MR_RAW_RX | QX_MR_REMOTE_READ);
        send_id_ = RegisterMem(memory_ + meta + raw, send, QX_MR_META_TX);
        if (pool != 0) {
            pool_id_ = RegisterMem(memory_ + meta + raw + send, pool, QX_MR_BUF_POOL);
        }
        g_slots.Init(memory_ + meta + raw);
        ok_ = meta_id_ >= 0 && raw_id_ >= 0 && send_id_ >= 0 && (pool == 0 || pool_id_ >= 0) &&
              RegisterSendCallback(0, &OnSent) == 0 &&
              RegisterReceiveCallback(0, 0xFFFF, &OnReceive) == 0;
        pool_mark_ = SharedPool();
    }
    ~RcProcess() {
        workers_.Stop();
        if (ok_) {
            if (pool_id_ >= 0) {
                UnRegisterMem(pool_id_);
            }
            UnRegisterMem(send_id_);
            UnRegisterMem(raw_id_);
            UnRegisterMem(meta_id_);
        }
        QxExit();
        std::free(memory_);
    }
    bool ok() const { return ok_; }
    uint32_t pool_mark() const { return pool_mark_; }
    static uint32_t SharedPool() { return qx_wr_pool_count(get_qx_ctx()->wr_pools[0]); }

    void Run(std::function<void(uint16_t, const std::function<void()>&)> body) {
        workers_.Run(std::move(body));
    }
    void RunToEnd(std::function<void(uint16_t, const std::function<void()>&)> body) {
        workers_.RunToEnd(std::move(body));
    }

  private:
    ScopedVerbs verbs_;
    testing::PollingWorkers workers_;
    bool ok_ = false;
    char* memory_ = nullptr;
    int meta_id_ = -1;
    int raw_id_ = -1;
    int send_id_ = -1;
    int pool_id_ = -1;
    uint32_t pool_mark_ = 0;
};

// Runs `steps` on worker 0 of `process` (any other worker only polls) and waits until they end.
void OnWorker0(RcProcess& process, const std::function<void(const std::function<void()>&)>& steps) {
    process.RunToEnd([&](uint16_t w, const std::function<void()>& poll) {
        if (w == 0) {
            steps(poll);
        }
    });
}

// The server peer writes its log lines here (the sandbox's private /tmp is shared by both).
std::string PeerLogFile(uint16_t port) {
    return "/tmp/vorn_rc_peer_" + std::to_string(port) + ".log";
}

// How many lines of the peer's log contain `part`.
int PeerLogCount(uint16_t port, const std::string& part) {
    int count = 0;
    if (FILE* file = std::fopen(PeerLogFile(port).c_str(), "r"); file != nullptr) {
        char line[2048];
        while (std::fgets(line, sizeof(line), file) != nullptr) {
            count += std::strstr(line, part.c_str()) != nullptr ? 1 : 0;
        }
        std::fclose(file);
    }
    return count;
}

// The server peer (fork and exec): `workers` workers, channels of `priority`, `rx_wrs` receive
// WRs, flow control as RcProcess's `fc_depth`, meta blocks of `meta_block` bytes; its log file
// starts empty.
class Peer : public testing::PeerProcess {
  public:
    Peer(uint16_t port, uint16_t workers, uint8_t priority, uint32_t rx_wrs = kRxWrs,
         uint32_t fc_depth = 0, uint32_t meta_block = QX_DEFAULT_META_BLOCK)
        : PeerProcess("RcPeer.DISABLED_Run",
                      {testing::EnvEntry(kPortVar, std::to_string(port)),
                       testing::EnvEntry(kWorkersVar, std::to_string(workers)),
                       testing::EnvEntry(kPriorityVar, std::to_string(priority)),
                       testing::EnvEntry(kRxWrsVar, std::to_string(rx_wrs)),
                       testing::EnvEntry(kFcDepthVar, std::to_string(fc_depth)),
                       testing::EnvEntry(kMetaBlockVar, std::to_string(meta_block)),
                       testing::EnvEntry(kFabricVar, SoftFabricDir())}) {}
};

// An RC channel of `conn` as the connection thread left it (looked at under the API lock): its
// connected one if it has one, else its first.
struct ChannelView {
    qx_rdma_rc_channel_t* channel = nullptr;
    uint32_t state = QX_CHANNEL_STATE_CLOSED;
    uint32_t qpn = 0;  // 0: no QP
};

ChannelView View(unsigned long conn) {
    ChannelView view;
    qx_rpc_lock_writer();
    qx_ep_t* ep = qx_ep_lookup(get_qx_ctx(), conn);
    qx_channel_t* channel = ep != nullptr ? ep->channel_head : nullptr;
    for (qx_channel_t* c = channel; c != nullptr; c = c->next) {
        if (qx_channel_state(c) == QX_CHANNEL_STATE_CONNECTED) {
            channel = c;
            break;
        }
    }
    if (channel != nullptr) {
        view.channel = qx_rc_channel(channel);
        view.state = qx_channel_state(channel);
        view.qpn = view.channel->qp != nullptr ? view.channel->qp->qp_num : 0;
    }
    qx_rpc_unlock_writer();
    return view;
}

// The connected RC channel of `conn`; NULL when none is.
qx_rdma_rc_channel_t* ChannelOf(unsigned long conn) {
    const ChannelView view = View(conn);
    return view.state == QX_CHANNEL_STATE_CONNECTED ? view.channel : nullptr;
}

// Posts a work request of `opcode` with `bytes` from a registered slot straight on the channel's
// QP, its immediate naming header length 44 and the client's worker: not a send record, so the
// send-completion dispatch leaves it alone.
void PostRaw(unsigned long conn, uint16_t client_worker, ibv_wr_opcode opcode, uint32_t bytes) {
    qx_rdma_rc_channel_t* channel = ChannelOf(conn);
    ASSERT_NE(channel, nullptr);
    static char* const slot = g_slots.Take();  // the provider reads it after the post: kept
    const auto addr = reinterpret_cast<uint64_t>(slot);
    ibv_sge sge{addr, bytes,
                get_mr_key_by_range(get_qx_ctx(), addr, bytes, channel->base.dev->index,
                                    QX_TRANSPORT_TYPE_RC, 0)};
    ibv_send_wr wr{};
    wr.wr_id = 1;
    wr.sg_list = bytes != 0 ? &sge : nullptr;
    wr.num_sge = bytes != 0 ? 1 : 0;
    wr.opcode = opcode;
    wr.send_flags = IBV_SEND_SIGNALED;
    wr.imm_data = htonl(qx_rc_make_imm(0, kHeaderLen, client_worker));
    ibv_send_wr* bad = nullptr;
    ASSERT_EQ(qx_verbs()->post_send(channel->qp, &wr, &bad), 0);
}

// Set by a "release" message: every worker gives back the messages it holds.
std::atomic<bool> g_release{false};

// Sends the client worker `client` a colour announcement made by hand, as flow control's own
// would be (kind 8, one 8-byte slot per worker): this side's worker 0 Red with a limit of 3,
// worker 1 Green. Its slot stays taken: the send completion of a sync hands nothing back.
void SendRedLimit3(unsigned long conn, uint16_t w, uint16_t client, uint8_t priority) {
    char* slot = g_slots.Take();
    ASSERT_NE(slot, nullptr);
    const uint32_t limits[2] = {3, QX_FC_UNLIMITED};
    std::memset(slot, 0, 2 * QX_FC_SLOT_LEN);
    slot[0] = QX_FC_RED;
    std::memcpy(slot + 4, &limits[0], 4);
    slot[QX_FC_SLOT_LEN] = QX_FC_GREEN;
    std::memcpy(slot + QX_FC_SLOT_LEN + 4, &limits[1], 4);
    iovec iov{slot, 2 * QX_FC_SLOT_LEN};
    BufVectorT sync{&iov, 1};
    Mode mode{1, priority, client};
    const uint8_t kind = QX_MSG_KIND_FC_SYNC;
    qx_ctx_t* ctx = get_qx_ctx();
    ASSERT_EQ(send_message_internal(ctx, qx_ep_from_conn(conn), &ctx->workers[w], &sync, &mode,
                                    &kind, nullptr),
              0);
}

// A server worker's body: every message goes back to the client worker named in its header
// ("<tag> <client worker> <index>"), its header telling which worker received it and how long
// the header was: "echo <client worker> <index> <server worker> <meta len>". Instead, a header
// "write" is answered with an RDMA WRITE with immediate of no bytes, and "short" with a SEND with
// immediate of 16 bytes, fewer than a receiver's meta part. Messages "hold ..." are kept (see
// OnReceive) until a "release" reaches any worker; "red3" sends SendRedLimit3 before its echo.
// "where <client worker> <index> <channel>" (the channel noted by OnReceive) goes back as
// "where <client worker> <index> <channel> <server worker>".
void Echo(uint16_t w, const std::function<void()>& poll, uint8_t priority) {
    for (;;) {
        poll();
        if (g_release.load() && !t_held.empty()) {
            ReturnHeld();
        }
        std::vector<Message> inbox;
        inbox.swap(*t_inbox);
        for (Message& m : inbox) {
            const std::string text = HeaderText(m.meta);
            char tag[16] = {};
            unsigned client = 0;
            unsigned index = 0;
            std::sscanf(text.c_str(), "%15s %u %u", tag, &client, &index);
            if (std::string(tag) == "write") {
                PostRaw(m.conn, static_cast<uint16_t>(client), IBV_WR_RDMA_WRITE_WITH_IMM, 0);
                continue;
            }
            if (std::string(tag) == "short") {
                PostRaw(m.conn, static_cast<uint16_t>(client), IBV_WR_SEND_WITH_IMM, 16);
                continue;
            }
            if (std::string(tag) == "where") {
                Outgoing* out = NewOutgoing(Header(text + " " + std::to_string(w)), "");
                if (Send(m.conn, w, static_cast<uint16_t>(client), priority, out, poll) != 0) {
                    FreeOutgoing(out);
                }
                continue;
            }
            if (std::string(tag) == "release") {
                g_release.store(true);
            } else if (std::string(tag) == "red3") {
                SendRedLimit3(m.conn, w, static_cast<uint16_t>(client), priority);
            }
            const std::string header =
                Header("echo " + std::to_string(client) + " " + std::to_string(index) + " " +
                       std::to_string(w) + " " + std::to_string(m.meta.size()));
            Outgoing* out = NewOutgoing(header, m.data);
            if (Send(m.conn, w, static_cast<uint16_t>(client), priority, out, poll) != 0) {
                FreeOutgoing(out);
            }
        }
    }
}

FILE* g_peer_log = nullptr;
std::mutex g_peer_log_mutex;

int PeerLogLine(const char*, const char*, int, int, const char* fmt, va_list args) {
    std::lock_guard<std::mutex> guard(g_peer_log_mutex);
    std::vfprintf(g_peer_log, fmt, args);
    std::fflush(g_peer_log);
    return 0;
}

TEST(RcPeer, DISABLED_Run) {
    const char* port_text = std::getenv(kPortVar);
    if (port_text == nullptr) {
        GTEST_SKIP() << "run by the two-process tests only";
    }
    const auto port = static_cast<uint16_t>(std::atoi(port_text));
    const auto workers = static_cast<uint16_t>(std::atoi(std::getenv(kWorkersVar)));
    const auto priority = static_cast<uint8_t>(std::atoi(std::getenv(kPriorityVar)));
    const auto rx_wrs = static_cast<uint32_t>(std::atoi(std::getenv(kRxWrsVar)));
    const auto fc_depth = static_cast<uint32_t>(std::atoi(std::getenv(kFcDepthVar)));
    const auto meta_block = static_cast<uint32_t>(std::atoi(std::getenv(kMetaBlockVar)));
    g_peer_log = std::fopen(PeerLogFile(port).c_str(), "w");
    ASSERT_NE(g_peer_log, nullptr);
    SetNetLogHandler(&PeerLogLine);
    SetNetLogLevels(QX_LOG_INFO);
    EnableNetLog(true);
    RcProcess process(workers, kServerIp, QX_SERVICE_SERVER, priority, rx_wrs, nullptr, fc_depth,
                      nullptr, meta_block);
    ASSERT_TRUE(process.ok());
    process.Run(
        [priority](uint16_t w, const std::function<void()>& poll) { Echo(w, poll, priority); });
    EntityAddrT addr = testing::PeerAddress(kServerIp, port);
    ASSERT_EQ(StartServer(&addr, workers, nullptr, nullptr), 0);
    for (;;) {
        pause();
    }
}

// ---- Two processes ----

// Skips without the sandbox's veth pair; clears what the callbacks and the provider recorded.
template <typename Base>
class RcFixture : public Base {
  protected:
    void SetUp() override {
        if (!VethPresent()) {
            GTEST_SKIP() << "no veth pair 198.18.0.1/198.18.0.2 here (run in the sandbox)";
        }
        ASSERT_NE(SoftOps(), nullptr);
        std::lock_guard<std::mutex> guard(g_seen.mutex);
        g_seen.statuses.clear();
        g_seen.send_statuses.clear();
        softverbs::ClearModifyRecords();
    }
};

struct Shape {
    uint16_t workers;
    uint8_t priority;
    uint32_t meta_block;  // M of both processes
};

class RcTwoProcesses : public RcFixture<::testing::TestWithParam<Shape>> {};

// Messages of 0 B, 4 KiB and 16,896 B (a whole raw buffer) with 44-byte headers from every client
// worker to server worker (w mod workers) and back, byte for byte; each lands on the worker its
// sub-queue names, with meta length 44 whatever M is; a sub-queue beyond the server's workers is
// refused by
// SendMessage (-1749) but, posted straight, lands on worker 0; a WRITE with immediate from the
// server arrives as a message of no bytes; every buffer comes back.
TEST_P(RcTwoProcesses, MessagesGoBothWaysToTheWorkersTheirSubQueuesName) {
    const Shape shape = GetParam();
    const uint16_t port = static_cast<uint16_t>(47410 + shape.workers + 8 * shape.priority +
                                                (shape.meta_block / QX_DEFAULT_META_BLOCK) * 16);
    Peer server(port, shape.workers, shape.priority, kRxWrs, 0, shape.meta_block);
    RcProcess client(shape.workers, kClientIp, QX_SERVICE_CLIENT, shape.priority, kRxWrs, nullptr,
                     0, nullptr, shape.meta_block);
    ASSERT_TRUE(client.ok());
    std::atomic<unsigned long> conn{0};
    std::atomic<int> done{0};
    const std::vector<size_t> sizes = {0, 4096, QX_DEFAULT_RAW_LEN};
    const uint8_t priority = shape.priority;
    const uint16_t workers = shape.workers;
    client.RunToEnd([&](uint16_t w, const std::function<void()>& poll) {
        if (w == 0) {
            EntityAddrT addr = testing::PeerAddress(kServerIp, port);
            ConnOptions options{QX_CONN_SHARED, QX_TRANSPORT_RDMA_RC};
            conn.store(OpenConnection(&addr, &options, &OnStatus, nullptr));
        }
        ASSERT_TRUE(WaitFor([&] { return conn.load() != 0; }));
        const auto expect_echo = [&](const std::string& what, unsigned index,
                                     unsigned server_worker, const std::string& data) {
            ASSERT_TRUE(WaitForInbox(poll)) << what;
            ASSERT_EQ(t_inbox->size(), 1u) << what;
            const Message& m = t_inbox->front();
            EXPECT_EQ(HeaderText(m.meta), "echo " + std::to_string(w) + " " +
                                              std::to_string(index) + " " +
                                              std::to_string(server_worker) + " 44")
                << what;
            EXPECT_EQ(m.meta.size(), kHeaderLen) << what;
            EXPECT_EQ(m.worker, w) << what;
            EXPECT_TRUE(m.data == data) << what << ": echo differs";
            t_inbox->clear();
        };
        for (size_t i = 0; i < sizes.size(); ++i) {
            const std::string data = Pattern(sizes[i], w * 10 + static_cast<unsigned>(i));
            Outgoing* out =
                NewOutgoing(Header("msg " + std::to_string(w) + " " + std::to_string(i)), data);
            ASSERT_EQ(Send(conn.load(), w, w % workers, priority, out, poll), 0);
            expect_echo("size " + std::to_string(sizes[i]), static_cast<unsigned>(i), w % workers,
                        data);
        }
        if (w == 0) {
            // A sub-queue the server does not have: refused by SendMessage ...
            Outgoing* out = NewOutgoing(Header("msg 0 7"), "");
            Mode mode{1, priority, 7};
            int sent = 0;
            EXPECT_EQ(SendMessage(conn.load(), 0, &out->msg, 1, &mode, out, &sent),
                      workers > 7 ? 0 : QX_E_SUB_QUEUE_RANGE);
            // ... and posted straight, worker 0 takes it.
            qx_ctx_t* ctx = get_qx_ctx();
            qx_channel_t* channel = &ChannelOf(conn.load())->base;
            auto* wr = reinterpret_cast<qx_tx_wr_t*>(out->slot + ctx->tx_wr_off);
            *wr = qx_tx_wr_t{};
            wr->channel = channel;
            wr->user_ctx = out;
            ASSERT_EQ(ctx->transports[QX_TRANSPORT_TYPE_RC]->post_send(
                          ctx, &ctx->workers[0], channel, wr, &out->msg, &mode),
                      0);
            expect_echo("sub-queue 7", 7, 0, "");
            // A WRITE with immediate arrives as a message without meta or data.
            Outgoing* write = NewOutgoing(Header("write 0 0"), "");
            ASSERT_EQ(Send(conn.load(), 0, 0, priority, write, poll), 0);
            ASSERT_TRUE(WaitForInbox(poll));
            EXPECT_TRUE(t_inbox->front().meta.empty());
            EXPECT_TRUE(t_inbox->front().data.empty());
            t_inbox->clear();
        }
        ++done;
    });
    ASSERT_EQ(done.load(), int{workers});
    const unsigned long handle = conn.load();
    qx_rdma_rc_channel_t* channel = ChannelOf(handle);
    ASSERT_NE(channel, nullptr);
    // Every send completed well (the refused one included: SendMessage left it to the test).
    ASSERT_TRUE(WaitFor(
        [&] { return g_seen.SendStatus(0) == static_cast<int>(workers * sizes.size() + 2); }));
    EXPECT_EQ(g_seen.Statuses(), std::vector<int>{QX_CONN_UP});
    // Every received buffer came back: nothing queued, nothing held.
    qx_rc_rx_snapshot_t rx{};
    ASSERT_EQ(rc_query(get_qx_ctx(), QX_RC_QUERY_RX_INFO, channel, &rx), 0);
    EXPECT_EQ(rx.queued, 0u);
    EXPECT_EQ(rx.app_hold, 0u);
    uint32_t back = 0;
    ASSERT_EQ(rc_query(get_qx_ctx(), QX_RC_QUERY_RX_BACK, channel, &back), 0);
    EXPECT_EQ(back, 1u);
    for (uint16_t w = 0; w < workers; ++w) {
        const qx_worker_domain_t& wd = get_qx_ctx()->workers[w].domains[0];
        EXPECT_EQ(wd.received.get(), wd.returned.get()) << "worker " << w;
    }

    // The QP went through INIT, RTR and RTS with the values of the table.
    const qx_rc_nego_t local = channel->local;
    const qx_rc_nego_t peer = channel->peer;
    std::vector<softverbs::ModifyRecord> records;
    for (const softverbs::ModifyRecord& r : softverbs::ModifyRecords()) {
        if (r.qpn == local.qpn) {
            records.push_back(r);
        }
    }
    ASSERT_EQ(records.size(), 3u);
    const ibv_qp_attr& init = records[0].attr;
    EXPECT_EQ(records[0].mask,
              IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
    EXPECT_EQ(init.qp_state, IBV_QPS_INIT);
    EXPECT_EQ(init.qp_access_flags, IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ);
    EXPECT_EQ(init.pkey_index, 0);
    EXPECT_EQ(init.port_num, 1);
    const ibv_qp_attr& rtr = records[1].attr;
    EXPECT_EQ(records[1].mask, IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                                   IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC |
                                   IBV_QP_MIN_RNR_TIMER);
    EXPECT_EQ(rtr.qp_state, IBV_QPS_RTR);
    EXPECT_EQ(rtr.dest_qp_num, peer.qpn);
    EXPECT_EQ(rtr.rq_psn, peer.psn);
    EXPECT_EQ(rtr.path_mtu, channel->path_mtu);
    EXPECT_EQ(rtr.max_dest_rd_atomic, 16);
    EXPECT_EQ(rtr.min_rnr_timer, 12);
    EXPECT_EQ(rtr.ah_attr.dlid, peer.lid);
    EXPECT_EQ(rtr.ah_attr.sl, 0);
    EXPECT_EQ(rtr.ah_attr.port_num, 1);
    EXPECT_EQ(rtr.ah_attr.is_global, 1);
    EXPECT_EQ(std::memcmp(rtr.ah_attr.grh.dgid.raw, peer.gid, 16), 0);
    EXPECT_EQ(rtr.ah_attr.grh.hop_limit, 5);
    EXPECT_EQ(rtr.ah_attr.grh.traffic_class, priority == QX_CHANNEL_PRIORITY_HIGH ? 128 : 96);
    EXPECT_EQ(rtr.ah_attr.grh.flow_label, 0u);
    const ibv_qp_attr& rts = records[2].attr;
    EXPECT_EQ(records[2].mask, IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                                   IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC);
    EXPECT_EQ(rts.qp_state, IBV_QPS_RTS);
    EXPECT_EQ(rts.timeout, 14);
    EXPECT_EQ(rts.retry_cnt, 7);
    EXPECT_EQ(rts.rnr_retry, 7);
    EXPECT_EQ(rts.sq_psn, local.psn);
    EXPECT_EQ(rts.max_rd_atomic, 16);
    for (const softverbs::ModifyRecord& r : records) {
        EXPECT_EQ(r.result, 0);
    }

    // Closing the connection frees the channel and gives every receive WR back to the pool.
    EXPECT_EQ(CloseConnection(handle), 0);
    EXPECT_TRUE(WaitFor([&] { return RcProcess::SharedPool() == client.pool_mark(); }))
        << RcProcess::SharedPool() << " of " << client.pool_mark();
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RcTwoProcesses,
    ::testing::Values(Shape{1, QX_CHANNEL_PRIORITY_NORMAL, QX_DEFAULT_META_BLOCK},
                      Shape{4, QX_CHANNEL_PRIORITY_NORMAL, QX_DEFAULT_META_BLOCK},
                      Shape{1, QX_CHANNEL_PRIORITY_HIGH, QX_DEFAULT_META_BLOCK},
                      Shape{1, QX_CHANNEL_PRIORITY_NORMAL, kSlotMeta}),
    [](const ::testing::TestParamInfo<Shape>& info) {
        return std::to_string(info.param.workers) + "Workers" +
               (info.param.priority == QX_CHANNEL_PRIORITY_HIGH ? "High" : "Normal") + "Meta" +
               std::to_string(info.param.meta_block);
    });

// ---- The channel under faults ----

constexpr uint8_t kNormal = QX_CHANNEL_PRIORITY_NORMAL;

unsigned long Open(uint16_t port) {
    EntityAddrT addr = testing::PeerAddress(kServerIp, port);
    ConnOptions options{QX_CONN_SHARED, QX_TRANSPORT_RDMA_RC};
    return OpenConnection(&addr, &options, &OnStatus, nullptr);
}

// ---- Several channels ----

// A second client device: the fabric's device without XRC, an RC device like any other.
constexpr uint8_t kSecondClientIp[4] = {198, 18, 0, 16};
// Receive WRs for two channels of 3 x T each (T is 256 with one device, 192 with two).
constexpr uint32_t kTwoChannelRxWrs = 2048;

// The connected RC channels of `conn` as {channel id, device index}, in id order (API lock).
std::vector<std::pair<unsigned, unsigned>> ConnectedChannels(unsigned long conn) {
    std::vector<std::pair<unsigned, unsigned>> found;
    qx_rpc_lock_writer();
    qx_ep_t* ep = qx_ep_lookup(get_qx_ctx(), conn);
    for (qx_channel_t* c = ep != nullptr ? ep->channel_head : nullptr; c != nullptr; c = c->next) {
        if (c->kind == QX_CHANNEL_RC && qx_channel_state(c) == QX_CHANNEL_STATE_CONNECTED) {
            found.emplace_back(c->id, c->dev->index);
        }
    }
    qx_rpc_unlock_writer();
    std::sort(found.begin(), found.end());
    return found;
}

class RcWorkerMap : public RcFixture<::testing::Test> {};

// A client with two devices and a server with one make two RC channels of normal priority, one
// per device pair (the server's device serves both), and each side's worker map spreads its
// workers over them by worker id: workers 0 and 2 send on the first channel, 1 and 3 on the
// second. Each receiver notes the channel a message came on: the server's tells where the
// client's worker sent, the client's where the server's worker answered.
TEST_F(RcWorkerMap, TheWorkersOfEachSideAreSpreadOverTheChannelsOfTheDevicePairs) {
    constexpr uint16_t kPort = 47445;
    constexpr uint16_t kWorkers = 4;
    Peer server(kPort, kWorkers, kNormal, kTwoChannelRxWrs);
    RcProcess client(kWorkers, kClientIp, QX_SERVICE_CLIENT, kNormal, kTwoChannelRxWrs, nullptr, 0,
                     kSecondClientIp);
    ASSERT_TRUE(client.ok());
    ASSERT_EQ(get_qx_ctx()->dev_num, 2u);
    std::atomic<unsigned long> conn{0};
    std::atomic<int> done{0};
    std::mutex mutex;
    std::map<uint16_t, std::string> answers;
    client.RunToEnd([&](uint16_t w, const std::function<void()>& poll) {
        if (w == 0) {
            const unsigned long opened = Open(kPort);
            // Both channels up before the first send, so that the map is built over both.
            WaitFor([&] {
                poll();
                return opened == 0 || ConnectedChannels(opened).size() == 2;
            });
            conn.store(opened);
        }
        ASSERT_TRUE(WaitFor([&] { return conn.load() != 0; }));
        Outgoing* out = NewOutgoing(Header("where " + std::to_string(w) + " 0"), "");
        ASSERT_EQ(Send(conn.load(), w, w, kNormal, out, poll), 0);
        ASSERT_TRUE(WaitForInbox(poll));
        {
            std::lock_guard<std::mutex> guard(mutex);
            answers[w] = HeaderText(t_inbox->front().meta);
        }
        t_inbox->clear();
        ++done;
    });
    ASSERT_EQ(done.load(), int{kWorkers});
    const unsigned long handle = conn.load();
    // Channel 0 on the first device, channel 1 on the second.
    EXPECT_EQ(ConnectedChannels(handle),
              (std::vector<std::pair<unsigned, unsigned>>{{0, 0}, {1, 1}}));
    for (uint16_t w = 0; w < kWorkers; ++w) {
        // "where <client worker> 0 <server's channel> <server worker> <client's channel>"
        const std::string channel = std::to_string(w % 2);
        EXPECT_EQ(answers[w], "where " + std::to_string(w) + " 0 " + channel + " " +
                                  std::to_string(w) + " " + channel)
            << "worker " << w;
    }
    EXPECT_EQ(CloseConnection(handle), 0);
    EXPECT_TRUE(WaitFor([&] { return RcProcess::SharedPool() == client.pool_mark(); }))
        << RcProcess::SharedPool() << " of " << client.pool_mark();
}

// Sends "msg 0 <index>" with 4 KiB from worker 0 to server worker 0 and waits for its echo:
// whether it came back whole.
bool RoundTrip(unsigned long conn, unsigned index, const std::function<void()>& poll) {
    const std::string data = Pattern(4096, index);
    Outgoing* out = NewOutgoing(Header("msg 0 " + std::to_string(index)), data);
    if (Send(conn, 0, 0, kNormal, out, poll) != 0) {
        FreeOutgoing(out);
        return false;
    }
    if (!WaitForInbox(poll)) {
        return false;
    }
    const Message m = t_inbox->front();
    t_inbox->erase(t_inbox->begin());
    return HeaderText(m.meta) == "echo 0 " + std::to_string(index) + " 0 44" && m.data == data;
}

// Polls until the channel of `conn` is connected on a QP other than `old_qpn`: its QP number, or
// 0 when it did not come (generous bound).
uint32_t WaitConnected(unsigned long conn, uint32_t old_qpn, const std::function<void()>& poll) {
    uint32_t qpn = 0;
    WaitFor([&] {
        poll();
        const ChannelView view = View(conn);
        qpn = view.state == QX_CHANNEL_STATE_CONNECTED && view.qpn != old_qpn ? view.qpn : 0;
        return qpn != 0;
    });
    return qpn;
}

// Polls until the channel of `conn` is in init on a QP other than `old_qpn`: its QP number, or 0.
uint32_t WaitInitWithQp(unsigned long conn, uint32_t old_qpn, const std::function<void()>& poll) {
    uint32_t qpn = 0;
    WaitFor([&] {
        poll();
        const ChannelView view = View(conn);
        qpn = view.state == QX_CHANNEL_STATE_INIT && view.qpn != old_qpn ? view.qpn : 0;
        return qpn != 0;
    });
    return qpn;
}

// The modify_qp calls this process made on QP `qpn`, in order.
std::vector<softverbs::ModifyRecord> ModifiesOf(uint32_t qpn) {
    std::vector<softverbs::ModifyRecord> records;
    for (const softverbs::ModifyRecord& r : softverbs::ModifyRecords()) {
        if (r.qpn == qpn) {
            records.push_back(r);
        }
    }
    return records;
}

// A fault command naming QP `qpn` of this process.
std::string QpCommand(const char* format, uint32_t qpn) {
    char command[128];
    std::snprintf(command, sizeof(command), format, qpn);
    return command;
}

// When the lines of `capture` that contain `part` were logged.
std::vector<std::chrono::steady_clock::time_point> LinesWith(const LogCapture& capture,
                                                             const std::string& part) {
    std::vector<std::chrono::steady_clock::time_point> times;
    for (const testing::LoggedLine& line : capture.Lines()) {
        if (line.text.find(part) != std::string::npos) {
            times.push_back(line.at);
        }
    }
    return times;
}

// What the connection thread does with a control message of `type` for the channel (called
// under the API lock, as the connection thread calls it): the result and the state it left.
std::pair<int, uint32_t> Deliver(qx_rdma_rc_channel_t* channel, int type, const void* body,
                                 uint32_t length) {
    qx_rpc_lock_writer();
    const int rc = qx_rdma_rc_process_msg(get_qx_ctx(), type, body, length, &channel->base);
    const uint32_t state = qx_channel_state(&channel->base);
    qx_rpc_unlock_writer();
    return {rc, state};
}

// A peer whose channel cannot build its QP (2 x T receive WRs: it logs the recycle line and
// ignores the records) is silent: the client's channel stays in init with its QP in INIT.
constexpr uint32_t kSilentRxWrs = 2 * kDepth;

class RcChannelStates : public RcFixture<::testing::Test> {
  protected:
    void SetUp() override {
        RcFixture::SetUp();
        g_hold.store(false);
    }
    void TearDown() override {
        client_.reset();
        server_.reset();
    }

    // The server peer on `port` with `server_rx_wrs` receive WRs and `server_workers` workers
    // (before this process's QxInit), and this process as a client of one worker with
    // `client_rx_wrs`; both with flow control as RcProcess's `fc_depth`.
    void Start(uint16_t port, uint32_t server_rx_wrs = kRxWrs, uint32_t client_rx_wrs = kRxWrs,
               HealthReportCallback health = nullptr, uint16_t server_workers = 1,
               uint32_t fc_depth = 0) {
        port_ = port;
        server_ = std::make_unique<Peer>(port, server_workers, kNormal, server_rx_wrs, fc_depth);
        client_ = std::make_unique<RcProcess>(1, kClientIp, QX_SERVICE_CLIENT, kNormal,
                                              client_rx_wrs, health, fc_depth);
    }
    // Runs `steps` on the client's worker with a connection to the server open.
    void OnConnection(
        const std::function<void(unsigned long, const std::function<void()>&)>& steps) {
        ASSERT_TRUE(client_ != nullptr && client_->ok());
        OnWorker0(*client_, [&](const std::function<void()>& poll) {
            const unsigned long conn = Open(port_);
            ASSERT_NE(conn, 0u);
            steps(conn, poll);
        });
    }

    LogCapture capture_{QX_LOG_INFO};
    std::unique_ptr<Peer> server_;
    std::unique_ptr<RcProcess> client_;
    uint16_t port_ = 0;
};

TEST_F(RcChannelStates, ASilentPeerGetsTheRecordOncePerSecondAndTheChannelStaysInInit) {
    constexpr uint16_t kPort = 47431;
    Start(kPort, kSilentRxWrs);
    OnConnection([&](unsigned long conn, const std::function<void()>& poll) {
        std::vector<std::chrono::steady_clock::time_point> offers;
        ASSERT_TRUE(WaitFor([&] {
            poll();
            offers = LinesWith(capture_, "send init nego msg");
            return offers.size() >= 3;
        }));
        for (size_t i = 1; i < offers.size(); ++i) {
            // The state clock is read after the offer and may be coarse by a few ms.
            EXPECT_GE(
                std::chrono::duration_cast<std::chrono::milliseconds>(offers[i] - offers[i - 1])
                    .count(),
                990);
        }
        const ChannelView view = View(conn);
        EXPECT_EQ(view.state, QX_CHANNEL_STATE_INIT);
        ASSERT_NE(view.qpn, 0u);
        const std::vector<softverbs::ModifyRecord> modifies = ModifiesOf(view.qpn);
        ASSERT_EQ(modifies.size(), 1u);
        EXPECT_EQ(modifies[0].attr.qp_state, IBV_QPS_INIT);
        EXPECT_GE(PeerLogCount(kPort, "recycle rdma rx, rx wr pool is not enough"), 1);
        EXPECT_GE(PeerLogCount(kPort, "recv init nego msg of 48 bytes"), 2);
        EXPECT_TRUE(g_seen.Statuses().empty());  // never up
    });
}

TEST_F(RcChannelStates, ANoChannelAnswerStopsTheOffers) {
    constexpr uint16_t kPort = 47432;
    Start(kPort, kSilentRxWrs);
    OnConnection([&](unsigned long conn, const std::function<void()>& poll) {
        ASSERT_TRUE(WaitFor([&] {
            poll();
            return !LinesWith(capture_, "send init nego msg").empty();
        }));
        qx_rdma_rc_channel_t* channel = View(conn).channel;
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(Deliver(channel, QX_CTRL_NO_CHANNEL, nullptr, 0),
                  std::make_pair(0, uint32_t{QX_CHANNEL_STATE_INIT}));
        EXPECT_NE(channel->base.flags.load() & QX_RC_STOP_NEGO, 0);
        // Two and a half offer intervals pass without an offer.
        const size_t offered = LinesWith(capture_, "send init nego msg").size();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        while (std::chrono::steady_clock::now() < until) {
            poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(LinesWith(capture_, "send init nego msg").size(), offered);
        EXPECT_EQ(View(conn).state, QX_CHANNEL_STATE_INIT);
    });
}

TEST_F(RcChannelStates, OnlyTwiceTReceiveWrsLeaveTheChannelWithoutAQp) {
    constexpr uint16_t kPort = 47433;
    Start(kPort, kRxWrs, 2 * kDepth);
    OnConnection([&](unsigned long conn, const std::function<void()>& poll) {
        // The first build and the next periodic check's both give up.
        ASSERT_TRUE(WaitFor([&] {
            poll();
            return LinesWith(capture_, "recycle rdma rx, rx wr pool is not enough").size() >= 2;
        }));
        const ChannelView view = View(conn);
        EXPECT_EQ(view.state, QX_CHANNEL_STATE_INIT);
        EXPECT_EQ(view.qpn, 0u);
        EXPECT_TRUE(LinesWith(capture_, "send init nego msg").empty());
        EXPECT_TRUE(softverbs::ModifyRecords().empty());
        EXPECT_TRUE(WaitFor([&] { return RcProcess::SharedPool() == client_->pool_mark(); }))
            << RcProcess::SharedPool() << " of " << client_->pool_mark();
    });
}

// A record that cannot be programmed (a path MTU outside 1-5, or an RTR the provider refuses) is
// answered -1725: a reset to the peer, event 1, and the channel comes back through closed to init
// on a new QP. A peer GID whose interface half (its last 8 bytes) is zero gets an RTR without a
// global route, which the provider, as a RoCE card, refuses.
TEST_F(RcChannelStates, ARecordThatCannotBeProgrammedResetsThePeerAndTheChannelComesBack) {
    constexpr uint16_t kPort = 47434;
    Start(kPort, kSilentRxWrs);  // keeps the channel in init
    const struct {
        const char* name;
        uint32_t mtu;
        const char* fault;
        bool no_interface_half;  // the peer GID's last 8 bytes zero
        int rtr_result;          // -1: no RTR tried
    } cases[] = {
        {"mtu 0", 0, nullptr, false, -1},
        {"mtu 6", 6, nullptr, false, -1},
        {"RTR refused", IBV_MTU_1024, "fail modify_qp 22 1", false, EINVAL},
        {"no global route", IBV_MTU_1024, nullptr, true, EINVAL},
    };
    OnConnection([&](unsigned long conn, const std::function<void()>& poll) {
        uint32_t qpn = WaitInitWithQp(conn, 0, poll);
        ASSERT_NE(qpn, 0u);
        int resets = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            qx_rdma_rc_channel_t* channel = View(conn).channel;
            qx_rc_nego_msg_t record{};
            record.nego = channel->local;  // a plausible peer: the fabric's addressing
            record.nego.qpn = record.nego.qpn_dup = qpn + 1000;
            record.mtu = c.mtu;
            if (c.no_interface_half) {
                std::memset(record.nego.gid + 8, 0, 8);
            }
            if (c.fault != nullptr) {
                ASSERT_EQ(testing::Inject(c.fault), "ok");
            }
            EXPECT_EQ(Deliver(channel, QX_CTRL_CHANNEL_INIT, &record, sizeof(record)),
                      std::make_pair(static_cast<int>(QX_E_MODIFY_QP),
                                     uint32_t{QX_CHANNEL_STATE_DISCONNECTED}));
            std::vector<int> rtr_results;
            for (const softverbs::ModifyRecord& r : ModifiesOf(qpn)) {
                if (r.attr.qp_state == IBV_QPS_RTR) {
                    rtr_results.push_back(r.result);
                    EXPECT_EQ(r.attr.ah_attr.is_global, c.no_interface_half ? 0 : 1);
                }
            }
            EXPECT_EQ(rtr_results,
                      c.rtr_result < 0 ? std::vector<int>{} : std::vector<int>{c.rtr_result});
            ++resets;
            EXPECT_TRUE(WaitFor([&] { return PeerLogCount(kPort, "recv reset msg") == resets; }));
            qpn = WaitInitWithQp(conn, qpn, poll);
            ASSERT_NE(qpn, 0u);
        }
    });
}

// A flush error (the QP in error: its receives flush) or a QP fatal event gives event 3: the peer
// is reset, the QP torn down after a grace period, and a new QP carries traffic again.
TEST_F(RcChannelStates, AQpErrorTearsTheQpDownAndANewOneCarriesTrafficAgain) {
    constexpr uint16_t kPort = 47435;
    Start(kPort);
    OnConnection([&](unsigned long conn, const std::function<void()>& poll) {
        uint32_t qpn = WaitConnected(conn, 0, poll);
        ASSERT_NE(qpn, 0u);
        ASSERT_TRUE(RoundTrip(conn, 0, poll));
        unsigned index = 1;
        int resets = 0;
        for (const char* fault : {"qp_error rv0 %u", "qp_error rv0 %u fatal"}) {
            SCOPED_TRACE(fault);
            ASSERT_EQ(testing::Inject(QpCommand(fault, qpn)), "ok");
            const uint32_t next = WaitConnected(conn, qpn, poll);
            ASSERT_NE(next, 0u);
            ++resets;
            EXPECT_TRUE(WaitFor([&] { return PeerLogCount(kPort, "recv reset msg") >= resets; }));
            EXPECT_TRUE(RoundTrip(conn, index++, poll));
            qpn = next;
        }
    });
}

TEST_F(RcChannelStates, AQpThatWillNotBeDestroyedIsTriedTenTimesThenForgotten) {
    constexpr uint16_t kPort = 47436;
    Start(kPort);
    OnConnection([&](unsigned long conn, const std::function<void()>& poll) {
        const uint32_t qpn = WaitConnected(conn, 0, poll);
        ASSERT_NE(qpn, 0u);
        ASSERT_EQ(testing::Inject("fail destroy_qp 16 1000"), "ok");
        ASSERT_EQ(testing::Inject(QpCommand("qp_error rv0 %u", qpn)), "ok");
        const uint32_t next = WaitConnected(conn, qpn, poll);
        ASSERT_EQ(testing::Inject("fail destroy_qp 16 0"), "ok");
        ASSERT_NE(next, 0u);
        EXPECT_EQ(LinesWith(capture_, "filled. ret 16").size(), 10u);
        EXPECT_TRUE(RoundTrip(conn, 1, poll));
    });
}

TEST_F(RcChannelStates, HeldReceiveWrsKeepTheChannelClosedUntilTheyAreReturned) {
    constexpr uint16_t kPort = 47437;
    Start(kPort);
    OnConnection([&](unsigned long conn, const std::function<void()>& poll) {
        const uint32_t qpn = WaitConnected(conn, 0, poll);
        ASSERT_NE(qpn, 0u);
        g_hold.store(true);
        Outgoing* out = NewOutgoing(Header("msg 0 0"), Pattern(4096, 0));
        ASSERT_EQ(Send(conn, 0, 0, kNormal, out, poll), 0);
        ASSERT_TRUE(WaitFor([&] {
            poll();
            return !t_held.empty();
        }));
        ASSERT_EQ(testing::Inject(QpCommand("qp_error rv0 %u", qpn)), "ok");
        ASSERT_TRUE(WaitFor([&] {
            poll();
            return !LinesWith(capture_, "wr is not completed").empty();
        }));
        const ChannelView view = View(conn);
        EXPECT_EQ(view.state, QX_CHANNEL_STATE_CLOSED);
        EXPECT_EQ(view.qpn, 0u);
        g_hold.store(false);
        ReturnHeld();
        ASSERT_NE(WaitConnected(conn, qpn, poll), 0u);
        EXPECT_TRUE(RoundTrip(conn, 1, poll));
    });
}

std::atomic<int> g_health_reports{0};

void OnHealth(int, void*) {
    g_health_reports.fetch_add(1);
}

// A CQ error of the provider reaches the application's health callback through the collector of
// the CQ checkpoint.
TEST_F(RcChannelStates, ACqErrorReachesTheHealthCallback) {
    constexpr uint16_t kPort = 47442;
    g_health_reports.store(0);
    Start(kPort, kRxWrs, kRxWrs, &OnHealth);
    OnConnection([&](unsigned long conn, const std::function<void()>& poll) {
        const uint32_t qpn = WaitConnected(conn, 0, poll);
        ASSERT_NE(qpn, 0u);
        ASSERT_TRUE(RoundTrip(conn, 0, poll));
        EXPECT_EQ(g_health_reports.load(), 0);
        ASSERT_EQ(testing::Inject(QpCommand("cq_error rv0 %u recv", qpn)), "ok");
        EXPECT_TRUE(WaitFor([&] {
            poll();
            return g_health_reports.load() > 0;
        }));
    });
}

// Runs a health collector as the connection thread does (under the API lock, into a cleared
// state) and reads the u64 at `offset` of what it wrote.
uint64_t Collected(qx_health_collector_t collector, void* target, size_t offset,
                   uint8_t* head = nullptr) {
    uint8_t state[QX_HEALTH_STATE_BYTES] = {};
    qx_rpc_lock_writer();
    collector(get_qx_ctx(), state, target);
    qx_rpc_unlock_writer();
    if (head != nullptr) {
        std::memcpy(head, state, 2);
    }
    uint64_t value = 0;
    std::memcpy(&value, state + offset, sizeof(value));
    return value;
}

// The collectors of the checkpoints read the real channel and workers: messages the application
// holds (7), sends a stopped peer leaves unacknowledged (6), the channel's down time once the
// peer is gone (4), and a fatal device reaches the health callback (0).
TEST_F(RcChannelStates, TheHealthCollectorsReadTheChannelAndTheWorkers) {
    constexpr uint16_t kPort = 47444;
    constexpr int kMessages = 5;
    g_health_reports.store(0);
    Start(kPort, kRxWrs, kRxWrs, &OnHealth);
    OnConnection([&](unsigned long conn, const std::function<void()>& poll) {
        ASSERT_NE(WaitConnected(conn, 0, poll), 0u);
        ASSERT_TRUE(RoundTrip(conn, 0, poll));
        qx_worker_t* worker = &get_qx_ctx()->workers[0];
        qx_ep_t* ep = qx_ep_from_conn(conn);
        EXPECT_EQ(Collected(&rdma_check_rx_held, worker, 0), 0u);
        EXPECT_EQ(Collected(&rdma_check_tx_inflight, worker, 0), 0u);
        uint8_t head[2] = {};
        EXPECT_EQ(Collected(&rdma_check_channel_down, ep, QX_RDMA_HEALTH_CHANNELS_AT + 8, head),
                  0u);  // up
        EXPECT_EQ(head[0], 1);
        EXPECT_EQ(head[1], QX_TRANSPORT_TYPE_RC);

        g_hold.store(true);
        for (int i = 0; i < kMessages; ++i) {
            Outgoing* out = NewOutgoing(Header("msg 0 " + std::to_string(i + 1)), "");
            ASSERT_EQ(Send(conn, 0, 0, kNormal, out, poll), 0);
        }
        ASSERT_TRUE(WaitFor([&] {
            poll();
            return t_held.size() == kMessages;
        }));
        EXPECT_EQ(Collected(&rdma_check_rx_held, worker, 0), uint64_t{kMessages});
        g_hold.store(false);
        ReturnHeld();
        EXPECT_EQ(Collected(&rdma_check_rx_held, worker, 0), 0u);

        ASSERT_TRUE(WaitFor([&] {
            poll();
            return Collected(&rdma_check_tx_inflight, worker, 0) == 0;
        }));
        ASSERT_TRUE(server_->Stop());
        Mode mode{1, kNormal, 0};
        for (int i = 0; i < kMessages; ++i) {
            Outgoing* out = NewOutgoing(Header("msg 0 9"), "");
            int sent = 0;
            ASSERT_EQ(SendMessage(conn, 0, &out->msg, 1, &mode, out, &sent), 0);
        }
        // Completed sends are counted by this worker's own polling, which has not run since.
        EXPECT_EQ(Collected(&rdma_check_tx_inflight, worker, 0), uint64_t{kMessages});
        server_->Kill();
        ASSERT_TRUE(WaitFor([&] {
            poll();
            return Collected(&rdma_check_tx_inflight, worker, 0) == 0 &&
                   Collected(&rdma_check_channel_down, ep, QX_RDMA_HEALTH_CHANNELS_AT + 8) > 0;
        }));

        EXPECT_EQ(g_health_reports.load(), 0);
        ASSERT_EQ(testing::Inject("device_fatal rv0"), "ok");
        EXPECT_TRUE(WaitFor([&] {
            poll();
            return g_health_reports.load() > 0;
        }));
    });
}

// ---- Flow control over the channels ----

// One SendMessage of "<tag> 0 <index>" without data from worker 0 to server worker `remote`:
// its result (a refused message is freed here).
int SendOnce(unsigned long conn, uint16_t remote, const std::string& tag, unsigned index) {
    Outgoing* out = NewOutgoing(Header(tag + " 0 " + std::to_string(index)), "");
    Mode mode{1, kNormal, remote};
    int sent = 0;
    const int rc = SendMessage(conn, 0, &out->msg, 1, &mode, out, &sent);
    if (rc != 0) {
        FreeOutgoing(out);
    }
    return rc;
}

// The peer's colours travel as kind-8 sends on the RC channel. Its worker 0, holding io_depth
// messages, turns Red and says so (limit 0): sends towards it are refused with -1748 until it
// gives them back and announces Green. Then an announcement of Red with limit 3 lets three sends
// through and refuses the fourth.
TEST_F(RcChannelStates, ThePeersColoursTravelAsSyncsAndLimitItsWorkers) {
    constexpr uint16_t kPort = 47443;
    constexpr uint32_t kFcDepth = 4;
    Start(kPort, kRxWrs, kRxWrs, nullptr, 2, kFcDepth);
    OnConnection([&](unsigned long conn, const std::function<void()>& poll) {
        ASSERT_NE(WaitConnected(conn, 0, poll), 0u);
        ASSERT_TRUE(RoundTrip(conn, 0, poll));
        unsigned held = 0;
        ASSERT_TRUE(WaitFor([&] {
            poll();
            const int rc = SendOnce(conn, 0, "hold", held);
            held += rc == 0 ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return rc == QX_E_NO_FC_CREDIT;
        }));
        EXPECT_GE(held, kFcDepth);
        EXPECT_GE(PeerLogCount(kPort, "send color sync message: [0]=(Red, 0)"), 1);
        EXPECT_EQ(SendOnce(conn, 0, "msg", 1), QX_E_NO_FC_CREDIT);
        // Worker 1 is Green: the release goes through it and worker 0 gives its messages back.
        Outgoing* release = NewOutgoing(Header("release 0 0"), "");
        ASSERT_EQ(Send(conn, 0, 1, kNormal, release, poll), 0);
        ASSERT_TRUE(WaitFor([&] {
            poll();
            return !t_inbox->empty() &&
                   !LinesWith(capture_, "received color sync message: [0]=(Green").empty();
        }));
        EXPECT_EQ(HeaderText(t_inbox->front().meta), "echo 0 0 1 44");
        t_inbox->clear();
        EXPECT_GE(PeerLogCount(kPort, "send color sync message: [0]=(Green, 4294967295)"), 1);
        EXPECT_TRUE(RoundTrip(conn, 2, poll));

        Outgoing* red3 = NewOutgoing(Header("red3 0 0"), "");
        ASSERT_EQ(Send(conn, 0, 1, kNormal, red3, poll), 0);
        ASSERT_TRUE(WaitFor([&] {
            poll();
            return !LinesWith(capture_, "received color sync message: [0]=(Red, 3)").empty();
        }));
        std::vector<int> results;
        for (unsigned i = 0; i < 4; ++i) {
            results.push_back(SendOnce(conn, 0, "msg", 10 + i));
        }
        EXPECT_EQ(results, (std::vector<int>{0, 0, 0, QX_E_NO_FC_CREDIT}));
        EXPECT_TRUE(WaitFor([&] {
            poll();
            return t_inbox->size() >= 4;  // the red3 echo and the three messages
        }));
    });
}

// ---- Received values checked before use ----

class RcMends : public RcChannelStates {};

TEST_F(RcMends, AReceiveShorterThanTheMetaPartIsRefusedAndTheChannelResets) {
    constexpr uint16_t kPort = 47438;
    Start(kPort);
    unsigned long opened = 0;
    OnConnection([&](unsigned long conn, const std::function<void()>& poll) {
        opened = conn;
        const uint32_t qpn = WaitConnected(conn, 0, poll);
        ASSERT_NE(qpn, 0u);
        ASSERT_TRUE(RoundTrip(conn, 0, poll));
        Outgoing* out = NewOutgoing(Header("short 0 0"), "");
        ASSERT_EQ(Send(conn, 0, 0, kNormal, out, poll), 0);
        ASSERT_TRUE(WaitFor([&] {
            poll();
            return !LinesWith(capture_, "rx_done refused: byte_len 16").empty();
        }));
        ASSERT_NE(WaitConnected(conn, qpn, poll), 0u);
        EXPECT_TRUE(t_inbox->empty());  // nothing was delivered
        EXPECT_TRUE(RoundTrip(conn, 1, poll));
    });
    // The refused WR went back: closing gives the pool every WR.
    EXPECT_EQ(CloseConnection(opened), 0);
    EXPECT_TRUE(WaitFor([&] { return RcProcess::SharedPool() == client_->pool_mark(); }))
        << RcProcess::SharedPool() << " of " << client_->pool_mark();
}

TEST_F(RcMends, AFullReceiveRingSpillsToTheOverflowListAndLosesNothing) {
    constexpr uint16_t kPort = 47439;
    constexpr unsigned kBurst = 32;
    Start(kPort);
    ASSERT_TRUE(client_->ok());
    // Worker 0's receive ring takes one message (replaced before the worker runs).
    qx_worker_domain_t& wd = get_qx_ctx()->workers[0].domains[0];
    qx_ring_free(wd.rx_evq);
    wd.rx_evq = qx_ring_create(1);
    ASSERT_NE(wd.rx_evq, nullptr);
    OnConnection([&](unsigned long conn, const std::function<void()>& poll) {
        ASSERT_NE(WaitConnected(conn, 0, poll), 0u);
        bool overflowed = false;
        for (unsigned round = 0; round < 50 && !overflowed; ++round) {
            for (unsigned i = 0; i < kBurst; ++i) {
                const unsigned index = round * kBurst + i;
                Outgoing* out =
                    NewOutgoing(Header("msg 0 " + std::to_string(index)), Pattern(4096, index));
                ASSERT_EQ(Send(conn, 0, 0, kNormal, out, poll), 0);
            }
            ASSERT_TRUE(WaitFor([&] {
                poll();
                return t_inbox->size() >= kBurst;
            }));
            ASSERT_EQ(t_inbox->size(), kBurst);
            std::vector<unsigned> got;
            for (const Message& m : *t_inbox) {
                unsigned client_worker = 9;
                unsigned index = 0;
                ASSERT_EQ(std::sscanf(m.meta.c_str(), "echo %u %u", &client_worker, &index), 2);
                EXPECT_TRUE(m.data == Pattern(4096, index)) << index;
                got.push_back(index);
            }
            std::sort(got.begin(), got.end());
            for (unsigned i = 0; i < kBurst; ++i) {
                EXPECT_EQ(got[i], round * kBurst + i);
            }
            t_inbox->clear();
            overflowed = !LinesWith(capture_, "rx_evq is full").empty();
        }
        EXPECT_TRUE(overflowed);
    });
}

// ---- Send errors and a dying peer ----

class RcSendErrors : public RcChannelStates {};

// Post failures of the provider map to codes; more iovecs than max_send_sge and a worker without
// its scratch area are refused before the provider is asked.
TEST_F(RcSendErrors, ProviderFailuresMapToCodesAndBadSendsAreRefusedFirst) {
    constexpr uint16_t kPort = 47440;
    Start(kPort);
    OnConnection([&](unsigned long conn, const std::function<void()>& poll) {
        ASSERT_NE(WaitConnected(conn, 0, poll), 0u);
        qx_ctx_t* ctx = get_qx_ctx();
        qx_channel_t* channel = &ChannelOf(conn)->base;
        qx_worker_t* worker = &ctx->workers[0];
        Mode mode{1, kNormal, 0};
        const auto post = [&](Outgoing* out, BufVectorT* msg) {
            auto* wr = reinterpret_cast<qx_tx_wr_t*>(out->slot + ctx->tx_wr_off);
            *wr = qx_tx_wr_t{};
            wr->channel = channel;
            wr->user_ctx = out;
            return ctx->transports[QX_TRANSPORT_TYPE_RC]->post_send(ctx, worker, channel, wr, msg,
                                                                    &mode);
        };
        const struct {
            int error;
            int code;
        } cases[] = {{EINVAL, -1741}, {EOPNOTSUPP, -1734}, {ENOMEM, -1742}, {EIO, -1743}};
        Outgoing* out = NewOutgoing(Header("msg 0 9"), Pattern(1024, 9));
        for (const auto& c : cases) {
            ASSERT_EQ(testing::Inject("fail post_send " + std::to_string(c.error)), "ok");
            EXPECT_EQ(post(out, &out->msg), c.code) << "errno " << c.error;
        }
        std::vector<iovec> iovs{out->iov[0]};
        for (int i = 0; i < ctx->max_send_sge; ++i) {
            iovs.push_back(iovec{out->slot + kSlotMeta + 16 * i, 16});
        }
        BufVectorT many{iovs.data(), static_cast<int32_t>(iovs.size())};
        EXPECT_EQ(post(out, &many), -1745);
        void* scratch = std::exchange(worker->transport_priv[QX_TRANSPORT_TYPE_RC], nullptr);
        EXPECT_EQ(post(out, &out->msg), -1720);
        worker->transport_priv[QX_TRANSPORT_TYPE_RC] = scratch;
        FreeOutgoing(out);
        EXPECT_TRUE(RoundTrip(conn, 1, poll));  // nothing stayed broken
    });
}

// Sends in flight when the peer dies fail (1747 or 1729); the endpoint reports down, and up again
// once a new peer listens on the port, with traffic.
TEST_F(RcSendErrors, KillingThePeerFailsSendsInFlightAndTheEndpointReconnectsToItsSuccessor) {
    constexpr uint16_t kPort = 47441;
    constexpr int kInFlight = 16;
    Start(kPort);
    OnConnection([&](unsigned long conn, const std::function<void()>& poll) {
        ASSERT_NE(WaitConnected(conn, 0, poll), 0u);
        ASSERT_TRUE(RoundTrip(conn, 0, poll));
        // Stopped first, so that the sends are surely posted and unanswered when it dies.
        ASSERT_TRUE(server_->Stop());
        Mode mode{1, kNormal, 0};
        for (int i = 0; i < kInFlight; ++i) {
            Outgoing* out = NewOutgoing(Header("msg 0 " + std::to_string(i + 1)), Pattern(4096, 1));
            int sent = 0;
            ASSERT_EQ(SendMessage(conn, 0, &out->msg, 1, &mode, out, &sent), 0);
        }
        server_->Kill();
        ASSERT_TRUE(WaitFor([&] {
            poll();
            return g_seen.SendsDone() == 1 + kInFlight;
        }));
        EXPECT_EQ(g_seen.SendStatus(QX_TX_STATUS_DEVICE) + g_seen.SendStatus(QX_TX_STATUS_CLOSED),
                  kInFlight);
        ASSERT_TRUE(WaitFor([&] {
            poll();
            const std::vector<int> statuses = g_seen.Statuses();
            return statuses.size() >= 2 && statuses.back() == QX_CONN_DOWN;
        }));
        server_ = std::make_unique<Peer>(kPort, 1, kNormal);
        ASSERT_TRUE(WaitFor([&] {
            poll();
            return g_seen.Statuses().back() == QX_CONN_UP;
        }));
        EXPECT_EQ(g_seen.Statuses().front(), QX_CONN_UP);
        EXPECT_TRUE(RoundTrip(conn, 100, poll));
    });
}

// ---- PSNs on the wire ----

class RcPsn : public testing::RdmaContext {};

// A sender whose first PSN is ahead of the one its peer expects is never acknowledged: the send
// fails with an error completion and nothing is received.
TEST_F(RcPsn, AWrongPsnExchangeFailsWithAnErrorCompletion) {
    StartContext();
    qx_rdma_dev_t* dev = testing::StubDev(&ctx_->devs[0]);
    ibv_cq* send_cq = qx_verbs()->create_cq(dev->context, 16, nullptr, nullptr, 0);
    ibv_cq* recv_cq = qx_verbs()->create_cq(dev->context, 16, nullptr, nullptr, 0);
    ASSERT_NE(send_cq, nullptr);
    ASSERT_NE(recv_cq, nullptr);
    {
        testing::TestQp sender(dev, send_cq, send_cq);
        testing::TestQp receiver(dev, recv_cq, recv_cq);
        ASSERT_EQ(sender.Connect(receiver, 0x1234, 0), 0);
        ASSERT_EQ(receiver.Connect(sender, 0, 0), 0);  // expects PSN 0
        ASSERT_EQ(receiver.PostRecv(7, ibv_sge{0, 0, 0}), 0);
        ASSERT_EQ(sender.Send(1, {}), 0);
        const std::vector<ibv_wc> done = testing::WaitCompletions(send_cq, 1);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].wr_id, 1u);
        EXPECT_NE(done[0].status, IBV_WC_SUCCESS);
        ibv_wc wc;
        EXPECT_EQ(qx_verbs()->poll_cq(recv_cq, 1, &wc), 0);
    }
    qx_verbs()->destroy_cq(send_cq);
    qx_verbs()->destroy_cq(recv_cq);
}

}  // namespace
}  // namespace zumet::vorn::network
