#pragma once
// libbpf, loaded when TLS capture starts rather than when the program does:
// a capture-file run, or a host without TLS servers, never needs it, and
// loading and binding it (with libelf) at every start cost about a
// million instructions.
//
// The libbpf functions the TLS probes call are defined in libbpf_loader.cc
// and forward to the loaded library. Before LoadLibbpf() has succeeded they
// fail (errors, null) without doing anything.
//
// Thread-safety: LoadLibbpf may be called from any thread; the first call
// loads, and the library stays for the life of the process.
#include <string>

namespace qv::capture {

// True once libbpf is loaded; otherwise false, with the reason in *why.
bool LoadLibbpf(std::string* why);

}  // namespace qv::capture
