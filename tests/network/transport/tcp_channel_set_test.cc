// TCP channel sets (adding, removing, the selection modes), the TCP load-balance record and the TCP
// channel state step, over plain endpoint and channel records.
#include "network/transport/tcp/tcp_channel_set.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/channel.h"
#include "network/transport/clock_source.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/load_balancer.h"
#include "network/transport/tcp/tcp_lb_record.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::LogCapture;

// An endpoint with both channel tables and a pool of channels.
class Sets : public ::testing::Test {
  protected:
    // The endpoint reaches both tables through priv_, and the transport type decides whether a
    // main table may be used at all. The tests can therefore break one link, such as
    // priv_.secondary or lb_priv, without losing main_ and secondary_, which TearDown frees.
    void SetUp() override {
        main_ = qx_tcp_ch_table_alloc();
        secondary_ = qx_tcp_ch_table_alloc();
        priv_.main = main_;
        priv_.secondary = secondary_;
        ep_.transport_type = QX_TRANSPORT_TYPE_POSIX_TCP;
        ep_.lb_priv = &priv_;
    }
    void TearDown() override {
        qx_tcp_ch_table_free(main_);
        qx_tcp_ch_table_free(secondary_);
    }

    qx_channel_t* Channel(size_t i) { return &channels_[i]; }
    // The key is braced in the order main, local worker, remote worker, device, which differs from
    // the argument order here. A main value of 0 sends the channel to the secondary table; Remove
    // below has no such argument and works on the main table.
    int Add(size_t i, uint8_t dev, uint16_t local = 0, uint16_t remote = 0, uint8_t main = 1) {
        return qx_tcp_ch_set_add(&ep_, Channel(i), {main, local, remote, dev});
    }
    void Remove(size_t i, uint8_t dev, uint16_t local = 0, uint16_t remote = 0) {
        qx_tcp_ch_set_remove(&ep_, Channel(i), {1, local, remote, dev});
    }
    // Looks the set up afresh on each call and gives null while no channel was ever added for the
    // pair, so a test can also use it to show that a refused add created nothing.
    qx_tcp_ch_set_t* Set(uint16_t local = 0, uint16_t remote = 0) {
        return qx_tcp_ch_set_of(main_, local, remote);
    }
    // The indexes of the channels the next `n` sends take (-1: none).
    std::vector<int> Picks(int n, uint16_t local = 0, uint16_t remote = 0) {
        std::vector<int> picks;
        for (int i = 0; i < n; ++i) {
            // Selecting advances the set's cursors, so a call to Picks changes what the next call
            // returns. The pointer difference turns the chosen channel back into its index in the
            // pool.
            qx_channel_t* channel = qx_tcp_select_channel(Set(local, remote));
            picks.push_back(channel != nullptr ? static_cast<int>(channel - channels_.data()) : -1);
        }
        return picks;
    }

    qx_ep_t ep_{};
    qx_lb_ep_priv_t priv_{};
    qx_tcp_ch_table_t* main_ = nullptr;
    qx_tcp_ch_table_t* secondary_ = nullptr;
    // The sets hold pointers into this array, so it must not move while they exist. It must also
    // have more than QX_TCP_SET_SLOTS entries, because the refusal test uses the channel at that
    // index as one too many.
    std::array<qx_channel_t, 200> channels_{};
};

