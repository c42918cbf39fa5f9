// Values that an option's type accepts but the option refuses: one line per refusal.
//
// This file is an X-macro list and is meant to be included several times, with
// VORN_CONFIG_NONZERO(name, reason) defined by the includer:
//   name    an unsigned option of option_list.h whose value 0 is refused
//   reason  why, as the refusal's text says it: what 0 would do to the program
//
// Configs::SetRawVal refuses such a value (ConfigValueRefused) as it refuses a text that its type
// cannot parse, so a configuration file that gives one is refused, and ChkOptVal answers false.
// Every default of option_list.h passes these checks.
//
// No include guard: the list is expanded once per use.

// clang-format off
VORN_CONFIG_NONZERO(mrx_client_polling_count_wq, "the client thread would never run a queued job")
VORN_CONFIG_NONZERO(mrx_client_max_read_io_size, "a file read would ask for empty stretches for ever")
VORN_CONFIG_NONZERO(mrx_client_max_append_io_size, "a file append would cut its data into empty pieces for ever")
VORN_CONFIG_NONZERO(mrx_client_max_list_count, "a directory listing would ask for no entries for ever")
VORN_CONFIG_NONZERO(mrx_client_heartbeat_timeout_ms, "every heartbeat would time out at once and the client would die after one lease")
// clang-format on
