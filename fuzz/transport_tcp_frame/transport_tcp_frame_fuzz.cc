// Fuzzes the TCP channel engine's receive state machine (qx_tcp_on_readable) and the delivery
// and return of what it assembles. The input is one byte, then the byte stream a peer writes to a
// data channel: the first byte chooses how the stream is cut into reads (each read gets at most
// 1 + (seed x (n + 1)) mod 97 bytes, and a would-block ends every read of a piece, as a socket
// does between two events). The channel belongs to a server endpoint of a running context with
// the POSIX TCP transport; its socket slots read the input instead of a socket. Every message
// delivered is read whole and returned; the channel is closed at the end of the input, or earlier
// by a bad frame. A read past a buffer, a leak of receive WRs or buffers, or an endless loop is
// found.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "network/transport/api_lock.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/tcp/posix_tcp_transport.h"
#include "network/transport/tcp/tcp_engine.h"

namespace {

using namespace zumet::vorn::network;

constexpr uint16_t kWorker = 0;
constexpr uint8_t kDomain = 0;
constexpr int kFakeFd = 1 << 20;  // never a real descriptor: the slots below read the input

// The stream being fed: the input, cut into pieces.
struct Feed {
    const uint8_t* data;
    size_t size;
    size_t pos;
    size_t piece_end;  // reads stop here until the next piece
    uint8_t seed;
    size_t pieces;
} g_feed;

volatile uint8_t g_sink;

size_t Take(void* out, size_t len) {
    if (g_feed.pos == g_feed.piece_end) {
        errno = EAGAIN;
        return 0;
    }
    const size_t n = len < g_feed.piece_end - g_feed.pos ? len : g_feed.piece_end - g_feed.pos;
    std::memcpy(out, g_feed.data + g_feed.pos, n);
    g_feed.pos += n;
    return n;
}

ssize_t FeedRecv(qx_tcp_channel_t*, void* buf, size_t len) {
    const size_t n = Take(buf, len);
    return n == 0 ? -1 : static_cast<ssize_t>(n);
}

ssize_t FeedReadv(qx_tcp_channel_t*, const iovec* iov, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        const size_t n = Take(iov[i].iov_base, iov[i].iov_len);
        total += n;
        if (n < iov[i].iov_len) {
            break;
        }
    }
    return total == 0 ? -1 : static_cast<ssize_t>(total);
}

ssize_t NoWrite(qx_tcp_channel_t*, const iovec*, int) {
    errno = EAGAIN;
    return -1;
}

bool NotLocal(uint32_t) {
    return false;
}

void Release(qx_tcp_channel_t* channel) {
    channel->fd = -1;
}

qx_tcp_channel_t* NoConnect(qx_ctx_t*, qx_dev_t*, qx_ep_t*, uint16_t, uint16_t, uint16_t, uint8_t,
                            uint8_t) {
    return nullptr;
}

constexpr qx_tcp_sock_ops_t kOps = [] {
    qx_tcp_sock_ops_t ops{};
    ops.transport_type = QX_TRANSPORT_TYPE_POSIX_TCP;
    ops.rx_kind = QX_TCP_RX_KIND_POSIX;
    ops.channel_kind = QX_CHANNEL_POSIX_TCP;
    ops.name = "posix";
    ops.writev = &NoWrite;
    ops.recv = &FeedRecv;
    ops.readv = &FeedReadv;
    ops.is_local_addr = &NotLocal;
    ops.release_socket = &Release;
    ops.connect = &NoConnect;
    return ops;
}();

void OnReceive(unsigned long, unsigned short, unsigned char, BufVectorT* msgs, int num, void*) {
    for (int i = 0; i < num; ++i) {
        uint8_t sum = 0;
        for (int v = 0; v < msgs[i].count; ++v) {
            const auto* bytes = static_cast<const uint8_t*>(msgs[i].iov[v].iov_base);
            for (size_t b = 0; b < msgs[i].iov[v].iov_len; ++b) {
                sum = static_cast<uint8_t>(sum + bytes[b]);
            }
        }
        g_sink = sum;
        ReturnMem(&msgs[i]);
    }
}

