// ChunkMasterClient: channels, leader discovery and the calls to the current chunk master.
#include "store/client/common/chunkmasterclient/chunk_master_client.h"

#include <utility>

#include "common/error_code.h"
#include "rpc/closure.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

namespace {

// Log ids of this thread's chunk master calls: each call takes the current value, then it is
// incremented, so the first call of a thread carries 0. Unique per thread only.
thread_local uint64_t tls_log_id = 0;

using Stub = ::store::ChunkMasterService_Stub;

// Re-sends after the first attempt, so one call is tried at most 4 times, all within the channel's
// one time-out.
constexpr int kMaxRetry = 3;

// The call's result for the master's `r`: 0, or -r (computed without overflow, so an `r` of
// INT32_MIN stays a non-zero failure).
int NegatedResult(int32_t r) {
    // Unsigned subtraction wraps instead of overflowing: r = 5 gives 4294967291, which converts to
    // -5, and INT32_MIN maps to itself. A negative r gives a positive result, so callers must test
    // for non-zero, not for below zero.
    return static_cast<int32_t>(0u - static_cast<uint32_t>(r));
}

// The log texts of one call: the failed-call text and the text before -r, or null when a
// non-zero `r` is not logged.
struct CallTexts {
    const char* send_failure;
    const char* result_failure;
};

// The texts end where a value is appended: the RPC error text after the first, the already negated
// result after the second, so an r of 5 is logged as "errorcode= -5".
constexpr CallTexts kListPoolsInfoTexts = {"cm_clientimpl_listpool :Fail to send PoolListRequest ",
                                           "cm_clientimpl_listpool :listpool failed, errorcode= "};
// The null second text only silences the log; a non-zero r still reaches the caller as -r.
constexpr CallTexts kGetCapicityInfoTexts = {"Fail to send GetCapicityInfo, ", nullptr};
constexpr CallTexts kAllocChunkTexts = {
    "cm_clientimpl_alloc_chunk :Fail to send ChunkAllocRequest ",
    "cm_clientimpl_alloc_chunk :allockchunk failed, errorcode= "};
constexpr CallTexts kGetCDMAPTexts = {
    "cm_clientimpl_getcdmap :Fail to send ChunkDistributionMapRequest ",
    "cm_clientimpl_getcdmap :getcdmap failed, errorcode= "};
constexpr CallTexts kHandleListPoolTexts = {
    "cm_clientimpl_listpoolinfo :Fail to send PoolListRequest, ",
    "cm_clientimpl_listpoolinfo :listpoolinfo failed, errorcode= "};
constexpr CallTexts kHandleGetPoolsCapTexts = {"Fail to send PoolCapacityRequest, ",
                                               "get pools capacity info failed, ret="};
constexpr CallTexts kHandleAllocChunkTexts = {
    "cm_clientimpl_allocchunk :Fail to send ChunkAllocRequest, ",
    "cm_clientimpl_allocchunk :allocchunk failed, errorcode= "};
constexpr CallTexts kHandleGetCDMapTexts = {"cm_clientimpl_getcdmap :Fail to send CDMAPRequest, ",
                                            "cm_clientimpl_getcdmap :getcdmap failed, errorcode= "};
constexpr CallTexts kHandleGetClusterInfoTexts = {"Fail to send ClusterInfoRequest, ",
                                                  "get cluster info failed, ret="};

// The outcome of an ended call: 0, -12308 when the RPC failed, else -r; logged as `texts` say.
template <typename Response>
int CallResult(const rpc::Controller& cntl, const Response& rsp, const CallTexts& texts) {
    // Checked before r, because a failed call brings no answer that r could be read from.
    if (cntl.Failed()) {
        CHANNEL_LOG(chunkclient_logger, warning) << texts.send_failure << cntl.ErrorText();
        return -error::kChunkClientConnectFail;
    }
    if (rsp.r() != 0) {
        const int result = NegatedResult(rsp.r());
        if (texts.result_failure != nullptr) {
            CHANNEL_LOG(chunkclient_logger, warning) << texts.result_failure << result;
        }
        return result;
    }
    return 0;
}

// Matches the generated stub methods, so that Request and Response are deduced from the method
// pointer; passing a request or response of another call does not compile.
template <typename Request, typename Response>
using StubMethod = void (Stub::*)(google::protobuf::RpcController*, const Request*, Response*,
                                  google::protobuf::Closure*);

// One blocking call on the caller's thread; no per-call time-out or retry count, the
// channel's apply. A null stub (no channel) fails at once.
template <typename Request, typename Response>
int CallSync(Stub* stub, StubMethod<Request, Response> method, const Request& request,
             Response* rsp, const CallTexts& texts) {
    ASSERTION(rsp != nullptr);
    if (stub == nullptr) {
        return -error::kChunkClientConnectFail;
    }
    // The controller, like the caller's request, can live on the stack: with a null closure the
    // stub method returns only when the call has ended.
    rpc::Controller cntl;
    cntl.set_log_id(tls_log_id++);
    (stub->*method)(&cntl, &request, rsp, nullptr);
    return CallResult(cntl, *rsp, texts);
}

// The completion of an asynchronous call, on an RPC library thread: the callback gets the
// outcome, then the controller is freed (the closure frees itself).
template <typename Response, typename Callback>
void Complete(rpc::Controller* cntl, Response* rsp, const Callback& cb, void* arg,
              const CallTexts& texts) {
    std::unique_ptr<rpc::Controller> owned(cntl);
    // The result is computed, and a failure logged, before the callback is entered. The response
    // is passed on failure too, so the callback must look at the result before it reads any field.
    cb(CallResult(*cntl, *rsp, texts), rsp, arg);
}

// This wrapper and the four below exist because the completion is handed over as a plain function
// pointer, which cannot carry the log texts; each one fixes the texts of its call.
void HandleListPool(rpc::Controller* cntl, ::store::PoolListResponse* rsp,
                    const ListPoolsInfoCallback& cb, void* arg) {
    Complete(cntl, rsp, cb, arg, kHandleListPoolTexts);
}

void HandleGetPoolsCap(rpc::Controller* cntl, ::store::PoolCapacityResponse* rsp,
                       const GetPoolsCapCallback& cb, void* arg) {
    Complete(cntl, rsp, cb, arg, kHandleGetPoolsCapTexts);
}

void HandleAllocChunk(rpc::Controller* cntl, ::store::ChunkAllocResponse* rsp,
                      const AllocChunkCallback& cb, void* arg) {
    Complete(cntl, rsp, cb, arg, kHandleAllocChunkTexts);
}

void HandleGetCDMap(rpc::Controller* cntl, ::store::ChunkDistributionMapResponse* rsp,
                    const GetCDMAPCallback& cb, void* arg) {
    Complete(cntl, rsp, cb, arg, kHandleGetCDMapTexts);
}

void HandleGetClusterInfo(rpc::Controller* cntl, ::store::ClusterInfoResponse* rsp,
                          const GetClusterInfoCallback& cb, void* arg) {
    Complete(cntl, rsp, cb, arg, kHandleGetClusterInfoTexts);
}

// Issues one call and returns 0; `handle` runs once when it ends. The request may go right
// after: the channel has serialised it before returning. A null stub (no channel) fails at
// once, without a callback.
template <typename Request, typename Response, typename Callback>
int CallAsync(Stub* stub, StubMethod<Request, Response> method, const Request& request,
              Response* rsp, void (*handle)(rpc::Controller*, Response*, const Callback&, void*),
              Callback cb, void* arg) {
    ASSERTION(rsp != nullptr);
    ASSERTION(cb != nullptr);
    // Tested before anything is allocated, so this early return leaves nothing to free. The
    // callback never runs in this case, and the caller must clean up its argument itself.
    if (stub == nullptr) {
        return -error::kChunkClientConnectFail;
    }
    // On the heap because the call outlives this function; Complete frees it after the callback.
    auto* cntl = new rpc::Controller;
    cntl->set_log_id(tls_log_id++);
    // The closure keeps its own callback, moved in here, while the response and argument stay bare
    // pointers that the caller must keep alive until the callback has run.
    google::protobuf::Closure* done = rpc::NewCallback(handle, cntl, rsp, std::move(cb), arg);
    (stub->*method)(cntl, &request, rsp, done);
    // 0 only says that the call was issued; a connection failure or time-out arrives through the
    // callback. The completion may already have run on another thread, so neither the controller
    // nor the response may be touched after the stub call.
    return 0;
}

// The completion of one leader question of AskChunkMaster, on an RPC library thread.
void HandleAskChunkMaster(rpc::Controller* cntl, ::store::AskChunkMasterResponse* rsp,
                          const std::string& address, const AskChunkMasterCallback& cb) {
    // Both objects are taken over first, so that a failed or negative answer, which is dropped
    // below, is freed on return.
    std::unique_ptr<rpc::Controller> owned_cntl(cntl);
    std::unique_ptr<::store::AskChunkMasterResponse> owned_rsp(rsp);
    if (!cntl->Failed() && rsp->success()) {
        // The release passes the answer to the callback, which must delete it; the controller
        // still goes at the end of this function.
        cb(owned_rsp.release(), address);
    }
}

}  // namespace

