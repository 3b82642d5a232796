#include "core/thread.h"

#include <pthread.h>

#include <algorithm>
#include <memory>

namespace qv {

void NameThisThread(std::string_view name) {
  const std::string n(name.substr(0, std::min<size_t>(name.size(), 15)));
  pthread_setname_np(pthread_self(), n.c_str());
}

Thread::Thread(std::string name, std::function<void()> body)
    : t_([name = std::move(name), body = std::move(body)] {
        NameThisThread(name);
        body();
      }) {}

namespace {
struct Start {
  std::string name;
  std::function<void()> body;
};
void* RunStart(void* p) {
  std::unique_ptr<Start> s(static_cast<Start*>(p));
  NameThisThread(s->name);
  s->body();
  return nullptr;
}
}  // namespace

int StartDetached(std::string_view name, size_t stack, std::function<void()> body) {
  auto* s = new Start{std::string(name), std::move(body)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack > 0) pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  const int rc = pthread_create(&t, &attr, RunStart, s);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete s;
  return rc;
}

}  // namespace qv
