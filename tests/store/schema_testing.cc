/*
 * Compares protobuf descriptors with expected tables and drives services through the generic rpc
 * interface. ExpectFileMatches checks a file's own settings, then looks up each table row by name
 * and hands the pair to a helper for messages, enums or services. Totals are compared as well, so
 * something the table lacks shows up as a wrong count. The two rpc checks walk a service's
 * descriptor and create requests and responses from its prototypes, which lets them work without
 * knowing the message types. For stubs, the newest call held by RecordingChannel is compared with
 * what was passed in.
 */
#include "store/schema_testing.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <memory>
#include <set>

namespace zumet::vorn::schema_testing {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// A message or enum name as the tables write it: relative to the file's package.
std::string RelativeName(const std::string& full_name, std::string_view package) {
    // The dot belongs to the prefix, so package "store" shortens "store.CDMapInfo" to "CDMapInfo"
    // but leaves a name from a package called "storefront" whole. Types of other packages
    // therefore keep their full name in the tables.
    std::string prefix = std::string(package) + ".";
    return full_name.starts_with(prefix) ? full_name.substr(prefix.size()) : full_name;
}

std::string TypeOf(const FieldDescriptor* field, std::string_view package) {
    // Maps have to be handled first: to the descriptor a map field is a repeated message, and the
    // switch would return the name of its entry type. The recursion goes one level deep, since
    // neither a map's key nor its value can be a map.
    if (field->is_map()) {
        return "map<" + TypeOf(field->message_type()->map_key(), package) + ", " +
               TypeOf(field->message_type()->map_value(), package) + ">";
    }
    switch (field->type()) {
        case FieldDescriptor::TYPE_MESSAGE:
            return RelativeName(field->message_type()->full_name(), package);
        case FieldDescriptor::TYPE_ENUM:
            return RelativeName(field->enum_type()->full_name(), package);
        default:
            return field->type_name();
    }
}

Label LabelOf(const FieldDescriptor* field) {
    if (!field->is_repeated()) {
        return Label::kSingular;
    }
    // A map field lands here too and comes out as kRepeated, because its entries are messages and
    // messages cannot be packed.
    return field->is_packed() ? Label::kPacked : Label::kRepeated;
}

bool IsNumeric(const FieldDescriptor* field) {
    // Numeric means all that is left after strings and messages, which is the set of types that
    // can be packed. Bool and enum count as numeric; bytes does not, as its C++ type is the string
    // one.
    switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
        case FieldDescriptor::CPPTYPE_MESSAGE:
            return false;
        default:
            return true;
    }
}

void ExpectFieldRules(const FieldDescriptor* field) {
    SCOPED_TRACE(field->full_name());
    EXPECT_FALSE(field->has_default_value());
    // This reports a JSON name given in the schema, not the camel-case name that protobuf derives
    // for each field.
    EXPECT_FALSE(field->has_json_name());
    EXPECT_FALSE(field->has_optional_keyword());
    // A proto3 `optional` field sits in a synthetic oneof, so this and the keyword check above
    // both rule out explicit presence.
    EXPECT_EQ(field->containing_oneof(), nullptr);
    // A serialised size of 0 means that no option is set, whatever its name. Packing must
    // therefore come from the proto3 default: writing packed = true in the schema would fail here.
    EXPECT_EQ(field->options().ByteSizeLong(), 0u);
    if (field->is_repeated() && IsNumeric(field)) {
        EXPECT_TRUE(field->is_packed());
    }
}

void ExpectMessageMatches(const Descriptor* message, const MessageRow& row,
                          std::string_view package) {
    SCOPED_TRACE(message->full_name());
    // The loop below visits table rows only. A field that the message has and the table lacks is
    // caught by this count.
    EXPECT_EQ(message->field_count(), static_cast<int>(row.fields.size()));
    EXPECT_EQ(message->oneof_decl_count(), 0);
    EXPECT_EQ(message->extension_range_count(), 0);
    EXPECT_EQ(message->extension_count(), 0);
    EXPECT_EQ(message->enum_type_count(), 0);
    EXPECT_EQ(message->options().ByteSizeLong(), 0u);
    for (const FieldRow& expected : row.fields) {
        // Fields are matched by number, which identifies them on the wire. A renamed field is then
        // reported as a wrong name and not as a missing field.
        const FieldDescriptor* field = message->FindFieldByNumber(expected.number);
        if (field == nullptr) {
            ADD_FAILURE() << "no field " << expected.number << " (" << expected.name << ")";
            continue;
        }
        EXPECT_EQ(field->name(), expected.name) << "field " << expected.number;
        EXPECT_EQ(TypeOf(field, package), expected.type) << expected.name;
        EXPECT_EQ(LabelOf(field), expected.label) << expected.name;
        ExpectFieldRules(field);
    }
    // The only nested messages are the entries of the message's own map fields.
    std::set<const Descriptor*> map_entries;
    for (int i = 0; i < message->field_count(); ++i) {
        if (message->field(i)->is_map()) {
            map_entries.insert(message->field(i)->message_type());
        }
    }
    // Map entries appear among the nested types, so their number must equal that of the message's
    // map fields. A message without maps must have none.
    EXPECT_EQ(message->nested_type_count(), static_cast<int>(map_entries.size()));
    for (int i = 0; i < message->nested_type_count(); ++i) {
        EXPECT_TRUE(map_entries.contains(message->nested_type(i)))
            << message->nested_type(i)->name() << " is not a map entry";
    }
}

