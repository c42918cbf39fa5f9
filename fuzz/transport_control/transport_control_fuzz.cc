// Fuzzes the control protocol's framing and dispatch (qx_ctrl_recv) over an endpoint without a
// socket. The input is one byte, then the byte stream a peer writes to the control socket: bit 0
// of the first byte makes the endpoint a server (accepted) one, bits 1 to 7 set the size of the
// reads (0: the whole stream in one read). The endpoint is connected, has one channel of kind
// POSIX TCP with id 1, writes its answers to /dev/null, and its transport reads every byte of
// every body it is handed; the 8192-byte control buffer is allocated to its exact size, so a read
// or write past it, a leak or an endless loop is found.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "network/transport/api_lock.h"
#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/control_msg.h"
#include "network/transport/endpoint.h"
#include "network/transport/load_balancer.h"
#include "network/transport/transport.h"

namespace {

using namespace zumet::vorn::network;

volatile uint8_t g_sink;

// Reads what a transport would parse.
void Touch(const void* payload, uint32_t len) {
    const auto* bytes = static_cast<const uint8_t*>(payload);
    uint8_t sum = 0;
    for (uint32_t i = 0; i < len; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    g_sink = sum;
}

qx_channel_t* NewChannel(qx_ep_t* ep, uint8_t id) {
    auto* channel = new qx_channel_t{};
    channel->ep = ep;
    channel->id = id;
    channel->kind = QX_CHANNEL_POSIX_TCP;
    channel->transport = get_qx_ctx()->transports[QX_TRANSPORT_TYPE_POSIX_TCP];
    qx_ep_add_channel(ep, channel);
    return channel;
}

void DeleteChannel(qx_channel_t* channel) {
    qx_ep_del_channel(channel->ep, channel);
    delete channel;
}

qx_channel_t* CreateChannel(qx_ctx_t*, qx_dev_t*, qx_ep_t* ep, uint8_t, uint8_t main) {
    qx_channel_t* channel = NewChannel(ep, 0);
    channel->main = main;  // the balancer destroys the main channels it made
    return channel;
}

// The input's own channel (id 1) while it is alive. The balancer may destroy it with the
// channels it made (a secondary table takes every non-main TCP channel of the endpoint with it).
qx_channel_t* g_known = nullptr;

void DestroyChannel(qx_ctx_t*, qx_channel_t* channel, void*) {
    if (channel == g_known) {
        g_known = nullptr;
    }
    DeleteChannel(channel);
}

void ProcessMsg(qx_ctx_t*, int, const void* payload, uint32_t len, void*, int, int) {
    Touch(payload, len);
}

int BuildMsg(qx_ctx_t*, int, void*, void*) {
    return 0;
}

int Nothing(qx_ctx_t*) {
    return 0;
}
void NothingClean(qx_ctx_t*) {}
int NoWorker(qx_worker_t*, WorkerInitOptions*) {
    return 0;
}
int NoWorkerStop(qx_worker_t*) {
    return 0;
}
int NoPoll(qx_ctx_t*, qx_worker_t*, uint8_t, void*, uint32_t) {
    return 0;
}

constexpr qx_transport_t kTransport = [] {
    qx_transport_t descriptor{};
    descriptor.type = QX_TRANSPORT_TYPE_POSIX_TCP;
    descriptor.create_channel = &CreateChannel;
    descriptor.destroy_channel = &DestroyChannel;
    descriptor.build_msg = &BuildMsg;
    descriptor.process_msg = &ProcessMsg;
    descriptor.init_ctx = &Nothing;
    descriptor.clean_ctx = &NothingClean;
    descriptor.worker_start = &NoWorker;
    descriptor.worker_stop = &NoWorkerStop;
    return descriptor;
}();
constexpr qx_transport_pollers_t kPollers{2, {&NoPoll, &NoPoll}, nullptr};

qx_listener_t g_listener;  // what a server endpoint was accepted through (only compared)
int g_null_fd = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EnableNetLog(false);
    qx_transport_override(QX_TRANSPORT_TYPE_POSIX_TCP, &kTransport, &kPollers);
    InitOptions options{};
    options.worker_num = 2;
    options.domain_num = 2;
    options.domains[0] = DomainAttr{QX_CHANNEL_PRIORITY_NORMAL, 0, QX_SERVICE_CLIENT, 128};
    options.domains[1] = DomainAttr{QX_CHANNEL_PRIORITY_NORMAL, 0, QX_SERVICE_SERVER, 128};
    options.transport = QX_TRANSPORT_POSIX_TCP;
    options.ip_addr_num = 1;
    options.ip_addr[0][0] = 127;
    options.ip_addr[0][3] = 1;
    if (QxInit(&options, QX_OPT_WORKER_NUM | QX_OPT_DOMAIN | QX_OPT_IP_ADDR_NUM | QX_OPT_IP_ADDR |
                             QX_OPT_TRANSPORT) != 0) {
        std::abort();
    }
    g_null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const bool server = (data[0] & 1) != 0;
    const size_t read_size = data[0] >> 1;
    ++data;
    --size;
    qx_ctx_t* ctx = get_qx_ctx();
    qx_rpc_lock_writer();  // as the connection thread holds it
    qx_ep_t* ep = qx_ep_alloc(ctx, server ? QX_SERVICE_SERVER : QX_SERVICE_CLIENT);
    if (ep == nullptr) {
        std::abort();
    }
    ep->fd = g_null_fd;
    ep->flags.store(QX_EP_SOCKET_OPEN | QX_EP_READY, std::memory_order_relaxed);
    ep->listener = server ? &g_listener : nullptr;
    ep->transport_type = QX_TRANSPORT_TYPE_POSIX_TCP;
    ep->state.store(QX_EP_STATE_CONNECTED, std::memory_order_relaxed);
    g_known = NewChannel(ep, 1);
    for (size_t at = 0; at < size;) {
        const size_t n = read_size == 0 || size - at < read_size ? size - at : read_size;
        qx_ctrl_recv(ctx, ep, data + at, n);
        at += n;
    }
    if (ep->ctrl_len > QX_CTRL_MAX_LEN) {
        std::abort();
    }
    ctx->lb->destroy_channels(ctx, ep);
    if (g_known != nullptr) {
        DeleteChannel(g_known);
        g_known = nullptr;
    }
    if (ep->channel_count != 0) {
        std::abort();
    }
    ep->fd = -1;  // /dev/null stays open for the next input
    qx_ep_free(ep);
    qx_rpc_unlock_writer();
    return 0;
}
