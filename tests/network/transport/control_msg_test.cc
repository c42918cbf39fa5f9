// The control protocol against a scripted peer: a plain socket that writes crafted frames to a
// StartServer endpoint (or plays the server for an OpenConnection endpoint) and reads what comes
// back. One table of frames and what each must do.
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_fixture.h"
#include "network/transport/control_msg.h"

namespace zumet::vorn::network {
namespace {

using testing::g_reports;
using testing::LoopbackFixture;
using testing::StateOf;
using testing::WaitFor;
using Bytes = std::vector<uint8_t>;

// The length field takes the value as given, even when it is too small to be legal, while the
// buffer is never shorter than QX_CTRL_BASE_LEN. Frame(type, 15) therefore writes a whole base
// header that claims 15 bytes, so the length check is tested and not a missing tail.
Bytes Frame(uint32_t type, uint32_t length, uint16_t payload_off = 8) {
    Bytes frame(std::max<uint32_t>(length, QX_CTRL_BASE_LEN), 0);
    qx_msg_hdr_t header{};
    std::memcpy(header.check, QX_CTRL_CHECK_DATA, sizeof(header.check));
    header.type = type;
    header.length = length;
    header.payload_off = payload_off;
    // The copy stops at the shorter of the two sizes, because a minimal frame may end before the
    // header struct does; header fields past the end of such a frame are not sent.
    std::memcpy(frame.data(), &header, std::min<size_t>(frame.size(), sizeof(header)));
    return frame;
}

Bytes Keepalive() {
    return Frame(QX_CTRL_KEEPALIVE, QX_CTRL_BASE_LEN);
}

// A channel message (or a type 4) for channel `id` of kind POSIX TCP.
Bytes ChannelMsg(uint32_t type, uint8_t id) {
    // Byte 19 carries the channel id and byte 20 the channel type, which is the 4 seen as "channel
    // type 4" in the log lines the rows expect.
    Bytes frame = Frame(type, QX_CTRL_HDR_LEN);
    frame[19] = id;
    frame[20] = 4;
    return frame;
}

// What a type-4 answer to ChannelMsg(type, id) is.
Bytes NoChannel(uint8_t id) {
    // Only the message type differs from the request, so an answer has to bring back the id and
    // the channel type as they were sent.
    return ChannelMsg(QX_CTRL_NO_CHANNEL, id);
}

// The defaults form a message that the endpoint accepts, so a row changes one field and knows that
// this field caused the refusal. Designated initializers must name the fields in the order
// declared here.
struct LbFields {
    uint8_t dev_num = 1;
    uint8_t transport_type = QX_TRANSPORT_TYPE_POSIX_TCP;
    uint8_t domain_num = 1;
    uint8_t worker_num = 2;
    uint16_t mask = QX_TRANSPORT_POSIX_TCP;
};

// A load-balance message; `records` are appended as they are.
Bytes Lb(const LbFields& fields, const Bytes& records = {}) {
    // The length field counts the records too. Frame already allots that many zero bytes, so
    // inserting the records at QX_CTRL_HDR_LEN pushes those zeros behind them and the resize below
    // cuts them off: with 8 bytes of records the frame grows from header + 8 to header + 16 and
    // returns to header + 8.
    Bytes frame = Frame(QX_CTRL_LB, static_cast<uint32_t>(QX_CTRL_HDR_LEN + records.size()));
    std::memcpy(&frame[18], &fields.mask, sizeof(fields.mask));
    frame[20] = fields.transport_type;
    frame[21] = fields.domain_num;
    frame[22] = fields.dev_num;
    frame[23] = fields.worker_num;
    frame.insert(frame.begin() + QX_CTRL_HDR_LEN, records.begin(), records.end());
    frame.resize(QX_CTRL_HDR_LEN + records.size());
    return frame;
}

// The claimed length and the real size are separate so that a row can make them disagree:
// Record(9, 64, 32) says 64 but holds 32 bytes. `actual` must be at least 4, since the type, a
// zero byte and the two-byte length are written unconditionally.
Bytes Record(uint8_t type, uint16_t length, size_t actual) {
    Bytes record(actual, 0xAB);
    record[0] = type;
    record[1] = 0;
    std::memcpy(&record[2], &length, sizeof(length));
    return record;
}

// Empty parts add nothing, which lets the server test join an empty reply and the probe without
// treating it as a special case.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A plain TCP socket of the test, blocking, reads bounded by a generous time-out.
class ScriptedPeer {
  public:
    // Takes ownership of the descriptor and closes it in the destructor, hence no copies.
    // TCP_NODELAY makes small chunks leave at once; otherwise the kernel could hold back the
    // second piece of a split frame and join it with later data.
    explicit ScriptedPeer(int fd) : fd_(fd) {
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        timeval timeout{30, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~ScriptedPeer() { close(fd_); }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Returns a connected socket or -1. The kernel completes the handshake on its own, so this can
    // return before the server has reported the connection; callers that need the endpoint must
    // wait for the report.
    static int Connect(uint16_t port) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        return connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 ? fd : -1;
    }

    // Writes the chunks apart (a pause between them, so the other side mostly reads them apart).
    void Write(const std::vector<Bytes>& chunks) {
        for (size_t i = 0; i < chunks.size(); ++i) {
            if (i != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
            // MSG_NOSIGNAL turns a write to a closed connection into an error return, where
            // SIGPIPE would otherwise end the whole test process. A failed assertion here leaves
            // only Write, not the test that called it.
            ASSERT_EQ(send(fd_, chunks[i].data(), chunks[i].size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(chunks[i].size()));
        }
    }

    // Exactly `n` bytes (fewer when the other side closed or the time-out struck).
    Bytes Read(size_t n) {
        // TCP may hand over the bytes in any portions, so the loop gathers them until `n` is
        // reached. The result is cut to what arrived, so a missing answer shows up as a failed
        // comparison after the time-out and not as a hang.
        Bytes out(n);
        size_t got = 0;
        while (got < n) {
            const ssize_t r = recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) {
                break;
            }
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }

  private:
    int fd_;
};

// A substring is enough, so rows can leave out parts that vary between runs, such as descriptor
// numbers.
bool Logged(const testing::LogCapture& capture, const std::string& part) {
    for (const testing::LoggedLine& line : capture.Lines()) {
        if (line.text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// `reply` is compared only when `error` is false; for an error row the state, the reported status
// and the log line are what counts.
struct Row {
    std::string name;
    std::vector<Bytes> chunks;  // written apart
    Bytes reply;                // what comes back before the probe's echo (state stays connected)
    bool error;                 // the endpoint ends in the error state instead (status 2)
    std::string logged;         // a part of a line that must be logged ("" for none)
};

std::vector<Row> Rows() {
    std::vector<Row> rows;
    const Bytes keepalive = Keepalive();
    // Both pieces are non-empty at each cut, so the endpoint has to keep an incomplete frame and
    // finish it with the next read. Frame and probe are both keepalives, so this row reads two of
    // them back.
    for (size_t at = 1; at < keepalive.size(); ++at) {
        rows.push_back({"keepalive split at " + std::to_string(at),
                        {Bytes(keepalive.begin(), keepalive.begin() + at),
                         Bytes(keepalive.begin() + at, keepalive.end())},
                        keepalive,
                        false,
                        "recv keepalive msg<fd:"});
    }
    const Bytes channel = ChannelMsg(QX_CTRL_CHANNEL_INIT, 7);
    // The cuts run over the whole frame, so they also fall behind the base header, where the
    // header is complete but the channel fields are not.
    for (size_t at = 1; at < channel.size(); ++at) {
        rows.push_back({"channel message split at " + std::to_string(at),
                        {Bytes(channel.begin(), channel.begin() + at),
                         Bytes(channel.begin() + at, channel.end())},
                        NoChannel(7),
                        false,
                        "could not find channel channel type 4, channel_id 7."});
    }
    // After the first frame the second is already in the receive buffer, and it must be handled
    // without waiting for more data. The replies must keep the order of the requests.
    rows.push_back({"two frames in one read, in order",
                    {Concat({ChannelMsg(QX_CTRL_CHANNEL_RESET, 5), keepalive})},
                    Concat({NoChannel(5), keepalive}),
                    false,
                    ""});
    // If this message were answered, two endpoints that both lack the channel would keep answering
    // each other without end.
    rows.push_back({"a type 4 is not answered",
                    {NoChannel(9)},
                    {},
                    false,
                    "recv no such channel msg, channel type 4, channel_id 9."});
    rows.push_back({"secondary-channel operation above 1 is only logged",
                    {[] {
                        // Byte 18 holds the opcode. The frame is well formed, so the bad value
                        // costs only a log line and the connection goes on to echo the probe.
                        Bytes frame = Frame(QX_CTRL_SEC_CHANNELS, QX_CTRL_SEC_LEN, 4);
                        frame[18] = 5;
                        return frame;
                    }()},
                    {},
                    false,
                    "recv wrong lb backup message, opcode 5."});
    // A good keepalive follows in the same write, yet the endpoint must still end in the error
    // state: it does not search the stream for the next valid frame.
    Bytes wrong = keepalive;
    std::memcpy(wrong.data(), "XXXXXXXX", 8);
    rows.push_back({"eight wrong leading bytes",
                    {Concat({wrong, keepalive})},
                    {},
                    true,
                    "received wrong check data msg XXXXXXXX, expected check data DURIZIR."});
    Bytes unprintable = keepalive;
    // Index 6 is the last letter of the check data and index 7 its zero byte. Both must appear in
    // the log as visible escapes, which is why the expected text has doubled backslashes.
    unprintable[6] = 0x01;  // "DURIZI\x01\0"
    rows.push_back({"unprintable check data is logged in hex",
                    {unprintable},
                    {},
                    true,
                    "received wrong check data msg DURIZI\\x01\\x00, expected"});
    rows.push_back({"length 15", {Frame(QX_CTRL_KEEPALIVE, 15)}, {}, true, "with wrong len 15."});
    rows.push_back(
        {"length 8193", {Frame(QX_CTRL_CHANNEL_INIT, 8193)}, {}, true, "with wrong len 8193."});
    // Twenty bytes end just before byte 20, the first of the four single-byte fields that Lb
    // fills, so the minimum depends on the type. The row with 16 bytes is alike: it stops short of
    // the opcode at byte 18.
    rows.push_back({"length 20 for a load balance",
                    {Frame(QX_CTRL_LB, 20)},
                    {},
                    true,
                    "msg type 0 with wrong len 20."});
    rows.push_back({"length 16 for a secondary-channel message",
                    {Frame(QX_CTRL_SEC_CHANNELS, 16)},
                    {},
                    true,
                    "msg type 1 with wrong len 16."});
    // Offset 9 is smaller than 24 and still refused, so it is not counted from the start of the
    // frame. Frame's default of 8 is one less and passes in the accepted rows.
    rows.push_back({"payload offset beyond the length",
                    {Frame(QX_CTRL_CHANNEL_INIT, 24, 9)},
                    {},
                    true,
                    "with payload offset 9 beyond len 24."});
    // Together with the rows for 17 and 16 devices this fixes the accepted range at 1 to 16.
    rows.push_back({"load balance with device count 0",
                    {Lb({.dev_num = 0})},
                    {},
                    true,
                    "recv wrong lb message, dev num 0\n"});
    rows.push_back({"load balance with device count 17",
                    {Lb({.dev_num = 17})},
                    {},
                    true,
                    "recv wrong lb message, dev num 17\n"});
    // The log line prints the device count, here the valid 1, although the transport type is what
    // is refused. The newline in the expected text keeps it from matching a count such as 17.
    rows.push_back({"load balance with transport type 4",
                    {Lb({.transport_type = 4})},
                    {},
                    true,
                    "recv wrong lb message, dev num 1\n"});
    rows.push_back({"load balance of a peer with two domains",
                    {Lb({.domain_num = 2})},
                    {},
                    true,
                    "unsupport domain num 2, local domain num 1\n"});
    // A reader that steps from record to record by the claimed length would never move past a
    // length of 0.
    rows.push_back({"load-balance record of length 0",
                    {Lb({}, Record(3, 0, 8))},
                    {},
                    true,
                    "bad transport record"});
    // The record is consistent, with 100 bytes claimed and present, but type 3 needs one exact
    // size.
    rows.push_back({"TCP load-balance record not 452 bytes",
                    {Lb({}, Record(3, 100, 100))},
                    {},
                    true,
                    "bad transport record"});
    // Type 9 as such is accepted further down, so only the overrun, 64 claimed against 32 present,
    // leads to the error.
    rows.push_back({"load-balance record longer than the message",
                    {Lb({}, Record(9, 64, 32))},
                    {},
                    true,
                    "bad transport record"});
    // Accepted: the server answers with its own load-balance message.
    const Bytes server_lb = Lb({.dev_num = 1, .worker_num = 2});
    // The answer carries the server's own counts and not the 16 devices the peer announced.
    rows.push_back({"load balance with 16 devices",
                    {Lb({.dev_num = 16})},
                    server_lb,
                    false,
                    "recv lb msg, remote dev num 16, remote work num 2"});
    rows.push_back({"load balance with a record of a transport not here",
                    {Lb({}, Record(9, 12, 12))},
                    server_lb,
                    false,
                    "recv lb msg, remote dev num 1"});
    return rows;
}

class ControlProtocol : public LoopbackFixture {};

TEST_F(ControlProtocol, ScriptedPeerAgainstAServerEndpoint) {
    constexpr uint16_t kPort = 47101;
    Start(kPort);
    const Bytes probe = Keepalive();
    size_t accepted = 0;
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        // Lines from earlier rows would otherwise satisfy this row's search, since many rows
        // expect similar text.
        capture_.Clear();
        ScriptedPeer peer(ScriptedPeer::Connect(kPort));
        ++accepted;
        // Without this wait, back() below could still be the endpoint of the previous row, and the
        // checks would look at the wrong connection.
        ASSERT_TRUE(WaitFor([&] { return g_reports.Accepted().size() == accepted; }));
        const unsigned long server = g_reports.Accepted().back();
        peer.Write(row.chunks);
        if (row.error) {
            ASSERT_TRUE(WaitFor([&] { return StateOf(server) == QX_EP_STATE_ERROR; }));
            // The whole list is compared, so an error reported twice fails as well.
            EXPECT_EQ(g_reports.StatusesOf(server), std::vector<int>{QX_CONN_ERROR});
        } else {
            // The probe's echo comes after whatever the frames made the server write.
            peer.Write({probe});
            // Reading exactly these bytes also proves silence: for a row without a reply, an
            // unexpected answer would stand in front of the echo and break the comparison.
            EXPECT_EQ(peer.Read(row.reply.size() + probe.size()), Concat({row.reply, probe}));
            EXPECT_EQ(StateOf(server), QX_EP_STATE_CONNECTED);
        }
        if (!row.logged.empty()) {
            EXPECT_TRUE(WaitFor([&] { return Logged(capture_, row.logged); })) << row.logged;
        }
    }
}

TEST_F(ControlProtocol, KeepaliveIsOnlyLoggedByAClientEndpoint) {
    Start(47102);
    // The test plays the server: a listener of its own.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    // Lets bind succeed when connections of an earlier run on this port are still in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(47103);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    EntityAddrT addr = testing::Loopback(47103);
    ConnOptions options{0, QX_TRANSPORT_POSIX_TCP};
    // The kernel completes the connection through the listen backlog, so the same thread can open
    // it first and accept it afterwards.
    const unsigned long conn = OpenConnection(&addr, &options, &testing::OnStatus, nullptr);
    ASSERT_NE(conn, 0u);
    ScriptedPeer peer(accept(listener, nullptr, nullptr));
    // The client speaks first: its load-balance message, no transport records.
    const Bytes client_lb = peer.Read(QX_CTRL_HDR_LEN);
    EXPECT_EQ(client_lb, Lb({.dev_num = 1, .worker_num = 2}));
    peer.Write({Keepalive()});
    // Waiting for the log line makes sure the keepalive has been handled before the next message
    // goes out; an echo would then have come first.
    ASSERT_TRUE(WaitFor([&] { return Logged(capture_, "recv keepalive msg<fd:"); }));
    // Not echoed: the next bytes are the answer to a message sent after the keepalive.
    peer.Write({ChannelMsg(QX_CTRL_CHANNEL_INIT, 3)});
    EXPECT_EQ(peer.Read(QX_CTRL_HDR_LEN), NoChannel(3));
    EXPECT_EQ(StateOf(conn), QX_EP_STATE_CONNECTED);
    close(listener);
}

}  // namespace
}  // namespace zumet::vorn::network
