// ProtocolClient: the client end of one own-protocol connection of an I/O thread. The thread
// opens it to a server endpoint ("ip:port"), sends requests through it and gets every outcome
// back through the Dispatcher of the request's reply type (protocol/dispatcher.h).
//
// Connection. Open parses the address and the options and opens a transport connection: a
// "SHARED" one is handed out again by the transport to every shared open of the same address and
// port (one transport connection, counted), a "DEDICATED" one is the client's own. Open to the
// address already open returns 0 and changes nothing; Open to another address closes the old
// connection first, so a failure after that leaves the client closed. Close gives the
// connection back; Close and the destructor are idempotent. `status` is the transport's last
// report for the connection (0 connected): the transport keeps one status callback per
// connection, so of the clients sharing one, only the one that opened last follows it. The
// process-wide set of connected client connections (open and not reported down) feeds the
// global dumps at the end of this file.
//
// Open results: 0; -11810 a connection type other than "SHARED"/"DEDICATED" (case matters) or a
// transport type other than "rdma", "ovat-dpdk", "kernel-tcp" (any case); -11805 "rdma" with a
// mode other than "rc"/"xrc" (any case); -11813 the transport gave no connection; -11829,
// -11819, -11817, -11818 a callback registration refused (the connection is closed again).
//
// Requests. Send stamps the caller's header (seq from the thread's counter, sub-queue, lengths,
// checksums: the caller sees them after the call), copies it into registered header memory,
// references the data without copying and hands both to the transport. Then exactly one of:
//   - Send returns a negative code and nothing more happens: -11801, -11803, -11830, -11831,
//     -11833 (header checks); -11825, -11810, -11807 (no header block; -11810 for a header above
//     128 bytes); -11001 (no memory for a context); -11820 (data too scattered and too large to
//     copy into one transport buffer); or the transport's refusal of the first hand-over when it
//     does not pass (-1751, -1706, -1719 ...);
//   - Send returns 0 and the dispatcher of the reply type is called once with the caller's
//     context: with the server's reply, or with a synthetic one (no header, no data) carrying
//     -11824 (no reply within the reply time-out, g_net_option.reply_timeout_us, counted from
//     Send or from the last successful resend; declared only once the thread's polls have taken
//     in what reached the transport by then, so a reply that came in time but waited unpolled,
//     say while the process stood still, still ends its request: thread_init.h TakenInSinceNs,
//     looks put off 10 ms at a time for at most one more reply time-out), or the transport's code
//     of a resend refused for good.
//     A refusal that passes (-1739 connection initialising: first retry after 10 us;
//     -1742 send queue full, -1747 channel queue full, -1748 no flow-control credit: 5 ms;
//     -1753 memory registration under way: 20 ms) is retried with the delay doubled each time,
//     at most 500 ms, never past the reply time-out. A send that the transport never completes
//     resets the connection at the reply time-out and again every 50 ms until its completion
//     comes back; the request then ends with -11824.
// Received replies (MsDispatch): a bad header (CheckHeader) or a wrong header checksum is dropped
// and its request waits for its timer; lengths that disagree give -11827 / -11828, a wrong data
// checksum -11837; the server's `ret` byte wins over these (1 -11840, 2 -11801, 3 -11836, or
// -11835 when the caller changed its data while the request was in flight, 4 -11834, above 4
// -11840). A reply is matched only through this client's own table of requests, by its seq and
// the connection the request went on; one that matches nothing (late, duplicate, foreign) is
// dropped with a log line.
//
// Lifetime. Destroying a client closes its connection and ends every request still in flight
// with -11824 (timers cancelled, dispatchers called once). Send completions that the transport
// returns later reach only a link record that outlives the client; replies and status reports
// that name a destroyed client are recognised and dropped. A client must not be destroyed from
// inside one of its own dispatcher calls.
//
// Threads. A client belongs to the I/O thread that created it: Send, Open, Close, destruction,
// its timers, send completions and replies all run on that thread, inside its PollCompletion for
// the last three, without locks. Only the status callback runs on the transport's connection
// thread (or inside ResetConnection); it and the connection-set operations take one process-wide
// SharedSpinLock, exclusively; nothing calls the transport while holding it (the connection
// thread reports status changes under the transport's API lock). The global dumps may run on any
// thread.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "common/buffer/ioslice.h"
#include "common/error.h"
#include "network/conn_export.h"
#include "network/msg_buffer.h"
#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

struct ClientLink;
struct SendMsgCtx;

struct IoChannelOption {
    std::string conn_type;       // "SHARED" or "DEDICATED"
    std::string transport_type;  // "rdma", "ovat-dpdk" or "kernel-tcp"
    std::string rdma_mode;       // "rc" or "xrc"; read only for "rdma"
};

class Client {
  public:
    virtual ~Client() = default;
    virtual common::Error Open(const std::string& addr, IoChannelOption& option) = 0;
    virtual void Close() = 0;
    virtual common::Error Send(int channel_priority, int peer_sub_queue, const iovec& header,
                               const common::IOSlice& data, void* ctx) = 0;
    // Requests awaiting their outcome.
    virtual size_t in_flight() const = 0;
};

