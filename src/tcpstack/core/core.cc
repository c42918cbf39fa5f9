// zare_init and zare_destroy: the stack's start-up steps in their order, and their undoing.
#include "tcpstack/core/core.h"

#include <rte_dev.h>
#include <rte_ethdev.h>
#include <rte_launch.h>
#include <rte_lcore.h>
#include <rte_spinlock.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "tcpstack/arp/arp.h"
#include "tcpstack/arp/neighbour.h"
#include "tcpstack/capture/pcap_capture.h"
#include "tcpstack/core/context.h"
#include "tcpstack/core/layout.h"
#include "tcpstack/core/rcu.h"
#include "tcpstack/io/io_module.h"
#include "tcpstack/log/log.h"
#include "tcpstack/mgmt/ctl_thread.h"
#include "tcpstack/mgmt/dpcmd.h"
#include "tcpstack/mgmt/zare_rpc.h"

namespace zumet::vorn::tcpstack {

// Both are defined in context.cc and not declared in its header, so a change of type there must be
// repeated here by hand.
extern int context_count;
extern rte_spinlock_t context_lock;

namespace {

constexpr const char kModule[] = "core";

// Process-wide tables are indexed by CPU id.
constexpr long kMaxOnlineCpus = ZARE_MAX_CPUS;

// The application's SIGINT handler, stored and handed back only.
sighandler_t g_app_sigint_handler = nullptr;

// The ports of step 7: each probed port gets a record, in use when the device filter names it.
int SetUpPorts(const zare_init_options* options) {
    const uint16_t available = rte_eth_dev_count_avail();
    // Port ids must run from 0 without a gap: with ports 0 and 2 present the count is 2, port 1 is
    // not valid, and start-up fails.
    for (uint16_t port = 0; port < available; ++port) {
        if (!rte_eth_dev_is_valid_port(port)) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "port %d is unused before being probed.\n",
                     port);
            return -1;
        }
        rte_eth_dev_info info;
        // A port whose details cannot be read is passed over without a record and does not stop
        // the start.
        if (rte_eth_dev_info_get(port, &info) != 0) {
            continue;
        }
        const char* name = rte_dev_name(info.device);
        // The device's name is searched for inside the filter text, not the other way round: the
        // filter "devA,devB" puts devB in use. Without a filter every port is in use; with one, a
        // device without a name is not.
        const bool in_use = options->dev_filter == nullptr ||
                            (name != nullptr && strstr(options->dev_filter, name) != nullptr);
        if (setup_dpdk_device(port, in_use, &info) != 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Error occured while seting the port %d.\n",
                     port);
            return -1;
        }
    }
    return 0;
}

// Steps 4 on; any failure leaves the configuration to be unloaded by the caller.
int InitFromConfiguration(const zare_init_options* options) {
    // Comes first because the later steps read CONFIG, such as rpc_addr on the next call.
    if (LoadConfiguration(options) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Error occured while loading configuration.\n");
        return -1;
    }
    if (zare_rpc_initialize(CONFIG.rpc_addr) < 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Error start rpc server.\n");
        return -1;
    }
    if (zare_hwq_and_tcp_port_assign() != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "Error occured while assigning hw q and tcp port range for each cpu.\n");
        return -1;
    }
    if (SetUpPorts(options) != 0) {
        return -1;
    }
    // Taken straight from the caller's options, after the load has filled CONFIG.
    CONFIG.tx_payload_flag = options->tx_payload_flag;
    pal_rcu_init();
    init_neighbour();
    if (SetRoutingTable() != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Error occured while loading routing table.\n");
        return -1;
    }
    SetARPTable();
    if (init_pcap() < 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to init zare pcap\n");
        return -1;
    }
    // Once per process: a later start finds the sampler in its slot.
    static const bool sampler_registered = [] {
        // A failed registration is logged but does not stop the start. The lambda returns true
        // either way, so a later zare_init does not try again.
        if (sys_dpcmd_register(ZARE_DPCMD_CPU_USAGE, zare_callback) != 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Register sys dpcmd get cpu usage failed\n");
        }
        return true;
    }();
    (void)sampler_registered;
    if (current_iomodule_func->load() < 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to load io module.\n");
        return -1;
    }
    // Kept as the last step: the failure path in zare_init does not stop this thread, so a step
    // that failed after it would leave the thread running.
    if (create_ctl_thread() != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to create zare ctl thread\n");
        return -1;
    }
    return 0;
}

}  // namespace

