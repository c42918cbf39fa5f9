// Rendezvous transfers over the RC and XRC transports: the RTS descriptor's and the ATS's bytes,
// and two processes of this program (the client on rv0, 198.18.0.1; the server, this program run
// again as RndvPeer.DISABLED_Run, on rv1, 198.18.0.2) echoing messages across the threshold,
// with the client's provider calls recorded, RTS records crafted on the client's channel, the
// client's pulled buffers run out, and the server's ATSs held back and sent late.
#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../peer_process.h"
#include "../polling_workers.h"
#include "network/transport/api_lock.h"
#include "network/transport/buf.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/hooks.h"
#include "network/transport/memory_region.h"
#include "network/transport/rdma/rc_transport.h"
#include "network/transport/rdma/rdma_mr.h"
#include "network/transport/rdma/rndv.h"
#include "network/transport/rdma/xrc_transport.h"
#include "network/transport/tcp/posix_net_lookup.h"
#include "rdma_test_support.h"
#include "two_process_support.h"

namespace zumet::vorn::network {
namespace {

using testing::ConnectedChannel;
using testing::ScopedVerbs;
using testing::SendRetrying;
using testing::SoftFabricDir;
using testing::VethPresent;
using testing::WaitFor;

// ---- The wire ----

TEST(RndvWire, TheDescriptorEntriesAndAtsAreLittleEndian) {
    std::array<uint8_t, 80> bytes;
    bytes.fill(0xEE);
    const qx_rndv_desc_t desc{0x1122334455667788ull, 0, 3, 7, 0x00010203, 2};
    ASSERT_EQ(rndv_write_desc(bytes.data(), desc), 32u);
    const qx_rndv_sge_t entries[2] = {{0x0000'7F00'1000'0000ull, 0x8000, 0xAABBCCDD},
                                      {0x0000'7F00'2000'0040ull, 0x0203 - 0x8000 + 0x10000, 7}};
    std::memcpy(&bytes[32], entries, sizeof(entries));
    const uint8_t expected[64] = {
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // orig_wr
        0,    0,    0,    0,    0,    0,    0,    0,     // rts_wr
        3,    0,    0,    0,    7,    0,    0,    0,     // local, remote sub-queue
        0x03, 0x02, 0x01, 0x00, 2,    0,    0,    0,     // length, num_sge
        0x00, 0x00, 0x00, 0x10, 0x00, 0x7F, 0x00, 0x00,  // entry 0: address
        0x00, 0x80, 0x00, 0x00, 0xDD, 0xCC, 0xBB, 0xAA,  //          length, rkey
        0x40, 0x00, 0x00, 0x20, 0x00, 0x7F, 0x00, 0x00,  // entry 1
        0x03, 0x82, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,
    };
    EXPECT_EQ(std::memcmp(bytes.data(), expected, sizeof(expected)), 0);
    EXPECT_EQ(bytes[64], 0xEE);

    bytes.fill(0xEE);
    ASSERT_EQ(rndv_write_ats(bytes.data(), qx_rndv_ats_t{0x1122334455667788ull, 0, 0x00012345}),
              16u);
    const uint8_t ats[16] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                             0,    0,    0,    0,    0x45, 0x23, 0x01, 0x00};
    EXPECT_EQ(std::memcmp(bytes.data(), ats, sizeof(ats)), 0);
    EXPECT_EQ(bytes[16], 0xEE);
    EXPECT_EQ(QX_RNDV_ATS_IMM, qx_rc_make_imm(QX_RNDV_KIND_ATS, 16, 0));
    EXPECT_EQ(QX_RNDV_ATS_IMM, 0x34u);
    // With 16896-byte raw buffers a receiver holds 105 entries below its state, a sender sends
    // at most that.
    EXPECT_LE(qx_rndv_target_bytes(105), QX_DEFAULT_RAW_LEN - sizeof(qx_rndv_state_t));
    EXPECT_GT(qx_rndv_target_bytes(106), QX_DEFAULT_RAW_LEN - sizeof(qx_rndv_state_t));
    EXPECT_EQ(qx_rndv_max_sge(QX_DEFAULT_RAW_LEN), 105u);
}

// ---- Two processes ----

constexpr char kPortVar[] = "VORN_RNDV_PEER_PORT";
constexpr char kTypeVar[] = "VORN_RNDV_PEER_TYPE";
constexpr const uint8_t (&kClientIp)[4] = testing::kPeerClientIp;
constexpr const uint8_t (&kServerIp)[4] = testing::kPeerServerIp;
constexpr uint32_t kHeaderLen = 44;
constexpr uint32_t kSlots = 24;
constexpr size_t kSlotData = (1u << 20) + 4096;
constexpr size_t kSlotBytes = QX_DEFAULT_META_BLOCK + kSlotData;
constexpr uint32_t kRxWrs = 2048;

// The registered memory of a process: receive regions, send slots (readable by the peer: their
// data go by rendezvous) and the buffer-domain pool of `pool_bytes`.
class RndvMemory {
  public:
    explicit RndvMemory(size_t pool_bytes) {
        const size_t meta = size_t{kRxWrs} * QX_DEFAULT_META_BLOCK;
        const size_t raw = size_t{kRxWrs} * QX_DEFAULT_RAW_LEN;
        const size_t send = size_t{kSlots} * kSlotBytes;
        const size_t total = meta + raw + send + pool_bytes;
        memory_ = static_cast<char*>(std::aligned_alloc(4096, (total + 4095) & ~size_t{4095}));
        slots_ = memory_ + meta + raw;
        ok_ = RegisterMem(memory_, meta, QX_MR_META_RX) >= 0 &&
              RegisterMem(memory_ + meta, raw, QX_MR_RAW_RX) >= 0 &&
              RegisterMem(slots_, send, QX_MR_META_TX | QX_MR_REMOTE_READ) >= 0 &&
              RegisterMem(slots_ + send, pool_bytes, QX_MR_BUF_POOL) >= 0;
    }
    ~RndvMemory() { std::free(memory_); }  // unregistered by QxExit
    RndvMemory(const RndvMemory&) = delete;
    RndvMemory& operator=(const RndvMemory&) = delete;

    bool ok() const { return ok_; }
    // A message in the next slot: `header` padded to 44 bytes, then `data` cut into `pieces`
    // iovecs (the last takes the rest).
    BufVectorT* Message(const std::string& header, const std::string& data, int pieces = 1) {
        return MessageIn(NextSlot(), header, data, pieces);
    }
    // The slot the next Message takes, taken.
    uint32_t NextSlot() { return next_.fetch_add(1) % kSlots; }
    // As Message, in slot `i` (whose previous message must have completed): its send record is
    // that of every message of the slot.
    BufVectorT* MessageIn(uint32_t i, const std::string& header, const std::string& data,
                          int pieces = 1) {
        char* slot = slots_ + size_t{i} * kSlotBytes;
        std::memset(slot, 0, kHeaderLen);
        std::memcpy(slot, header.data(), header.size() < kHeaderLen ? header.size() : kHeaderLen);
        char* data_at = slot + QX_DEFAULT_META_BLOCK;
        std::memcpy(data_at, data.data(), data.size());
        Outgoing& out = outgoing_[i];
        out.iov.assign(1, iovec{slot, kHeaderLen});
        const size_t piece = pieces > 0 ? data.size() / static_cast<size_t>(pieces) : 0;
        for (int p = 0; p < pieces && !data.empty(); ++p) {
            const size_t len =
                p + 1 == pieces ? data.size() - piece * static_cast<size_t>(p) : piece;
            out.iov.push_back(iovec{data_at + piece * static_cast<size_t>(p), len});
        }
        out.msg = BufVectorT{out.iov.data(), static_cast<int32_t>(out.iov.size())};
        return &out.msg;
    }

  private:
    struct Outgoing {
        std::vector<iovec> iov;
        BufVectorT msg;
    };
    char* memory_ = nullptr;
    char* slots_ = nullptr;
    bool ok_ = false;
    std::atomic<uint32_t> next_{0};
    Outgoing outgoing_[kSlots];
};

std::atomic<int> g_sends_ok{0};
std::atomic<int> g_sends_failed{0};
// The statuses the send callback got for messages sent with a user context, in order.
std::mutex g_tagged_mutex;
std::vector<std::pair<const void*, unsigned>> g_tagged;

void OnSent(unsigned long, void* user_ctx, unsigned int status) {
    (status == 0 ? g_sends_ok : g_sends_failed).fetch_add(1);
    if (user_ctx != nullptr) {
        std::lock_guard<std::mutex> guard(g_tagged_mutex);
        g_tagged.emplace_back(user_ctx, status);
    }
}

// The statuses of the messages sent with `user_ctx`.
std::vector<unsigned> StatusesOf(const void* user_ctx) {
    std::lock_guard<std::mutex> guard(g_tagged_mutex);
    std::vector<unsigned> statuses;
    for (const auto& [tag, status] : g_tagged) {
        if (tag == user_ctx) {
            statuses.push_back(status);
        }
    }
    return statuses;
}

// While set, the receive callback keeps the messages (the application holds their buffers);
// the worker gives them back with ReturnHeld.
std::atomic<bool> g_hold{false};
// What workers other than 0 received (worker 0's messages go to its inbox).
std::mutex g_elsewhere_mutex;
std::vector<testing::Message> g_elsewhere;
thread_local std::vector<std::pair<std::vector<iovec>, testing::Message>> t_held;

void OnReceive(unsigned long conn, unsigned short worker, unsigned char, BufVectorT* msgs, int num,
               void*) {
    for (int i = 0; i < num; ++i) {
        if (worker != 0) {
            std::vector<testing::Message>* inbox = testing::t_inbox;
            std::vector<testing::Message> copies;
            testing::t_inbox = &copies;
            testing::CopyToInbox(conn, worker, &msgs[i], 1);
            testing::t_inbox = inbox;
            std::lock_guard<std::mutex> guard(g_elsewhere_mutex);
            g_elsewhere.insert(g_elsewhere.end(), copies.begin(), copies.end());
            continue;
        }
        if (!g_hold.load()) {
            testing::CopyToInbox(conn, worker, &msgs[i], 1);
            continue;
        }
        const iovec* iov = msgs[i].iov;
        testing::Message copy{
            conn, worker, std::string(static_cast<char*>(iov[0].iov_base), iov[0].iov_len),
            msgs[i].count > 1 ? std::string(static_cast<char*>(iov[1].iov_base), iov[1].iov_len)
                              : std::string()};
        t_held.emplace_back(std::vector<iovec>(iov, iov + msgs[i].count), std::move(copy));
    }
}

// Gives the held messages back and moves their copies to the inbox.
void ReturnHeld() {
    for (auto& [iovs, copy] : t_held) {
        BufVectorT msg{iovs.data(), static_cast<int32_t>(iovs.size())};
        ReturnMem(&msg);
        testing::t_inbox->push_back(std::move(copy));
    }
    t_held.clear();
}

// A process: the context over `mask`'s transport, its memory and polling threads.
using RndvProcess = testing::TransportProcess<RndvMemory, &OnSent, &OnReceive>;

// The fabric's verbs table with `kPostSend` in place of the provider's post_send.
template <int (*kPostSend)(ibv_qp*, ibv_send_wr*, ibv_send_wr**)>
const VerbsOps* SoftOpsPostingWith() {
    static const VerbsOps ops = [] {
        VerbsOps copy = *testing::SoftOps();
        copy.post_send = kPostSend;
        return copy;
    }();
    return &ops;
}

// ---- The server's late ATSs ----

// While set, the server's ATSs do not go out: the transport takes each as posted (its completion
// comes only with the channel's close), and its payload is kept, to be sent later on whatever QP
// the channel then has, as a receiver that answers late would.
struct HeldAts {
    qx_channel_t* channel;
    qx_rndv_ats_t payload;
    uint32_t imm_data;     // network order, as posted
    uint32_t remote_srqn;  // XRC
};
std::atomic<bool> g_hold_ats{false};
std::mutex g_held_mutex;
std::vector<HeldAts> g_held_ats;

int HoldingPostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad) {
    const bool ats = wr->next == nullptr && wr->opcode == IBV_WR_SEND_WITH_IMM &&
                     (ntohl(wr->imm_data) & 0xF) == QX_RNDV_KIND_ATS && wr->num_sge == 1 &&
                     wr->sg_list[0].length == sizeof(qx_rndv_ats_t);
    if (!ats || !g_hold_ats.load()) {
        return testing::SoftOps()->post_send(qp, wr, bad);
    }
    HeldAts held{reinterpret_cast<const qx_tx_wr_t*>(wr->wr_id)->channel,
                 {},
                 wr->imm_data,
                 wr->qp_type.xrc.remote_srqn};
    std::memcpy(&held.payload, reinterpret_cast<const void*>(wr->sg_list[0].addr),
                sizeof(held.payload));
    std::lock_guard<std::mutex> guard(g_held_mutex);
    g_held_ats.push_back(held);
    return 0;
}

// Sends the `k`-th held ATS on its channel's QP now, unsignalled and with an id the completion
// dispatcher passes over: the provider's result, or -1 when there is no such ATS.
int SendHeldAts(RndvProcess& process, size_t k) {
    HeldAts held{};
    {
        std::lock_guard<std::mutex> guard(g_held_mutex);
        if (k >= g_held_ats.size()) {
            return -1;
        }
        held = g_held_ats[k];
    }
    qx_channel_t* channel = held.channel;
    ibv_qp* qp = channel->kind == QX_CHANNEL_RC ? qx_rc_channel(channel)->qp
                                                : qx_xrc_channel(channel)->send_qp;
    BufVectorT* copy = process.memory().Message(
        std::string(reinterpret_cast<const char*>(&held.payload), sizeof(held.payload)), "", 0);
    const auto addr = reinterpret_cast<uint64_t>(copy->iov[0].iov_base);
    ibv_sge sge{addr, sizeof(held.payload),
                get_mr_key_by_range(get_qx_ctx(), addr, sizeof(held.payload), channel->dev->index,
                                    channel->transport->type, 0)};
    ibv_send_wr wr{};
    wr.wr_id = 1;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = IBV_WR_SEND_WITH_IMM;
    wr.imm_data = held.imm_data;
    wr.qp_type.xrc.remote_srqn = held.remote_srqn;
    ibv_send_wr* bad = nullptr;
    return testing::SoftOps()->post_send(qp, &wr, &bad);
}

// The server's answer to a message that is not echoed, or "" for one that is: "hold" (its ATSs
// are held from now on) -> "holding"; "keep <i>" (taken, data and all, and not echoed) -> "kept
// <i>"; "release <k>" (the k-th held ATS is sent) -> "released <k> <provider result>".
std::string Answer(RndvProcess& process, const std::string& header) {
    unsigned n = 0;
    if (header == "hold") {
        g_hold_ats.store(true);
        return "holding";
    }
    if (std::sscanf(header.c_str(), "keep %u", &n) == 1) {
        return "kept " + std::to_string(n);
    }
    if (std::sscanf(header.c_str(), "release %u", &n) == 1) {
        return "released " + std::to_string(n) + " " + std::to_string(SendHeldAts(process, n));
    }
    return "";
}

// A server worker: every message "msg <index> [<pieces> [<worker>]]" comes back to the client's
// worker (0 when not said) with "echo " before its header and the same data, in that many iovecs
// (one when not said); the messages Answer knows get its answer (meta only) instead.
void Echo(RndvProcess& process, const std::function<void()>& poll) {
    for (;;) {
        poll();
        std::vector<testing::Message> inbox;
        inbox.swap(*testing::t_inbox);
        for (const testing::Message& m : inbox) {
            const std::string header(m.meta.c_str());
            if (const std::string answer = Answer(process, header); !answer.empty()) {
                SendRetrying(m.conn, 0, 0, process.memory().Message(answer, "", 0), poll);
                continue;
            }
            int pieces = 1;
            unsigned worker = 0;
            std::sscanf(header.c_str(), "msg %*u %d %u", &pieces, &worker);
            SendRetrying(m.conn, 0, static_cast<uint16_t>(worker),
                         process.memory().Message("echo " + header, m.data, pieces), poll);
        }
    }
}

TEST(RndvPeer, DISABLED_Run) {
    const char* port_text = std::getenv(kPortVar);
    if (port_text == nullptr) {
        GTEST_SKIP() << "run by the two-process tests only";
    }
    const auto port = static_cast<uint16_t>(std::atoi(port_text));
    const auto mask = static_cast<uint8_t>(std::atoi(std::getenv(kTypeVar)));
    ASSERT_EQ(qx_xrc_set_domain_dir((SoftFabricDir() + "/rndv_server").c_str()), 0);
    RndvProcess process(mask, 1, kServerIp, testing::kServer,
                        SoftOpsPostingWith<&HoldingPostSend>(), size_t{32u << 20});
    ASSERT_TRUE(process.ok());
    process.Run([&](uint16_t, const std::function<void()>& poll) { Echo(process, poll); });
    EntityAddrT addr = testing::PeerAddress(kServerIp, port);
    ASSERT_EQ(StartServer(&addr, 1, nullptr, nullptr), 0);
    for (;;) {
        pause();
    }
}

// The receive bookkeeping RTS records of `channel` come from on worker 0.
qx_rx_info_t* PoolOf(qx_channel_t* channel) {
    if (channel->kind == QX_CHANNEL_RC) {
        return qx_rc_channel(channel)->rx;
    }
    auto* record = static_cast<qx_xrc_worker_t*>(
        get_qx_ctx()->workers[0].transport_priv[QX_TRANSPORT_TYPE_XRC]);
    return &record->srqs[channel->dev->index * QX_XRC_DOMAINS + channel->domain]->rx;
}

// ---- The client's provider calls ----

// What the client posted on a send queue: per chain, the flags and ids of its RDMA READs; per
// RTS, the number of scatter entries it carries (its third piece, 16 bytes an entry).
struct ReadChain {
    std::vector<int> flags;
    std::vector<uint64_t> ids;
};
std::mutex g_chains_mutex;
std::vector<ReadChain> g_chains;
std::vector<uint32_t> g_rts_entries;

// While set, a worker that posted a READ chain stays in the call until the chain's completion is
// marked (by whichever worker polls the channel's send CQ) or half a second passed, as a worker
// taken off its processor right after posting would; the chains marked meantime are counted.
std::atomic<bool> g_linger_after_reads{false};
std::atomic<int> g_marked_while_posting{0};

void LingerUntilMarked(const ibv_send_wr* last_read) {
    const auto* record = reinterpret_cast<const qx_tx_wr_t*>(last_read->wr_id);
    std::atomic_ref<const uint8_t> completions(record->completions);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
        if (completions.load(std::memory_order_acquire) != 0) {
            g_marked_while_posting.fetch_add(1);
            return;
        }
        std::this_thread::yield();
    }
}

int RecordingPostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad) {
    ReadChain chain;
    std::vector<uint32_t> rts_entries;
    const ibv_send_wr* last_read = nullptr;
    for (const ibv_send_wr* w = wr; w != nullptr; w = w->next) {
        if (w->opcode == IBV_WR_RDMA_READ) {
            last_read = w;
            chain.flags.push_back(w->send_flags);
            chain.ids.push_back(w->wr_id);
        } else if (w->opcode == IBV_WR_SEND_WITH_IMM &&
                   (ntohl(w->imm_data) & 0xF) == QX_RNDV_KIND_RTS && w->num_sge == 3) {
            rts_entries.push_back(w->sg_list[2].length / sizeof(qx_rndv_sge_t));
        }
    }
    if (!chain.ids.empty() || !rts_entries.empty()) {
        std::lock_guard<std::mutex> guard(g_chains_mutex);
        if (!chain.ids.empty()) {
            g_chains.push_back(chain);
        }
        g_rts_entries.insert(g_rts_entries.end(), rts_entries.begin(), rts_entries.end());
    }
    const int error = testing::SoftOps()->post_send(qp, wr, bad);
    if (error == 0 && last_read != nullptr && g_linger_after_reads.load()) {
        LingerUntilMarked(last_read);
    }
    return error;
}

// ---- The fixture ----

class RndvTwoProcesses : public ::testing::TestWithParam<uint8_t> {
  protected:
    void SetUp() override {
        if (!VethPresent()) {
            GTEST_SKIP() << "no veth pair 198.18.0.1/198.18.0.2 here (run in the sandbox)";
        }
        ASSERT_NE(testing::SoftOps(), nullptr);
        g_hold.store(false);
        g_linger_after_reads.store(false);
        g_marked_while_posting.store(0);
        {
            std::lock_guard<std::mutex> guard(g_elsewhere_mutex);
            g_elsewhere.clear();
        }
        g_sends_ok.store(0);
        g_sends_failed.store(0);
        {
            std::lock_guard<std::mutex> guard(g_tagged_mutex);
            g_tagged.clear();
        }
        std::lock_guard<std::mutex> guard(g_chains_mutex);
        g_chains.clear();
        g_rts_entries.clear();
    }
    void TearDown() override {
        client_.reset();
        server_.reset();
        qx_xrc_set_domain_dir(nullptr);
    }

