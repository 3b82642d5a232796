#include "agent/capture_run.h"

#include "agent/options.h"
#include "log/log.h"
#include "tcp/sniffer.h"

namespace qv::agent {

void RunFileCapture(const std::string& programName, tcp::TcpConnectionHandlerFactory factory) {
  log::Printf("creating {} sniffer agent for file: {}", programName, DumpFile);
  Error err;
  auto s = tcp::NewTcpDumpSniffer(DumpFile, Binding, SupportIPV6, true,
                                  static_cast<uint8_t>(CaptureSubsampling), nullptr,
                                  std::move(factory), &err);
  if (!s) log::Fatalf("error creating sniffer: {}", err.Text());
  s->ReportIncompletePayload(SnifferReportIncompletePayload);
  s->SetSyncMode(static_cast<tcp::CapSyncMode>(captureModeVal));
  s->Run(MaxConnections);
}

}  // namespace qv::agent
