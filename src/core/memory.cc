#include "core/memory.h"

#include <malloc.h>

// gperftools' C entry point; present only when tcmalloc is linked in.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

namespace qv {

void ReleaseFreeMemory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
  } else {
    malloc_trim(0);
  }
}

}  // namespace qv
