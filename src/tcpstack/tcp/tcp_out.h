// TCP output: building and sending segments, and draining the senders' lists.
//
// Input, the timers and the socket calls never send a stream's segments themselves: they put the
// stream on a list of its sender (tcp/tcp_sender.h) or queue ACKs on it (EnqueueACK), and the
// core's pass drains the lists with WriteTCPControlList, WriteTCPACKList and WriteTCPDataList,
// in that order, the global sender first. Segments of streams go out through SendTCPPacket;
// replies to segments without a stream through SendTCPPacketStandalone.
//
// Segment layout after the Ethernet and IPv4 headers (ip/ipv4.h): the 20-byte TCP header, then
//   without SYN  NOP, NOP, timestamp (kind 8, length 10: TSval = cur_ts, TSecr = ts_recent)
//   with SYN     MSS (kind 2, length 4), NOP, NOP, timestamp, NOP, window scale (kind 3, length
//                3, wscale_mine); no SACK-permitted option
// The window field is rcv_wnd >> wscale_mine (unshifted on a SYN), 65535 when that exceeds 65534;
// a window of 0 sets need_wnd_adv. Payload is never copied: its packet buffer is chained behind
// the header buffer. Checksums go to the card when the I/O module takes request
// ZARE_DEV_CTL_TCPIP_CKSUM, else they are computed here (tcp/tcp_checksum.h).
//
// Threads: the core that owns the manager, inside its pass; nothing locks or allocates but the
// packet buffers.
#pragma once

#include <cstdint>

struct rte_mbuf;

namespace zumet::vorn::tcpstack {

struct zare_manager;
struct zare_sender;
struct tcp_stream;

// Flag bits of the TCP header, and the window-probe flag of SendTCPPacket (not written: it makes
// the sequence snd_nxt - 1).
inline constexpr uint8_t TCP_FLAG_FIN = 0x01;
inline constexpr uint8_t TCP_FLAG_SYN = 0x02;
inline constexpr uint8_t TCP_FLAG_RST = 0x04;
inline constexpr uint8_t TCP_FLAG_PSH = 0x08;
inline constexpr uint8_t TCP_FLAG_ACK = 0x10;
inline constexpr uint8_t TCP_FLAG_WACK = 0x80;

inline constexpr uint16_t TCP_HEADER_LEN = 20;
inline constexpr uint16_t TCP_OPT_TIMESTAMP_LEN = 12;  // NOP, NOP, timestamp
inline constexpr uint16_t TCP_OPT_SYN_LEN = 20;        // MSS, NOP, NOP, timestamp, NOP, wscale
// Largest segment a reply without a stream may make, options included.
inline constexpr uint16_t TCP_STANDALONE_MAX = 1460;

// Kinds of EnqueueACK.
enum tcp_ack_kind : uint8_t {
    ACK_OPT_AGGREGATE = 0,  // one more pending ACK
    ACK_OPT_NOW = 1,        // at least one pending ACK
    ACK_OPT_WACK = 2,       // a window-probe ACK
};

// Sends one segment of the stream with `flags`; `payload` (data_len `payload_len`), when given,
// is chained behind the header and belongs to the packet once this succeeds (the caller keeps it
// on failure). Sequence space used (payload, +1 with SYN or FIN; 0 for a pure ACK or RST), -1
// when payload and options exceed mss without segmentation offload (counted), -2 when IPOutput
// gave no buffer. Data, SYN and FIN arm the retransmission timer; pure ACKs never do.
int SendTCPPacket(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts, uint8_t flags,
                  rte_mbuf* payload, uint16_t payload_len);
// A reply to a segment without a stream: header and the timestamp block (TSval `ts`, TSecr
// `echo_ts`), no payload, the acknowledgement only with ACK. Addresses and ports network order,
// the rest host order. 1 with SYN or FIN, else 0; -1 when there is no buffer.
int SendTCPPacketStandalone(zare_manager* mgr, uint32_t saddr, uint16_t sport, uint32_t daddr,
                            uint16_t dport, uint32_t seq, uint32_t ack_seq, uint16_t window,
                            uint8_t flags, uint32_t ts, uint32_t echo_ts);

// Queues an ACK of `kind` (tcp_ack_kind) and puts the stream on its sender's ACK list. Outside
// ESTABLISHED, FIN_WAIT_1, FIN_WAIT_2 and CLOSE_WAIT it logs an error line and queues it anyway.
void EnqueueACK(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts, uint8_t kind);

// The walks of the pass, each over at most min(limit, the list's count on entry) streams from the
// head; the number visited.
//   control  the state's control segment (SYN, SYN|ACK, ACK, FIN|ACK, RST of a CLOSED stream,
//            which is then destroyed). No buffer: the stream goes back to the head and the walk
//            ends; any other failure puts it back at the tail.
//   ACK      the pending ACKs and window probe; what failed stays pending on the list.
//   data     FlushStreamSendQueue; a stream not done goes back to the tail, a full window or a
//            failed send (-3) ends the walk.
int WriteTCPControlList(zare_manager* mgr, zare_sender* sender, uint32_t cur_ts, int limit);
int WriteTCPACKList(zare_manager* mgr, zare_sender* sender, uint32_t cur_ts, int limit);
int WriteTCPDataList(zare_manager* mgr, zare_sender* sender, uint32_t cur_ts, int limit);

// Sends what the window allows from snd_nxt: a retransmission while snd_nxt is before the send
// queue's first unsent byte, else new data; segments of at most eff_mss (tso_seg_size with
// segmentation offload), never less than mss while data is in flight. Packets sent; -1 when all
// is sent but a write waits in the send queue's backlog; -3 when the window is full (a window
// probe is queued once no ACK went out for 500 ms and the peer's window is the limit) or a send
// failed.
int FlushStreamSendQueue(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts);

// Error-level lines naming each stream of the sender's control list.
void DumpControlList(zare_manager* mgr, zare_sender* sender);
// A debug line per option of `len` bytes at `options`; stops at an option that runs past the end.
void PrintTCPOptions(const uint8_t* options, int len);

}  // namespace zumet::vorn::tcpstack
