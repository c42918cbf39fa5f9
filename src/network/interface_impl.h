// The default implementations of the three slots of interface.h: each operation calls the
// transport library's function of the same name with the same arguments and returns its result
// unchanged. They hold no data. Installed by the slots' Init(); tests install doubles instead.
#pragma once

#include "network/interface.h"

namespace zumet::vorn::network {

// A new operation needs a pure virtual in the interface, an override here and a forwarder in
// interface.cc. Without the override this class stays abstract and the `new` in InitSlot no longer
// compiles. Destroying the object does not stop the transport, so QxExit must be called while the
// slot still holds it.
class TransportImpl final : public TransportInterface {
  public:
    int StartServer(EntityAddrT* addr, int server_worker_num, AcceptCallback accept_cb,
                    void* user) override;
    int StopServer(EntityAddrT* addr) override;
    long OpenConnection(EntityAddrT* addr, ConnOptions* options, ConnStatusCallback status_cb,
                        void* user) override;
    int CloseConnection(unsigned long conn) override;
    int ResetConnection(unsigned long conn) override;
    int RegisterConnStatusCallback(unsigned long conn, ConnStatusCallback cb, void* user) override;
    int RegisterSendCallback(unsigned long conn, SendCallback cb) override;
    int SendMessage(unsigned long conn, uint16_t sub_queue, BufVectorT* msgs, int num, Mode* mode,
                    void* ctx, int* sent) override;
    int RegisterReceiveCallback(unsigned long conn, uint16_t sub_queue,
                                ReceiveCallback cb) override;
    int RegisterConnectionRxContext(unsigned long conn, uint16_t sub_queue, void* ctx) override;
    // Both int parameters are narrowed to unsigned char on the way to the library.
    int PollCompletion(uint16_t sub_queue, int service_type, int channel_priority,
                       int budget) override;
    int RegisterMem(void* addr, unsigned long len, int flags) override;
    int UnRegisterMem(int region_id) override;
    int RegisterMems(void* addr, unsigned long len) override;
    int UnRegisterMems(int first_region_id) override;
    void ReturnMem(BufVectorT* msg) override;
    int GetConnInfo(unsigned long conn, ConnInfo* info) override;
    int GetTransInfo(TransInfo* info) override;
    int QxDumpStat(char* buf, int len) override;
    int QxDumpWorkerStat(char* buf, int len) override;
    int QxInit(InitOptions* options, unsigned option_mask) override;
    void QxExit() override;
    int QxWorkerInit(uint16_t worker_id, WorkerInitOptions* options) override;
    int QxWorkerExit(uint16_t worker_id) override;
};

// The -1 of a failed AllocDomainId is passed on as it is, so the caller must test the id before
// using it as the domain of GetBuf.
class BufImpl final : public BufInterface {
  public:
    qx_buf_t* GetBuf(int domain, uint32_t size, uint64_t user_tag) override;
    void PutBuf(qx_buf_t* buf) override;
    int DumpBuf(qx_buf_stats_t* stats) override;
    int AllocDomainId() override;
    void FreeDomainId(int id) override;
    uint32_t MaxBufSize() override;
};

// The switches, the threshold and the handler are held by the library and not by this object.
// Deleting it resets none of them, so a handler set through it is not withdrawn by
// LoggerInterface::Clear().
class LoggerImpl final : public LoggerInterface {
  public:
    void EnableNetLog(bool on) override;
    void SetNetLogLevels(int threshold) override;
    void SetNetLogHandler(::NetLogHandler handler) override;
};

}  // namespace zumet::vorn::network