    // The server on `port`, then this process as a client of `workers` polling threads with a
    // buffer pool of `pool_bytes`; `steps` run on the client's worker 0 with a connection open.
    void Run(uint16_t port, size_t pool_bytes,
             const std::function<void(unsigned long, const std::function<void()>&)>& steps,
             uint16_t workers = 1) {
        const uint8_t mask = GetParam();
        server_ = std::make_unique<testing::PeerProcess>(
            "RndvPeer.DISABLED_Run",
            std::vector<std::string>{testing::EnvEntry(kPortVar, std::to_string(port)),
                                     testing::EnvEntry(kTypeVar, std::to_string(mask)),
                                     testing::EnvEntry(testing::kFabricVar, SoftFabricDir())});
        ASSERT_EQ(qx_xrc_set_domain_dir((SoftFabricDir() + "/rndv_client").c_str()), 0);
        client_ =
            std::make_unique<RndvProcess>(mask, workers, kClientIp, testing::kClient,
                                          SoftOpsPostingWith<&RecordingPostSend>(), pool_bytes);
        ASSERT_TRUE(client_->ok());
        client_->RunToEnd([&](uint16_t w, const std::function<void()>& poll) {
            if (w != 0) {
                return;
            }
            EntityAddrT addr = testing::PeerAddress(kServerIp, port);
            ConnOptions options{QX_CONN_SHARED, static_cast<uint8_t>(GetParam())};
            const unsigned long conn = OpenConnection(&addr, &options, nullptr, nullptr);
            EXPECT_NE(conn, 0u);
            if (conn != 0) {
                steps(conn, poll);
            }
        });
    }

