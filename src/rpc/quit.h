// The stop-on-signal query of long-running loops.
#pragma once

namespace zumet::vorn::rpc {

// True once the process has received SIGINT or SIGTERM. The first call installs the handlers,
// which record the signal and then run whatever handler was installed before (not the default
// action, which would end the process). Any thread.
bool IsAskedToQuit();

}  // namespace zumet::vorn::rpc
