// Channels, controllers, closures and the server, end to end over 127.0.0.1.
#include <gflags/gflags.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "base/errno.pb.h"
#include "echo_service.h"
#include "rpc/baidu_std.h"
#include "rpc/channel.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/flags.h"
#include "rpc/server.h"
#include "rpc/worker_pool.h"
#include "rpc_test_util.h"
#include "vorn_log.h"

// POSIX leaves this declaration to the program. The spawned echo server gets the test's
// environment through it.
extern char** environ;

namespace zumet::vorn::rpc {
namespace {

using test::ConnectTo;
using test::Latch;
using test::RawPeer;
using test::WaitForClose;
using test::WriteAll;
using namespace std::chrono_literals;

// The multiplier alone would repeat every 256 bytes; the added i >> 13 shifts the values by one in
// each block of 8192. Byte 0 is 0 and byte 8192 is 1, so a lost or swapped block changes the data.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>(i * 131 + (i >> 13));
    }
    return s;
}

// Sets a flag for the life of the object.
class ScopedFlag {
  public:
    ScopedFlag(const char* name, const std::string& value) : name_(name) {
        // The old value has to be read before the new one is set. SetCommandLineOption returns an
        // empty string when it fails, so an unknown flag or a bad value shows up here.
        google::GetCommandLineOption(name, &saved_);
        EXPECT_FALSE(google::SetCommandLineOption(name, value.c_str()).empty());
    }
    // Flags belong to the whole process, so a value left behind would leak into the tests that run
    // later.
    ~ScopedFlag() { google::SetCommandLineOption(name_, saved_.c_str()); }

  private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
    std::string saved_;
};

// Reads one frame from a blocking socket; false when the peer closed first.
bool ReadFrame(int fd, baidu_std::Frame* frame) {
    // The buffer is local, so bytes received beyond the first frame are gone on return. A second
    // call on the same socket works only when the peer sends its next frame after seeing an answer
    // to this one.
    IOBuf received;
    char buf[65536];
    while (true) {
        size_t frame_size = 0;
        // Parsing comes before the first recv, on an empty buffer, which only asks for more bytes.
        if (baidu_std::ParseFrame(&received, 64 << 20, frame, &frame_size) ==
            baidu_std::ParseStatus::kOk) {
            return true;
        }
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // Zero is an orderly close and a negative result an error; both end the wait for a frame.
        if (n <= 0) {
            return false;
        }
        received.append(buf, static_cast<size_t>(n));
    }
}

std::string ResponseFrame(int64_t correlation_id, const std::string& message,
                          const std::string& attachment) {
    RpcMeta meta;
    meta.set_correlation_id(correlation_id);
    meta.mutable_response()->set_error_code(0);
    vorn_test::EchoResponse response;
    response.set_message(message);
    IOBuf tail;
    tail.append(attachment);
    IOBuf frame;
    // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
    // that returns a string.
    EXPECT_TRUE(baidu_std::PackFrame(&meta, &response, tail, &frame));
    return frame.to_string();
}

class RpcTest : public ::testing::Test {
  protected:
    // Many tests provoke connection failures and bad frames on purpose; only fatal lines of the
    // core log are let through.
    static void SetUpTestSuite() { Logger::SetCoreSeverityLvl(severity_level::fatal); }

    // Every test gets a server of its own. Port 0 lets the kernel choose a free port, so the
    // address is known only after Start has succeeded.
    void SetUp() override {
        ASSERT_EQ(server_.AddService(&echo_, SERVER_DOESNT_OWN_SERVICE), 0);
        ASSERT_EQ(server_.Start("127.0.0.1:0"), 0);
        address_ = "127.0.0.1:" + std::to_string(server_.listen_port());
    }

    // The defaults allow three retries. Tests that count connections or expect a particular
    // failure pass their own max_retry, because a retry could hide or repeat it.
    static ChannelOptions Options(int timeout_ms = 10000, int max_retry = 3) {
        ChannelOptions options;
        options.timeout_ms = timeout_ms;
        options.connect_timeout_ms = 2000;
        options.max_retry = max_retry;
        options.protocol = "baidu_std";
        return options;
    }

    // A synchronous echo; returns the controller's error code.
    static int Echo(Channel* channel, const std::string& message, Controller* cntl,
                    vorn_test::EchoResponse* response, int sleep_ms = 0) {
        // The request may live on the stack because a null closure makes the stub call
        // synchronous: it returns only when the call has ended. Code 0 means success.
        vorn_test::EchoRequest request;
        request.set_message(message);
        request.set_sleep_ms(sleep_ms);
        vorn_test::EchoService_Stub stub(channel);
        stub.Echo(cntl, &request, response, nullptr);
        return cntl->ErrorCode();
    }

    // The server does not own the service it is given, so the service is declared first and is
    // therefore destroyed after the server.
    test::EchoServiceImpl echo_;
    Server server_;
    std::string address_;
};

TEST_F(RpcTest, SyncAndAsyncEchoWithAttachmentsUpTo4MiB) {
    Channel channel;
    const ChannelOptions options = Options();
    ASSERT_EQ(channel.Init(address_.c_str(), &options), 0);
    // The sizes run from an empty attachment over both sides of 8192 up to 4 MiB.
    for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{8191}, size_t{8192},
                        size_t{65536}, size_t{1} << 20, size_t{4} << 20}) {
        const std::string bytes = Pattern(size);
        Controller cntl;
        cntl.request_attachment().append(bytes);
        // One is added so that the id is not zero for the empty attachment; the service sends it
        // back in the response.
        cntl.set_log_id(size + 1);
        vorn_test::EchoResponse response;
        ASSERT_EQ(Echo(&channel, "sync", &cntl, &response), 0) << cntl.ErrorText();
        EXPECT_EQ(response.message(), "sync");
        EXPECT_EQ(response.log_id(), size + 1);
        EXPECT_TRUE(cntl.response_attachment().equals(bytes)) << size;
        EXPECT_GT(cntl.latency_us(), 0);

        // Controller, request and response of an asynchronous call must stay alive until its
        // closure has run; waiting on the latch before the end of the loop body ensures that.
        auto async_cntl = std::make_unique<Controller>();
        async_cntl->request_attachment().append(bytes);
        vorn_test::EchoRequest request;
        request.set_message("async");
        vorn_test::EchoResponse async_response;
        Latch latch(1);
        const std::thread::id caller = std::this_thread::get_id();
        std::thread::id completer;
        vorn_test::EchoService_Stub stub(&channel);
        stub.Echo(async_cntl.get(), &request, &async_response, NewCallback([&] {
                      // Written before the count-down and read after the wait, so the latch orders
                      // the two threads and no atomic is needed.
                      completer = std::this_thread::get_id();
                      latch.CountDown();
                  }));
        ASSERT_TRUE(latch.Wait());
        // The closure must not run on the thread that issued the call, even when the answer comes
        // quickly.
        EXPECT_NE(completer, caller);
        ASSERT_FALSE(async_cntl->Failed()) << async_cntl->ErrorText();
        EXPECT_EQ(async_response.message(), "async");
        EXPECT_TRUE(async_cntl->response_attachment().equals(bytes)) << size;
    }
}

