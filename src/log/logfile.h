#pragma once
// The size-rotated log file. Before a write that would make the file larger
// than MaxSize it renames the file to a backup «file».YYYYMMDD.HHMM[.N] (UTC
// minute stamp, N counting rotations within one minute) and starts a new one,
// keeping at most MaxBackups backups.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv::logfile {

struct Options {
  int64_t MaxSize = 0;     // bytes; 0 or less: never rotate
  int64_t MaxBackups = 0;  // 0 or less: keep every backup
  // The clock the backups are named by (the system clock when empty).
  std::function<std::chrono::system_clock::time_point()> now;
};

struct BackupInfo {
  std::string ts;  // YYYYMMDD.HHMM
  int64_t index = 0;
};

class Writer {
 public:
  // Opens the file at once (appending, created with permission 0640).
  static std::unique_ptr<Writer> New(const std::string& fileName, Options opts, Error* err);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes p whole, rotating first when needed. Returns the count written;
  // p written in part (a full disk) is taken back, so that the file ends
  // with a whole line.
  size_t Write(std::string_view p, Error* err);

  // Backups on disk, newest first.
  std::vector<BackupInfo> ListBackups() const;

 private:
  Writer(std::string fileName, Options opts, int fd);
  Error CheckFile(size_t size);
  void Rotate(std::chrono::system_clock::time_point t);
  std::string BackupName(const BackupInfo& b) const;

  std::string fileName_;
  Options opts_;
  int fd_ = -1;
  std::optional<BackupInfo> lastBackup_;
};

}  // namespace qv::logfile
