// The software provider's objects behind the verbs handles, and the calls its files make of each
// other. Each object starts with its verbs structure, so a handle converts to the object.
//
// Threads and locks. Application threads call the verbs; each open context runs one progress
// thread (link.cc) that reads the fabric's packets, answers requests, and runs the timers
// (retransmission, RNR waits, dead peers, delayed packets). Lock order, outermost first:
//   context.qps_mutex (shared by the progress thread while it handles a batch of packets)
//   -> qp.sq_mutex (send queue and requester state)
//   -> qp.rq_mutex (receive queue and responder state)
//   -> peer.mutex, context.mr_mutex, context.event_mutex (innermost; never held together)
// CQ rings are lock-free. The responder never takes sq_mutex: an error it finds is left in
// `error_pending` and acted on by the progress thread once rq_mutex is released.
#pragma once

#include <infiniband/verbs.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "network/transport/rdma/softverbs/fabric.h"
#include "network/transport/rdma/softverbs/wire.h"
#include "network/transport/ring.h"

namespace zumet::vorn::network::softverbs {

struct SoftContext;
struct SoftQp;

uint64_t NowNs();  // CLOCK_MONOTONIC

// ---- memory ----

struct SoftPd {
    ibv_pd base;
    SoftContext* context;
    std::atomic<int> users{0};  // MRs and QPs made on it
};

struct SoftMr {
    ibv_mr base;
    SoftPd* pd;
    int access;
};

// Why a memory check failed.
enum class MemoryCheck { kOk, kBadKey, kOtherPd, kOutOfRange, kNoAccess };

// ---- completion queues ----

struct SoftCq {
    ibv_cq base;
    SoftContext* context;
    int depth;
    std::unique_ptr<ibv_wc[]> slots;  // `depth` completion records
    qx_ring_t* ready;                 // records to poll, in the order they were made
    qx_ring_t* free;                  // records not in use
    std::atomic<bool> overrun{false};
    std::atomic<int> users{0};     // QPs using it
    uint32_t events_reported = 0;  // read by GetAsyncEvent; context.event_mutex
    uint32_t events_acked = 0;
};

// Adds a completion; false when the CQ is full (it then enters the error state and the context
// raises IBV_EVENT_CQ_ERR once). Any thread.
bool CqPush(SoftCq* cq, const ibv_wc& wc);
void CqMarkError(SoftCq* cq);

// ---- queue pairs ----

struct SendWqe {
    uint64_t wr_id;
    ibv_wr_opcode opcode;
    bool signaled;
    bool done;     // completed (successfully or not), waiting for its turn in order
    bool checked;  // local keys checked
    ibv_wc_status status;
    uint32_t imm;  // network order
    uint64_t remote_addr;
    uint32_t rkey;
    uint32_t length;  // bytes of the message
    uint32_t num_sge;
    uint32_t first_psn;
    uint32_t packets;
    uint32_t read_next;    // READ: response packets placed
    uint32_t remote_srqn;  // XRC send QP: the SRQ that takes the message at the peer
};

struct RecvWqe {
    uint64_t wr_id;
    uint32_t num_sge;
};

// A response the responder still has to send, in order.
struct ResponseJob {
    PacketOp op;  // kAck, kNak or kReadResponse
    NakSyndrome syndrome;
    uint8_t rnr_timer;
    uint32_t psn;          // ACK/NAK: the PSN; READ: the PSN of the next packet
    uint64_t remote_addr;  // READ: the next byte to send
    uint32_t rkey;
    uint32_t offset;   // READ: offset of the next byte in the READ
    uint32_t length;   // READ: total length of the READ
    const SoftPd* pd;  // READ: the PD whose MRs the READ may read
};
inline constexpr uint32_t kMaxResponseJobs = 64;  // > max_qp_rd_atom + ACK + NAK
inline constexpr uint32_t kDeferredAckValid = 1u << 31;

// What an epoll registration of a link stands for.
struct PollSource {
    enum Kind : uint8_t { kListen, kWake, kIncoming, kPeer };
    Kind kind;
    int fd;
    struct Peer* peer;   // kPeer
    std::string device;  // kIncoming: the sender's device, from its HELLO ("": none yet)
};

// The outgoing connection of a context to one peer context; lives as long as the context.
struct Peer {
    PollSource poll{PollSource::kPeer, -1, this, std::string()};
    std::string path;               // empty: the void (no QP there; packets are lost)
    std::atomic<bool> gone{false};  // closed by the peer, or never reachable
    std::atomic<uint64_t> gone_since_ns{0};
    std::atomic<int> delayed_count{0};  // packets in `delayed`

