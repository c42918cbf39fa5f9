// Fuzzes the TCP load-balance record: qx_tcp_process_lb_record on the raw bytes, and the control
// protocol's walk of a load-balance message's transport records (qx_ctrl_recv) into the record
// handling, the stores' accessors, channel creation from what the peer announced, the channel
// sets and the load balancer's selection.
//
// Input: byte 0 bit 0 makes the endpoint a server (accepted) one; bytes 1 to 4 are the
// load-balance header's device count, worker count, transport type and domain count; the rest is
// both one raw record and the message's payload of records. The transport in the POSIX TCP slot
// makes, from the store a new main channel would use, one channel per announced serving worker
// (its id as the peer announced it) on the local device of each announced address, and enters it
// into the main table; every store byte the accessors hand out is read. A read past a record, a
// store or a table, a leak or an endless loop is found.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "network/transport/api_lock.h"
#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/control_msg.h"
#include "network/transport/endpoint.h"
#include "network/transport/load_balancer.h"
#include "network/transport/tcp/tcp_channel_set.h"
#include "network/transport/tcp/tcp_lb_record.h"
#include "network/transport/transport.h"

namespace {

using namespace zumet::vorn::network;

volatile uint32_t g_sink;

void Touch(const uint8_t* bytes, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i < len; ++i) {
        sum += bytes[i];
    }
    g_sink = sum;
}

qx_channel_t* CreateChannel(qx_ctx_t* ctx, qx_dev_t*, qx_ep_t* ep, uint8_t domain, uint8_t main) {
    const qx_tcp_lb_store_t* store = qx_tcp_lb_peer_store(ep, main);
    if (store == nullptr) {
        return nullptr;
    }
    qx_tcp_lb_worker_t worker{};
    for (uint32_t i = 0; qx_tcp_lb_peer_worker(ep, store, i, &worker); ++i) {
        if ((worker.service_mask & QX_SERVICE_SERVER) == 0) {
            continue;
        }
        uint8_t addr[QX_TCP_LB_ADDR_LEN];
        for (uint32_t slot = 0; qx_tcp_lb_peer_addr(ep, store, slot, addr); ++slot) {
            Touch(addr, QX_TCP_LB_ADDR_LEN);
            for (uint16_t local = 0; local < ctx->worker_num; ++local) {
                auto* channel = new qx_channel_t{};
                channel->ep = ep;
                channel->domain = domain;
                channel->main = main;
                channel->kind = QX_CHANNEL_POSIX_TCP;
                channel->transport = ctx->transports[QX_TRANSPORT_TYPE_POSIX_TCP];
                channel->state.store(QX_CHANNEL_STATE_CONNECTED);
                qx_ep_add_channel(ep, channel);
                const uint8_t dev = static_cast<uint8_t>(addr[3] % ctx->dev_num);
                qx_tcp_ch_set_add(ep, channel, {main, local, worker.worker_id, dev});
            }
        }
    }
    return nullptr;
}

void DestroyChannel(qx_ctx_t*, qx_channel_t* channel, void*) {
    qx_ep_del_channel(channel->ep, channel);
    delete channel;
}

void ProcessMsg(qx_ctx_t* ctx, int type, const void* payload, uint32_t len, void* ep, int, int) {
    qx_tcp_process_lb_record(ctx, type, payload, len, static_cast<qx_ep_t*>(ep));
}

qx_channel_t* SelectChannel(void* set, qx_worker_t*) {
    return qx_tcp_select_channel(set);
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
    descriptor.process_msg = &ProcessMsg;
    descriptor.select_channel = &SelectChannel;
    descriptor.init_ctx = &Nothing;
    descriptor.clean_ctx = &NothingClean;
    descriptor.worker_start = &NoWorker;
    descriptor.worker_stop = &NoWorkerStop;
    return descriptor;
}();
constexpr qx_transport_pollers_t kPollers{2, {&NoPoll, &NoPoll}, nullptr};

qx_listener_t g_listener;  // what a server endpoint was accepted through (only compared)
int g_null_fd = -1;

// A load-balance message of the header bytes and `payload`, at most 8192 bytes.
std::vector<uint8_t> LbMessage(const uint8_t* header, const uint8_t* payload, size_t len) {
    len = len < QX_CTRL_MAX_BODY ? len : QX_CTRL_MAX_BODY;
    std::vector<uint8_t> message(QX_CTRL_HDR_LEN + len);
    qx_msg_hdr_t hdr{};
    std::memcpy(hdr.check, QX_CTRL_CHECK_DATA, sizeof(hdr.check));
    hdr.type = QX_CTRL_LB;
    hdr.length = static_cast<uint32_t>(message.size());
    hdr.payload_off = QX_CTRL_HDR_LEN - QX_CTRL_BASE_LEN;
    hdr.lb.dev_num = header[0];
    hdr.lb.worker_num = header[1];
    hdr.lb.transport_type = header[2];
    hdr.lb.domain_num = header[3];
    std::memcpy(message.data(), &hdr, sizeof(hdr));
    std::memcpy(message.data() + QX_CTRL_HDR_LEN, payload, len);
    return message;
}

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
    options.ip_addr_num = 2;
    options.ip_addr[0][0] = 127;
    options.ip_addr[0][3] = 1;
    options.ip_addr[1][0] = 127;
    options.ip_addr[1][3] = 2;
    if (QxInit(&options, QX_OPT_WORKER_NUM | QX_OPT_DOMAIN | QX_OPT_IP_ADDR_NUM | QX_OPT_IP_ADDR |
                             QX_OPT_TRANSPORT) != 0) {
        std::abort();
    }
    g_null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) {
        return 0;
    }
    const bool server = (data[0] & 1) != 0;
    const uint8_t* header = data + 1;
    const uint8_t* records = data + 5;
    const size_t len = size - 5;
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

    // The raw record, as a transport is handed it.
    const int rc = qx_tcp_process_lb_record(ctx, 0, records, len, ep);
    if (rc != 0 && rc != -1) {
        std::abort();
    }
    // The same bytes as the records of a load-balance message.
    const std::vector<uint8_t> message = LbMessage(header, records, len);
    qx_ctrl_recv(ctx, ep, message.data(), message.size());
    if (ep->lb_priv != nullptr) {
        for (uint16_t w = 0; w < ctx->worker_num; ++w) {
            qx_worker_t* worker = &ctx->workers[w];
            for (uint16_t remote = 0; remote < QX_TCP_MAX_WORKERS; ++remote) {
                Mode mode{1, QX_CHANNEL_PRIORITY_NORMAL, remote};
                qx_channel_t* channel =
                    ctx->lb->select_channel(ctx, worker, ep, nullptr, nullptr, &mode);
                if (channel != nullptr && channel->ep != ep) {
                    std::abort();
                }
            }
        }
    }
    ctx->lb->destroy_channels(ctx, ep);
    if (ep->channel_count != 0) {
        std::abort();
    }
    ep->fd = -1;  // /dev/null stays open for the next input
    qx_ep_free(ep);
    qx_rpc_unlock_writer();
    return 0;
}
