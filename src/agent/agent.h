#pragma once
// The sniffer agent's body: the process guards and the start-up reports
// around the pipeline (pipeline.h), which creates the queues, starts the
// tasks, runs one capture loop per device carrying a bound endpoint (or one
// for a capture file) and, when the capture ends, shuts the tasks down in
// order.
#include <string>

#include "agent/pipeline.h"
#include "config/config.h"
#include "tcp/handler.h"

namespace qv::agent {

// Called by the capture watchdog before it restarts the agent: tells the
// backend (an event, the "Pcap" check-in item, one check-in). Nothing in a
// dry run.
void ReportInactivity(const std::string& name);

// The start-up line, as logged at INFO.
std::string StartupLine(const config::Config& config);

// Runs until the last capture loop returns, then returns after an orderly
// shutdown.
// `makeFactory` makes the connection handlers' factory for the queue of
// query events the pipeline owns.
void RunSnifferAgent(const config::Config& config, const std::string& godeps,
                     bool measureConnectionLatency, FactoryMaker makeFactory);

}  // namespace qv::agent
