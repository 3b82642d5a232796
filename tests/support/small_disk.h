#pragma once
// A file system of a few KiB (tmpfs) mounted at a fresh directory for the
// life of the object: a disk that fills up, for the tests of what happens
// when writes fail. Needs root (mount); `why` says what failed.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace qv::testsupport {

struct SmallDisk {
  explicit SmallDisk(size_t bytes) {
    dir = std::filesystem::temp_directory_path() /
          ("qv-small-disk-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
    std::filesystem::create_directories(dir);
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      why = std::string("mounting a tmpfs: ") + std::strerror(errno);
    } else {
      ok = true;
    }
  }
  ~SmallDisk() {
    if (ok) ::umount2(dir.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove(dir, ec);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  std::string Path(const std::string& name) const { return dir + "/" + name; }

  std::string dir;
  bool ok = false;
  std::string why;
  static inline int next = 0;
};

}  // namespace qv::testsupport
