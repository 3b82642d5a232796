#include "log/logfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/safe_file.h"
#include "core/text.h"

namespace qv::logfile {

namespace {

std::vector<std::string> SystemGlob(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return out;
}

Error SystemRemove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    return Error(fmt::format("remove {}: {}", path, std::strerror(errno)));
  }
  return {};
}

Error SystemRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error(fmt::format("rename {} {}: {}", from, to, std::strerror(errno)));
  }
  return {};
}

int OpenAppend(const std::string& path, Error* err) {
  return OpenOwnFile(path, O_WRONLY | O_APPEND, 0640, err);
}

const RE2& SuffixPattern() {
  static const RE2 re(R"(^\d{8}\.\d{4}(?:\.\d+)?$)");
  return re;
}

}  // namespace

Writer::Writer(std::string fileName, Options opts, int fd)
    : fileName_(std::move(fileName)), opts_(opts), fd_(fd) {}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<Writer> Writer::New(const std::string& fileName, Options opts, Error* err) {
  Error e;
  int fd = OpenAppend(fileName, &e);
  if (fd < 0) {
    if (err) *err = e;
    return nullptr;
  }
  return std::unique_ptr<Writer>(new Writer(fileName, opts, fd));
}

size_t Writer::Write(std::string_view p, Error* err) {
  if (Error e = CheckFile(p.size())) {
    if (err) *err = e;
    return 0;
  }
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : ENOSPC;
      if (err) *err = Error(fmt::format("write {}: {}", fileName_, std::strerror(e)));
      // The file ends with a whole line: what a full disk cut short is
      // taken back.
      struct stat st {};
      if (done > 0 && ::fstat(fd_, &st) == 0 && static_cast<size_t>(st.st_size) >= done &&
          ::ftruncate(fd_, st.st_size - static_cast<off_t>(done)) == 0) {
        return 0;
      }
      return done;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Error Writer::CheckFile(size_t size) {
  if (fd_ >= 0) {
    struct stat st {};
    if (::stat(fileName_.c_str(), &st) != 0) {
      // Removed or moved from outside: start a new file.
      ::close(fd_);
      fd_ = -1;
    } else if (opts_.MaxSize > 0 &&
               static_cast<int64_t>(st.st_size) + static_cast<int64_t>(size) > opts_.MaxSize) {
      ::close(fd_);
      fd_ = -1;
      Rotate(opts_.now ? opts_.now() : std::chrono::system_clock::now());
    }
  }
  if (fd_ < 0) {
    Error e;
    fd_ = OpenAppend(fileName_, &e);
    if (fd_ < 0) return e;
  }
  return {};
}

std::vector<BackupInfo> Writer::ListBackups() const {
  std::vector<BackupInfo> out;
  std::string prefix = fileName_ + ".";
  for (const auto& path : SystemGlob(prefix + "????????.????*")) {
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
    std::string suffix = path.substr(prefix.size());
    if (!RE2::FullMatch(suffix, SuffixPattern())) continue;
    auto pieces = Split(suffix, ".");
    BackupInfo b;
    b.ts = pieces[0] + "." + pieces[1];
    if (pieces.size() > 2) {
      // Decimal, whatever its leading zeros (".010" is 10).
      int64_t idx = 0;
      const std::string& digits = pieces[2];
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), idx, 10);
      if (ec != std::errc() || end != digits.data() + digits.size()) continue;
      b.index = idx;
    }
    out.push_back(std::move(b));
  }
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

std::string Writer::BackupName(const BackupInfo& b) const {
  std::string name = fileName_ + "." + b.ts;
  if (b.index > 0) name += fmt::format(".{}", b.index);
  return name;
}

void Writer::Rotate(std::chrono::system_clock::time_point t) {
  std::optional<std::vector<BackupInfo>> listed;
  if (opts_.MaxBackups > 0) {
    auto backups = ListBackups();
    auto keep = static_cast<size_t>(opts_.MaxBackups - 1);
    if (backups.size() >= static_cast<size_t>(opts_.MaxBackups)) {
      for (size_t i = keep; i < backups.size(); ++i) SystemRemove(BackupName(backups[i]));
      backups.resize(keep);
    }
    listed = std::move(backups);
  }
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d.%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);

  if (!lastBackup_) {
    if (!listed) listed = ListBackups();
    lastBackup_ = listed->empty() ? BackupInfo{} : listed->front();
  }
  if (lastBackup_->ts == stamp) {
    lastBackup_->index++;
  } else {
    lastBackup_ = BackupInfo{stamp, 0};
  }
  SystemRename(fileName_, BackupName(*lastBackup_));
}

}  // namespace qv::logfile
