#pragma once
// Files the agent writes where someone else might have been first: the lock
// file, the log file and the query log (often run as root, in directories
// shared with other users).
//
// A directory is used only if it is this user's or root's and nobody else
// may replace its entries (writable by others only with the sticky bit, as
// /tmp). A file is opened without following a symbolic link at its last
// component; a new one is created exclusively, an existing one must be a
// regular file of this user or root, and loses any permission beyond the
// mode asked for. Nothing here follows a link planted by another user, and
// nothing is created at a link's target.
//
// Thread-safe (no state).
#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace qv {

// An error naming the directory when it is not a directory, belongs to
// another user than this one or root, or is writable by others without the
// sticky bit; a symbolic link is followed only when it, too, is this user's
// or root's. A directory that does not exist is no error (`*exists` false).
[[nodiscard]] Error CheckOwnDirectory(const std::string& dir, bool* exists = nullptr);

// Opens `path` with `flags` (O_RDONLY, O_WRONLY or O_RDWR, with O_APPEND and
// the like; O_CREAT is implied): created with `mode` if missing, else
// checked as above and narrowed to `mode`. Returns the descriptor (blocking,
// close-on-exec) or -1 with *err naming the path and the reason.
[[nodiscard]] int OpenOwnFile(const std::string& path, int flags, mode_t mode, Error* err);

}  // namespace qv
