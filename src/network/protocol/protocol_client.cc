// A protocol client's connection: construction, Open with its option parsing, the transport
// callbacks, Close, the status callback and destruction. Sending is in protocol_client_send.cc,
// replies in protocol_client_reply.cc, counters and dumps in protocol_client_dump.cc.
#include "network/protocol/protocol_client.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/error_code.h"
#include "common/host_utils.h"
#include "common/perf_clock.h"
#include "network/common.h"
#include "network/interface.h"
#include "network/messages/message.h"
#include "network/protocol/client_clock.h"
#include "network/protocol/client_conn_set.h"
#include "network/protocol/send_ctx.h"
#include "vorn_log.h"

namespace zumet::vorn::network {

namespace {

constexpr uint64_t kSlowOpenMs = 999;  // an OpenConnection longer than this is logged
constexpr size_t kMsgBufferBuckets = 256;

// Relaxed increments are enough, since the number only has to differ between clients and orders no
// other data.
std::atomic<int32_t> g_client_seq{0};

uint64_t MonotonicMs() {
    return common::PerfClock::FioNow() / 1000000;
}

// The ConnOptions of an IoChannelOption: 0, or -11810 / -11805 (logged at fatal severity; the
// process goes on).
int ParseConnOptions(const IoChannelOption& option, ConnOptions* out) {
    // Compared exactly, so "shared" in lower case is refused with -11810.
    if (option.conn_type == "SHARED") {
        out->shared = QX_CONN_SHARED;
    } else if (option.conn_type == "DEDICATED") {
        out->shared = 0;
    } else {
        CHANNEL_LOG(network_logger, fatal) << "no support conn type mode: " << option.conn_type;
        return -error::kNetParameterIsWrong;
    }
    // The transport type is tested first, so rdma_mode matters only for RDMA. A bad mode there
    // gives -11805, an unknown transport type -11810.
    if (IsRdmaNetwork(option.transport_type)) {
        if (IsRdmaModeRc(option.rdma_mode)) {
            out->transport = QX_TRANSPORT_RDMA_RC;
        } else if (IsRdmaModeXrc(option.rdma_mode)) {
            out->transport = QX_TRANSPORT_RDMA_XRC;
        } else {
            CHANNEL_LOG(network_logger, fatal)
                << "no support rdma transport mode: " << option.rdma_mode;
            return -error::kNetNoSupportNetworkType;
        }
    } else if (IsDpdkNetwork(option.transport_type)) {
        out->transport = QX_TRANSPORT_OVAT_TCP;
    } else if (IsTcpNetwork(option.transport_type)) {
        out->transport = QX_TRANSPORT_POSIX_TCP;
    } else {
        CHANNEL_LOG(network_logger, fatal) << "no support net type mode: " << option.transport_type;
        return -error::kNetParameterIsWrong;
    }
    return 0;
}

}  // namespace

ClientConnSet& GetClientConnSet() {
    static ClientConnSet* const set = new ClientConnSet();  // outlives every client thread
    return *set;
}

std::unordered_set<const ProtocolClient*>& ThreadClients() {
    thread_local std::unordered_set<const ProtocolClient*> clients;
    return clients;
}

// Registers the client in two places: the calling thread's set, which receive handling consults,
// and the process-wide map, where 0 says that it holds no connection yet. link_ starts with a
// count of 1, the client's own reference, which the destructor gives up.
ProtocolClient::ProtocolClient(int sub_queue)
    : client_seq_(g_client_seq.fetch_add(1, std::memory_order_relaxed)),
      sub_queue_(sub_queue),
      msg_buffer_(kMsgBufferBuckets),
      link_(new ClientLink{this, 1}) {
    ThreadClients().insert(this);
    {
        ClientConnSet& set = GetClientConnSet();
        std::lock_guard<common::SharedSpinLock> lock(set.lock);
        set.clients.emplace(this, 0);
    }
    CHANNEL_LOG(network_logger, info)
        << "create protocol client: " << static_cast<const void*>(this) << ", seq.:" << client_seq_;
}

// Must run on the thread that constructed the client: ThreadClients() and the timers are per
// thread, so elsewhere the erase would miss the entry and the timers would not be found. The
// connection is closed first, then the remaining requests are ended, and only then is the client
// unregistered and its link cut.
ProtocolClient::~ProtocolClient() {
    Close();
    // Every request still in flight ends here, once, with a time-out: its timer and context
    // point at this object. Sends the transport still holds come back to link_ only.
    std::vector<int64_t> seqs;
    // The keys are copied so that no map iterator is held across EndRequest; the lookup in the
    // second loop skips a request that has left the map in the meantime.
    seqs.reserve(msg_buffer_.GetMap().size());
    for (const auto& [seq, info] : msg_buffer_.GetMap()) {
        seqs.push_back(seq);
    }
    for (const int64_t seq : seqs) {
        const auto it = msg_buffer_.GetMap().find(seq);
        if (it != msg_buffer_.GetMap().end()) {
            SendMsgCtx* m = it->second.ctx;
            // Disarmed before the request ends, so that the timer cannot fire later for a finished
            // request. Timer ids are never 0, so 0 then stands for no timer.
            client_clock::CancelTimer(m->timer_id);
            m->timer_id = 0;
            EndRequest(m, -error::kNetMessageTimeout);
        }
    }
    {
        ClientConnSet& set = GetClientConnSet();
        std::lock_guard<common::SharedSpinLock> lock(set.lock);
        set.clients.erase(this);
    }
    ThreadClients().erase(this);
    // Cleared before the reference is released, because the link can outlive this object while
    // others still hold it; they then find null instead of a dangling client.
    link_->client = nullptr;
    link_->Release();
    CHANNEL_LOG(network_logger, info)
        << "destory protocol client: " << static_cast<const void*>(this)
        << ", seq.:" << client_seq_;
}

common::Error ProtocolClient::Open(const std::string& addr, IoChannelOption& option) {
    // Only the address is compared, so a call with the same address and different options keeps
    // the present connection. After Close, addr_ still holds the old address but conn_ is 0, so
    // the same address opens anew.
    if (addr == addr_ && conn_ != 0) {
        CHANNEL_LOG(network_logger, info)
            << "open the same connection repeatly. addr: " << addr << ", conn: " << conn_;
        return common::Error();
    }
    if (conn_ != 0) {
        CHANNEL_LOG(network_logger, info)
            << "close old conn before opening new conn. old conn: " << conn_;
        // The old connection goes before the new one is tried; if a later step fails, the client
        // is left with none.
        CloseConn();
    }

    EntityAddrT entity_addr{};
    uint16_t port = 0;
    const uint32_t in_addr = common::StrToInAddr(addr, &port);
    std::memcpy(entity_addr.addr, &in_addr, sizeof(in_addr));
    entity_addr.port = port;

    ConnOptions conn_options{};
    if (const int ret = ParseConnOptions(option, &conn_options); ret != 0) {
        return ret;
    }

    const uint64_t start_ms = MonotonicMs();
    const long conn =
        TransportInterface::Get()->OpenConnection(&entity_addr, &conn_options, nullptr, nullptr);
    const uint64_t elapsed_ms = MonotonicMs() - start_ms;
    // Elapsed time is in whole milliseconds, so 999 passes silently and 1000 is logged.
    if (elapsed_ms > kSlowOpenMs) {
        CHANNEL_LOG(network_logger, warning)
            << "OpenConnection too long: (" << elapsed_ms << ") ms!";
    }
    // Zero is refused along with negative results, because conn_ == 0 means that no connection is
    // held.
    if (conn <= 0) {
        CHANNEL_LOG(network_logger, error)
            << "open high speed connection failed!, endpoints:" << addr
            << ", transport type: " << option.transport_type << ", " << option.rdma_mode
            << ", conn type: " << option.conn_type;
        return -error::kNetFailedToOpenNetworkConnection;
    }
    conn_ = static_cast<unsigned long>(conn);

    // Callbacks are registered per connection handle, so this can only follow the open. On failure
    // the handle is closed directly rather than through CloseConn, as this client has not yet
    // entered it in the process-wide set.
    if (const int ret = RegisterCallBack(); ret != 0) {
        TransportInterface::Get()->CloseConnection(conn_);
        conn_ = 0;
        CHANNEL_LOG(network_logger, error)
            << "open high speed connection failed!, endpoints:" << addr;
        return ret;
    }

    // Stored only after everything succeeded, so a failed attempt does not replace the remembered
    // address.
    addr_ = addr;
    ClientConnSet& set = GetClientConnSet();
    std::lock_guard<common::SharedSpinLock> lock(set.lock);
    set.conns.insert(conn_);
    // From here on a status report for this connection may write to this client; until then its
    // entry is 0 and matches no open handle.
    set.clients[this] = conn_;
    CHANNEL_LOG(network_logger, info)
        << "open high speed connection successfully! " << ExportConnInfo(conn_);
    return common::Error();
}

// Stops at the first registration that fails and returns a code specific to that step. Earlier
// registrations are not undone here; the caller closes the connection instead.
int ProtocolClient::RegisterCallBack() {
    TransportInterface* transport = TransportInterface::Get();
    if (const int ret =
            transport->RegisterConnStatusCallback(conn_, ConnStatusChangedCallback, this);
        ret != 0) {
        CHANNEL_LOG(network_logger, error) << "register conn status callback failed. err: " << ret;
        return -error::kNetFailedToRegisterConnStatus;
    }
    if (const int ret = transport->RegisterSendCallback(conn_, SendMsgCallBack); ret != 0) {
        CHANNEL_LOG(network_logger, error) << "register send function failed. err: " << ret;
        return -error::kNetFailedToSetSendCallbackFunction;
    }
    const auto sub_queue = static_cast<uint16_t>(sub_queue_);
    if (transport->RegisterReceiveCallback(conn_, sub_queue, MsDispatch) != 0) {
        CHANNEL_LOG(network_logger, error) << "set recieve call back failed!";
        return -error::kNetFailedToSetRecieveCallbackFunction;
    }
    // Passes this client as the context for messages arriving on the same sub-queue as the
    // callback above.
    if (transport->RegisterConnectionRxContext(conn_, sub_queue, this) != 0) {
        CHANNEL_LOG(network_logger, error) << "set recieve context failed!";
        return -error::kNetFailedToSetRecieveCallbackCtx;
    }
    return 0;
}

void ProtocolClient::Close() {
    if (conn_ == 0) {
        CHANNEL_LOG(network_logger, info) << "connection is illegal or closed already! conn: " << 0;
        return;
    }
    CloseConn();
}

void ProtocolClient::CloseConn() {
    {
        ClientConnSet& set = GetClientConnSet();
        std::lock_guard<common::SharedSpinLock> lock(set.lock);
        set.conns.erase(conn_);
        // Set to 0 rather than erased, since the client is still alive and may open again; the
        // destructor removes the entry. Doing this before CloseConnection means that a report
        // raised during the close no longer writes status_.
        set.clients[this] = 0;
        CHANNEL_LOG(network_logger, info)
            << "close high speed connection successfully! " << ExportConnInfo(conn_);
    }
    // Outside the set's lock: the transport's connection thread holds the transport's API lock
    // while it reports a status change, and the status callback takes the set's lock; holding
    // the set's lock here while CloseConnection waits for the API lock would deadlock both.
    if (TransportInterface* transport = TransportInterface::Get(); transport != nullptr) {
        // Skipped when the transport is already gone, so a client destroyed after network teardown
        // still clears its own state.
        transport->CloseConnection(conn_);
    }
    // Reset last, because the steps above still need the handle.
    conn_ = 0;
}

// Holding the set's lock throughout keeps a matched client alive while it is written, since its
// destructor needs the same lock to remove its entry.
int ProtocolClient::ConnStatusChangedCallback(void* ctx, unsigned long conn, int status) {
    ASSERTION(ctx);
    auto* named = static_cast<ProtocolClient*>(ctx);
    ClientConnSet& set = GetClientConnSet();
    std::lock_guard<common::SharedSpinLock> lock(set.lock);
    // The transport keeps the status context of the client that opened last; that client may
    // have closed or gone since. Only a live client that still holds the connection is written.
    const auto it = set.clients.find(named);
    // Client numbers start at 0, so -1 in the log marks a report that matched no live holder.
    int32_t client_seq = -1;
    // For example, if a client closed connection 7, its entry is 0, and a late report for 7 leaves
    // its status_ alone.
    if (it != set.clients.end() && it->second == conn) {
        named->status_.store(static_cast<uint32_t>(status), std::memory_order_relaxed);
        client_seq = named->client_seq_;
    }
    // The list follows the report even when no client matched. Inserting a handle that Open has
    // already added changes nothing, and any status other than QX_CONN_UP removes it.
    if (status == QX_CONN_UP) {
        set.conns.insert(conn);
    } else {
        set.conns.erase(conn);
    }
    CHANNEL_LOG(network_logger, info) << "conn status changed! client seq.: " << client_seq
                                      << ", conn: " << conn << ", status: " << status;
    return 0;
}

void ProtocolClient::ClearPool() {
    ClearCtxPools();
    CHANNEL_LOG(network_logger, info) << "clear protocol client pool. ";
}

}  // namespace zumet::vorn::network