// Attachment sizes of the requests of the ordering tests: every other one is large enough that
// its sender leaves most of the write to a pool thread.
size_t OrderedAttachmentSize(int sender, int index) {
    // Sender 2 sends 1048576 + 8198 + 4 = 1056778 bytes at index 4 and 16 + 2 + 3 = 21 at index 3.
    // The large sizes differ between senders and indexes, so the attachment of another request
    // does not pass for the right one.
    return index % 2 == 0 ? (size_t{1} << 20) + 4099 * sender + index : 16 + sender + index;
}

// A raw peer's connection handler: answers every echo request as it arrives and counts the
// requests that are not whole or come out of their sender's order ("<sender>:<index>").
class OrderChecker {
  public:
    // `next_` holds the index expected next from each sender. `total_` is the number of requests
    // after which Serve returns, so it must match what the test really sends.
    OrderChecker(int senders, int per_sender) : next_(senders, 0), total_(senders * per_sender) {}

    // The order can be judged only if all requests share one connection, since one Serve call
    // reads one socket and keeps its unparsed bytes in `received`.
    void Serve(int fd) {
        IOBuf received;
        std::string buf(1 << 20, '\0');
        baidu_std::Frame frame;
        for (int answered = 0; answered < total_;) {
            size_t frame_size = 0;
            const baidu_std::ParseStatus status =
                baidu_std::ParseFrame(&received, 64 << 20, &frame, &frame_size);
            // An incomplete frame is kept in `received` and the loop reads on without counting an
            // answer.
            if (status == baidu_std::ParseStatus::kNeedMore) {
                const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
                if (n <= 0) {
                    return;
                }
                received.append(buf.data(), static_cast<size_t>(n));
                continue;
            }
            // After a broken frame the start of the next one is unknown, so this counts one
            // misplaced request and gives up the connection.
            if (status != baidu_std::ParseStatus::kOk) {
                misplaced_.fetch_add(1);
                return;
            }
            vorn_test::EchoRequest request;
            const std::string payload = frame.payload.to_string();
            int sender = -1;
            int index = -1;
            // The order of these tests matters: the sender's range is checked before it indexes
            // `next_`. The expected index advances even on a mismatch, so after one gap the later
            // requests of that sender count as misplaced too: if 3 is skipped, 4 meets an expected
            // 3 and 5 an expected 4.
            if (!request.ParseFromString(payload) ||
                std::sscanf(request.message().c_str(), "%d:%d", &sender, &index) != 2 ||
                sender < 0 || sender >= static_cast<int>(next_.size()) ||
                index != next_[sender]++ ||
                !frame.attachment.equals(Pattern(OrderedAttachmentSize(sender, index)))) {
                misplaced_.fetch_add(1);
            }
            // A misplaced request is answered as well, so its caller ends normally and the fault
            // shows in the counter rather than as a time-out.
            WriteAll(fd, ResponseFrame(frame.meta.correlation_id(), request.message(), ""));
            ++answered;
        }
    }
    int misplaced() const { return misplaced_.load(); }

  private:
    std::vector<int> next_;  // the peer's thread only
    const int total_;
    // Atomic because the test's thread reads it while the peer's thread may still be serving.
    std::atomic<int> misplaced_{0};
};

TEST_F(RpcTest, LargeFramesLeaveWholeAndInOrderBesideSmallOnesOnOneConnection) {
    constexpr int kSenders = 4;
    constexpr int kPerSender = 24;
    // Declared before the peer, whose handler refers to it, so that it is destroyed after the
    // peer.
    OrderChecker checker(kSenders, kPerSender);
    RawPeer peer([&checker](int fd) { checker.Serve(fd); });
    Channel channel;
    const ChannelOptions options = Options();
    ASSERT_EQ(channel.Init(peer.address().c_str(), &options), 0);
    Latch latch(kSenders * kPerSender);
    std::atomic<int> failed{0};
    std::vector<std::thread> senders;
    for (int sender = 0; sender < kSenders; ++sender) {
        // `sender` is captured by value because the loop changes it while the threads run; the
        // captured references outlive the threads, which are joined below.
        senders.emplace_back([&, sender] {
            vorn_test::EchoService_Stub stub(&channel);
            for (int index = 0; index < kPerSender; ++index) {
                // Issued back to back: a sender's frames queue behind each other unanswered.
                auto* cntl = new Controller;
                cntl->request_attachment().append(Pattern(OrderedAttachmentSize(sender, index)));
                auto* request = new vorn_test::EchoRequest;
                request->set_message(std::to_string(sender) + ":" + std::to_string(index));
                auto* response = new vorn_test::EchoResponse;
                // The closure owns the three heap objects and frees them. Counting down comes
                // last: after the final count the test may return, and the captured latch and
                // counter with it.
                stub.Echo(cntl, request, response, NewCallback([&, cntl, request, response] {
                              if (cntl->Failed() || response->message() != request->message()) {
                                  failed.fetch_add(1);
                              }
                              delete cntl;
                              delete request;
                              delete response;
                              latch.CountDown();
                          }));
            }
        });
    }
    // Joining only proves that all calls were issued. Their answers are awaited by the latch.
    for (std::thread& t : senders) {
        t.join();
    }
    ASSERT_TRUE(latch.Wait());
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(checker.misplaced(), 0);
}

TEST_F(RpcTest, LargeSynchronousCallsFromEveryWorkSlotAtOnceEnd) {
    // Each pool item blocks its work slot until its large request is answered: the rest of each
    // write must go on without a free slot. A write that stalls shows as calls that time out;
    // the time-out leaves room for a machine so loaded that the 1 MiB requests, which the peer
    // reads one after another, take seconds.
    const int slots = WorkerConcurrency();
    // Two requests per slot: index 0 carries the large attachment, index 1 a small one behind it.
    constexpr int kPerSender = 2;
    OrderChecker checker(slots, kPerSender);
    RawPeer peer([&checker](int fd) { checker.Serve(fd); });
    Channel channel;
    // No retries: a request sent again would arrive as a repeated index and count as misplaced.
    const ChannelOptions options = Options(30000, 0);
    ASSERT_EQ(channel.Init(peer.address().c_str(), &options), 0);
    struct Sender {
        Channel* channel;
        int sender;
        int failed = 0;
        Latch* latch;
    };
    Latch latch(slots);
    // The vector is filled completely before anything is submitted. The work items hold pointers
    // to its elements, and growth would move them.
    std::vector<Sender> senders;
    for (int sender = 0; sender < slots; ++sender) {
        senders.push_back(Sender{&channel, sender, 0, &latch});
    }
    for (Sender& s : senders) {
        // The item is a plain function with one pointer argument, so the lambda captures nothing
        // and gets all it needs through Sender.
        WorkerPool::Instance().Submit(WorkItem{
            [](void* arg) {
                auto* s = static_cast<Sender*>(arg);
                vorn_test::EchoService_Stub stub(s->channel);
                for (int index = 0; index < kPerSender; ++index) {
                    Controller cntl;
                    cntl.request_attachment().append(
                        Pattern(OrderedAttachmentSize(s->sender, index)));
                    vorn_test::EchoRequest request;
                    request.set_message(std::to_string(s->sender) + ":" + std::to_string(index));
                    vorn_test::EchoResponse response;
                    // The null closure is what blocks the slot: this thread sleeps until the
                    // answer is there.
                    stub.Echo(&cntl, &request, &response, nullptr);
                    s->failed += cntl.Failed() ? 1 : 0;
                }
                // The last use of the Sender: once all slots have counted down, the test reads
                // `failed` without a lock.
                s->latch->CountDown();
            },
            &s});
    }
    // Since there are as many items as slots, all of them can be blocked at the same moment.
    ASSERT_TRUE(latch.Wait());
    for (const Sender& s : senders) {
        EXPECT_EQ(s.failed, 0) << "sender " << s.sender;
    }
    EXPECT_EQ(checker.misplaced(), 0);
}

