// Bridges between the storage paths' IOSlice and the RPC runtime's IOBuf. They live with the
// runtime because vorn_common, which holds IOSlice, sits below it.
//
// CopyToIOBuf and CopyFromIOBuf copy the bytes (into the calling thread's blocks); RefFromIOBuf
// shares them: each backing block of the IOBuf becomes one piece of the slice, kept alive by a
// reference on the IOBuf's block (IOBuf::acquire_block_ref). The source may be cleared or
// destroyed right after RefFromIOBuf; each block reference is dropped once, on the thread that
// drops the last reference to its piece. The functions keep no state; any thread.
#pragma once

#include "base/iobuf.h"
#include "common/buffer/ioslice.h"

namespace zumet::vorn::common::buffer {

// A new IOBuf with a copy of the slice's bytes, piece by piece.
rpc::IOBuf CopyToIOBuf(const IOSlice& slice);
// A new slice with a copy of the buffer's bytes, backing block by backing block.
IOSlice CopyFromIOBuf(const rpc::IOBuf& buf);
// A new slice whose pieces are the buffer's backing blocks, no byte copied; linear in the
// blocks, one slice block header each.
IOSlice RefFromIOBuf(const rpc::IOBuf& buf);

}  // namespace zumet::vorn::common::buffer