    struct Waiter {
        SoftQp* qp;
        bool requester;  // else the responder
    };
    struct Delayed {
        uint64_t due_ns;
        std::string bytes;
    };
    std::mutex mutex;             // the three below
    std::vector<Waiter> waiters;  // QPs to resume once the socket takes packets again
    bool write_armed = false;     // EPOLLOUT requested
    std::deque<Delayed> delayed;  // held by the delay fault, in order
};

enum class SendResult { kSent, kBlocked };

// ---- XRC domains and shared receive queues (xrc.cc) ----

struct SoftXrcd {
    ibv_xrcd base;
    SoftContext* context;
    // Opened with a file: the domain of that file (device and inode), shared with every other
    // opening of the file; else a private domain, this object alone.
    bool has_file;
    uint64_t file_dev;
    uint64_t file_ino;
    std::atomic<int> users{0};  // QPs and SRQs made in it
};

// Whether two XRC domain handles stand for the same domain.
bool SameDomain(const SoftXrcd* a, const SoftXrcd* b);

// An XRC shared receive queue: receives posted by any thread, taken by the progress thread of
// its context for the XRC receive QPs of its domain.
struct SoftSrq {
    ibv_srq base;
    SoftContext* context;
    SoftPd* pd;  // the PD of its receive buffers
    SoftXrcd* xrcd;
    SoftCq* cq;  // where its receives complete
    uint32_t srqn;
    uint32_t max_sge;
    std::mutex mutex;  // the ring below
    std::vector<RecvWqe> wqes;
    std::vector<ibv_sge> sges;  // max_sge per slot
    uint32_t head = 0;          // next slot to post (counters run freely)
    uint32_t tail = 0;          // next receive to take
};

inline SoftSrq* ToSoft(ibv_srq* srq) {
    return reinterpret_cast<SoftSrq*>(srq);
}
inline SoftXrcd* ToSoft(ibv_xrcd* xrcd) {
    return reinterpret_cast<SoftXrcd*>(xrcd);
}

// The SRQ numbered `srqn` in `context`, or NULL; the caller holds context.qps_mutex.
SoftSrq* FindSrq(SoftContext* context, uint32_t srqn);
// Whether a receive is posted to `srq`.
bool SrqPosted(SoftSrq* srq);
// Takes the oldest receive of `srq` into `wqe` and its entries into `sges` (room for max_sge);
// false when none is posted.
bool SrqTake(SoftSrq* srq, RecvWqe* wqe, ibv_sge* sges);

struct SoftQp {
    ibv_qp base;
    SoftContext* context;
    SoftPd* pd;       // NULL for an XRC receive QP
    SoftXrcd* xrcd;   // XRC receive QP: its domain; else NULL
    SoftCq* send_cq;  // NULL for an XRC receive QP
    SoftCq* recv_cq;  // NULL for XRC QPs
    ibv_qp_cap cap;
    bool sq_sig_all;

    // Attributes: written under both queue mutexes, read under either.
    std::atomic<ibv_qp_state> state{IBV_QPS_RESET};
    ibv_qp_attr attr{};  // the values set so far (query_qp)
    Peer* peer = nullptr;
    std::string peer_device;
    std::atomic<bool> error_pending{false};  // the responder found an error (progress thread)
    // An acknowledgement the responder holds back for a request going the other way to carry:
    // kDeferredAckValid | PSN, or 0. Set by the progress thread, taken by whoever sends first.
    std::atomic<uint32_t> deferred_ack{0};

    // ---- send queue and requester (sq_mutex) ----
    std::mutex sq_mutex;
    std::vector<SendWqe> sq;
    std::vector<ibv_sge> sq_sges;  // cap.max_send_sge per slot
    uint32_t sq_head = 0;          // next slot to post (counters run freely)
    uint32_t sq_tx = 0;            // next WQE to transmit
    uint32_t tx_offset = 0;        // bytes of sq[sq_tx] transmitted
    uint32_t sq_una = 0;           // oldest WQE not completed
    uint32_t sq_retired = 0;       // slots before it are free again
    uint32_t next_psn = 0;         // of the next WQE posted
    uint32_t sent_end_psn = 0;     // one past the highest PSN ever transmitted
    uint32_t reads_in_flight = 0;
    int retry_left = 0;
    int rnr_left = 0;
    uint64_t ack_deadline_ns = 0;  // 0: no timer
    uint64_t progress_ns = 0;      // last transmission from idle or last acknowledged progress
    uint64_t rnr_resume_ns = 0;    // 0: not waiting after an RNR NAK
    bool tx_waiting = false;       // on the peer's waiters

