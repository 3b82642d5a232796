#include "core/safe_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;

// Another user's uid (nobody's) for what the tests plant.
constexpr uid_t kOther = 65534;

class SafeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
    dir = fs::temp_directory_path() / ("qv-safe-file-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::umask(022);
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }
  std::string Path(const std::string& name) { return (dir / name).string(); }
  std::string Dir(const std::string& name, mode_t mode, uid_t owner) {
    const std::string p = Path(name);
    fs::create_directories(p);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    return p;
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  fs::path dir;
};

TEST_F(SafeFile, DirectoriesOfOthersOrOpenToAllAreRefused) {
  const std::string good = Dir("own", 0755, 0);
  const std::string linkToGood = Path("own-link");
  fs::create_directory_symlink(good, linkToGood);
  const std::string planted = Path("planted-link");
  fs::create_directory_symlink(good, planted);
  ASSERT_EQ(::lchown(planted.c_str(), kOther, kOther), 0);
  std::ofstream(Path("plain")) << "x";
  struct Case {
    std::string dir;
    const char* error;  // what the error says; empty: accepted
    bool exists;
  } cases[] = {
      {good, "", true},
      {Dir("sticky", 01777, 0), "", true},
      {linkToGood, "", true},
      {Path("missing"), "", false},
      {Dir("others", 0755, kOther),
       "a directory owned by uid 65534, neither this user (uid 0) nor root: refusing to use it",
       true},
      {Dir("open", 0777, 0), "a directory others may write in without the sticky bit", true},
      {planted, "a symbolic link owned by uid 65534", false},
      {Path("plain"), "not a directory", false},
  };
  for (const auto& c : cases) {
    bool exists = !c.exists;
    Error err = CheckOwnDirectory(c.dir, &exists);
    if (*c.error == 0) {
      EXPECT_FALSE(err) << c.dir << ": " << err.Text();
    } else {
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.dir << ": " << err.Text();
      EXPECT_EQ(err.Text().rfind(c.dir + ": ", 0), 0u) << err.Text();
    }
    EXPECT_EQ(exists, c.exists) << c.dir;
  }
}

TEST_F(SafeFile, OpensNoLinkNoStrangerAndNarrowsTheMode) {
  // A link another user planted (dangling, and to an existing file).
  const std::string target = Path("target");
  const std::string dangling = Path("dangling");
  fs::create_symlink(target, dangling);
  ASSERT_EQ(::lchown(dangling.c_str(), kOther, kOther), 0);
  std::ofstream(Path("existing-target")) << "keep";
  const std::string toExisting = Path("to-existing");
  fs::create_symlink(Path("existing-target"), toExisting);
  // Another user's file, a FIFO and a file of ours open to everyone.
  const std::string theirs = Path("theirs");
  std::ofstream(theirs) << "x";
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string wide = Path("wide");
  std::ofstream(wide) << "old\n";
  ASSERT_EQ(::chmod(wide.c_str(), 0666), 0);

  struct Case {
    std::string path;
    const char* error;  // empty: opened
  } cases[] = {
      {dangling, "a symbolic link: refusing to follow it"},
      {toExisting, "a symbolic link: refusing to follow it"},
      {theirs, "a file owned by uid 65534, neither this user (uid 0) nor root: refusing to use it"},
      {fifo, "not a regular file: refusing to use it"},
      {dir.string(), "Is a directory"},
      {wide, ""},
      {Path("new"), ""},
  };
  for (const auto& c : cases) {
    Error err;
    const int fd = OpenOwnFile(c.path, O_WRONLY | O_APPEND, 0640, &err);
    if (*c.error == 0) {
      ASSERT_GE(fd, 0) << c.path << ": " << err.Text();
      EXPECT_EQ(::write(fd, "new\n", 4), 4);
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      ::close(fd);
      EXPECT_EQ(Mode(c.path), 0640u) << c.path;
    } else {
      EXPECT_EQ(fd, -1) << c.path;
      EXPECT_EQ(err.Text(), "open " + c.path + ": " + c.error);
    }
  }
  EXPECT_FALSE(fs::exists(target)) << "nothing is created at a link's target";
  std::ifstream kept(Path("existing-target"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  std::ifstream appended(wide);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(appended), {}), "old\nnew\n");
}

}  // namespace
}  // namespace qv
