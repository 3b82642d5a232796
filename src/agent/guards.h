#pragma once
// Process guards: the single-instance lock, supervisor detection, the
// capture of the standard streams a supervisor hands over, and the handler
// of the stop signals.

#include <chrono>
#include <functional>
#include <string>

#include "core/error.h"

namespace qv::agent {

// Takes the single-instance lock: «dir»/«baseName», created 0400 (dir and
// its parents 0755; a directory that cannot be made is fatal, "error
// creating locking directory (<dir>): <why>"), locked with flock for the
// life of the process. An error means another instance holds it; a lock
// directory or file that is unsafe or cannot be made is a fatal error that
// says why (see core/safe_file.h). The file stays on disk; the lock goes with
// the process.
Error LockProcess(const std::string& dir, const std::string& baseName);

// True when __QV_SUPERVISOR is set to a non-empty value.
bool IsSupervisorChild();
// With __QV_SUPERVISOR=streams:1, logs every line arriving on the inherited
// descriptors 3 ("stdout") and 4 ("stderr") at WARN.
void LogStdStreams();

// Keeps SIGINT and SIGTERM from every thread the caller starts afterwards:
// called first thing in main, so that only the handler below receives them.
void BlockStandardSignals();

// Starts the handler of SIGINT (service managers and the console) and
// SIGTERM (service managers). On the first one it writes «program» version
// «version» exiting on <interrupt|terminated>, calls `stop` (which starts
// the orderly shutdown: the capture loops end, the queues drain, the last
// second, samples, query log and digests go out), and gives the process
// `bound` to finish; a second signal, or the bound passing, ends the
// process at once with status 0.
// Started first thing in main, so that a signal is acted on at any moment:
// while no `stop` is set (the start-up: options, the configuration fetch)
// there is nothing to drain, and the process ends at once after the line.
void HandleStandardSignals(const std::string& program, const std::string& version,
                           std::function<void()> stop,
                           std::chrono::milliseconds bound = std::chrono::seconds(10));
// Sets the handler's `stop` once there is something to shut down in order
// (a signal that already came is acted on as it was: at once).
void SetStopAction(std::function<void()> stop);

}  // namespace qv::agent
