// The in-memory transport of the tests; see fake_transport.h.
#include "fake_transport.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/api_lock.h"
#include "network/transport/load_balancer.h"
#include "network/transport/rcu.h"
#include "network/transport/tcp/tcp_channel_set.h"
#include "network/transport/wr_pool.h"

namespace zumet::vorn::network::testing {

namespace {

// Joins the channels of two endpoints in one process by pointers to each other, so a send becomes
// a copy into a receive WR of the peer domain's pool and a push onto the peer worker's event ring.
// Poll on that worker pops the WR and hands its memory to the receive callback; ReturnRxWr later
// puts it back into the pool. The sender's own WR joins its worker's pending list and is reported
// by a later Poll there. The two maps decide who is joined while channels are created; after that,
// sends follow the peer pointer.
constexpr uint32_t kBatch = 64;  // messages per receive-callback call

// The pairs and their channels (API lock or test thread).
std::map<qx_ep_t*, qx_ep_t*> g_pairs;
// Each vector is in creation order, so a reverse walk meets the latest channel first.
// DestroyChannel drops an entry once its vector is empty.
std::map<qx_ep_t*, std::vector<FakeChannel*>> g_channels;

FakeChannel* AsFake(qx_channel_t* channel) {
    return reinterpret_cast<FakeChannel*>(channel);
}

// Compares the raw network-order fields; the address family is not looked at.
bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The endpoint `ep` is joined with: its FakeConnection pair, else the endpoint of this process at
// the other end of its control connection (local and peer address crossed).
qx_ep_t* PairOf(qx_ep_t* ep) {
    // The explicit pair goes first because all FakeConnections carry the same two addresses: with
    // two of them alive, the address search could join endpoints of different connections.
    if (auto pair = g_pairs.find(ep); pair != g_pairs.end()) {
        return pair->second;
    }
    // Endpoints appear here once they have a channel, so the side that creates its channels first
    // finds no partner and is joined when the other side creates its own.
    for (const auto& [other, channels] : g_channels) {
        if (other != ep && SameAddress(other->local_addr, ep->peer_addr) &&
            SameAddress(other->peer_addr, ep->local_addr)) {
            return other;
        }
    }
    return nullptr;
}

// The latest channel of `ep` for (local, remote) without a peer, or NULL.
FakeChannel* Unjoined(qx_ep_t* ep, uint16_t local, uint16_t remote) {
    auto found = g_channels.find(ep);
    if (found == g_channels.end()) {
        return nullptr;
    }
    // Joined channels are skipped, so several channels of one worker pair join one to one.
    for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
        if ((*it)->local_worker == local && (*it)->remote_worker == remote &&
            (*it)->peer == nullptr) {
            return *it;
        }
    }
    return nullptr;
}

qx_channel_t* NewChannel(qx_ctx_t* ctx, qx_ep_t* ep, uint8_t domain, uint8_t main, uint16_t local,
                         uint16_t remote) {
    auto* channel = new FakeChannel{};
    channel->local_worker = local;
    channel->remote_worker = remote;
    qx_channel_t& common = channel->common;
    common.ep = ep;
    common.kind = QX_CHANNEL_POSIX_TCP;
    common.domain = domain;
    common.main = main;
    common.log_budget = 100;
    common.transport = ctx->transports[QX_TRANSPORT_TYPE_POSIX_TCP];
    if (qx_ep_t* pair = PairOf(ep); pair != nullptr) {
        // Local and remote swap at the other end: a new channel (1, 0) looks for the pair's (0,
        // 1).
        if (FakeChannel* peer = Unjoined(pair, remote, local); peer != nullptr) {
            channel->peer = peer;
            peer->peer = channel;
        }
    }
    g_channels[ep].push_back(channel);
    qx_ep_add_channel(ep, &common);
    EXPECT_EQ(qx_tcp_ch_set_add(ep, &common, {main, local, remote, 0}), 0);
    ++g_fake.channels_created;
    // The channel is already in the endpoint's list and channel set here, so a status callback
    // that sends at once can have it selected.
    channel_enter_state(&common, QX_CHANNEL_STATE_CONNECTED);
    channel_notify_state_change(&common, QX_CHANNEL_STATE_INIT, QX_CHANNEL_STATE_CONNECTED);
    return &common;
}

// Builds the full mesh: 2 local and 3 remote workers give 6 channels. Returns channel (0, 0), or
// NULL when either count is zero.
qx_channel_t* CreateChannel(qx_ctx_t* ctx, qx_dev_t*, qx_ep_t* ep, uint8_t domain, uint8_t main) {
    qx_channel_t* first = nullptr;
    for (uint16_t local = 0; local < ctx->worker_num; ++local) {
        for (uint16_t remote = 0; remote < ep->remote_worker_num; ++remote) {
            qx_channel_t* channel = NewChannel(ctx, ep, domain, main, local, remote);
            first = first != nullptr ? first : channel;
        }
    }
    return first;
}

void DestroyChannel(qx_ctx_t* ctx, qx_channel_t* common, void*) {
    FakeChannel* channel = AsFake(common);
    // Clearing the peer's pointer makes its next PostSend return QX_E_CONN_CLOSED instead of
    // reaching a freed channel, and lets Unjoined offer it to a new channel.
    if (channel->peer != nullptr) {
        channel->peer->peer = nullptr;
    }
    std::vector<FakeChannel*>& channels = g_channels[common->ep];
    std::erase(channels, channel);
    if (channels.empty()) {
        g_channels.erase(common->ep);
    }
    // Read before the change, since the notification needs both the old and the new state.
    const uint32_t old_state = qx_channel_state(common);
    channel_enter_state(common, QX_CHANNEL_STATE_CLOSED);
    channel_notify_state_change(common, old_state, QX_CHANNEL_STATE_CLOSED);
    qx_ep_del_channel(common->ep, common);
    ++g_fake.channels_destroyed;
    rcu_postpone(
        ctx, common->domain, [](void* arg) { delete static_cast<FakeChannel*>(arg); }, channel);
}

qx_channel_t* SelectFromSet(void* set, qx_worker_t*) {
    return qx_tcp_select_channel(set);
}

// iov[0] is the header and the remaining entries are data. Each error return comes before the WR
// is linked into the pending list, so a failed send gets no send callback.
int PostSend(qx_ctx_t* ctx, qx_worker_t* worker, qx_channel_t* common, qx_tx_wr_t* wr,
             BufVectorT* msg, Mode*) {
    // fetch_add yields the count before this call: fail_post_at 0 fails the first send, and the
    // default -1 matches none. Failed calls are counted too.
    if (g_fake.post_sends.fetch_add(1) == g_fake.fail_post_at) {
        return g_fake.fail_code;
    }
    FakeChannel* peer = AsFake(common)->peer;
    if (peer == nullptr) {
        return QX_E_CONN_CLOSED;
    }
    const uint16_t remote = peer->local_worker;
    const size_t header = msg->iov[0].iov_len;
    size_t data = 0;
    for (int i = 1; i < msg->count; ++i) {
        data += msg->iov[i].iov_len;
    }
    // Checked before a WR is taken, so a refused size has nothing to give back.
    if (header > ctx->meta_transport_off || data > ctx->raw_len) {
        return QX_E_INVALID_PARAM;
    }
    const uint8_t domain = peer->common.domain;
    void* entry = nullptr;
    if (qx_ring_dequeue_burst(ctx->wr_pools[domain]->ring, &entry, 1) == 0) {
        return QX_E_NO_WR;
    }
    auto* rx = static_cast<qx_rx_wr_t*>(entry);
    std::memcpy(rx->meta, msg->iov[0].iov_base, header);
    char* raw = static_cast<char*>(rx->raw);
    // Joins the data pieces back to back: lengths 100 and 50 land at offsets 0 and 100, with
    // data_len 150.
    for (int i = 1; i < msg->count; ++i) {
        std::memcpy(raw, msg->iov[i].iov_base, msg->iov[i].iov_len);
        raw += msg->iov[i].iov_len;
    }
    // The receiver's own channel, from which Poll and DeliverBatch find the endpoint. All fields
    // must be set before the enqueue below, as the receiving worker may pop the WR at once.
    rx->channel = &peer->common;
    rx->meta_len = static_cast<uint16_t>(header);
    rx->data_len = static_cast<uint32_t>(data);
    rx->worker = static_cast<uint8_t>(remote);
    // Domain in the high four bits, kind in the low four: domain 1 with kind 2 gives 0x12.
    rx->flags = static_cast<uint8_t>((domain << 4) | (wr->kind & 0xF));
    if (qx_ring_enqueue(ctx->workers[remote].domains[domain].rx_evq, rx) != 0) {
        // The WR returns to the pool it came from, or the pool would shrink with each full event
        // ring.
        qx_ring_enqueue(ctx->wr_pools[domain]->ring, rx);
        return QX_E_NO_WR;
    }
    // Complete the send on the sender's in-flight list; its poller reports it.
    qx_worker_domain_t& in_flight = worker->domains[common->domain];
    // Appends at the tail; the conditional below picks the old tail's link, or the head when the
    // list is empty.
    wr->next = nullptr;
    wr->prev = in_flight.pending_tail;
    (in_flight.pending_tail != nullptr ? in_flight.pending_tail->next : in_flight.pending_head) =
        wr;
    in_flight.pending_tail = wr;
    in_flight.tx_evq.add(1);
    wr->status = QX_TX_STATUS_OK;
    // The release store comes after the status and pairs with the acquire load in CompleteSends: a
    // poller that sees 1 also sees the status.
    std::atomic_ref<uint8_t>(wr->completions).store(1, std::memory_order_release);
    return 0;
}

void CompleteSends(qx_worker_t* worker, uint8_t domain) {
    qx_worker_domain_t& in_flight = worker->domains[domain];
    for (qx_tx_wr_t* wr = in_flight.pending_head; wr != nullptr;) {
        // Taken before the callback, after which the WR may already be in use again.
        qx_tx_wr_t* next = wr->next;
        // An unfinished WR is stepped over and stays linked, so it does not hold back later ones.
        if (std::atomic_ref<uint8_t>(wr->completions).load(std::memory_order_acquire) == 0) {
            wr = next;
            continue;
        }
        (wr->prev != nullptr ? wr->prev->next : in_flight.pending_head) = wr->next;
        (wr->next != nullptr ? wr->next->prev : in_flight.pending_tail) = wr->prev;
        in_flight.tx_evq.sub(1);
        qx_ep_t* ep = wr->channel->ep;
        if (qx_ep_stat_t* stat = qx_ep_stat(ep, wr->channel->domain, worker->id); stat != nullptr) {
            stat->tx_done.add(1);
        }
        worker->stat_tx_done.add(1);
        in_flight.tx_done.add(1);
        if (ep->send_cb != nullptr) {
            ep->send_cb(ep->conn, wr->user_ctx, wr->status);
        }
        wr = next;
    }
}

// Needs 1 to kBatch WRs of one endpoint, since the endpoint is taken from the first. The vectors
// live on this stack and end with the call; the WR memory they point to stays out of the pool
// until ReturnRxWr.
void DeliverBatch(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, qx_rx_wr_t* const* wrs,
                  uint32_t count) {
    BufVectorT msgs[kBatch];
    iovec iovs[2 * kBatch];
    for (uint32_t i = 0; i < count; ++i) {
        iovec* iov = &iovs[2 * i];
        iov[0] = iovec{wrs[i]->meta, wrs[i]->meta_len};
        iov[1] = iovec{wrs[i]->raw, wrs[i]->data_len};
        // A message without data shows just its header entry.
        msgs[i] = BufVectorT{iov, wrs[i]->data_len != 0 ? 2 : 1};
    }
    qx_ep_t* ep = wrs[0]->channel->ep;
    worker->stat_rx.add(count);
    // Counted before the callback, which may itself return the messages and raise the returned
    // count.
    qx_count_received(&worker->domains[domain], qx_ep_stat(ep, domain, worker->id), count);
    const qx_ep_rx_t& rx = ep->rx[worker->id];
    if (rx.cb != nullptr) {
        rx.cb(ep->conn, worker->id, ctx->domains[domain].channel_priority, msgs,
              static_cast<int>(count), rx.ctx);
    }
}

int Poll(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void*, uint32_t budget) {
    CompleteSends(worker, domain);
    qx_ring_t* ring = worker->domains[domain].rx_evq;
    // Capped by the array size: a budget of 200 takes at most 64, and the rest waits in the ring.
    const uint32_t want = budget < kBatch ? budget : kBatch;
    qx_rx_wr_t* wrs[kBatch];
    const uint32_t got = qx_ring_dequeue_up_to(ring, reinterpret_cast<void**>(wrs), want);
    uint32_t start = 0;
    // Runs one step past the last WR to flush the final run; i == got is tested first, so wrs[got]
    // is not read. Endpoints A, A, B give calls of 2 and 1; an empty ring gives none.
    for (uint32_t i = 1; i <= got; ++i) {
        if (i == got || wrs[i]->channel->ep != wrs[start]->channel->ep) {
            DeliverBatch(ctx, worker, domain, wrs + start, i - start);
            start = i;
        }
    }
    return static_cast<int>(got);
}

int RunThreadMessages(qx_ctx_t*, qx_worker_t*, uint8_t, void*, uint32_t) {
    g_fake.thread_msg_runs.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void ReturnRxWr(qx_ctx_t* ctx, qx_worker_t* worker, qx_rx_wr_t* wr, BufVectorT*) {
    // Read before the enqueue, after which another send may take and overwrite the WR.
    const uint8_t domain = qx_rx_wr_domain(wr);
    qx_ring_enqueue(ctx->wr_pools[domain]->ring, wr);
    worker->domains[domain].returned.add(1);
}

int InitCtx(qx_ctx_t*) {
    return 0;
}

void CleanCtx(qx_ctx_t*) {}

int WorkerStart(qx_worker_t*, WorkerInitOptions*) {
    return 0;
}

int WorkerStop(qx_worker_t*) {
    return 0;
}

// Entries not set here stay null. The pollers are passed separately, in kFakePollers.
constexpr qx_transport_t MakeFake() {
    qx_transport_t descriptor{};
    descriptor.type = QX_TRANSPORT_TYPE_POSIX_TCP;
    descriptor.post_send = &PostSend;
    descriptor.return_rx_wr = &ReturnRxWr;
    descriptor.create_channel = &CreateChannel;
    descriptor.destroy_channel = &DestroyChannel;
    descriptor.init_ctx = &InitCtx;
    descriptor.clean_ctx = &CleanCtx;
    descriptor.worker_start = &WorkerStart;
    descriptor.worker_stop = &WorkerStop;
    descriptor.select_channel = &SelectFromSet;
    return descriptor;
}

sockaddr_in Address(uint8_t last, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000000u | last);
    address.sin_port = htons(port);
    return address;
}

qx_ep_t* MakeEndpoint(qx_ctx_t* ctx, uint16_t side) {
    qx_ep_t* ep = qx_ep_alloc(ctx, side);
    if (ep == nullptr) {
        ADD_FAILURE() << "no endpoint of side " << side;
        return nullptr;
    }
    ep->transport_type = QX_TRANSPORT_TYPE_POSIX_TCP;
    ep->remote_transport_type = QX_TRANSPORT_TYPE_POSIX_TCP;
    // CreateChannel loops over this count, so it must be set before the channels are created.
    ep->remote_worker_num = ctx->worker_num;
    ep->state.store(QX_EP_STATE_CONNECTED, std::memory_order_release);
    const bool client = side == QX_SERVICE_CLIENT;
    ep->local_addr = client ? Address(1, 40000) : Address(2, 9000);
    ep->peer_addr = client ? Address(2, 9000) : Address(1, 40000);
    return ep;
}

// The lowest set bit, so mask 0b110 gives 1. The mask must not be zero, for which the builtin is
// undefined.
uint8_t FirstDomain(const qx_ep_t* ep) {
    return static_cast<uint8_t>(__builtin_ctz(ep->domain_mask));
}

}  // namespace