TEST_F(RpcTest, TenThousandCallsInFlightOnOneChannelEachEndOnce) {
    Channel channel;
    const ChannelOptions options = Options(30000);
    ASSERT_EQ(channel.Init(address_.c_str(), &options), 0);
    constexpr int kCalls = 10000;
    // Everything a call needs until its closure runs. The objects sit behind unique_ptr because
    // the atomic counter cannot be moved.
    struct Call {
        Controller cntl;
        vorn_test::EchoRequest request;
        vorn_test::EchoResponse response;
        std::atomic<int> ended{0};
    };
    std::vector<std::unique_ptr<Call>> calls(kCalls);
    Latch latch(kCalls);
    vorn_test::EchoService_Stub stub(&channel);
    for (int i = 0; i < kCalls; ++i) {
        calls[i] = std::make_unique<Call>();
        Call* call = calls[i].get();
        call->request.set_message(std::to_string(i));
        // The attachment holds a different number than the message, i * 7 against i, so an answer
        // pairing the parts of two calls is noticed.
        call->cntl.request_attachment().append(std::to_string(i * 7));
        stub.Echo(&call->cntl, &call->request, &call->response, NewCallback([call, &latch] {
            // Counted before the latch, so every first ending is visible after the wait; a closure
            // that ran twice by then would leave a 2.
            call->ended.fetch_add(1);
            latch.CountDown();
        }));
    }
    // Twice the calls' own time-out of 30 seconds, so calls that time out are reported as failures
    // of their own and not as a missing latch.
    ASSERT_TRUE(latch.Wait(60s));
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(calls[i]->ended.load(), 1);
        ASSERT_FALSE(calls[i]->cntl.Failed()) << calls[i]->cntl.ErrorText();
        EXPECT_EQ(calls[i]->response.message(), std::to_string(i));
        EXPECT_TRUE(calls[i]->cntl.response_attachment().equals(std::to_string(i * 7)));
    }
}

TEST_F(RpcTest, TimeOutEndsTheCallAndIsNotRetried) {
    Channel channel;
    // The channel keeps its three retries, which is what gives the check for zero retries below
    // its meaning.
    const ChannelOptions options = Options(100);
    ASSERT_EQ(channel.Init(address_.c_str(), &options), 0);
    Controller cntl;
    vorn_test::EchoResponse response;
    // The service sleeps 600 ms while the channel allows 100 ms.
    EXPECT_EQ(Echo(&channel, "slow", &cntl, &response, 600), ERPCTIMEDOUT);
    EXPECT_GE(cntl.latency_us(), 100000);
    // The upper bound of 500 ms lies below the service's sleep, so the call was ended by its timer
    // and not by the late answer.
    EXPECT_LT(cntl.latency_us(), 500000);
    EXPECT_EQ(cntl.retried_count(), 0);
    EXPECT_NE(cntl.ErrorText().find("[E1008]"), std::string::npos);

    Controller at_once;
    // A time-out of zero ends the call at once, though the server would answer promptly.
    at_once.set_timeout_ms(0);
    EXPECT_EQ(Echo(&channel, "now", &at_once, &response), ERPCTIMEDOUT);

    // A controller's own time-out overrides the channel's; the late answer is dropped and the
    // connection keeps serving.
    Controller patient;
    // With the channel's 100 ms this call could not survive the service's 300 ms sleep.
    patient.set_timeout_ms(5000);
    EXPECT_EQ(Echo(&channel, "slow", &patient, &response, 300), 0) << patient.ErrorText();
    EXPECT_EQ(response.message(), "slow");
}

TEST_F(RpcTest, ErrorsFromTheServerReachTheCaller) {
    Channel channel;
    const ChannelOptions options = Options();
    ASSERT_EQ(channel.Init(address_.c_str(), &options), 0);
    vorn_test::EchoService_Stub stub(&channel);
    vorn_test::EchoRequest request;
    request.set_message("custom failure");
    // The service fails the call with this number. It is none of the library's own codes, so it
    // must travel unchanged, and the text gains it as a prefix.
    request.set_fail_code(12345);
    vorn_test::EchoResponse response;
    Controller cntl;
    stub.Echo(&cntl, &request, &response, nullptr);
    EXPECT_EQ(cntl.ErrorCode(), 12345);
    EXPECT_EQ(cntl.ErrorText(), "[E12345]custom failure");

    // A service that asks to close the connection: the call fails, the next one reconnects.
    request.clear_fail_code();
    request.set_close_connection(true);
    Controller closed;
    // Without retries the closed connection reaches the caller, instead of the request being sent
    // again to a service that would close again.
    closed.set_max_retry(0);
    stub.Echo(&closed, &request, &response, nullptr);
    EXPECT_TRUE(closed.Failed());
    Controller next;
    // The same channel is used on purpose: it has to open a new connection by itself.
    EXPECT_EQ(Echo(&channel, "again", &next, &response), 0) << next.ErrorText();
}

// Descriptors of services the server does not have, built in a pool of their own.
class ForeignMethods {
  public:
    // A pool refuses two definitions of one full name. The generated EchoService already exists in
    // the program's own pool, so this variant needs a separate one.
    ForeignMethods() {
        google::protobuf::FileDescriptorProto file;
        file.set_name("foreign.proto");
        file.set_package("vorn_test");
        // An empty message type, there only because a method needs an input and an output type.
        // The tests pass real echo messages to CallMethod instead.
        file.add_message_type()->set_name("M");
        auto add_service = [&](const char* name, const char* method) {
            auto* service = file.add_service();
            service->set_name(name);
            auto* m = service->add_method();
            m->set_name(method);
            // The leading dot marks a fully qualified name, so no lookup relative to the package
            // takes place.
            m->set_input_type(".vorn_test.M");
            m->set_output_type(".vorn_test.M");
        };
        // One service that is unknown altogether, and one with a known name but an unknown method:
        // the two cases that must yield different error numbers.
        add_service("NoSuchService", "Echo");
        add_service("EchoService", "NoSuchMethod");
        file_ = pool_.BuildFile(file);
        google::protobuf::FileDescriptorProto bare;
        // This file has no package, so its service is called plain "EchoService" and the request
        // carries the name without the "vorn_test." prefix.
        bare.set_name("bare.proto");
        bare.add_message_type()->set_name("B");
        auto* service = bare.add_service();
        service->set_name("EchoService");
        auto* m = service->add_method();
        m->set_name("Echo");
        m->set_input_type(".B");
        m->set_output_type(".B");
        bare_ = pool_.BuildFile(bare);
    }
    const google::protobuf::MethodDescriptor* Method(const char* service) const {
        // Each service was built with exactly one method, so index 0 is the one added for it. An
        // unknown service name would give a null pointer here.
        return file_->FindServiceByName(service)->method(0);
    }
    const google::protobuf::MethodDescriptor* BareEcho() const {
        return bare_->service(0)->method(0);
    }