TEST_F(Sets, AddingFollowsTheDevicesAndRemovingKeepsOrderAndAUsableMode) {
    // The rows run in order on one set, and each starts from the members and cursors the row
    // before left behind, the four sends included. A row inserted or moved changes the expected
    // picks of those after it.
    struct Step {
        const char* what;
        bool add;
        size_t channel;
        uint8_t dev;
        uint32_t mode;
        uint16_t dev_count;
        std::vector<int> picks;  // the next four sends
    };
    // In the third row device 0's cursor is even after four sends. The device cursor steps first,
    // to the second live device, giving channel 2. Device 0 follows with its cursor now odd,
    // giving channel 1, then channel 2 again, then channel 0.
    const Step steps[] = {
        {"first channel: a new set", true, 0, 0, QX_TCP_SEL_SINGLE, 1, {0, 0, 0, 0}},
        {"second channel of device 0", true, 1, 0, QX_TCP_SEL_CH_RR, 1, {1, 0, 1, 0}},
        {"a second device", true, 2, 3, QX_TCP_SEL_DEV_CH_RR, 2, {2, 1, 2, 0}},
        {"device 3 loses its last channel", false, 2, 3, QX_TCP_SEL_CH_RR, 1, {1, 0, 1, 0}},
        {"device 3 again", true, 3, 3, QX_TCP_SEL_DEV_CH_RR, 2, {3, 1, 3, 0}},
        {"device 0 keeps one: the mode stays", false, 0, 0, QX_TCP_SEL_DEV_CH_RR, 2, {3, 1, 3, 1}},
        {"device 0 loses its last: device 3 still chosen",
         false,
         1,
         0,
         QX_TCP_SEL_SINGLE,
         1,
         {3, 3, 3, 3}},
        {"the only device loses its last", false, 3, 3, QX_TCP_SEL_NONE, 0, {-1, -1, -1, -1}},
        {"a channel added again", true, 4, 1, QX_TCP_SEL_CH_RR, 1, {4, 4, 4, 4}},
    };
    for (const Step& step : steps) {
        if (step.add) {
            ASSERT_EQ(Add(step.channel, step.dev), 0) << step.what;
        } else {
            Remove(step.channel, step.dev);
        }
        // Holds after the row that empties the set too: the set stays allocated with mode none.
        // That is why the last row, adding one channel to an existing set, ends in channel round
        // robin and not in the single mode of a new set.
        ASSERT_NE(Set(), nullptr) << step.what;
        EXPECT_EQ(Set()->mode, step.mode) << step.what;
        EXPECT_EQ(Set()->dev_count, step.dev_count) << step.what;
        EXPECT_EQ(Picks(4), step.picks) << step.what;
    }
}

TEST_F(Sets, RemovalMovesTheLaterChannelsForward) {
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(Add(i, 2), 0);
    }
    // Slots 0 to 3 hold channels 0, 1, 2, 3. Taking out channel 1 shifts the later two down to 0,
    // 2, 3 and clears the last slot, so the used slots stay contiguous and slot numbers below the
    // count are usable.
    Remove(1, 2);
    Remove(7, 2);  // not in the set: nothing
    // Channel 0 is in the set, but under device 2. Removal looks only under the device it is
    // given, so a wrong device leaves the channel where it is.
    Remove(0, 5);  // a device without channels: nothing
    const qx_tcp_ch_set_t* set = Set();
    EXPECT_EQ(set->ch_count[2], 3);
    EXPECT_EQ(set->channels[2][0], Channel(0));
    EXPECT_EQ(set->channels[2][1], Channel(2));
    EXPECT_EQ(set->channels[2][2], Channel(3));
    EXPECT_EQ(set->channels[2][3], nullptr);
}

TEST_F(Sets, ModesChooseByTheirRuleWithCursorsAdvancedBeforeUse) {
    // Mode 3, one device of three channels: 1, 2, 0, 1, ...
    for (size_t i = 0; i < 3; ++i) {
        // The second add already switches the set from single to channel round robin. The cursor
        // starts at 0 and steps before use, which is why the first send takes slot 1 and slot 0
        // comes third.
        ASSERT_EQ(Add(i, 0), 0);
    }
    EXPECT_EQ(Picks(5), (std::vector<int>{1, 2, 0, 1, 2}));
    // Mode 4 over devices 0 (channels 0-2) and 1 (channels 3, 4).
    ASSERT_EQ(Add(3, 1), 0);
    ASSERT_EQ(Add(4, 1), 0);
    qx_tcp_ch_set_t* set = Set();
    // The five sends above left device 0's cursor at 5, so the cursors are set back to get a known
    // start. Device cursor 1 then gives device 1, whose channel cursor 1 gives channel 4; device
    // cursor 2 wraps to device 0, slot 1, channel 1.
    set->dev_cursor = 0;
    set->ch_cursor[0] = 0;
    set->ch_cursor[1] = 0;
    EXPECT_EQ(Picks(6), (std::vector<int>{4, 1, 3, 2, 4, 0}));
    // Mode 2: devices round robin, slot 0 of each.
    set->mode = QX_TCP_SEL_DEV_RR;
    set->dev_cursor = 0;
    EXPECT_EQ(Picks(4), (std::vector<int>{3, 0, 3, 0}));
    // Mode 5: the lowest device with channels, its channels round robin.
    set->mode = QX_TCP_SEL_FIRST_LIVE;
    set->ch_cursor[0] = 0;
    EXPECT_EQ(Picks(4), (std::vector<int>{1, 2, 0, 1}));
    // Cursors wrap at 16 bits.
    set->mode = QX_TCP_SEL_CH_RR;
    // Adding one to 0xFFFF gives 0 in 16 bits, and so slot 0. A wider cursor would reach 65536,
    // which is 1 mod 3, and choose channel 1 instead, so the expected value tells the two apart.
    set->ch_cursor[0] = 0xFFFF;
    EXPECT_EQ(Picks(1), (std::vector<int>{0}));  // 0 mod 3
    // No set, mode 0, an unknown mode: none.
    EXPECT_EQ(qx_tcp_select_channel(nullptr), nullptr);
    set->mode = 9;
    EXPECT_EQ(Picks(1), (std::vector<int>{-1}));
}

