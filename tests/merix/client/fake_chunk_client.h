// A chunk-client wrapper whose answers the test scripts, for the store calls' tests.
//
// Every accepted Aio request is answered only inside a later ProcessCompletion, as the chunk
// client answers: the request's answer function (success by default: ret 0, nothing else
// written) fills its context, then the context's callback runs. Requests of held chunks wait
// until they are let go. The next submission can be refused with a code (no completion then).
// What each request carried when it was submitted is recorded. The synchronous operations are
// not used by the store calls and answer -1.
//
// Threads: the client thread's, like the real wrapper.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "merix/client/cc_wrapper/chunk_client_wrapper.h"

namespace zumet::vorn::merix::client::testing {

class FakeChunkClient final : public ChunkClientWrapper {
  public:
    template <class Context>
    using Answer = std::function<void(Context*)>;

    // What one submitted request carried.
    struct Submitted {
        std::string op;   // "OpenPool", "AllocChunk", "SealChunk", "QueryChunk", "ReadChunk"...
        uint64_t id = 0;  // chunk id, or pool id
        uint32_t offset = 0;
        uint32_t length = 0;
        uint64_t io_flag = 0;
        std::string data;  // an append's bytes
    };

    // Scripted answers, by operation.
    Answer<store::cc::AioOpenPoolContext> open_pool = [](auto*) {};
    Answer<store::cc::AioAllocChunkContext> alloc_chunk = [](auto*) {};
    Answer<store::cc::AioSealChunkContext> seal_chunk = [](auto*) {};
    Answer<store::cc::AioQueryChunkContext> query_chunk = [](auto*) {};
    Answer<store::cc::AioReadChunkContext> read_chunk = [](auto*) {};
    Answer<store::cc::AioAppendChunkContext> append_chunk = [](auto*) {};

    // What Init answers (a client thread that makes this wrapper starts with it).
    int init_result = 0;
    int Init() override { return init_result; }

    // The next submission returns `code` (negative) and is forgotten.
    void RefuseNext(int code) { refuse_next_ = code; }
    // Completions of this chunk wait until Release.
    void Hold(uint64_t chunk_id) { held_.insert(chunk_id); }
    void Release(uint64_t chunk_id) { held_.erase(chunk_id); }

    const std::vector<Submitted>& submitted() const { return submitted_; }
    size_t pending() const { return pending_.size(); }

    // Runs up to `max` completions of chunks not held, oldest first.
    void ProcessCompletion(uint32_t max) override;

    int ListPoolsInfo(std::vector<store::cc::PoolInfo>*) override { return -1; }
    int GetCapicityInfo(const std::vector<uint32_t>&, store::cc::CapicityInfo*) override {
        return -1;
    }
    int OpenPool(uint64_t, store::cc::PoolInfo*) override { return -1; }
    int AllocChunk(uint64_t, uint32_t, std::vector<uint64_t>*) override { return -1; }
    int DeleteChunk(uint64_t) override { return -1; }
    int SealChunk(uint64_t, uint32_t) override { return -1; }
    int QueryChunk(uint64_t, store::cc::ChunkInfo*) override { return -1; }
    int SetChunkAttr(uint64_t, std::map<std::string, std::string>) override { return -1; }
    int ReadChunk(uint64_t, uint32_t, uint32_t, bool, common::IOSlice*, common::IOSlice*) override {
        return -1;
    }
    int AppendChunk(uint64_t, const common::IOSlice&, const common::IOSlice&, uint32_t*) override {
        return -1;
    }

    int AioListPoolsInfo(store::cc::AioListPoolsInfoContext*) override { return -1; }
    int AioAllocChunk(store::cc::AioAllocChunkContext* ctx) override;
    int AioOpenPool(store::cc::AioOpenPoolContext* ctx) override;
    int AioGetPoolsCap(store::cc::AioGetPoolsCapContext*) override { return -1; }
    int AioDeleteChunk(store::cc::AioDeleteChunkContext*) override { return -1; }
    int AioSealChunk(store::cc::AioSealChunkContext* ctx) override;
    int AioQueryChunk(store::cc::AioQueryChunkContext* ctx) override;
    int AioSetChunkAttr(store::cc::AioSetChunkAttrContext*) override { return -1; }
    int AioReadChunk(store::cc::AioReadChunkContext* ctx) override;
    int AioBatchReadChunk(store::cc::AioBatchReadChunkContext*) override { return -1; }
    int AioAppendChunk(store::cc::AioAppendChunkContext* ctx) override;
    int AioSparseReadChunk(store::cc::AioSparseReadChunkContext*) override { return -1; }

    uint64_t GetSendAppendReqLat() override { return 0; }
    uint64_t GetSendReadReqLat() override { return 0; }
    uint64_t GetWaitinCompleteQueueLat() override { return 0; }
    uint64_t GetCreateAppendReqLat() override { return 0; }
    uint64_t GetCreateReadReqLat() override { return 0; }

  private:
    struct Pending {
        uint64_t chunk_id;
        std::function<void()> complete;
    };

    // Records the request and queues its completion, unless the submission is to be refused.
    template <class Context>
    int Accept(Context* ctx, Submitted submitted, uint64_t chunk_id, const Answer<Context>& answer);

    int refuse_next_ = 0;
    std::set<uint64_t> held_;
    std::deque<Pending> pending_;
    std::vector<Submitted> submitted_;
};

}  // namespace zumet::vorn::merix::client::testing
