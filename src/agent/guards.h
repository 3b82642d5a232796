#pragma once
// Process guards: supervisor detection and the capture of the standard streams
// a supervisor hands over.

namespace qv::agent {

// True when __QV_SUPERVISOR is set to a non-empty value.
bool IsSupervisorChild();
// With __QV_SUPERVISOR=streams:1, logs every line arriving on the inherited
// descriptors 3 ("stdout") and 4 ("stderr") at WARN.
void LogStdStreams();

}  // namespace qv::agent