    RndvMemory& memory() { return client_->memory(); }

    // Sends "msg <index> <pieces>" with `data` in `pieces` iovecs and waits for its echo (in as
    // many): whether it came back whole.
    bool RoundTrip(unsigned long conn, unsigned index, const std::string& data, int pieces,
                   const std::function<void()>& poll) {
        const std::string header = "msg " + std::to_string(index) + " " + std::to_string(pieces);
        if (SendRetrying(conn, 0, 0, memory().Message(header, data, pieces), poll) != 0 ||
            !testing::WaitForInbox(poll)) {
            return false;
        }
        const testing::Message m = testing::t_inbox->front();
        testing::t_inbox->erase(testing::t_inbox->begin());
        return std::string(m.meta.c_str()) == "echo " + header && m.data == data;
    }

    // Waits for a message whose header is `answer` and takes it off the inbox: whether it came.
    static bool WaitForAnswer(const std::string& answer, const std::function<void()>& poll) {
        return WaitFor([&] {
            poll();
            for (auto m = testing::t_inbox->begin(); m != testing::t_inbox->end(); ++m) {
                if (std::string(m->meta.c_str()) == answer) {
                    testing::t_inbox->erase(m);
                    return true;
                }
            }
            return false;
        });
    }

    // Sends the meta-only message `header` and waits for the server's `answer`.
    bool Ask(unsigned long conn, const std::string& header, const std::string& answer,
             const std::function<void()>& poll) {
        return SendRetrying(conn, 0, 0, memory().Message(header, "", 0), poll) == 0 &&
               WaitForAnswer(answer, poll);
    }

