// The interface slots (Init, Clear, Get, SetMockPtr), the default implementations' forwarding
// into vorn_transport, and the header's text form.
#include <csignal>
#include <sstream>

#include <gtest/gtest.h>

#include "network/interface.h"
#include "network/interface_impl.h"
#include "network/messages/message.h"
#include "network_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::RecordingTransport;

// A double that reports its own destruction.
template <typename Base>
class Tracked : public Base {
  public:
    // The flag belongs to the test and must outlive the double, because the destructor writes
    // through this pointer.
    explicit Tracked(bool* destroyed) : destroyed_(destroyed) {}
    // Overrides the base's virtual destructor, so a delete through the interface pointer still
    // ends up here and sets the flag.
    ~Tracked() override { *destroyed_ = true; }

  private:
    bool* destroyed_;
};

// Inherits the constructor that takes the flag, so the typed tests can build all three doubles in
// the same way from a bool pointer.
class TrackedTransport : public Tracked<RecordingTransport> {
    using Tracked::Tracked;
};
class TrackedBuf : public Tracked<testing::InMemoryBuf> {
    using Tracked::Tracked;
};
// Implements the interface directly instead of going through Tracked, so it carries its own copy
// of the flag logic.
class TrackedLogger : public LoggerInterface {
  public:
    explicit TrackedLogger(bool* destroyed) : destroyed_(destroyed) {}
    ~TrackedLogger() override { *destroyed_ = true; }
    void EnableNetLog(bool on) override { enabled = on; }
    void SetNetLogLevels(int threshold) override { level = threshold; }
    void SetNetLogHandler(::NetLogHandler handler) override { this->handler = handler; }

    bool enabled = true;
    int level = -1;
    ::NetLogHandler handler = nullptr;

  private:
    bool* destroyed_;
};

// The same slot behaviour for each of the three slots.
struct TransportSlot {
    using Interface = TransportInterface;
    using Double = TrackedTransport;
    using Impl = TransportImpl;
};
struct BufSlot {
    using Interface = BufInterface;
    using Double = TrackedBuf;
    using Impl = BufImpl;
};
struct LoggerSlot {
    using Interface = LoggerInterface;
    using Double = TrackedLogger;
    using Impl = LoggerImpl;
};

// Slot is one of the trait structs above. The tests reach the interface, its double and its
// default implementation through these aliases, so a fourth slot needs a new struct and an entry
// in Slots.
template <typename Slot>
class InterfaceSlotTest : public ::testing::Test {
  protected:
    using Interface = typename Slot::Interface;
    using Double = typename Slot::Double;
    using Impl = typename Slot::Impl;
    // The slot is static and outlives the test. Clearing it here stops a default left behind by a
    // failed ASSERT from reaching the next test.
    void TearDown() override { Interface::Clear(); }
};
using Slots = ::testing::Types<TransportSlot, BufSlot, LoggerSlot>;
TYPED_TEST_SUITE(InterfaceSlotTest, Slots);

TYPED_TEST(InterfaceSlotTest, InitKeepsAnInstalledDoubleAndClearDeletesIt) {
    using Interface = typename TestFixture::Interface;
    bool destroyed = false;
    // Allocated on the heap because Clear deletes whatever the slot holds. After that call the
    // test may compare against this pointer but not dereference it.
    auto* fake = new typename TestFixture::Double(&destroyed);
    Interface::SetMockPtr(fake);
    // The slot is already filled, so Init must leave it alone. Replacing the pointer here would
    // make tests run against the real implementation.
    Interface::Init();
    EXPECT_EQ(Interface::Get(), fake);
    Interface::Clear();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(Interface::Get(), nullptr);
    Interface::Clear();  // an empty slot stays empty
    EXPECT_EQ(Interface::Get(), nullptr);
}

TYPED_TEST(InterfaceSlotTest, InitCreatesTheDefaultOnceAndSetMockPtrNullEmptiesWithoutDeleting) {
    using Interface = typename TestFixture::Interface;
    Interface::Init();
    Interface* first = Interface::Get();
    ASSERT_NE(first, nullptr);
    // The cast shows that Init made the default implementation, not merely some non-null object.
    EXPECT_NE(dynamic_cast<typename TestFixture::Impl*>(first), nullptr);
    Interface::Init();
    EXPECT_EQ(Interface::Get(), first);
    Interface::Clear();

    bool destroyed = false;
    // This double lives on the stack, so it must be out of the slot before the scope ends.
    // Otherwise the Clear in TearDown would delete an object that was not created with new.
    typename TestFixture::Double kept(&destroyed);
    Interface::SetMockPtr(&kept);
    Interface::SetMockPtr(nullptr);
    EXPECT_EQ(Interface::Get(), nullptr);
    EXPECT_FALSE(destroyed);
}

