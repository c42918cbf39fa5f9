// The three slots through which the network layer reaches the transport library:
// TransportInterface (servers, connections, sending, polling, memory regions, statistics, start
// and stop), BufInterface (buffer domains and buffers) and LoggerInterface (the transport's log
// switches and sink). Nothing in the network layer calls the transport's entries directly.
//
// Slots. Each interface has one process-wide slot, a plain pointer, null at start, with four
// static operations: Init() installs the default implementation (interface_impl.h, forwarding one
// to one to vorn_transport) unless the slot already holds an object, also one installed by
// SetMockPtr; Clear() deletes the object held, whoever installed it, and empties the slot;
// Get() returns the object or null; SetMockPtr(p) puts p (null allowed) in place of the current
// object, which is neither deleted nor returned. GlobalInit fills the slots (transport, buffer,
// logger) and GlobalClear empties them in the same order.
//
// Results. Every operation returns what the transport's function of the same name returns
// (transport_api.h, buf.h); the slots report no error of their own. Get() is null before start-up
// and after tear-down: callers that can run then test it.
//
// Threads. The slot pointers are written only by Init, Clear and SetMockPtr, before any other
// thread uses the network layer and after the last has stopped, and read unlocked in between.
// The operations themselves carry the transport's own threading contracts.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "network/transport/buf.h"
#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

class TransportInterface {
  public:
    static void Init();
    static void Clear();
    static TransportInterface* Get() { return transport_ptr; }
    static void SetMockPtr(TransportInterface* impl) { transport_ptr = impl; }

    virtual ~TransportInterface() = default;

    virtual int StartServer(EntityAddrT* addr, int server_worker_num, AcceptCallback accept_cb,
                            void* user) = 0;
    virtual int StopServer(EntityAddrT* addr) = 0;
    // The connection handle, or 0 when the transport could not open it.
    virtual long OpenConnection(EntityAddrT* addr, ConnOptions* options,
                                ConnStatusCallback status_cb, void* user) = 0;
    virtual int CloseConnection(unsigned long conn) = 0;
    virtual int ResetConnection(unsigned long conn) = 0;
    virtual int RegisterConnStatusCallback(unsigned long conn, ConnStatusCallback cb,
                                           void* user) = 0;
    virtual int RegisterSendCallback(unsigned long conn, SendCallback cb) = 0;
    virtual int SendMessage(unsigned long conn, uint16_t sub_queue, BufVectorT* msgs, int num,
                            Mode* mode, void* ctx, int* sent) = 0;
    virtual int RegisterReceiveCallback(unsigned long conn, uint16_t sub_queue,
                                        ReceiveCallback cb) = 0;
    virtual int RegisterConnectionRxContext(unsigned long conn, uint16_t sub_queue, void* ctx) = 0;
    // service_type and channel_priority reach the transport as 8-bit values.
    virtual int PollCompletion(uint16_t sub_queue, int service_type, int channel_priority,
                               int budget) = 0;
    virtual int RegisterMem(void* addr, unsigned long len, int flags) = 0;
    virtual int UnRegisterMem(int region_id) = 0;
    virtual int RegisterMems(void* addr, unsigned long len) = 0;
    virtual int UnRegisterMems(int first_region_id) = 0;
    // Gives a received message's buffers back; on the thread that received it.
    virtual void ReturnMem(BufVectorT* msg) = 0;
    virtual int GetConnInfo(unsigned long conn, ConnInfo* info) = 0;
    virtual int GetTransInfo(TransInfo* info) = 0;
    virtual int QxDumpStat(char* buf, int len) = 0;
    virtual int QxDumpWorkerStat(char* buf, int len) = 0;
    virtual int QxInit(InitOptions* options, unsigned option_mask) = 0;
    virtual void QxExit() = 0;
    virtual int QxWorkerInit(uint16_t worker_id, WorkerInitOptions* options) = 0;
    virtual int QxWorkerExit(uint16_t worker_id) = 0;

  private:
    static TransportInterface* transport_ptr;
};

class BufInterface {
  public:
    static void Init();
    static void Clear();
    static BufInterface* Get() { return buf_ptr; }
    static void SetMockPtr(BufInterface* impl) { buf_ptr = impl; }

    virtual ~BufInterface() = default;

    // A buffer of at least `size` bytes from `domain` whose user_data is `user_tag`, or null.
    // Only on the thread that owns the domain.
    virtual qx_buf_t* GetBuf(int domain, uint32_t size, uint64_t user_tag) = 0;
    // Only on the thread that owns the buffer's domain.
    virtual void PutBuf(qx_buf_t* buf) = 0;
    virtual int DumpBuf(qx_buf_stats_t* stats) = 0;
    // A free domain id, or -1.
    virtual int AllocDomainId() = 0;
    virtual void FreeDomainId(int id) = 0;
    // The largest size GetBuf can serve (one chunk less its bookkeeping); 0 without a pool.
    virtual uint32_t MaxBufSize() = 0;

  private:
    static BufInterface* buf_ptr;
};

class LoggerInterface {
  public:
    static void Init();
    static void Clear();
    static LoggerInterface* Get() { return logger_ptr; }
    static void SetMockPtr(LoggerInterface* impl) { logger_ptr = impl; }

    virtual ~LoggerInterface() = default;

    virtual void EnableNetLog(bool on) = 0;
    virtual void SetNetLogLevels(int threshold) = 0;
    virtual void SetNetLogHandler(::NetLogHandler handler) = 0;

  private:
    static LoggerInterface* logger_ptr;
};

}  // namespace zumet::vorn::network
