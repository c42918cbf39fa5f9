// The software verbs provider: an RDMA card in software for machines that have none. It offers
// the verbs of VerbsOps over the devices of a fabric directory (fabric.h) and carries reliable-
// connected and extended reliable-connected traffic between the processes that open them over Unix
// SEQPACKET sockets.
//
// What it does as a card does:
//   - devices, ports and GIDs as a RoCE card shows them, including a sysfs tree per device;
//   - protection domains, memory regions with local and remote keys, completion queues, RC QPs
//     with the state machine RESET -> INIT -> RTR -> RTS (ERR from anywhere), the attribute
//     masks each transition requires and allows, and the checks of every value;
//   - SEND (with or without immediate), RDMA WRITE (with or without immediate) and RDMA READ,
//     in 64 KiB packets with 24-bit PSNs, ACKs, NAKs, retransmission on time-out or sequence
//     error (retry count), RNR NAKs and waits (RNR retry 7: for ever);
//   - every key, range, access right and state checked where a card checks it, failing with
//     the completion status a card gives (IBV_WC_LOC_PROT_ERR, _LOC_LEN_ERR, _REM_ACCESS_ERR,
//     _REM_INV_REQ_ERR, _REM_OP_ERR, _RETRY_EXC_ERR, _RNR_RETRY_EXC_ERR), the QP then moving to
//     ERR and its other work completing with IBV_WC_WR_FLUSH_ERR; posting errors are the
//     errno values a card's library returns (EINVAL, ENOMEM);
//   - completions in send-queue order in lock-free rings that poll_cq reads without a system
//     call; an unsignalled request completes silently unless it fails;
//   - asynchronous events on `async_fd` (an eventfd, usable in epoll);
//   - a peer whose process goes away: its socket closes, and the oldest outstanding request
//     fails with IBV_WC_RETRY_EXC_ERR after a short time-out (20 ms), the rest flushing.
//   - XRC: domains (private, or shared by the file they are opened with), XRC send and receive
//     QPs, and XRC shared receive queues that a send names by number (xrc.cc);
// Not offered: UD and UC QPs, atomics, memory windows, inline data, basic (non-XRC) SRQs,
// completion channels (poll only), alternate paths.
//
// Each process that opens a device runs one progress thread per open context, and one control
// thread serving fault commands (faults.h) on its control socket.
#pragma once

#include <string>
#include <vector>

#include "network/transport/rdma/softverbs/fabric.h"
#include "network/transport/rdma/verbs/verbs_ops.h"

namespace zumet::vorn::network::softverbs {

// Installs the provider for qx_verbs() (verbs_ops.h): programs call it at start-up, before
// anything uses verbs.
void Install();

// The provider's table on the fabric directory `dir`, opened once per process: a later call
// with the same directory returns the same table, one with another directory NULL. NULL also
// when the directory is refused (logged with the reason).
const VerbsOps* Open(const std::string& dir);

// What one modify_qp of this process was given and answered (the attributes as passed, also
// for a refused call), in call order; the first kMaxModifyRecords calls after a clear are kept.
struct ModifyRecord {
    uint32_t qpn;
    int mask;
    ibv_qp_attr attr;
    int result;  // 0 or the errno value returned
};
inline constexpr size_t kMaxModifyRecords = 65536;
std::vector<ModifyRecord> ModifyRecords();
void ClearModifyRecords();

// Runs a fault command in this process / in process `pid` through its control socket (see
// faults.h); the answer is "ok" or "error: <why>".
std::string Inject(const std::string& command);
std::string Control(const std::string& dir, int pid, const std::string& command);

}  // namespace zumet::vorn::network::softverbs