qx_channel_t* FakeChannelOf(qx_ep_t* ep, uint16_t local_worker, uint16_t remote_worker) {
    auto found = g_channels.find(ep);
    if (found == g_channels.end()) {
        return nullptr;
    }
    // Unlike Unjoined, this also returns channels that have a peer.
    for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
        if ((*it)->local_worker == local_worker && (*it)->remote_worker == remote_worker) {
            return &(*it)->common;
        }
    }
    return nullptr;
}

const qx_transport_t kFakeTransport = MakeFake();
const qx_transport_pollers_t kFakePollers{2, {&Poll, &RunThreadMessages}, nullptr};

FakeTransportSlot::FakeTransportSlot() {
    // The atomics make the state unassignable, so it is destroyed and built again in place.
    g_fake.~FakeTransportState();
    new (&g_fake) FakeTransportState{};
    qx_transport_override(QX_TRANSPORT_TYPE_POSIX_TCP, &kFakeTransport, &kFakePollers);
}

FakeTransportSlot::~FakeTransportSlot() {
    qx_transport_override(QX_TRANSPORT_TYPE_POSIX_TCP, nullptr);
}

FakeConnection::FakeConnection(qx_ctx_t* ctx) : ctx_(ctx) {
    qx_rpc_lock_writer();
    client_ = MakeEndpoint(ctx, QX_SERVICE_CLIENT);
    server_ = MakeEndpoint(ctx, QX_SERVICE_SERVER);
    // Both directions are entered before any channel exists, because NewChannel looks the pair up.
    // The client's channels are then made first and wait unjoined until the server's arrive.
    g_pairs[client_] = server_;
    g_pairs[server_] = client_;
    for (qx_ep_t* ep : {client_, server_}) {
        qx_ep_list_add(ctx, ep);
        EXPECT_EQ(ctx->lb->create_channels(ctx, ep), 0);
    }
    qx_rpc_unlock_writer();
}

FakeConnection::~FakeConnection() {
    qx_rpc_lock_writer();
    for (qx_ep_t* ep : {client_, server_}) {
        // Channels go first, while their endpoint is still valid: DestroyChannel uses it for the
        // notification and the list removal.
        ctx_->lb->destroy_channels(ctx_, ep);
        qx_ep_list_remove(ctx_, ep);
        g_pairs.erase(ep);
        // After its channel: the deferred calls of a domain run in order.
        rcu_postpone(
            ctx_, FirstDomain(ep), [](void* arg) { qx_ep_free(static_cast<qx_ep_t*>(arg)); }, ep);
    }
    qx_rpc_unlock_writer();
}

}  // namespace zumet::vorn::network::testing
