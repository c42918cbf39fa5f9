/*
 * Keeps the ordered list of message handlers and picks one by message type. The base handler
 * declines every type, so a subclass must override MsgCanDispatch before a lookup can return it.
 */
#include "network/protocol/dispatcher.h"

#include <algorithm>

namespace zumet::vorn::network {

bool Dispatcher::MsgCanDispatch(int /*type*/) {
    return false;
}

void Dispatcher::MsgDispatch(Controller* /*cntl*/, const iovec* /*request*/, iovec* /*response*/,
                             google::protobuf::Closure* /*done*/) {}

void Dispatcher::MsgDispatch(Controller* /*cntl*/, const iovec* /*response*/, void* /*ctx*/) {}

DispatcherQueue& DispatcherQueue::GetDispatcherQueue() {
    static DispatcherQueue queue;
    return queue;
}

void DispatcherQueue::AddDispatch(Dispatcher* dispatcher) {
    dispatchers_.push_back(dispatcher);
}

Dispatcher* DispatcherQueue::GetDispatcher(int type) const {
    for (Dispatcher* dispatcher : dispatchers_) {
        // Null entries are accepted at registration, so they are skipped here.
        if (dispatcher != nullptr && dispatcher->MsgCanDispatch(type)) {
            return dispatcher;
        }
    }
    return nullptr;
}

void DispatcherQueue::Clear() {
    // A dispatcher registered twice is deleted once.
    std::sort(dispatchers_.begin(), dispatchers_.end());
    // unique drops only neighbouring equals, hence the sort: {A, B, A} becomes {A, A, B}, then {A,
    // B}.
    dispatchers_.erase(std::unique(dispatchers_.begin(), dispatchers_.end()), dispatchers_.end());
    for (Dispatcher* dispatcher : dispatchers_) {
        delete dispatcher;
    }
    dispatchers_.clear();
}

}  // namespace zumet::vorn::network
