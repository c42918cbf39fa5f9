// Checks of generated wire schemas against tables written down independently of the .proto
// files, and test doubles for the generic RPC interfaces (channel, controller, closure), shared by
// the store and merix schema tests.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zumet::vorn::schema_testing {

// kPacked: a repeated field written packed; kRepeated: a repeated field that is not (messages,
// strings, map entries).
enum class Label { kSingular, kRepeated, kPacked };

// `type` is a scalar's name ("uint64"), a message or enum name relative to the file's package
// ("LogicalChunkInfo"), or "map<K, V>" for a map field.
struct FieldRow {
    int number;
    std::string_view name;
    std::string_view type;
    Label label;
};

struct MessageRow {
    std::string_view name;
    std::vector<FieldRow> fields;
};

// Values in order of declaration.
struct EnumRow {
    std::string_view name;
    std::vector<std::pair<std::string_view, int>> values;
};

// Request and response types are named relative to the file's package.
struct RpcRow {
    std::string_view name;
    std::string_view request;
    std::string_view response;
};

// Rpcs in slot order: the first row is method index 0.
struct ServiceRow {
    std::string_view name;
    std::vector<RpcRow> rpcs;
};

struct FileTable {
    std::string_view name;  // path below src/, as imported
    std::string_view package;
    std::vector<std::string_view> imports;
    bool generic_services;
    std::vector<MessageRow> messages;
    std::vector<EnumRow> enums;
    std::vector<ServiceRow> services;
};

// Expects `file` to hold exactly the table's messages (every field's number, name, type, label
// and packing), enums (every value, in order) and services (every rpc's slot, request and
// response), and to keep the rules every schema file keeps: proto3, no field options, defaults,
// JSON names, oneofs, extensions or nested enums, only map entries as nested messages, and every
// repeated numeric field packed.
void ExpectFileMatches(const google::protobuf::FileDescriptor* file, const FileTable& table);

// Expects `file` to declare `messages` top-level messages, `enums` enums and `rpcs` rpcs in all.
void ExpectFileCounts(const google::protobuf::FileDescriptor* file, int messages, int enums,
                      int rpcs);

// An RpcController that records SetFailed; the calls in these tests never start or cancel.
class TestController : public google::protobuf::RpcController {
  public:
    void Reset() override;
    bool Failed() const override { return failed_; }
    std::string ErrorText() const override { return error_text_; }
    void StartCancel() override {}
    void SetFailed(const std::string& reason) override;
    bool IsCanceled() const override { return false; }
    void NotifyOnCancel(google::protobuf::Closure* /*callback*/) override {}

  private:
    bool failed_ = false;
    std::string error_text_;
};

// A closure that counts its runs and is never deleted by Run().
class CountingClosure : public google::protobuf::Closure {
  public:
    void Run() override { ++runs_; }
    int runs() const { return runs_; }

  private:
    int runs_ = 0;
};

// An RpcChannel that records every call verbatim and never completes one. When given a counter,
// its destructor increments it, so that tests can see who deleted it and how often.
class RecordingChannel : public google::protobuf::RpcChannel {
  public:
    struct Call {
        const google::protobuf::MethodDescriptor* method;
        google::protobuf::RpcController* controller;
        const google::protobuf::Message* request;
        google::protobuf::Message* response;
        google::protobuf::Closure* done;
    };

    explicit RecordingChannel(int* destructions = nullptr) : destructions_(destructions) {}
    ~RecordingChannel() override;

    void CallMethod(const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request, google::protobuf::Message* response,
                    google::protobuf::Closure* done) override;

    const std::vector<Call>& calls() const { return calls_; }

  private:
    int* destructions_;
    std::vector<Call> calls_;
};

// For every rpc of a service object that is not a stub: its prototypes are the rpc's request and
// response types, and a call through CallMethod fails the controller with "Method <rpc>() not
// implemented." and runs `done` exactly once.
void ExpectEveryRpcUnimplemented(google::protobuf::Service& service);

// For every rpc of a stub over `channel`: a call, asynchronous or synchronous, reaches the channel
// once with the rpc's method descriptor and the very controller, request, response and `done`
// given; the stub itself neither fills the response, fails the controller nor runs `done`.
void ExpectEveryRpcForwarded(google::protobuf::Service& stub, const RecordingChannel& channel);

// A stub built from a channel alone or with STUB_DOESNT_OWN_CHANNEL leaves the channel alive; one
// built with STUB_OWNS_CHANNEL deletes it exactly once.
template <class Stub>
void ExpectChannelOwnership() {
    using google::protobuf::Service;
    for (bool pass_ownership : {false, true}) {
        int destructions = 0;
        RecordingChannel channel(&destructions);
        if (pass_ownership) {
            Stub stub(&channel, Service::STUB_DOESNT_OWN_CHANNEL);
        } else {
            Stub stub(&channel);
        }
        EXPECT_EQ(destructions, 0) << "pass_ownership=" << pass_ownership;
    }
    int destructions = 0;
    { Stub stub(new RecordingChannel(&destructions), Service::STUB_OWNS_CHANNEL); }
    EXPECT_EQ(destructions, 1);
}

}  // namespace zumet::vorn::schema_testing
