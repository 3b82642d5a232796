#pragma once
// Where an exception was thrown.
//
// A C++ exception carries no record of where it came from: by the time a
// task's top level catches a fault, the stack that raised it has been
// unwound. So the program notes, at every throw, the return addresses of
// the throwing thread's stack, through a hook on the C++ runtime's throw
// entry point (__cxa_throw) that then hands the exception on unchanged. The
// hook sees the throws compiled into this program, its own code and the
// library templates it instantiates; a throw inside a shared library's own
// code (the C++ library's non-template functions, for one) is not seen.
//
// Cost: one unwind of the stack per throw, a few microseconds. The program
// throws on faults, on queues used after their close at shutdown and on
// malformed configuration, never per packet or per event, so the normal path
// does not pay for it (bench/e2e.sh gives the same figures with and without).
//
// Thread-safety: each thread keeps its own record; nothing is shared.
#include <string>

namespace qv::agent {

struct ThrowSite {
  static constexpr int kMaxFrames = 48;
  void* frames[kMaxFrames];
  int count = 0;  // 0: nothing thrown on this thread (or the unwind failed)
};

// The stack of the last exception thrown on the calling thread. Read it in
// the catch block, before anything else may throw: the next throw on the
// thread replaces it.
ThrowSite LastThrowSite();

// One line per frame, innermost first and starting with the thrower (the
// hook's own frames left out): "  #<n> <symbol>+<offset> [<address>]", or the
// module and offset where the symbol is not exported.
std::string FormatThrowSite(const ThrowSite& site);

namespace detail {
// The calling thread's record, written by the hook (throw_hook.cc).
ThrowSite& ThrowSiteSlot();
}  // namespace detail

}  // namespace qv::agent
