#include "core/safe_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv {

namespace {

bool Trusted(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

std::string OwnerText(uid_t owner) {
  return fmt::format("owned by uid {}, neither this user (uid {}) nor root", owner, ::geteuid());
}

}  // namespace

Error CheckOwnDirectory(const std::string& dir, bool* exists) {
  if (exists) *exists = false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error(fmt::format("{}: {}", dir, std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    if (!Trusted(st.st_uid)) {
      return Error(
          fmt::format("{}: a symbolic link {}: refusing to follow it", dir, OwnerText(st.st_uid)));
    }
    if (::stat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return Error(fmt::format("{}: {}", dir, std::strerror(errno)));
    }
  }
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{}: not a directory", dir));
  if (exists) *exists = true;
  if (!Trusted(st.st_uid)) {
    return Error(fmt::format("{}: a directory {}: refusing to use it", dir, OwnerText(st.st_uid)));
  }
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
    return Error(fmt::format(
        "{}: a directory others may write in without the sticky bit: refusing to use it", dir));
  }
  return {};
}

int OpenOwnFile(const std::string& path, int flags, mode_t mode, Error* err) {
  flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
  flags |= O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  auto fail = [&](std::string why) {
    if (err) *err = Error(fmt::format("open {}: {}", path, why));
    return -1;
  };
  // Created here, or there before: a file removed between the two opens
  // is created on the next round.
  for (int round = 0; round < 8; round++) {
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
    const bool created = fd >= 0;
    const bool existed = !created && errno == EEXIST;
    if (existed) fd = ::open(path.c_str(), flags);
    if (fd < 0) {
      if (errno == ENOENT && existed) continue;
      if (errno == ELOOP || errno == EEXIST) return fail("a symbolic link: refusing to follow it");
      // A FIFO without a reader (or a device without its driver).
      if (errno == ENXIO) return fail("not a regular file: refusing to use it");
      return fail(std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      return fail(std::strerror(e));
    }
    if (!created) {
      if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file: refusing to use it");
      }
      if (!Trusted(st.st_uid)) {
        ::close(fd);
        return fail(fmt::format("a file {}: refusing to use it", OwnerText(st.st_uid)));
      }
      // Permissions someone gave the file beyond ours are taken back.
      if ((st.st_mode & 07777 & ~mode) != 0 && st.st_uid == ::geteuid()) {
        if (::fchmod(fd, st.st_mode & 07777 & mode) != 0) {
          const int e = errno;
          ::close(fd);
          return fail(fmt::format("chmod: {}", std::strerror(e)));
        }
      }
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
  }
  return fail("removed while being opened, again and again");
}

}  // namespace qv
