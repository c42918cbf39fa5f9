// What the TCP transports' two-process tests share: the messages they send (meta text and data,
// alive until the send callback), a data pattern, a send that retries while the channels come up,
// an echo worker's round, and IPv4 addresses. Each test process registers memory and callbacks of
// its own.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "network/transport/transport_api.h"
#include "polling_workers.h"
#include "transport_test_support.h"

namespace zumet::vorn::network::testing {

// A message with its meta text and data, alive until its send callback deletes it. The tests put
// its origin into the meta text: "<tag> <client worker> <index>".
struct Outgoing {
    Outgoing(const std::string& header_text, std::string data_text)
        : header(header_text), data(std::move(data_text)) {
        std::memcpy(meta.data(), header.data(), header.size());
        iov[0] = iovec{meta.data(), header.size()};
        iov[1] = iovec{data.data(), data.size()};
        msg = BufVectorT{iov, data.empty() ? 1 : 2};
    }
    alignas(64) std::array<char, QX_DEFAULT_META_BLOCK> meta{};
    std::string header;
    std::string data;
    iovec iov[2];
    BufVectorT msg;
};

// `n` bytes that differ with `seed` and along the buffer (also across 4 KiB pages).
inline std::string Pattern(size_t n, unsigned seed) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        text[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 12)) & 0xFF);
    }
    return text;
}

// The client worker named in a meta text "<tag> <client worker> <index>".
inline uint16_t ClientWorkerOf(const std::string& meta) {
    return static_cast<uint16_t>(std::atoi(meta.c_str() + meta.find(' ') + 1));
}

// Sends one message to `remote`, retrying while the channels are still coming up or the queue is
// full: the send's result (0 or the code that ended the retries).
inline int Send(unsigned long conn, uint16_t worker, uint16_t remote, Outgoing* out,
                const std::function<void()>& poll) {
    Mode mode{1, QX_CHANNEL_PRIORITY_NORMAL, remote};
    int rc = 0;
    const bool ok = WaitFor([&] {
        int sent = 0;
        rc = SendMessage(conn, worker, &out->msg, 1, &mode, out, &sent);
        if (rc == QX_E_NO_CHANNEL || rc == QX_E_CONN_INITIALIZING || rc == QX_E_SEND_BY_DEVICE) {
            poll();
            return false;
        }
        return true;
    });
    return ok ? rc : QX_E_NO_CHANNEL;
}

// One round of an echo worker: polls, then sends every message of its inbox back to the client
// worker named in it.
inline void EchoRound(uint16_t worker, const std::function<void()>& poll) {
    poll();
    std::vector<Message> inbox;
    inbox.swap(*t_inbox);
    for (Message& m : inbox) {
        auto* out = new Outgoing(m.meta, std::move(m.data));
        if (Send(m.conn, worker, ClientWorkerOf(m.meta), out, poll) != 0) {
            delete out;
        }
    }
}

inline EntityAddrT Address(const uint8_t (&ip)[4], uint16_t port) {
    EntityAddrT addr{};
    std::memcpy(addr.addr, ip, 4);
    addr.port = htons(port);
    return addr;
}

}  // namespace zumet::vorn::network::testing
