// vorn_testcluster: runs a loopback test cluster from a description file until SIGTERM or SIGINT.
//
//   vorn_testcluster --description=FILE [--conf_dir=/etc/vorn] [--log_dir=<conf_dir>/log]
//                    [--any_port] [--show_placement] [--control=ADDR]
//                    [--own_protocol_high_priority] [--own_protocol_warm]
//
// Starts every chunk master, chunk server, file-system master and metadata server of the
// description (description_parser.h), then writes the client's vorn.conf (with fm_addr_list when
// the description has file-system masters) and vorn_log.conf into --conf_dir (vorn.conf last, so
// that a waiting reader finds both), prints one "ready" line and waits. The description's notices
// (pools whose placement groups share a chunk server) go to standard error; --show_placement prints
// every placement group's disks and servers before the ready line. --any_port binds every endpoint
// to a free port instead of the described one; vorn.conf and the maps name the ports bound (data
// addresses keep their ports). Chunk servers with a data address are served over the own protocol
// too (own_protocol_endpoint.h), and vorn.conf then carries the client's own-protocol keys;
// --own_protocol_high_priority adds the high-priority server domain to that endpoint and turns
// the client's high-priority channel on in vorn.conf to match; --own_protocol_warm faults that
// endpoint's transport memory in before the ready line (for benchmarks).
// --control=ADDR serves the test-only control service (cluster_control.proto) on ADDR, through
// which tests in other processes set knobs, read counters and stop or restart chunk servers.
// The program logs into --log_dir through the vorn_log.conf it wrote, as process kind
// "chunkserver". --help and --helpshort print this program's flags, --helpfull every flag; both
// exit 0. A missing --conf_dir is created (mode 0700). Exit status: 0 after a signal, 1 when the
// description, the configuration directory, the log settings or the start fails.
#include <gflags/gflags.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cluster/client_config.h"
#include "cluster/cluster_control_service.h"
#include "cluster/description_parser.h"
#include "cluster/placement.h"
#include "cluster/test_cluster.h"
#include "vorn_log.h"

DEFINE_string(description, "", "cluster description file");
DEFINE_string(
    conf_dir, "/etc/vorn",
    "directory for the client's vorn.conf and vorn_log.conf (made, mode 0700, if missing)");
DEFINE_string(log_dir, "", "log directory named in vorn_log.conf (empty: <conf_dir>/log)");
DEFINE_bool(any_port, false, "bind every endpoint to a free port instead of the described one");
DEFINE_string(control, "", "serve the test-only control service on this ip:port (empty: none)");
DEFINE_bool(show_placement, false,
            "print every placement group's disks and chunk servers before the ready line");
DEFINE_bool(own_protocol_high_priority, false,
            "serve the own protocol's high-priority channel too, and have clients open it");
DEFINE_bool(own_protocol_warm, false,
            "fault the own-protocol endpoint's transport memory in at start, so that the first "
            "requests are served as fast as later ones");

