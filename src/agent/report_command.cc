#include "agent/report_command.h"
#include "core/thread.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/entry.h"
#include "agent/options.h"
#include "analytics/report.h"
#include "build_info.h"
#include "capture/bindings.h"
#include "config/config.h"
#include "core/text.h"
#include "log/log.h"
#include "mongo/session/factory.h"
#include "mongo/settings.h"
#include "mongo/session/state.h"
#include "tcp/sniffer.h"

namespace qv::agent {

namespace {

constexpr const char* kUsage =
    "usage: qv-mongo-query report [--binding HOST:PORT,...] [--sort time|count|errors|rows]\n"
    "                             [--top N] [--format text|json|csv|html] [--series] [--redact]\n"
    "                             [--width N] FILE...\n"
    "  --binding  the MongoDB servers of the capture (default 0.0.0.0:27017: port 27017 of any host;\n"
    "             a bare port, 27017 or :27017, means the same)\n"
    "  --sort     what ranks the families (default time: their total time)\n"
    "  --top      how many families to show (default 20; 0 for all)\n"
    "  --format   text (default), json (one document, see docs/report.schema.json), csv, or html\n"
    "             (one self-contained page with charts)\n"
    "  --series   add each family's operations per second\n"
    "  --redact   show each family's text as its example, never a query's values\n"
    "  --width    the text form's line width (default 120; the ranked table's query is cut to it)\n"
    "  FILE       a pcap or pcapng capture file, or - for standard input\n";

int Usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "report: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

// The --binding list with bare ports ("27017", ":27017") made "0.0.0.0:PORT";
// nothing when an element is neither a port nor an address and port.
std::optional<std::string> CommandBinding(const std::string& value) {
  std::string out;
  size_t from = 0;
  while (from <= value.size()) {
    size_t comma = value.find(',', from);
    if (comma == std::string::npos) comma = value.size();
    std::string part = std::string(TrimSpaceView(std::string_view(value).substr(from, comma - from)));
    from = comma + 1;
    if (part.empty()) continue;
    std::string_view digits = part;
    if (digits.front() == ':') digits.remove_prefix(1);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      part = "0.0.0.0:" + std::string(digits);
    }
    if (!capture::getIPandPort(part, true).first) return std::nullopt;
    if (!out.empty()) out += ',';
    out += part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool TakeOption(int argc, char** argv, int* i, const char* name, std::string* value) {
  const std::string_view a = argv[*i];
  const size_t n = std::strlen(name);
  if (a == name) {
    if (*i + 1 >= argc) return false;
    *value = argv[++*i];
    return true;
  }
  if (a.size() > n && a.substr(0, n) == name && a[n] == '=') {
    *value = std::string(a.substr(n + 1));
    return true;
  }
  return false;
}

void ConfigureCaptureCommand(const char* program, const std::string& binding,
                             const std::vector<std::string>& extra) {
  std::vector<std::string> args = {program, "-config-file=", "-fetch-config=false", "--api-token", "local",
                                   "--host-id", "1", "--log-type", "stderr", "--log-level",
                                   std::to_string(log::WARN), "--binding", binding};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> av;
  for (auto& s : args) av.push_back(s.data());
  config::SetProcessArgs(static_cast<int>(av.size()), av.data());
  auto config = NewProgramConfig();
  configInit(config, QV_BUILD_DESCRIPTION);
  Binding = cleanBindings(Binding);
  // The views show which application sent each family.
  Decoder.keepClientApplication = true;
}

int RunReport(int argc, char** argv, const char* program) {
  analytics::ReportOptions o;
  std::string binding = "0.0.0.0:27017";
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    auto take = [&](const char* name) { return TakeOption(argc, argv, &i, name, &value); };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (take("--binding")) {
      auto b = CommandBinding(value);
      if (!b) return Usage("--binding wants HOST:PORT or PORT, comma-separated, not '" + value + "'");
      binding = *b;
    } else if (take("--sort")) {
      if (value == "time") o.sort = analytics::ReportSort::kTime;
      else if (value == "count") o.sort = analytics::ReportSort::kCount;
      else if (value == "errors") o.sort = analytics::ReportSort::kErrors;
      else if (value == "rows") o.sort = analytics::ReportSort::kRows;
      else return Usage("unknown sort '" + value + "'");
    } else if (take("--top")) {
      auto n = ParseDecimalUint(value);
      if (!n) return Usage("--top wants a number, not '" + value + "'");
      o.top = static_cast<size_t>(*n);
    } else if (take("--format")) {
      if (value == "text") o.format = analytics::ReportFormat::kText;
      else if (value == "json") o.format = analytics::ReportFormat::kJson;
      else if (value == "csv") o.format = analytics::ReportFormat::kCsv;
      else if (value == "html") o.format = analytics::ReportFormat::kHtml;
      else return Usage("unknown format '" + value + "'");
    } else if (a == "--series") {
      o.series = true;
    } else if (a == "--redact") {
      o.redact = true;
    } else if (take("--width")) {
      auto n = ParseDecimalUint(value);
      if (!n || *n < 100 || *n > 10000) return Usage("--width wants a number from 100 to 10000, not '" + value + "'");
      o.width = static_cast<size_t>(*n);
    } else if (a == "--") {
      for (++i; i < argc; ++i) files.emplace_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage("unknown option '" + a + "'");
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) return Usage("no capture file");

  // The agent's own settings, so that texts and ids are the agent's.
  ConfigureCaptureCommand(program, binding, {"--dump-file", files[0]});
  o.minimumDuration = Metrics.minimumDuration;
  analytics::Report report(o);
  mongo::EventQueue events(1024);
  Thread consumer("report events", [&] {
    while (auto e = events.Recv()) report.Add(**e);
  });
  tcp::ConnectionEventCounts conns;
  int status = 0;
  bool unreadable = false;
  for (const auto& file : files) {
    Error err;
    auto s = tcp::NewTcpDumpSniffer(file, Binding, true, true, 0, nullptr,
                                    mongo::Factory(&events, Decoder), &err);
    if (!s) {
      std::string why = err.Text();
      while (!why.empty() && why.back() == '\n') why.pop_back();
      std::fprintf(stderr, "report: %s: %s\n", file.c_str(), why.c_str());
      unreadable = true;
      continue;
    }
    ApplyCaptureOptions(*s, &conns);
    s->Run(MaxConnections);
    if (!s->loopError.empty()) {
      // Read up to the damage (as tshark does): the report shows what was
      // read, and the exit status says the file was not read whole.
      std::fprintf(stderr, "report: %s: %s\n", file.c_str(), s->loopError.c_str());
      status = 1;
    }
    report.AddFile(file);
    auto& loss = report.Loss();
    const auto& c = s->counters;
    loss.gapBytes += c.gapBytes.load();
    loss.droppedBytes += c.droppedBytes.load();
    loss.corrupted += c.corrupted.load();
    for (size_t i = 0; i < mongo::kMalformedReasons; ++i) {
      if (uint64_t n = c.corruptedBy[i].load()) {
        loss.corruptedByReason[mongo::MalformedKey(static_cast<mongo::Malformed>(i))] += n;
      }
    }
    loss.unmatchedReplies += c.unmatchedReplies.load();
    loss.overLimit += c.overLimit.load();
    loss.midStream += c.midStream.load();
    loss.decompressFailed += c.decompressFailed.load();
    loss.unanswered += c.unanswered.load();
    loss.truncatedBytes += c.truncatedBytes.load();
    loss.undecodableFrames += s->UndecodedFrames();
  }
  events.Close();
  consumer.join();
  report.AddConnections(conns.open.load());
  // An input that could not be read at all gives no report: an empty one
  // would read as "no MongoDB traffic".
  if (unreadable) return 1;
  report.Write([](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); });
  std::fflush(stdout);
  return status;
}

}  // namespace qv::agent