ChunkMasterClient::~ChunkMasterClient() = default;

// Uses channel_options_, so Init has to store the options before its first call here. Masters
// added later by SetCMCurMaster get the same time-outs and retry count.
std::unique_ptr<CMhannel> ChunkMasterClient::NewChannel(const std::string& addr) const {
    auto record = std::make_unique<CMhannel>();
    if (record->channel.Init(addr.c_str(), "", channel_options_.get()) != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "cm_clientimpl_init : chunkmasterclientimpl init failed";
        return nullptr;
    }
    // The stub keeps a pointer to the channel inside the same heap record. Handing the unique_ptr
    // around does not move the record, so that pointer stays valid; a record moved or copied by
    // value would break it.
    record->stub = std::make_unique<::store::ChunkMasterService_Stub>(&record->channel);
    return record;
}

int ChunkMasterClient::Init(const ChunkMasterClientOptions* ccoptions) {
    ASSERTION(ccoptions != nullptr);
    const std::vector<std::string>& master_list = ccoptions->cm_addr_list;
    if (master_list.empty()) {
        CHANNEL_LOG(chunkclient_logger, error) << "empty master list";
        return -error::kChunkClientWrongParameters;
    }
    // Held to the end, channel creation included, so a second concurrent Init waits and then finds
    // inited_ set.
    std::lock_guard lock(mutex_);
    if (inited_) {
        CHANNEL_LOG(chunkclient_logger, info) << "cm_clientimpl already init ";
        return 0;
    }
    const int64_t rpc_timeout_ms = ccoptions->cm_rpc_timeout_ms;
    // In unsigned arithmetic: an absurd configured value wraps instead of overflowing.
    const auto connect_timeout_ms = static_cast<int64_t>(3 * static_cast<uint64_t>(rpc_timeout_ms));
    CHANNEL_LOG(chunkclient_logger, debug)
        << "cm_clientimpl_init, master_list.size= " << master_list.size();

    auto options = std::make_unique<rpc::ChannelOptions>();
    options->protocol = "baidu_std";
    // With the default of 10000 ms a call gets 10000 ms and a connection attempt 30000 ms.
    options->timeout_ms = static_cast<int32_t>(rpc_timeout_ms);
    options->connect_timeout_ms = static_cast<int32_t>(connect_timeout_ms);
    options->max_retry = kMaxRetry;
    // Stored before the loop because NewChannel reads the member, not the local.
    channel_options_ = std::move(options);

    // Built aside and kept only when every address has its channel.
    std::vector<std::unique_ptr<CMhannel>> channels;
    std::map<std::string, CMhannel*> channel_map;
    for (const std::string& addr : master_list) {
        std::unique_ptr<CMhannel> record = NewChannel(addr);
        if (record == nullptr) {
            // The local tables free the channels made so far. The member tables and inited_ are
            // untouched, so a later Init can try again.
            return -error::kChunkClientConnectFail;
        }
        // An address listed twice keeps its later channel in the map.
        channel_map[addr] = record.get();
        // Only the owning pointer moves, so the raw pointer just stored in the map stays valid.
        channels.push_back(std::move(record));
    }
    // The tables are replaced together, which keeps entry i of channels_ and of master_addrs_ the
    // same master. An Init after Shutdown destroys the former channels here, so nothing may still
    // be using them.
    channels_ = std::move(channels);
    channel_map_ = std::move(channel_map);
    master_addrs_ = master_list;
    // Merely a starting point: the first address need not be the leader until a leader discovery
    // has confirmed or changed it.
    cur_master_ = 0;
    inited_ = true;
    return 0;
}