namespace {

using namespace zumet::vorn;

std::string WithAnyPort(const std::string& address) {
    return address.substr(0, address.rfind(':') + 1) + "0";
}

int Run() {
    std::ifstream file(FLAGS_description);
    std::stringstream text;
    text << file.rdbuf();
    if (!file) {
        std::cerr << "vorn_testcluster: cannot read description " << FLAGS_description << "\n";
        return 1;
    }
    testcluster::ClusterDescription description;
    std::string error;
    if (!testcluster::ParseClusterDescription(text.str(), &description, &error)) {
        std::cerr << "vorn_testcluster: " << FLAGS_description << ": " << error << "\n";
        return 1;
    }
    for (const std::string& notice : description.notices)
        std::cerr << "vorn_testcluster: " << notice << "\n";
    if (FLAGS_any_port) {
        for (std::string& address : description.masters)
            address = WithAnyPort(address);
        for (auto& server : description.servers)
            server.address = WithAnyPort(server.address);
        for (std::string& address : description.merix.fs_masters)
            address = WithAnyPort(address);
        for (auto& mds : description.merix.mds)
            mds.address = WithAnyPort(mds.address);
    }

    testcluster::ClientConfigSettings settings;
    settings.conf_dir = FLAGS_conf_dir;
    settings.log_dir = FLAGS_log_dir;
    // Block the stop signals before any thread starts, so that only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    if (!testcluster::WriteLogSettings(settings, &error)) {
        std::cerr << "vorn_testcluster: " << error << "\n";
        return 1;
    }
    // The services log through the settings written for the clients, which so prove usable.
    try {
        Logger::Initialize(settings.conf_dir + "/vorn_log.conf", chunkserver);
    } catch (const std::exception& failure) {
        std::cerr << "vorn_testcluster: the log settings written do not load: " << failure.what()
                  << "\n";
        return 1;
    }
    testcluster::OwnProtocolSettings own_protocol;
    own_protocol.high_priority_channel = FLAGS_own_protocol_high_priority;
    own_protocol.warm_transport_region = FLAGS_own_protocol_warm;
    auto cluster = testcluster::TestCluster::Start(description, &error, own_protocol);
    if (cluster != nullptr) {
        settings.fs_master_addresses = cluster->fs_master_addresses();
        if (cluster->serves_own_protocol())
            settings.own_protocol = cluster->own_protocol_settings();
    }
    if (cluster == nullptr ||
        !testcluster::WriteClientConfig(cluster->master_addresses(), settings, &error)) {
        std::cerr << "vorn_testcluster: " << error << "\n";
        return 1;
    }
    testcluster::ClusterControlService control(cluster.get());
    rpc::Server control_server;
    if (!FLAGS_control.empty() &&
        (control_server.AddService(&control, rpc::SERVER_DOESNT_OWN_SERVICE) != 0 ||
         control_server.Start(FLAGS_control.c_str()) != 0)) {
        std::cerr << "vorn_testcluster: cannot serve the control service on " << FLAGS_control
                  << "\n";
        return 1;
    }
    if (FLAGS_show_placement) {
        for (const std::string& line : testcluster::DescribePlacement(description))
            std::cout << "vorn_testcluster: placement " << line << "\n";
    }
    std::string masters;
    for (const std::string& address : cluster->master_addresses())
        masters += " " + address;
    if (!settings.fs_master_addresses.empty()) {
        masters += ", file-system masters";
        for (const std::string& address : settings.fs_master_addresses)
            masters += " " + address;
    }
    std::cout << "vorn_testcluster: ready, chunk masters" << masters << ", configuration "
              << settings.conf_dir << "/vorn.conf" << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    std::cout << "vorn_testcluster: stopping on signal " << signal_number << std::endl;
    if (control_server.IsRunning()) {
        control_server.Stop();
        control_server.Join();
    }
    return 0;
}

// A boolean flag of the flag library (its help flags) set on the command line.
bool LibraryFlagSet(const char* name) {
    std::string value;
    return gflags::GetCommandLineOption(name, &value) && value == "true";
}

}  // namespace

int main(int argc, char** argv) {
    gflags::SetUsageMessage("runs a loopback test cluster: --description=FILE");
    gflags::ParseCommandLineNonHelpFlags(&argc, &argv, true);
    if (LibraryFlagSet("help") || LibraryFlagSet("helpshort")) {
        gflags::ShowUsageWithFlagsRestrict(argv[0], "vorn_testcluster_main");
        return 0;
    }
    if (LibraryFlagSet("helpfull")) {
        gflags::ShowUsageWithFlags(argv[0]);
        return 0;
    }
    gflags::HandleCommandLineHelpFlags();  // the library's other help flags print and exit
    if (FLAGS_description.empty()) {
        std::cerr << "vorn_testcluster: --description=FILE is required\n";
        return 1;
    }
    return Run();
}
