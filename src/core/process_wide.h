#pragma once
// What stays process-wide, and why.
//
// Everything else is handed in: each subsystem takes its settings as a
// struct (mongo::DecoderSettings, analytics::MetricsSettings,
// tcp::StreamBudget, telemetry::LinkTimings, agent::PipelineSettings, ...)
// and the pipeline owns the queues, counters and threads of a running
// agent. The variables below are the only mutable ones at namespace scope
// in src/ (a test scans the sources and holds them to this list); a new one
// needs a line here saying why it cannot be passed in.
//
// The option registry's storage
//   every variable of `agent/options.h`, and `rtimeWarnThreshold`
//   (agent/entry.h), `digestPfxCollapse`, `tagBlacklist`, `buildVersion`,
//   `license`, `helpSecret` (agent/options.cc): the registry binds option
//   names to addresses and keeps them for the configuration report, which
//   reads every option for the life of the process. Written by option
//   processing on the main thread before any task starts, then only read;
//   the settings structs above are filled from them.
//   `wantVersion`, `wantHelp`, `processArgs` (config/config.cc): the
//   process's command line, as the registry parses it.
//
// The logger
//   `currentLevel`, `levelMutex` (log/log.cc) and the writer behind
//   GetOutput(): every thread logs, including signal-time and fatal paths
//   that have no object to reach.
//
// The stop signal and signal handlers
//   `stopRequested` (agent/agent.cc), `signalled` (agent/guards.cc),
//   `interrupted` (agent/top_command.cc): set from signal handlers, which
//   can reach nothing else. `pumpsStopped` (capture/pcap.cc) and the
//   registries of running sniffers and capture pumps: a stop must reach a
//   capture loop blocked in a read wherever it was started.
//   `wanted`, `answered`, `frames`, `frameCount` (agent/profile.cc): a
//   thread's stack is taken by a signal sent to that thread, whose handler
//   writes it here.
//
// Facts of the process that its parts share
//   `sniffedRequest`, `sniffedResponse` (tcp/sniffer.cc): the traffic flags
//   the watchdog reads once a minute across every capture loop.
//   `originSerials` (mongo/session/state.cc): the connections' origin
//   serials, unique across every decoding thread, which the per-second
//   metrics use to know a connection's events from another's.
//   `wakeEighths` (core/channel.h): whether the process runs on one
//   processor, which sets when every channel wakes its reader.
//   `endRequestsAt` (api/client.cc): the moment at which every backend
//   request, those under way included, is cut short at shutdown.
//   `rootMutex`, `certsLoaded`, `rootLoads` (api/net.cc) and the transport:
//   the TLS roots and the HTTP connection set-up, loaded once per process
//   like libcurl's global state.
//   `loaded` (api/curl_api.cc, agent/terminal.cc, capture/libbpf_loader.cc,
//   agent/profile.cc): libcurl, ncurses, libbpf and the CPU profiler, opened
//   by the first request, top's terminal view, TLS capture and the first CPU
//   profile, and kept for the life of the process (see
//   core/shared_library.h); `loadedApi` (capture/libbpf_loader.cc): libbpf's
//   functions once opened, for the functions the probes call, which the
//   program defines and forwards.
//   `dropped` (api/queries.cc): digests the upload dropped, for the tests'
//   and the operator's reading.
//   `mux`, `checkinData`, `apiClient`, `agentName` (api/checkin.cc): the
//   check-in table, one per process: every task reports its state into it
//   and the check-in loop sends it.
namespace qv {}
