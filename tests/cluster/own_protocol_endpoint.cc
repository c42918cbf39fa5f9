#include "cluster/own_protocol_endpoint.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "cluster/cluster_description.h"
#include "cluster/idle_spin.h"
#include "cluster/own_protocol_reply.h"
#include "common/host_utils.h"
#include "network/global_init.h"
#include "network/interface.h"
#include "network/mempool/block_pool.h"
#include "network/mempool/proxy_pool.h"
#include "network/net_option.h"
#include "network/thread_init.h"
#include "network/transport/rdma/softverbs/fabric.h"
#include "network/transport/rdma/softverbs/softverbs.h"
#include "network/utils/conversion.h"
#include "vorn_log.h"

namespace zumet::vorn::testcluster {

using Clock = std::chrono::steady_clock;
using network::TransportInterface;

struct OwnProtocolEndpoint::Listener {
    std::string name;
    std::string data_address;
    network::EntityAddrT addr{};
    FakeChunkServer* server = nullptr;
    std::vector<std::unique_ptr<Worker>>* workers = nullptr;
    std::atomic<bool> serving{false};  // written by the controlling thread, read by workers
    std::atomic<uint64_t> requests_on_channel[2] = {0, 0};  // by channel priority

    // The connections accepted and still open: added on the transport's connection thread,
    // removed there when the peer closes, by a worker that closes one, or by StopServer.
    mutable std::mutex connections_mutex;
    std::set<unsigned long> connections;
    void Forget(unsigned long conn) {
        std::lock_guard lock(connections_mutex);
        connections.erase(conn);
    }
    bool Holds(unsigned long conn) const {
        std::lock_guard lock(connections_mutex);
        return connections.count(conn) != 0;
    }
};

// One reply on its way: its header block, payload and gather list, from its worker's pool.
struct OwnProtocolEndpoint::ReplySend {
    OwnProtocolEndpoint::Listener* listener = nullptr;
    unsigned long conn = 0;
    network::Mode mode{};
    void* header_block = nullptr;
    common::IOSlice payload;
    std::vector<iovec> iov;
    Clock::time_point due;
    bool in_use = false;
};

namespace {

// Transport refusals that pass: the reply is tried again on the worker's next round.
bool Passing(int code) {
    return code == network::QX_E_CONN_INITIALIZING || code == network::QX_E_NO_FC_CREDIT ||
           code == network::QX_E_SQ_FULL || code == network::QX_E_SEND_BY_DEVICE ||
           code == network::QX_E_MR_PENDING;
}

// RDMA without a card: installs the software provider and, when VORN_SOFTVERBS_DIR names a
// fabric directory, writes a device for each of `ips` and for `client_address` into it. Without
// the variable the verbs go to a card, if there is one. False with the reason.
bool PrepareSoftFabric(const std::set<std::string>& ips, const std::string& client_address,
                       std::string* error) {
    network::softverbs::Install();
    const char* dir = std::getenv("VORN_SOFTVERBS_DIR");
    if (dir == nullptr || dir[0] == '\0') {
        return true;
    }
    std::set<std::string> addresses = ips;
    addresses.insert(client_address);
    std::vector<network::softverbs::DeviceSpec> devices;
    for (const std::string& ip : addresses) {
        std::string name = "soft_" + ip;
        std::replace(name.begin(), name.end(), '.', '_');
        devices.push_back({name, ip, network::softverbs::DeviceLimits{}});
    }
    if (const int code = network::softverbs::CreateFabric(dir, devices); code != 0) {
        *error = std::string("cannot write the software RDMA fabric in ") + dir + ": " +
                 std::strerror(-code);
        return false;
    }
    return true;
}

constexpr uint32_t kRdmaMaxSendSge = 10;
constexpr uint32_t kRdmaMaxRndvSge = 18;
constexpr int kPollBudget = 64;
constexpr auto kIdleSpin = std::chrono::microseconds(200);
constexpr auto kIdleSleep = std::chrono::microseconds(50);
constexpr auto kDrainTime = std::chrono::seconds(1);

}  // namespace

// Every page is written with its own value (an atomic or of 0), which changes nothing even where
// the transport has already placed something.
void FaultInTransportRegion() {
    const network::mempool::ProxyPool* pool = network::mempool::ProxyPool::Get();
    auto* base = static_cast<char*>(pool->region_base());
    const auto size = static_cast<size_t>(pool->pool_size());
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t offset = 0; base != nullptr && offset < size; offset += page) {
        std::atomic_ref<char>(base[offset]).fetch_or(0, std::memory_order_relaxed);
    }
}

