#include "agent/terminal.h"

#include <dlfcn.h>

#include <type_traits>

namespace qv::agent {

namespace {

struct Loaded {
  TerminalApi api{};
  bool ok = false;
  std::string error;
};

Loaded Load() {
  Loaded l;
  void* lib = dlopen("libncursesw.so.6", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    const char* e = dlerror();
    l.error = e ? e : "libncursesw.so.6 not found";
    return l;
  }
  TerminalApi& a = l.api;
  bool ok = true;
  // The symbols are looked up in the library and its dependencies (the
  // terminal information library holds some of them).
  auto get = [&](auto& p, const char* name) {
    void* sym = dlsym(lib, name);
    if (!sym) ok = false;
    p = reinterpret_cast<std::remove_reference_t<decltype(p)>>(sym);
  };
  get(a.initscr, "initscr");
  get(a.endwin, "endwin");
  get(a.cbreak, "cbreak");
  get(a.noecho, "noecho");
  get(a.keypad, "keypad");
  get(a.curs_set, "curs_set");
  get(a.wtimeout, "wtimeout");
  get(a.werase, "werase");
  get(a.wmove, "wmove");
  get(a.waddnstr, "waddnstr");
  get(a.wattr_on, "wattr_on");
  get(a.wattr_off, "wattr_off");
  get(a.wrefresh, "wrefresh");
  get(a.wgetch, "wgetch");
  get(a.stdscr, "stdscr");
  get(a.cols, "COLS");
  get(a.lines, "LINES");
  if (!ok) {
    l.error = "libncursesw.so.6 lacks a function the terminal view calls";
    return l;  // the library stays loaded: it cannot be used half-way
  }
  l.ok = true;
  return l;
}

const Loaded& Library() {
  // Loaded once and kept for the life of the process.
  static const Loaded loaded = Load();
  return loaded;
}

}  // namespace

const TerminalApi* Terminal() { return Library().ok ? &Library().api : nullptr; }
const std::string& TerminalLoadError() { return Library().error; }

}  // namespace qv::agent