// Clears only the flag, which lets a later Init build the tables anew. CurrentStub looks at the
// tables and not at the flag, so it still finds a channel afterwards.
int ChunkMasterClient::Shutdown() {
    std::lock_guard lock(mutex_);
    inited_ = false;
    return 0;
}

bool ChunkMasterClient::SetCMCurMaster(const std::string& addr) {
    // Affects the log alone: a refresh that confirms the current master stays quiet. The bound
    // check covers an empty table, where index 0 has no address.
    if (cur_master_ < master_addrs_.size() && master_addrs_[cur_master_] != addr) {
        CHANNEL_LOG(chunkclient_logger, info) << " chunkmaster addr update, new_addr=" << addr;
    }
    // The first match wins. For a list A, B, A the index becomes 0, while the map entry for A,
    // which leader discovery uses, points to channel 2.
    for (size_t i = 0; i < master_addrs_.size(); ++i) {
        if (master_addrs_[i] == addr) {
            cur_master_ = static_cast<uint32_t>(i);
            return true;
        }
    }
    // Made before any table changes, so a failure leaves the tables and the current master as they
    // were.
    std::unique_ptr<CMhannel> record = NewChannel(addr);
    if (record == nullptr) {
        return false;
    }
    // The raw pointer has to be taken before the move below empties `record`.
    channel_map_[addr] = record.get();
    channels_.push_back(std::move(record));
    master_addrs_.push_back(addr);
    // Channel and address were both appended, so they share the last index: with three masters
    // known, the new one becomes index 3.
    cur_master_ = static_cast<uint32_t>(master_addrs_.size() - 1);
    return true;
}

