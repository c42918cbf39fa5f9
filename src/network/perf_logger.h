// perf_logger: the calling thread's latency histograms of the own protocol's send, receive and
// conversion paths (common::PerfLogger: named by the thread's pthread_self() in decimal, point ids
// 0 to 29, enabled from its creation; nothing turns it off and nothing reads it back here).
//
// The logger object is built on the thread's first use and destroyed at its exit; its points
// (about 20.6 MiB) are committed only when the first sample is recorded, so a thread that never
// records pays nothing. Recording is a handful of additions and one bucket increment: no lock, no
// allocation after the first sample.
//
// Threads: thread-local; each thread records only into its own.
#pragma once

#include <cstdint>

#include "common/perf_logger.h"

namespace zumet::vorn::network {

// Point ids and what each records (nanoseconds unless a count).
enum NetPerfPoint : uint32_t {
    kPerfSend = 0,            // ProtocolClient::Send: the whole call
    kPerfSendCrc = 1,         // Send: the message's checksums
    kPerfSendBuildCtx = 2,    // Send: building the send data context
    kPerfSendTrack = 3,       // Send: entering the in-flight table
    kPerfSendMsg = 4,         // Send: the call of SendMsg
    kPerfSendBuildIov = 5,    // SendMsg: the I/O vector before the transport call
    kPerfSendTransport = 6,   // SendMsg: the transport's SendMessage; first counter: calls
    kPerfSendCompletion = 7,  // send context stamp to the transport's send completion
    kPerfReply = 8,           // first counter: requests accepted; send time to reply handling
    kPerfDispatch = 9,        // MsDispatch: one received message
    kPerfDispatchCrc = 10,    // MsDispatch: checking a received message's checksums
    kPerfUpperHandler = 11,   // CallbackUpperHandler: the upper layer's dispatch of a reply
    kPerfPoll = 19,           // PollCompletion: the transport's poll call
    kPerfPollGap = 20,        // PollCompletion: end of the previous poll to this one's start
    kPerfIoVecMerge = 28,     // IOSliceToIoVec: merging the pieces
    kPerfIoVecCopy = 29,      // IOSliceToIoVec: copying into one block and merging again
    kNetPerfPointCount = 30,
};

// The calling thread's logger.
common::PerfLogger& ThreadPerfLogger();

}  // namespace zumet::vorn::network
