// The transport library's public interface: the records its caller (the network layer) fills and
// reads, the option mask of QxInit with its defaults and bounds, the callback types, the error
// codes, and the public entries. Nothing else of the library is meant to be included from above.
//
// Records. Plain structures that callers build field by field; their fields, order and widths
// are part of the calling interface and are pinned below by static_asserts. Integers are in host
// byte order except where a field says network order. The caller zero-fills InitOptions and sets
// the fields whose mask bits it passes; a field whose bit is absent is ignored and defaulted.
//
// Errors. Every public operation that fails returns a negative code of the -1700 block (below);
// a few return -1 for an uninitialised library or a bad handle, as each states. The send callback
// reports a failure as a positive magnitude (1747 device failure, 1729 channel closed).
//
// Threads. Control entries (QxInit, workers, memory registration, servers, connections)
// serialise on the API lock (api_lock.h); the data path (SendMessage, PollCompletion,
// ReturnMem), the callback setters, TransportErrToStr and the logging functions take no lock.
// Callbacks that run on the connection thread run under the API lock and must not call the
// locked entries.
#pragma once

#include <sys/uio.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Two public names of the library sit at global scope, as the C entry points they are, because
// the network layer (zumet::vorn::network) has its own function of each name: the log sink type
// NetLogHandler, and PollCompletion (end of this file). Inside the library they are found by
// unqualified lookup as usual; the network layer names them ::NetLogHandler and ::PollCompletion.

// The log sink: `file` is already cut to its last path component. Returns 0.
using NetLogHandler = int (*)(const char* func, const char* file, int line, int level,
                              const char* fmt, va_list args);

