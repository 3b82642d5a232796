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
#include <vector>

namespace qv::agent {

// argv[0] is "report".
int RunReport(int argc, char** argv, const char* program);

// Reads the option `name` at argv[*i], as "--name value" (moving *i past the
// value) or "--name=value"; false when argv[*i] is not that option or its
// value is missing.
bool TakeOption(int argc, char** argv, int* i, const char* name, std::string* value);

// Sets the agent's own settings up for a command that captures on its own
// (report, top): its defaults, no configuration file or environment of its
// own, warnings on standard error, the given binding plus `extra` options,
// and the client's application kept per connection.
void ConfigureCaptureCommand(const char* program, const std::string& binding,
                             const std::vector<std::string>& extra);

// A command's --binding list with bare ports ("27017", ":27017") made
// "0.0.0.0:PORT"; nothing when an element is neither a port nor an address
// and port.
std::optional<std::string> CommandBinding(const std::string& value);

}  // namespace qv::agent
