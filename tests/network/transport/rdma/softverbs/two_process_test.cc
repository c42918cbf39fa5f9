// Two processes on one fabric: this test and vorn_softverbs_peer, driven over a pipe. They
// connect an RC pair by exchanging LID, QP number, PSN and GID as the RC transport does, then
// move SENDs with immediate both ways and a READ chain, break each other through the control
// socket, wait for each other while one is not scheduled, and lose each other when the peer is
// killed in the middle of a transfer.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sstream>

#include "softverbs_test_support.h"

// posix_spawn takes the environment as an argument, and POSIX leaves it to the program to declare
// this variable. Passing it on gives the peer the same environment as the test.
extern char** environ;

namespace zumet::vorn::network::softverbs {
namespace {

using testing::ConnInfo;
using testing::DrainFor;
using testing::Endpoint;
using testing::FillPattern;
using testing::Ops;
using testing::PatternByte;
using testing::PatternHash;
using testing::QpOptions;
using testing::SharedFabric;
using testing::WaitCompletions;

// Room for four messages of 1 MiB, one per slot. The READ chain needs 20 * 70000 = 1400000 bytes
// and fits as well.
constexpr size_t kBuffer = 4 << 20;

// The peer program on device sv1, with its standard input and output on pipes.
class PeerProcess {
  public:
    PeerProcess() {
        int to_child[2];
        int from_child[2];
        // Close-on-exec keeps the child from inheriting the parent's ends. If the child held a
        // write end of its own input pipe, it would never read end of file there. The copies made
        // by dup2 on descriptors 0 and 1 do not carry the flag and stay open.
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        std::string dir = SharedFabric().dir;
        std::string device = "sv1";
        std::string program = VORN_SOFTVERBS_PEER;
        // argv wants pointers to mutable characters, hence the local strings, which must live
        // until posix_spawn returns.
        char* argv[] = {program.data(), dir.data(), device.data(), nullptr};
        const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its copies of the child's ends. With from_child[1] still open here, a
        // dead peer would not show up as end of file, and ReadLine would wait out its whole
        // deadline.
        close(to_child[0]);
        close(from_child[1]);
        to_ = to_child[1];
        from_ = from_child[0];
        if (error != 0) {
            ADD_FAILURE() << "spawn " << program << ": " << std::strerror(error);
            pid_ = -1;
        }
    }
    // After Kill, pid_ is -1 and no "quit" is written: the pipe then has no reader and the write
    // would raise SIGPIPE. With a live peer, the wait comes after the command and the close, so
    // that the child has reason to exit.
    ~PeerProcess() {
        if (pid_ > 0) {
            Send("quit");
            close(to_);
            waitpid(pid_, nullptr, 0);
        } else {
            close(to_);
        }
        close(from_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return pid_; }

    void Send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The next line of the peer's output ("" when none came in time).
    std::string ReadLine() {
        // One deadline covers the whole line, however many reads it takes. A peer that sends
        // fragments cannot extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + testing::kWait;
        for (;;) {
            // One read may bring several lines, such as "wc ..." followed by "done". The first is
            // returned and the rest stays in pending_ for the next call, which then need not touch
            // the pipe.
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd descriptor{from_, POLLIN, 0};
            // The remaining time is cut to whole milliseconds, so less than one millisecond left
            // counts as expired.
            if (left.count() <= 0 || poll(&descriptor, 1, static_cast<int>(left.count())) != 1) {
                ADD_FAILURE() << "the peer said nothing";
                return "";
            }
            char buffer[4096];
            const ssize_t n = read(from_, buffer, sizeof(buffer));
            // Zero is end of file: no process holds the write end any more, which is what the
            // peer's exit looks like from here.
            if (n <= 0) {
                ADD_FAILURE() << "the peer went away";
                return "";
            }
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }
    // For commands answered by exactly one line. A command with several lines of answer, like
    // wait_recv, needs Send and then one ReadLine per line; otherwise the leftovers would be taken
    // for the answer to the next command.
    std::string Ask(const std::string& line) {
        Send(line);
        return ReadLine();
    }
    // SIGKILL also ends a process that is stopped, so no SIGCONT is needed first. Reaping it here
    // and clearing pid_ keeps the destructor from waiting for the same child twice.
    void Kill() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string pending_;
};

// What the peer announces about itself: the connection data for Connect, its pid for the control
// socket, and the address and key of its buffer for READs.
struct PeerInfo {
    int pid = 0;
    ConnInfo conn;
    uint64_t addr = 0;
    uint32_t rkey = 0;
};

// Parses the peer's first line, "ready" and then pid, LID, QP number, PSN, GID, buffer address and
// rkey, separated by blanks. It must run before any Ask, which would otherwise take this line as
// its answer. An empty line leaves `word` empty and fails the check.
PeerInfo ReadReady(PeerProcess& peer) {
    std::istringstream words(peer.ReadLine());
    std::string word;
    std::string gid;
    PeerInfo info;
    words >> word >> info.pid >> info.conn.lid >> info.conn.qpn >> info.conn.psn >> gid >>
        info.addr >> info.rkey;
    EXPECT_EQ(word, "ready");
    EXPECT_TRUE(ParseGid(gid, &info.conn.gid)) << gid;
    return info;
}

// Connects `endpoint` and the peer both ways.
PeerInfo ConnectToPeer(PeerProcess& peer, Endpoint& endpoint) {
    const PeerInfo info = ReadReady(peer);
    // The control socket is later addressed by this pid, so it has to be the process that was
    // spawned.
    EXPECT_EQ(info.pid, peer.pid());
    const ConnInfo mine = endpoint.Info();
    EXPECT_EQ(endpoint.Connect(info.conn), 0);
    std::ostringstream line;
    line << "connect " << mine.lid << " " << mine.qpn << " " << mine.psn << " "
         << GidText(mine.gid);
    // Once "ok" is here the peer has answered the connect command, and the tests may start
    // posting.
    EXPECT_EQ(peer.Ask(line.str()), "ok");
    return info;
}

// status starts at ~0u because IBV_WC_SUCCESS is 0: a line that could not be parsed must not pass
// for a successful completion.
struct WcLine {
    unsigned status = ~0u, opcode = 0, byte_len = 0, imm = 0, qp_num = 0, src_qp = 0, flags = 0;
    uint64_t hash = 0;
};

// Reads the fields in the order the peer prints them. After an empty line, which ReadLine returns
// on failure, extraction stops at the first word and the defaults of WcLine remain.
WcLine ParseWc(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    WcLine wc;
    words >> word >> wc.status >> wc.opcode >> wc.byte_len >> wc.imm >> wc.qp_num >> wc.src_qp >>
        wc.flags >> wc.hash;
    EXPECT_EQ(word, "wc") << line;
    return wc;
}

TEST(SoftverbsTwoProcesses, SendsWithImmediateArriveExactBothWays) {
    PeerProcess peer;
    Endpoint endpoint("sv0", kBuffer);
    const PeerInfo info = ConnectToPeer(peer, endpoint);
    // An empty message, two small ones and one that fills its slot. Message i lives at offset i
    // MiB, so the last one spans 3 MiB to 4 MiB, the end of the buffer.
    const uint32_t sizes[] = {0, 44, 16384, 1 << 20};
    // To the peer.
    ASSERT_EQ(peer.Ask("recv 4 1048576"), "ok");
    for (size_t i = 0; i < std::size(sizes); ++i) {
        // Each message has its own seed, 10 to 13, so a payload delivered to the wrong receive
        // changes the hash.
        FillPattern(endpoint.buffer + i * (1 << 20), sizes[i], static_cast<uint32_t>(10 + i));
        ASSERT_EQ(endpoint.Post(IBV_WR_SEND_WITH_IMM, i, i * (1 << 20), sizes[i], true,
                                htonl(0x1000 + static_cast<uint32_t>(i))),
                  0);
    }
    // Send and not Ask, because five lines follow: one for each of the four receives and then
    // "done".
    peer.Send("wait_recv 4 1048576");
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const WcLine wc = ParseWc(peer.ReadLine());
        EXPECT_EQ(wc.status, unsigned{IBV_WC_SUCCESS});
        EXPECT_EQ(wc.opcode, unsigned{IBV_WC_RECV});
        EXPECT_EQ(wc.byte_len, sizes[i]);
        EXPECT_EQ(wc.imm, 0x1000 + i);  // the peer prints it in host order
        EXPECT_EQ(wc.flags & IBV_WC_WITH_IMM, unsigned{IBV_WC_WITH_IMM});
        EXPECT_EQ(wc.qp_num, info.conn.qpn);
        EXPECT_EQ(wc.src_qp, endpoint.qp->qp_num);
        EXPECT_EQ(wc.hash, PatternHash(sizes[i], static_cast<uint32_t>(10 + i))) << sizes[i];
    }
    EXPECT_EQ(peer.ReadLine(), "done");
    const std::vector<ibv_wc> sent = WaitCompletions(endpoint.send_cq, 4);
    for (const ibv_wc& wc : sent) {
        EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
    }
    // From the peer.
    for (size_t i = 0; i < std::size(sizes); ++i) {
        // The receives are in place before the peer is told to send, so each message finds a
        // buffer waiting. wr_id i also names the slot that is checked below.
        ASSERT_EQ(endpoint.PostRecv(i, i * (1 << 20), 1 << 20), 0);
    }
    for (size_t i = 0; i < std::size(sizes); ++i) {
        // The command carries length, immediate and seed in decimal: for i = 0 the immediate goes
        // out as 8192, which is 0x2000. The answer is the completion of the peer's own send.
        const WcLine sent_by_peer =
            ParseWc(peer.Ask("send " + std::to_string(sizes[i]) + " " + std::to_string(0x2000 + i) +
                             " " + std::to_string(20 + i)));
        EXPECT_EQ(sent_by_peer.status, unsigned{IBV_WC_SUCCESS});
        // Taking one receive per send ties the completion to message i, so order is checked along
        // with content.
        const std::vector<ibv_wc> recv = WaitCompletions(endpoint.recv_cq, 1);
        ASSERT_EQ(recv.size(), 1u);
        EXPECT_EQ(recv[0].wr_id, i);
        EXPECT_EQ(recv[0].byte_len, sizes[i]);
        EXPECT_EQ(recv[0].imm_data, htonl(0x2000 + static_cast<uint32_t>(i)));
        EXPECT_EQ(recv[0].qp_num, endpoint.qp->qp_num);
        EXPECT_EQ(recv[0].src_qp, info.conn.qpn);
        // Stops at the first wrong byte, so a bad message gives one failure and not up to a
        // million. For the empty message the loop checks nothing and the completion alone counts.
        for (uint32_t b = 0; b < sizes[i]; ++b) {
            if (endpoint.buffer[i * (1 << 20) + b] !=
                PatternByte(static_cast<uint32_t>(20 + i), b)) {
                ADD_FAILURE() << "byte " << b << " of message " << i;
                break;
            }
        }
    }
}

TEST(SoftverbsTwoProcesses, ReadChainOfTwentySignalledAtEightSixteenAndLast) {
    PeerProcess peer;
    Endpoint endpoint("sv0", kBuffer);
    const PeerInfo info = ConnectToPeer(peer, endpoint);
    constexpr int kReads = 20;
    constexpr uint32_t kBytes = 70000;  // two response packets each
    ibv_sge sges[kReads];
    ibv_send_wr wrs[kReads]{};
    for (int i = 0; i < kReads; ++i) {
        sges[i] = {endpoint.Addr(uint64_t(i) * kBytes), kBytes, endpoint.mr->lkey};
        wrs[i].wr_id = 1000 + i;
        wrs[i].sg_list = &sges[i];
        wrs[i].num_sge = 1;
        wrs[i].opcode = IBV_WR_RDMA_READ;
        // (i + 1) % 8 is 0 for i = 7 and i = 15, and the last index is 19. With wr_id = 1000 + i,
        // the completions to expect are 1007, 1015 and 1019.
        wrs[i].send_flags = (i + 1) % 8 == 0 || i == kReads - 1 ? IBV_SEND_SIGNALED : 0;
        wrs[i].wr.rdma.remote_addr = info.addr + uint64_t(i) * kBytes;
        wrs[i].wr.rdma.rkey = info.rkey;
        wrs[i].next = i + 1 < kReads ? &wrs[i + 1] : nullptr;
    }
    ibv_send_wr* bad = nullptr;
    // The whole chain goes in with one call. The peer gets no command for it: READs need nothing
    // but its address and rkey.
    ASSERT_EQ(Ops().post_send(endpoint.qp, wrs, &bad), 0);
    const std::vector<ibv_wc> wcs = WaitCompletions(endpoint.send_cq, 3);
    ASSERT_EQ(wcs.size(), 3u);
    const uint64_t expected[] = {1007, 1015, 1019};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(wcs[i].wr_id, expected[i]);
        EXPECT_EQ(wcs[i].status, IBV_WC_SUCCESS);
        EXPECT_EQ(wcs[i].opcode, IBV_WC_RDMA_READ);
        EXPECT_EQ(wcs[i].byte_len, kBytes);
    }
    // The other 17 READs were not signalled and must stay silent, so nothing more may arrive.
    EXPECT_TRUE(DrainFor(endpoint.send_cq, std::chrono::milliseconds(30)).empty());
    // Three completions stand for twenty READs. Checking all 1400000 bytes shows that the silent
    // ones had delivered their data too.
    for (uint64_t b = 0; b < uint64_t(kReads) * kBytes; ++b) {
        if (endpoint.buffer[b] != PatternByte(42, b)) {  // the peer's buffer holds pattern 42
            ADD_FAILURE() << "byte " << b << " read wrong";
            break;
        }
    }
}

TEST(SoftverbsTwoProcesses, ControlSocketBreaksThePeer) {
    PeerProcess peer;
    QpOptions options;
    // A timeout of 10 means 4.096 us * 2^10, about 4.2 ms per try, and two retries make three
    // tries. The dead peer is thus noticed quickly at the end of the test.
    options.timeout = 10;
    options.retry_cnt = 2;
    Endpoint endpoint("sv0", kBuffer, options);
    const PeerInfo info = ConnectToPeer(peer, endpoint);
    // Two receives are left pending so that the error has something to flush.
    ASSERT_EQ(peer.Ask("recv 2 4096"), "ok");
    const std::string reply = Control(SharedFabric().dir, info.pid,
                                      "qp_error sv1 " + std::to_string(info.conn.qpn) + " fatal");
    ASSERT_EQ(reply, "ok");
    // The peer sees it in its poll_cq and on its async descriptor.
    peer.Send("wait_recv 2 4096");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ParseWc(peer.ReadLine()).status, unsigned{IBV_WC_WR_FLUSH_ERR});
    }
    EXPECT_EQ(peer.ReadLine(), "done");
    EXPECT_EQ(peer.Ask("event"),
              "event " + std::to_string(IBV_EVENT_QP_FATAL) + " " + std::to_string(info.conn.qpn));
    // And this side sees a peer that answers no more.
    ASSERT_EQ(endpoint.Post(IBV_WR_SEND, 1, 0, 100), 0);
    // Of the two sends, the first uses up the retries and reports that. It puts the QP in error,
    // and the second is flushed.
    ASSERT_EQ(endpoint.Post(IBV_WR_SEND, 2, 0, 100), 0);
    const std::vector<ibv_wc> wcs = WaitCompletions(endpoint.send_cq, 2);
    ASSERT_EQ(wcs.size(), 2u);
    EXPECT_EQ(wcs[0].status, IBV_WC_RETRY_EXC_ERR);
    EXPECT_EQ(wcs[1].status, IBV_WC_WR_FLUSH_ERR);
}