TEST_F(Sets, FirstLiveFindsADeviceAboveTheDeviceCount) {
    // The set counts one device, yet its number is 9. A search that stopped at the device count
    // would look at device 0 alone and find nothing, so the scan has to go over device numbers.
    ASSERT_EQ(Add(0, 9), 0);
    Set()->mode = QX_TCP_SEL_FIRST_LIVE;
    EXPECT_EQ(Picks(2), (std::vector<int>{0, 0}));
}

TEST_F(Sets, RefusalsLeaveTheChannelOutOfEverySet) {
    // Fills device 4 of the pair 2, 5 with channels 0 to 127. The limit is per device and not per
    // set: the next channel is refused there but accepted under device 5, and the full device's
    // count is unchanged.
    for (size_t i = 0; i < QX_TCP_SET_SLOTS; ++i) {
        ASSERT_EQ(Add(i, 4, 2, 5), 0);
    }
    EXPECT_EQ(Add(QX_TCP_SET_SLOTS, 4, 2, 5), QX_TCP_SET_FULL) << "the 129th channel of a device";
    EXPECT_EQ(Add(QX_TCP_SET_SLOTS, 5, 2, 5), 0) << "another device still has room";
    EXPECT_EQ(Set(2, 5)->ch_count[4], QX_TCP_SET_SLOTS);

    // Each call puts one index just past its range: worker indexes run from 0 to 31 and device
    // numbers from 0 to 15.
    EXPECT_EQ(Add(0, 0, 32, 0), QX_TCP_SET_BAD_INDEX);
    EXPECT_EQ(Add(0, 0, 0, 32), QX_TCP_SET_BAD_INDEX);
    EXPECT_EQ(Add(0, 16, 0, 0), QX_TCP_SET_BAD_INDEX);
    // The three table failures are told apart: a missing table for the requested kind, and no
    // private record at all. Only the link in priv_ is cleared, so TearDown still frees the
    // secondary table.
    priv_.secondary = nullptr;
    EXPECT_EQ(Add(0, 0, 0, 0, 0), QX_TCP_SET_NO_TABLE);
    ep_.lb_priv = nullptr;
    EXPECT_EQ(Add(0, 0), QX_TCP_SET_NO_TABLES);
    ep_.lb_priv = &priv_;
    ep_.transport_type = QX_TRANSPORT_TYPE_RC;  // an RDMA endpoint has no main TCP table
    EXPECT_EQ(Add(0, 0), QX_TCP_SET_NO_TABLE);
    // Several refused adds were aimed at the pair 0, 0, and none of them left an empty set behind.
    // The lookup applies the same upper bound of 31 to its indexes as the add does.
    EXPECT_EQ(Set(), nullptr);
    EXPECT_EQ(qx_tcp_ch_set_of(main_, 32, 0), nullptr);
}

TEST_F(Sets, SecondaryChannelsGoToTheSecondaryTable) {
    ASSERT_EQ(Add(0, 0, 1, 2, 0), 0);
    EXPECT_EQ(Set(1, 2), nullptr);
    ASSERT_NE(qx_tcp_ch_set_of(secondary_, 1, 2), nullptr);
    EXPECT_EQ(qx_tcp_select_channel(qx_tcp_ch_set_of(secondary_, 1, 2)), Channel(0));
}

