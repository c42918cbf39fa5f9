// NewCallback: self-deleting completion closures that bind a function (or an object and one of
// its member functions) to arguments copied in at creation. Run() calls the function with the
// stored arguments and then deletes the closure, so each closure must run exactly once.
#pragma once

#include <google/protobuf/stubs/callback.h>

#include <functional>
#include <memory>
#include <tuple>
#include <utility>

namespace zumet::vorn::rpc {

namespace internal {

template <typename Function, typename... Args>
class FunctionClosure final : public google::protobuf::Closure {
  public:
    explicit FunctionClosure(Function function, Args... args)
        : function_(std::move(function)), args_(std::move(args)...) {}

    void Run() override {
        std::unique_ptr<FunctionClosure> self(this);
        std::apply(function_, args_);
    }

  private:
    Function function_;
    std::tuple<Args...> args_;
};

}  // namespace internal

// NewCallback(fn, a, b): a closure calling fn(a, b).
template <typename Function, typename... Args>
google::protobuf::Closure* NewCallback(Function function, Args... args) {
    return new internal::FunctionClosure<Function, Args...>(std::move(function),
                                                            std::move(args)...);
}

// NewCallback(obj, &Class::Method, a): a closure calling obj->Method(a).
template <typename Class, typename Result, typename... Params, typename... Args>
google::protobuf::Closure* NewCallback(Class* object, Result (Class::*method)(Params...),
                                       Args... args) {
    return NewCallback(
        [object, method](Args&... bound) { return std::invoke(method, object, bound...); },
        std::move(args)...);
}

}  // namespace zumet::vorn::rpc
