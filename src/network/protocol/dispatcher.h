// Dispatchers: the upper layer's handlers of received own-protocol messages, by message type.
//
// The process keeps one ordered list, DispatcherQueue::GetDispatcherQueue(). The protocol client
// asks it for the dispatcher of a reply's type (GetDispatcher: the first registered whose
// MsgCanDispatch accepts the type, null when none does) and hands the reply to its MsgDispatch.
// The chunk client registers one dispatcher for types 5 and 6 after network start-up and clears
// the list at shutdown.
//
// Ownership. The queue owns what it holds: AddDispatch takes ownership (null and a second
// registration of the same object are not refused); Clear deletes every dispatcher once, also one
// registered twice, and empties the list. The queue itself lives until process exit, when it
// releases the list but deletes nothing.
//
// Threads. No lock: AddDispatch and Clear run while no I/O thread receives (start-up, shutdown);
// GetDispatcher only reads and runs on every I/O thread at once. MsgDispatch runs on the I/O
// thread that received the reply, inside its PollCompletion, so a dispatcher must be safe to call
// from every I/O thread at once.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "common/buffer/ioslice.h"

namespace google::protobuf {
class Closure;
}

namespace zumet::vorn::network {

// What MsgDispatch is told of one received message (or of the failure that stands for it). The
// receiving side fills it for one call and destroys it afterwards; a dispatcher that keeps the
// reply's data takes its own reference to the IOSlice.
struct Controller {
    uint64_t conn = 0;             // the connection handle
    int32_t error_code = 0;        // 0, or the negative code of a failed or timed-out request
    int32_t channel_priority = 0;  // of the channel the reply came on
    common::IOSlice request_data;  // empty on the client
    common::IOSlice response_data;

    common::IOSlice& ResponseAttachment() { return response_data; }
};

class Dispatcher {
  public:
    virtual ~Dispatcher() = default;

    // Whether this dispatcher handles messages of `type` (MsgType); the base accepts none.
    virtual bool MsgCanDispatch(int type);
    // Server form: handle a request and fill the response. Nothing here serves requests; the base
    // does nothing.
    virtual void MsgDispatch(Controller* cntl, const iovec* request, iovec* response,
                             google::protobuf::Closure* done);
    // Reply form: `response` is the reply's header buffer (Message and body), `ctx` the context
    // the sender gave with the request. The header may be empty when cntl->error_code is not 0.
    // The base does nothing.
    virtual void MsgDispatch(Controller* cntl, const iovec* response, void* ctx);
};

class DispatcherQueue {
  public:
    static DispatcherQueue& GetDispatcherQueue();

    void AddDispatch(Dispatcher* dispatcher);
    Dispatcher* GetDispatcher(int type) const;
    void Clear();

  private:
    DispatcherQueue() = default;

    std::vector<Dispatcher*> dispatchers_;  // registration order
};

}  // namespace zumet::vorn::network
