#include "agent/terminal.h"

#include "core/shared_library.h"

namespace qv::agent {

namespace {

struct Loaded {
  TerminalApi api{};
  bool ok = false;
  std::string error;
};

Loaded Load() {
  Loaded l;
  SharedLibrary lib("libncursesw.so.6", &l.error);
  // Some of the symbols are in its dependency, the terminal information
  // library.
  TerminalApi& a = l.api;
  lib.Bind(a.initscr, "initscr");
  lib.Bind(a.endwin, "endwin");
  lib.Bind(a.cbreak, "cbreak");
  lib.Bind(a.noecho, "noecho");
  lib.Bind(a.keypad, "keypad");
  lib.Bind(a.curs_set, "curs_set");
  lib.Bind(a.wtimeout, "wtimeout");
  lib.Bind(a.werase, "werase");
  lib.Bind(a.wmove, "wmove");
  lib.Bind(a.waddnstr, "waddnstr");
  lib.Bind(a.wattr_on, "wattr_on");
  lib.Bind(a.wattr_off, "wattr_off");
  lib.Bind(a.wrefresh, "wrefresh");
  lib.Bind(a.wgetch, "wgetch");
  lib.Bind(a.stdscr, "stdscr");
  lib.Bind(a.cols, "COLS");
  lib.Bind(a.lines, "LINES");
  l.ok = lib.Complete();
  if (!l.ok && l.error.empty()) l.error = "libncursesw.so.6 lacks a function the terminal view calls";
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
