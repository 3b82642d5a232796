// qv-mongo-query: the passive MongoDB query agent.
#include <thread>

#include "agent/capture_run.h"
#include "agent/entry.h"
#include "agent/options.h"
#include "build_info.h"
#include "config/config.h"
#include "log/log.h"
#include "mongo/factory.h"

int main(int argc, char** argv) {
  qv::config::SetProcessArgs(argc, argv);
  auto config = qv::agent::NewProgramConfig();
  qv::agent::configInit(config, QV_BUILD_DESCRIPTION);
  qv::agent::Binding = qv::agent::cleanBindings(qv::agent::Binding);

  // TODO(agent): hand over to the sniffer agent's start-up (queues, tasks,
  // live devices, per-second metrics). Until then a capture file is decoded
  // and its query events are counted.
  if (qv::agent::DumpFile.empty()) {
    qv::log::Warn("live capture is not available in this build yet; exiting after the option checks");
    return 0;
  }
  auto& events = qv::mongo::QueryEvents();
  uint64_t count = 0;
  std::thread consumer([&] {
    while (auto e = events.Recv()) {
      ++count;
      qv::log::Debugf("event {}/{} db={} digest={} err={} warn={} rows={} user={} took {}",
                      (*e)->Action(), (*e)->Verb(), (*e)->Database(), (*e)->Digest(),
                      (*e)->Error(), (*e)->Warnings(), (*e)->AffectedRows(), (*e)->User(),
                      (*e)->GetDuration());
    }
  });
  qv::agent::RunFileCapture(config.Name, qv::mongo::Factory());
  events.Close();
  consumer.join();
  qv::log::Printf("decoded {} query events", count);
  return 0;
}
