// The RDMA RC transport between two processes of this test program on the software fabric: the
// client on device rv0 (198.18.0.1), the server on rv1 (198.18.0.2), the negotiation on the TCP
// control connection over the sandbox's veth pair, the data on soft QPs. The peer is this program
// run again (fork and exec before the parent's QxInit) as RcPeer.DISABLED_Run, told its role,
// port, workers and channel priority through the environment; it opens the parent's fabric
// (VORN_RC_PEER_LOG set: the peer logs to standard output, for debugging).
// Also the golden bytes of the negotiation record and the immediate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/api_lock.h"
#include "network/transport/control_msg.h"
#include "network/transport/rdma/rc_transport.h"
#include "network/transport/tcp/posix_net_lookup.h"
#include "rdma_test_support.h"

extern char** environ;

namespace zumet::vorn::network {
namespace {

using testing::kBaseMask;
using testing::kFabricVar;
using testing::ScopedVerbs;
using testing::SoftFabricDir;
using testing::SoftOps;
using testing::WaitFor;

constexpr char kRoleVar[] = "VORN_RC_PEER_ROLE";
constexpr char kPortVar[] = "VORN_RC_PEER_PORT";
constexpr char kWorkersVar[] = "VORN_RC_PEER_WORKERS";
constexpr char kPriorityVar[] = "VORN_RC_PEER_PRIORITY";
constexpr uint8_t kClientIp[4] = {198, 18, 0, 1};
constexpr uint8_t kServerIp[4] = {198, 18, 0, 2};
constexpr uint32_t kHeaderLen = 44;  // the own protocol's header
constexpr uint32_t kRxWrs = 1024;    // receive WRs carved per process: one channel needs 768
constexpr uint32_t kSlots = 512;     // outgoing messages in flight per process
constexpr size_t kSlotData = QX_DEFAULT_RAW_LEN;
constexpr size_t kSlotBytes = QX_DEFAULT_META_BLOCK + kSlotData;
constexpr uint16_t kWriteImmWorkerTag = 0xFFFF;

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

bool VethPresent() {
    char name[QX_POSIX_IF_NAME_LEN];
    uint32_t client = 0;
    uint32_t server = 0;
    std::memcpy(&client, kClientIp, 4);
    std::memcpy(&server, kServerIp, 4);
    return PosixPortLinkCheck(client, name) && PosixPortLinkCheck(server, name);
}

EntityAddrT Address(const uint8_t (&ip)[4], uint16_t port) {
    EntityAddrT addr{};
    std::memcpy(addr.addr, ip, 4);
    addr.port = htons(port);
    return addr;
}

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
    size_t Free() {
        std::lock_guard<std::mutex> guard(mutex_);
        return free_.size();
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
    std::memcpy(slot + QX_DEFAULT_META_BLOCK, data.data(), data.size());
    auto* out = new Outgoing{slot, {}, {}};
    out->iov[0] = iovec{slot, header.size()};
    out->iov[1] = iovec{slot + QX_DEFAULT_META_BLOCK, data.size()};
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

struct Message {
    unsigned long conn;
    uint16_t worker;
    std::string meta;
    std::string data;
    size_t meta_len;
};

thread_local std::vector<Message>* t_inbox = nullptr;

void OnReceive(unsigned long conn, unsigned short worker, unsigned char, BufVectorT* msgs, int num,
               void*) {
    for (int i = 0; i < num; ++i) {
        const iovec* iov = msgs[i].iov;
        Message message{
            conn, worker, std::string(static_cast<char*>(iov[0].iov_base), iov[0].iov_len),
            msgs[i].count > 1 ? std::string(static_cast<char*>(iov[1].iov_base), iov[1].iov_len)
                              : std::string(),
            iov[0].iov_len};
        ReturnMem(&msgs[i]);
        if (t_inbox != nullptr) {
            t_inbox->push_back(std::move(message));
        }
    }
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
// memory (receive WRs and the outgoing slots) and `workers` threads.
class RcProcess {
  public:
    RcProcess(uint16_t workers, const uint8_t (&ip)[4], uint16_t service, uint8_t priority)
        : verbs_(SoftOps()), workers_(workers), service_(service), priority_(priority) {
        InitOptions options{};
        options.worker_num = workers;
        // A context needs a normal-priority domain: a high-priority one goes first, so that it
        // takes the receive WRs carved below (domains are served in order).
        options.domain_num = priority == QX_CHANNEL_PRIORITY_NORMAL ? 1 : 2;
        options.domains[0] = DomainAttr{priority, 0, static_cast<uint8_t>(service), 128};
        options.domains[1] =
            DomainAttr{QX_CHANNEL_PRIORITY_NORMAL, 0, static_cast<uint8_t>(service), 128};
        options.transport = QX_TRANSPORT_RDMA_RC;
        options.ip_addr_num = 1;
        std::memcpy(options.ip_addr[0], ip, 4);
        ok_ = QxInit(&options, kBaseMask) == 0;
        if (!ok_) {
            return;
        }
        const size_t meta = size_t{kRxWrs} * QX_DEFAULT_META_BLOCK;
        const size_t raw = size_t{kRxWrs} * QX_DEFAULT_RAW_LEN;
        const size_t send = size_t{kSlots} * kSlotBytes;
        memory_ = static_cast<char*>(std::aligned_alloc(4096, meta + raw + send));
        meta_id_ = RegisterMem(memory_, meta, QX_MR_META_RX | QX_MR_META_TX);
        raw_id_ = RegisterMem(memory_ + meta, raw, QX_MR_RAW_RX | QX_MR_REMOTE_READ);
        send_id_ = RegisterMem(memory_ + meta + raw, send, QX_MR_META_TX);
        g_slots.Init(memory_ + meta + raw);
        ok_ = meta_id_ >= 0 && raw_id_ >= 0 && send_id_ >= 0 &&
              RegisterSendCallback(0, &OnSent) == 0 &&
              RegisterReceiveCallback(0, 0xFFFF, &OnReceive) == 0;
        pool_mark_ = SharedPool();
    }
    ~RcProcess() {
        Stop();
        if (ok_) {
            UnRegisterMem(send_id_);
            UnRegisterMem(raw_id_);
            UnRegisterMem(meta_id_);
        }
        QxExit();
        std::free(memory_);
    }
    bool ok() const { return ok_; }
    uint8_t priority() const { return priority_; }
    uint32_t pool_mark() const { return pool_mark_; }
    static uint32_t SharedPool() { return qx_wr_pool_count(get_qx_ctx()->wr_pools[0]); }

    // Runs body(worker id, poll) on every worker thread after QxWorkerInit; they poll until Stop.
    void Run(std::function<void(uint16_t, const std::function<void()>&)> body) {
        for (uint16_t w = 0; w < workers_; ++w) {
            threads_.emplace_back([this, w, body] {
                std::vector<Message> inbox;
                t_inbox = &inbox;
                WorkerInitOptions options{service_};
                if (QxWorkerInit(w, &options) != 0) {
                    ADD_FAILURE() << "worker " << w << " did not start";
                    return;
                }
                const std::function<void()> poll = [this, w] {
                    PollCompletion(w, static_cast<uint8_t>(service_), priority_, 64);
                };
                ++started_;
                body(w, poll);
                while (!stop_.load()) {
                    poll();
                }
                QxWorkerExit(w);
                t_inbox = nullptr;
            });
        }
        WaitFor([&] { return started_.load() == workers_; });
    }
    void Stop() {
        stop_.store(true);
        for (std::thread& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }

  private:
    ScopedVerbs verbs_;
    uint16_t workers_;
    uint16_t service_;
    uint8_t priority_;
    bool ok_ = false;
    char* memory_ = nullptr;
    int meta_id_ = -1;
    int raw_id_ = -1;
    int send_id_ = -1;
    uint32_t pool_mark_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> started_{0};
    std::vector<std::thread> threads_;
};

// The peer process: started by the constructor (before the caller's QxInit), killed and reaped by
// Kill or the destructor.
class Peer {
  public:
    Peer(const std::string& role, uint16_t port, uint16_t workers, uint8_t priority) {
        const std::vector<std::string> vars = {
            std::string(kRoleVar) + "=" + role,
            std::string(kPortVar) + "=" + std::to_string(port),
            std::string(kWorkersVar) + "=" + std::to_string(workers),
            std::string(kPriorityVar) + "=" + std::to_string(priority),
            std::string(kFabricVar) + "=" + SoftFabricDir(),
        };
        std::vector<std::string> env_text = vars;
        for (char** var = environ; *var != nullptr; ++var) {
            env_text.emplace_back(*var);
        }
        std::vector<char*> env;
        for (std::string& text : env_text) {
            env.push_back(text.data());
        }
        env.push_back(nullptr);
        char exe[] = "/proc/self/exe";
        char filter[] = "--gtest_filter=RcPeer.DISABLED_Run";
        char disabled[] = "--gtest_also_run_disabled_tests";
        char* argv[] = {exe, filter, disabled, nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            if (std::getenv("VORN_RC_PEER_LOG") == nullptr) {
                const int quiet = open("/dev/null", O_WRONLY);
                dup2(quiet, STDOUT_FILENO);
            }
            execve(exe, argv, env.data());
            _exit(127);
        }
    }
    ~Peer() { Kill(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

// The connected RC channel of `conn` (the API lock held while looking); NULL when none is.
qx_rdma_rc_channel_t* ChannelOf(unsigned long conn) {
    qx_rpc_lock_writer();
    qx_ep_t* ep = qx_ep_lookup(get_qx_ctx(), conn);
    qx_channel_t* channel = ep != nullptr ? ep->channel_head : nullptr;
    while (channel != nullptr && qx_channel_state(channel) != QX_CHANNEL_STATE_CONNECTED) {
        channel = channel->next;
    }
    qx_rpc_unlock_writer();
    return channel != nullptr ? qx_rc_channel(channel) : nullptr;
}

// A server worker's body: every message goes back to the client worker named in its header
// ("<tag> <client worker> <index>"), its header telling which worker received it and how long
// the header was: "echo <client worker> <index> <server worker> <meta len>". A header "write"
// is answered with an RDMA WRITE with immediate of no bytes to the client worker instead.
std::atomic<bool> g_echo_stop{false};

void PostWriteWithImm(unsigned long conn, uint16_t client_worker) {
    qx_rdma_rc_channel_t* channel = ChannelOf(conn);
    ASSERT_NE(channel, nullptr);
    ibv_send_wr wr{};
    wr.wr_id = 1;  // not a send record: the send-completion dispatch leaves it alone
    wr.opcode = IBV_WR_RDMA_WRITE_WITH_IMM;
    wr.send_flags = IBV_SEND_SIGNALED;
    wr.imm_data = htonl(qx_rc_make_imm(0, 4, client_worker));
    ibv_send_wr* bad = nullptr;
    ASSERT_EQ(qx_verbs()->post_send(channel->qp, &wr, &bad), 0);
}

void Echo(uint16_t w, const std::function<void()>& poll, uint8_t priority) {
    while (!g_echo_stop.load()) {
        poll();
        std::vector<Message> inbox;
        inbox.swap(*t_inbox);
        for (Message& m : inbox) {
            const std::string text = HeaderText(m.meta);
            char tag[16] = {};
            unsigned client = 0;
            unsigned index = 0;
            std::sscanf(text.c_str(), "%15s %u %u", tag, &client, &index);
            if (std::string(tag) == "write") {
                PostWriteWithImm(m.conn, static_cast<uint16_t>(client));
                continue;
            }
            const std::string header =
                Header("echo " + std::to_string(client) + " " + std::to_string(index) + " " +
                       std::to_string(w) + " " + std::to_string(m.meta_len));
            Outgoing* out = NewOutgoing(header, m.data);
            if (Send(m.conn, w, static_cast<uint16_t>(client), priority, out, poll) != 0) {
                FreeOutgoing(out);
            }
        }
    }
}

TEST(RcPeer, DISABLED_Run) {
    const char* role_text = std::getenv(kRoleVar);
    if (role_text == nullptr) {
        GTEST_SKIP() << "run by the two-process tests only";
    }
    EnableNetLog(std::getenv("VORN_RC_PEER_LOG") != nullptr);
    const uint16_t port = static_cast<uint16_t>(std::atoi(std::getenv(kPortVar)));
    const uint16_t workers = static_cast<uint16_t>(std::atoi(std::getenv(kWorkersVar)));
    const auto priority = static_cast<uint8_t>(std::atoi(std::getenv(kPriorityVar)));
    RcProcess process(workers, kServerIp, QX_SERVICE_SERVER, priority);
    ASSERT_TRUE(process.ok());
    process.Run(
        [priority](uint16_t w, const std::function<void()>& poll) { Echo(w, poll, priority); });
    EntityAddrT addr = Address(kServerIp, port);
    ASSERT_EQ(StartServer(&addr, workers, nullptr, nullptr), 0);
    for (;;) {
        pause();
    }
}

// ---- Two processes ----

struct Shape {
    uint16_t workers;
    uint8_t priority;
};

class RcTwoProcesses : public ::testing::TestWithParam<Shape> {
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

// Messages of 0 B, 4 KiB and 16,896 B (a whole raw buffer) with 44-byte headers from every client
// worker to server worker (w mod workers) and back, byte for byte; each lands on the worker its
// sub-queue names, with meta length 44; a sub-queue beyond the server's workers is refused by
// SendMessage (-1749) but, posted straight, lands on worker 0; a WRITE with immediate from the
// server arrives as a message of no bytes; every buffer comes back.
TEST_P(RcTwoProcesses, MessagesGoBothWaysToTheWorkersTheirSubQueuesName) {
    const Shape shape = GetParam();
    const uint16_t port = static_cast<uint16_t>(47410 + shape.workers + 8 * shape.priority);
    Peer server("echo", port, shape.workers, shape.priority);
    RcProcess client(shape.workers, kClientIp, QX_SERVICE_CLIENT, shape.priority);
    ASSERT_TRUE(client.ok());
    std::atomic<unsigned long> conn{0};
    std::atomic<int> done{0};
    const std::vector<size_t> sizes = {0, 4096, QX_DEFAULT_RAW_LEN};
    const uint8_t priority = shape.priority;
    const uint16_t workers = shape.workers;
    client.Run([&](uint16_t w, const std::function<void()>& poll) {
        if (w == 0) {
            EntityAddrT addr = Address(kServerIp, port);
            ConnOptions options{QX_CONN_SHARED, QX_TRANSPORT_RDMA_RC};
            conn.store(OpenConnection(&addr, &options, &OnStatus, nullptr));
        }
        ASSERT_TRUE(WaitFor([&] { return conn.load() != 0; }));
        const auto expect_echo = [&](const std::string& what, unsigned index,
                                     unsigned server_worker, const std::string& data) {
            ASSERT_TRUE(WaitFor([&] {
                poll();
                return !t_inbox->empty();
            })) << what;
            ASSERT_EQ(t_inbox->size(), 1u) << what;
            const Message& m = t_inbox->front();
            EXPECT_EQ(HeaderText(m.meta), "echo " + std::to_string(w) + " " +
                                              std::to_string(index) + " " +
                                              std::to_string(server_worker) + " 44")
                << what;
            EXPECT_EQ(m.meta_len, kHeaderLen) << what;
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
            ASSERT_TRUE(WaitFor([&] {
                poll();
                return !t_inbox->empty();
            }));
            EXPECT_EQ(t_inbox->front().meta_len, 0u);
            EXPECT_TRUE(t_inbox->front().data.empty());
            t_inbox->clear();
        }
        ++done;
    });
    ASSERT_TRUE(WaitFor([&] { return done.load() == workers; }));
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

INSTANTIATE_TEST_SUITE_P(Shapes, RcTwoProcesses,
                         ::testing::Values(Shape{1, QX_CHANNEL_PRIORITY_NORMAL},
                                           Shape{4, QX_CHANNEL_PRIORITY_NORMAL},
                                           Shape{1, QX_CHANNEL_PRIORITY_HIGH}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             return std::to_string(info.param.workers) + "Workers" +
                                    (info.param.priority == QX_CHANNEL_PRIORITY_HIGH ? "High"
                                                                                     : "Normal");
                         });

}  // namespace
}  // namespace zumet::vorn::network
