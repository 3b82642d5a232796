#include "agent/throw_site.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace qv::agent {

namespace {

// "module(symbol+0x1f) [0x...]" as backtrace_symbols writes it, with the
// symbol demangled.
std::string Readable(const char* line) {
  const char* open = std::strchr(line, '(');
  const char* plus = open ? std::strchr(open, '+') : nullptr;
  if (open == nullptr || plus == nullptr || plus == open + 1) return line;
  std::string mangled(open + 1, plus);
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) {
    std::free(demangled);
    return line;
  }
  std::string out = std::string(line, open + 1) + demangled + plus;
  std::free(demangled);
  return out;
}

}  // namespace

ThrowSite LastThrowSite() { return detail::ThrowSiteSlot(); }

std::string FormatThrowSite(const ThrowSite& site) {
  // The first frame is the hook's own.
  const int skip = site.count > 1 ? 1 : 0;
  if (site.count <= skip) return "";
  char** names = backtrace_symbols(site.frames + skip, site.count - skip);
  std::string out;
  for (int i = 0; i < site.count - skip; ++i) {
    out += fmt::format("  #{} {}\n", i, names ? Readable(names[i]) : fmt::format("{}", site.frames[skip + i]));
  }
  std::free(names);
  return out;
}

}  // namespace qv::agent
