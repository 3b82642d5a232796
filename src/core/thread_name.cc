#include "core/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace qv {

void NameThisThread(std::string_view name) {
  const std::string n(name.substr(0, std::min<size_t>(name.size(), 15)));
  pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace qv
