// The protocol module's environment hooks: what ties IOSlice blocks to transport buffers once the
// transport runs, and keeps each I/O thread's foreign-freed buffers flowing back.
//
//   GlobalRdmaInitialize  installs (AllocateBufDumpStat, FreeBuf) as the IOSlice handle
//                         allocator: from then on every IOSlice block made in any thread is a
//                         transport buffer of that thread's buffer domain (allocator.h). Run by
//                         network start-up once the transport started.
//   GlobalRdmaShutdown    puts the process heap back as the IOSlice block allocator, once the
//                         transport's buffers are gone (a start-up undone, network teardown);
//                         blocks made before keep the free hook they were made with.
//   ThreadInitialize      g_env_init: the I/O thread takes its buffer domain and return queue
//                         (a failure is logged; the thread then takes a domain at its first
//                         allocation).
//   ThreadPoll            g_env_poll: gives back what other threads freed into its domain.
//   ThreadShutdown        g_env_shut: drains, gives the domain back, ends its allocations.
//   DumpBufStats          "allocate buf failed. IOSlice.memory={}. qx_buf_stats: cur_used={},
//                         max_used={}. worker_stats: {}." with IOSlice::block_memory, the
//                         transport's buffer use now and at most, and QxDumpWorkerStat (at most
//                         8,191 characters; empty without a transport).
//   AllocateBufDumpStat   AllocateBuf, logging DumpBufStats at error when it gives null.
//
// Threads: the thread hooks act on the calling thread's state only; GlobalRdmaInitialize runs
// before any I/O thread starts.
#pragma once

#include <cstddef>
#include <string>

namespace zumet::vorn::network::protocol {

void GlobalRdmaInitialize();
void GlobalRdmaShutdown();
void ThreadInitialize();
void ThreadPoll();
void ThreadShutdown();
std::string DumpBufStats();
void* AllocateBufDumpStat(size_t size, void** handle);

}  // namespace zumet::vorn::network::protocol
