// The per-core flow tables: established streams by their 13-byte key and listeners by address and
// port, a listener bound to address 0 included.
#include <arpa/inet.h>
#include <rte_hash.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tcpstack/core/zare_manager.h"
#include "tcpstack/eal_test_util.h"
#include "tcpstack/flow/flow_table.h"
#include "tcpstack/socket/stack_socket.h"
#include "tcpstack/tcp/tcp_stream.h"

namespace zumet::vorn::tcpstack {
namespace {

// Tests insertion, lookup, removal, walking and overflow on one core's two hash tables, one for
// streams and one for listeners. The FlowTable fixture makes both tables afresh for each test and
// hangs them on a zare_manager, which most of the calls take as their context. The tables hold
// pointers: the tests own the streams, the fixture owns the listeners and their sockets, and a
// lookup must return the very object that was inserted. Table entries use network byte order for
// addresses and ports.
uint32_t Addr(const char* text) {
    return inet_addr(text);
}

// A stream with only its four-tuple set (network order).
tcp_stream Stream(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport) {
    tcp_stream stream{};
    stream.saddr = saddr;
    stream.daddr = daddr;
    stream.sport = sport;
    stream.dport = dport;
    return stream;
}

// A core's two tables, as the core's context makes them; names carry the test's own number.
class FlowTable : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(eal_test::EnsureEal());
        // Static, so it keeps counting across the fixture objects, one of which is built per test.
        // A table name that is still in use is refused, as the last test shows.
        static int table_number = 0;
        ++table_number;
        flows_name_ = "tcp_flow_hash_" + std::to_string(table_number);
        const std::string listeners = "tcp_listener_" + std::to_string(table_number);
        // The stream table gets no compare function of its own, while the listener table gets one
        // that lets address 0 stand for any address.
        mctx_.tcp_flow_table =
            zazur_flow_hash_create(flows_name_.c_str(), 1024, ZAZUR_FLOW_KEY_LEN, nullptr);
        mctx_.listeners = zazur_flow_hash_create(listeners.c_str(), 1024, ZAZUR_LISTENER_KEY_LEN,
                                                 zazur_listerner_cmp);
        ASSERT_NE(mctx_.tcp_flow_table, nullptr);
        ASSERT_NE(mctx_.listeners, nullptr);
    }
    void TearDown() override {
        zazur_flow_hash_destroy(mctx_.tcp_flow_table);
        zazur_flow_hash_destroy(mctx_.listeners);
    }

    // Builds a listener with its socket but does not insert it; that is left to the caller. Both
    // objects live behind unique_ptr, so the returned pointer stays valid when the vectors grow.
    tcp_listener* Listener(const char* addr, uint16_t port) {
        sockets_.push_back(std::make_unique<stack_socket>());
        stack_socket* socket = sockets_.back().get();
        socket->id = static_cast<int32_t>(sockets_.size());
        socket->type = 3;
        socket->saddr.sin_family = AF_INET;
        // Insertion is handed only the listener, so the address and port it is filed under come
        // from this socket.
        socket->saddr.sin_addr.s_addr = Addr(addr);
        socket->saddr.sin_port = htons(port);
        listeners_.push_back(
            std::make_unique<tcp_listener>(tcp_listener{socket->id, socket, nullptr}));
        return listeners_.back().get();
    }

    // Kept as a member so that a test can try to create a second table under the same name.
    std::string flows_name_;
    zare_manager mctx_{};
    std::vector<std::unique_ptr<stack_socket>> sockets_;
    std::vector<std::unique_ptr<tcp_listener>> listeners_;
};

