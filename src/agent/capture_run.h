#pragma once
// Running the capture loop on a capture file with the program's settings.
#include <string>

#include "tcp/handler.h"

namespace qv::agent {

// Opens the dump file with the binding, runs its capture loop to the end and
// returns. Ends the process when the capture cannot be created.
void RunFileCapture(const std::string& programName, tcp::TcpConnectionHandlerFactory factory);

}  // namespace qv::agent
