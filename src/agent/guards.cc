#include "agent/guards.h"

#include <cstdlib>
#include <string>

#include "log/log.h"

namespace qv::agent {

bool IsSupervisorChild() {
  const char* v = std::getenv("__QV_SUPERVISOR");
  return v && *v;
}

void LogStdStreams() {
  const char* v = std::getenv("__QV_SUPERVISOR");
  if (!v || std::string(v) != "streams:1") return;
  log::WriteStream(log::WARN, log::FdReader(3), "(stdout)");
  log::WriteStream(log::WARN, log::FdReader(4), "(stderr)");
}

}  // namespace qv::agent