// The key of a received segment (remote = its source) finds the stream whose local side is the
// segment's destination.
TEST_F(FlowTable, StreamsAreFoundByTheSegmentsFourTuple) {
    tcp_stream a = Stream(Addr("198.18.0.1"), Addr("198.18.0.2"), htons(30721), htons(5201));
    tcp_stream b = Stream(Addr("198.18.0.1"), Addr("198.18.0.2"), htons(30722), htons(5201));
    const zazur_flow_key key = zazur_flow_key_of(&a);
    // Remote address, local address, remote port, local port and a zero byte: 4 + 4 + 2 + 2 + 1 =
    // 13. For a stream, the remote side is daddr and dport. Port 5201 is 0x1451, so its bytes are
    // 20 and 81.
    const uint8_t expected[13] = {198, 18,        0,           2,          198,          18, 0,
                                  1,   5201 >> 8, 5201 & 0xFF, 30721 >> 8, 30721 & 0xFF, 0};
    EXPECT_EQ(memcmp(&key, expected, ZAZUR_FLOW_KEY_LEN), 0);

    EXPECT_EQ(zazur_flow_insert(&mctx_, &a), 0);
    EXPECT_EQ(zazur_flow_insert(&mctx_, &b), 0);
    tcp_stream twin = a;  // the same four-tuple again: refused, `a` keeps it
    EXPECT_EQ(zazur_flow_insert(&mctx_, &twin), -EEXIST);
    // Written out by hand, not derived from the stream, to show that a key built from a segment's
    // source and destination meets the one built from the stream.
    zazur_flow_key segment{
        Addr("198.18.0.2"), Addr("198.18.0.1"), htons(5201), htons(30721), 0, {}};
    EXPECT_EQ(zazur_flow_lookup_establish(&mctx_, &segment), &a);
    segment.lport = htons(30722);
    EXPECT_EQ(zazur_flow_lookup_establish(&mctx_, &segment), &b);
    segment.lport = htons(30723);
    EXPECT_EQ(zazur_flow_lookup_establish(&mctx_, &segment), nullptr);
    segment = zazur_flow_key_of(&a);
    // One differing field is enough to miss, here the remote address.
    segment.raddr = Addr("198.18.0.3");
    EXPECT_EQ(zazur_flow_lookup_establish(&mctx_, &segment), nullptr);

    // Success is any value from 0 up, not just 0; removing the same stream again gives a negative
    // value.
    EXPECT_GE(zazur_flow_remove(&mctx_, &a), 0);
    EXPECT_LT(zazur_flow_remove(&mctx_, &a), 0);
    segment = zazur_flow_key_of(&a);
    EXPECT_EQ(zazur_flow_lookup_establish(&mctx_, &segment), nullptr);
    segment = zazur_flow_key_of(&b);
    EXPECT_EQ(zazur_flow_lookup_establish(&mctx_, &segment), &b);
}

TEST_F(FlowTable, ListenersByAddressAndPort) {
    tcp_listener* any = Listener("0.0.0.0", 5201);
    // Created here but inserted only further down, so that the first lookups meet port 5201 with
    // the address-0 listener alone.
    tcp_listener* bound = Listener("198.18.0.1", 5201);
    tcp_listener* other_port = Listener("198.18.0.1", 5202);
    EXPECT_EQ(zazur_flow_insert_listener(&mctx_, any), 0);
    EXPECT_EQ(zazur_flow_insert_listener(&mctx_, other_port), 0);

    // Only the listener on address 0 holds port 5201: any local address finds it.
    zazur_listener_key key{Addr("198.18.0.1"), htons(5201), {}};
    EXPECT_EQ(zazur_flow_lookup_listener(&mctx_, &key), any);
    key.addr = Addr("198.18.0.2");
    EXPECT_EQ(zazur_flow_lookup_listener(&mctx_, &key), any);
    key.addr = 0;
    EXPECT_EQ(zazur_flow_lookup_listener(&mctx_, &key), any);
    key = {Addr("198.18.0.1"), htons(5202), {}};
    EXPECT_EQ(zazur_flow_lookup_listener(&mctx_, &key), other_port);
    key.addr = Addr("198.18.0.2");
    EXPECT_EQ(zazur_flow_lookup_listener(&mctx_, &key), nullptr);  // bound elsewhere
    key = {Addr("198.18.0.1"), htons(5203), {}};
    EXPECT_EQ(zazur_flow_lookup_listener(&mctx_, &key), nullptr);

    // A listener bound to the address comes before the one on address 0.
    EXPECT_EQ(zazur_flow_insert_listener(&mctx_, bound), 0);
    key = {Addr("198.18.0.1"), htons(5201), {}};
    EXPECT_EQ(zazur_flow_lookup_listener(&mctx_, &key), bound);
    key.addr = Addr("198.18.0.2");
    EXPECT_EQ(zazur_flow_lookup_listener(&mctx_, &key), any);

    EXPECT_GE(zazur_flow_remove_listener(&mctx_, any), 0);
    EXPECT_EQ(zazur_flow_lookup_listener(&mctx_, &key), nullptr);
    key.addr = Addr("198.18.0.1");
    EXPECT_EQ(zazur_flow_lookup_listener(&mctx_, &key), bound);
    EXPECT_LT(zazur_flow_remove_listener(&mctx_, any), 0);
}