    std::unique_ptr<testing::PeerProcess> server_;
    std::unique_ptr<RndvProcess> client_;
};

std::string Pattern(size_t bytes, unsigned seed) {
    std::string data(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) {
        data[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 12)) & 0xFF);
    }
    return data;
}

// Polls until every WR of the pool is free or posted again and the client's books balance.
void ExpectSettled(qx_channel_t* channel, const std::function<void()>& poll) {
    qx_rx_info_t* rx = PoolOf(channel);
    qx_worker_domain_t& wd = get_qx_ctx()->workers[0].domains[channel->domain];
    EXPECT_TRUE(WaitFor([&] {
        poll();
        return rx->queued.load() == 0 && rx->app_hold.load() == 0 &&
               qx_wr_pool_count(rx->pool) + qx_rx_outstanding(rx) == rx->all &&
               wd.received.get() == wd.returned.get();
    })) << "free "
        << qx_wr_pool_count(rx->pool) << " posted " << qx_rx_outstanding(rx) << " all " << rx->all
        << " queued " << rx->queued.load() << " held " << rx->app_hold.load() << " received "
        << wd.received.get() << " returned " << wd.returned.get();
}

// Data of 16896 bytes go in one SEND, 16897 by rendezvous, and so do 1 MiB and messages of 20
// and 105 iovecs; every echo (which comes back the same way) is byte-exact; a READ chain of 20
// signals its 8th, 16th and last request, and only the last carries the record's plain id; the
// counters and the statistics lines tell the run; every receive WR is back once.
TEST_P(RndvTwoProcesses, MessagesAcrossTheThresholdComeBackByteExact) {
    Run(GetParam() == QX_TRANSPORT_RDMA_RC ? 47490 : 47491, 32u << 20,
        [&](unsigned long conn, const std::function<void()>& poll) {
            const struct {
                size_t bytes;
                int pieces;
                bool rendezvous;
            } kCases[] = {
                {0, 0, false},
                {4096, 1, false},
                {QX_RNDV_THRESHOLD, 1, false},
                {QX_RNDV_THRESHOLD + 1, 1, true},
                {1u << 20, 1, true},
                {20 * 1000, 20, true},
                {105 * 200, 105, true},
            };
            unsigned index = 0;
            uint32_t rendezvous = 0;
            for (const auto& c : kCases) {
                SCOPED_TRACE(::testing::Message() << c.bytes << " bytes in " << c.pieces);
                const qx_rndv_stat_t before = rndv_worker_stat(0);
                ASSERT_TRUE(RoundTrip(conn, index, Pattern(c.bytes, index), c.pieces, poll));
                ++index;
                const qx_rndv_stat_t after = rndv_worker_stat(0);
                EXPECT_EQ(after.send_rts - before.send_rts, c.rendezvous ? 1u : 0u);
                EXPECT_EQ(after.recv_rts - before.recv_rts, c.rendezvous ? 1u : 0u);
                rendezvous += c.rendezvous ? 1 : 0;
            }
            // The echoes of 20 and 105 entries came as READ chains of that many requests.
            std::vector<ReadChain> chains;
            {
                std::lock_guard<std::mutex> guard(g_chains_mutex);
                chains = g_chains;
            }
            ASSERT_EQ(chains.size(), rendezvous);
            const ReadChain& twenty = chains[chains.size() - 2];
            ASSERT_EQ(twenty.flags.size(), 20u);
            std::vector<size_t> signalled;
            for (size_t i = 0; i < twenty.flags.size(); ++i) {
                if ((twenty.flags[i] & IBV_SEND_SIGNALED) != 0) {
                    signalled.push_back(i + 1);
                }
                EXPECT_EQ(twenty.ids[i] & 1, i + 1 == twenty.ids.size() ? 0u : 1u) << i;
            }
            EXPECT_EQ(signalled, (std::vector<size_t>{8, 16, 20}));
            EXPECT_EQ(chains.back().flags.size(), 105u);

            // A message of 106 iovecs would need an RTS no receiver takes: refused here.
            int sent = 0;
            Mode mode{1, QX_CHANNEL_PRIORITY_NORMAL, 0};
            EXPECT_EQ(SendMessage(conn, 0, memory().Message("msg x", Pattern(106 * 200, 1), 106), 1,
                                  &mode, nullptr, &sent),
                      QX_E_TOO_MANY_IOV);

            const qx_rndv_stat_t s = rndv_worker_stat(0);
            EXPECT_EQ(s.send_rts, rendezvous);
            EXPECT_EQ(s.comp_rts, rendezvous);
            EXPECT_EQ(s.recv_ats, rendezvous);
            EXPECT_EQ(s.recv_rts, rendezvous);
            EXPECT_EQ(s.send_rdma_read, rendezvous);
            EXPECT_EQ(s.comp_rdma_read, rendezvous);
            EXPECT_EQ(s.send_ats, rendezvous);
            EXPECT_TRUE(WaitFor([&] {
                poll();
                return rndv_worker_stat(0).comp_ats == rendezvous;
            }));
            EXPECT_EQ(rndv_worker_stat(0).recv_rdma_read, 0u);
            char text[8192];
            const int len = QxDumpWorkerStat(text, sizeof(text));
            const std::string dump(text, len > 0 ? static_cast<size_t>(len) : 0);
            const std::string n = std::to_string(rendezvous);
            EXPECT_NE(
                dump.find("send_rts " + n + " send_ats " + n + " send_rdma_read " + n +
                          "\nrecv_rts " + n + " recv_ats " + n + " recv_rdma_read 0\ncomp_rts " +
                          n + " comp_ats " + n + " comp_rdma_read " + n + "\nrdma_read_rtt "),
                std::string::npos)
                << dump;
            EXPECT_NE(dump.find(" send_rtt "), std::string::npos) << dump;
            EXPECT_EQ(g_sends_failed.load(), 0);
            EXPECT_EQ(g_sends_ok.load(), static_cast<int>(index));
            ExpectSettled(ConnectedChannel(conn), poll);
        });
}

