// What the EC backend reports to the chunk client that owns it: its latency samples and its
// count of live scratch blocks (the client's live-segment counter), and the scratch block that
// the encoder and the decoder take for one append or one read.
//
// Threads: a backend and its stats belong to the thread that owns the chunk client; nothing here
// locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/buffer/aligned.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

class ECBackendStats {
  public:
    virtual ~ECBackendStats() = default;
    // `sec`: the second the sample belongs to (nanosecond clock / 10^9); `ns`: the sample.
    virtual void AddEncodeLat(int64_t sec, uint64_t ns) = 0;    // an append's whole encode
    virtual void AddECEncodeLat(int64_t sec, uint64_t ns) = 0;  // its codec calls
    virtual void AddDecodeLat(int64_t sec, uint64_t ns) = 0;    // a read's whole decode
    virtual void AddECDecodeLat(int64_t sec, uint64_t ns) = 0;  // its codec calls
    virtual void AddNewReqLat(int64_t sec, uint64_t ns) = 0;    // building one group request
    // +1 when a 64-byte aligned scratch block is allocated, -1 when it is freed.
    virtual void AddLiveSegments(int64_t delta) = 0;
};

// One 64-byte aligned scratch block, counted as a live segment while it exists. Running out of
// memory here is fatal (the block is what every stripe of the operation works in).
class ECScratchBlock {
  public:
    ECScratchBlock(ECBackendStats* stats, size_t size) : stats_(stats) {
        stats_->AddLiveSegments(1);
        memory_ = static_cast<char*>(common::AlignedAlloc(64, size));
        ASSERTION(memory_ != nullptr);
    }
    ~ECScratchBlock() {
        common::AlignedFree(memory_);
        stats_->AddLiveSegments(-1);
    }
    ECScratchBlock(const ECScratchBlock&) = delete;
    ECScratchBlock& operator=(const ECScratchBlock&) = delete;

    char* data() const { return memory_; }

  private:
    ECBackendStats* const stats_;
    char* memory_ = nullptr;
};

}  // namespace zumet::vorn::store::cc
