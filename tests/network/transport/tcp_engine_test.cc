// The TCP channel engine over socketpairs: a running context with the POSIX TCP transport, worker
// 0 (client domain) and worker 1 (server domain), endpoints made as the control path makes them,
// and channels whose sockets are one end of a socketpair each; the test writes frames into the
// other end (or reads what the engine wrote there) and drives the receive state machine, the
// flush passes and the delivery directly, on the test thread.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/api_lock.h"
#include "network/transport/buf.h"
#include "network/transport/clock_source.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/load_balancer.h"
#include "network/transport/tcp/posix_tcp_transport.h"
#include "network/transport/tcp/tcp_engine.h"
#include "network/transport/tcp/tcp_registry.h"
#include "network/transport/tcp/tcp_socket_transport.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::kBaseMask;
using testing::kClient;
using testing::kServer;
using testing::LogCapture;
using testing::Options;
using testing::WaitFor;

// Worker and domain numbers follow the order of the list given to Options in SetUp, client first
// and server second, so worker 0 belongs with domain 0 and worker 1 with domain 1.
constexpr uint16_t kClientWorker = 0;
constexpr uint16_t kServerWorker = 1;
constexpr uint8_t kClientDomain = 0;
constexpr uint8_t kServerDomain = 1;
// Room of 8 MiB beyond the receive blocks, from which buffers for larger messages can be taken.
constexpr uint64_t kPoolBytes = 8u << 20;

// One receive callback's batch. The texts are copies that outlive the buffers, while the vectors
// keep the original addresses so that ReturnAll can hand those buffers back later.
struct Delivered {
    unsigned long conn;
    std::vector<std::string> meta;
    std::vector<std::string> data;
    std::vector<int> counts;
    std::vector<std::array<iovec, 2>> iovs;
};
std::vector<Delivered> g_delivered;
std::vector<unsigned> g_statuses;

void OnReceive(unsigned long conn, unsigned short, unsigned char, BufVectorT* msgs, int num,
               void*) {
    Delivered batch{conn, {}, {}, {}, {}};
    for (int i = 0; i < num; ++i) {
        const iovec* iov = msgs[i].iov;
        batch.meta.emplace_back(static_cast<char*>(iov[0].iov_base), iov[0].iov_len);
        // A message without data comes with a single vector, so the second one must not be read;
        // an empty string and an empty vector stand in to keep the lists of a batch the same
        // length.
        batch.data.emplace_back(
            msgs[i].count > 1 ? std::string(static_cast<char*>(iov[1].iov_base), iov[1].iov_len)
                              : std::string());
        batch.counts.push_back(msgs[i].count);
        batch.iovs.push_back({iov[0], msgs[i].count > 1 ? iov[1] : iovec{}});
    }
    g_delivered.push_back(std::move(batch));
}

void OnSent(unsigned long, void*, unsigned int status) {
    g_statuses.push_back(status);
}

// Every message delivered so far, flattened.
std::vector<std::string> AllData() {
    std::vector<std::string> out;
    for (const Delivered& batch : g_delivered) {
        out.insert(out.end(), batch.data.begin(), batch.data.end());
    }
    return out;
}

std::string Frame(const std::string& meta, const std::string& data, uint16_t control_port = 0,
                  uint8_t sender = 0) {
    // The two lengths are taken from the texts, so a frame from here is well formed; tests of bad
    // frames alter its bytes afterwards. With the default arguments it also equals what the engine
    // sends from worker 0 with control port 0 and sub queue 0.
    const qx_tcp_msg_hdr_t hdr{sender,
                               0,
                               1,
                               0,
                               control_port,
                               static_cast<uint16_t>(meta.size()),
                               static_cast<uint32_t>(data.size()),
                               QX_TCP_MAGIC};
    uint8_t wire[QX_TCP_HDR_LEN];
    qx_tcp_hdr_encode(hdr, wire);
    return std::string(reinterpret_cast<char*>(wire), QX_TCP_HDR_LEN) + meta + data;
}

std::string Pattern(size_t n, char seed) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // The factor 7 alone repeats every 256 bytes; adding the number of the 256-byte block
        // makes the next block differ. Byte 0 is the seed and byte 256 is the seed plus 1, so a
        // piece landing a block too early or late is noticed.
        text[i] = static_cast<char>(seed + i * 7 + (i >> 8));
    }
    return text;
}

// An outgoing message: a meta block (header in front, the send record in its last 128 bytes) and
// its data.
struct Outgoing {
    // The engine keeps pointers into this object until the send completes, so it must live that
    // long. The vectors also point at its own members, so it must not be moved or copied; lists of
    // messages therefore hold it through unique_ptr.
    explicit Outgoing(std::string header_text, std::string data_text)
        : header(std::move(header_text)), data(std::move(data_text)) {
        std::memcpy(meta.data(), header.data(), header.size());
        iov[0] = iovec{meta.data(), header.size()};
        iov[1] = iovec{data.data(), data.size()};
        msg = BufVectorT{iov, data.empty() ? 1 : 2};
    }
    // The send record shares the block with the header text, so a header must stay shorter than
    // the block less these 128 bytes or it would run into the record.
    qx_tx_wr_t* wr() {
        return reinterpret_cast<qx_tx_wr_t*>(meta.data() + QX_DEFAULT_META_BLOCK - 128);
    }
    alignas(64) std::array<char, QX_DEFAULT_META_BLOCK> meta{};
    std::string header;
    std::string data;
    iovec iov[2];
    BufVectorT msg;
};

class TcpEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        g_delivered.clear();
        g_statuses.clear();
        InitOptions options = Options(2, {kClient, kServer});
        ASSERT_EQ(QxInit(&options, kBaseMask), 0);
        ctx_ = get_qx_ctx();
        // The registered memory has to cover the receive blocks of every domain, each a meta block
        // plus the default raw length, with the extra pool added on top. The count is known only
        // once QxInit has built the context.
        uint64_t total = 0;
        for (uint32_t d = 0; d < ctx_->domain_num; ++d) {
            total += qx_wr_total_num(ctx_, d);
        }
        bytes_ = total * (QX_DEFAULT_META_BLOCK + QX_DEFAULT_RAW_LEN) + kPoolBytes;
        memory_ = std::aligned_alloc(4096, bytes_);
        ASSERT_EQ(RegisterMems(memory_, bytes_), 0);
        ASSERT_EQ(RegisterSendCallback(0, &OnSent), 0);
        ASSERT_EQ(RegisterReceiveCallback(0, 0xFFFF, &OnReceive), 0);
        // Each worker is started with the service its domain was configured for, after memory and
        // callbacks are registered, so a worker can use both from its first pass.
        WorkerInitOptions client{QX_SERVICE_CLIENT};
        WorkerInitOptions server{QX_SERVICE_SERVER};
        ASSERT_EQ(QxWorkerInit(kClientWorker, &client), 0);
        ASSERT_EQ(QxWorkerInit(kServerWorker, &server), 0);
    }

    // The order matters: delivered buffers go back while their memory is still registered, the
    // workers stop before the memory is unregistered, and the block itself is freed last. A null
    // context means SetUp failed early, and then there are no workers to stop.
    void TearDown() override {
        ReturnAll();
        for (int fd : peers_) {
            close(fd);
        }
        if (ctx_ != nullptr) {
            QxWorkerExit(kClientWorker);
            QxWorkerExit(kServerWorker);
            UnRegisterMems(0);
        }
        QxExit();
        // These endpoints were kept out of the context's lists, or taken out again by their test,
        // so the fixture frees them itself, after QxExit has ended whatever could still refer to
        // them.
        for (qx_ep_t* ep : eps_) {
            qx_ep_free(ep);
        }
        std::free(memory_);
    }

    // An endpoint of `side`, connected, outside the context's lists.
    qx_ep_t* Endpoint(uint16_t side) {
        // Allocation is done under the writer lock, as are the changes to the endpoint array
        // further down, because the context's own threads are already running.
        qx_rpc_lock_writer();
        qx_ep_t* ep = qx_ep_alloc(ctx_, side);
        qx_rpc_unlock_writer();
        ep->transport_type = QX_TRANSPORT_TYPE_POSIX_TCP;
        ep->state.store(QX_EP_STATE_CONNECTED, std::memory_order_release);
        eps_.push_back(ep);
        return ep;
    }

    // A connected channel of `worker` in `domain` over one end of a new socketpair; the other end
    // is returned through `peer`.
    qx_tcp_channel_t* Channel(uint16_t worker, uint8_t domain, qx_ep_t* ep, int* peer) {
        int fds[2];
        // Both ends are non-blocking. The engine's reads and writes then stop with would-block
        // instead of hanging the test thread, and Drain can read until nothing is left.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        auto* channel = new qx_tcp_channel_t{};
        channel->kind = QX_CHANNEL_POSIX_TCP;
        channel->domain = domain;
        channel->main = 1;
        channel->transport = ctx_->transports[QX_TRANSPORT_TYPE_POSIX_TCP];
        channel->ops = get_posix_tcp_sock_ops();
        channel->worker = &ctx_->workers[worker];
        channel->local_worker = worker;
        channel->remote_worker = 0;
        channel->ep = ep;
        channel->fd = fds[0];
        // Without an epoll instance no thread is told that the socket became readable, so bytes
        // are taken in when a test calls qx_tcp_on_readable. The flags on the next line mark the
        // channel as already connected for data.
        channel->epfd = -1;
        channel->tcp_flags = QX_TCP_DATA | QX_TCP_CONNECTED;
        channel->state.store(QX_CHANNEL_STATE_CONNECTED);
        Wrk(worker)->tcp_flow.fetch_add(1);
        // The registry is how the engine finds the channels of a worker, as the stopping-worker
        // test relies on. Closing and freeing a channel is left to the engine; the fixture closes
        // only the peer end.
        qx_tcp_registry_add(channel);
        peers_.push_back(fds[1]);
        *peer = fds[1];
        return channel;
    }

    TcpWrkPriv_t* Wrk(uint16_t worker) {
        return qx_tcp_wrk(&ctx_->workers[worker], QX_TRANSPORT_TYPE_POSIX_TCP);
    }
    qx_worker_t* Worker(uint16_t worker) { return &ctx_->workers[worker]; }

    int Deliver(uint16_t worker, uint8_t domain, uint32_t budget = 64) {
        return qx_tcp_deliver(ctx_, Worker(worker), Wrk(worker), domain, budget);
    }

    static void Write(int fd, const std::string& bytes) {
        // The whole text has to fit into the socket's buffer at once, as a short write fails the
        // check. The assertion leaves only this function, so the calling test goes on after a
        // failure.
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Everything the peer end holds now.
    static std::string Drain(int fd) {
        std::string out;
        char buf[65536];
        for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) {
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    void ReturnAll() {
        for (Delivered& batch : g_delivered) {
            for (size_t i = 0; i < batch.iovs.size(); ++i) {
                // Rebuilds the message from the saved vectors and their original count. Clearing
                // the list afterwards keeps the second call, the one in TearDown, from returning a
                // buffer twice; the copied texts remain for the checks.
                BufVectorT message{batch.iovs[i].data(), batch.counts[i]};
                ReturnMem(&message);
            }
            batch.iovs.clear();
        }
    }

    void Flush(uint16_t worker) {
        // The first call writes what the sockets accept, the second handles the sends that are
        // finished. The tests read the completion statuses only after both.
        qx_tcp_flush(ctx_, Worker(worker), Wrk(worker));
        qx_tcp_process_done(ctx_, Worker(worker), Wrk(worker));
    }

    LogCapture capture_{QX_LOG_INFO};
    qx_ctx_t* ctx_ = nullptr;
    uint64_t bytes_ = 0;
    void* memory_ = nullptr;
    std::vector<qx_ep_t*> eps_;
    std::vector<int> peers_;
    Mode mode_{1, QX_CHANNEL_PRIORITY_NORMAL, 0};
};

int CountContaining(const LogCapture& capture, const std::string& part) {
    int count = 0;
    for (const testing::LoggedLine& line : capture.Lines()) {
        count += line.text.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

// ---- Receiving ----

TEST_F(TcpEngine, AFrameInPiecesIsAssembledWhereverItIsCut) {
    const std::string meta = Pattern(40, 'm');
    struct Case {
        const char* name;
        std::string data;
        std::vector<size_t> cuts;  // the frame is written in pieces ending at these offsets
    };
    const std::string small = Pattern(3000, 'd');
    const std::string large = Pattern(QX_DEFAULT_RAW_LEN + 5000, 'L');  // in a taken buffer
    // Offset at which the data starts, so a cut here ends one read exactly between the meta part
    // and the data.
    const size_t body = QX_TCP_HDR_LEN + meta.size();
    std::vector<size_t> every_byte;
    for (size_t i = 1; i <= QX_TCP_HDR_LEN + meta.size() + small.size(); ++i) {
        every_byte.push_back(i);
    }
    const std::vector<Case> cases = {
        {"one byte per event", small, every_byte},
        {"inside the header", small, {7}},
        {"at the meta/data boundary", small, {body}},
        {"inside the meta part", small, {QX_TCP_HDR_LEN + 5}},
        {"inside the data", small, {body + 1234}},
        {"large data cut inside", large, {9, body + 100, body + 17000}},
    };
    qx_ep_t* ep = Endpoint(QX_SERVICE_SERVER);
    int peer = -1;
    // One channel serves all the cases, so any receive state left over from one frame would spoil
    // the next.
    qx_tcp_channel_t* channel = Channel(kServerWorker, kServerDomain, ep, &peer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_delivered.clear();
        const std::string frame = Frame(meta, c.data);
        size_t from = 0;
        std::vector<size_t> cuts = c.cuts;
        // The end of the frame is added as a last cut. In the byte-by-byte case it is there
        // already, so the cut repeats: nothing is written and the engine gets an event with
        // nothing to read, which must do no harm.
        cuts.push_back(frame.size());
        for (size_t cut : cuts) {
            if (cut > from) {
                Write(peer, frame.substr(from, cut - from));
                from = cut;
            }
            qx_tcp_on_readable(ctx_, channel);
            if (from < frame.size()) {
                // No part of a frame may be delivered early. With the cut at 7, the first event
                // brings 7 header bytes and a delivery count of 0; the second brings the rest and
                // a count of 1.
                EXPECT_EQ(Deliver(kServerWorker, kServerDomain), 0) << "cut at " << cut;
            }
        }
        ASSERT_EQ(Deliver(kServerWorker, kServerDomain), 1);
        ASSERT_EQ(g_delivered.size(), 1u);
        EXPECT_EQ(g_delivered[0].conn, ep->conn);
        EXPECT_EQ(g_delivered[0].meta[0], meta);
        EXPECT_EQ(g_delivered[0].data[0], c.data);
        ReturnAll();
    }
    EXPECT_EQ(qx_channel_state(channel), QX_CHANNEL_STATE_CONNECTED);
}

TEST_F(TcpEngine, TwoFramesInOneEventAreBothTakenAndAnEmptyBodyHasOneVector) {
    qx_ep_t* ep = Endpoint(QX_SERVICE_SERVER);
    int peer = -1;
    qx_tcp_channel_t* channel = Channel(kServerWorker, kServerDomain, ep, &peer);
    // All three frames are in the socket before the single event, and one event has to take them
    // all. The last has neither meta nor data, a header alone, and is still delivered as a message
    // with one empty vector.
    Write(peer, Frame("first", "one") + Frame("second", "") + Frame("", ""));
    qx_tcp_on_readable(ctx_, channel);
    ASSERT_EQ(Deliver(kServerWorker, kServerDomain), 3);
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0].meta, (std::vector<std::string>{"first", "second", ""}));
    EXPECT_EQ(g_delivered[0].data, (std::vector<std::string>{"one", "", ""}));
    EXPECT_EQ(g_delivered[0].counts, (std::vector<int>{2, 1, 1}));
}

TEST_F(TcpEngine, AWouldBlockReadKeepsThePartialHeader) {
    qx_ep_t* ep = Endpoint(QX_SERVICE_SERVER);
    int peer = -1;
    qx_tcp_channel_t* channel = Channel(kServerWorker, kServerDomain, ep, &peer);
    const std::string frame = Frame("hdr", "payload");
    Write(peer, frame.substr(0, 5));
    qx_tcp_on_readable(ctx_, channel);
    // hdr_len counts the header bytes held so far. An event that finds nothing to read must
    // neither reset it nor close the channel, or the remaining bytes would be taken for the start
    // of a new header.
    EXPECT_EQ(channel->hdr_len, 5);
    qx_tcp_on_readable(ctx_, channel);  // nothing to read: would block
    EXPECT_EQ(channel->hdr_len, 5);
    EXPECT_EQ(qx_channel_state(channel), QX_CHANNEL_STATE_CONNECTED);
    Write(peer, frame.substr(5));
    qx_tcp_on_readable(ctx_, channel);
    ASSERT_EQ(Deliver(kServerWorker, kServerDomain), 1);
    EXPECT_EQ(g_delivered[0].data[0], "payload");
}

// A body read also takes what follows the body, the start of the next frame's header: bytes of
// it that came with the body are kept, and the frame completes from them and the rest.
TEST_F(TcpEngine, AReadThatEndsInsideTheNextHeaderKeepsItsBytes) {
    qx_ep_t* ep = Endpoint(QX_SERVICE_SERVER);
    int peer = -1;
    qx_tcp_channel_t* channel = Channel(kServerWorker, kServerDomain, ep, &peer);
    const std::string second = Frame("second", Pattern(2000, 's'));
    // The cuts leave, behind the first frame, one header byte, five, the complete header, and the
    // header plus three bytes of the meta part. The last two need the header to be used without
    // waiting for another header read.
    for (size_t cut : {size_t{1}, size_t{5}, size_t{QX_TCP_HDR_LEN}, size_t{QX_TCP_HDR_LEN + 3}}) {
        SCOPED_TRACE(cut);
        g_delivered.clear();
        Write(peer, Frame("first", "one") + second.substr(0, cut));
        qx_tcp_on_readable(ctx_, channel);
        ASSERT_EQ(Deliver(kServerWorker, kServerDomain), 1);
        EXPECT_EQ(g_delivered[0].data[0], "one");
        Write(peer, second.substr(cut));
        qx_tcp_on_readable(ctx_, channel);
        ASSERT_EQ(Deliver(kServerWorker, kServerDomain), 1);
        ASSERT_EQ(g_delivered.size(), 2u);
        EXPECT_EQ(g_delivered[1].meta[0], "second");
        EXPECT_EQ(g_delivered[1].data[0], Pattern(2000, 's'));
        // Back to 0 once the frame is complete; a leftover count would make the next round's
        // header start too late.
        EXPECT_EQ(channel->hdr_len, 0);
        ReturnAll();
    }
    EXPECT_EQ(qx_channel_state(channel), QX_CHANNEL_STATE_CONNECTED);
}

TEST_F(TcpEngine, ABudgetLimitsDeliveryToItAndToSixtyFour) {
    qx_ep_t* ep = Endpoint(QX_SERVICE_SERVER);
    int peer = -1;
    qx_tcp_channel_t* channel = Channel(kServerWorker, kServerDomain, ep, &peer);
    std::string frames;
    for (int i = 0; i < 80; ++i) {
        frames += Frame("m", std::to_string(i));
    }
    Write(peer, frames);
    qx_tcp_on_readable(ctx_, channel);
    // One event stops after 64 bodies so that a busy channel cannot hold the thread, which leaves
    // 16 of the 80 frames for a second event.
    qx_tcp_on_readable(ctx_, channel);  // 64 body reads per event at most
    EXPECT_EQ(Deliver(kServerWorker, kServerDomain, 0), 0);
    // A budget of 100 is cut to 64, the most one call delivers; the next call gets the remaining
    // 16. A budget of 0 took nothing away, and the order holds across the calls.
    EXPECT_EQ(Deliver(kServerWorker, kServerDomain, 100), 64);
    EXPECT_EQ(Deliver(kServerWorker, kServerDomain, 100), 16);
    const std::vector<std::string> data = AllData();
    ASSERT_EQ(data.size(), 80u);
    for (int i = 0; i < 80; ++i) {
        EXPECT_EQ(data[i], std::to_string(i));
    }
}

TEST_F(TcpEngine, OneCallbackPerRunOfMessagesOfOneEndpoint) {
    qx_ep_t* a = Endpoint(QX_SERVICE_SERVER);
    qx_ep_t* b = Endpoint(QX_SERVICE_SERVER);
    int peer_a = -1;
    int peer_b = -1;
    qx_tcp_channel_t* channel_a = Channel(kServerWorker, kServerDomain, a, &peer_a);
    qx_tcp_channel_t* channel_b = Channel(kServerWorker, kServerDomain, b, &peer_b);
    Write(peer_a, Frame("a", "1") + Frame("a", "2"));
    qx_tcp_on_readable(ctx_, channel_a);
    Write(peer_b, Frame("b", "3"));
    qx_tcp_on_readable(ctx_, channel_b);
    // This message arrives after the one of the other endpoint. Joining it to the first two would
    // put it ahead of that one, so arrival order wins and the four messages take three callbacks:
    // two, one and one.
    Write(peer_a, Frame("a", "4"));
    qx_tcp_on_readable(ctx_, channel_a);
    ASSERT_EQ(Deliver(kServerWorker, kServerDomain), 4);
    ASSERT_EQ(g_delivered.size(), 3u);
    EXPECT_EQ(g_delivered[0].conn, a->conn);
    EXPECT_EQ(g_delivered[0].data, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(g_delivered[1].conn, b->conn);
    EXPECT_EQ(g_delivered[2].conn, a->conn);
    EXPECT_EQ(g_delivered[2].data, (std::vector<std::string>{"4"}));
}

TEST_F(TcpEngine, AnExhaustedBufferDomainLeavesTheBytesWaitingInTheSocket) {
    qx_ep_t* ep = Endpoint(QX_SERVICE_SERVER);
    int peer = -1;
    qx_tcp_channel_t* channel = Channel(kServerWorker, kServerDomain, ep, &peer);
    const int32_t domain = Worker(kServerWorker)->buf_domain;
    std::vector<qx_buf_t*> taken;
    // Takes buffers of 1 MiB until the domain has none left, so the large message below cannot get
    // one. They are kept in a list because they must go back before the message can be received.
    for (qx_buf_t* buf; (buf = qx_buf_get(domain, 1u << 20, 0)) != nullptr;) {
        taken.push_back(buf);
    }
    ASSERT_FALSE(taken.empty());
    const std::string data = Pattern(QX_DEFAULT_RAW_LEN * 3, 'x');
    Write(peer, Frame("big", data));
    // Three events fail to get a buffer, yet one log line is expected: the shortage is reported
    // once for the waiting frame and not on each retry. The channel stays open, since a lack of
    // buffers is not an error of the peer.
    for (int i = 0; i < 3; ++i) {
        qx_tcp_on_readable(ctx_, channel);
    }
    EXPECT_EQ(Deliver(kServerWorker, kServerDomain), 0);
    EXPECT_EQ(qx_channel_state(channel), QX_CHANNEL_STATE_CONNECTED);
    EXPECT_EQ(CountContaining(capture_, "failed to alloc data buf"), 1);
    for (qx_buf_t* buf : taken) {
        qx_buf_put(buf);
    }
    // No new bytes were written. The frame completes from what was already taken in and what
    // waited in the socket, so the failed attempts lost nothing.
    qx_tcp_on_readable(ctx_, channel);
    ASSERT_EQ(Deliver(kServerWorker, kServerDomain), 1);
    EXPECT_EQ(g_delivered[0].data[0], data);
}

// A channel the engine closed: disconnected, or already closed once its worker has taken the
// close message (the worker runs on its own thread).
void ExpectClosed(const qx_tcp_channel_t* channel) {
    // Read once, because the worker's thread may move the state from disconnected to closed
    // between the two comparisons.
    const uint32_t state = qx_channel_state(channel);
    EXPECT_TRUE(state == QX_CHANNEL_STATE_DISCONNECTED || state == QX_CHANNEL_STATE_CLOSED)
        << "state " << state;
}

// Headers that can never be trusted close the channel, with one line, and nothing is delivered.
TEST_F(TcpEngine, ABadFrameClosesTheChannelWithOneLine) {
    const std::string good = Frame("m", "d");
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string bad_magic = good;
    bad_magic[13] = 0;
    std::string big_meta = good;
    big_meta[6] = static_cast<char>(0xFF);  // meta length 0x00FF + 1 bytes of the block's 128
    big_meta[7] = 0;
    std::string huge_data = good;
    // All four bytes of the data length are 0xFF, which is 4294967295 in either byte order and far
    // more than any buffer holds.
    huge_data[8] = huge_data[9] = huge_data[10] = huge_data[11] = static_cast<char>(0xFF);
    // In the first case a good frame follows the bad one. It must not be delivered: after a broken
    // header the frame boundaries are unknown, so the engine closes the channel and does not
    // search for the next frame.
    const std::vector<Case> cases = {{"bad magic", bad_magic + good},
                                     {"meta above the meta block's part", big_meta},
                                     {"data above the largest buffer", huge_data}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.Clear();
        qx_ep_t* ep = Endpoint(QX_SERVICE_SERVER);
        int peer = -1;
        qx_tcp_channel_t* channel = Channel(kServerWorker, kServerDomain, ep, &peer);
        Write(peer, c.bytes);
        qx_tcp_on_readable(ctx_, channel);
        // The second event comes after the close, when the descriptor is already -1. It must be
        // harmless and must not add a second log line.
        qx_tcp_on_readable(ctx_, channel);
        ExpectClosed(channel);
        EXPECT_EQ(channel->fd, -1);
        EXPECT_EQ(CountContaining(capture_, "falied to analyze io hdr data, close it"), 1);
        EXPECT_EQ(Deliver(kServerWorker, kServerDomain), 0);
    }
}

// An accepted channel joins, by its first frame, only the live server endpoint whose control
// connection comes from the channel's peer address and the frame's control port; anything else
// closes it with one line.
TEST_F(TcpEngine, AnAcceptedChannelJoinsOnlyTheEndpointOfItsPeerAndControlPort) {
    qx_ep_t* ep = Endpoint(QX_SERVICE_SERVER);
    qx_listener_t listener{};
    ep->listener = &listener;                           // accepted: server side
    ep->peer_addr.sin_addr.s_addr = htonl(0x0A010101);  // 10.1.1.1:40000
    ep->peer_addr.sin_port = htons(40000);
    qx_rpc_lock_writer();
    // The endpoint is put into the context's array because that is where a first frame's endpoint
    // is looked up; the fixture's endpoints are normally kept out of it.
    ASSERT_GE(qx_ep_array_insert(ctx_->ep_array, ep), 0);
    ASSERT_EQ(ctx_->lb->create_channels(ctx_, ep), 0);  // the endpoint's channel tables
    qx_rpc_unlock_writer();
    struct Case {
        const char* name;
        uint32_t peer_ip;
        uint16_t control_port;
        bool joins;
    };
    const Case cases[] = {{"another host", 0x0A090909, 40000, false},
                          {"another control port", 0x0A010101, 40001, false},
                          {"its peer and port", 0x0A010101, 40000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.Clear();
        g_delivered.clear();
        int peer = -1;
        // Starts without an endpoint and without a remote worker, like a socket just accepted.
        // Both are filled in from the first frame: the endpoint by peer address and control port,
        // the worker from the sender field, 0 here.
        qx_tcp_channel_t* channel = Channel(kServerWorker, kServerDomain, nullptr, &peer);
        channel->peer_ip = htonl(c.peer_ip);
        channel->remote_worker = QX_TCP_NO_WORKER;
        Write(peer, Frame("m", "first", c.control_port, 0));
        qx_tcp_on_readable(ctx_, channel);
        if (c.joins) {
            EXPECT_EQ(channel->ep, ep);
            EXPECT_EQ(channel->remote_worker, 0);
            ASSERT_EQ(Deliver(kServerWorker, kServerDomain), 1);
            EXPECT_EQ(g_delivered[0].conn, ep->conn);
            EXPECT_EQ(qx_channel_state(channel), QX_CHANNEL_STATE_CONNECTED);
        } else {
            ExpectClosed(channel);
            // In the first case only the address differs and in the second only the port, so a
            // match on one of them is not enough. The endpoint survives both refusals and accepts
            // the third channel.
            EXPECT_EQ(CountContaining(capture_, "fill info error, close it.<ret:-1>"), 1);
            EXPECT_EQ(Deliver(kServerWorker, kServerDomain), 0);
        }
    }
    ReturnAll();
    // Undone by hand and under the lock, since TearDown frees the endpoint directly: the channel
    // tables go first, then the array entry that would otherwise point to freed memory.
    qx_rpc_lock_writer();
    ctx_->lb->destroy_channels(ctx_, ep);
    qx_ep_array_remove(ctx_->ep_array, ep);
    qx_rpc_unlock_writer();
}

// ---- Sending ----

TEST_F(TcpEngine, SendsLeaveInFlushPassesAsWholeFramesInOrder) {
    qx_ep_t* ep = Endpoint(QX_SERVICE_CLIENT);
    int peer = -1;
    qx_tcp_channel_t* channel = Channel(kClientWorker, kClientDomain, ep, &peer);
    channel->control_port = 40000;
    std::vector<std::unique_ptr<Outgoing>> messages;
    messages.push_back(std::make_unique<Outgoing>("h0", Pattern(5000, 'a')));
    messages.push_back(std::make_unique<Outgoing>("h1", ""));
    // The sub queue must show up as the second header field of each frame, next to the sending
    // worker and the channel's control port.
    mode_.remote_sub_queue = 3;
    for (auto& m : messages) {
        ASSERT_EQ(qx_tcp_post_send(ctx_, Worker(kClientWorker), channel, m->wr(), &m->msg, &mode_),
                  0);
    }
    // Posting only queues. The frames reach the socket in the flush pass, as header, meta and data
    // without gaps, and a message with no data ends after its meta part.
    EXPECT_EQ(Drain(peer), "");  // nothing before a flush pass
    Flush(kClientWorker);
    std::string expected;
    for (auto& m : messages) {
        qx_tcp_msg_hdr_t hdr{kClientWorker,
                             3,
                             1,
                             0,
                             40000,
                             static_cast<uint16_t>(m->header.size()),
                             static_cast<uint32_t>(m->data.size()),
                             QX_TCP_MAGIC};
        uint8_t wire[QX_TCP_HDR_LEN];
        qx_tcp_hdr_encode(hdr, wire);
        expected +=
            std::string(reinterpret_cast<char*>(wire), QX_TCP_HDR_LEN) + m->header + m->data;
    }
    EXPECT_EQ(Drain(peer), expected);
    EXPECT_EQ(g_statuses, (std::vector<unsigned>{0, 0}));
}

TEST_F(TcpEngine, ThirtyThreeQueuedRefuseTheNextAfterAFlushPass) {
    qx_ep_t* ep = Endpoint(QX_SERVICE_CLIENT);
    int peer = -1;
    qx_tcp_channel_t* channel = Channel(kClientWorker, kClientDomain, ep, &peer);
    // A channel that is not connected keeps its sends queued, which lets the test build up 33 of
    // them. The flag is set again before the next post so that the flush pass inside it can write.
    channel->tcp_flags &= static_cast<uint16_t>(~QX_TCP_CONNECTED);  // nothing leaves yet
    std::vector<std::unique_ptr<Outgoing>> messages;
    for (int i = 0; i < 34; ++i) {
        messages.push_back(std::make_unique<Outgoing>("h", std::to_string(i)));
    }
    for (int i = 0; i < 33; ++i) {
        ASSERT_EQ(qx_tcp_post_send(ctx_, Worker(kClientWorker), channel, messages[i]->wr(),
                                   &messages[i]->msg, &mode_),
                  0)
            << i;
    }
    channel->tcp_flags |= QX_TCP_CONNECTED;
    // The post finds the queue full, runs a flush pass that sends all 33, and still refuses this
    // message. It is not queued either, so it remains the caller's to send again.
    EXPECT_EQ(qx_tcp_post_send(ctx_, Worker(kClientWorker), channel, messages[33]->wr(),
                               &messages[33]->msg, &mode_),
              QX_E_SEND_BY_DEVICE);
    // Each frame has a header and the one-byte meta. The data is its number: 0 to 9 take one byte
    // each, 10 to 32 two bytes each, so 10 + 46 = 56 bytes of data.
    EXPECT_EQ(Drain(peer).size(), 33 * (QX_TCP_HDR_LEN + 1) + 10 * 1 + 23 * 2);
    EXPECT_EQ(channel->queued_sends, 0u);
}

TEST_F(TcpEngine, TheTwoHundredFiftySixthMessageOfAWorkerFlushesAndTheTwoHundredFiftyFifthNot) {
    qx_ep_t* ep = Endpoint(QX_SERVICE_CLIENT);
    constexpr int kChannels = 8;
    std::vector<qx_tcp_channel_t*> channels;
    std::vector<int> peers;
    for (int i = 0; i < kChannels; ++i) {
        int peer = -1;
        channels.push_back(Channel(kClientWorker, kClientDomain, ep, &peer));
        peers.push_back(peer);
    }
    std::vector<std::unique_ptr<Outgoing>> messages;
    for (int i = 0; i < 256; ++i) {
        messages.push_back(std::make_unique<Outgoing>("h", "x"));
    }
    auto drained = [&] {
        size_t bytes = 0;
        for (int fd : peers) {
            bytes += Drain(fd).size();
        }
        return bytes;
    };
    for (int i = 0; i < 255; ++i) {
        // Spread over 8 channels, 256 messages make 32 on each, below the 33 that fill one
        // channel's queue in the test above. What triggers the flush is therefore the count over
        // the whole worker.
        ASSERT_EQ(qx_tcp_post_send(ctx_, Worker(kClientWorker), channels[i % kChannels],
                                   messages[i]->wr(), &messages[i]->msg, &mode_),
                  0);
    }
    EXPECT_EQ(drained(), 0u);
    ASSERT_EQ(qx_tcp_post_send(ctx_, Worker(kClientWorker), channels[255 % kChannels],
                               messages[255]->wr(), &messages[255]->msg, &mode_),
              0);
    // The post of message 256 flushes by itself, without a call to Flush. All 256 frames leave,
    // each a header with one byte of meta and one of data, so the last message is part of the pass
    // it triggers.
    EXPECT_EQ(drained(), 256u * (QX_TCP_HDR_LEN + 2));
}

TEST_F(TcpEngine, APeerThatStopsReadingHoldsItsChannelWhileOthersSend) {
    qx_ep_t* ep = Endpoint(QX_SERVICE_CLIENT);
    int slow_peer = -1;
    int fast_peer = -1;
    qx_tcp_channel_t* slow = Channel(kClientWorker, kClientDomain, ep, &slow_peer);
    qx_tcp_channel_t* fast = Channel(kClientWorker, kClientDomain, ep, &fast_peer);
    // 4 MiB is more than the socket takes while nobody reads, so the first flush ends in the
    // middle of this frame.
    Outgoing big("big", Pattern(4u << 20, 'b'));
    Outgoing after("after", "on the slow channel");
    Outgoing other("other", "on the fast channel");
    ASSERT_EQ(qx_tcp_post_send(ctx_, Worker(kClientWorker), slow, big.wr(), &big.msg, &mode_), 0);
    ASSERT_EQ(qx_tcp_post_send(ctx_, Worker(kClientWorker), slow, after.wr(), &after.msg, &mode_),
              0);
    ASSERT_EQ(qx_tcp_post_send(ctx_, Worker(kClientWorker), fast, other.wr(), &other.msg, &mode_),
              0);
    Flush(kClientWorker);
    EXPECT_NE(slow->tcp_flags & QX_TCP_TX_BLOCKED, 0);
    // The big message counts as queued until its last byte is written, and the one behind it must
    // wait. The fast channel's message was posted last and still leaves in the same pass.
    EXPECT_EQ(slow->queued_sends, 2u);
    EXPECT_EQ(fast->queued_sends, 0u);
    EXPECT_EQ(Drain(fast_peer), Frame("other", "on the fast channel"));
    // The slow peer reads again: the rest of the big frame, then the next, never interleaved.
    std::string got;
    // Reading makes room and the flush then writes the next part, over as many rounds as needed.
    // The length is checked as well, because the last bytes may still be in the socket when the
    // queue becomes empty.
    ASSERT_TRUE(WaitFor([&] {
        got += Drain(slow_peer);
        Flush(kClientWorker);
        return slow->queued_sends == 0 &&
               got.size() == Frame("big", big.data).size() + Frame("after", after.data).size();
    }));
    EXPECT_EQ(got, Frame("big", big.data) + Frame("after", after.data));
    EXPECT_EQ(g_statuses, (std::vector<unsigned>{0, 0, 0}));
}

// A pass writes a channel's queued messages together, whole frames in queue order, around other
// channels' messages; a write that ends inside a later message of the gather completes the ones
// before it and holds the rest for the next passes.
TEST_F(TcpEngine, AChannelsQueuedMessagesLeaveTogetherAndAShortWriteResumesInOrder) {
    qx_ep_t* ep = Endpoint(QX_SERVICE_CLIENT);
    int slow_peer = -1;
    int fast_peer = -1;
    qx_tcp_channel_t* slow = Channel(kClientWorker, kClientDomain, ep, &slow_peer);
    qx_tcp_channel_t* fast = Channel(kClientWorker, kClientDomain, ep, &fast_peer);
    Outgoing s1("s1", "first on the slow channel");
    Outgoing f1("f1", "first on the fast channel");
    Outgoing big("big", Pattern(4u << 20, 'b'));  // more than the socket takes at once
    Outgoing f2("f2", "");
    Outgoing s3("s3", "last on the slow channel");
    const std::vector<std::pair<qx_tcp_channel_t*, Outgoing*>> queue = {
        {slow, &s1}, {fast, &f1}, {slow, &big}, {fast, &f2}, {slow, &s3}};
    for (const auto& [channel, m] : queue) {
        ASSERT_EQ(qx_tcp_post_send(ctx_, Worker(kClientWorker), channel, m->wr(), &m->msg, &mode_),
                  0);
    }
    Flush(kClientWorker);
    // Both small messages leave in one pass although a blocked message of the other channel was
    // posted between them; order is kept within a channel, not across channels.
    EXPECT_EQ(Drain(fast_peer), Frame("f1", f1.data) + Frame("f2", f2.data));
    EXPECT_EQ(fast->queued_sends, 0u);
    EXPECT_EQ(slow->queued_sends, 2u);  // s1 went whole, big in part, s3 waits behind it
    EXPECT_NE(slow->tcp_flags & QX_TCP_TX_BLOCKED, 0);
    // The three finished messages are s1, f1 and f2. A gathered write that ends inside the big one
    // must complete s1 now and must not complete the big one.
    EXPECT_EQ(g_statuses, (std::vector<unsigned>{0, 0, 0}));
    const std::string expected =
        Frame("s1", s1.data) + Frame("big", big.data) + Frame("s3", s3.data);
    std::string got;
    ASSERT_TRUE(WaitFor([&] {
        got += Drain(slow_peer);
        Flush(kClientWorker);
        return slow->queued_sends == 0 && got.size() == expected.size();
    }));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(g_statuses, (std::vector<unsigned>(5, 0)));
    EXPECT_EQ(slow->tcp_flags & QX_TCP_TX_BLOCKED, 0);
}

// ---- Closing ----

TEST_F(TcpEngine, AClosedChannelCompletesItsQueuedSendsWith1729AndDeliversWhatItReceived) {
    qx_ep_t* ep = Endpoint(QX_SERVICE_SERVER);
    int peer = -1;
    qx_tcp_channel_t* channel = Channel(kServerWorker, kServerDomain, ep, &peer);
    // Not connected, so the send below cannot be written and is still queued when the channel
    // closes.
    channel->tcp_flags &= static_cast<uint16_t>(~QX_TCP_CONNECTED);
    Outgoing pending("pending", "never written");
    ASSERT_EQ(
        qx_tcp_post_send(ctx_, Worker(kServerWorker), channel, pending.wr(), &pending.msg, &mode_),
        0);
    Write(peer, Frame("in", "received before the close"));
    qx_tcp_on_readable(ctx_, channel);
    // No delivery call was made before this. The close itself hands over the frame already
    // received and completes the queued send with the closed status, so neither side is lost
    // silently.
    qx_tcp_close_channel(ctx_, channel);
    EXPECT_EQ(g_statuses, (std::vector<unsigned>{QX_TX_STATUS_CLOSED}));
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0].data[0], "received before the close");
    // The delivered message has not been returned yet, which by the rule of the next test keeps
    // the channel from being freed, so a late send can still be tried on it and gets an error.
    Outgoing refused("late", "");
    EXPECT_EQ(
        qx_tcp_post_send(ctx_, Worker(kServerWorker), channel, refused.wr(), &refused.msg, &mode_),
        QX_E_CONN_ERROR);
}

TEST_F(TcpEngine, AClosedChannelWithUnreturnedMessagesIsFreedOnlyAfterTheyReturn) {
    qx_ep_t* ep = Endpoint(QX_SERVICE_SERVER);
    int peer = -1;
    qx_tcp_channel_t* channel = Channel(kServerWorker, kServerDomain, ep, &peer);
    qx_tcp_post_channel_event(ctx_, channel, true);  // on the endpoint's channel list
    Write(peer, Frame("m", "held by the application"));
    qx_tcp_on_readable(ctx_, channel);
    ASSERT_EQ(Deliver(kServerWorker, kServerDomain), 1);
    qx_tcp_close_channel(ctx_, channel);
    auto poll = [&] {
        PollCompletion(kServerWorker, QX_SERVICE_SERVER, QX_CHANNEL_PRIORITY_NORMAL, 16);
        PollCompletion(kClientWorker, QX_SERVICE_CLIENT, QX_CHANNEL_PRIORITY_NORMAL, 16);
    };
    ASSERT_TRUE(WaitFor([&] {
        poll();
        // The log line shows that freeing was attempted and put off because one message is out and
        // none is back. Waiting for it makes sure the polls that follow run after the close was
        // handled.
        return CountContaining(capture_, "recycle wr is not completed, received 1 returned 0") == 1;
    }));
    // Twenty more rounds, at least 40 ms together, give a premature free time to happen before its
    // absence is checked.
    for (int i = 0; i < 20; ++i) {
        poll();
        usleep(2000);
    }
    EXPECT_EQ(CountContaining(capture_, "totally free"), 0);
    // Returning the message evens the two counts, and a later poll then frees the channel. The
    // pointer must not be used after this.
    ReturnAll();
    ASSERT_TRUE(WaitFor([&] {
        poll();
        return CountContaining(capture_, "totally free") == 1;
    }));
}

// A stopping worker closes its own open channels and reads nothing of another worker's, whose
// thread keeps receiving frames (and rewriting its channel's flags) meanwhile.
TEST_F(TcpEngine, AStoppingWorkerClosesItsChannelsWhileAnotherWorkerReceives) {
    qx_ep_t* ep = Endpoint(QX_SERVICE_SERVER);
    int stopping_peer = -1;
    int busy_peer = -1;
    Channel(kClientWorker, kClientDomain, ep, &stopping_peer);
    qx_tcp_channel_t* busy = Channel(kServerWorker, kServerDomain, ep, &busy_peer);
    std::atomic<int> received{0};
    std::atomic<bool> closed{false};
    std::thread server_worker([&] {
        // Runs until the close is done and at least 20 messages came in, so the receiving overlaps
        // the close. Until the join, the delivered list is touched by this thread alone.
        while (!closed.load() || received.load() < 20) {
            Write(busy_peer, Frame("m", "on the busy channel"));
            qx_tcp_on_readable(ctx_, busy);
            received += Deliver(kServerWorker, kServerDomain);
            ReturnAll();
            g_delivered.clear();
        }
    });
    // The result is stored and asserted after the join: an assertion failing here would leave the
    // test with the thread still running, and destroying a joinable thread ends the process.
    const bool receiving = WaitFor([&] { return received.load() > 0; });
    qx_tcp_close_worker_channels(ctx_, get_posix_tcp_sock_ops(), Worker(kClientWorker));
    closed.store(true);
    server_worker.join();
    ASSERT_TRUE(receiving);
    // The registry hands out open channels only (the closed one may be freed by now).
    qx_tcp_channel_t* open[4];
    EXPECT_EQ(qx_tcp_registry_collect(QX_TRANSPORT_TYPE_POSIX_TCP, Worker(kClientWorker), open, 4),
              0u);
    // Asserted and not just expected, because the next check reads the first entry, which is set
    // only if a channel was collected.
    ASSERT_EQ(qx_tcp_registry_collect(QX_TRANSPORT_TYPE_POSIX_TCP, Worker(kServerWorker), open, 4),
              1u);
    EXPECT_EQ(open[0], busy);
}

// A client channel of a connected endpoint is connected again when it closes: from the reconnect
// list while its last connect is recent; the 21st attempt of its place is not made and flags the
// endpoint for a keepalive instead.
TEST_F(TcpEngine, TheTwentyFirstReconnectOfAPlaceIsNotMadeAndFlagsTheEndpoint) {
    struct Case {
        uint16_t attempts_before;
        bool queued;
        bool flagged;
    };
    // With 19 attempts made, the close may queue the 20th; with 20 made, the 21st is not queued
    // and the endpoint is flagged instead. The two cases sit on either side of the limit.
    for (const Case& c : {Case{19, true, false}, Case{20, false, true}}) {
        SCOPED_TRACE(c.attempts_before);
        qx_ep_t* ep = Endpoint(QX_SERVICE_CLIENT);
        qx_rpc_lock_writer();
        ASSERT_GE(qx_ep_array_insert(ctx_->ep_array, ep), 0);
        qx_rpc_unlock_writer();
        int peer = -1;
        qx_tcp_channel_t* channel = Channel(kClientWorker, kClientDomain, ep, &peer);
        channel->dev = &ctx_->devs[0];
        channel->reconnect_count = c.attempts_before;
        // A connect time of now makes the last connect recent, which is what sends the channel to
        // the worker's reconnect list and not down another path.
        qx_read_monotonic(&channel->connect_time);
        TcpWrkPriv_t* wrk = Wrk(kClientWorker);
        // Compared as a difference, since the first case may leave its entry in the same worker's
        // list.
        const uint64_t queued_before = wrk->reconnects.count;
        qx_tcp_close_channel(ctx_, channel);
        EXPECT_EQ(wrk->reconnects.count, queued_before + (c.queued ? 1 : 0));
        if (c.flagged) {
            // The flag is set from another thread, so the test waits for it. The opposite case can
            // only give that thread some time and then check that the flag is still clear.
            EXPECT_TRUE(WaitFor([&] { return (ep->flags.load() & QX_EP_KEEPALIVE_DUE) != 0; }));
        } else {
            usleep(20000);  // a few passes of the connection thread
            EXPECT_EQ(ep->flags.load() & QX_EP_KEEPALIVE_DUE, 0);
        }
        qx_rpc_lock_writer();
        qx_ep_array_remove(ctx_->ep_array, ep);
        qx_rpc_unlock_writer();
    }
}

}  // namespace
}  // namespace zumet::vorn::network