// ---- The load-balance record ----

// The record as the tables lay it out, byte by byte.
std::vector<uint8_t> GoldenRecord(uint8_t type, const std::vector<std::array<uint8_t, 4>>& ips,
                                  const std::vector<std::array<uint16_t, 3>>& workers) {
    // The size is 4 bytes of header, 16 device slots of 16 bytes (offsets 4 to 259) and 32 worker
    // entries of 6 bytes from offset 260: 4 + 256 + 192 = 452. Unused slots and the second byte
    // stay zero.
    std::vector<uint8_t> record(452, 0);
    record[0] = type;
    record[2] = 452 & 0xFF;  // little-endian 452 = C4 01
    record[3] = 452 >> 8;
    for (size_t d = 0; d < ips.size(); ++d) {
        std::memcpy(&record[4 + 16 * d], ips[d].data(), 4);
    }
    for (size_t w = 0; w < workers.size(); ++w) {
        for (size_t f = 0; f < 3; ++f) {
            // Each entry is three little-endian 16-bit fields: port, worker id, service mask.
            // Worker 1 with port 65409, which is 0xFF81, starts at offset 266 with the bytes 81
            // FF.
            record[260 + 6 * w + 2 * f] = static_cast<uint8_t>(workers[w][f] & 0xFF);
            record[260 + 6 * w + 2 * f + 1] = static_cast<uint8_t>(workers[w][f] >> 8);
        }
    }
    return record;
}

uint16_t PortOfWorker(const qx_worker_t* worker) {
    return static_cast<uint16_t>(65408 + worker->id);
}

// A context with `devs` devices and `workers` workers, as QxInit lays them out.
struct RecordContext {
    // The context borrows the storage of the two vectors, so they are sized before the body takes
    // their addresses and must not be resized later. A copy of this object would still point into
    // the original's vectors.
    RecordContext(uint32_t devs, uint32_t workers) : devices(devs), slots(workers) {
        ctx.devs = devices.data();
        ctx.workers = slots.data();
        ctx.dev_num = static_cast<uint8_t>(devs);
        ctx.worker_num = static_cast<uint8_t>(workers);
        for (uint32_t d = 0; d < devs; ++d) {
            devices[d].addr[0] = 10;
            devices[d].addr[3] = static_cast<uint8_t>(d + 1);
        }
        for (uint32_t w = 0; w < workers; ++w) {
            slots[w].id = static_cast<uint16_t>(w);
            slots[w].service_type = w % 2 == 0 ? QX_SERVICE_SERVER : QX_SERVICE_CLIENT;
        }
    }
    qx_ctx_t ctx{};
    std::vector<qx_dev_t> devices;
    std::vector<qx_worker_t> slots;
};

TEST(TcpLbRecord, BuildWritesTheGoldenBytesOnTheServerSideOnly) {
    struct Case {
        uint32_t devs;
        uint32_t workers;
    };
    // The small case leaves most slots at zero; the large one fills the 16 device slots and 32
    // worker entries exactly, so an off-by-one in either limit shows in the bytes.
    for (const Case& c : {Case{1, 2}, Case{16, 32}}) {
        RecordContext made(c.devs, c.workers);
        std::vector<std::array<uint8_t, 4>> ips;
        for (uint32_t d = 0; d < c.devs; ++d) {
            ips.push_back({10, 0, 0, static_cast<uint8_t>(d + 1)});
        }
        std::vector<std::array<uint16_t, 3>> workers;
        for (uint32_t w = 0; w < c.workers; ++w) {
            workers.push_back({static_cast<uint16_t>(65408 + w), static_cast<uint16_t>(w),
                               static_cast<uint16_t>(w % 2 == 0 ? 2 : 1)});
        }
        qx_listener_t listener{};
        qx_ep_t server{};
        // A listener is what makes an endpoint the server side here. The client below differs only
        // in having none, and gets 0 bytes instead of 452.
        server.listener = &listener;
        std::vector<uint8_t> out(452, 0);
        EXPECT_EQ(qx_tcp_build_lb_record(&made.ctx, 0, out.data(), &server, 3, &PortOfWorker), 452);
        EXPECT_EQ(out, GoldenRecord(3, ips, workers)) << c.devs << " devices";
        if (c.devs == 16) {
            EXPECT_NE(out[4 + 16 * 15], 0) << "the 16th slot is used";
            EXPECT_NE(out[260 + 6 * 31], 0) << "the 32nd entry is used";
        }

        std::vector<uint8_t> untouched(452, 0);
        qx_ep_t client{};
        EXPECT_EQ(qx_tcp_build_lb_record(&made.ctx, 0, untouched.data(), &client, 3, &PortOfWorker),
                  0);
        EXPECT_EQ(qx_tcp_build_lb_record(&made.ctx, 1, untouched.data(), &server, 3, &PortOfWorker),
                  0);
        EXPECT_EQ(untouched, std::vector<uint8_t>(452, 0)) << "a client writes no record";
    }
}

