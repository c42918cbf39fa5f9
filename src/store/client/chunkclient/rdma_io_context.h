// The request contexts of own-protocol chunk I/O: one per request, made by the chunk server
// client's sender right before ProtocolClient::Send, carried through the network layer untouched
// and handed back exactly once to the chunk client's reply dispatcher, which completes the
// request through it and deletes it.
//
// Ownership: a context never owns its shard request, the argument or the channel. The sender
// deletes it when Send refused the request (no reply will come); otherwise the reply handler
// deletes it after the pool or the chunk took the reply.
//
// Threads: made, used and deleted on the thread that owns the chunk client instance.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "store/client/chunkclient/chunkiorequest.h"

namespace zumet::vorn::network {
class Client;
}  // namespace zumet::vorn::network

namespace zumet::vorn::store::cc {

// RdmaIORequestContext::type_.
inline constexpr uint32_t kRdmaContextAppend = 1;
inline constexpr uint32_t kRdmaContextRead = 2;

struct RdmaIORequestContext {
    RdmaIORequestContext(uint32_t type, network::Client* channel, uint8_t is_ec)
        : type_(type), channel_(channel), is_ec_(is_ec) {}
    RdmaIORequestContext(const RdmaIORequestContext&) = delete;
    RdmaIORequestContext& operator=(const RdmaIORequestContext&) = delete;
    virtual ~RdmaIORequestContext() {
        channel_ = nullptr;
        user_arg_ = nullptr;
    }

    uint32_t type_;             // kRdmaContextAppend or kRdmaContextRead
    network::Client* channel_;  // the connection the request went on; not owned
    std::string address_;       // appends: the target disk's address text; reads: empty
    uint32_t disk_id_ = 0;      // appends: the target disk; reads: 0
    uint8_t is_ec_;             // 1: a shard of an erasure-coded chunk
    void* user_arg_ = nullptr;  // reads: the argument for the pool's read handler
};

// A shard read.
struct AioReadIORequestContext final : RdmaIORequestContext {
    AioReadIORequestContext(network::Client* channel, SingleChunkIORequest* request,
                            ReadChunkCallback callback, void* arg)
        : RdmaIORequestContext(kRdmaContextRead, channel,
                               request->GetReqType() != kReplicaShardRequest ? 1 : 0),
          request_(request),
          callback_(std::move(callback)) {
        user_arg_ = arg;
    }
    ~AioReadIORequestContext() override { request_ = nullptr; }

    SingleChunkIORequest* request_;
    // The sender's completion; never called on this road (the reply goes straight to the pool).
    ReadChunkCallback callback_;
};

// One replica's append of a replicated chunk; every replica's context points at the same record.
struct AioAppendIORequestContext final : RdmaIORequestContext {
    AioAppendIORequestContext(network::Client* channel, ReplicaChunkIORequest* request)
        : RdmaIORequestContext(kRdmaContextAppend, channel, 0), request_(request) {}
    ~AioAppendIORequestContext() override { request_ = nullptr; }

    ReplicaChunkIORequest* request_;
};

// The append of one data or code shard of an erasure-coded chunk.
struct AioAppendECIORequestContext final : RdmaIORequestContext {
    AioAppendECIORequestContext(network::Client* channel, SingleChunkIORequest* request,
                                void* append_arg)
        : RdmaIORequestContext(kRdmaContextAppend, channel, 1),
          request_(request),
          append_arg_(append_arg) {}
    ~AioAppendECIORequestContext() override {
        request_ = nullptr;
        append_arg_ = nullptr;
    }

    SingleChunkIORequest* request_;
    void* append_arg_;  // handed to the chunk's append-reply handler
};

}  // namespace zumet::vorn::store::cc
