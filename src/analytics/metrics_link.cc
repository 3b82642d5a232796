#include "analytics/metrics_link.h"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "log/log.h"
#include "telemetry/gob.h"

namespace qv::analytics {

namespace {

// Writes all of `bytes`, a short write continued.
telemetry::pipe::PipeError WriteAll(telemetry::pipe::PipeConn& conn,
                                    std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto r = conn.Write(bytes);
    if (r.err) return r.err;
    bytes = bytes.subspan(static_cast<size_t>(r.n));
  }
  return {};
}

}  // namespace

uint8_t forwardSamples(const std::shared_ptr<telemetry::pipe::PipeConn>& conn,
                       Channel<int>& restart, Channel<records::QuerySample>& samples,
                       const telemetry::StatusFn& status) {
  status("forwardSamples", TaskState::kStarted, "");
  struct Exited {
    const telemetry::StatusFn& status;
    ~Exited() { status("forwardSamples", TaskState::kExited, ""); }
  } exited{status};
  telemetry::gob::SampleEncoder enc;
  std::vector<uint8_t> buf;
  buf.reserve(kSampleWriteBytes + 4096);
  while (true) {
    const int ready = WaitAny({&restart, &samples});
    if (ready == 0) return telemetry::kReconnect;
    // What has queued up meanwhile goes out in one write (the stream is the
    // same record after record): a burst costs one wake-up and a few
    // writes, not one of each per sample.
    buf.clear();
    bool closed = false;
    while (buf.size() < kSampleWriteBytes) {
      records::QuerySample s;
      const auto got = samples.TryRecv(&s);
      if (got == Channel<records::QuerySample>::Status::Closed) closed = true;
      if (got != Channel<records::QuerySample>::Status::Value) break;  // (Empty: another reader's)
      enc.Encode(s, &buf);
    }
    if (!buf.empty()) {
      if (auto err = WriteAll(*conn, buf)) {
        status("forwardSamples", TaskState::kError, "");
        log::Warnln("error encoding sample:", err.Text());
        return telemetry::kReconnect;
      }
      status("forwardSamples", TaskState::kOK, "");
    }
    if (closed) return telemetry::kStop;
  }
}

uint8_t collectServerVars(const std::shared_ptr<telemetry::pipe::PipeConn>& conn,
                          Channel<int>& restart, Channel<MetricAgentData>& metricState,
                          const telemetry::StatusFn& status) {
  status("collectServerVars", TaskState::kStarted, "");
  struct Exited {
    const telemetry::StatusFn& status;
    ~Exited() { status("collectServerVars", TaskState::kExited, ""); }
  } exited{status};
  telemetry::gob::StreamReader in([&conn](uint8_t* buf, size_t n, Error* err) -> size_t {
    auto r = conn->Read({buf, n});
    if (r.err) *err = r.err;
    return r.err ? 0 : static_cast<size_t>(r.n);
  });
  // Whether the last record found room (logged on each change).
  std::optional<bool> lastSent;
  std::map<std::string, std::string> fields;
  Error err;
  while (in.Next(&fields, &err)) {
    MetricAgentData d;
    auto type = fields.find("Type");
    if (type != fields.end())
      d.Type = static_cast<uint8_t>(std::strtoul(type->second.c_str(), nullptr, 10));
    if (d.Type == 0) continue;  // an empty record
    d.Name = fields["Name"];
    d.Value = fields["Value"];
    if (metricState.TrySend(std::move(d))) {
      status("collectServerVars", TaskState::kOK, "");
      if (lastSent == false) log::Println("collectServerVars: metricState sent");
      lastSent = true;
    } else {
      status("collectServerVars", TaskState::kError, "");
      if (lastSent != false) log::Println("collectServerVars: cannot send metricState");
      lastSent = false;
    }
  }
  if (restart.Closed()) {
    // The link closed the connection itself (it stops, or starts over).
    log::Debugln("server vars: connection closed by the link:", err.Text());
    return telemetry::kReconnect;
  }
  status("collectServerVars", TaskState::kError, "");
  log::Warnln("error reading server vars:", err.Text());
  return telemetry::kReconnect;
}

std::string MetricsSocketPath(const std::string& runDir, const std::string& agentName,
                              uint64_t hostID) {
  std::string dir = runDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return fmt::format("{}{}_{}/ipc", dir, agentName, hostID);
}

Error ConnectToMetrics(Channel<int>& quit, const std::string& runDir, const std::string& agentName,
                       uint64_t hostID, Channel<int>& exitRequest,
                       Channel<MetricAgentData>* metricState,
                       Channel<records::QuerySample>* samples, telemetry::Runner runner,
                       telemetry::StatusFn status, telemetry::LinkTimings timings) {
  if (!status) status = [](const std::string&, TaskState, const std::string&) {};
  std::vector<telemetry::CommFunc> funcs;
  if (metricState) {
    funcs.push_back([metricState, status](const std::shared_ptr<telemetry::pipe::PipeConn>& c,
                                          Channel<int>& restart) {
      return collectServerVars(c, restart, *metricState, status);
    });
  }
  if (samples) {
    funcs.push_back([samples, status](const std::shared_ptr<telemetry::pipe::PipeConn>& c,
                                      Channel<int>& restart) {
      return forwardSamples(c, restart, *samples, status);
    });
  }
  const std::string socket = MetricsSocketPath(runDir, agentName, hostID);
  auto link = telemetry::ConnectAgents(socket, "connectToMetrics", true, std::move(runner), status,
                                       std::move(funcs), timings);
  if (link->Fault()) return link->Fault();
  if (WaitAny({&exitRequest, &link->ExitCompleted()}) == 0) {
    int v;
    exitRequest.TryRecv(&v);  // its sender waits until it is taken
    // Samples queued before the samples queue closed still go out to a
    // connected metrics agent: the link ends by itself once forwardSamples
    // has drained the closed queue (for a short while at most).
    if (samples && samples->Closed() && link->Connected()) {
      WaitAny({&link->ExitCompleted()}, Clock::now() + kSampleDrainAtExit);
    }
    link->ExitRequest().Close();
  }
  link->ExitCompleted().Recv();
  link.reset();
  quit.Send(1);
  return {};
}

}  // namespace qv::analytics
