#pragma once
// Libraries opened at run time rather than at start: those only one feature
// needs (libcurl for the backend, ncurses for top's terminal view, libbpf
// for TLS capture, gperftools' CPU profiler), whose loading and symbol
// binding every start would otherwise pay. An opened library stays for the
// life of the process.
#include <string>

namespace qv {

class SharedLibrary {
 public:
  // Opens the library by file name (as the dynamic loader finds it); when
  // it cannot, *error holds the loader's reason.
  SharedLibrary(const char* name, std::string* error);

  // Sets `to` to the library's symbol (a function or a variable) of that
  // name, or to null: a symbol not found leaves the library incomplete.
  template <typename T>
  void Bind(T& to, const char* symbol) {
    to = reinterpret_cast<T>(Find(symbol));
  }
  // Opened, and every symbol bound so far found.
  bool Complete() const { return handle_ != nullptr && !missing_; }

 private:
  void* Find(const char* symbol);

  void* handle_ = nullptr;
  bool missing_ = false;
};

// The functions a feature calls (Api: a struct of pointers) from a library
// opened at run time: usable when ok, else error says why.
template <typename Api>
struct LoadedApi {
  Api api{};
  bool ok = false;
  std::string error;
};

// Opens the library `name` and fills the Api with bind(SharedLibrary&,
// Api&). When a symbol is missing, the error is "<name> lacks <lacks>" (a
// library missing a function stays loaded: it cannot be used half-way).
// Callers keep the result in a static, loaded once.
template <typename Api, typename BindAll>
LoadedApi<Api> LoadApi(const char* name, const char* lacks, BindAll bind) {
  LoadedApi<Api> l;
  SharedLibrary lib(name, &l.error);
  bind(lib, l.api);
  l.ok = lib.Complete();
  if (!l.ok && l.error.empty()) l.error = std::string(name) + " lacks " + lacks;
  return l;
}

}  // namespace qv
