// The slots of interface.h and the forwarders of interface_impl.h.
#include "network/interface.h"

#include "network/interface_impl.h"

namespace zumet::vorn::network {

namespace {

// The four slot operations, the same for every interface.
template <typename Impl, typename Interface>
void InitSlot(Interface*& slot) {
    // An object already in the slot is kept, so a second Init() creates nothing. The slot is
    // passed as a reference to the pointer, so the new object lands in the class's static member
    // and not in a copy.
    if (slot == nullptr) {
        slot = new Impl();
    }
}

// Deletion goes through the interface type, which works because each interface has a virtual
// destructor. On an empty slot the delete does nothing, so Clear() may be repeated. Between the
// two statements Get() would still return the deleted object, hence the rule that no other thread
// is running by then.
template <typename Interface>
void ClearSlot(Interface*& slot) {
    delete slot;
    slot = nullptr;
}

}  // namespace

// The null values are constants, set before any constructor of a global object runs, so even such
// a constructor finds an empty slot and not an undefined pointer.
TransportInterface* TransportInterface::transport_ptr = nullptr;
BufInterface* BufInterface::buf_ptr = nullptr;
LoggerInterface* LoggerInterface::logger_ptr = nullptr;

// The slot is private. Naming it here, inside a member, and passing it by reference spares the
// template any friend access.
void TransportInterface::Init() {
    InitSlot<TransportImpl>(transport_ptr);
}
// From here on BlockPool::Init fails with kNetIsNotInited until the slot is filled again.
void TransportInterface::Clear() {
    ClearSlot(transport_ptr);
}
void BufInterface::Init() {
    InitSlot<BufImpl>(buf_ptr);
}
void BufInterface::Clear() {
    ClearSlot(buf_ptr);
}
void LoggerInterface::Init() {
    InitSlot<LoggerImpl>(logger_ptr);
}
void LoggerInterface::Clear() {
    ClearSlot(logger_ptr);
}

// ---- TransportImpl: the library's free functions, named with their namespace (PollCompletion:
// global) so that the member of the same name is not found instead ----

int TransportImpl::StartServer(EntityAddrT* addr, int server_worker_num, AcceptCallback accept_cb,
                               void* user) {
    // Without the namespace this call would find the member itself and recurse until the stack
    // runs out.
    return network::StartServer(addr, server_worker_num, accept_cb, user);
}
int TransportImpl::StopServer(EntityAddrT* addr) {
    return network::StopServer(addr);
}
long TransportImpl::OpenConnection(EntityAddrT* addr, ConnOptions* options,
                                   ConnStatusCallback status_cb, void* user) {
    // The handle leaves as a signed long, while the later calls take it as unsigned long.
    // Converting it back restores the same bits, and 0, the failure value, stays 0.
    return static_cast<long>(network::OpenConnection(addr, options, status_cb, user));
}
int TransportImpl::CloseConnection(unsigned long conn) {
    return network::CloseConnection(conn);
}
int TransportImpl::ResetConnection(unsigned long conn) {
    return network::ResetConnection(conn);
}

int TransportImpl::RegisterConnStatusCallback(unsigned long conn, ConnStatusCallback cb,
                                              void* user) {
    return network::RegisterConnStatusCallback(conn, cb, user);
}
int TransportImpl::RegisterSendCallback(unsigned long conn, SendCallback cb) {
    return network::RegisterSendCallback(conn, cb);
}
int TransportImpl::SendMessage(unsigned long conn, uint16_t sub_queue, BufVectorT* msgs, int num,
                               Mode* mode, void* ctx, int* sent) {
    return network::SendMessage(conn, sub_queue, msgs, num, mode, ctx, sent);
}
int TransportImpl::RegisterReceiveCallback(unsigned long conn, uint16_t sub_queue,
                                           ReceiveCallback cb) {
    return network::RegisterReceiveCallback(conn, sub_queue, cb);
}
int TransportImpl::RegisterConnectionRxContext(unsigned long conn, uint16_t sub_queue, void* ctx) {
    return network::RegisterConnectionRxContext(conn, sub_queue, ctx);
}
int TransportImpl::PollCompletion(uint16_t sub_queue, int service_type, int channel_priority,
                                  int budget) {
    // The casts keep the low 8 bits: 256 arrives as 0, 257 as 1 and -1 as 255, so callers must
    // stay within 0 to 255.
    return ::PollCompletion(sub_queue, static_cast<unsigned char>(service_type),
                            static_cast<unsigned char>(channel_priority), budget);
}
// The result must be kept for UnRegisterMem. BlockPool::Init stores it as mr_id and takes a
// negative value as failure.
int TransportImpl::RegisterMem(void* addr, unsigned long len, int flags) {
    return network::RegisterMem(addr, len, flags);
}
int TransportImpl::UnRegisterMem(int region_id) {
    return network::UnRegisterMem(region_id);
}
int TransportImpl::RegisterMems(void* addr, unsigned long len) {
    return network::RegisterMems(addr, len);
}
int TransportImpl::UnRegisterMems(int first_region_id) {
    return network::UnRegisterMems(first_region_id);
}
void TransportImpl::ReturnMem(BufVectorT* msg) {
    network::ReturnMem(msg);
}
int TransportImpl::GetConnInfo(unsigned long conn, ConnInfo* info) {
    return network::GetConnInfo(conn, info);
}
int TransportImpl::GetTransInfo(TransInfo* info) {
    return network::GetTransInfo(info);
}
int TransportImpl::QxDumpStat(char* buf, int len) {
    return network::QxDumpStat(buf, len);
}
int TransportImpl::QxDumpWorkerStat(char* buf, int len) {
    return network::QxDumpWorkerStat(buf, len);
}
int TransportImpl::QxInit(InitOptions* options, unsigned option_mask) {
    return network::QxInit(options, option_mask);
}
void TransportImpl::QxExit() {
    network::QxExit();
}
int TransportImpl::QxWorkerInit(uint16_t worker_id, WorkerInitOptions* options) {
    return network::QxWorkerInit(worker_id, options);
}
int TransportImpl::QxWorkerExit(uint16_t worker_id) {
    return network::QxWorkerExit(worker_id);
}

// ---- BufImpl ----

qx_buf_t* BufImpl::GetBuf(int domain, uint32_t size, uint64_t user_tag) {
    // The library's buffer functions differ in name from the members, so these calls need no
    // namespace in front.
    return qx_buf_get(domain, size, user_tag);
}
void BufImpl::PutBuf(qx_buf_t* buf) {
    qx_buf_put(buf);
}
int BufImpl::DumpBuf(qx_buf_stats_t* stats) {
    return qx_buf_stats_dump(stats);
}
int BufImpl::AllocDomainId() {
    return qx_domain_id_alloc();
}
void BufImpl::FreeDomainId(int id) {
    qx_domain_id_free(id);
}
uint32_t BufImpl::MaxBufSize() {
    return qx_buf_max_size();
}

// ---- LoggerImpl ----

void LoggerImpl::EnableNetLog(bool on) {
    network::EnableNetLog(on);
}
void LoggerImpl::SetNetLogLevels(int threshold) {
    network::SetNetLogLevels(threshold);
}
// The leading :: selects the global callback type. In this namespace global_init.h declares a
// function of the same name, which the bare name would find wherever that header is included.
void LoggerImpl::SetNetLogHandler(::NetLogHandler handler) {
    network::SetNetLogHandler(handler);
}

}  // namespace zumet::vorn::network