// The result follows memcmp, with 0 for equal. Address 0 on either side matches any address, but
// the ports must be equal. This equality is not transitive: x matches 0 and 0 matches y, yet x and
// y differ. Ports are only tested for equality, so plain 80 and 81 do without htons.
TEST(FlowTableKeys, ListenerCompare) {
    struct Case {
        zazur_listener_key a;
        zazur_listener_key b;
        bool differ;
    };
    const uint32_t x = inet_addr("10.0.0.1");
    const uint32_t y = inet_addr("10.0.0.2");
    const Case cases[] = {
        {{x, 80, {}}, {x, 80, {}}, false}, {{x, 80, {}}, {y, 80, {}}, true},
        {{0, 80, {}}, {y, 80, {}}, false}, {{x, 80, {}}, {0, 80, {}}, false},
        {{0, 80, {}}, {0, 80, {}}, false}, {{x, 80, {}}, {x, 81, {}}, true},
        {{0, 80, {}}, {x, 81, {}}, true},  {{0, 80, {}}, {0, 81, {}}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zazur_listerner_cmp(&c.a, &c.b, ZAZUR_LISTENER_KEY_LEN) != 0, c.differ)
            << c.a.addr << ":" << c.a.port << " " << c.b.addr << ":" << c.b.port;
    }
}

TEST_F(FlowTable, ForEachVisitsEveryEntry) {
    // Sized up front because the table stores the elements' addresses; growing the vector later
    // could move them.
    std::vector<tcp_stream> streams(100);
    for (uint16_t i = 0; i < streams.size(); ++i) {
        streams[i] = Stream(Addr("198.18.0.1"), Addr("198.18.0.2"), htons(30720 + i), htons(5201));
        ASSERT_EQ(zazur_flow_insert(&mctx_, &streams[i]), 0);
    }
    std::set<void*> seen;
    // Captures nothing, so it can be passed as a plain function pointer; the set travels through
    // arg instead.
    auto collect = [](void* value, void* arg) {
        static_cast<std::set<void*>*>(arg)->insert(value);
    };
    EXPECT_EQ(zazur_flow_for_each(mctx_.tcp_flow_table, collect, &seen), 0);
    // Equal sizes plus the membership check below show that no stream is missed and nothing
    // foreign turns up. A set would not reveal a value visited twice.
    EXPECT_EQ(seen.size(), streams.size());
    for (tcp_stream& stream : streams) {
        EXPECT_EQ(seen.count(&stream), 1u);
    }

    seen.clear();
    EXPECT_EQ(zazur_flow_insert_listener(&mctx_, Listener("0.0.0.0", 5201)), 0);
    EXPECT_EQ(zazur_flow_for_each_listener(&mctx_, collect, &seen), 0);
    EXPECT_EQ(seen.size(), 1u);
    // A null callback or a null table gives -1 without a visit, which is why the set still holds
    // one entry at the end.
    EXPECT_EQ(zazur_flow_for_each(mctx_.tcp_flow_table, nullptr, &seen), -1);
    EXPECT_EQ(zazur_flow_for_each(nullptr, collect, &seen), -1);
    EXPECT_EQ(zazur_flow_for_each_listener(nullptr, collect, &seen), -1);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(FlowTable, FullTableRefusesAndNamesAreUnique) {
    EXPECT_EQ(zazur_flow_hash_create(flows_name_.c_str(), 1024, ZAZUR_FLOW_KEY_LEN, nullptr),
              nullptr);
    // Twice the 1024 entries asked for. The source ports 0 to 2047 make the keys distinct, so no
    // insertion can fail as a duplicate.
    std::vector<tcp_stream> streams(2048);
    int added = 0;
    int last = 0;
    for (uint16_t i = 0; i < streams.size(); ++i) {
        streams[i] = Stream(Addr("198.18.0.1"), Addr("198.18.0.2"), htons(i), htons(5201));
        last = zazur_flow_insert(&mctx_, &streams[i]);
        added += last == 0 ? 1 : 0;
    }
    // The number is bounded, not exact, because a hash table with fixed-size buckets can refuse a
    // key before its last slot is taken.
    EXPECT_GT(added, 900);
    EXPECT_LE(added, 1024);
    EXPECT_EQ(last, -ENOSPC);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