  private:
    // The pool owns both file descriptors, and the method descriptors handed out point into them,
    // so this object must outlive the calls that use them.
    google::protobuf::DescriptorPool pool_;
    const google::protobuf::FileDescriptor* file_;
    const google::protobuf::FileDescriptor* bare_;
};

TEST_F(RpcTest, UnknownServiceAndMethodGetTheLibraryNumbers) {
    Channel channel;
    const ChannelOptions options = Options();
    ASSERT_EQ(channel.Init(address_.c_str(), &options), 0);
    ForeignMethods foreign;
    vorn_test::EchoRequest request;
    request.set_message("x");
    vorn_test::EchoResponse response;
    {
        Controller cntl;
        // CallMethod is used directly, because a generated stub can pass only the descriptors of
        // its own service.
        channel.CallMethod(foreign.Method("NoSuchService"), &cntl, &request, &response, nullptr);
        // The literal number is checked beside the name, since peers see only the number on the
        // wire.
        EXPECT_EQ(cntl.ErrorCode(), 1001);
        EXPECT_EQ(cntl.ErrorCode(), ENOSERVICE);
    }
    {
        Controller cntl;
        channel.CallMethod(foreign.Method("EchoService"), &cntl, &request, &response, nullptr);
        EXPECT_EQ(cntl.ErrorCode(), 1002);
        // Looks the number up in the error enumeration, which ties 1002 to its name.
        EXPECT_EQ(Errno_Name(static_cast<Errno>(cntl.ErrorCode())), "ENOMETHOD");
    }
    {
        // The bare service name finds the only service of that name.
        Controller cntl;
        channel.CallMethod(foreign.BareEcho(), &cntl, &request, &response, nullptr);
        EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ(response.message(), "x");
    }
}

TEST_F(RpcTest, ConnectToClosedPortFailsWithItsErrnoAfterRetries) {
    Channel channel;
    const ChannelOptions options = Options(5000, 2);
    const std::string closed = "127.0.0.1:" + std::to_string(test::UnusedPort());
    // Init succeeds although nobody listens there; the refusal appears only with the first call.
    ASSERT_EQ(channel.Init(closed.c_str(), &options), 0);
    Controller cntl;
    vorn_test::EchoResponse response;
    // The caller gets the error of the operating system, not a general code for a failed
    // connection.
    EXPECT_EQ(Echo(&channel, "x", &cntl, &response), ECONNREFUSED);
    // Two retries after the first attempt, the whole allowance given in the options.
    EXPECT_EQ(cntl.retried_count(), 2);
    // Well under the 5 second time-out, so the refusals ended the call and not the timer.
    EXPECT_LT(cntl.latency_us(), 2000000);
}

TEST_F(RpcTest, MaxRetryResendsOnlyConnectionFailures) {
    // A peer that accepts, reads the request and closes without answering.
    RawPeer peer([](int fd) {
        // Returning from the handler closes the connection, so reading one frame is enough to
        // leave the request unanswered.
        baidu_std::Frame frame;
        ReadFrame(fd, &frame);
    });
    for (int max_retry : {0, 2}) {
        Channel channel;
        const ChannelOptions options = Options(5000, max_retry);
        ASSERT_EQ(channel.Init(peer.address().c_str(), &options), 0);
        // The peer serves both rounds, so only the increase belongs to this one.
        const int before = peer.accepted();
        Controller cntl;
        vorn_test::EchoResponse response;
        EXPECT_EQ(Echo(&channel, "x", &cntl, &response), EFAILEDSOCKET) << cntl.ErrorText();
        EXPECT_EQ(cntl.retried_count(), max_retry);
        // Each attempt opens a connection: one with no retries, three with two.
        EXPECT_EQ(peer.accepted() - before, max_retry + 1);
    }
}

TEST_F(RpcTest, ServerRestartedOnTheSamePortServesTheNextCall) {
    Channel channel;
    const ChannelOptions options = Options();
    ASSERT_EQ(channel.Init(address_.c_str(), &options), 0);
    vorn_test::EchoResponse response;
    Controller first;
    ASSERT_EQ(Echo(&channel, "before", &first, &response), 0);
    // Read before the server stops, since the restart must use the same port for the channel's
    // address to stay valid.
    const int port = server_.listen_port();
    // Stop comes first and Join after it; the same Server object is started again below with its
    // service still registered.
    ASSERT_EQ(server_.Stop(), 0);
    ASSERT_EQ(server_.Join(), 0);
    Controller down;
    // Only some failure is required here, as the exact code may depend on when the channel notices
    // the stop.
    down.set_max_retry(0);
    EXPECT_NE(Echo(&channel, "down", &down, &response), 0);

    ASSERT_EQ(server_.Start(("127.0.0.1:" + std::to_string(port)).c_str()), 0);
    Controller after;
    EXPECT_EQ(Echo(&channel, "after", &after, &response), 0) << after.ErrorText();
    EXPECT_EQ(response.message(), "after");
}

TEST_F(RpcTest, BrokenConnectionIsRevivedInTheBackground) {
    // One second between reconnect attempts, set before the channel exists.
    ScopedFlag interval("health_check_interval", "1");
    RawPeer peer([](int) {});  // accepts and closes at once
    Channel channel;
    const ChannelOptions options = Options(1000, 0);
    ASSERT_EQ(channel.Init(peer.address().c_str(), &options), 0);
    Controller cntl;
    vorn_test::EchoResponse response;
    EXPECT_NE(Echo(&channel, "x", &cntl, &response), 0);
    // Taken after the call has failed, so its own connection is not counted as a revival.
    const int after_call = peer.accepted();
    // Room for two intervals of one second, with half a second to spare. No call is made
    // meanwhile, so any new connection comes from the background.
    std::this_thread::sleep_for(2500ms);
    EXPECT_GE(peer.accepted() - after_call, 2) << "no reconnects without calls";
}

