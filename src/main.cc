// qv-mongo-query: the passive MongoDB query agent.
#include "agent/entry.h"
#include "agent/options.h"
#include "build_info.h"
#include "config/config.h"
#include "log/log.h"

int main(int argc, char** argv) {
  qv::config::SetProcessArgs(argc, argv);
  auto config = qv::agent::NewProgramConfig();
  qv::agent::configInit(config, QV_BUILD_DESCRIPTION);
  qv::agent::Binding = qv::agent::cleanBindings(qv::agent::Binding);

  // TODO(capture): hand over to the sniffer agent's start-up with a factory
  // of MongoDB connection states. Until the capture pipeline is built the
  // options are checked and the program stops here.
  qv::log::Warn("capture is not available in this build yet; exiting after the option checks");
  return 0;
}
