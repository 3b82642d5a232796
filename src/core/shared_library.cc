#include "core/shared_library.h"

#include <dlfcn.h>

namespace qv {

SharedLibrary::SharedLibrary(const char* name, std::string* error) {
  handle_ = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
  if (!handle_) {
    const char* e = dlerror();
    *error = e ? e : std::string(name) + " not found";
  }
}

void* SharedLibrary::Find(const char* symbol) {
  // Looked up in the library and its dependencies only, never in this
  // program (which may define the same names).
  void* s = handle_ ? dlsym(handle_, symbol) : nullptr;
  if (!s) missing_ = true;
  return s;
}

}  // namespace qv
