// The chunk-store calls: one chunk-store request of the merix client as a coroutine.
//
// CoChunkClientFuncBase<&ChunkClientWrapper::AioX> holds one request of the chunk client's
// asynchronous operation AioX: it writes its inputs into the operation's context (held in the
// call), submits the context through the wrapper, suspends, and when the completion has posted
// its resumption copies the outputs to the destinations its creator gave. Six concrete calls:
//
//   CoOpenPool_Store     "OpenPool"     pool_info_out <- the context's PoolInfo
//   CoAllocChunk_Store   "AllocChunk"   chunk_ids() gets the allocated ids appended
//   CoSealChunk_Store    "SealChunk"    final_len_out <- the sealed length the client reports
//   CoQueryChunk_Store   "QueryChunk"   final_len_out, is_sealed_out <- the answer, on success only
//   CoReadChunk_Store    "ReadChunk"    buf <- the data, read_len_out <- its length
//   CoAppendChunk_Store  "AppendChunk"  appends `length` bytes of `data` where the chunk is `ofs`
//
// Result (the coroutine's): 0, or the chunk client's negative code made positive (a refused
// submission and a failed completion alike; their warnings print the negative code). The outputs
// are copied after every completion, failed ones too, except a query's, which only an answer
// writes. A read answered with more bytes than it asked for writes nothing and ends with 12539
// ("Bad read length."): the caller's buffer is sized by the request. Destinations may be null;
// they must stay valid until the call has finished; the append's source only until it has started
// (it is copied then). Reads and appends carry the IO_BACKGROUD flag (0x10) when
// mrx_client_use_backgroud_io says so, read at submission.
//
// Lifetime: the creator owns the call through a std::shared_ptr and runs it as a child coroutine
// (CoroutineBase::Call, a Collector, or Spawn with a done callback). While the request is with
// the chunk client a heap holder in the context keeps the call alive; the completion callback
// hands that reference to the environment's AsyncResume (which never drops a resume) and frees
// the holder. A refused submission frees the holder at once and never suspends. There is no
// time-out of its own: the chunk client ends every accepted request. A thread that stops polling
// its chunk client for good first lets the requests in flight end (StoreCallsInFlight), since
// the holders of requests the chunk client drops unfinished would never be freed.
//
// Threads: all on the client thread: the coroutine, the submission, the completion callback
// (inside the wrapper's ProcessCompletion) and the resumption job, which runs only after the call
// has suspended. Logs go to channel "merixclient".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/coroutine.h"
#include "merix/client/cc_wrapper/chunk_client_wrapper.h"
#include "vorn_log.h"

namespace zumet::vorn::merix::client {

// The IO_BACKGROUD flag of a chunk read or append.
inline constexpr uint64_t kIoFlagBackground = 0x10;

// Chunk-store requests that the calling thread submitted and whose completion has not run yet;
// that thread alone submits and completes them.
inline thread_local uint64_t t_store_calls_in_flight = 0;
inline uint64_t StoreCallsInFlight() {
    return t_store_calls_in_flight;
}

template <auto AioMethod>
struct AioMethodTraits;

template <typename ContextT, int (ChunkClientWrapper::*AioMethod)(ContextT*)>
struct AioMethodTraits<AioMethod> {
    using Context = ContextT;
};

template <auto AioMethod>
class CoChunkClientFuncBase : public common::coroutine::CoroutineBase {
  public:
    using Context = typename AioMethodTraits<AioMethod>::Context;

    CoChunkClientFuncBase(std::shared_ptr<ChunkClientWrapper> wrapper, std::string interface_name)
        : wrapper_(std::move(wrapper)), interface_name_(std::move(interface_name)) {}

  protected:
    int CoEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override {
        SetRequestParams(&context_);
        wait_sign_ = common::coroutine::GetSign();
        context_.user_arg = new std::shared_ptr<CoroutineBase>(self.lock());
        context_.callback = &CoChunkClientFuncBase::AioCallBack;
        CHANNEL_LOG(merixclient_logger, trace)
            << "Submit '" << interface_name_
            << "' request to ChunkClient. (args: " << LogArguments() << ")";
        ret_ = (wrapper_.get()->*AioMethod)(&context_);
        if (ret_ != 0) {
            // Refused: the callback never runs, so the holder goes here.
            delete static_cast<std::shared_ptr<CoroutineBase>*>(context_.user_arg);
            context_.user_arg = nullptr;
            CHANNEL_LOG(merixclient_logger, warning) << "Failed to submit '" << interface_name_
                                                     << "' request to ChunkClient with r=" << ret_
                                                     << ".(args: " << LogArguments() << ")";
            return -ret_;
        }
        ++t_store_calls_in_flight;
        Suspend(wait_sign_);
        ret_ = context_.ret;
        DealResponse(&context_);
        if (ret_ != 0) {
            CHANNEL_LOG(merixclient_logger, warning)
                << "Failed to call ChunkClient interface '" << interface_name_
                << "' with r=" << ret_ << ".(args: " << LogArguments() << ")";
            return -ret_;
        }
        return 0;
    }

    // Writes the inputs into the context.
    virtual void SetRequestParams(Context* context) { (void)context; }
    // Copies the outputs out of the context, after every completion; ret_ holds the context's
    // result and may be set to another negative code when the answer cannot be used.
    virtual void DealResponse(Context* context) { (void)context; }
    // The arguments as the log lines show them.
    virtual std::string LogArguments() { return ""; }

