// The one asynchronous, rotating text-file sink of a process.
#pragma once

#include "common/logging/log_settings.h"

namespace zumet::vorn {

// Creates the log directory (and the collector's target directory) when missing, owner and group
// only (0750); builds an asynchronous sink over a text-file backend with an unbounded queue, named
// by LogFileNamePattern(settings.file_dir, type, getpid()), set up as `settings` says; scans for
// files of earlier runs and adds the sink to the logging core. Each log file is made readable by
// owner and group only (0640 or tighter) as soon as it is opened: it may hold samples of user data.
//
// At a normal exit (exit() or a return from main) the sink is flushed and its writing thread
// stopped and joined before any static object is destroyed, so queued records reach the file and
// the thread never runs into static destruction. Logging is switched off from then on.
//
// Called once per process, by Logger::Initialize; not thread-safe against itself. Throws on
// failure (a directory that cannot be created, the library's errors).
void InstallFileSink(const LogSettings& settings, log_service_type type);

}  // namespace zumet::vorn
