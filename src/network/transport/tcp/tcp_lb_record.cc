// The TCP load-balance record; see tcp_lb_record.h.
#include "network/transport/tcp/tcp_lb_record.h"

#include <atomic>
#include <cstring>

#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/net_log.h"

namespace zumet::vorn::network {

namespace {

// Carries the server side's device addresses and worker listen ports to the client side and reads
// them back there. Building fills a record from the context; processing checks its length and
// copies all but the four head bytes into one of the endpoint's two stores, setting `valid` last.
// Whoever makes a channel first asks for the store, which is handed out only once `valid` is seen,
// and then reads worker entries and address slots through it. The limits for those reads come from
// the peer counts kept on the endpoint, not from the store.
void PutU16(uint8_t* at, uint16_t value) {
    std::memcpy(at, &value, sizeof(value));
}

// Copies instead of casting the pointer, since a byte pointer promises no alignment for a 16-bit
// read.
uint16_t GetU16(const uint8_t* at) {
    uint16_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

uint32_t Min(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// A store's bytes are written by the connection thread while a worker may read them for a
// reconnect: byte by byte as relaxed atomics (see the header on what a reader may see).
void StoreBytes(uint8_t* to, const uint8_t* from, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        std::atomic_ref<uint8_t>(to[i]).store(from[i], std::memory_order_relaxed);
    }
}
void LoadBytes(uint8_t* to, const uint8_t* from, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        // The cast is there because atomic_ref is used on a non-const object; the load itself
        // writes nothing.
        to[i] =
            std::atomic_ref<uint8_t>(const_cast<uint8_t&>(from[i])).load(std::memory_order_relaxed);
    }
}
// The two bytes are loaded one at a time, so during a rewrite even a single value can join an old
// byte with a new one.
uint16_t LoadU16(const uint8_t* at) {
    uint8_t bytes[sizeof(uint16_t)];
    LoadBytes(bytes, at, sizeof(bytes));
    return GetU16(bytes);
}

}  // namespace

int qx_tcp_build_lb_record(const qx_ctx_t* ctx, int mode, void* out, const qx_ep_t* ep,
                           uint8_t type, qx_tcp_listen_port_fn_t listen_port) {
    if (mode != 0 || !qx_ep_is_server(ep)) {
        return 0;
    }
    auto* record = static_cast<uint8_t*>(out);
    record[0] = type;
    record[1] = 0;
    PutU16(record + 2, static_cast<uint16_t>(QX_TCP_LB_LEN));
    // Slots past the device count are not touched, so their zeros are those of the caller's
    // buffer; the same holds for the worker entries below.
    const uint32_t devs = Min(ctx->dev_num, QX_TCP_LB_ADDR_SLOTS);
    for (uint32_t d = 0; d < devs; ++d) {
        std::memcpy(record + QX_TCP_LB_ADDR_OFF + d * QX_TCP_LB_ADDR_LEN, ctx->devs[d].addr,
                    QX_TCP_LB_ADDR_LEN);
    }
    const uint32_t workers = Min(ctx->worker_num, QX_TCP_LB_WORKER_SLOTS);
    for (uint32_t w = 0; w < workers; ++w) {
        const qx_worker_t& worker = ctx->workers[w];
        uint8_t* entry = record + QX_TCP_LB_WORKER_OFF + w * QX_TCP_LB_WORKER_LEN;
        // Without a `listen_port` function the entry still carries the worker's id and service
        // type, with port 0.
        PutU16(entry, listen_port != nullptr ? listen_port(&worker) : 0);
        PutU16(entry + 2, worker.id);
        PutU16(entry + 4, worker.service_type);
    }
    return static_cast<int>(QX_TCP_LB_LEN);
}

int qx_tcp_process_lb_record(qx_ctx_t*, int mode, const void* record, size_t len, qx_ep_t* ep) {
    if (mode != 0 || qx_ep_is_server(ep)) {
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(record);
    // The length field is read only when its bytes are there; a shorter record falls back to `len`
    // and fails the next test anyway.
    const uint32_t length = len >= 4 ? GetU16(bytes + 2) : static_cast<uint32_t>(len);
    if (len != QX_TCP_LB_LEN || length != QX_TCP_LB_LEN) {
        // Logs whichever length is wrong, `len` first: a 452-byte record whose field says 400 logs
        // 400.
        QX_LOG(QX_LOG_ERROR,
               "Ovat tcp receive wrong lb msg, expected msg len %d, actually msg len %d.",
               static_cast<int>(QX_TCP_LB_LEN),
               static_cast<int>(len != QX_TCP_LB_LEN ? len : length));
        return -1;
    }
    qx_tcp_lb_store_t& store =
        ep->tcp_lb_store[bytes[0] == QX_TRANSPORT_TYPE_OVAT_TCP ? QX_TCP_LB_STORE_OVAT
                                                                : QX_TCP_LB_STORE_OTHER];
    // Copying from offset 4 puts address slot 0 at store offset 0, and the remaining 448 bytes
    // fill the store exactly.
    StoreBytes(store.bytes, bytes + QX_TCP_LB_ADDR_OFF, QX_TCP_LB_STORE_LEN);
    // Pairs with the acquire load in qx_tcp_lb_peer_store, so a reader that sees 1 also sees the
    // first record's bytes. A later record is copied in with `valid` still 1.
    std::atomic_ref<uint8_t>(store.valid).store(1, std::memory_order_release);
    return 0;
}

const qx_tcp_lb_store_t* qx_tcp_lb_peer_store(const qx_ep_t* ep, uint8_t main) {
    if ((ep->flags.load(std::memory_order_acquire) & QX_EP_CLOSING) != 0) {
        return nullptr;
    }
    const int which =
        main != 0 && qx_ep_lb_field(ep->remote_transport_type) == QX_TRANSPORT_TYPE_OVAT_TCP
            ? QX_TCP_LB_STORE_OVAT
            : QX_TCP_LB_STORE_OTHER;
    const qx_tcp_lb_store_t& store = ep->tcp_lb_store[which];
    return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(store.valid))
                       .load(std::memory_order_acquire) != 0
               ? &store
               : nullptr;
}

bool qx_tcp_lb_peer_worker(const qx_ep_t* ep, const qx_tcp_lb_store_t* store, uint32_t index,
                           qx_tcp_lb_worker_t* out) {
    if (index >= Min(qx_ep_lb_field(ep->remote_worker_num), QX_TCP_LB_WORKER_SLOTS)) {
        return false;
    }
    // Record offsets shift down by the four head bytes: entry 1 is at 260 - 4 + 6 = 262 in the
    // store.
    const uint8_t* entry =
        store->bytes + (QX_TCP_LB_WORKER_OFF - QX_TCP_LB_ADDR_OFF) + index * QX_TCP_LB_WORKER_LEN;
    out->port = LoadU16(entry);
    out->worker_id = LoadU16(entry + 2);
    out->service_mask = LoadU16(entry + 4);
    return true;
}

bool qx_tcp_lb_peer_addr(const qx_ep_t* ep, const qx_tcp_lb_store_t* store, uint32_t index,
                         uint8_t (&out)[QX_TCP_LB_ADDR_LEN]) {
    if (index >= Min(qx_ep_lb_field(ep->remote_dev_num), QX_TCP_LB_ADDR_SLOTS)) {
        return false;
    }
    LoadBytes(out, store->bytes + index * QX_TCP_LB_ADDR_LEN, QX_TCP_LB_ADDR_LEN);
    return true;
}

}  // namespace zumet::vorn::network
