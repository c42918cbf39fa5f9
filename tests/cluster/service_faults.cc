/*
 * Turns the fault decision for one call into its outcome. Serve asks the knobs once per call, then
 * closes the connection, withholds the reply, writes a failure or runs the service's own code. On
 * each path the completion closure is either run here or handed to the deferred replies, which the
 * knobs' delays and drops share.
 */
#include "cluster/service_faults.h"

#include <google/protobuf/descriptor.h>

#include "rpc/controller.h"

namespace zumet::vorn::testcluster {

// Tries `r` first, then recurses into the first nested part present, and only then falls back to
// `success`. The type checks matter because the reflection setters abort on a mismatched field
// type. A response with none of these fields stays unchanged.
void SetFailure(google::protobuf::Message* response, int result_code) {
    const google::protobuf::Descriptor* descriptor = response->GetDescriptor();
    const google::protobuf::Reflection* reflection = response->GetReflection();
    using FieldDescriptor = google::protobuf::FieldDescriptor;
    const FieldDescriptor* result = descriptor->FindFieldByName("r");
    if (result != nullptr && result->cpp_type() == FieldDescriptor::CPPTYPE_INT32) {
        reflection->SetInt32(response, result, result_code);
        return;
    }
    for (const char* part : {"response", "metainfo"}) {
        const FieldDescriptor* field = descriptor->FindFieldByName(part);
        if (field != nullptr && field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            SetFailure(reflection->MutableMessage(response, field), result_code);
            return;
        }
    }
    const FieldDescriptor* success = descriptor->FindFieldByName("success");
    if (success != nullptr && success->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) {
        reflection->SetBool(response, success, false);
    }
}

void ServiceFaults::Serve(google::protobuf::RpcController* controller, const CallKey& key,
                          google::protobuf::Message* response, google::protobuf::Closure* done,
                          const std::function<void(Corruption)>& serve) {
    auto* cntl = static_cast<rpc::Controller*>(controller);
    const FaultAction action = knobs_.OnCall(key);
    if (action.close_connection) {
        cntl->CloseConnection("connection closed by a fault knob");
        done->Run();
        return;
    }
    if (action.drop) {
        if (action.serve_before_drop)
            serve(action.corruption);
        // Closing comes before done->Run(), since the controller may be freed once the closure has
        // run.
        auto release = [cntl, done] {
            cntl->CloseConnection("dropped reply released");
            done->Run();
        };
        // When Hold refuses the call, it is released at once, so the closure still runs.
        if (!deferred_.Hold(release))
            release();
        return;
    }
    if (action.fail_code != 0) {
        SetFailure(response, action.fail_code);
    } else {
        serve(action.corruption);
    }
    // The delay applies to failed replies as well as served ones.
    if (action.delay.count() == 0 || !deferred_.SendAfter(action.delay, [done] { done->Run(); })) {
        done->Run();
    }
}

}  // namespace zumet::vorn::testcluster
