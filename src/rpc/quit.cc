/*
 * Turns SIGINT and SIGTERM into a flag that loops can poll: the first query installs one handler
 * for both signals, and the handler sets the flag, which stays set, before it passes the signal
 * on.
 */
#include "rpc/quit.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace zumet::vorn::rpc {
namespace {

std::atomic<bool> g_asked_to_quit{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

struct sigaction g_previous_int;
struct sigaction g_previous_term;

// SA_SIGINFO tells which of the two handler members is in use, so it is tested before either is
// read. SIG_DFL and SIG_IGN are markers, not functions to call.
void RunPrevious(const struct sigaction& previous, int signo, siginfo_t* info, void* context) {
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(signo, info, context);
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
               previous.sa_handler != nullptr) {
        previous.sa_handler(signo);
    }
}

void OnQuitSignal(int signo, siginfo_t* info, void* context) {
    g_asked_to_quit.store(true, std::memory_order_relaxed);
    RunPrevious(signo == SIGINT ? g_previous_int : g_previous_term, signo, info, context);
}

void InstallHandlers() {
    struct sigaction action {};
    action.sa_sigaction = &OnQuitSignal;
    // SA_RESTART resumes restartable system calls after the handler, so loops learn of the signal
    // from the query.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &g_previous_int);
    sigaction(SIGTERM, &action, &g_previous_term);
}

}  // namespace

bool IsAskedToQuit() {
    static std::once_flag installed;
    std::call_once(installed, InstallHandlers);
    return g_asked_to_quit.load(std::memory_order_relaxed);
}

}  // namespace zumet::vorn::rpc
