#pragma once
// The terminal library (ncurses) of `top`'s live view, loaded when the view
// starts rather than when the program does: every run of the agent paid
// for loading and binding it, and only the live view uses it.
//
// Terminal() answers the functions and variables the view uses, or null
// when the library cannot be loaded; TerminalLoadError() then says why.
//
// Thread-safety: may be called from any thread; the first call loads.
#include <ncurses.h>

#include <string>

namespace qv::agent {

struct TerminalApi {
  WINDOW* (*initscr)();
  int (*endwin)();
  int (*cbreak)();
  int (*noecho)();
  int (*keypad)(WINDOW* w, bool on);
  int (*curs_set)(int visibility);
  void (*wtimeout)(WINDOW* w, int ms);
  int (*werase)(WINDOW* w);
  int (*wmove)(WINDOW* w, int y, int x);
  int (*waddnstr)(WINDOW* w, const char* s, int n);
  int (*wattr_on)(WINDOW* w, attr_t a, void* opts);
  int (*wattr_off)(WINDOW* w, attr_t a, void* opts);
  int (*wrefresh)(WINDOW* w);
  int (*wgetch)(WINDOW* w);
  // The library's variables: the standard screen and its size.
  WINDOW** stdscr;
  int* cols;
  int* lines;
};

const TerminalApi* Terminal();
// Why the library could not be loaded, or "".
const std::string& TerminalLoadError();

}  // namespace qv::agent