    // ---- receive queue and responder (rq_mutex) ----
    std::mutex rq_mutex;
    std::vector<RecvWqe> rq;
    std::vector<ibv_sge> rq_sges;  // cap.max_recv_sge per slot
    uint32_t rq_head = 0;          // next slot to post
    uint32_t rq_tail = 0;          // next receive to use
    uint32_t epsn = 0;             // next request PSN expected
    bool nak_sent = false;         // out-of-sequence packets are dropped until epsn arrives
    bool msg_active = false;       // a SEND is being placed into msg_wqe
    RecvWqe msg_wqe{};
    std::vector<ibv_sge> msg_sges;
    // XRC receive QP: the SRQ of the request being handled, and of msg_wqe while msg_active;
    // cleared by destroy_srq.
    SoftSrq* msg_srq = nullptr;
    uint32_t msg_offset = 0;
    ResponseJob responses[kMaxResponseJobs];
    uint32_t resp_head = 0;
    uint32_t resp_tail = 0;
    uint32_t resp_epoch = 0;  // bumped when the queue is emptied from outside the progress thread
    bool resp_waiting = false;

    uint32_t events_reported = 0;  // read by GetAsyncEvent; context.event_mutex
    uint32_t events_acked = 0;
};

inline SoftQp* ToSoft(ibv_qp* qp) {
    return reinterpret_cast<SoftQp*>(qp);
}
inline SoftCq* ToSoft(ibv_cq* cq) {
    return reinterpret_cast<SoftCq*>(cq);
}
inline SoftPd* ToSoft(ibv_pd* pd) {
    return reinterpret_cast<SoftPd*>(pd);
}
inline SoftMr* ToSoft(ibv_mr* mr) {
    return reinterpret_cast<SoftMr*>(mr);
}

// ---- the link: sockets and the progress thread of a context (link.cc) ----

class Link {
  public:
    explicit Link(SoftContext* context) : context_(context) {}
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Listens on the context's socket and starts the progress thread. 0 or an errno value.
    int Start();
    // Stops the thread and closes every socket.
    void Stop();
    const std::string& socket_name() const { return socket_name_; }

    // The connection to the socket at `path` (made on first use, HELLO sent); a peer that
    // cannot be reached is returned as gone. Any thread.
    Peer* Connect(const std::string& path);
    // Sends one packet, or holds it for the delay fault; kBlocked when the socket is full (the
    // caller registers as a waiter). A dropped packet, or one to a gone peer, counts as sent.
    SendResult Send(Peer* peer, const iovec* iov, int iovcnt);
    // Whether `peer` has not yet read every packet sent to it (they are still on the wire, not
    // lost). Any thread.
    bool Unread(const Peer* peer) const;
    // Resumes `qp` once `peer` takes packets again.
    void AddWaiter(Peer* peer, SoftQp* qp, bool requester);
    void RemoveWaiters(SoftQp* qp);
    // Wakes the progress thread (a QP became active, or faults changed).
    void Wake();

  private:
    void Run();
    void Accept();
    void ReadIncoming(PollSource* source);
    void Dispatch(PollSource* source, const uint8_t* packet, uint32_t bytes);
    void FinishBatch();
    void SendDeferredAcks();
    void PruneDeferredAcks();
    void HandleWritable(Peer* peer);
    void HandlePeerHangup(Peer* peer);
    void ResumeWaiters(Peer* peer);
    void RunTimers(uint64_t now);
    void SendDelayed(Peer* peer);
    void ArmWritable(Peer* peer);  // the caller holds peer->mutex
    void CloseIncoming(PollSource* source);