void ExpectEnumMatches(const EnumDescriptor* enum_type, const EnumRow& row) {
    SCOPED_TRACE(enum_type->full_name());
    EXPECT_EQ(enum_type->options().ByteSizeLong(), 0u);
    // Fatal, because the loop indexes the row's values by the descriptor's count. It leaves just
    // this helper, and the caller goes on to the next enum.
    ASSERT_EQ(enum_type->value_count(), static_cast<int>(row.values.size()));
    for (int i = 0; i < enum_type->value_count(); ++i) {
        EXPECT_EQ(enum_type->value(i)->name(), row.values[i].first) << "value " << i;
        EXPECT_EQ(enum_type->value(i)->number(), row.values[i].second)
            << enum_type->value(i)->name();
    }
}

void ExpectServiceMatches(const ServiceDescriptor* service, const ServiceRow& row,
                          std::string_view package) {
    SCOPED_TRACE(service->full_name());
    ASSERT_EQ(service->method_count(), static_cast<int>(row.rpcs.size()));
    for (int i = 0; i < service->method_count(); ++i) {
        const MethodDescriptor* method = service->method(i);
        const RpcRow& expected = row.rpcs[i];
        // Callers and stubs identify an rpc by its slot, so the order of the rows matters as much
        // as the names: swapping two rpcs fails even if both are still there.
        EXPECT_EQ(method->index(), i);
        EXPECT_EQ(method->name(), expected.name) << "slot " << i;
        EXPECT_EQ(RelativeName(method->input_type()->full_name(), package), expected.request)
            << expected.name;
        EXPECT_EQ(RelativeName(method->output_type()->full_name(), package), expected.response)
            << expected.name;
        EXPECT_FALSE(method->client_streaming() || method->server_streaming()) << expected.name;
    }
}

void ExpectMethodCalled(const RecordingChannel& channel, size_t calls_before,
                        const MethodDescriptor* method, const RecordingChannel::Call& given) {
    // Comparing with the count before the call shows that exactly one call arrived, even on a
    // channel that already holds others. It must be fatal, since back() on an empty list is
    // undefined.
    ASSERT_EQ(channel.calls().size(), calls_before + 1);
    const RecordingChannel::Call& seen = channel.calls().back();
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.controller, given.controller);
    EXPECT_EQ(seen.request, given.request);
    EXPECT_EQ(seen.response, given.response);
    EXPECT_EQ(seen.done, given.done);
}

}  // namespace

void ExpectFileMatches(const FileDescriptor* file, const FileTable& table) {
    ASSERT_NE(file, nullptr);
    SCOPED_TRACE(file->name());
    EXPECT_EQ(file->name(), table.name);
    EXPECT_EQ(file->package(), table.package);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->extension_count(), 0);

    ASSERT_EQ(file->dependency_count(), static_cast<int>(table.imports.size()));
    for (int i = 0; i < file->dependency_count(); ++i) {
        EXPECT_EQ(file->dependency(i)->name(), table.imports[i]);
    }

    // The options are copied so that the one permitted setting can be checked and then cleared.
    // What remains must serialise to 0 bytes, so any further file option fails without being
    // listed here.
    google::protobuf::FileOptions other_options = file->options();
    EXPECT_EQ(other_options.cc_generic_services(), table.generic_services);
    other_options.clear_cc_generic_services();
    EXPECT_EQ(other_options.ByteSizeLong(), 0u);

    EXPECT_EQ(file->message_type_count(), static_cast<int>(table.messages.size()));
    for (const MessageRow& row : table.messages) {
        const Descriptor* message = file->FindMessageTypeByName(std::string(row.name));
        if (message == nullptr) {
            ADD_FAILURE() << "no message " << row.name;
            continue;
        }
        ExpectMessageMatches(message, row, table.package);
    }

    EXPECT_EQ(file->enum_type_count(), static_cast<int>(table.enums.size()));
    for (const EnumRow& row : table.enums) {
        const EnumDescriptor* enum_type = file->FindEnumTypeByName(std::string(row.name));
        if (enum_type == nullptr) {
            ADD_FAILURE() << "no enum " << row.name;
            continue;
        }
        ExpectEnumMatches(enum_type, row);
    }

    EXPECT_EQ(file->service_count(), static_cast<int>(table.services.size()));
    for (const ServiceRow& row : table.services) {
        const ServiceDescriptor* service = file->FindServiceByName(std::string(row.name));
        if (service == nullptr) {
            ADD_FAILURE() << "no service " << row.name;
            continue;
        }
        ExpectServiceMatches(service, row, table.package);
    }
}

