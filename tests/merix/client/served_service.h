// Services the merix client's tests serve beside the loopback cluster: a file-system master
// that offers no method, and a holder that serves one service on 127.0.0.1.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/service.h>
#include <gtest/gtest.h>

#include <string>

#include "merix/common/master_client.pb.h"
#include "rpc/server.h"

namespace zumet::vorn::merix::client::testing {

// A file-system master that offers no method: its descriptor, from a pool of its own, bears the
// real service's full name and nothing else, so the runtime answers every call with ENOMETHOD.
class NoMethodFsMaster final : public google::protobuf::Service {
  public:
    NoMethodFsMaster() {
        google::protobuf::FileDescriptorProto file;
        file.set_name("no_method_fs_master.proto");
        file.set_package("merix");
        file.add_service()->set_name("ClientToFsMasterService");
        descriptor_ = pool_.BuildFile(file)->service(0);
    }
    const google::protobuf::ServiceDescriptor* GetDescriptor() override { return descriptor_; }
    // Never called: there is no method to call.
    void CallMethod(const google::protobuf::MethodDescriptor*, google::protobuf::RpcController*,
                    const google::protobuf::Message*, google::protobuf::Message*,
                    google::protobuf::Closure* done) override {
        done->Run();
    }
    const google::protobuf::Message& GetRequestPrototype(
        const google::protobuf::MethodDescriptor*) const override {
        return ::merix::GetFSInfoRequest::default_instance();
    }
    const google::protobuf::Message& GetResponsePrototype(
        const google::protobuf::MethodDescriptor*) const override {
        return ::merix::GetFSInfoResponse::default_instance();
    }

  private:
    google::protobuf::DescriptorPool pool_;
    const google::protobuf::ServiceDescriptor* descriptor_ = nullptr;
};

// Serves one service on 127.0.0.1, a free port, until destroyed.
class ServedService {
  public:
    explicit ServedService(google::protobuf::Service* service) {
        EXPECT_EQ(server_.AddService(service, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
        EXPECT_EQ(server_.Start("127.0.0.1:0"), 0);
        address_ = "127.0.0.1:" + std::to_string(server_.listen_port());
    }
    ~ServedService() { Stop(); }
    void Stop() {
        if (server_.IsRunning()) {
            server_.Stop();
            server_.Join();
        }
    }
    const std::string& address() const { return address_; }

  private:
    rpc::Server server_;
    std::string address_;
};

}  // namespace zumet::vorn::merix::client::testing