// A pulled message returned while its ATS is in flight (in the receive callback) is recycled by
// the ATS completion; one held until the ATS completed is recycled by ReturnMem: either way its
// receive WR is back once and the pulled buffers are all given back.
TEST_P(RndvTwoProcesses, APulledMessageIsRecycledOnceInEitherOrderOfReturnAndAts) {
    Run(GetParam() == QX_TRANSPORT_RDMA_RC ? 47492 : 47493, 32u << 20,
        [&](unsigned long conn, const std::function<void()>& poll) {
            qx_buf_stats_t idle{};
            qx_buf_stats_dump(&idle);
            const std::string data = Pattern(100000, 3);
            ASSERT_TRUE(RoundTrip(conn, 0, data, 1, poll));  // returned in the callback
            ExpectSettled(ConnectedChannel(conn), poll);

            g_hold.store(true);
            const uint32_t ats_before = rndv_worker_stat(0).comp_ats;
            ASSERT_EQ(SendRetrying(conn, 0, 0, memory().Message("msg 1", data), poll), 0);
            ASSERT_TRUE(WaitFor([&] {
                poll();
                return !t_held.empty() && rndv_worker_stat(0).comp_ats == ats_before + 1;
            }));
            g_hold.store(false);
            qx_rx_info_t* rx = PoolOf(ConnectedChannel(conn));
            EXPECT_EQ(rx->app_hold.load(), 1u);
            ReturnHeld();
            ASSERT_EQ(testing::t_inbox->size(), 1u);
            EXPECT_TRUE(testing::t_inbox->front().data == data);
            testing::t_inbox->clear();
            ExpectSettled(ConnectedChannel(conn), poll);
            qx_buf_stats_t after{};
            qx_buf_stats_dump(&after);
            EXPECT_EQ(after.cur_used, idle.cur_used);
        });
}