    SoftContext* context_;
    std::string socket_name_;
    std::string socket_path_;
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> delayed_packets_{0};
    std::mutex peers_mutex_;
    std::vector<std::unique_ptr<Peer>> peers_;
    // Progress thread only (after Start):
    PollSource listen_source_{PollSource::kListen, -1, nullptr, std::string()};
    PollSource wake_source_{PollSource::kWake, -1, nullptr, std::string()};
    std::vector<std::unique_ptr<PollSource>> incoming_;
    std::vector<std::unique_ptr<PollSource>> closed_;  // freed after the current epoll batch
    std::vector<SoftQp*> touched_;                     // QPs with responses or errors pending
    // QPs holding back an acknowledgement, with their numbers: a QP is found again by its number
    // in the context's table (under qps_mutex) before it is read, since DestroyQp may free it.
    struct DeferredAck {
        uint32_t qp_num;
        SoftQp* qp;
    };
    std::vector<DeferredAck> deferred_acks_;
    uint64_t ack_deadline_ns_ = 0;        // when those go out as ACK packets
    std::unique_ptr<uint8_t[]> staging_;  // packets read in one batch
    uint64_t next_tick_ns_ = 0;
};

// ---- contexts ----

struct SoftContext {
    ibv_context base;
    SoftDevice* device;
    const Fabric* fabric;
    std::atomic<bool> fatal{false};
    std::atomic<ibv_port_state> port_state{IBV_PORT_ACTIVE};

    // Asynchronous events; `base.async_fd` is an eventfd counting them (semaphore mode).
    std::mutex event_mutex;
    std::condition_variable event_acked;
    std::deque<ibv_async_event> events;

    // Objects: counts for the device limits and for close_device.
    std::atomic<int> pds{0};
    std::atomic<int> cqs{0};
    std::atomic<int> mrs{0};
    std::shared_mutex qps_mutex;
    std::unordered_map<uint32_t, SoftQp*> qps;    // by QP number
    std::unordered_map<uint32_t, SoftSrq*> srqs;  // by SRQ number (qps_mutex)
    uint32_t next_srqn = 1;                       // qps_mutex
    std::atomic<int> xrcds{0};
    std::atomic<int> active_qps{0};  // QPs in RTR or RTS: the timers run

    // Memory keys: key = slot << 8 | generation.
    std::shared_mutex mr_mutex;
    std::vector<SoftMr*> mr_slots;
    std::vector<uint8_t> mr_generations;
    std::vector<uint32_t> mr_free_slots;

    // Faults of this context (faults.cc).
    std::atomic<int> drop_left{0};
    std::atomic<int> delay_left{0};
    std::atomic<int> delay_ms{0};

    Link link{this};
};

inline SoftContext* ToSoft(ibv_context* context) {
    return reinterpret_cast<SoftContext*>(context);
}

// Queues an asynchronous event and makes the async descriptor readable. Any thread.
void RaiseEvent(SoftContext* context, const ibv_async_event& event);
// Forgets the queued events of `qp` (or of `cq`) that no one has read yet, as the kernel does
// when the object is destroyed: destroy waits only for events that were read and not yet
// acknowledged, so a thread that destroys an object before reading its events does not wait
// for itself. Their counts stay on the descriptor and GetAsyncEvent skips them. Caller holds
// context.event_mutex.
void DropUnreadEvents(SoftContext* context, const ibv_qp* qp, const ibv_cq* cq);

// ---- the process (provider.cc) ----

// The fabric this process opened; NULL before Open.
const Fabric* OpenedFabric();
void RegisterContext(SoftContext* context);
void UnregisterContext(SoftContext* context);
// Runs `fn` on every open context of the process, under the registry's lock (so no context
// closes meanwhile).
void ForEachContext(const std::function<void(SoftContext*)>& fn);

// ---- the verbs entries, one per VerbsOps slot ----

ibv_device** GetDeviceList(int* num_devices);
void FreeDeviceList(ibv_device** list);
const char* GetDeviceName(ibv_device* device);
ibv_context* OpenDevice(ibv_device* device);
int CloseDevice(ibv_context* context);
int QueryDevice(ibv_context* context, ibv_device_attr* attr);
int QueryPort(ibv_context* context, uint8_t port, ibv_port_attr* attr);
int QueryGid(ibv_context* context, uint8_t port, int index, ibv_gid* gid);
int GetAsyncEvent(ibv_context* context, ibv_async_event* event);
void AckAsyncEvent(ibv_async_event* event);
ibv_pd* AllocPd(ibv_context* context);
int DeallocPd(ibv_pd* pd);
ibv_mr* RegMr(ibv_pd* pd, void* addr, size_t length, int access);
int DeregMr(ibv_mr* mr);
ibv_cq* CreateCq(ibv_context* context, int cqe, void* cq_context, ibv_comp_channel* channel,
                 int comp_vector);
int DestroyCq(ibv_cq* cq);
int PollCq(ibv_cq* cq, int num_entries, ibv_wc* wc);
ibv_qp* CreateQp(ibv_pd* pd, ibv_qp_init_attr* attr);
int ModifyQp(ibv_qp* qp, ibv_qp_attr* attr, int attr_mask);
int QueryQp(ibv_qp* qp, ibv_qp_attr* attr, int attr_mask, ibv_qp_init_attr* init_attr);
int DestroyQp(ibv_qp* qp);
int PostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad_wr);
int PostRecv(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad_wr);
ibv_xrcd* OpenXrcd(ibv_context* context, ibv_xrcd_init_attr* attr);
int CloseXrcd(ibv_xrcd* xrcd);
ibv_qp* CreateQpEx(ibv_context* context, ibv_qp_init_attr_ex* attr);
ibv_srq* CreateSrqEx(ibv_context* context, ibv_srq_init_attr_ex* attr);
int DestroySrq(ibv_srq* srq);
int GetSrqNum(ibv_srq* srq, uint32_t* srq_num);
int PostSrqRecv(ibv_srq* srq, ibv_recv_wr* wr, ibv_recv_wr** bad_wr);

