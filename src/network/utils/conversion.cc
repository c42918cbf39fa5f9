/*
 * Wraps received transport buffers as slices that give them back on release, and turns slices into
 * iovec entries for sending. On the way in, the IoVecToIoSlice form with a header creates a
 * MemRef, hands it to the slice as deleter argument, and each released piece comes back through
 * MemRef::Dec. On the way out, IOSliceToIoVec merges the pieces, compares the number of runs with
 * the transport's limit, and copies and merges again when there are too many. The thread-local
 * tls_stat ties both ends of a MemRef's life together: the constructor adds to it and the final
 * DecRef balances it.
 */
#include "network/utils/conversion.h"

#include <cstring>

#include "common/buffer/ioslice_area.h"
#include "common/error_code.h"
#include "common/perf_clock.h"
#include "network/common.h"
#include "network/interface.h"
#include "network/perf_logger.h"
#include "vorn_log.h"

namespace zumet::vorn::network {

namespace {

// The calling thread's received and returned messages.
thread_local TlsBufStat tls_stat{};

// A start stamp for perf_logger, 0 (no record) while the logger is off.
uint64_t PerfStart(const common::PerfLogger& logger) {
    return logger.enabled() ? common::PerfClock::FioNow() : 0;
}

}  // namespace

namespace memref {

MemRef::MemRef(const iovec* data, int data_iov_num, const iovec* header_iov)
    : bufs_{},
      buf_count_(0),
      total_bytes_(0),
      ref_count_(1),
      alloc_tid_(common::sysutils::GetTid()) {
    ASSERTION(header_iov != nullptr);
    bufs_[0] = *header_iov;
    buf_count_ = 1;
    total_bytes_ = header_iov->iov_len;
    if (data != nullptr) {
        // The cast turns a negative count into a huge one, so a single comparison rejects both
        // ends of the range. It is strict because slot 0 holds the header: of 16 slots, 15 remain
        // for data.
        ASSERTION(static_cast<uint32_t>(data_iov_num) < sizeof(bufs_) / sizeof(bufs_[0]));
        for (int i = 0; i < data_iov_num; ++i) {
            bufs_[1 + i] = data[i];
            total_bytes_ += data[i].iov_len;
        }
        // A 44-byte header with data entries of 4096 and 100 bytes gives a count of 3 and a total
        // of 4240 bytes.
        buf_count_ = data_iov_num + 1;
    }
    tls_stat.received_count += 1;
    tls_stat.received_bytes += total_bytes_;
}

void MemRef::DecRef() {
    // fetch_sub returns the value before the decrement, so 1 means this call dropped the last
    // reference. The acquire-release order makes what other threads did before their own release
    // visible here, ahead of returning the buffers.
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    const int tid = common::sysutils::GetTid();
    // tls_stat below belongs to the releasing thread; only on the constructing thread does it hold
    // the matching received counts.
    ASSERTION(tid == alloc_tid_);
    tls_stat.returned_count += 1;
    tls_stat.returned_bytes += total_bytes_;
    AssertStat();
    // The vector is built from this object's own array, so the delete has to come after ReturnMem.
    BufVectorT msg{bufs_, buf_count_};
    TransportInterface::Get()->ReturnMem(&msg);
    delete this;
}

void MemRef::Dec(void* ref) {
    if (ref != nullptr) {
        static_cast<MemRef*>(ref)->DecRef();
    }
}

void MemRef::AssertStat() {
    // These two conditions also keep the unsigned subtractions in ResetTlsBufStat from wrapping.
    ASSERTION(tls_stat.received_count >= tls_stat.returned_count);
    ASSERTION(tls_stat.received_bytes >= tls_stat.returned_bytes);
}

}  // namespace memref

common::IOSlice IoVecToIoSlice(const iovec* iov, int n) {
    common::IOSlice slice;
    if (iov == nullptr || n <= 0) {
        return slice;
    }
    for (int i = 0; i < n; ++i) {
        slice.append_user_data(iov[i].iov_base, iov[i].iov_len, nullptr, nullptr);
    }
    return slice;
}

common::IOSlice IoVecToIoSlice(const iovec* data, int n, const iovec* header) {
    if (header == nullptr) {
        return IoVecToIoSlice(data, n);
    }
    auto* ref = new memref::MemRef(data, n, header);
    common::IOSlice slice;
    if (data != nullptr && n > 0) {
        for (int i = 0; i < n; ++i) {
            // Piece 0 uses the reference the constructor made. Three data entries therefore take
            // two more and end at a count of 3, one per deleter call to come.
            if (i > 0) {
                ref->IncRef();
            }
            slice.append_user_data(data[i].iov_base, data[i].iov_len, memref::MemRef::Dec, ref);
        }
    } else {
        // No data: one empty piece keeps the header held until the slice goes.
        slice.append_user_data(nullptr, 0, memref::MemRef::Dec, ref);
    }
    return slice;
}

void MergeContiguousPieces(const common::IOSlice& slice, std::vector<common::IOPiece>* out) {
    out->clear();
    const size_t count = slice.backing_block_num();
    out->reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const common::IOPiece piece = slice.backing_block(i);
        // Skipped before the address comparison, so an empty piece between two adjacent ones does
        // not break their run.
        if (piece.size == 0) {
            continue;
        }
        // A piece of 512 bytes at 0x1000 followed by one at 0x1200 becomes a single run of 1024.
        // Only neighbours in slice order are joined, which keeps the byte order.
        if (!out->empty() && out->back().data + out->back().size == piece.data) {
            out->back().size += piece.size;
        } else {
            out->push_back(piece);
        }
    }
}