// One call through each default implementation reaches the transport library.
TEST(InterfaceImplTest, EachSlotForwardsToTheTransport) {
    TransportInterface::Init();
    // The sevens are markers: the failed call must leave the struct as it was, which the check of
    // max_send_sge confirms.
    TransInfo info{7, 7, 7};
    EXPECT_EQ(TransportInterface::Get()->GetTransInfo(&info), QX_E_NOT_INIT);  // no QxInit
    EXPECT_EQ(info.max_send_sge, 7);
    // The server and connection entries, without a context.
    EntityAddrT addr{};
    ConnOptions conn_options{QX_CONN_SHARED, QX_TRANSPORT_POSIX_TCP};
    TransportInterface* transport = TransportInterface::Get();
    EXPECT_EQ(transport->StartServer(&addr, 1, nullptr, nullptr), QX_E_NOT_INIT);
    // OpenConnection answers 0 here, not a negative code as StartServer, CloseConnection and
    // ResetConnection do, so a caller cannot detect this failure by testing for a negative result.
    EXPECT_EQ(transport->OpenConnection(&addr, &conn_options, nullptr, nullptr), 0);
    EXPECT_EQ(transport->CloseConnection(1), QX_E_NOT_INIT);
    EXPECT_EQ(transport->ResetConnection(1), QX_E_NOT_INIT);
    EXPECT_EQ(transport->PollCompletion(0, QX_SERVICE_CLIENT, QX_CHANNEL_PRIORITY_NORMAL, 8), 0);
    TransportInterface::Clear();

    BufInterface::Init();
    // The id table has to exist before AllocDomainId can succeed. The same call gives -1 once the
    // table is torn down below.
    ASSERT_EQ(qx_buf_domain_init(), 0);
    const int id = BufInterface::Get()->AllocDomainId();
    EXPECT_GE(id, 0);
    EXPECT_EQ(BufInterface::Get()->MaxBufSize(), 0u);  // no pool registered
    BufInterface::Get()->FreeDomainId(id);
    qx_buf_domain_uninit();
    EXPECT_EQ(BufInterface::Get()->AllocDomainId(), -1);  // no id table any more
    BufInterface::Clear();

    LoggerInterface::Init();
    // The level is state of the library, not of the slot, so it is saved here and put back before
    // Clear. Reading it through the library's own getter proves that the setter was forwarded.
    const int level = GetNetLogLevels();
    LoggerInterface::Get()->SetNetLogLevels(QX_LOG_ERROR);
    EXPECT_EQ(GetNetLogLevels(), QX_LOG_ERROR);
    LoggerInterface::Get()->SetNetLogLevels(level);
    LoggerInterface::Clear();
}

// Calls through a slot reach the installed double.
TEST(InterfaceImplTest, CallsReachTheInstalledDouble) {
    RecordingTransport transport;
    // Declared after the transport and therefore destroyed before it, so the guard does not
    // outlive the object it points to.
    testing::SlotGuard<TransportInterface> guard(&transport);
    EXPECT_EQ(TransportInterface::Get()->PollCompletion(3, 1, 0, 64), QX_E_NOT_SUPPORTED);
    TransInfo info{};
    EXPECT_EQ(TransportInterface::Get()->GetTransInfo(&info), 0);
    EXPECT_EQ(info.raw_len, QX_DEFAULT_RAW_LEN);
    // Two calls were made but one is recorded: this double logs PollCompletion and answers
    // GetTransInfo without an entry.
    ASSERT_EQ(transport.calls.size(), 1u);
    EXPECT_EQ(transport.calls[0], "PollCompletion");
}

TEST(MessageTest, PrintsEveryFieldAsANumber) {
    Message msg{};
    msg.magic = kMessageMagic;
    // With all bits set, the text must read 4294967295; a signed conversion would print -1.
    msg.head_crc = 0xFFFFFFFF;
    msg.data_crc = 7;
    msg.version = 2;
    msg.ret = 3;
    msg.type = 5;
    msg.SetPriority(255);
    // Streamed as a raw byte, 9 would come out as a tab character, so this value shows that the
    // byte fields are converted to numbers first.
    msg.SetLocalSubQueue(9);
    msg.header_len = 124;
    msg.data_len = 4096;
    // The value needs more than 32 bits. Cut to 32 bits it would print as 0 instead of
    // 1099511627776.
    msg.seq = 1ull << 40;
    std::ostringstream text;
    text << msg;
    EXPECT_EQ(text.str(),
              " HEAD: {magic: 46494, seq: 1099511627776, version: 2, ret: 3, type: 5, priority: "
              "255, role: 0, subqueue: 9, header len: 124, data len: 4096, head_crc: 4294967295, "
              "data_crc: 7}");
}

TEST(MessageDeathTest, SettersRefuseValuesOutsideOneByte) {
    // The threadsafe style starts the test binary afresh for the child process instead of
    // continuing from a plain fork, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Message msg{};
    // Always fatal: SIGKILL whatever the assertion mode.
    EXPECT_EXIT(msg.SetLocalSubQueue(-1), ::testing::KilledBySignal(SIGKILL), "");
    // The first value past the upper end. Stored unchecked in one byte, 256 would become 0 and -1
    // would become 255, both of which look like valid settings.
    EXPECT_EXIT(msg.SetPriority(256), ::testing::KilledBySignal(SIGKILL), "");
}

}  // namespace
}  // namespace zumet::vorn::network