// ---- memory checks (memory.cc) ----

// The MR that `key` names in `context`, checked against the PD, the range and the access
// (0: no access right needed); the caller holds context.mr_mutex shared.
MemoryCheck CheckKey(SoftContext* context, uint32_t key, const SoftPd* pd, uint64_t addr,
                     uint64_t length, int access);
// Checks the scatter list of a WQE (local keys; `access`: IBV_ACCESS_LOCAL_WRITE when data is
// written into it); the caller holds context.mr_mutex shared.
MemoryCheck CheckSgeList(SoftContext* context, const SoftPd* pd, const ibv_sge* sges, uint32_t n,
                         int access);
// Fills `iov` with the part [offset, offset + length) of a scatter list; returns the entries
// used (at most `max_iov`).
int SgeSlice(const ibv_sge* sges, uint32_t n, uint64_t offset, uint64_t length, iovec* iov,
             int max_iov);
uint64_t SgeBytes(const ibv_sge* sges, uint32_t n);

// ---- queue pairs (qp.cc) ----

// Moves the QP to ERR: every outstanding send and receive completes with
// IBV_WC_WR_FLUSH_ERR (a send that already failed with its own status). EnterError: the caller
// holds sq_mutex (not rq_mutex); EnterErrorLocked: the caller holds both.
void EnterError(SoftQp* qp);
void EnterErrorLocked(SoftQp* qp);
// Completions of a send WQE and of a receive; a CQ that overruns is marked in error.
void PushSendCompletion(SoftQp* qp, const SendWqe& wqe, ibv_wc_status status);
void PushRecvCompletion(SoftQp* qp, uint64_t wr_id, ibv_wc_status status, ibv_wc_opcode opcode,
                        uint32_t byte_len, const uint32_t* imm_data);
// The QP's ACK time-out in nanoseconds (0: none).
uint64_t AckTimeoutNs(const SoftQp* qp);

// ---- requester (requester.cc); the caller holds sq_mutex unless said ----

// Transmits what the send queue holds and the QP may send.
void PushRequests(SoftQp* qp);
// Completes finished WQEs in send-queue order (an error completion moves the QP to ERR).
void CompleteInOrder(SoftQp* qp);
void HandleAck(SoftQp* qp, const PacketHeader& header);
void HandleNak(SoftQp* qp, const PacketHeader& header);
void HandleReadResponse(SoftQp* qp, const PacketHeader& header, const uint8_t* payload,
                        uint32_t bytes);
// Retransmission, RNR waits, dead peers.
void RequesterTimers(SoftQp* qp, uint64_t now);
// Fails the oldest outstanding WQE with `status` and flushes the rest.
void FailOldest(SoftQp* qp, ibv_wc_status status);

// ---- responder (responder.cc); the progress thread, the caller holds rq_mutex unless said ----

void HandleRequest(SoftQp* qp, const PacketHeader& header, const uint8_t* payload, uint32_t bytes);
// Sends the queued responses (takes rq_mutex itself; progress thread).
void FlushResponses(SoftQp* qp);
// Turns a held-back acknowledgement into a queued ACK (the caller holds rq_mutex).
void QueueDeferredAck(SoftQp* qp);
// Flushes the receive queue (the caller holds rq_mutex).
void FlushReceives(SoftQp* qp);

}  // namespace zumet::vorn::network::softverbs