TEST(TcpLbRecord, ProcessTakesOnlyRecordsOf452BytesIntoTheStoreOfTheirType) {
    LogCapture capture;
    qx_ep_t client{};
    // These counts bound what the readers give out later, not what is stored: the first record
    // carries four workers, and the fourth is kept but not readable while the count is 3.
    client.remote_dev_num = 2;
    client.remote_worker_num = 3;
    const std::vector<uint8_t> ovat =
        GoldenRecord(2, {{10, 0, 0, 1}, {10, 0, 0, 2}},
                     {{1000, 0, 2}, {1001, 1, 1}, {1002, 2, 2}, {1003, 3, 2}});
    const std::vector<uint8_t> posix = GoldenRecord(3, {{10, 0, 0, 9}}, {{2000, 0, 2}});

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int result;
    };
    std::vector<uint8_t> short_field = posix;
    // 451 is C3 01 and 453 is C5 01 in little-endian order, so against C4 01 only the low byte has
    // to change. The buffers keep their real size of 452, which leaves the field as the one thing
    // wrong.
    short_field[2] = 451 & 0xFF;
    std::vector<uint8_t> long_field = posix;
    long_field[2] = 453 & 0xFF;
    const Case refused[] = {
        {"451 bytes", std::vector<uint8_t>(posix.begin(), posix.end() - 1), -1},
        {"453 bytes",
         [&] {
             std::vector<uint8_t> longer = posix;
             longer.push_back(0);
             return longer;
         }(),
         -1},
        {"length field 451", short_field, -1},
        {"length field 453", long_field, -1},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(qx_tcp_process_lb_record(nullptr, 0, c.bytes.data(), c.bytes.size(), &client),
                  c.result)
            << c.what;
    }
    // Two lines for each length, because the received size and the length field are checked
    // separately but reported with the same text.
    EXPECT_EQ(capture.Count("Ovat tcp receive wrong lb msg, expected msg len 452, actually msg "
                            "len 451."),
              2);
    EXPECT_EQ(capture.Count("Ovat tcp receive wrong lb msg, expected msg len 452, actually msg "
                            "len 453."),
              2);
    EXPECT_EQ(client.tcp_lb_store[0].valid + client.tcp_lb_store[1].valid, 0);

    ASSERT_EQ(qx_tcp_process_lb_record(nullptr, 0, ovat.data(), ovat.size(), &client), 0);
    ASSERT_EQ(qx_tcp_process_lb_record(nullptr, 0, posix.data(), posix.size(), &client), 0);
    // The store keeps the record without its 4-byte header, so 448 bytes are compared from offset
    // 4. Type 2 went to one store and type 3 to the other, neither overwriting its neighbour.
    EXPECT_EQ(std::memcmp(client.tcp_lb_store[QX_TCP_LB_STORE_OVAT].bytes, &ovat[4], 448), 0);
    EXPECT_EQ(std::memcmp(client.tcp_lb_store[QX_TCP_LB_STORE_OTHER].bytes, &posix[4], 448), 0);

    // A wrong record later keeps the store; a server ignores records; so does a non-zero mode.
    EXPECT_EQ(qx_tcp_process_lb_record(nullptr, 0, short_field.data(), 452, &client), -1);
    EXPECT_EQ(std::memcmp(client.tcp_lb_store[QX_TCP_LB_STORE_OTHER].bytes, &posix[4], 448), 0);
    qx_listener_t listener{};
    qx_ep_t server{};
    server.listener = &listener;
    EXPECT_EQ(qx_tcp_process_lb_record(nullptr, 0, posix.data(), posix.size(), &server), 0);
    // A size of 3 would be refused on a client, so the 0 here shows that the server check comes
    // before the length check. The same holds for the non-zero mode below.
    EXPECT_EQ(qx_tcp_process_lb_record(nullptr, 0, short_field.data(), 3, &server), 0);
    EXPECT_EQ(server.tcp_lb_store[QX_TCP_LB_STORE_OTHER].valid, 0);
    EXPECT_EQ(qx_tcp_process_lb_record(nullptr, 1, short_field.data(), 3, &client), 0);

    // Reading a store: main channels of an ovat peer use its store, everything else the other.
    client.remote_transport_type = QX_TRANSPORT_TYPE_OVAT_TCP;
    const qx_tcp_lb_store_t* store = qx_tcp_lb_peer_store(&client, 1);
    EXPECT_EQ(store, &client.tcp_lb_store[QX_TCP_LB_STORE_OVAT]);
    EXPECT_EQ(qx_tcp_lb_peer_store(&client, 0), &client.tcp_lb_store[QX_TCP_LB_STORE_OTHER]);
    qx_tcp_lb_worker_t worker{};
    ASSERT_TRUE(qx_tcp_lb_peer_worker(&client, store, 2, &worker));
    EXPECT_EQ(worker.port, 1002);
    EXPECT_EQ(worker.worker_id, 2);
    EXPECT_EQ(worker.service_mask, QX_SERVICE_SERVER);
    EXPECT_FALSE(qx_tcp_lb_peer_worker(&client, store, 3, &worker)) << "beyond the worker count";
    // With the peer claiming 200 workers, the record's own capacity becomes the limit. Entry 31 is
    // readable although it is all zeros, since only the index is checked; entry 32 would lie past
    // the end of the stored bytes.
    client.remote_worker_num = 200;
    EXPECT_TRUE(qx_tcp_lb_peer_worker(&client, store, 31, &worker));
    EXPECT_FALSE(qx_tcp_lb_peer_worker(&client, store, 32, &worker)) << "beyond 32 entries";
    uint8_t addr[QX_TCP_LB_ADDR_LEN] = {};
    ASSERT_TRUE(qx_tcp_lb_peer_addr(&client, store, 1, addr));
    EXPECT_EQ(addr[3], 2);
    EXPECT_FALSE(qx_tcp_lb_peer_addr(&client, store, 2, addr)) << "beyond the device count";
    client.remote_dev_num = 200;
    EXPECT_FALSE(qx_tcp_lb_peer_addr(&client, store, 16, addr)) << "beyond 16 slots";
    // The store is still valid at this point; the closing flag alone hides it from readers.
    client.flags.fetch_or(QX_EP_CLOSING);
    EXPECT_EQ(qx_tcp_lb_peer_store(&client, 1), nullptr);
    qx_ep_t fresh{};
    EXPECT_EQ(qx_tcp_lb_peer_store(&fresh, 0), nullptr) << "no record yet";
}