int zare_init(const zare_init_options* options) {
    if (rte_eth_dev_count_avail() == 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "You cntnot run zare without bind net devivce.\n");
        return -1;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // With 256 CPUs online the start goes on; with 257 it is refused and the message asks for the
    // last 1 to be disabled.
    if (online > kMaxOnlineCpus) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "You cannot run zARE with more than %d cores due to your static zARE "
                 "configuration. Please disable the last %d cores in your system.\n",
                 ZARE_MAX_CPUS, static_cast<int>(online - kMaxOnlineCpus));
        return -1;
    }
    // The pointers are dropped without being freed, so contexts of an earlier run must have been
    // destroyed before the stack is started again.
    for (int cpu = 0; cpu < ZARE_MAX_CPUS; ++cpu) {
        g_zare[cpu] = nullptr;
        g_pctx[cpu] = nullptr;
        cpu_in_use[cpu] = 0;
    }
    master_cpu = -1;
    // Order numbers start at 0 again, so the next context takes the first entry of the new layout.
    context_count = 0;
    rte_spinlock_init(&context_lock);
    zare_free_layout();
    if (InitFromConfiguration(options) != 0) {
        // The capture and the management server stop too, so that a later start can listen.
        uninit_pcap();
        zare_rpc_finish();
        UnloadConfiguration();
        return -1;
    }
    return 0;
}

// Destroys no context itself: it waits for the worker cores and then stops the process-wide
// services. The wait reads CONFIG.cpu_mask, so it has to come before UnloadConfiguration.
void zare_destroy() {
    const unsigned main_lcore = rte_get_main_lcore();
    for (int cpu = 0; cpu < ZARE_MAX_CONTEXT_CPUS; ++cpu) {
        // The main lcore is left out because rte_eal_wait_lcore is for workers launched from it.
        // CPUs without a context are not waited for.
        if (CPU_ISSET(cpu, &CONFIG.cpu_mask) && cpu_in_use[cpu] != 0 &&
            static_cast<unsigned>(cpu) != main_lcore && rte_lcore_is_enabled(cpu)) {
            rte_eal_wait_lcore(static_cast<unsigned>(cpu));
        }
    }
    // The control thread, the capture and the management server are stopped before the
    // configuration is unloaded.
    kill_ctl_thread();
    uninit_pcap();
    zare_rpc_finish();
    zare_arp_reap_pings();
    UnloadConfiguration();
    zare_free_layout();
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "All ZARE threads are joined.\n");
}

// Copies the current values out. The initialiser goes by position, so its order must follow the
// declaration order of zare_conf's members.
int zare_getconf(zare_conf* conf) {
    if (conf == nullptr) {
        return -1;
    }
    *conf = {CONFIG.num_cores,   CONFIG.max_concurrency, CONFIG.max_num_buffers, CONFIG.rcvbuf_size,
             CONFIG.sndbuf_size, CONFIG.tcp_timewait,    CONFIG.tcp_timeout};
    return 0;
}

int zare_setconf(const zare_conf* conf) {
    if (conf == nullptr) {
        return -1;
    }
    // Zero or a negative number means "leave as it is": a conf with rcvbuf_size 8192 and zeros
    // elsewhere changes that one field. The pairs must all have the same type for the list to
    // compile. A context that already exists keeps pools and queues sized by the old
    // max_concurrency.
    for (auto [value, field] : {std::pair{conf->num_cores, &CONFIG.num_cores},
                                std::pair{conf->max_concurrency, &CONFIG.max_concurrency},
                                std::pair{conf->max_num_buffers, &CONFIG.max_num_buffers},
                                std::pair{conf->rcvbuf_size, &CONFIG.rcvbuf_size},
                                std::pair{conf->sndbuf_size, &CONFIG.sndbuf_size},
                                std::pair{conf->tcp_timewait, &CONFIG.tcp_timewait},
                                std::pair{conf->tcp_timeout, &CONFIG.tcp_timeout}}) {
        if (value > 0) {
            *field = value;
        }
    }
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "Configuration updated by zare_setconf().\n");
    return 0;
}

sighandler_t zare_register_signal(int signum, sighandler_t handler) {
    // SIGINT is not passed to the system. The handler is swapped into the stored slot and the one
    // before it is returned, which is null on the first call.
    if (signum == SIGINT) {
        const sighandler_t previous = g_app_sigint_handler;
        g_app_sigint_handler = handler;
        return previous;
    }
    const sighandler_t previous = signal(signum, handler);
    // The error is printed and SIG_ERR still goes back to the caller, who has to check for it
    // before using the result as a handler.
    if (previous == SIG_ERR) {
        perror("signal");
    }
    return previous;
}

}  // namespace zumet::vorn::tcpstack
