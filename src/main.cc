// qv-mongo-query: the passive MongoDB query agent.
#include "agent/agent.h"
#include "agent/entry.h"
#include "agent/options.h"
#include "build_info.h"
#include "config/config.h"
#include "mongo/factory.h"

int main(int argc, char** argv) {
  qv::config::SetProcessArgs(argc, argv);
  auto config = qv::agent::NewProgramConfig();
  qv::agent::configInit(config, QV_BUILD_DESCRIPTION);
  qv::agent::Binding = qv::agent::cleanBindings(qv::agent::Binding);
  qv::agent::RunSnifferAgent(config, QV_BUILD_DESCRIPTION, false, qv::mongo::Factory());
  return 0;
}
