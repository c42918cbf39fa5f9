// Bridges between the storage paths' IOSlice and the RPC runtime's IOBuf. They live with the
// runtime because vorn_common, which holds IOSlice, sits below it.
//
// CopyToIOBuf and CopyFromIOBuf copy the bytes (into the calling thread's blocks); RefFromIOBuf
// and RefToIOBuf share them: each backing block of the source becomes one run of the result, kept
// alive by a reference on the source's block (IOBuf::acquire_block_ref, IOSlice::Block::inc_ref).
// Shared bytes never change (neither chain writes into bytes it has handed out), so the source
// may be cleared, destroyed or appended to right after; each block reference is dropped once, on
// the thread that drops the last reference to its run. The functions keep no state; any thread.
#pragma once

#include "base/iobuf.h"
#include "common/buffer/ioslice.h"

namespace zumet::vorn::common::buffer {

// A new IOBuf with a copy of the slice's bytes, piece by piece.
rpc::IOBuf CopyToIOBuf(const IOSlice& slice);
// A new IOBuf whose runs are the slice's pieces, no byte copied; linear in the pieces, one IOBuf
// block header each. Copied instead: pieces of user data without a deleter (their owner, not
// the count, decides how long they live) and a piece whose run header cannot be allocated.
rpc::IOBuf RefToIOBuf(const IOSlice& slice);
// A new slice with a copy of the buffer's bytes, backing block by backing block.
IOSlice CopyFromIOBuf(const rpc::IOBuf& buf);
// A new slice whose pieces are the buffer's backing blocks, no byte copied; linear in the
// blocks, one slice block header each.
IOSlice RefFromIOBuf(const rpc::IOBuf& buf);

}  // namespace zumet::vorn::common::buffer