TEST_F(RpcTest, ConnectionClosedWhileNoCallIsInFlightIsRevivedInTheBackground) {
    // After a synchronous caller read its answer itself (the first call's answer is read by
    // the loop while the connection is made), nothing awaits an answer on the connection: the
    // loop must still hear the peer close it.
    ScopedFlag interval("health_check_interval", "1");
    // Answers two requests and then returns, which closes the connection. The client sends the
    // second request only after the first answer, so ReadFrame's private buffer loses nothing
    // between the rounds.
    RawPeer peer([](int fd) {
        baidu_std::Frame frame;
        for (int i = 0; i < 2 && ReadFrame(fd, &frame); ++i) {
            WriteAll(fd, ResponseFrame(frame.meta.correlation_id(), "answer", ""));
        }
    });
    Channel channel;
    const ChannelOptions options = Options(5000, 0);
    ASSERT_EQ(channel.Init(peer.address().c_str(), &options), 0);
    vorn_test::EchoResponse response;
    // Both calls are needed: the second one is issued on a connection that is already up, and
    // after its answer the peer closes.
    for (const char* message : {"connect", "read by the caller"}) {
        Controller cntl;
        ASSERT_EQ(Echo(&channel, message, &cntl, &response), 0) << cntl.ErrorText();
    }
    // Waits up to 10 seconds (1000 times 10 ms) but stops as soon as a second connection appears.
    for (int i = 0; i < 1000 && peer.accepted() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(peer.accepted(), 2) << "the closed connection was not noticed";
}

TEST_F(RpcTest, ServerKilledInTheMiddleOfACall) {
    // The server runs in a child process, because killing it must not end the test itself.
    const int port = test::UnusedPort();
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe, through which it reports that it is ready.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string port_text = std::to_string(port);
    // The argument list must end with a null pointer. The casts are needed because posix_spawn
    // takes pointers to non-const characters.
    char* argv[] = {const_cast<char*>(VORN_RPC_ECHO_SERVER), const_cast<char*>(port_text.c_str()),
                    nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, VORN_RPC_ECHO_SERVER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its copy of the write end: while it is open, a child that dies early
    // would leave the read below blocked instead of at end of file.
    close(out[1]);
    char ready[6] = {};
    // Any five bytes of output count as the sign that the server is up.
    ASSERT_EQ(read(out[0], ready, 5), 5) << "echo server did not start";
    close(out[0]);

    Channel channel;
    // The time-out is 20 seconds and the method sleeps 10, so neither can end the call within the
    // 5 seconds allowed below.
    const ChannelOptions options = Options(20000, 0);
    ASSERT_EQ(channel.Init(("127.0.0.1:" + port_text).c_str(), &options), 0);
    vorn_test::EchoService_Stub stub(&channel);
    vorn_test::EchoRequest request;
    request.set_message("doomed");
    request.set_sleep_ms(10000);
    vorn_test::EchoResponse response;
    Controller cntl;
    Latch latch(1);
    stub.Echo(&cntl, &request, &response, NewCallback([&latch] { latch.CountDown(); }));
    // Gives the request time to reach the server, so that the kill hits a call in flight.
    std::this_thread::sleep_for(300ms);
    kill(pid, SIGKILL);
    int status = 0;
    // Collects the child, which would otherwise remain as a zombie, and makes sure that it is gone
    // before the wait begins.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(latch.Wait(5s)) << "the dead server was not noticed";
    // Both codes are accepted, since a dying peer may show up as the end of the stream or as a
    // reset.
    EXPECT_TRUE(cntl.ErrorCode() == EFAILEDSOCKET || cntl.ErrorCode() == ECONNRESET)
        << cntl.ErrorText();
    EXPECT_LT(cntl.latency_us(), 5000000);
}

TEST_F(RpcTest, ClientDropsOnlyTheConnectionThatSentABadFrame) {
    // Connected to the fixture's server, apart from the misbehaving peers; it shows whether a bad
    // frame harms other connections.
    Channel healthy;
    const ChannelOptions options = Options(5000, 0);
    ASSERT_EQ(healthy.Init(address_.c_str(), &options), 0);
    struct Case {
        const char* name;
        std::function<void(int fd, const baidu_std::Frame& request)> answer;
        bool succeeds;
    };
    const Case cases[] = {
        {"garbage", [](int fd, const baidu_std::Frame&) { WriteAll(fd, "garbage!garbage!"); },
         false},
        {"huge body_size",
         [](int fd, const baidu_std::Frame&) {
             // The length is given explicitly because the bytes contain zeros, where a plain
             // literal would end.
             WriteAll(fd, std::string("PRPC\xff\xff\xff\xff\0\0\0\0", 12));
             std::this_thread::sleep_for(1500ms);  // the client must not wait for the body
         },
         false},
        {"split frame",
         [](int fd, const baidu_std::Frame& request) {
             // The real correlation id makes this the valid answer; sent byte by byte, it has to
             // be assembled from very many small reads.
             const std::string frame =
                 ResponseFrame(request.meta.correlation_id(), "split", Pattern(3000));
             for (char byte : frame) {
                 WriteAll(fd, std::string(1, byte));
             }
             // Then two answers in one write: the second is for an unknown call and dropped.
             WriteAll(fd, ResponseFrame(987654321, "late", "") + ResponseFrame(987654322, "", ""));
             // Keeps the connection open for a moment, so the unknown answers are handled before
             // the handler returns and closes it.
             std::this_thread::sleep_for(200ms);
         },
         true},
    };
    for (const Case& c : cases) {
        RawPeer peer([&c](int fd) {
            baidu_std::Frame request;
            // Waiting for the whole request first means the bad bytes arrive while a call is
            // pending on this connection.
            if (ReadFrame(fd, &request)) {
                c.answer(fd, request);
            }
        });
        Channel channel;
        ASSERT_EQ(channel.Init(peer.address().c_str(), &options), 0);
        Controller cntl;
        vorn_test::EchoResponse response;
        const int rc = Echo(&channel, "x", &cntl, &response);
        if (c.succeeds) {
            EXPECT_EQ(rc, 0) << c.name << ": " << cntl.ErrorText();
            EXPECT_EQ(response.message(), "split");
            EXPECT_TRUE(cntl.response_attachment().equals(Pattern(3000)));
        } else {
            EXPECT_EQ(rc, EFAILEDSOCKET) << c.name << ": " << cntl.ErrorText();
            // Under a second, while the peer stays silent for 1.5 seconds and the time-out is 5:
            // the client must have dropped the connection on its own.
            EXPECT_LT(cntl.latency_us(), 1000000) << c.name;
        }
        // Called after every case, so the failing one is named if the healthy channel suffers.
        Controller other;
        EXPECT_EQ(Echo(&healthy, "fine", &other, &response), 0) << c.name;
    }
}

TEST_F(RpcTest, ServerDropsOnlyTheConnectionThatSentABadFrame) {
    Channel healthy;
    const ChannelOptions options = Options();
    ASSERT_EQ(healthy.Init(address_.c_str(), &options), 0);
    vorn_test::EchoResponse response;
    Controller warm;
    // Brings the healthy connection up before the bad ones appear, so the later calls test an
    // existing connection.
    ASSERT_EQ(Echo(&healthy, "warm", &warm, &response), 0);

    // Three kinds of bad input: another protocol, a body_size of 0x7fffffff, and a meta_size of 3
    // that exceeds the body_size of 2. The explicit length 12 keeps the zero bytes of the headers.
    for (const std::string& bad :
         {std::string("GET / HTTP/1.1\r\n\r\n"), std::string("PRPC\x7f\xff\xff\xff\0\0\0\0", 12),
          std::string("PRPC\0\0\0\x02\0\0\0\x03", 12) + "abc"}) {
        const int fd = ConnectTo(server_.listen_port());
        ASSERT_GE(fd, 0);
        WriteAll(fd, bad);
        // The server itself has to close within 3 seconds, as this side sends nothing more and
        // stays open.
        EXPECT_TRUE(WaitForClose(fd, 3s));
        close(fd);
        Controller cntl;
        EXPECT_EQ(Echo(&healthy, "still", &cntl, &response), 0) << cntl.ErrorText();
    }

    // A request written one byte at a time is answered.
    RpcMeta meta;
    meta.mutable_request()->set_service_name("vorn_test.EchoService");
    meta.mutable_request()->set_method_name("Echo");
    meta.set_correlation_id(42);
    vorn_test::EchoRequest request;
    request.set_message("bytewise");
    IOBuf attachment;
    attachment.append(Pattern(500));
    IOBuf frame;
    ASSERT_TRUE(baidu_std::PackFrame(&meta, &request, attachment, &frame));
    const int fd = ConnectTo(server_.listen_port());
    ASSERT_GE(fd, 0);
    // The range-for keeps the temporary string alive for the whole loop.
    for (char byte : frame.to_string()) {
        ASSERT_TRUE(WriteAll(fd, std::string(1, byte)));
    }
    baidu_std::Frame answer;
    // A single answer is expected on this socket, so nothing is lost with ReadFrame's local
    // buffer.
    ASSERT_TRUE(ReadFrame(fd, &answer));
    close(fd);
    EXPECT_EQ(answer.meta.correlation_id(), 42);
    EXPECT_EQ(answer.meta.response().error_code(), 0);
    vorn_test::EchoResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(answer.payload.to_string()));
    EXPECT_EQ(parsed.message(), "bytewise");
    EXPECT_TRUE(answer.attachment.equals(Pattern(500)));
}

TEST_F(RpcTest, MaxBodySizeLimitsWhatThePeerMaySend) {
    Channel channel;
    const ChannelOptions options = Options(5000, 0);
    ASSERT_EQ(channel.Init(address_.c_str(), &options), 0);
    // Set while the server is already running and the channel initialised, so the limit must be
    // read when frames arrive, not at start. Client and server share the process and therefore the
    // flag.
    ScopedFlag limit("max_body_size", "4096");
    Controller small;
    vorn_test::EchoResponse response;
    small.request_attachment().append(Pattern(1000));
    // About 1000 bytes stay under 4096 in both directions, since the attachment comes back in the
    // answer.
    EXPECT_EQ(Echo(&channel, "small", &small, &response), 0) << small.ErrorText();
    Controller big;
    big.request_attachment().append(Pattern(8000));
    // 8000 bytes exceed the limit. The caller sees a failed connection, not an error answer.
    EXPECT_EQ(Echo(&channel, "big", &big, &response), EFAILEDSOCKET);
}

TEST_F(RpcTest, DestroyingAChannelFailsItsCallsInFlight) {
    // A peer that takes the requests and never answers.
    Latch release(1);
    RawPeer peer([&release](int fd) {
        baidu_std::Frame frame;
        ReadFrame(fd, &frame);
        // Keeps the connection open without an answer. The 10 second limit lets the handler end
        // even if the test stops early.
        release.Wait(10s);
    });
    auto channel = std::make_unique<Channel>();
    // Without a time-out or an answer, the destruction of the channel is left as the cause that
    // ends the calls.
    const ChannelOptions options = Options(-1);
    ASSERT_EQ(channel->Init(peer.address().c_str(), &options), 0);
    constexpr int kCalls = 20;
    // Each call has its own latch, so one that never ends can be told from those that did.
    struct Call {
        Controller cntl;
        vorn_test::EchoResponse response;
        Latch done{1};
    };
    std::vector<std::unique_ptr<Call>> calls;
    vorn_test::EchoRequest request;
    request.set_message("never answered");
    vorn_test::EchoService_Stub stub(channel.get());
    for (int i = 0; i < kCalls; ++i) {
        calls.push_back(std::make_unique<Call>());
        Call* call = calls.back().get();
        stub.Echo(&call->cntl, &request, &call->response,
                  NewCallback([call] { call->done.CountDown(); }));
    }
    // Waits until the peer has accepted, so the channel is destroyed with a real connection and
    // not while it is still connecting.
    while (peer.accepted() == 0) {
        std::this_thread::sleep_for(1ms);
    }
    const auto start = std::chrono::steady_clock::now();
    // The stub still holds a pointer to the channel and must not be used from here on.
    channel.reset();
    // The destructor must not wait for the peer, which would hold out for 10 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    for (const auto& call : calls) {
        // Closures may still be running after the destructor has returned, so the call objects are
        // kept until each has signalled.
        ASSERT_TRUE(call->done.Wait(5s));
        EXPECT_EQ(call->cntl.ErrorCode(), ECLOSE) << call->cntl.ErrorText();
    }
    // Lets the peer's handler finish now instead of waiting out its limit.
    release.CountDown();
}

