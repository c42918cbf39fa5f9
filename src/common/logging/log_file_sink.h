// The one asynchronous, rotating text-file sink of a process.
#pragma once

#include "common/logging/log_settings.h"

namespace zumet::vorn {

// Creates the log directory (and the collector's target directory) when missing, owner and group
// only (0750), and checks both: a directory that is a symbolic link, not a directory, not owned
// by this user, writable by group or others without the sticky bit, or not writable is refused
// with one line on standard error ("vorn log: log directory <dir> refused: <why>; logging to
// standard error") and the records then go to standard error. Builds an asynchronous sink with an
// unbounded queue over a LogFileBackend (log_file_backend.h) that makes the files named by
// LogFileNamePattern(settings.file_dir, type, getpid()) inside the checked directory, set up as
// `settings` says; scans for files of earlier runs and adds the sink to the logging core.
//
// At a normal exit (exit() or a return from main) the sink is flushed and its writing thread
// stopped and joined before any static object is destroyed, so queued records reach the file and
// the thread never runs into static destruction. Logging is switched off from then on.
//
// Called once per process, by Logger::Initialize; not thread-safe against itself. Throws on
// failure (a kind without a name, the library's errors), never for the log directory.
void InstallFileSink(const LogSettings& settings, log_service_type type);

}  // namespace zumet::vorn
