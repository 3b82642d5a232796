// The hook on the C++ runtime's throw entry point (see throw_site.h). It is
// a file of its own, with no C++ library header: the compiler knows the entry
// point with a type of its own (the type information as a plain pointer),
// which this definition must match.
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

#include "agent/throw_site.h"

namespace qv::agent::detail {

namespace {
thread_local ThrowSite gLast;
}  // namespace

ThrowSite& ThrowSiteSlot() { return gLast; }

}  // namespace qv::agent::detail

namespace {
using CxaThrow = void (*)(void*, void*, void (*)(void*));
}  // namespace

// In the program itself, so the dynamic linker finds it first: every throw
// compiled into the program comes here, and goes on to the runtime's own
// entry point (or a sanitizer's, which comes before the runtime's).
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  auto& last = qv::agent::detail::ThrowSiteSlot();
  last.count = backtrace(last.frames, qv::agent::ThrowSite::kMaxFrames);
  static const CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  real(object, type, destroy);
  std::abort();  // not reached: the runtime's throw does not return
}
