#pragma once
// The program entry of qv-mongo-query: its configuration record, the MongoDB
// options, and the cleaning of the binding list.
#include <string>

#include "config/config.h"
#include "core/text.h"

namespace qv::agent {

// Set by the option rtime-warn; nothing else reads it.
inline Duration rtimeWarnThreshold = std::chrono::hours(1);

// The program's configuration record.
config::Config NewProgramConfig();

// Declares the MongoDB options, runs the common option step and fills the
// MongoDB settings. Ends the process on any option error.
void configInit(config::Config& config, const std::string& godeps);

// Drops the HTTP status endpoints (wire port + 1000) that MongoDB servers
// open next to a bound endpoint on the same host.
std::string cleanBindings(const std::string& bindings);

}  // namespace qv::agent