// One transport worker: its thread polls, answers and sends. Everything below `id` belongs to
// that thread.
struct OwnProtocolEndpoint::Worker {
    uint16_t id = 0;
    bool high_priority_channel = false;
    // RDMA: a reply's payload goes out of the worker's transport buffers (the peer READs it by
    // its remote key, or the card gathers it by its local key); the fake servers' payloads lie
    // in the RPC library's blocks, which are not registered, and are copied first.
    bool payload_in_transport_buffers = false;
    std::atomic<int> init_result{1};  // 1 while starting, then ThreadLocalInit's code
    std::atomic<bool> draining{false};
    std::atomic<int> in_flight{0};  // replies the transport holds (read by the controller)

    std::vector<std::unique_ptr<ReplySend>> sends;  // every record made
    std::vector<ReplySend*> idle;
    std::deque<ReplySend*> waiting;  // delayed, or refused for now
    std::vector<std::pair<Listener*, unsigned long>> to_close;

    ReplySend* Take();
    void Give(ReplySend* send);
    // Hands the reply to the transport, or keeps it waiting, or drops it.
    void Send(ReplySend* send);
    // Sends the waiting replies that are due; how many went.
    int SendDue();
    void Run(const std::atomic<bool>& stop);
};

OwnProtocolEndpoint::ReplySend* OwnProtocolEndpoint::Worker::Take() {
    if (idle.empty()) {
        sends.push_back(std::make_unique<ReplySend>());
        idle.push_back(sends.back().get());
    }
    ReplySend* send = idle.back();
    idle.pop_back();
    send->in_use = true;
    return send;
}

void OwnProtocolEndpoint::Worker::Give(ReplySend* send) {
    if (send->header_block != nullptr) {
        network::mempool::GetHeadPool().ReturnMem(send->header_block);
        send->header_block = nullptr;
    }
    send->payload.clear();
    send->iov.clear();
    send->in_use = false;
    idle.push_back(send);
}