void ExpectFileCounts(const FileDescriptor* file, int messages, int enums, int rpcs) {
    SCOPED_TRACE(file->name());
    EXPECT_EQ(file->message_type_count(), messages);
    EXPECT_EQ(file->enum_type_count(), enums);
    int declared_rpcs = 0;
    for (int i = 0; i < file->service_count(); ++i) {
        // Rpcs are summed over all services of the file: two services with 3 and 4 rpcs count as
        // 7.
        declared_rpcs += file->service(i)->method_count();
    }
    EXPECT_EQ(declared_rpcs, rpcs);
}

void TestController::Reset() {
    failed_ = false;
    error_text_.clear();
}

void TestController::SetFailed(const std::string& reason) {
    failed_ = true;
    error_text_ = reason;
}

RecordingChannel::~RecordingChannel() {
    // The counter belongs to the caller and must outlive the channel. Null means that nobody is
    // counting.
    if (destructions_ != nullptr) {
        ++*destructions_;
    }
}

void RecordingChannel::CallMethod(const MethodDescriptor* method,
                                  google::protobuf::RpcController* controller,
                                  const google::protobuf::Message* request,
                                  google::protobuf::Message* response,
                                  google::protobuf::Closure* done) {
    // Just the pointers are stored, so they are good for comparison while the caller's objects
    // live. Leaving `done` unrun and the response untouched is what lets a test blame any such
    // change on the stub.
    calls_.push_back({method, controller, request, response, done});
}

void ExpectEveryRpcUnimplemented(google::protobuf::Service& service) {
    const ServiceDescriptor* descriptor = service.GetDescriptor();
    for (int i = 0; i < descriptor->method_count(); ++i) {
        const MethodDescriptor* method = descriptor->method(i);
        SCOPED_TRACE(method->full_name());
        const google::protobuf::Message& request_prototype = service.GetRequestPrototype(method);
        const google::protobuf::Message& response_prototype = service.GetResponsePrototype(method);
        EXPECT_EQ(request_prototype.GetDescriptor(), method->input_type());
        EXPECT_EQ(response_prototype.GetDescriptor(), method->output_type());

        // The prototypes are shared default instances, so New() makes a mutable object of the same
        // type for the call, owned by the unique_ptr.
        std::unique_ptr<google::protobuf::Message> request(request_prototype.New());
        std::unique_ptr<google::protobuf::Message> response(response_prototype.New());
        TestController controller;
        CountingClosure done;
        // CallMethod picks the typed method from the descriptor's index and casts both messages to
        // that method's types, which is why they must come from the matching prototypes.
        service.CallMethod(method, &controller, request.get(), response.get(), &done);
        EXPECT_TRUE(controller.Failed());
        EXPECT_EQ(controller.ErrorText(), "Method " + method->name() + "() not implemented.");
        EXPECT_EQ(done.runs(), 1);
    }
}

void ExpectEveryRpcForwarded(google::protobuf::Service& stub, const RecordingChannel& channel) {
    const ServiceDescriptor* descriptor = stub.GetDescriptor();
    for (int i = 0; i < descriptor->method_count(); ++i) {
        const MethodDescriptor* method = descriptor->method(i);
        SCOPED_TRACE(method->full_name());
        std::unique_ptr<google::protobuf::Message> request(stub.GetRequestPrototype(method).New());
        std::unique_ptr<google::protobuf::Message> response(
            stub.GetResponsePrototype(method).New());
        TestController controller;
        CountingClosure done;
        // The first round passes a closure (asynchronous), the second null (synchronous). The
        // casts give both list elements the same type, which the braced list needs.
        for (google::protobuf::Closure* given_done :
             {static_cast<google::protobuf::Closure*>(&done),
              static_cast<google::protobuf::Closure*>(nullptr)}) {
            size_t calls_before = channel.calls().size();
            stub.CallMethod(method, &controller, request.get(), response.get(), given_done);
            ExpectMethodCalled(channel, calls_before, method,
                               {method, &controller, request.get(), response.get(), given_done});
        }
        // Checked after both rounds. The channel never completes a call, so a run closure, a
        // failed controller or a filled response could come only from the stub.
        EXPECT_EQ(done.runs(), 0);
        EXPECT_FALSE(controller.Failed());
        EXPECT_EQ(response->ByteSizeLong(), 0u);
    }
}

}  // namespace zumet::vorn::schema_testing
