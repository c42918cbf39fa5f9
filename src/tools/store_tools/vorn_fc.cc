// vorn_fc: the merix file-system tool. One run does one operation, chosen by --type
// (fs_commands.h), through the facade MerixClient: start the client, run the operation, stop.
// Chunk I/O always goes over RPC.
//
// The command line is read first: --help and --helpshort print the tool's flags, --helpfull every
// flag, --version the version, each with status 0 before any cluster is needed. An unknown
// --type is refused before anything runs: one line with the type, the list of types on standard
// error, status -22 (234). A client that gets no id from the file-system masters within the
// facade's bound ends the run with -12308 and a line naming the masters.
//
// Exit status: the operation's result, of which the system keeps the low 8 bits; a non-zero
// result whose low 8 bits are 0 exits with 1, so that no failure reads as success.
#include <gflags/gflags.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <boost/property_tree/ini_parser.hpp>

#include "config/configs.h"
#include "merix/client/libmerixclient/libmerixclient.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tools/store_tools/fs_commands.h"
#include "tools/store_tools/vorn_fc_flags.h"
#include "vorn_log.h"

namespace {

using namespace zumet::vorn;

constexpr int kInvalidArgument = -22;

int ExitStatus(int result) {
    return result != 0 && (result & 0xff) == 0 ? 1 : result;
}

// A boolean flag of the flag library (its help flags) set on the command line.
bool LibraryFlagSet(const char* name) {
    std::string value;
    return gflags::GetCommandLineOption(name, &value) && value == "true";
}

std::string FsMasterList() {
    std::string masters;
    for (const std::string& address : store::cc::ChunkClientOptions::GetInstance()->fm_addr_list) {
        masters += (masters.empty() ? "" : ",") + address;
    }
    return masters.empty() ? "(none configured)" : masters;
}

}  // namespace

int main(int argc, char** argv) {
    gflags::SetUsageMessage(std::string("\nUSAGE:\n") + argv[0] + " [OPTIONS]");
    gflags::SetVersionString(VORN_VERSION);
    gflags::ParseCommandLineNonHelpFlags(&argc, &argv, true);
    if (LibraryFlagSet("help") || LibraryFlagSet("helpshort")) {
        gflags::ShowUsageWithFlagsRestrict(gflags::GetArgv0(), "vorn_fc");
        return 0;
    }
    if (LibraryFlagSet("helpfull")) {
        gflags::ShowUsageWithFlags(gflags::GetArgv0());
        return 0;
    }
    // The library's other help flags and --version print and end the process here.
    gflags::HandleCommandLineHelpFlags();

    const store::fc::FsCommand command = store::fc::FindFsCommand(FLAGS_type);
    if (command == nullptr) {
        std::printf("error Merix operation=%s, please input correct Merix operation\n",
                    FLAGS_type.c_str());
        std::fprintf(stderr, "the operations are %s\n", store::fc::FsCommandNames().c_str());
        return ExitStatus(kInvalidArgument);
    }

    // A configuration file that cannot be parsed or holds a refused value stops the tool; log
    // settings that do not load only cost the log.
    try {
        Logger::Init(log_service_type::vorn_fc);
    } catch (const common::ConfigValueError& error) {
        std::fprintf(stderr, "configuration refused: %s\n", error.what());
        return ExitStatus(kInvalidArgument);
    } catch (const boost::property_tree::ini_parser_error& error) {
        std::fprintf(stderr, "configuration refused: %s\n", error.what());
        return ExitStatus(kInvalidArgument);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "log settings not loaded: %s\n", error.what());
    }
    store::cc::ChunkClientOptions::GetInstance()->use_brpc = true;
    if (const int r = store::fc::MerixClient::GlobalInitOpt(); r != 0) {
        std::fprintf(stderr, "the chunk client could not start, ret = %d\n", r);
        return ExitStatus(r < 0 ? r : -r);
    }
    auto client = std::make_unique<store::fc::MerixClient>();
    int result = client->Init();
    if (result != 0) {
        std::fprintf(stderr,
                     "MerixClient Init fail! ret = %d: no client id from the file-system masters "
                     "%s\n",
                     result, FsMasterList().c_str());
    } else {
        result = command(client.get());
    }
    client->UnInit();
    client.reset();
    std::fflush(stdout);
    return ExitStatus(result);
}