void OwnProtocolEndpoint::Worker::Send(ReplySend* send) {
    if (!send->listener->serving.load(std::memory_order_acquire)) {
        Give(send);
        return;
    }
    if (send->due > Clock::now()) {
        waiting.push_back(send);
        return;
    }
    network::BufVectorT message{send->iov.data(), static_cast<int32_t>(send->iov.size())};
    int sent = 0;
    const int code = TransportInterface::Get()->SendMessage(send->conn, id, &message, 1,
                                                            &send->mode, send, &sent);
    if (code == 0 && sent == 1) {
        in_flight.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (Passing(code)) {
        waiting.push_back(send);
        return;
    }
    CHANNEL_LOG_LIMITED(chunkserver_logger, warning, 10, 1)
        << send->listener->name << ": own-protocol reply dropped, SendMessage " << code;
    Give(send);
}

int OwnProtocolEndpoint::Worker::SendDue() {
    int went = 0;
    const Clock::time_point now = Clock::now();
    for (size_t n = waiting.size(); n > 0; --n) {
        ReplySend* send = waiting.front();
        waiting.pop_front();
        if (send->due <= now) {
            // A connection is forgotten before the transport closes it and frees its endpoint
            // after the workers' next polls: one still held here stays valid for this send.
            if (send->listener->Holds(send->conn)) {
                send->due = now;
                Send(send);
            } else {
                Give(send);  // its client went away while the reply waited
            }
            ++went;
        } else {
            waiting.push_back(send);
        }
    }
    return went;
}

namespace {

using ReplySend = OwnProtocolEndpoint::ReplySend;

thread_local OwnProtocolEndpoint::Worker* t_worker = nullptr;

void OnSendDone(unsigned long, void* user_ctx, unsigned int status) {
    auto* send = static_cast<ReplySend*>(user_ctx);
    if (status != network::QX_SEND_OK) {
        CHANNEL_LOG_LIMITED(chunkserver_logger, info, 10, 1)
            << send->listener->name << ": own-protocol reply not delivered, status " << status;
    }
    t_worker->in_flight.fetch_sub(1, std::memory_order_relaxed);
    t_worker->Give(send);
}

// Turns an answer into a send record: the header part copied into a head-pool block, the
// payload's pieces gathered behind it (copied into a transport buffer first when the worker's
// transport asks for one). False (logged) when either cannot be had.
bool Prepare(const OwnProtocolEndpoint::Worker& worker, OwnReply* reply, ReplySend* send) {
    int32_t len = 0;
    if (const auto error = network::mempool::GetHeadPool().GetMem(
            static_cast<int32_t>(reply->header_len), &send->header_block, &len);
        error.Code() != 0) {
        CHANNEL_LOG_LIMITED(chunkserver_logger, warning, 10, 1)
            << send->listener->name << ": own-protocol reply dropped, no header block "
            << error.Code();
        send->header_block = nullptr;
        return false;
    }
    std::memcpy(send->header_block, reply->header, reply->header_len);
    if (worker.payload_in_transport_buffers && !reply->payload.empty()) {
        if (reply->payload.size() > network::MaxCopySize()) {
            CHANNEL_LOG_LIMITED(chunkserver_logger, warning, 10, 1)
                << send->listener->name << ": own-protocol reply dropped, payload of "
                << reply->payload.size() << " bytes exceeds a transport buffer";
            return false;
        }
        send->payload = network::CopySlice(reply->payload);
        reply->payload.clear();
    } else {
        send->payload.swap(reply->payload);
    }
    send->iov.push_back({send->header_block, reply->header_len});
    if (const int code = network::IOSliceToIoVec(&send->payload, &send->iov); code != 0) {
        CHANNEL_LOG_LIMITED(chunkserver_logger, warning, 10, 1)
            << send->listener->name << ": own-protocol reply dropped, payload " << code;
        return false;
    }
    return true;
}

void OnReceive(unsigned long conn, unsigned short sub_queue, unsigned char priority,
               network::BufVectorT* msgs, int num, void* rx_ctx) {
    auto* listener = static_cast<OwnProtocolEndpoint::Listener*>(rx_ctx);
    OwnProtocolEndpoint::Worker* worker = t_worker;
    TransportInterface* transport = TransportInterface::Get();
    for (int i = 0; i < num; ++i) {
        if (listener == nullptr || worker == nullptr || worker->id != sub_queue ||
            !listener->serving.load(std::memory_order_acquire)) {
            transport->ReturnMem(&msgs[i]);
            continue;
        }
        listener->requests_on_channel[priority == network::QX_CHANNEL_PRIORITY_HIGH ? 1 : 0]
            .fetch_add(1, std::memory_order_relaxed);
        OwnReply reply;
        AnswerOwnRequest(listener->server, network::g_net_option.crc,
                         static_cast<uint8_t>(sub_queue), msgs[i], &reply);
        const uint8_t peer_worker = msgs[i].count > 0 && msgs[i].iov[0].iov_len > 16
                                        ? static_cast<const uint8_t*>(msgs[i].iov[0].iov_base)[16]
                                        : 0;
        transport->ReturnMem(&msgs[i]);
        if (reply.fate == OwnReply::Fate::kCloseConnection) {
            worker->to_close.emplace_back(listener, conn);
            continue;
        }
        if (reply.fate != OwnReply::Fate::kSend) {
            continue;
        }
        ReplySend* send = worker->Take();
        send->listener = listener;
        send->conn = conn;
        send->mode = network::Mode{1, priority, peer_worker};
        send->due = Clock::now() + reply.delay;
        if (!Prepare(*worker, &reply, send)) {
            worker->Give(send);
            continue;
        }
        worker->Send(send);
    }
}

// A server-side connection reports its peer's close (or a peer that died) before the transport
// closes it; a connection this side closes reports nothing.
int OnConnectionStatus(void* user, unsigned long conn, int status) {
    if (status == network::QX_CONN_PEER_CLOSED || status == network::QX_CONN_DOWN) {
        static_cast<OwnProtocolEndpoint::Listener*>(user)->Forget(conn);
    }
    return 0;
}

int OnAccept(unsigned long conn, void*, int, void* user) {
    auto* listener = static_cast<OwnProtocolEndpoint::Listener*>(user);
    TransportInterface* transport = TransportInterface::Get();
    if (transport->RegisterReceiveCallback(conn, 0xFFFF, &OnReceive) != 0 ||
        transport->RegisterConnectionRxContext(conn, 0xFFFF, user) != 0 ||
        transport->RegisterSendCallback(conn, &OnSendDone) != 0 ||
        transport->RegisterConnStatusCallback(conn, &OnConnectionStatus, user) != 0) {
        CHANNEL_LOG(chunkserver_logger, error)
            << listener->name << ": cannot take an own-protocol connection";
        return 0;
    }
    std::lock_guard lock(listener->connections_mutex);
    listener->connections.insert(conn);
    return 0;
}

}  // namespace

void OwnProtocolEndpoint::Worker::Run(const std::atomic<bool>& stop) {
    t_worker = this;
    const int code = network::ThreadLocalInit({id, {network::QX_SERVICE_SERVER}}).Code();
    init_result.store(code, std::memory_order_release);
    if (code != 0) {
        t_worker = nullptr;
        return;
    }
    IdleSpin idle(kIdleSpin);
    while (!stop.load(std::memory_order_acquire)) {
        int polled = 0;
        if (high_priority_channel) {
            polled += network::PollCompletion(id, network::QX_SERVICE_SERVER,
                                              network::QX_CHANNEL_PRIORITY_HIGH, 2 * kPollBudget);
        }
        polled += network::PollCompletion(id, network::QX_SERVICE_SERVER,
                                          network::QX_CHANNEL_PRIORITY_NORMAL, kPollBudget);
        const int sent = waiting.empty() ? 0 : SendDue();
        for (const auto& [listener, conn] : to_close) {
            listener->Forget(conn);
            TransportInterface::Get()->CloseConnection(conn);
        }
        to_close.clear();
        const IdleSpin::Clock::time_point now = IdleSpin::Clock::now();
        if (polled > 0 || sent > 0 || !waiting.empty()) {
            idle.Worked(now);
        } else if (idle.ShouldSleep(now)) {
            std::this_thread::sleep_for(kIdleSleep);
        }
    }
    for (ReplySend* send : waiting) {
        Give(send);
    }
    waiting.clear();
    // Replies the transport still holds get no completion any more (their connections are
    // closed): their payloads go here, on the thread whose allocator made any copy of them, the
    // header blocks with the head pool and the records with the endpoint.
    for (auto& send : sends) {
        send->payload.clear();
    }
    network::ThreadLocalClear();
    t_worker = nullptr;
}

std::unique_ptr<OwnProtocolEndpoint> OwnProtocolEndpoint::Start(const std::vector<Server>& servers,
                                                                const OwnProtocolSettings& settings,
                                                                std::string* error) {
    std::unique_ptr<OwnProtocolEndpoint> endpoint(new OwnProtocolEndpoint);
    std::set<std::string> ips;
    for (const Server& server : servers) {
        auto listener = std::make_unique<Listener>();
        listener->name = server.name;
        listener->data_address = server.data_address;
        listener->server = server.server;
        listener->workers = &endpoint->workers_;
        uint16_t port = 0;
        const uint32_t ip = common::StrToInAddr(server.data_address, &port);
        if (ip == 0 || port == 0) {
            *error = server.name + ": bad data address '" + server.data_address + "'";
            return nullptr;
        }
        std::memcpy(listener->addr.addr, &ip, sizeof(ip));
        listener->addr.port = port;
        ips.insert(server.data_address.substr(0, server.data_address.find(':')));
        endpoint->listeners_.push_back(std::move(listener));
    }
    if (endpoint->listeners_.empty()) {
        *error = "no chunk server has a data address";
        return nullptr;
    }

    network::InitNetOption option;
    for (const std::string& ip : ips) {
        option.data_network_addr += (option.data_network_addr.empty() ? "" : ",") + ip;
    }
    switch (settings.transport) {
        case DataTransport::kTcp:
            option.data_network_type = "kernel-tcp";
            break;
        case DataTransport::kRdmaRc:
        case DataTransport::kRdmaXrc:
            if (!PrepareSoftFabric(ips, settings.client_address, error)) {
                return nullptr;
            }
            option.data_network_type = "rdma";
            // The scatter entries of one send (a reply's header and its payload's blocks) and
            // of a rendezvous message, as a client's configuration has them by default; 0 would
            // make queue pairs that take no send at all.
            option.max_send_sge = kRdmaMaxSendSge;
            option.max_rndv_sge = kRdmaMaxRndvSge;
            option.rdma_transport_mode =
                settings.transport == DataTransport::kRdmaRc ? "rc" : "xrc";
            break;
    }
    option.max_io_worker_num = kOwnProtocolWorkers;
    option.enable_head_crc = settings.enable_head_crc;
    option.enable_data_crc = settings.enable_data_crc;
    option.data_crc_method = settings.data_crc_method;
    if (settings.high_priority_channel) {
        option.domains.push_back(
            {network::QX_SERVICE_SERVER, network::QX_CHANNEL_PRIORITY_HIGH, 0, settings.io_depth});
    }
    option.domains.push_back(
        {network::QX_SERVICE_SERVER, network::QX_CHANNEL_PRIORITY_NORMAL, 0, settings.io_depth});
    option.enable_high_priority_channel = settings.high_priority_channel;
    option.tcp_mem = settings.transport_mem;
    option.rc_mem = static_cast<int64_t>(kOwnProtocolRdmaMemory);
    option.xrc_mem = static_cast<int64_t>(kOwnProtocolRdmaMemory);
    if (const int code = network::GlobalInit(option).Code(); code != 0) {
        *error = "the network layer does not start: " + std::to_string(code);
        return nullptr;
    }
    endpoint->network_started_ = true;
    if (settings.warm_transport_region) {
        FaultInTransportRegion();
    }

    for (uint16_t id = 0; id < kOwnProtocolWorkers; ++id) {
        endpoint->workers_.push_back(std::make_unique<Worker>());
        endpoint->workers_.back()->id = id;
        endpoint->workers_.back()->high_priority_channel = settings.high_priority_channel;
        endpoint->workers_.back()->payload_in_transport_buffers =
            settings.transport != DataTransport::kTcp;
    }
    for (auto& worker : endpoint->workers_) {
        endpoint->threads_.emplace_back(
            [w = worker.get(), &stop = endpoint->stop_] { w->Run(stop); });
    }
    for (auto& worker : endpoint->workers_) {
        while (worker->init_result.load(std::memory_order_acquire) == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (const int code = worker->init_result.load(); code != 0) {
            *error = "an own-protocol worker does not start: " + std::to_string(code);
            return nullptr;
        }
    }
    for (auto& listener : endpoint->listeners_) {
        if (endpoint->Listen(listener.get()) != 0) {
            *error =
                listener->name + ": cannot serve the own protocol on " + listener->data_address;
            return nullptr;
        }
    }
    return endpoint;
}

OwnProtocolEndpoint::~OwnProtocolEndpoint() {
    Shutdown();
}

void OwnProtocolEndpoint::Shutdown() {
    for (auto& listener : listeners_) {
        StopServer(listener->name);
    }
    // Let the workers take the completions of what the transport still holds.
    const Clock::time_point until = Clock::now() + kDrainTime;
    auto in_flight = [this] {
        int total = 0;
        for (auto& worker : workers_) {
            total += worker->in_flight.load(std::memory_order_relaxed);
        }
        return total;
    };
    while (!threads_.empty() && in_flight() > 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop_.store(true, std::memory_order_release);
    for (std::thread& thread : threads_) {
        thread.join();
    }
    threads_.clear();
    if (network_started_) {
        network::GlobalClear();
        network_started_ = false;
    }
}

OwnProtocolEndpoint::Listener* OwnProtocolEndpoint::Find(const std::string& name) {
    for (auto& listener : listeners_) {
        if (listener->name == name) {
            return listener.get();
        }
    }
    return nullptr;
}

int OwnProtocolEndpoint::Listen(Listener* listener) {
    listener->serving.store(true, std::memory_order_release);
    if (TransportInterface::Get()->StartServer(&listener->addr, kOwnProtocolWorkers, &OnAccept,
                                               listener) != 0) {
        listener->serving.store(false, std::memory_order_release);
        return -1;
    }
    return 0;
}

int OwnProtocolEndpoint::StopServer(const std::string& name) {
    Listener* listener = Find(name);
    if (listener == nullptr || !listener->serving.load()) {
        return -1;
    }
    listener->serving.store(false, std::memory_order_release);
    TransportInterface::Get()->StopServer(&listener->addr);
    std::lock_guard lock(listener->connections_mutex);
    listener->connections.clear();
    return 0;
}

size_t OwnProtocolEndpoint::Connections() const {
    size_t open = 0;
    for (const auto& listener : listeners_) {
        std::lock_guard lock(listener->connections_mutex);
        open += listener->connections.size();
    }
    return open;
}

uint64_t OwnProtocolEndpoint::RequestsOnChannel(int channel_priority) const {
    uint64_t requests = 0;
    for (const auto& listener : listeners_) {
        requests += listener->requests_on_channel[channel_priority == 1 ? 1 : 0].load(
            std::memory_order_relaxed);
    }
    return requests;
}

int OwnProtocolEndpoint::RestartServer(const std::string& name) {
    Listener* listener = Find(name);
    if (listener == nullptr || listener->serving.load()) {
        return -1;
    }
    return Listen(listener);
}

}  // namespace zumet::vorn::testcluster
