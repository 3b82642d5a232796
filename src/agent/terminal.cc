#include "agent/terminal.h"

#include "core/shared_library.h"

namespace qv::agent {

namespace {

const LoadedApi<TerminalApi>& Library() {
  // Loaded once and kept for the life of the process.
  static const LoadedApi<TerminalApi> loaded = LoadApi<TerminalApi>(
      "libncursesw.so.6", "a function the terminal view calls",
      [](SharedLibrary& lib, TerminalApi& a) {
        // Some of the symbols are in its dependency, the terminal
        // information library.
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
      });
  return loaded;
}

}  // namespace

const TerminalApi* Terminal() { return Library().ok ? &Library().api : nullptr; }
const std::string& TerminalLoadError() { return Library().error; }

}  // namespace qv::agent
