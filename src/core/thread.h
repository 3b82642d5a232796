#pragma once
// Every thread of the program starts here, named before its body runs, so
// that ps -L, top -H, gdb and /proc/<pid>/task/<tid>/comm tell them apart.
// The system keeps the first 15 bytes of a name. Nothing else in the
// program creates a thread.
//
// A Thread is what std::thread is (movable; joined or detached before it
// goes), with a name.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace qv {

class Thread {
 public:
  Thread() = default;
  // Starts `body` on a new thread named `name`.
  Thread(std::string name, std::function<void()> body);
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&&) noexcept = default;

  bool joinable() const { return t_.joinable(); }
  void join() { t_.join(); }
  void detach() { t_.detach(); }

 private:
  std::thread t_;
};

// Starts `body` on a detached thread named `name` with a stack of `stack`
// bytes (0: the system's default). Returns 0, or the system's error number
// when it refused (the body then never runs).
int StartDetached(std::string_view name, size_t stack, std::function<void()> body);

// Names the calling thread (the main thread, or a thread the program did not
// start itself).
void NameThisThread(std::string_view name);

}  // namespace qv