TEST_F(RpcTest, CancelEndsTheCallAtOnce) {
    Channel channel;
    const ChannelOptions options = Options();
    ASSERT_EQ(channel.Init(address_.c_str(), &options), 0);
    vorn_test::EchoService_Stub stub(&channel);
    vorn_test::EchoRequest request;
    request.set_message("cancel me");
    request.set_sleep_ms(300);
    vorn_test::EchoResponse response;
    Controller cntl;
    Latch latch(1);
    stub.Echo(&cntl, &request, &response, NewCallback([&latch] { latch.CountDown(); }));
    // Issued right after the call, so the cancel may arrive at any stage of sending. The outcome
    // has to be the same.
    cntl.StartCancel();
    // The closure must still run after a cancel; the controller and the latch live on this stack
    // and depend on it.
    ASSERT_TRUE(latch.Wait(1s));
    EXPECT_EQ(cntl.ErrorCode(), ECANCELED);
}

TEST_F(RpcTest, LoneSynchronousCallerReadingItsAnswerItselfStillEndsEveryWay) {
    // Once its connection is up, a synchronous caller reads its answer off the connection
    // itself. A time-out and a cancel from another thread must reach it while it sleeps there,
    // the answers of the other calls it reads must reach them, and a connection closed under it
    // must end its call.
    Channel channel;
    // No retries, so a connection closed under the caller is reported instead of being replaced.
    const ChannelOptions options = Options(10000, 0);
    ASSERT_EQ(channel.Init(address_.c_str(), &options), 0);
    vorn_test::EchoResponse response;
    Controller first;
    // This call sets the connection up; the ones after it find it ready.
    ASSERT_EQ(Echo(&channel, "connect", &first, &response), 0) << first.ErrorText();

    Controller timed;
    timed.set_timeout_ms(100);
    EXPECT_EQ(Echo(&channel, "slow", &timed, &response, 600), ERPCTIMEDOUT);
    EXPECT_GE(timed.latency_us(), 100000);
    // Below the service's 600 ms, so the caller was woken by its timer while the connection had
    // nothing to read.
    EXPECT_LT(timed.latency_us(), 500000);

    Controller cancelled;
    // Read before the thread starts. A later reading could already include the call and leave the
    // thread waiting for another.
    const int calls_before = echo_.calls.load();
    std::thread canceller([&] {
        // Cancel once the call has reached the server, so that it is surely in flight.
        for (int i = 0; i < 5000 && echo_.calls.load() == calls_before; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        // Called from another thread while the call sleeps. The controller outlives this thread,
        // which is joined below.
        cancelled.StartCancel();
    });
    EXPECT_EQ(Echo(&channel, "cancel me", &cancelled, &response, 3000), ECANCELED);
    canceller.join();
    // The service would answer only after 3 seconds, so a shorter latency proves that the cancel
    // ended the call.
    EXPECT_LT(cancelled.latency_us(), 2500000);

    // Asynchronous calls answered while synchronous ones come and go on the same connection.
    constexpr int kAsync = 32;
    struct Call {
        Controller cntl;
        vorn_test::EchoRequest request;
        vorn_test::EchoResponse response;
        std::atomic<int> ended{0};
    };
    std::vector<std::unique_ptr<Call>> calls(kAsync);
    Latch latch(kAsync);
    vorn_test::EchoService_Stub stub(&channel);
    for (int i = 0; i < kAsync; ++i) {
        calls[i] = std::make_unique<Call>();
        Call* call = calls[i].get();
        call->request.set_message("async " + std::to_string(i));
        // The delays cycle through 0, 20, 40 and 60 ms, so the answers come in an order other than
        // that of the calls and fall between the synchronous ones.
        call->request.set_sleep_ms(i % 4 * 20);
        stub.Echo(&call->cntl, &call->request, &call->response, NewCallback([call, &latch] {
            call->ended.fetch_add(1);
            latch.CountDown();
        }));
    }
    for (int i = 0; i < 20; ++i) {
        Controller cntl;
        const std::string message = "sync " + std::to_string(i);
        // Delays of 0, 5 and 10 ms: a synchronous caller often waits on the connection while
        // answers for the asynchronous calls arrive.
        ASSERT_EQ(Echo(&channel, message, &cntl, &response, i % 3 * 5), 0) << cntl.ErrorText();
        EXPECT_EQ(response.message(), message);
    }
    ASSERT_TRUE(latch.Wait(30s));
    for (int i = 0; i < kAsync; ++i) {
        // The closure must run once, whichever thread read the answer from the connection.
        EXPECT_EQ(calls[i]->ended.load(), 1);
        ASSERT_FALSE(calls[i]->cntl.Failed()) << calls[i]->cntl.ErrorText();
        EXPECT_EQ(calls[i]->response.message(), "async " + std::to_string(i));
    }

    // A peer that answers the first request and closes the connection on the second.
    RawPeer peer([](int fd) {
        baidu_std::Frame frame;
        if (ReadFrame(fd, &frame)) {
            WriteAll(fd, ResponseFrame(frame.meta.correlation_id(), "first", ""));
            // Waits for the second request before returning, so the close hits a caller already
            // waiting for its answer.
            ReadFrame(fd, &frame);
        }
    });
    Channel closing;
    ASSERT_EQ(closing.Init(peer.address().c_str(), &options), 0);
    Controller answered;
    ASSERT_EQ(Echo(&closing, "first", &answered, &response), 0) << answered.ErrorText();
    Controller dropped;
    EXPECT_EQ(Echo(&closing, "second", &dropped, &response), EFAILEDSOCKET) << dropped.ErrorText();
    // Half of the 10 second time-out: the close must end the call, not the timer.
    EXPECT_LT(dropped.latency_us(), 5000000);
}

// An echo whose "wait" requests wait in the method until the test opens the gate, and whose
// "nest" requests first make a synchronous call to `nested`.
class WaitingEcho : public test::EchoServiceImpl {
  public:
    // Each path has to run `done` exactly once: the failure path does so itself, the other leaves
    // it to the base class.
    void Echo(google::protobuf::RpcController* controller, const vorn_test::EchoRequest* request,
              vorn_test::EchoResponse* response, google::protobuf::Closure* done) override {
        if (request->message() == "wait") {
            // Signalled before blocking, so the test knows that the method is running and holds
            // its thread.
            entered->CountDown();
            gate->Wait();
        } else if (request->message() == "nest") {
            Controller cntl;
            vorn_test::EchoRequest nested_request;
            // "nested" matches neither branch, so the inner call is echoed directly and the
            // nesting ends after one level.
            nested_request.set_message("nested");
            vorn_test::EchoResponse nested_response;
            // A temporary stub is enough, as the null closure lets the call finish within this
            // statement.
            vorn_test::EchoService_Stub(nested).Echo(&cntl, &nested_request, &nested_response,
                                                     nullptr);
            if (cntl.Failed()) {
                controller->SetFailed("nested call: " + cntl.ErrorText());
                done->Run();
                return;
            }
        }
        test::EchoServiceImpl::Echo(controller, request, response, done);
    }

    // Must be set before the first "nest" request; the class does not own the channel.
    Channel* nested = nullptr;
    // Both latches are replaced in each round, which is allowed only while no "wait" request is in
    // the method.
    std::unique_ptr<Latch> entered;
    std::unique_ptr<Latch> gate;
};

TEST_F(RpcTest, MethodsThatWaitDoNotHoldUpTheOtherCallsOfTheirLoop) {
    // A method that waits outside the runtime, one that calls synchronously, and the calls
    // behind them on the same connection: each is read and answered while the other waits.
    // Lone calls come first in every round, so the waiting call is often the only request of
    // its round and runs in place of polling its loop.
    WaitingEcho waiting;
    // A server of its own, beside the fixture's, declared after the service it refers to and so
    // destroyed before it.
    Server server;
    ASSERT_EQ(server.AddService(&waiting, SERVER_DOESNT_OWN_SERVICE), 0);
    ASSERT_EQ(server.Start("127.0.0.1:0"), 0);
    const std::string address = "127.0.0.1:" + std::to_string(server.listen_port());
    Channel channel;
    Channel nested;
    const ChannelOptions options = Options();
    ASSERT_EQ(channel.Init(address.c_str(), &options), 0);
    // A second channel to the same server: the nested call comes back to the server that is still
    // busy with the outer one.
    ASSERT_EQ(nested.Init(address.c_str(), &options), 0);
    waiting.nested = &nested;
    vorn_test::EchoService_Stub stub(&channel);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        for (const char* message : {"lone", "lone", "nest", "lone"}) {
            Controller cntl;
            vorn_test::EchoResponse response;
            ASSERT_EQ(Echo(&channel, message, &cntl, &response), 0) << cntl.ErrorText();
        }
        // Fresh latches have to be in place before the "wait" request is sent, since the method
        // uses them as soon as it runs.
        waiting.entered = std::make_unique<Latch>(1);
        waiting.gate = std::make_unique<Latch>(1);
        Controller waiting_cntl;
        vorn_test::EchoRequest waiting_request;
        waiting_request.set_message("wait");
        vorn_test::EchoResponse waiting_response;
        Latch waiting_ended(1);
        stub.Echo(&waiting_cntl, &waiting_request, &waiting_response,
                  NewCallback([&waiting_ended] { waiting_ended.CountDown(); }));
        // From here on one method is known to be blocked, so the next call really runs behind it.
        ASSERT_TRUE(waiting.entered->Wait());
        Controller behind_cntl;
        vorn_test::EchoResponse behind_response;
        // Outer and nested call must both complete while the gate is shut. This is an EXPECT, so
        // that even after a failure the gate is opened and the waiting call can end before its
        // objects go out of scope.
        EXPECT_EQ(Echo(&channel, "nest", &behind_cntl, &behind_response), 0)
            << behind_cntl.ErrorText();
        waiting.gate->CountDown();
        // The waiting call's controller, messages and latch belong to this round, so the round may
        // not end before the closure has run.
        ASSERT_TRUE(waiting_ended.Wait());
        EXPECT_EQ(waiting_cntl.ErrorCode(), 0) << waiting_cntl.ErrorText();
    }
}

