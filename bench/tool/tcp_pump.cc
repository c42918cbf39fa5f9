/*
 * Measures how fast one TCP connection moves bytes between a writer on the benchmark thread and a
 * discarding reader on a second thread. The listening socket is set up once and serves every
 * iteration, while each iteration starts its own reader and opens its own connection. Closing the
 * writer's socket is what ends the reader's loop, so the close must come before the join. Bytes
 * and seconds add up across iterations into one average rate.
 */
#include "tool/tcp_pump.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "tool/cluster_process.h"

namespace zumet::vorn::bench {
namespace {

constexpr size_t kPumpWrite = 1 << 20;
constexpr uint64_t kPumpBytes = 1ULL << 30;

bool ToSockaddr(const std::string& ip, uint16_t port, sockaddr_in* out) {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    return inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1;
}

// Reads the one connection of `listener` to its end, on the cluster's CPUs.
void Discard(int listener) {
    // A new thread inherits its creator's CPU mask, here the client's, so the reader has to move
    // itself; pid 0 means the calling thread only, and the writer stays put.
    const cpu_set_t cluster_cpus = CpuSet(SideCpus(1));
    sched_setaffinity(0, sizeof(cluster_cpus), &cluster_cpus);
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
        return;
    }
    std::vector<char> sink(kPumpWrite);
    while (read(fd, sink.data(), sink.size()) > 0) {
    }
    close(fd);
}

}  // namespace

double RunTcpPump(benchmark::State& state, const PumpAddresses& addresses) {
    PinClient();
    sockaddr_in server{};
    sockaddr_in client{};
    // Source port 0 leaves the port to the kernel, so each iteration's connection can take a fresh
    // one.
    if (!ToSockaddr(addresses.server_ip, addresses.server_port, &server) ||
        (!addresses.client_ip.empty() && !ToSockaddr(addresses.client_ip, 0, &client))) {
        state.SkipWithError("bad pump address");
        return 0;
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    socklen_t length = sizeof(server);
    // getsockname writes the bound address back into `server`: with port 0 requested, this is how
    // connect learns the real port.
    if (bind(listener, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&server), &length) != 0) {
        state.SkipWithError(("no pump listener on " + addresses.server_ip).c_str());
        close(listener);
        return 0;
    }
    using Clock = std::chrono::steady_clock;
    double seconds = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        // The socket already listens, so connect can succeed even before this thread reaches
        // accept.
        std::thread reader(Discard, listener);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (!addresses.client_ip.empty()) {
            bind(fd, reinterpret_cast<sockaddr*>(&client), sizeof(client));
        }
        if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
            shutdown(listener, SHUT_RDWR);  // ends the reader's accept
            reader.join();
            close(fd);
            close(listener);
            state.SkipWithError(("no pump connection to " + addresses.server_ip).c_str());
            return 0;
        }
        const std::vector<char> block(kPumpWrite, 'p');
        const auto start = Clock::now();
        for (uint64_t sent = 0; sent < kPumpBytes;) {
            const ssize_t n = write(fd, block.data(), block.size());
            if (n <= 0) {
                break;
            }
            sent += static_cast<uint64_t>(n);
        }
        // The clock runs on through the join because write returns once bytes are in the socket
        // buffer, not when they are read.
        close(fd);
        reader.join();  // every byte has been read
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        bytes += kPumpBytes;
    }
    close(listener);
    // Decimal megabytes: 1 GiB in 0.5 s gives about 2147 MB/s.
    const double megabytes_per_s = static_cast<double>(bytes) / seconds / 1e6;
    state.counters["MB_per_s"] = megabytes_per_s;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    return megabytes_per_s;
}

}  // namespace zumet::vorn::bench
