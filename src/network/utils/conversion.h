// Conversions between IOSlice and the transport's iovec arrays, without copying wherever the
// transport's limits allow.
//
// Sending. IOSliceToIoVec appends one iovec per run of address-adjacent pieces of a slice
// (zero-length pieces dropped). When the runs exceed the data entries a message may carry
// (GetIoMaxSge of the slice's size, common.h), the slice is first replaced by a one-piece copy
// (CopySlice) in a transport buffer of the calling thread; a slice larger than the largest such
// buffer cannot be copied and fails with -11820, leaving the slice and the list as they were. The
// entries point into the slice's blocks: the slice must live until the transport has sent them.
//
// Receiving. IoVecToIoSlice(data, n, header) wraps a received message's data buffers as an
// IOSlice without copying; one memref::MemRef, shared by all its pieces, holds the header and data
// buffers and gives them all back to the transport (TransportInterface::ReturnMem) when the last
// piece is released. That release must happen on the receiving thread (asserted: the transport
// counts returns per worker without a lock). A message without data gives an empty slice that
// still holds the header. IoVecToIoSlice(iov, n) wraps caller memory without owner.
//
// Each thread counts the messages it wrapped and gave back (TlsBufStat).
//
// Threads: everything here works on the calling thread's state; no lock. A MemRef's count is
// atomic because copies of a received slice may be dropped on other threads, as long as the last
// one goes on the receiving thread.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/buffer/ioslice.h"

namespace zumet::vorn::network {

struct TlsBufStat {
    uint64_t received_count;  // messages wrapped on this thread
    uint64_t returned_count;  // of them given back
    uint64_t received_bytes;  // their bytes, header included
    uint64_t returned_bytes;
};

namespace memref {

// The buffers of one received message, given back to the transport in one call at the last
// release. Made on the heap by IoVecToIoSlice; deletes itself.
class MemRef {
  public:
    static constexpr int kMaxBufs = 16;  // the header and at most 15 data buffers

    // A null header or 16 or more data entries (or a negative count) is the caller's bug,
    // asserted. Counts the message as received on the calling thread.
    MemRef(const iovec* data, int data_iov_num, const iovec* header_iov);
    MemRef(const MemRef&) = delete;
    MemRef& operator=(const MemRef&) = delete;

    // One reference more, for one more piece over the message.
    void IncRef() { ref_count_.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; the last gives every buffer back and deletes the object.
    void DecRef();
    // The IOSlice deleter: DecRef on `ref` (a MemRef), nothing for null.
    static void Dec(void* ref);
    // The calling thread's counters never show more returned than received (asserted).
    static void AssertStat();

    int buf_count() const { return buf_count_; }
    uint64_t total_bytes() const { return total_bytes_; }

  private:
    ~MemRef() = default;

    iovec bufs_[kMaxBufs];  // [0] the header, [1 .. buf_count_ - 1] the data, the rest zero
    int32_t buf_count_;
    uint64_t total_bytes_;
    std::atomic<int32_t> ref_count_;  // IOSlice blocks over this message; 1 at construction
    int32_t alloc_tid_;               // kernel thread id of the receiving thread
};

}  // namespace memref

// The n entries as pieces of caller memory (zero-length entries give zero-length pieces); empty
// for a null iov or n <= 0. The memory stays the caller's.
common::IOSlice IoVecToIoSlice(const iovec* iov, int n);
// The data entries of a received message, holding one MemRef of header and data (see above);
// without a header the same as IoVecToIoSlice(data, n).
common::IOSlice IoVecToIoSlice(const iovec* data, int n, const iovec* header);

// Appends the slice's entries to *out (see above): 0, or -11820 when a needed copy is larger than
// one transport buffer. An empty slice appends nothing.
int IOSliceToIoVec(common::IOSlice* slice, std::vector<iovec>* out);
// *out becomes the slice's non-empty pieces, each run of address-adjacent pieces merged into one.
void MergeContiguousPieces(const common::IOSlice& slice, std::vector<common::IOPiece>* out);
// A new slice holding a copy of every byte in one piece (empty for an empty slice), in a block
// of the installed block allocator. The size must not exceed one block of it (MaxCopySize).
common::IOSlice CopySlice(const common::IOSlice& slice);
// The largest slice CopySlice can copy: one transport buffer (BufInterface::MaxBufSize) while a
// buffer implementation is installed, else one IOSlice block.
uint64_t MaxCopySize();

// The calling thread's counters.
TlsBufStat GetTlsBufStat();
// Forgets what was given back: received becomes what is still out, returned 0.
void ResetTlsBufStat();

}  // namespace zumet::vorn::network