void ChunkMasterClient::AskChunkMasterSync() {
    // Walks the map rather than the list, so an address configured twice is asked once.
    for (const auto& [address, record] : channel_map_) {
        const ::store::AskChunkMasterRequest request;
        ::store::AskChunkMasterResponse response;
        // A new controller for each master, because it holds the state and error of its one call.
        rpc::Controller cntl;
        record->stub->DealAskRequest(&cntl, &request, &response, nullptr);
        if (!cntl.Failed() && response.success()) {
            CHANNEL_LOG(chunkclient_logger, info) << " Leader ChunkMaster Address=" << address;
            // `address` is a key of channel_map_, which the call therefore leaves unchanged.
            SetCMCurMaster(address);
            return;
        }
        // A master that answered but does not lead also ends up here; the reason is then empty,
        // since the call itself did not fail.
        CHANNEL_LOG(chunkclient_logger, info)
            << " Ask leader Failed, Reason=" << cntl.ErrorText() << " address=" << address;
    }
    // Also reached when the map is empty, as before Init. cur_master_ is left alone, so later
    // calls go on to the same master.
    CHANNEL_LOG(chunkclient_logger, warning) << " No leader ChunkMaster Found";
}

// Changes no table itself. The callback may run several times, even at once on different threads,
// if more than one master claims to lead, so whatever its copies share must stand that. It should
// pass the address to the owner's thread, because SetCMCurMaster takes no lock.
void ChunkMasterClient::AskChunkMaster(AskChunkMasterCallback cb) {
    ASSERTION(cb != nullptr);
    for (const auto& [address, record] : channel_map_) {
        const ::store::AskChunkMasterRequest request;
        // Response and controller belong to HandleAskChunkMaster from the call on; each question
        // has its own pair, so the answers can come in any order.
        auto* response = new ::store::AskChunkMasterResponse;
        auto* cntl = new rpc::Controller;
        // Address and callback are bound as copies, since `cb` is gone once this function returns
        // and the answers come later.
        google::protobuf::Closure* done =
            rpc::NewCallback(&HandleAskChunkMaster, cntl, response, address, cb);
        record->stub->DealAskRequest(cntl, &request, response, done);
    }
}

// The reference points into master_addrs_, so it must not be kept across SetCMCurMaster, which may
// append and reallocate, or across another Init.
const std::string& ChunkMasterClient::GetCMChannelFIP(int idx) const {
    ASSERTION(idx >= 0 && static_cast<size_t>(idx) < master_addrs_.size());
    return master_addrs_[idx];
}

::store::ChunkMasterService_Stub* ChunkMasterClient::CurrentStub() const {
    // The master is chosen anew for each call. A failed call neither moves cur_master_ nor tries
    // another master; only leader discovery, through SetCMCurMaster, does that.
    const auto index = static_cast<size_t>(GetCMChannel_(static_cast<int>(cur_master_)));
    // Before a successful Init the table is empty, so index 0 is already out of range and the
    // callers get null, which CallSync and CallAsync turn into -12308.
    if (index >= channels_.size()) {
        CHANNEL_LOG(chunkclient_logger, error)
            << "no chunk master channel: the chunk master client is not initialised";
        return nullptr;
    }
    // Still owned by its record; channels added later do not move it.
    return channels_[index]->stub.get();
}

// --- synchronous calls ---

int ChunkMasterClient::ListPoolsInfo(::store::PoolListResponse* rsp) {
    const ::store::PoolListRequest request;
    return CallSync(CurrentStub(), &Stub::DealPoolListRequest, request, rsp, kListPoolsInfoTexts);
}