// With its pulled buffers used up by held messages, the client's next RTS waits on its event
// ring (logged), and completes once a buffer comes back; nothing is lost.
TEST_P(RndvTwoProcesses, AnRtsWithoutABufferWaitsUntilOneComesBack) {
    Run(GetParam() == QX_TRANSPORT_RDMA_RC ? 47494 : 47495, 8u << 20,
        [&](unsigned long conn, const std::function<void()>& poll) {
            testing::LogCapture capture(QX_LOG_INFO);
            g_hold.store(true);
            constexpr unsigned kMessages = 10;  // more than 8 MiB of buffers hold
            std::vector<std::string> sent;
            for (unsigned i = 0; i < kMessages; ++i) {
                sent.push_back(Pattern(1u << 20, 10 + i));
                ASSERT_EQ(
                    SendRetrying(conn, 0, 0,
                                 memory().Message("msg " + std::to_string(i), sent.back()), poll),
                    0);
            }
            const auto logged = [&](const std::string& part) {
                for (const testing::LoggedLine& line : capture.Lines()) {
                    if (line.text.find(part) != std::string::npos) {
                        return true;
                    }
                }
                return false;
            };
            ASSERT_TRUE(WaitFor([&] {
                poll();
                return logged("Failed to get rndv buf") && logged("RTS retry 1,");
            }));
            const size_t held = t_held.size();
            EXPECT_LT(held, kMessages);
            g_hold.store(false);
            ReturnHeld();
            ASSERT_TRUE(WaitFor([&] {
                poll();
                return testing::t_inbox->size() == kMessages;
            }));
            std::vector<bool> seen(kMessages, false);
            for (const testing::Message& m : *testing::t_inbox) {
                unsigned i = kMessages;
                std::sscanf(m.meta.c_str(), "echo msg %u", &i);
                ASSERT_LT(i, kMessages);
                EXPECT_FALSE(seen[i]);
                seen[i] = true;
                EXPECT_TRUE(m.data == sent[i]) << i;
            }
            testing::t_inbox->clear();
            ExpectSettled(ConnectedChannel(conn), poll);
        });
}

// The worker that polls a channel's send CQ may see a READ chain complete before the worker
// that posted it (the RTS's target) is back from posting: the completion still counts, the echo
// arrives and every record comes back. The client's posting worker lingers after each chain
// until its completion is marked; the echoes go to the client's workers 0 and 1 in turn, so that
// the other worker marks some of them meanwhile, whichever of the two polls the send CQ.
TEST_P(RndvTwoProcesses, AReadChainCompletedBeforeItsPosterIsBackStillCounts) {
    Run(
        GetParam() == QX_TRANSPORT_RDMA_RC ? 47486 : 47487, 32u << 20,
        [&](unsigned long conn, const std::function<void()>& poll) {
            g_linger_after_reads.store(true);
            constexpr unsigned kMessages = 6;
            for (unsigned i = 0; i < kMessages; ++i) {
                SCOPED_TRACE(i);
                const unsigned worker = i % 2;
                const std::string data = Pattern(QX_RNDV_THRESHOLD + 1 + i, i);
                const std::string header =
                    "msg " + std::to_string(i) + " 1 " + std::to_string(worker);
                ASSERT_EQ(SendRetrying(conn, 0, 0, memory().Message(header, data, 1), poll), 0);
                testing::Message echo;
                ASSERT_TRUE(WaitFor([&] {
                    poll();
                    if (!testing::t_inbox->empty()) {
                        echo = testing::t_inbox->front();
                        testing::t_inbox->clear();
                        return true;
                    }
                    std::lock_guard<std::mutex> guard(g_elsewhere_mutex);
                    if (!g_elsewhere.empty()) {
                        echo = g_elsewhere.front();
                        g_elsewhere.clear();
                        return true;
                    }
                    return false;
                }));
                EXPECT_EQ(std::string(echo.meta.c_str()), "echo " + header);
                EXPECT_EQ(echo.worker, worker);
                EXPECT_TRUE(echo.data == data);
            }
            g_linger_after_reads.store(false);
            EXPECT_GT(g_marked_while_posting.load(), 0);
            EXPECT_EQ(g_sends_failed.load(), 0);
            ExpectSettled(ConnectedChannel(conn), poll);
        },
        2);
}

