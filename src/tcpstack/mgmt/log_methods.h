// The log methods of the management server: the two thresholds and the debug flags of the stack's
// logger (log/log.h, log/log_flags.h), each under its name and a deprecated older alias:
//
//   method                 alias                  params            result
//   "log_set_print_level"  "set_log_print_level"  {"level": name}   true
//   "log_get_print_level"  "get_log_print_level"  none              the level's name
//   "log_set_level"        "set_log_level"        {"level": name}   true
//   "log_get_level"        "get_log_level"        none              the level's name
//   "log_set_flag"         "set_log_flag"         {"flag": name}    true
//   "log_clear_flag"       "clear_log_flag"       {"flag": name}    true
//   "log_get_flags"        "get_log_flags"        none              {flag: enabled} in name order
//
// Level names are "ERROR", "WARNING", "NOTICE", "INFO" and "DEBUG" (0 to 4), taken in any case and
// answered in upper case. Errors: parameters that do not decode -32603 "zare_json_decode_object
// failed"; an unknown level name -32602 "invalid log level"; an empty flag name -32602 "invalid
// flag 0"; parameters on a get method -32602 "<method> requires no parameters"; a threshold
// outside 0 to 4 (the print level's default -1) -32603 "invalid log level". Setting or clearing a
// flag no one has is answered true.
//
// Threads: the server's (the master core); the settings are the logger's relaxed atomics.
#pragma once

namespace zumet::vorn::tcpstack {

void zare_rpc_register_log_methods();

}  // namespace zumet::vorn::tcpstack