// A peer process that is not scheduled (stopped here; starved on a loaded machine) leaves the
// packets sent to it unread in its socket: they are on the wire, not lost, so the requester
// neither sends them again nor spends its retries, however long the wait; once the peer runs
// again everything arrives and completes.
TEST(SoftverbsTwoProcesses, APeerNotScheduledPastTheRetriesLosesNothing) {
    PeerProcess peer;
    QpOptions options;
    options.retry_cnt = 3;  // four tries of 67 ms
    Endpoint endpoint("sv0", kBuffer, options);
    ConnectToPeer(peer, endpoint);
    constexpr uint32_t kBytes = 100000;
    ASSERT_EQ(peer.Ask("recv 3 " + std::to_string(kBytes)), "ok");
    kill(peer.pid(), SIGSTOP);
    int status = 0;
    // kill returns before the stop has necessarily taken effect. Waiting with WUNTRACED makes sure
    // that the peer really stands still before the first send, and does not reap it.
    ASSERT_EQ(waitpid(peer.pid(), &status, WUNTRACED), peer.pid());
    ASSERT_TRUE(WIFSTOPPED(status));
    for (uint32_t i = 0; i < 3; ++i) {
        FillPattern(endpoint.buffer + i * kBytes, kBytes, 30 + i);
        ASSERT_EQ(endpoint.Post(IBV_WR_SEND, i, i * kBytes, kBytes), 0);
    }
    // Four times the tries: they would have failed the first send long before.
    EXPECT_TRUE(DrainFor(endpoint.send_cq, std::chrono::milliseconds(1000)).empty());
    kill(peer.pid(), SIGCONT);
    const std::vector<ibv_wc> wcs = WaitCompletions(endpoint.send_cq, 3);
    // Runs before the size is asserted, so that when completions are missing, those that did
    // arrive are still checked.
    for (uint32_t i = 0; i < wcs.size(); ++i) {
        EXPECT_EQ(wcs[i].wr_id, i);
        EXPECT_EQ(wcs[i].status, IBV_WC_SUCCESS);
    }
    ASSERT_EQ(wcs.size(), 3u);
    // The receives were posted before the stop and the sends have completed, so the peer's results
    // can be collected now. Seeds 30 to 32 tell the three messages apart.
    peer.Send("wait_recv 3 " + std::to_string(kBytes));
    for (uint32_t i = 0; i < 3; ++i) {
        const WcLine wc = ParseWc(peer.ReadLine());
        EXPECT_EQ(wc.status, unsigned{IBV_WC_SUCCESS});
        EXPECT_EQ(wc.byte_len, kBytes);
        EXPECT_EQ(wc.hash, PatternHash(kBytes, 30 + i));
    }
    EXPECT_EQ(peer.ReadLine(), "done");
}

