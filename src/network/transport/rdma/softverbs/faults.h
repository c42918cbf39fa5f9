// Fault injection of the software provider: what a test does to a card that a real one only
// does on a bad day. The same commands run in process (Inject) and through the control socket
// of a process (Control, so that a test can break its peer). A command is one line of words;
// the answer is "ok" or "error: <why>", and a refused command changes nothing.
//
//   qp_error <dev> <qpn> [fatal|req_err|access_err]
//       moves the QP to ERR (its outstanding work flushes with IBV_WC_WR_FLUSH_ERR), raising
//       IBV_EVENT_QP_FATAL / _REQ_ERR / _ACCESS_ERR when named
//   cq_error <dev> <qpn> send|recv
//       puts the QP's send or receive CQ in error: IBV_EVENT_CQ_ERR, polls fail with EIO
//   device_fatal <dev>
//       IBV_EVENT_DEVICE_FATAL; every QP flushes; later calls that need the device fail (EIO)
//   gid_change <dev> <index> <gid>
//       rewrites the sysfs GID file and raises IBV_EVENT_GID_CHANGE
//   port_event <dev> active|err|lid_change|pkey_change|sm_change|client_reregister
//       raises the port event on port 1; "err" takes the port down (its packets are lost) and
//       "active" brings it up again
//   drop <dev> <n>            the next n packets sent by the device's contexts are lost
//   delay <dev> <n> <ms>      the next n packets (and those queued behind them) leave ms later
//   fail <slot> <errno> [n]   the next n (default 1) calls of the verbs slot fail with errno
//                             (slot names as in VerbsOps; free_device_list and
//                             ack_async_event cannot fail); n = 0 takes back what is armed
// <dev> names a device of the fabric; commands reach every context of it in the process.
#pragma once

#include <atomic>
#include <string>

#include "network/transport/rdma/softverbs/fabric.h"

namespace zumet::vorn::network::softverbs {

enum class Slot : int {
    kGetDeviceList,
    kFreeDeviceList,
    kGetDeviceName,
    kOpenDevice,
    kCloseDevice,
    kQueryDevice,
    kQueryPort,
    kQueryGid,
    kGetAsyncEvent,
    kAckAsyncEvent,
    kAllocPd,
    kDeallocPd,
    kRegMr,
    kDeregMr,
    kCreateCq,
    kDestroyCq,
    kPollCq,
    kCreateQp,
    kModifyQp,
    kQueryQp,
    kDestroyQp,
    kPostSend,
    kPostRecv,
    kOpenXrcd,
    kCloseXrcd,
    kCreateQpEx,
    kCreateSrqEx,
    kDestroySrq,
    kGetSrqNum,
    kPostSrqRecv,
    kCount,
};

// Slots with failures armed; 0 keeps the check below to one load.
extern std::atomic<int> g_armed_slots;
int TakeInjectedFailureSlow(Slot slot);

// The errno the current call of `slot` must fail with, or 0; uses up one armed failure.
inline int TakeInjectedFailure(Slot slot) {
    if (g_armed_slots.load(std::memory_order_relaxed) == 0) {
        return 0;
    }
    return TakeInjectedFailureSlow(slot);
}

// Runs one command (see above) in this process.
std::string RunFaultCommand(const std::string& command);

// Serves RunFaultCommand on the process's control socket of `fabric` (a thread of its own,
// for the life of the process). 0 or an errno value.
int StartControlServer(const Fabric& fabric);

// Sends `command` to the control socket of process `pid` on the fabric `dir` and waits for its
// answer (at most `timeout_ms`). 0 or an errno value.
int SendControlCommand(const std::string& dir, int pid, const std::string& command,
                       std::string* reply, int timeout_ms);

}  // namespace zumet::vorn::network::softverbs
