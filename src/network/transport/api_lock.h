// The API lock: how the transport's control entries serialise with each other and with the
// connection thread.
//
// Every control entry (initialisation and exit, workers, memory registration, servers,
// connections) and the connection thread's event processing run through rpc_call, which holds
// the process-wide reader/writer spin lock `rpc_lock` around the entry's internal function. Only
// the statistics dump (QxDumpStat) is a reader and may run beside other readers; every other
// entry is a writer and runs alone. A waiting writer does not hold back new readers.
//
// registered_rpc fixes the 16 entries and their sides, by index; an index outside the table is
// not a control entry, and rpc_call then returns 0 without touching the lock. A public entry is a
// thin function over its internal one:
//
//   int QxWorkerExit(unsigned worker_id) {
//       return static_cast<int>(rpc_call(QX_RPC_WORKER_EXIT, [&] {
//           return qx_worker_exit_internal(static_cast<uint16_t>(worker_id));
//       }));
//   }
//
// The lock spins (with a processor pause) and never sleeps: the sections it guards are short and
// the connection thread must get back to epoll_wait within milliseconds. It is not re-entrant:
// code that runs under it (the connection thread's work, callbacks made from there) calls the
// internal functions directly, never the public entries. The data path (SendMessage,
// PollCompletion, ReturnMem), the callback setters and the logging functions take no lock.
#pragma once

#include <cstdint>
#include <type_traits>

namespace zumet::vorn::network {

// Rows of registered_rpc: the internal function of each control entry (public entry in brackets).
enum qx_rpc_index_t : int {
    QX_RPC_DUMP_STAT = 0,               // qx_dump_stat_internal (QxDumpStat): reader
    QX_RPC_INIT = 1,                    // qx_init_internal (QxInit)
    QX_RPC_EXIT = 2,                    // qx_exit_internal (qx_exit)
    QX_RPC_WORKER_INIT = 3,             // qx_worker_init_internal (QxWorkerInit)
    QX_RPC_WORKER_EXIT = 4,             // qx_worker_exit_internal (QxWorkerExit)
    QX_RPC_SET = 5,                     // qx_set_internal (QxSet)
    QX_RPC_REGISTER_MEM = 6,            // register_mem_internal (RegisterMem)
    QX_RPC_UNREGISTER_MEM = 7,          // unregister_mem_internal (UnRegisterMem)
    QX_RPC_REGISTER_MEMS = 8,           // register_mems_internal (RegisterMems)
    QX_RPC_UNREGISTER_MEMS = 9,         // unregister_mems_internal (UnRegisterMems)
    QX_RPC_START_SERVER = 10,           // start_server_internal (StartServer)
    QX_RPC_STOP_SERVER = 11,            // stop_server_internal (StopServer)
    QX_RPC_OPEN_CONNECTION = 12,        // open_connection_internal (OpenConnection)
    QX_RPC_CLOSE_CONNECTION = 13,       // close_connection_internal (CloseConnection)
    QX_RPC_RESET_CONNECTION = 14,       // reset_connection_internal (ResetConnection)
    QX_RPC_PROC_CONNECTION_EVENT = 15,  // qx_proc_connection_event_internal (connection thread)
    QX_RPC_NUM = 16,
};

// One row: the lock side of the entry (1 reader, 0 writer).
struct qx_rpc_t {
    uint64_t reader;
};
extern const qx_rpc_t registered_rpc[QX_RPC_NUM];

// Takes and releases `rpc_lock` on one side; spins until it gets in.
void qx_rpc_lock_reader();
void qx_rpc_unlock_reader();
void qx_rpc_lock_writer();
void qx_rpc_unlock_writer();
// The lock word: 0 free, n > 0 readers inside, -1 a writer inside. A snapshot, for diagnostics.
int32_t qx_rpc_lock_state();

// Runs `internal` (a callable without arguments) as control entry `index` under its side of the
// lock and returns its result widened to 64 bits (0 for a callable that returns nothing). An
// index outside registered_rpc runs nothing, leaves the lock alone and returns 0.
template <typename Internal>
int64_t rpc_call(int index, Internal&& internal) {
    if (index < 0 || index >= QX_RPC_NUM) {
        return 0;
    }
    const bool reader = registered_rpc[index].reader != 0;
    if (reader) {
        qx_rpc_lock_reader();
    } else {
        qx_rpc_lock_writer();
    }
    int64_t result = 0;
    if constexpr (std::is_void_v<decltype(internal())>) {
        internal();
    } else {
        result = static_cast<int64_t>(internal());
    }
    if (reader) {
        qx_rpc_unlock_reader();
    } else {
        qx_rpc_unlock_writer();
    }
    return result;
}

}  // namespace zumet::vorn::network
