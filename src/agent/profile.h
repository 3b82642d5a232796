// Profile upload: with the hidden option `profiling` ("type/interval"), the
// agent records one of its own runtime profiles every interval and uploads
// it to the backend, so that its behaviour on a customer host can be looked
// at remotely.
//
// The types, on this platform:
//   cpu      gperftools' CPU profiler: the samples of one interval, in its
//            binary format (google-pprof reads it with the binary).
//   heap     gperftools' heap profiler (tcmalloc): what is allocated and
//            live since profiling began, as its text "heap profile:" form.
//   threads  the stack of every thread of the process at the end of the
//            interval, as text (below). The word names what this runtime
//            has in place of task stacks.
//   block, threadcreate, anything else: refused ("prof: bad profile type in
//            option '%s'"), as are cpu and heap in a build without gperftools
//            (the sanitizer builds).
//
// The threads text: a line "threads: N", then per thread a line
// "thread <tid> <name>" and one line per frame, "  #<i> <pc> <module>(+off)"
// as backtrace_symbols gives it (addr2line turns the offsets into lines).
// A thread that did not answer within 100 ms is listed with "  (no stack)".
#pragma once

#include <cstdint>
#include <string>

#include "api/client.h"
#include "core/channel.h"
#include "core/error.h"

namespace qv::prof {

// Whether the build can record this type (cpu and heap need gperftools).
bool Available(const std::string& type);

// Parses the option, logs "will send <type> profile every <interval>" and
// then, every interval, records the profile and uploads it with
// client->Agents.SendProfile(host, agent, type, bytes): "sent profile OK"
// on success, a warning with the error otherwise (the next interval goes
// on). Returns a set-up error, or {} once `quit` is closed (checked while
// waiting: a profile interrupted so is dropped, not sent).
//
// Errors: "prof: option '<opts>' isn't type/duration", "prof: bad duration
// in option '<opts>': <why>" (also for an interval of zero or less, which
// would upload back to back), "prof: bad profile type in option '<opts>'"
// (after the INFO line), "prof: error starting CPU profile: <why>".
//
// One at a time: the profilers are process-wide.
Error Profile(api::Client* client, uint64_t host, const std::string& agent, const std::string& opts,
              Channel<int>& quit);

// The threads text described above, for the calling process.
std::string ThreadStacks();

}  // namespace qv::prof
