// CPU affinity lists: I/O threads that poll the network are pinned one per CPU.
//
// An operator writes a CPU list as text; ParseCPURangeString turns it into CPU numbers. One
// process-wide list (g_affinity_list) hands its CPUs out one after another to the threads that
// call SetSelfAffinity, each CPU once until InitCPUs restarts the hand-out, and
// SetProcessAffinity keeps the rest of the process off the listed CPUs.
//
// List syntax (white space around the whole text and around each element is ignored):
//   ""            no CPU
//   "7", "[7]"    one CPU (every character a decimal digit, else no CPU: "7a" gives none)
//   "[0, 2,4]"    an array, in the written order, duplicates kept; elements are signed decimal
//                 integers with std::stoi's rules (text after the leading number is ignored)
//   "[s:e:t]"     a range s, s+t, ... up to and including e; an empty s is 0, an empty e the
//                 number of processors (get_nprocs), an absent or empty t is 1; a range of more
//                 than three parts gives no CPU
// A text with "," after its opening bracket is an array even when it also holds ":".
//
// Errors: the parse throws std::invalid_argument (an element that is not a number, a range step
// of 0 or less, a range end at or beyond CPU_SETSIZE, a range of more than CPU_SETSIZE CPUs) or
// std::out_of_range (an element beyond int). InitCPUs of a text logs the error on the "common"
// channel and leaves the list as it was; nothing else here throws.
//
// Threads: every function may be called from any thread. Filling and hand-out are serialised by
// the list's upgrade lock, so no list position is handed out twice; readers share the lock.
// g_self_affinity is per thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/shared_spin_lock.h"

namespace zumet::vorn::common::affinity_list {

class AffinityList {
  public:
    // The next CPU of the list, or -1 when the list is empty or every CPU was handed out.
    int SelectOne();

    SharedSpinLock lock;
    std::vector<int> cpus;  // CPU numbers in list order
    uint32_t next = 0;      // index of the next CPU to hand out
};

// The one process-wide list; empty at start.
extern AffinityList g_affinity_list;
// The CPU that this thread took from the list, -1 when none.
extern thread_local int g_self_affinity;

// Parses one CPU list (syntax above). Throws as described above.
std::vector<int> ParseCPURangeString(const std::string& cpu_range_str);

// The two bracket forms; `cpu_range` still holds its brackets. The result replaces *cpu_list.
// An empty text or a null output is a broken invariant (assertion), and so is a range text
// without ":".
void ParseNumberArrayString(const std::string& cpu_range, std::vector<int>* cpu_list);
void ParseNumberRangeString(const std::string& cpu_range, std::vector<int>* cpu_list);

// Fills the global list once: an empty argument changes nothing; a list that already holds CPUs
// keeps them and only restarts the hand-out.
void InitCPUs(std::vector<int> cpus);
// Parses and fills; a parse error is logged and leaves the list unchanged.
void InitCPUs(const std::string& cpu_range_str);
// Empties the global list.
void ResetCPUs();
// The next CPU of the global list, or -1.
int SelectOneCPU();

// Pins the calling thread to the next CPU of the global list and returns it; -1 when the list
// has none left, the CPU is outside 0 .. hardware_concurrency - 1 or pinning fails (the last two
// are logged). Without `force`, a thread that already holds a CPU gets it back unchanged.
int SetSelfAffinity(bool force);
// The calling thread's CPU from SetSelfAffinity, -1 when none.
int GetSelfAffinity();

// Removes the listed CPUs, and then CPUs 0 and 1, from the calling thread's CPU mask (the mask
// that threads it creates afterwards inherit); each step is applied only when it leaves at least
// one CPU.
void SetProcessAffinity();

}  // namespace zumet::vorn::common::affinity_list
