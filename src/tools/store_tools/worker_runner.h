// The worker modes of vorn_cc (bench_write, bench_read, long_test, long_test_unalign): the main
// thread starts --thread_num workers, each with its own chunk client bound to its own network
// sub-queue and, with --cpu_set, pinned to one CPU, and prints throughput and latency once per
// second until the process is asked to quit (SIGINT or SIGTERM) or a worker cannot start; then it
// waits for the workers.
//
// Threads: the recorders and the failure reports below are the only state the workers share with
// each other and with the main thread (both are thread-safe); everything else of a worker is its
// own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rpc/latency_recorder.h"

namespace zumet::vorn::store {

// Latency in microseconds of benchmark requests and long-test appends.
extern rpc::LatencyRecorder g_latency_recorder;
// Bytes added per long-test append.
extern rpc::LatencyRecorder g_width_recorder;
// Registered, never fed.
extern rpc::LatencyRecorder g_read_latency_recorder;
extern rpc::LatencyRecorder g_read_width_recorder;

// The workers' CPU list from the text of --cpu_set: empty without threads, for an empty text,
// for brackets that do not enclose the whole text, and for a list that does not parse (which
// prints a warning); a text without brackets is read as if enclosed in them. Prints a warning
// when the list holds fewer CPUs than --thread_num.
void GetIOThreadCPUs(const std::string& cpu_set, std::vector<int>* cpus);

// The CPU of worker `index`: -1 for an empty list, else cpus[index mod size]; a CPU below 1 or
// not below `online_cpus` prints "Warning: invalid cpu id <cpu>" and gives -1 (CPU 0 is kept
// for the rest of the system).
int WorkerCpu(uint32_t index, const std::vector<int>& cpus, long online_cpus);

// Names the calling thread <prefix><cpu> and pins it to `cpu` alone (CPU numbers below 1024).
void PinCurrentThread(const char* prefix, int cpu);

// The network sub-queue a worker's chunk client must carry: over RPC the worker's index; over
// the own protocol the calling thread's own sub-queue (the one its chunk client's start-up makes
// it a transport worker of), so that the client polls and opens its connections on the queues of
// the thread that owns it, whatever order the workers started in.
int WorkerSubQueue(uint32_t index);

// Runs the workers of --type and the report loop until the process is asked to quit or a worker
// reports that it cannot start; then stops and joins the workers. Returns, in this order of
// precedence: -22 without any worker (--thread_num=0); -1 when a worker thread could not be
// created (the ones started are stopped and joined at once, without the report loop); the code
// of the first worker that could not start; the first failure a worker reported at its end;
// else 0. Every worker thread has ended when it returns.
int RunWorkers();

// Called by a worker (any worker thread) that cannot start: its chunk client, pool, first
// chunks or arguments failed, and it has printed why. The report loop then ends at once, every
// other worker is asked to stop, and `code` (never 0) becomes the tool's result.
void ReportWorkerStartFailure(int code);
// Called by a worker at its end with the failure of its run, if any (a failed request, a seal):
// the tool's result is then not 0 either.
void ReportWorkerFailure(int code);
// True once the process was asked to quit (SIGINT, SIGTERM) or a worker could not start: the
// workers' loops end on it. Any thread.
bool WorkersShouldStop();

}  // namespace zumet::vorn::store
