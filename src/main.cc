// qv-mongo-query: the passive MongoDB query agent.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>

#include "agent/agent.h"
#include "agent/entry.h"
#include "agent/guards.h"
#include "agent/options.h"
#include "agent/report_command.h"
#include "agent/top_command.h"
#include "build_info.h"
#include "config/config.h"
#include "mongo/session/factory.h"

namespace {

// The stop signals wait from the first moment this program runs: the
// dynamic loader runs an executable's pre-initialisers before the
// initialisers of every library (which take milliseconds here), so a stop
// asked for during the start is acted on once the handler is there, never
// by the default action that would end the process at once. (Only the
// loader's own loading and relocating comes before.)
void HoldStopSignals(int, char**, char**) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}
__attribute__((section(".preinit_array"),
               used)) void (*const holdStopSignals)(int, char**, char**) = HoldStopSignals;

// The commands of their own take the signals as a shell's programs do.
void ReleaseStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // The offline report of capture files: a command of its own.
  if (argc > 1 && std::strcmp(argv[1], "report") == 0) {
    ReleaseStopSignals();
    return qv::agent::RunReport(argc - 1, argv + 1, argv[0]);
  }
  // The live view of the top query families: a command of its own.
  if (argc > 1 && std::strcmp(argv[1], "top") == 0) {
    ReleaseStopSignals();
    return qv::agent::RunTop(argc - 1, argv + 1, argv[0]);
  }
  // Only the stop-signal handler receives SIGINT and SIGTERM (held since
  // the start, above).
  // Under an address-space limit (ulimit -v) each thread's malloc arena
  // reserves 64 MiB of it up front, and with one per connection thread the
  // limit goes to reservations nobody uses. A few arenas serve this process.
  struct rlimit rl {};
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 4);
  qv::config::SetProcessArgs(argc, argv);
  auto config = qv::agent::NewProgramConfig();
  // Stop signals are acted on from here on, also while the options are
  // processed (a configuration fetch may wait on a silent backend).
  qv::agent::HandleStandardSignals(config.Name, config.Version, nullptr);
  qv::agent::configInit(config, QV_BUILD_DESCRIPTION);
  qv::agent::Binding = qv::agent::cleanBindings(qv::agent::Binding);
  qv::agent::RunSnifferAgent(
      config, QV_BUILD_DESCRIPTION, false,
      [](qv::analytics::EventQueue* events, const qv::mongo::DecoderSettings& decoder) {
        return qv::mongo::Factory(events, decoder);
      });
  return 0;
}