// Message counters of one client; who counts what is said at each.
struct ClientCounters {
    uint64_t send_msg_num = 0;       // Send calls, refused ones included
    uint64_t send_success = 0;       // hand-overs the transport accepted, resends included
    uint64_t send_failed = 0;        // resends refused for good
    uint64_t send_retry = 0;         // resend attempts
    uint64_t send_timeout = 0;       // requests that reached the time-out waiting for a resend
    uint64_t send_done_success = 0;  // send completions with status 0
    uint64_t send_done_failed = 0;   // send completions with another status
    uint64_t receive_reply_num = 0;  // received messages, valid or not
};

class ProtocolClient : public Client {
  public:
    // `sub_queue`: the owning thread's transport worker id (0 to 255).
    explicit ProtocolClient(int sub_queue);
    ~ProtocolClient() override;
    ProtocolClient(const ProtocolClient&) = delete;
    ProtocolClient& operator=(const ProtocolClient&) = delete;

    common::Error Open(const std::string& addr, IoChannelOption& option) override;
    void Close() override;
    // `channel_priority` 0 or 1 (a request without data always goes on 1); `peer_sub_queue` the
    // server worker that takes it; `header` a filled Message and its body (see above).
    common::Error Send(int channel_priority, int peer_sub_queue, const iovec& header,
                       const common::IOSlice& data, void* ctx) override;

    // Counters, the status and the unanswered requests (seq, state, nanoseconds waited) as
    // text, for logs.
    std::string DumpMsgStats() const;
    std::string GetNoReplyMsg() const;

    // Frees the calling thread's context pools (thread shutdown); later sends make new ones.
    static void ClearPool();

    // The transport's callbacks, registered by Open; `ctx` is the client.
    static int ConnStatusChangedCallback(void* ctx, unsigned long conn, int status);
    static void SendMsgCallBack(unsigned long conn, void* send_ctx, unsigned int status);
    static void MsDispatch(unsigned long conn, unsigned short sub_queue, unsigned char priority,
                           BufVectorT* msgs, int num, void* ctx);

    int32_t client_seq() const { return client_seq_; }
    const std::string& addr() const { return addr_; }
    unsigned long conn() const { return conn_; }
    uint32_t status() const { return status_.load(std::memory_order_relaxed); }
    int32_t io_depth() const { return io_depth_; }
    const ClientCounters& counters() const { return counters_; }
    size_t in_flight() const override { return msg_buffer_.GetMap().size(); }

  private:
    friend struct SendMsgCtx;

    int RegisterCallBack();
    // Forgets conn_ under the connection-set lock, then gives it back to the transport outside it.
    void CloseConn();

    int SendMsg(SendMsgCtx* m);
    int HandleSendMsgRet(SendMsgCtx* m, int ret);
    void ResendMsg(SendMsgCtx* m);
    void HandleTimeoutReply(SendMsgCtx* m);
    // Ends request m, which waits for its timer, with `err`: dispatched, its contexts given back.
    void EndRequest(SendMsgCtx* m, int err);
    // Gathers m's header and data into the thread's iovec list and hands it over once.
    int HandOver(SendMsgCtx* m);

    // Ends request `seq` if this client still records it as sent on `conn`.
    void HandleData(int err, unsigned long conn, int channel_priority, int64_t seq, uint8_t type,
                    const iovec* header, common::IOSlice& data);
    void HandleReply(unsigned long conn, unsigned char priority, const BufVectorT& msg);
    static void CallbackUpperHandler(int err, unsigned long conn, int channel_priority,
                                     uint8_t type, const iovec* header, common::IOSlice& data,
                                     void* ctx);

    const int32_t client_seq_;
    std::string addr_;
    unsigned long conn_ = 0;
    std::atomic<uint32_t> status_{0};  // written by the connection thread
    ClientCounters counters_;
    const int32_t sub_queue_;
    int32_t io_depth_ = 0;  // hand-overs whose send completion has not come back
    const uint8_t mode_flag_ = 1;
    MsgBuffer msg_buffer_;
    ClientLink* const link_;
};

// The first resend delay in microseconds after the transport refused a hand-over with `ret`:
// -1753 20,000; -1748, -1742, -1747 5,000; -1739 10; any other code (not retried) 100,000.
int GetRetryInternal(int ret);

// Every connected client connection of the process, ascending by handle.
// JSON: out["role"] = "client", out["all conns"] = [ExportConnInfoJson of each that answers].
void GlobalDumpClientConnInfoJson(boost::json::object* out);
// One record (handle and addresses) per connection that answers.
void GlobalDumpClientConnDetail(std::vector<ConnDetail>* out);
// "client\n" and one ExportConnInfo line per connection.
std::string GlobalDumpClientConnInfoTable();

}  // namespace zumet::vorn::network