qx_ctx_t* g_ctx = nullptr;
qx_ep_t* g_ep = nullptr;

void Deliver() {
    qx_worker_t* worker = &g_ctx->workers[kWorker];
    while (qx_tcp_deliver(g_ctx, worker, qx_tcp_wrk(worker, QX_TRANSPORT_TYPE_POSIX_TCP), kDomain,
                          64) != 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EnableNetLog(false);
    InitOptions options{};
    options.worker_num = 1;
    options.domain_num = 1;
    options.domains[0] = DomainAttr{QX_CHANNEL_PRIORITY_NORMAL, 0, QX_SERVICE_SERVER, 128};
    options.transport = QX_TRANSPORT_POSIX_TCP;
    options.ip_addr_num = 1;
    options.ip_addr[0][0] = 127;
    options.ip_addr[0][3] = 1;
    if (QxInit(&options, QX_OPT_WORKER_NUM | QX_OPT_DOMAIN | QX_OPT_IP_ADDR_NUM | QX_OPT_IP_ADDR |
                             QX_OPT_TRANSPORT) != 0) {
        std::abort();
    }
    g_ctx = get_qx_ctx();
    const uint64_t bytes =
        qx_wr_total_num(g_ctx, kDomain) * (QX_DEFAULT_META_BLOCK + QX_DEFAULT_RAW_LEN) + (8u << 20);
    void* memory = std::aligned_alloc(4096, bytes);
    WorkerInitOptions worker{QX_SERVICE_CLIENT};  // no listener: the channels are the fuzzer's
    if (RegisterMems(memory, bytes) != 0 || RegisterReceiveCallback(0, 0xFFFF, &OnReceive) != 0 ||
        QxWorkerInit(kWorker, &worker) != 0) {
        std::abort();
    }
    qx_rpc_lock_writer();
    g_ep = qx_ep_alloc(g_ctx, QX_SERVICE_SERVER);
    qx_rpc_unlock_writer();
    g_ep->transport_type = QX_TRANSPORT_TYPE_POSIX_TCP;
    g_ep->state.store(QX_EP_STATE_CONNECTED);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    g_feed = Feed{data + 1, size - 1, 0, 0, data[0], 0};
    auto* channel = new qx_tcp_channel_t{};
    channel->kind = QX_CHANNEL_POSIX_TCP;
    channel->domain = kDomain;
    channel->main = 1;
    channel->transport = g_ctx->transports[QX_TRANSPORT_TYPE_POSIX_TCP];
    channel->ops = &kOps;
    channel->worker = &g_ctx->workers[kWorker];
    channel->ep = g_ep;
    channel->fd = kFakeFd;
    channel->epfd = -1;
    channel->tcp_flags = QX_TCP_DATA | QX_TCP_CONNECTED;
    channel->state.store(QX_CHANNEL_STATE_CONNECTED);
    qx_tcp_wrk(channel->worker, QX_TRANSPORT_TYPE_POSIX_TCP)->tcp_flow.fetch_add(1);
    while (g_feed.pos < g_feed.size && (channel->tcp_flags & QX_TCP_CLOSING) == 0) {
        const size_t piece = 1 + (g_feed.seed * (g_feed.pieces + 1)) % 97;
        ++g_feed.pieces;
        g_feed.piece_end = g_feed.pos + piece < g_feed.size ? g_feed.pos + piece : g_feed.size;
        // Reads until the piece is used up, the channel closes, or an event takes nothing (its
        // bytes wait for resources, which only a delivery gives back).
        for (size_t before = SIZE_MAX; g_feed.pos < g_feed.piece_end && g_feed.pos != before &&
                                       (channel->tcp_flags & QX_TCP_CLOSING) == 0;) {
            before = g_feed.pos;
            qx_tcp_on_readable(g_ctx, channel);
        }
        Deliver();
    }
    qx_tcp_close_channel(g_ctx, channel);  // frees it later, after the connection thread's pass
    Deliver();
    PollCompletion(kWorker, QX_SERVICE_SERVER, QX_CHANNEL_PRIORITY_NORMAL, 64);
    return 0;
}