TEST_F(RpcTest, OvercrowdedConnectionRefusesNewCalls) {
    // A limit of 1 MiB; each request below brings 4 MiB, so a single one that stays queued is
    // enough to exceed it.
    ScopedFlag limit("socket_max_unwritten_bytes", std::to_string(1 << 20));
    Latch release(1);
    RawPeer peer([&release](int) { release.Wait(20s); });  // never reads
    struct Call {
        Controller cntl;
        vorn_test::EchoResponse response;
        Latch done{1};
    };
    // Declared before the channel, so on every way out the channel is destroyed first and the
    // calls it still holds stay valid until then.
    std::vector<std::unique_ptr<Call>> calls;
    auto channel = std::make_unique<Channel>();
    const ChannelOptions options = Options(10000, 0);
    ASSERT_EQ(channel->Init(peer.address().c_str(), &options), 0);
    vorn_test::EchoService_Stub stub(channel.get());
    vorn_test::EchoRequest request;
    request.set_message("flood");
    const std::string chunk = Pattern(4 << 20);
    int overcrowded = 0;
    // The system's socket buffers take an unknown amount first, hence a loop that ends with the
    // first refusal instead of a fixed count.
    for (int i = 0; i < 64 && overcrowded == 0; ++i) {
        calls.push_back(std::make_unique<Call>());
        Call* call = calls.back().get();
        call->cntl.request_attachment().append(chunk);
        stub.Echo(&call->cntl, &request, &call->response,
                  NewCallback([call] { call->done.CountDown(); }));
        // A refused call ends at once, an accepted one stays pending because the peer never reads.
        // At most 64 waits of 50 ms make 3.2 seconds, well before the 10 second time-out could end
        // an accepted call.
        if (call->done.Wait(50ms)) {
            overcrowded += call->cntl.ErrorCode() == EOVERCROWDED;
        }
    }
    EXPECT_EQ(overcrowded, 1);
    release.CountDown();
    channel.reset();  // ends the calls still queued
    // Every closure writes to its call object, so all must have run before the vector is
    // destroyed.
    for (const auto& call : calls) {
        EXPECT_TRUE(call->done.Wait(5s));
    }
}

