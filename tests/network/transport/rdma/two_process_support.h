// Helpers of the RDMA two-process tests (a client in this process on 198.18.0.1, a server peer
// process on 198.18.0.2, over the sandbox's veth pair): the addresses, whether the veth pair is
// there, one side's process (context, memory, polling workers, callbacks), sending with retries
// while the channels come up, and the connected channel of a connection.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "../polling_workers.h"
#include "network/transport/api_lock.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/tcp/posix_net_lookup.h"
#include "network/transport/transport_api.h"
#include "rdma_test_support.h"

namespace zumet::vorn::network::testing {

inline constexpr uint8_t kPeerClientIp[4] = {198, 18, 0, 1};
inline constexpr uint8_t kPeerServerIp[4] = {198, 18, 0, 2};

inline EntityAddrT PeerAddress(const uint8_t (&ip)[4], uint16_t port) {
    EntityAddrT addr{};
    std::memcpy(addr.addr, ip, 4);
    addr.port = htons(port);
    return addr;
}

// Whether both ends of the veth pair are up (the tests skip without them).
inline bool VethPresent() {
    char name[QX_POSIX_IF_NAME_LEN];
    uint32_t client = 0;
    uint32_t server = 0;
    std::memcpy(&client, kPeerClientIp, 4);
    std::memcpy(&server, kPeerServerIp, 4);
    return PosixPortLinkCheck(client, name) && PosixPortLinkCheck(server, name);
}

// The first connected channel of `conn`, or NULL (looked at under the API lock).
inline qx_channel_t* ConnectedChannel(unsigned long conn) {
    qx_rpc_lock_writer();
    qx_ep_t* ep = qx_ep_lookup(get_qx_ctx(), conn);
    qx_channel_t* found = nullptr;
    for (qx_channel_t* c = ep != nullptr ? ep->channel_head : nullptr; c != nullptr; c = c->next) {
        if (qx_channel_state(c) == QX_CHANNEL_STATE_CONNECTED) {
            found = c;
            break;
        }
    }
    qx_rpc_unlock_writer();
    return found;
}

// Sends one message from `worker` to the peer's worker `remote`, retrying (and polling) while
// the channels come up, the send queue is full or an on-demand piece of the message's memory is
// being registered: SendMessage's result, or -1719 when it never went within WaitFor's bound.
// `user_ctx` goes to the send callback.
inline int SendRetrying(unsigned long conn, uint16_t worker, uint16_t remote, BufVectorT* msg,
                        const std::function<void()>& poll, void* user_ctx = nullptr) {
    Mode mode{1, QX_CHANNEL_PRIORITY_NORMAL, remote};
    int rc = 0;
    const bool ok = WaitFor([&] {
        int sent = 0;
        rc = SendMessage(conn, worker, msg, 1, &mode, user_ctx, &sent);
        if (rc == QX_E_NO_CHANNEL || rc == QX_E_CONN_INITIALIZING || rc == QX_E_SQ_FULL ||
            rc == QX_E_MR_PENDING) {
            poll();
            return false;
        }
        return true;
    });
    return ok ? rc : QX_E_NO_CHANNEL;
}

// One side of a two-process test: the context over transport `mask` on the device of `ip` with
// `workers` polling threads of `domain`, the verbs table `ops` in place while it lives, its
// registered memory (a `Memory` made from `memory_args` once the context is up; unregistered by
// QxExit) and the callbacks.
template <class Memory, SendCallback kOnSent, ReceiveCallback kOnReceive>
class TransportProcess {
  public:
    template <class... MemoryArgs>
    TransportProcess(uint8_t mask, uint16_t workers, const uint8_t (&ip)[4], DomainAttr domain,
                     const VerbsOps* ops, MemoryArgs&&... memory_args)
        : verbs_(ops), workers_(workers, domain.service_type, QX_CHANNEL_PRIORITY_NORMAL) {
        InitOptions options = Options(workers, {domain}, mask, 1);
        std::memcpy(options.ip_addr[0], ip, 4);
        std::memset(options.ip_addr[0] + 4, 0, 12);
        ok_ = QxInit(&options, kBaseMask) == 0;
        if (ok_) {
            memory_ = std::make_unique<Memory>(std::forward<MemoryArgs>(memory_args)...);
            ok_ = memory_->ok() && RegisterSendCallback(0, kOnSent) == 0 &&
                  RegisterReceiveCallback(0, 0xFFFF, kOnReceive) == 0;
        }
    }
    ~TransportProcess() {
        workers_.Stop();
        QxExit();
    }
    TransportProcess(const TransportProcess&) = delete;
    TransportProcess& operator=(const TransportProcess&) = delete;

    bool ok() const { return ok_; }
    Memory& memory() { return *memory_; }
    void Run(std::function<void(uint16_t, const std::function<void()>&)> body) {
        workers_.Run(std::move(body));
    }
    void RunToEnd(std::function<void(uint16_t, const std::function<void()>&)> body) {
        workers_.RunToEnd(std::move(body));
    }

  private:
    ScopedVerbs verbs_;
    PollingWorkers workers_;
    bool ok_ = false;
    std::unique_ptr<Memory> memory_;
};

}  // namespace zumet::vorn::network::testing