    // The completion: posts the resumption with the reference the holder kept, then frees it.
    static void AioCallBack(Context* context) {
        std::unique_ptr<std::shared_ptr<CoroutineBase>> holder(
            static_cast<std::shared_ptr<CoroutineBase>*>(context->user_arg));
        context->user_arg = nullptr;
        --t_store_calls_in_flight;
        auto* call = static_cast<CoChunkClientFuncBase*>(holder->get());
        call->env()->AsyncResume(*holder, call->wait_sign_);
    }

    const std::shared_ptr<ChunkClientWrapper> wrapper_;
    const std::string interface_name_;
    uint32_t wait_sign_ = 0;
    Context context_{};
    int32_t ret_ = 0;
};

class CoOpenPool_Store final : public CoChunkClientFuncBase<&ChunkClientWrapper::AioOpenPool> {
  public:
    CoOpenPool_Store(std::shared_ptr<ChunkClientWrapper> wrapper, std::string interface_name,
                     uint32_t pool_id, store::cc::PoolInfo* pool_info_out)
        : CoChunkClientFuncBase(std::move(wrapper), std::move(interface_name)),
          pool_id_(pool_id),
          pool_info_out_(pool_info_out) {}

  protected:
    void SetRequestParams(Context* context) override;
    void DealResponse(Context* context) override;
    std::string LogArguments() override;

  private:
    const uint32_t pool_id_;
    store::cc::PoolInfo* const pool_info_out_;
};

class CoAllocChunk_Store final : public CoChunkClientFuncBase<&ChunkClientWrapper::AioAllocChunk> {
  public:
    CoAllocChunk_Store(std::shared_ptr<ChunkClientWrapper> wrapper, std::string interface_name,
                       uint32_t pool_id, uint32_t alloc_num)
        : CoChunkClientFuncBase(std::move(wrapper), std::move(interface_name)),
          pool_id_(pool_id),
          alloc_num_(alloc_num) {}

    // The ids allocated, appended in the context's order (also after a failure).
    const std::vector<uint64_t>& chunk_ids() const { return chunk_ids_; }

  protected:
    void SetRequestParams(Context* context) override;
    void DealResponse(Context* context) override;
    std::string LogArguments() override;

  private:
    const uint32_t pool_id_;
    const uint32_t alloc_num_;
    std::vector<uint64_t> chunk_ids_;
};

class CoSealChunk_Store final : public CoChunkClientFuncBase<&ChunkClientWrapper::AioSealChunk> {
  public:
    CoSealChunk_Store(std::shared_ptr<ChunkClientWrapper> wrapper, std::string interface_name,
                      uint64_t chunk_id, uint32_t length, uint32_t* final_len_out)
        : CoChunkClientFuncBase(std::move(wrapper), std::move(interface_name)),
          chunk_id_(chunk_id),
          length_(length),
          final_len_out_(final_len_out) {}

  protected:
    void SetRequestParams(Context* context) override;
    void DealResponse(Context* context) override;
    std::string LogArguments() override;

  private:
    const uint64_t chunk_id_;
    const uint32_t length_;  // the length to seal at
    uint32_t* const final_len_out_;
};

class CoQueryChunk_Store final : public CoChunkClientFuncBase<&ChunkClientWrapper::AioQueryChunk> {
  public:
    CoQueryChunk_Store(std::shared_ptr<ChunkClientWrapper> wrapper, std::string interface_name,
                       uint64_t chunk_id, uint32_t* final_len_out, bool* is_sealed_out)
        : CoChunkClientFuncBase(std::move(wrapper), std::move(interface_name)),
          chunk_id_(chunk_id),
          final_len_out_(final_len_out),
          is_sealed_out_(is_sealed_out) {}

  protected:
    void SetRequestParams(Context* context) override;
    void DealResponse(Context* context) override;
    std::string LogArguments() override;

  private:
    const uint64_t chunk_id_;
    uint32_t* const final_len_out_;
    bool* const is_sealed_out_;
};

class CoReadChunk_Store final : public CoChunkClientFuncBase<&ChunkClientWrapper::AioReadChunk> {
  public:
    // `buf`, when not null, has room for `length` bytes.
    CoReadChunk_Store(std::shared_ptr<ChunkClientWrapper> wrapper, std::string interface_name,
                      uint64_t chunk_id, uint32_t ofs, uint32_t length, char* buf,
                      uint32_t* read_len_out)
        : CoChunkClientFuncBase(std::move(wrapper), std::move(interface_name)),
          chunk_id_(chunk_id),
          ofs_(ofs),
          length_(length),
          buf_(buf),
          read_len_out_(read_len_out) {}

  protected:
    void SetRequestParams(Context* context) override;
    void DealResponse(Context* context) override;
    std::string LogArguments() override;

  private:
    const uint64_t chunk_id_;
    const uint32_t ofs_;     // offset in the chunk
    const uint32_t length_;  // bytes wanted
    char* const buf_;
    uint32_t* const read_len_out_;
};

class CoAppendChunk_Store final
    : public CoChunkClientFuncBase<&ChunkClientWrapper::AioAppendChunk> {
  public:
    CoAppendChunk_Store(std::shared_ptr<ChunkClientWrapper> wrapper, std::string interface_name,
                        uint64_t chunk_id, uint32_t ofs, uint32_t length, const char* data)
        : CoChunkClientFuncBase(std::move(wrapper), std::move(interface_name)),
          chunk_id_(chunk_id),
          ofs_(ofs),
          length_(length),
          data_(data) {}

  protected:
    void SetRequestParams(Context* context) override;
    std::string LogArguments() override;

  private:
    const uint64_t chunk_id_;
    const uint32_t ofs_;  // the chunk length the append expects
    const uint32_t length_;
    const char* const data_;
};

}  // namespace zumet::vorn::merix::client
