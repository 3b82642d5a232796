#pragma once
// qv-mongo-query report: the offline query report of capture files.
//
//   qv-mongo-query report [--binding B] [--sort time|count|errors|rows] [--top N]
//                         [--format text|json|csv] [--series] FILE...
//
// Reads each file (pcap or pcapng; "-" is standard input) through the same
// capture, reassembly and decoding as the agent, with the agent's default
// settings, as fast as it can: no aggregator, no backend, no clock. The
// report (analytics/report.h) goes to standard output; errors go to standard
// error with status 2 for a usage error and 1 for a file that cannot be read.
// The JSON form is described by docs/report.schema.json.
#include <optional>
#include <string>

namespace qv::agent {

// argv[0] is "report".
int RunReport(int argc, char** argv, const char* program);

// A command's --binding list with bare ports ("27017", ":27017") made
// "0.0.0.0:PORT"; nothing when an element is neither a port nor an address
// and port.
std::optional<std::string> CommandBinding(const std::string& value);

}  // namespace qv::agent
