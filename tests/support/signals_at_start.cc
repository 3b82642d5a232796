// Preloaded into the agent by the tests: while the libraries initialise
// (before the program's own code runs), the process is sent two stop
// signals, as a supervisor that stops a service just started would.
#include <signal.h>
#include <unistd.h>

__attribute__((constructor)) static void SignalsAtStart() {
  kill(getpid(), SIGTERM);
  kill(getpid(), SIGTERM);
}