namespace zumet::vorn::network {

// ---- QxInit option mask ----
// Bit -> field of InitOptions; fields marked (required) fail QxInit when their bit is absent.
inline constexpr unsigned QX_OPT_WORKER_NUM = 0x1;           // worker_num (required), 1 to 32
inline constexpr unsigned QX_OPT_DOMAIN = 0x2;               // domain_num and domains (required)
inline constexpr unsigned QX_OPT_META_BLOCK = 0x4;           // meta_block
inline constexpr unsigned QX_OPT_RAW_LEN = 0x8;              // raw_len
inline constexpr unsigned QX_OPT_TRANSPORT = 0x10;           // transport
inline constexpr unsigned QX_OPT_MAX_SEND_SGE = 0x20;        // max_send_sge
inline constexpr unsigned QX_OPT_MAX_RECV_SGE = 0x40;        // max_recv_sge
inline constexpr unsigned QX_OPT_MAX_IO_PER_BATCH = 0x80;    // max_io_per_batch
inline constexpr unsigned QX_OPT_MAX_MR_NUM = 0x100;         // max_mr_num
inline constexpr unsigned QX_OPT_IP_ADDR_NUM = 0x200;        // ip_addr_num (required with 0x400)
inline constexpr unsigned QX_OPT_IP_ADDR = 0x400;            // ip_addr (required with 0x200)
inline constexpr unsigned QX_OPT_HEALTH_CB = 0x800;          // health_cb
inline constexpr unsigned QX_OPT_POLLER_TIMING = 0x1000;     // no field: time every poller run
inline constexpr unsigned QX_OPT_DISPATCHER_CPU = 0x2000;    // dispatcher_cpu
inline constexpr unsigned QX_OPT_SQ_DEPTH = 0x4000;          // sq_depth
inline constexpr unsigned QX_OPT_RQ_DEPTH = 0x8000;          // rq_depth
inline constexpr unsigned QX_OPT_TX_CQ_DEPTH = 0x10000;      // tx_cq_depth
inline constexpr unsigned QX_OPT_RX_CQ_DEPTH = 0x20000;      // rx_cq_depth
inline constexpr unsigned QX_OPT_CPU = 0x80000;              // cpu (bit 19; required with ovat TCP)
inline constexpr unsigned QX_OPT_DPDK_INIT_FLAG = 0x100000;  // dpdk_init_flag (bit 20; idem)
inline constexpr unsigned QX_OPT_TCP_CROSS = 0x200000;  // no field: serve RDMA-less peers by TCP

// Bits 0 to 17 each enable one thing: their sum and their union are both the low 18 bits.
inline constexpr unsigned kQxOptLowBits[] = {
    QX_OPT_WORKER_NUM,    QX_OPT_DOMAIN,         QX_OPT_META_BLOCK,   QX_OPT_RAW_LEN,
    QX_OPT_TRANSPORT,     QX_OPT_MAX_SEND_SGE,   QX_OPT_MAX_RECV_SGE, QX_OPT_MAX_IO_PER_BATCH,
    QX_OPT_MAX_MR_NUM,    QX_OPT_IP_ADDR_NUM,    QX_OPT_IP_ADDR,      QX_OPT_HEALTH_CB,
    QX_OPT_POLLER_TIMING, QX_OPT_DISPATCHER_CPU, QX_OPT_SQ_DEPTH,     QX_OPT_RQ_DEPTH,
    QX_OPT_TX_CQ_DEPTH,   QX_OPT_RX_CQ_DEPTH};
static_assert([] {
    unsigned sum = 0;
    unsigned all = 0;
    for (unsigned bit : kQxOptLowBits) {
        sum += bit;
        all |= bit;
    }
    return sum == 0x3FFFF && all == 0x3FFFF;
}());
static_assert(QX_OPT_CPU == 1u << 19 && QX_OPT_DPDK_INIT_FLAG == 1u << 20 &&
              QX_OPT_TCP_CROSS == 1u << 21);

// ---- Defaults and bounds of InitOptions ----
inline constexpr uint32_t QX_MAX_WORKER_NUM = 32;
inline constexpr uint32_t QX_MAX_DOMAIN_NUM = 4;
inline constexpr uint32_t QX_MAX_IP_ADDR_NUM = 16;
inline constexpr uint32_t QX_MAX_MR_NUM = 2048;
inline constexpr uint32_t QX_DEFAULT_META_BLOCK = 256;  // > 128 and a multiple of 8
inline constexpr uint32_t QX_DEFAULT_RAW_LEN = 16896;
inline constexpr uint8_t QX_DEFAULT_MAX_SEND_SGE = 6;
inline constexpr uint8_t QX_DEFAULT_MAX_RECV_SGE = 2;
inline constexpr uint16_t QX_DEFAULT_MAX_IO_PER_BATCH = 64;
inline constexpr uint16_t QX_DEFAULT_MAX_MR_NUM = 128;
inline constexpr uint8_t QX_DEFAULT_DISPATCHER_CPU = 255;  // no dispatcher CPU
inline constexpr uint16_t QX_DEFAULT_SQ_DEPTH = 4096;
inline constexpr uint16_t QX_DEFAULT_RQ_DEPTH = 4096;
// The CQ depth fields are 16 bits wide; their default does not fit them and is taken only when
// the mask bit is absent.
inline constexpr uint32_t QX_DEFAULT_TX_CQ_DEPTH = 65536;
inline constexpr uint32_t QX_DEFAULT_RX_CQ_DEPTH = 65536;
// The transport's share of every meta block: its last 128 bytes (send record, receive record).
inline constexpr uint32_t QX_META_TRANSPORT_BYTES = 128;

// ---- Transport mask (InitOptions::transport, ConnOptions::transport) ----
inline constexpr uint8_t QX_TRANSPORT_RDMA_RC = 1;
inline constexpr uint8_t QX_TRANSPORT_RDMA_XRC = 2;
inline constexpr uint8_t QX_TRANSPORT_OVAT_TCP = 4;
inline constexpr uint8_t QX_TRANSPORT_POSIX_TCP = 8;
inline constexpr uint8_t QX_DEFAULT_TRANSPORT = QX_TRANSPORT_RDMA_RC;

// ---- Domains and service types ----
inline constexpr uint8_t QX_CHANNEL_PRIORITY_NORMAL = 0;
inline constexpr uint8_t QX_CHANNEL_PRIORITY_HIGH = 1;
inline constexpr uint16_t QX_SERVICE_CLIENT = 1;
inline constexpr uint16_t QX_SERVICE_SERVER = 2;

// One buffer/traffic domain of InitOptions (entry i describes domain i).
struct DomainAttr {
    uint8_t channel_priority;  // QX_CHANNEL_PRIORITY_*; anything else: -1741
    uint8_t fc_enable;         // non-zero: flow control on for the domain
    uint8_t service_type;      // QX_SERVICE_CLIENT or QX_SERVICE_SERVER; else -1741
    uint32_t io_depth;         // expected requests in flight; 0: -1741
};

// Health report callback: the code of a failed health check, and NULL.
using HealthReportCallback = void (*)(int event, void* arg);

// Options of QxInit; see the mask bits above for which field each bit enables.
struct InitOptions {
    uint32_t worker_num;
    uint32_t domain_num;  // 1 to 4
    uint32_t meta_block;  // bytes of one meta block
    uint32_t raw_len;     // bytes of one raw receive buffer
    uint8_t transport;    // QX_TRANSPORT_* bits; RC and XRC together: -1723
    uint8_t max_send_sge;
    uint8_t max_recv_sge;
    uint16_t max_io_per_batch;
    uint16_t max_mr_num;   // slots of the memory-region table, at most 2048 (else -1709)
    uint32_t ip_addr_num;  // 1 to 16 (else -1730)
    // Local device addresses: IPv4 in the first 4 bytes, network order, the other 12 zero.
    uint8_t ip_addr[QX_MAX_IP_ADDR_NUM][16];
    DomainAttr domains[QX_MAX_DOMAIN_NUM];
    HealthReportCallback health_cb;
    uint8_t dispatcher_cpu;
    uint16_t sq_depth;
    uint16_t rq_depth;
    uint16_t tx_cq_depth;
    uint16_t rx_cq_depth;
    uint8_t spare_flag;      // copied into the context, not interpreted
    uint8_t dpdk_init_flag;  // ovat TCP: start DPDK's environment
    char* cpu;               // ovat TCP: core list text
};

// Argument of QxWorkerInit; passed on unchanged to the transports' worker start.
struct WorkerInitOptions {
    uint16_t service_type;  // mask of QX_SERVICE_* that the calling worker serves
};

// An IPv4 address in 16 bytes (the address in the first 4, network order; the rest zero) and a
// port in network order.
struct EntityAddrT {
    uint8_t addr[16];
    uint16_t port;
};

// Result of GetConnInfo; only the first 4 address bytes and the port of each are written.
struct ConnInfo {
    EntityAddrT peer;
    EntityAddrT local;
};

inline constexpr uint16_t QX_CONN_SHARED = 1;  // ConnOptions::shared; anything else: dedicated

// Argument of OpenConnection.
struct ConnOptions {
    uint16_t shared;     // QX_CONN_SHARED: reused by later opens of the same peer
    uint16_t transport;  // one QX_TRANSPORT_* bit; ovat TCP falls back to POSIX TCP when not up
};

// Result of GetTransInfo.
struct TransInfo {
    uint16_t max_send_sge;
    uint16_t max_rndv_sge;  // (raw_len - 88) / 160: iovecs of a message beyond one raw buffer
    uint32_t raw_len;
};

// One message: the first iovec is the meta block (the application's header at its front, the
// transport's send and receive records in its last 128 bytes), the following iovecs the data.
struct BufVectorT {
    struct iovec* iov;
    int32_t count;
};

// Per-send record of SendMessage.
struct Mode {
    uint8_t flag;               // 1 from the network layer; not read by the transport core
    uint8_t channel_priority;   // QX_CHANNEL_PRIORITY_*
    uint16_t remote_sub_queue;  // the peer's worker that is to receive the message
};

// ---- Callbacks (plain function pointers; `conn` is a connection handle) ----

// ConnStatusCallback status values.
inline constexpr int QX_CONN_UP = 0;           // became usable (first channel up)
inline constexpr int QX_CONN_DOWN = 1;         // went down (last channel down, control socket lost)
inline constexpr int QX_CONN_ERROR = 2;        // entered the error state
inline constexpr int QX_CONN_PEER_CLOSED = 3;  // the peer closed a server-side connection

// SendCallback status values (positive magnitudes).
inline constexpr unsigned QX_SEND_OK = 0;
inline constexpr unsigned QX_SEND_FAILED_BY_DEVICE = 1747;
inline constexpr unsigned QX_SEND_CHANNEL_CLOSED = 1729;

// Connection state changes; runs under the API lock (connection thread, or the caller of
// ResetConnection). The result is ignored.
using ConnStatusCallback = int (*)(void* user, unsigned long conn, int status);
// Once per message that SendMessage accepted, on the sending worker inside PollCompletion.
using SendCallback = void (*)(unsigned long conn, void* user_ctx, unsigned int status);
// A batch of received messages of one connection for one worker, on that worker inside
// PollCompletion; each message goes back later with ReturnMem on the same worker.
using ReceiveCallback = void (*)(unsigned long conn, unsigned short sub_queue,
                                 unsigned char priority, BufVectorT* msgs, int num, void* rx_ctx);
// Once per accepted connection, on the connection thread under the API lock, before the
// connection is usable; the second argument is always NULL, the third always 0.
using AcceptCallback = int (*)(unsigned long conn, void* unused, int zero, void* user);
// The log sink type, NetLogHandler, is declared at global scope (top of this file).

// ---- Record layouts (callers build them field by field) ----
static_assert(sizeof(DomainAttr) == 8 && offsetof(DomainAttr, io_depth) == 4);
static_assert(offsetof(InitOptions, transport) == 16 &&
              offsetof(InitOptions, max_io_per_batch) == 20 &&
              offsetof(InitOptions, ip_addr_num) == 24 && offsetof(InitOptions, ip_addr) == 28 &&
              offsetof(InitOptions, domains) == 284 && offsetof(InitOptions, health_cb) == 320 &&
              offsetof(InitOptions, dispatcher_cpu) == 328 &&
              offsetof(InitOptions, sq_depth) == 330 && offsetof(InitOptions, rx_cq_depth) == 336 &&
              offsetof(InitOptions, spare_flag) == 338 &&
              offsetof(InitOptions, dpdk_init_flag) == 339 && offsetof(InitOptions, cpu) == 344 &&
              sizeof(InitOptions) == 352);
static_assert(sizeof(WorkerInitOptions) == 2);
static_assert(sizeof(EntityAddrT) == 18 && offsetof(EntityAddrT, port) == 16);
static_assert(sizeof(ConnInfo) == 36 && offsetof(ConnInfo, local) == 18);
static_assert(sizeof(ConnOptions) == 4 && offsetof(ConnOptions, transport) == 2);
static_assert(sizeof(TransInfo) == 8 && offsetof(TransInfo, max_rndv_sge) == 2 &&
              offsetof(TransInfo, raw_len) == 4);
static_assert(sizeof(BufVectorT) == 16 && offsetof(BufVectorT, count) == 8);
static_assert(sizeof(Mode) == 4 && offsetof(Mode, channel_priority) == 1 &&
              offsetof(Mode, remote_sub_queue) == 2);

// ---- Error codes ----
// Texts (TransportErrToStr) exist for -1700 to -1750; -1751 to -1761 have none.
enum : int {
    QX_E_NOT_INIT = -1700,  // not initialised, or a bad option
    QX_E_NO_MEM = -1701,
    QX_E_SOCKET = -1702,
    QX_E_BIND = -1703,
    QX_E_CONNECT = -1704,
    QX_E_LISTEN = -1705,
    QX_E_BAD_CONN = -1706,  // not a valid connection handle
    QX_E_BAD_SUB_QUEUE = -1707,
    QX_E_NO_MR = -1708,
    QX_E_TOO_MANY_MR = -1709,
    QX_E_REG_MR = -1710,
    QX_E_INIT_TWICE = -1711,
    QX_E_WORKER_NUM = -1712,
    QX_E_OPEN_DEVICE = -1713,
    QX_E_ALLOC_PD = -1714,
    QX_E_EPOLL = -1715,
    QX_E_CREATE_CQ = -1716,
    QX_E_PTHREAD = -1717,
    QX_E_POST_RECV = -1718,
    QX_E_NO_CHANNEL = -1719,
    QX_E_WORKER_NOT_INIT = -1720,
    QX_E_CREATE_RING = -1721,
    QX_E_POLLER_INIT = -1722,
    QX_E_TRANSPORT = -1723,  // transport not available
    QX_E_CREATE_QP = -1724,
    QX_E_MODIFY_QP = -1725,
    QX_E_OPEN_XRCD = -1726,
    QX_E_CREATE_SRQ = -1727,
    QX_E_GET_SRQN = -1728,
    QX_E_CONN_CLOSED = -1729,  // connection closed with the send pending
    QX_E_DEVICE_NUM = -1730,
    QX_E_REFILL_SRQ = -1731,
    QX_E_REFILL_RQ = -1732,
    QX_E_ATTACH_SCHED = -1733,
    QX_E_NOT_SUPPORTED = -1734,
    QX_E_QUERY = -1735,
    QX_E_NO_IP_ADDR = -1736,
    QX_E_NO_IO_DEPTH = -1737,
    QX_E_WR_POOL = -1738,
    QX_E_CONN_INITIALIZING = -1739,  // the connection is not usable yet
    QX_E_CONN_ERROR = -1740,
    QX_E_INVALID_PARAM = -1741,
    QX_E_SQ_FULL = -1742,
    QX_E_POST_SEND = -1743,
    QX_E_DEVICE_CAPABILITY = -1744,
    QX_E_TOO_MANY_IOV = -1745,
    QX_E_NO_WR = -1746,
    QX_E_SEND_BY_DEVICE = -1747,
    QX_E_NO_FC_CREDIT = -1748,
    QX_E_SUB_QUEUE_RANGE = -1749,
    QX_E_FC_SYNC_BUF = -1750,
    // Without text:
    QX_E_CONN_BROKEN = -1751,        // the connection is in the error state for good
    QX_E_SGE_MAP = -1752,            // a message's buffers did not map to scatter-gather entries
    QX_E_MR_PENDING = -1753,         // a region piece is being registered; retry the send
    QX_E_WORKER_START = -1754,       // a transport failed to start the worker
    QX_E_NO_LISTEN_PORT = -1755,     // an ovat TCP server worker got no listen port
    QX_E_NO_RX_BUF = -1756,          // no buffer for a received message's data
    QX_E_LB_CHANNELS = -1757,        // the load balancer failed to create channels
    QX_E_CHANNEL_NO_WORKER = -1758,  // an ovat TCP channel without a worker
    QX_E_NO_OVAT = -1759,            // QxInit succeeded without ovat TCP (POSIX TCP runs)
    QX_E_WR_BORROW = -1760,          // a worker borrowed more than twice its domain's depth
    QX_E_WRITE = -1761,              // a TCP write failed
};

// Text of a transport error code. Codes -1700 to -1750 have their own; every other code gets
// one fixed text. Never NULL; the text is static.
const char* TransportErrToStr(int code);

// ---- Initialisation, exit and workers (control entries, under the API lock) ----

// Builds the process's transport context from `options` (the fields whose mask bits are set, the
// others defaulted): 0; -1759 when the ovat TCP transport failed while POSIX TCP runs (the
// context runs without ovat); else a negative code, and nothing is left behind. While a context
// exists a call fails with -1700 and leaves the running context untouched.
int QxInit(InitOptions* options, unsigned option_mask);
// Stops the connection thread, which tears the context down, and waits for it. Not under the API
// lock. Without a context it only logs.
void QxExit();
// Binds the calling thread to worker slot `worker_id` (cut to 16 bits) for the service types of
// `options`: 0; -1741 (no context, an id not below worker_num, no options); -1754 when a transport
// failed to start the worker (the slot stays idle, the thread keeps its previous binding).
int QxWorkerInit(unsigned worker_id, WorkerInitOptions* options);
// Ends the slot's work; the thread stays bound to the slot. 0, -1733 (a queue could not move to
// another worker) or -1741 (no context, a bad id).
int QxWorkerExit(unsigned worker_id);

inline constexpr unsigned QX_SET_POLLER_TIMING = 0x1;  // QxSet: settings' first 32 bits, 0 = off
// Changes run-time settings named by `mask`: 0, or -1741 without a context.
int QxSet(void* settings, unsigned mask);

// ---- Data path (on the worker named by the call, without a lock) ----

// Sends `num` messages (at most 64) in order over connection `conn` as worker `worker_id`, toward
// the peer's worker mode->remote_sub_queue on channel priority mode->channel_priority; stops at
// the first failure. *sent = the messages accepted; each of them later gets exactly one
// SendCallback with `user_ctx` on this worker inside PollCompletion, and the caller keeps its
// buffers until then. 0, or the failure: -1700 no context; -1706 a bad handle, worker id, batch
// size or argument (*sent untouched); -1707 the worker is not started; -1751 the connection is in
// the error state for good; -1739 it is not usable yet (retry); -1749 a remote worker of 32 or
// more; -1719 no channel; -1748 no flow-control credit; else the transport's code. `num` of 0 or
// less sends nothing and returns 0.
int SendMessage(unsigned long conn, unsigned short worker_id, BufVectorT* msgs, int num, Mode* mode,
                void* user_ctx, int* sent);
// PollCompletion (global scope, end of this file) runs a worker's pollers.
// Gives a received message's buffers back; call it on the worker that received it. Returning a
// message twice ends the process (SIGABRT).
void ReturnMem(BufVectorT* msg);

// ---- Callbacks and information (set before traffic flows; no lock) ----

// Handle 0 sets the default for connections opened later. Each returns 0, or -1 (logged) for no
// context, a bad handle or, for the receive setters, a sub-queue neither 0xFFFF (every worker)
// nor below worker_num.
int RegisterConnStatusCallback(unsigned long conn, ConnStatusCallback cb, void* user);
int RegisterSendCallback(unsigned long conn, SendCallback cb);
int RegisterReceiveCallback(unsigned long conn, unsigned short sub_queue, ReceiveCallback cb);
int RegisterConnectionRxContext(unsigned long conn, unsigned short sub_queue, void* rx_ctx);
// Peer and local address of a connection: 0, or -1 for a bad handle.
int GetConnInfo(unsigned long conn, ConnInfo* info);
// 0, or -1700 without a context.
int GetTransInfo(TransInfo* info);

// ---- Memory regions (control entries, under the API lock) ----

// Registers [addr, addr + len) for `flags` (memory_region.h: QX_MR_*): its region id (0 or
// more), or -1700 no context, -1709 the table is full, -1710 a region under 4096 bytes or a
// transport refused it, or the buffer pool's failure (the region then stays registered).
int RegisterMem(void* addr, unsigned long len, int flags);
// Unregisters region `id` (an unknown or empty id is only logged). Returns 0.
int UnRegisterMem(int id);
// Splits [addr, addr + size) into the receive meta blocks, the raw receive buffers (meta_block
// and raw_len bytes times the sum of every domain's WR count) and the buffer pool (the rest), as
// three regions of consecutive ids: the first id, or -1700 (no context; size not above meta and
// raw), -1709 (no three free consecutive entries) or -1710 (a registration failed; none stays).
int RegisterMems(void* addr, unsigned long size);
// Unregisters regions id, id + 1 and id + 2. Returns 0.
int UnRegisterMems(int id);

// ---- Servers and connections (control entries) ----

// Listens on the IPv4 address and port of `addr` (that address only) for peers' control
// connections; every accepted connection is announced by cb(conn, NULL, 0, user) on the
// connection thread before it is usable. `server_worker_num` must equal the started server
// workers. 0, or -1700 (no context, a count that differs), -1701, -1702 (socket), -1703 (bind),
// -1705 (listen), -1715 (epoll).
int StartServer(EntityAddrT* addr, int server_worker_num, AcceptCallback cb, void* user);
// Closes the listeners of that address and port, and every connection accepted through them.
// Returns 0.
int StopServer(EntityAddrT* addr);
// Opens a connection to `peer` with `options` (QX_CONN_SHARED: an open shared connection to the
// same address and port is handed out again with one reference more): the handle, or 0 (no
// context, transport not running, no memory, endpoint array full, a shared connection that is
// closing). The connection is usable once `cb` reports QX_CONN_UP; until then SendMessage
// returns -1739. A lost control connection is re-established, at once and then every second.
unsigned long OpenConnection(EntityAddrT* peer, ConnOptions* options, ConnStatusCallback cb,
                             void* user);
// Drops one reference; the last closes the connection (no QX_CONN_DOWN report) and frees it once
// its channels are gone. 0; -1700 without a context; -1706 for a handle that names no live
// connection or one already closing.
int CloseConnection(unsigned long conn);
// Drops the control connection and the channels and connects again (QX_CONN_DOWN reported on the
// caller's thread when the connection was up). 0; -1700; -1706 as CloseConnection.
int ResetConnection(unsigned long conn);

// ---- Statistics ----

// The counters of every worker and connection as text, cut at `len` bytes: the bytes written
// (`len` when cut). 0 without a context. Reader side of the API lock.
int QxDumpStat(char* buf, int len);
// The calling worker's counters (and poller statistics while poller timing is on), likewise.
// 0 for a thread that is no started worker, a `len` of 0 or less, or no context.
int QxDumpWorkerStat(char* buf, int len);

// ---- Logging ----
// Levels of NetLogRedirect and of the threshold.
enum : int {
    QX_LOG_TRACE = 0,
    QX_LOG_DEBUG = 1,
    QX_LOG_INFO = 2,
    QX_LOG_WARNING = 3,
    QX_LOG_ERROR = 4,
    QX_LOG_FATAL = 5,
};
inline constexpr int QX_DEFAULT_LOG_LEVEL = QX_LOG_INFO;

// Logging on or off (initially on); off silences every level, fatal included.
void EnableNetLog(bool on);
// Lines below `threshold` are dropped (initially QX_DEFAULT_LOG_LEVEL).
void SetNetLogLevels(int threshold);
int GetNetLogLevels();
// Installs the sink (initially NetLogHandlerStdOut); NULL is ignored and the sink stays.
// Switching while other threads log is allowed; it takes effect at their next line.
void SetNetLogHandler(::NetLogHandler handler);

// The library's one log call: drops the line below the threshold or with logging off, else hands
// it to the sink with `file` cut after its last '/'. Any thread.
void NetLogRedirect(const char* func, const char* file, int line, int level, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// The default sink: one line on standard output,
//   "[YYYY-MM-DD hh:mm:ss] [0x<pthread id, 16 hex digits>] [<level>] [<file>:<line>] [<func>()] "
// followed by the message as formatted (messages carry their own newline; nothing is flushed).
// Levels outside 0 to 5 print an empty level name. Returns 0.
int NetLogHandlerStdOut(const char* func, const char* file, int line, int level, const char* fmt,
                        va_list args);

}  // namespace zumet::vorn::network

// Runs worker `worker_id`'s pollers once for the domain of (`service_type`, `channel_priority`):
// send completions and receptions of that domain are delivered through the callbacks, at most
// `budget` received messages. Returns the work done (0 for a bad call, logged). On the worker
// named by the call, without a lock.
int PollCompletion(unsigned short worker_id, unsigned char service_type,
                   unsigned char channel_priority, int budget);