int ChunkMasterClient::GetCapicityInfo(const std::vector<uint32_t>& pool_ids,
                                       ::store::PoolCapacityResponse* rsp) {
    ::store::PoolCapacityRequest request;
    // The ids are copied in the given order with duplicates kept, and an empty vector sends a
    // request without ids.
    request.mutable_pool_ids()->Add(pool_ids.begin(), pool_ids.end());
    return CallSync(CurrentStub(), &Stub::DealPoolCapRequest, request, rsp, kGetCapicityInfoTexts);
}

int ChunkMasterClient::AllocChunk(uint64_t cdmap_ver, uint32_t pool_id, uint32_t count,
                                  ::store::ChunkAllocResponse* rsp) {
    ::store::ChunkAllocRequest request;
    request.set_pool_cdmap_ver(cdmap_ver);
    request.set_pool_id(pool_id);
    request.set_chunk_cnt(count);
    return CallSync(CurrentStub(), &Stub::DealChunkAllocRequest, request, rsp, kAllocChunkTexts);
}

int ChunkMasterClient::GetCDMAP(uint64_t cdmap_ver, uint32_t pool_id,
                                ::store::ChunkDistributionMapResponse* rsp) {
    ::store::ChunkDistributionMapRequest request;
    request.set_pool_cdmap_ver(cdmap_ver);
    request.set_pool_id(pool_id);
    // Unlike AioGetCDMAP, this passes the caller's version on, so a caller that needs the whole
    // map must give 0.
    return CallSync(CurrentStub(), &Stub::DealChunkDistributionMapRequest, request, rsp,
                    kGetCDMAPTexts);
}

// --- asynchronous calls ---

int ChunkMasterClient::AioListPoolsInfo(::store::PoolListResponse* rsp, ListPoolsInfoCallback cb,
                                        void* arg) {
    // May be a local although the answer comes later, because CallAsync needs the request only
    // until it returns.
    const ::store::PoolListRequest request;
    // The stub is picked now, so the call stays with this master even if SetCMCurMaster switches
    // to another before the answer arrives.
    return CallAsync(CurrentStub(), &Stub::DealPoolListRequest, request, rsp, &HandleListPool,
                     std::move(cb), arg);
}

int ChunkMasterClient::AioGetPoolsCap(const std::vector<uint32_t>& pool_ids,
                                      ::store::PoolCapacityResponse* rsp, GetPoolsCapCallback cb,
                                      void* arg) {
    ::store::PoolCapacityRequest request;
    request.mutable_pool_ids()->Add(pool_ids.begin(), pool_ids.end());
    // pool_ids was copied into the request, so the caller may change or free its vector at once,
    // unlike the response.
    return CallAsync(CurrentStub(), &Stub::DealPoolCapRequest, request, rsp, &HandleGetPoolsCap,
                     std::move(cb), arg);
}

int ChunkMasterClient::AioAllocChunk(uint64_t cdmap_ver, uint32_t pool_id, uint32_t count,
                                     ::store::ChunkAllocResponse* rsp, AllocChunkCallback cb,
                                     void* arg) {
    ::store::ChunkAllocRequest request;
    request.set_pool_cdmap_ver(cdmap_ver);
    request.set_pool_id(pool_id);
    request.set_chunk_cnt(count);
    return CallAsync(CurrentStub(), &Stub::DealChunkAllocRequest, request, rsp, &HandleAllocChunk,
                     std::move(cb), arg);
}

int ChunkMasterClient::AioGetCDMAP(uint64_t /*cdmap_ver*/, uint32_t pool_id,
                                   ::store::ChunkDistributionMapResponse* rsp, GetCDMAPCallback cb,
                                   void* arg) {
    // Only the pool: every asynchronous fetch asks for the whole map.
    ::store::ChunkDistributionMapRequest request;
    request.set_pool_id(pool_id);
    return CallAsync(CurrentStub(), &Stub::DealChunkDistributionMapRequest, request, rsp,
                     &HandleGetCDMap, std::move(cb), arg);
}

int ChunkMasterClient::AioGetClusterInfo(::store::ClusterInfoResponse* rsp,
                                         GetClusterInfoCallback cb, void* arg) {
    const ::store::ClusterInfoRequest request;
    // The one query here without a synchronous form; its outcome comes only through the callback.
    return CallAsync(CurrentStub(), &Stub::DealClusterInfoRequest, request, rsp,
                     &HandleGetClusterInfo, std::move(cb), arg);
}

}  // namespace zumet::vorn::store::cc
