#pragma once
// Thread names, as ps -L, top -H, gdb and /proc/<pid>/task/<tid>/comm show
// them, so that an operator can tell the agent's threads apart.
#include <string_view>

namespace qv {

// Names the calling thread; the system keeps the first 15 bytes.
void NameThisThread(std::string_view name);

}  // namespace qv