uint64_t MaxCopySize() {
    BufInterface* buf = BufInterface::Get();
    return buf != nullptr ? buf->MaxBufSize() : UINT32_MAX;
}

common::IOSlice CopySlice(const common::IOSlice& slice) {
    common::IOSlice copy;
    const size_t size = slice.size();
    if (size == 0) {
        return copy;
    }
    common::IOSliceArea area(&copy);
    void* dst = area.reserve(size);
    slice.copy_to(dst, size, 0);
    area.release_block();
    return copy;
}

int IOSliceToIoVec(common::IOSlice* slice, std::vector<iovec>* out) {
    const size_t size = slice->size();
    if (size == 0) {
        return 0;
    }
    common::PerfLogger& perf = ThreadPerfLogger();
    uint64_t start = PerfStart(perf);
    const int io_max_sge = GetIoMaxSge(static_cast<uint32_t>(size));
    // A negative limit would turn into a huge unsigned value in the comparison below and switch
    // the copy off.
    ASSERTION(io_max_sge >= 0);

    // Reused by every call of the thread: no allocation once it has grown.
    thread_local std::vector<common::IOPiece> pieces;
    MergeContiguousPieces(*slice, &pieces);
    perf.RecordSince(kPerfIoVecMerge, start);

    if (pieces.size() > static_cast<unsigned>(io_max_sge)) {
        CHANNEL_LOG_LIMITED(network_logger, info, 10, 1)
            << "io_size: " << size << ", sge_num > io_max_sge (" << pieces.size() << " > "
            << io_max_sge << ")";
        // Checked before *slice is replaced and before anything is appended, which is what leaves
        // both arguments intact on failure.
        if (size > MaxCopySize()) {
            CHANNEL_LOG(network_logger, error)
                << "io_size: " << size << " exceeds the largest transport buffer (" << MaxCopySize()
                << "), the message cannot be sent";
            return -error::kNetMemoryIsOutofBounds;
        }
        start = PerfStart(perf);
        *slice = CopySlice(*slice);
        // The old runs point into the blocks of the slice just replaced, so they must be rebuilt
        // from the copy.
        MergeContiguousPieces(*slice, &pieces);
        perf.RecordSince(kPerfIoVecCopy, start);
        // With a limit of 0 any non-empty slice takes the copy path, and its single piece would
        // still fail the comparison.
        if (io_max_sge > 0) {
            ASSERTION(pieces.size() <= uint(io_max_sge));
        }
    }
    for (const common::IOPiece& piece : pieces) {
        out->push_back(iovec{const_cast<char*>(piece.data), piece.size});
    }
    return 0;
}

TlsBufStat GetTlsBufStat() {
    memref::MemRef::AssertStat();
    return tls_stat;
}

void ResetTlsBufStat() {
    memref::MemRef::AssertStat();
    // Subtract first, then zero: 10 received and 7 returned become 3 and 0, so the 3 outstanding
    // messages can still come back without tripping AssertStat.
    tls_stat.received_count -= tls_stat.returned_count;
    tls_stat.returned_count = 0;
    tls_stat.received_bytes -= tls_stat.returned_bytes;
    tls_stat.returned_bytes = 0;
}

}  // namespace zumet::vorn::network