TEST(SoftverbsTwoProcesses, PeerKilledMidTransferFailsTheOldestAndFlushesTheRest) {
    PeerProcess peer;
    Endpoint endpoint("sv0", kBuffer);
    ConnectToPeer(peer, endpoint);
    ASSERT_EQ(peer.Ask("recv 4 1048576"), "ok");
    kill(peer.pid(), SIGSTOP);  // the peer stops reading: the transfer stalls part-way
    for (int i = 0; i < 4; ++i) {
        // The four sends share offset 0, since the payload is not checked here.
        ASSERT_EQ(endpoint.Post(IBV_WR_SEND, i, 0, 1 << 20), 0);
    }
    // Nothing may complete before the kill: all four requests must be outstanding for the statuses
    // below to hold.
    EXPECT_TRUE(DrainFor(endpoint.send_cq, std::chrono::milliseconds(20)).empty());
    peer.Kill();
    const std::vector<ibv_wc> wcs = WaitCompletions(endpoint.send_cq, 4);
    ASSERT_EQ(wcs.size(), 4u);
    // Completions come in posting order. The oldest request carries the cause, retries exceeded,
    // and the three behind it are flushed.
    EXPECT_EQ(wcs[0].wr_id, 0u);
    EXPECT_EQ(wcs[0].status, IBV_WC_RETRY_EXC_ERR);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(wcs[i].wr_id, uint64_t(i));
        EXPECT_EQ(wcs[i].status, IBV_WC_WR_FLUSH_ERR);
    }
}

}  // namespace
}  // namespace zumet::vorn::network::softverbs