// ---- The state step ----

timespec g_now{100, 0};
int FakeMonotonic(timespec* now) {
    *now = g_now;
    return 0;
}

class TcpTransferState : public ::testing::Test {
  protected:
    void SetUp() override {
        // The call returns the source it replaces, which TearDown puts back. The fake time is a
        // global, so it is also set back to 100 s before each test.
        source_ = qx_set_clock_source({&FakeMonotonic, nullptr, nullptr});
        g_now = {100, 0};
        channel_.ep = &ep_;
        // The endpoint is a plain zeroed record that no allocator prepared, so its spin lock has
        // to be initialised by hand before the state step may take it.
        pthread_spin_init(&ep_.channel_lock, PTHREAD_PROCESS_PRIVATE);
        ep_.status_cb = [](void* user, unsigned long, int status) {
            static_cast<std::vector<int>*>(user)->push_back(status);
            return 0;
        };
        ep_.status_user = &statuses_;
    }
    void TearDown() override { qx_set_clock_source(source_); }

    qx_clock_source_t source_{};
    qx_ep_t ep_{};
    qx_channel_t channel_{};
    std::vector<int> statuses_;
};

TEST_F(TcpTransferState, InitChannelsStampCloseAndReportByState) {
    LogCapture capture;
    EXPECT_EQ(qx_tcp_transfer_state(nullptr, 4, 0, 0), QX_E_INVALID_PARAM);
    EXPECT_EQ(capture.Count("Invalid entry parameter.<(nil)>\n"), 1);

    ASSERT_EQ(qx_tcp_transfer_state(&channel_, QX_TCP_CH_EV_OPEN, 1, 2), 0);
    EXPECT_EQ(channel_.state_time.tv_sec, 100);
    // 999 ms after the stamp the check leaves it alone, and at exactly 1000 ms it stamps again, so
    // the limit is inclusive. The state stays init both times; only the time moves.
    g_now = {100, 999000000};
    qx_tcp_transfer_state(&channel_, QX_CHANNEL_EV_CHECK, 1, 2);
    EXPECT_EQ(channel_.state_time.tv_sec, 100) << "not yet 1000 ms";
    g_now = {101, 0};
    qx_tcp_transfer_state(&channel_, QX_CHANNEL_EV_CHECK, 1, 2);
    EXPECT_EQ(channel_.state_time.tv_sec, 101) << "1000 ms passed";
    EXPECT_EQ(qx_channel_state(&channel_), QX_CHANNEL_STATE_INIT);

    // Connected: reported up once; the endpoint's up flag keeps later checks quiet.
    channel_.state.store(QX_CHANNEL_STATE_CONNECTED);
    qx_tcp_transfer_state(&channel_, QX_CHANNEL_EV_CHECK, 1, 2);
    qx_tcp_transfer_state(&channel_, QX_CHANNEL_EV_CHECK, 1, 2);
    EXPECT_EQ(statuses_, (std::vector<int>{QX_CONN_UP}));
    // Disconnected: reported down.
    channel_.state.store(QX_CHANNEL_STATE_DISCONNECTED);
    qx_tcp_transfer_state(&channel_, QX_CHANNEL_EV_CHECK, 1, 2);
    EXPECT_EQ(statuses_, (std::vector<int>{QX_CONN_UP, QX_CONN_DOWN}));
    // A closing endpoint hears no up; a closed channel changes nothing.
    channel_.state.store(QX_CHANNEL_STATE_CONNECTED);
    ep_.flags.fetch_or(QX_EP_CLOSING);
    qx_tcp_transfer_state(&channel_, QX_CHANNEL_EV_CHECK, 1, 2);
    channel_.state.store(QX_CHANNEL_STATE_CLOSED);
    qx_tcp_transfer_state(&channel_, QX_TCP_CH_EV_ERROR, 1, 2);
    EXPECT_EQ(statuses_.size(), 2u);
    EXPECT_EQ(qx_channel_state(&channel_), QX_CHANNEL_STATE_CLOSED);

    // Init with close or error: disconnected, logged.
    for (int event : {QX_TCP_CH_EV_CLOSE, QX_TCP_CH_EV_ERROR}) {
        channel_.state.store(QX_CHANNEL_STATE_INIT);
        qx_tcp_transfer_state(&channel_, event, 1, 2);
        EXPECT_EQ(qx_channel_state(&channel_), QX_CHANNEL_STATE_DISCONNECTED) << event;
    }
    char line[128];
    // The line is built with the real addresses because the log prints them. It counts twice, once
    // for close and once for error, as the loop puts the channel back to init before each event.
    std::snprintf(line, sizeof(line),
                  "channel %p<%p> for local work 1 remote work 2 is seted disconnected.\n",
                  static_cast<void*>(&channel_), static_cast<void*>(&ep_));
    EXPECT_EQ(capture.Count(line), 2);
    // An accepted channel not yet bound reports nothing.
    qx_channel_t unbound{};
    unbound.state.store(QX_CHANNEL_STATE_CONNECTED);
    EXPECT_EQ(qx_tcp_transfer_state(&unbound, QX_CHANNEL_EV_CHECK, 0, 0xFFFF), 0);
}

}  // namespace
}  // namespace zumet::vorn::network