TEST_F(RpcTest, AnswersAreNeverDroppedOnAnOvercrowdedConnection) {
    // A client that sends many large requests before it reads any answer: the server's answers
    // pile up unwritten far beyond the limit, and each still arrives.
    ScopedFlag limit("socket_max_unwritten_bytes", std::to_string(1 << 20));
    constexpr int kCalls = 8;
    // A raw socket, because a channel would read its answers as they come and never let them pile
    // up.
    const int fd = ConnectTo(server_.listen_port());
    ASSERT_GE(fd, 0);
    IOBuf attachment;
    attachment.append(Pattern(1 << 20));
    // Ids 1 to 8 tell the answers apart, as their contents are the same.
    for (int i = 1; i <= kCalls; ++i) {
        RpcMeta meta;
        meta.mutable_request()->set_service_name("vorn_test.EchoService");
        meta.mutable_request()->set_method_name("Echo");
        meta.set_correlation_id(i);
        vorn_test::EchoRequest request;
        request.set_message("pile");
        IOBuf frame;
        ASSERT_TRUE(baidu_std::PackFrame(&meta, &request, attachment, &frame));
        // These writes can finish only if the server goes on reading requests while its answers
        // are stuck.
        ASSERT_TRUE(WriteAll(fd, frame.to_string()));
    }
    std::this_thread::sleep_for(200ms);  // the answers queue up meanwhile
    const timeval limit_time{10, 0};
    // A missing answer then makes recv fail after 10 seconds instead of blocking the test for
    // good.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit_time, sizeof(limit_time));
    // Kept across all answers, unlike in ReadFrame: one recv may bring the end of one answer and
    // the beginning of the next.
    IOBuf received;
    char buf[65536];
    std::set<int64_t> answered;  // in the order the calls end, which is any order
    for (int i = 1; i <= kCalls; ++i) {
        baidu_std::Frame answer;
        size_t frame_size = 0;
        while (baidu_std::ParseFrame(&received, 64 << 20, &answer, &frame_size) !=
               baidu_std::ParseStatus::kOk) {
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            ASSERT_GT(n, 0) << "answer " << i << " never came";
            received.append(buf, static_cast<size_t>(n));
        }
        answered.insert(answer.meta.correlation_id());
        EXPECT_EQ(answer.meta.response().error_code(), 0);
        EXPECT_EQ(answer.attachment.size(), size_t{1} << 20);
    }
    // Eight different ids among eight answers mean that every request was answered and none twice.
    EXPECT_EQ(answered.size(), size_t{kCalls});
    close(fd);
}

TEST(RpcChannelInit, RefusesWhatItCannotServe) {
    // This test does not use the fixture, so it sets the log threshold itself.
    Logger::SetCoreSeverityLvl(severity_level::fatal);
    // An empty address, a missing or empty port, ports outside 1 to 65535, trailing characters
    // after the port, and a host under .invalid, a domain reserved never to resolve.
    for (const char* address : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:99999", "127.0.0.1:0",
                                "127.0.0.1:8x", "no-such-host.invalid:80"}) {
        // A new channel per address, since a channel that was once initialised refuses every
        // further Init.
        Channel channel;
        EXPECT_EQ(channel.Init(address, nullptr), -1) << address;
    }
    Channel channel;
    ChannelOptions options;
    // Each option is put right before the next one is broken, so every refusal has a single cause.
    // The same channel is used throughout: a failed Init must leave it fit for a later one.
    options.protocol = "http";
    EXPECT_EQ(channel.Init("127.0.0.1:80", &options), -1);
    options.protocol = PROTOCOL_BAIDU_STD;
    options.connection_type = "pooled";
    EXPECT_EQ(channel.Init("127.0.0.1:80", &options), -1);
    options.connection_type = CONNECTION_TYPE_SINGLE;
    // A named load balancer is refused; the empty name below means a single server and is
    // accepted.
    EXPECT_EQ(channel.Init("127.0.0.1:80", "rr", &options), -1);
    EXPECT_EQ(channel.Init("127.0.0.1:80", "", &options), 0);
    EXPECT_EQ(channel.Init("127.0.0.1:80", &options), -1) << "initialised twice";

    // A call on a channel that was never initialised ends on a worker thread.
    Channel idle;
    Controller cntl;
    vorn_test::EchoRequest request;
    request.set_message("x");
    vorn_test::EchoResponse response;
    Latch latch(1);
    std::thread::id completer;
    vorn_test::EchoService_Stub stub(&idle);
    stub.Echo(&cntl, &request, &response, NewCallback([&] {
        // Stored so that the check below can show the closure did not run inside the stub call,
        // even though the failure is known at once.
        completer = std::this_thread::get_id();
        latch.CountDown();
    }));
    ASSERT_TRUE(latch.Wait());
    EXPECT_NE(completer, std::this_thread::get_id());
    // The failure is reported through the controller, as a stub call has no return value.
    EXPECT_EQ(cntl.ErrorCode(), EINVAL);
    // A request without its required fields never leaves.
    Controller incomplete;
    vorn_test::EchoService_Stub initialised(&channel);
    // The default instance has no message set. The channel itself is initialised, so the error can
    // come only from the request.
    initialised.Echo(&incomplete, &vorn_test::EchoRequest::default_instance(), &response, nullptr);
    EXPECT_EQ(incomplete.ErrorCode(), EREQUEST);
}

}  // namespace
}  // namespace zumet::vorn::rpc
