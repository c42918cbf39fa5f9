// RecordingClient: a network::Client for the chunk client's tests that opens nothing and sends
// nothing: it records every Open and every accepted Send (the header part's bytes, the payload
// slice, the context) in a Wire the test owns, and answers with the Wire's results. A test then
// ends each recorded request itself, through the chunk client's dispatcher.
//
// Threads: the test's thread only.
#pragma once

#include <sys/uio.h>

#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/error.h"
#include "network/protocol/protocol_client.h"

namespace zumet::vorn::store::cc::testing {

// What one Send was given.
struct SentMessage {
    int channel_priority = 0;
    int peer_sub_queue = 0;
    std::string header;  // the header part's bytes
    common::IOSlice payload;
    void* ctx = nullptr;
};

// The state shared by every client a test's factory made.
struct Wire {
    int opened = 0;
    int closed = 0;
    std::vector<std::string> open_addresses;
    std::vector<network::IoChannelOption> open_options;
    common::Error open_result;
    common::Error send_result;
    std::vector<SentMessage> sent;  // accepted sends, oldest first
};

class RecordingClient final : public network::Client {
  public:
    explicit RecordingClient(Wire* wire) : wire_(wire) {}
    common::Error Open(const std::string& addr, network::IoChannelOption& option) override {
        wire_->opened += 1;
        wire_->open_addresses.push_back(addr);
        wire_->open_options.push_back(option);
        return wire_->open_result;
    }
    void Close() override { wire_->closed += 1; }
    common::Error Send(int channel_priority, int peer_sub_queue, const iovec& header,
                       const common::IOSlice& data, void* ctx) override {
        if (wire_->send_result.Code() == 0) {
            wire_->sent.push_back(
                {channel_priority, peer_sub_queue,
                 std::string(static_cast<const char*>(header.iov_base), header.iov_len), data,
                 ctx});
        }
        return wire_->send_result;
    }
    size_t in_flight() const override { return 0; }

  private:
    Wire* wire_;
};

}  // namespace zumet::vorn::store::cc::testing
