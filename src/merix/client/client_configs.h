// ClientConfigs: the process-wide configuration of the merix client.
//
// It holds the chunk client's options record (master address lists, the flag that sends the merix
// client's chunk I/O over the own protocol, the chunk-master RPC time-out) and a Configs of its
// own named "merix_client", read once from the configuration file: section [global], then
// [merix_client], later values overriding earlier ones. Every part of the merix client reads its
// keys through GetInstance() at the moment it uses them and keeps no copy.
//
// A file that cannot be accessed leaves every key at its default (Configs prints one line on
// standard error). A file that is refused (malformed, or a value that its option refuses, such as
// a 0 that would make the client spin: see config/option_checks.h) changes nothing either: the
// keys keep their defaults, `read_result` is kReadConfigFailed (11203) and `read_error` names the
// file and the refusal. The client's start-up reports that instead of running on defaults.
//
// Threads: GetInstance may be called from any thread; the first call builds the object under a
// one-time initialisation (concurrent callers wait for it). Nothing is written afterwards.
#pragma once

#include <memory>
#include <string>

#include "config/configs.h"
#include "store/client/chunkclient/chunkclient_records.h"

namespace zumet::vorn::merix::client {

class ClientConfigs {
  public:
    // The one instance of the process, read from the Configs' default path ("/etc/vorn/vorn.conf")
    // on first use; never destroyed.
    static ClientConfigs* GetInstance();

    // Reads the file at `path` as described above; the options record is the chunk client's
    // process-wide one (created with its built-in defaults if the chunk client has not made it).
    explicit ClientConfigs(const std::string& path);
    ClientConfigs(const ClientConfigs&) = delete;
    ClientConfigs& operator=(const ClientConfigs&) = delete;

    store::cc::ChunkClientOptions* options;
    std::shared_ptr<common::Configs> configs;  // named "merix_client"
    int read_result = 0;                       // 0, or kReadConfigFailed when the file was refused
    std::string read_error;                    // why the file was refused; empty otherwise
};

}  // namespace zumet::vorn::merix::client