// Data that cross a 4 GiB boundary of an on-demand region (registered in 4 GiB pieces, each with
// its own keys) go as two scatter entries, and the peer's READs with the two remote keys bring
// them over whole: the echo is byte-exact.
TEST_P(RndvTwoProcesses, DataAcrossA4GiBRegistrationBoundaryGoAsTwoEntries) {
    Run(GetParam() == QX_TRANSPORT_RDMA_RC ? 47488 : 47489, 32u << 20,
        [&](unsigned long conn, const std::function<void()>& poll) {
            constexpr uint64_t kPiece = 1ull << 32;
            constexpr size_t kReserve = 3 * kPiece;  // address space only
            void* map = mmap(nullptr, kReserve, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            ASSERT_NE(map, MAP_FAILED);
            char* boundary = reinterpret_cast<char*>(
                (reinterpret_cast<uintptr_t>(map) + 2 * kPiece - 1) & ~(kPiece - 1));
            char* start = boundary - (1ull << 30);
            const int id = RegisterMem(start, 2ull << 30, QX_MR_ON_DEMAND | QX_MR_REMOTE_READ);
            ASSERT_GE(id, 0);
            const std::string data = Pattern(100000, 21);
            char* at = boundary - 40000;
            std::memcpy(at, data.data(), data.size());
            iovec iov[2] = {memory().Message("msg 0 1", "", 0)->iov[0], {at, data.size()}};
            BufVectorT msg{iov, 2};
            ASSERT_EQ(SendRetrying(conn, 0, 0, &msg, poll), 0);
            ASSERT_TRUE(testing::WaitForInbox(poll));
            const testing::Message echo = testing::t_inbox->front();
            testing::t_inbox->clear();
            EXPECT_EQ(std::string(echo.meta.c_str()), "echo msg 0 1");
            EXPECT_TRUE(echo.data == data);
            {
                std::lock_guard<std::mutex> guard(g_chains_mutex);
                EXPECT_EQ(g_rts_entries, std::vector<uint32_t>{2});
            }
            ExpectSettled(ConnectedChannel(conn), poll);
            UnRegisterMem(id);
            munmap(map, kReserve);
        });
}

// RTS records crafted on the client's channel, as a peer might send them: what the descriptor
// says decides what is read and written, so a bad one is dropped (its WR back, no READ, no
// ATS); a READ the responder refuses (a bad remote key) gives the record and the pulled buffer
// back without an ATS.
TEST_P(RndvTwoProcesses, ABadRtsIsDroppedAndAFailedReadSendsNoAts) {
    Run(GetParam() == QX_TRANSPORT_RDMA_RC ? 47496 : 47497, 32u << 20,
        [&](unsigned long conn, const std::function<void()>& poll) {
            testing::LogCapture capture(QX_LOG_INFO);
            ASSERT_TRUE(RoundTrip(conn, 0, Pattern(20000, 0), 1, poll));
            qx_ctx_t* ctx = get_qx_ctx();
            qx_worker_t* worker = &ctx->workers[0];
            qx_channel_t* channel = ConnectedChannel(conn);
            ASSERT_NE(channel, nullptr);
            qx_rx_info_t* rx = PoolOf(channel);
            qx_buf_stats_t idle{};
            qx_buf_stats_dump(&idle);
            const auto lines_with = [&](const std::string& part) {
                int count = 0;
                for (const testing::LoggedLine& line : capture.Lines()) {
                    count += line.text.find(part) != std::string::npos ? 1 : 0;
                }
                return count;
            };
            // Feeds one RTS of `entries` (their lengths summing to `length` unless `sum` says
            // otherwise) through the receive path as if it had arrived.
            const auto arrive = [&](uint32_t entries, uint32_t length, uint64_t sum,
                                    uint64_t rts_wr, uint32_t rkey) {
                qx_rx_wr_t* wr = nullptr;
                const uint32_t got = channel->kind == QX_CHANNEL_XRC ? get_xrc_free_wr(rx, 1, &wr)
                                                                     : get_free_wr(rx, 1, &wr);
                ASSERT_EQ(got, 1u);
                auto* desc = static_cast<qx_rndv_desc_t*>(wr->raw);
                *desc = qx_rndv_desc_t{0x1000, rts_wr, 0, 0, length, entries};
                auto* sge = reinterpret_cast<qx_rndv_sge_t*>(desc + 1);
                for (uint32_t i = 0; i < entries; ++i) {
                    const uint64_t share = sum / entries + (i + 1 == entries ? sum % entries : 0);
                    sge[i] = qx_rndv_sge_t{0x7F0000000000ull + i * 0x10000,
                                           static_cast<uint32_t>(share), rkey};
                }
                std::memset(wr->meta, 0, kHeaderLen);
                wr->channel = channel;
                wr->worker = 0;
                wr->meta_len = kHeaderLen;
                wr->data_len = static_cast<uint32_t>(sizeof(*desc) + sizeof(*sge) * entries);
                wr->flags = static_cast<uint8_t>((wr->flags & 0xF0) | QX_RNDV_KIND_RTS);
                // Counted as the receive path counts a message it queues.
                rx->queued.fetch_add(1);
                qx_count_received(&worker->domains[channel->domain],
                                  qx_ep_stat(channel->ep, channel->domain, 0), 1);
                EXPECT_EQ(qx_hook_run(QX_HOOK_PRE_RX, ctx, worker, wr), 0);
            };
            const struct {
                const char* name;
                uint32_t entries;
                uint32_t length;
                uint64_t sum;
                uint64_t rts_wr;
                const char* line;
            } kBad[] = {
                {"106 entries", 106, 106 * 200, 106 * 200, 0, "Sge list too long"},
                {"lengths short of the total", 4, 40000, 39999, 0, "does not match"},
                {"lengths beyond the total", 4, 40000, 40001, 0, "does not match"},
                {"no data", 1, 0, 0, 0, "does not match"},
                {"more than a buffer holds", 2, 0xFFFFFF00u, 0xFFFFFF00u, 0, "exceeds"},
                {"an rts_wr of its own", 2, 40000, 40000, 5, nullptr},
            };
            const qx_rndv_stat_t start = rndv_worker_stat(0);
            uint32_t dropped = 0;
            for (const auto& c : kBad) {
                SCOPED_TRACE(c.name);
                const int lines = c.line != nullptr ? lines_with(c.line) : 0;
                arrive(c.entries, c.length, c.sum, c.rts_wr, 1);
                ++dropped;
                if (c.line != nullptr) {
                    EXPECT_EQ(lines_with(c.line), lines + 1);
                }
                ExpectSettled(channel, poll);
            }
            qx_rndv_stat_t now = rndv_worker_stat(0);
            EXPECT_EQ(now.recv_rts - start.recv_rts, dropped);
            EXPECT_EQ(now.send_rdma_read, start.send_rdma_read);
            EXPECT_EQ(now.send_ats, start.send_ats);

            // A well-formed RTS whose READ the server refuses (its QP then goes to error and the
            // channel resets, which is not looked at here).
            // Waits for the record and the pulled buffer to come back (the failure's log line is
            // rate-limited per call site for the whole process, so it is not waited for).
            arrive(2, 40000, 40000, 0, 0xBAD);
            EXPECT_EQ(rndv_worker_stat(0).send_rdma_read, start.send_rdma_read + 1);
            const qx_worker_domain_t& wd = worker->domains[channel->domain];
            ASSERT_TRUE(WaitFor([&] {
                poll();
                qx_buf_stats_t after{};
                qx_buf_stats_dump(&after);
                return after.cur_used == idle.cur_used && wd.received.get() == wd.returned.get();
            }));
            now = rndv_worker_stat(0);
            EXPECT_EQ(now.send_ats, start.send_ats);
            EXPECT_EQ(now.comp_rdma_read, start.comp_rdma_read);
        });
}

// The QP a fault on the client's side of `channel` names: its only one (RC) or its send QP (XRC).
uint32_t SendQpNumber(qx_channel_t* channel) {
    const ibv_qp* qp = channel->kind == QX_CHANNEL_RC ? qx_rc_channel(channel)->qp
                                                      : qx_xrc_channel(channel)->send_qp;
    return qp != nullptr ? qp->qp_num : 0;
}

// The server pulls a message and holds its ATS back until the client's channel was reset (the
// message fails with the connection) and the channel is connected again, then sends it on the
// new connection: it completes nothing, although the send record it names now carries a later
// message (of the same slot) that waits for its own ATS, which then completes it. No send
// completes twice, and every record and buffer comes back.
TEST_P(RndvTwoProcesses, AnAtsArrivingAfterItsChannelClosedCompletesNothing) {
    Run(GetParam() == QX_TRANSPORT_RDMA_RC ? 47484 : 47485, 32u << 20,
        [&](unsigned long conn, const std::function<void()>& poll) {
            ASSERT_TRUE(RoundTrip(conn, 0, Pattern(20000, 0), 1, poll));
            ExpectSettled(ConnectedChannel(conn), poll);
            qx_buf_stats_t idle{};
            qx_buf_stats_dump(&idle);
            ASSERT_TRUE(Ask(conn, "hold", "holding", poll));

            char tags[2] = {};  // the two messages' user contexts
            void* const first = &tags[0];
            void* const second = &tags[1];
            const uint32_t slot = memory().NextSlot();
            ASSERT_EQ(
                SendRetrying(conn, 0, 0, memory().MessageIn(slot, "keep 1", Pattern(1u << 20, 1)),
                             poll, first),
                0);
            ASSERT_TRUE(WaitForAnswer("kept 1", poll));
            qx_channel_t* channel = ConnectedChannel(conn);
            ASSERT_NE(channel, nullptr);
            ASSERT_EQ(
                testing::Inject("qp_error rv0 " + std::to_string(SendQpNumber(channel)) + " fatal"),
                "ok");
            ASSERT_TRUE(WaitFor([&] {
                poll();
                return !StatusesOf(first).empty() && ConnectedChannel(conn) != nullptr;
            }));
            EXPECT_EQ(StatusesOf(first), std::vector<unsigned>{QX_TX_STATUS_CLOSED});

            ASSERT_EQ(
                SendRetrying(conn, 0, 0, memory().MessageIn(slot, "keep 2", Pattern(1u << 20, 2)),
                             poll, second),
                0);
            ASSERT_TRUE(WaitForAnswer("kept 2", poll));
            const uint32_t ats_before = rndv_worker_stat(0).recv_ats;
            // The stale ATS arrives before the answer that follows it on the same QP; a
            // completion it made would reach its callback within the round trip after.
            ASSERT_TRUE(Ask(conn, "release 0", "released 0 0", poll));
            ASSERT_TRUE(RoundTrip(conn, 1, Pattern(4096, 1), 1, poll));
            EXPECT_EQ(rndv_worker_stat(0).recv_ats, ats_before + 1);
            EXPECT_TRUE(StatusesOf(second).empty());
            EXPECT_EQ(StatusesOf(first).size(), 1u);

            ASSERT_TRUE(Ask(conn, "release 1", "released 1 0", poll));
            EXPECT_TRUE(WaitFor([&] {
                poll();
                return !StatusesOf(second).empty();
            }));
            EXPECT_EQ(StatusesOf(second), std::vector<unsigned>{QX_TX_STATUS_OK});
            EXPECT_EQ(StatusesOf(first).size(), 1u);
            ExpectSettled(ConnectedChannel(conn), poll);
            qx_buf_stats_t after{};
            qx_buf_stats_dump(&after);
            EXPECT_EQ(after.cur_used, idle.cur_used);
        });
}

INSTANTIATE_TEST_SUITE_P(Transports, RndvTwoProcesses,
                         ::testing::Values(uint8_t{QX_TRANSPORT_RDMA_RC},
                                           uint8_t{QX_TRANSPORT_RDMA_XRC}),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                             return std::string(info.param == QX_TRANSPORT_RDMA_RC ? "Rc" : "Xrc");
                         });

}  // namespace
}  // namespace zumet::vorn::network
