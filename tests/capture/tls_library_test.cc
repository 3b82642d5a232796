// What the TLS probes read of a server's TLS library: its ELF file, where
// its public calls forward to, and its session layout, checked on this
// host's own libssl.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture/elf.h"
#include "capture/tls_layout.h"
#include "capture/tls_probe.h"

namespace qv::capture {
namespace {

const char* kLibssl = "/usr/lib/x86_64-linux-gnu/libssl.so.3";
const char* kLibcrypto = "/usr/lib/x86_64-linux-gnu/libcrypto.so.3";

TEST(TlsLibrary, WrappersAreFollowedToTheirCallee) {
  struct Case {
    const char* name;
    std::vector<uint8_t> code;
    std::optional<uint64_t> target;
    int countArg;
  };
  // At 0x1000; a call's rel32 of 0x100 lands at the instruction's end + 0x100.
  const Case cases[] = {
      {"sub, call (OpenSSL 3.0)", {0x48, 0x83, 0xec, 0x08, 0xe8, 0x00, 0x01, 0x00, 0x00}, 0x1000 + 9 + 0x100, 4},
      {"endbr64, jmp", {0xf3, 0x0f, 0x1e, 0xfa, 0xe9, 0xfc, 0xff, 0xff, 0xff}, 0x1000 + 9 - 4, 4},
      {"pushes, count pointer to the fifth argument",
       {0x41, 0x54, 0x53, 0x49, 0x89, 0xc8, 0x31, 0xc9, 0xe8, 0x00, 0x00, 0x00, 0x00}, 0x1000 + 13, 5},
      {"the fourth argument cleared without a move", {0x31, 0xc9, 0xe8, 0, 0, 0, 0}, std::nullopt, 0},
      {"a stack protector first", {0x48, 0x83, 0xec, 0x18, 0x64, 0x48, 0x8b, 0x04, 0x25, 0x28, 0, 0, 0},
       std::nullopt, 0},
      {"cut before the call's offset", {0x48, 0x83, 0xec, 0x08, 0xe8, 0x00}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto f = ForwardOf(c.code, 0x1000);
    ASSERT_EQ(f.has_value(), c.target.has_value()) << c.name;
    if (!f) continue;
    EXPECT_EQ(f->target, *c.target) << c.name;
    EXPECT_EQ(f->countArg, c.countArg) << c.name;
  }
  const std::vector<uint8_t> caller = {0x90, 0x90, 0xe8, 0xf9, 0x00, 0x00, 0x00};
  EXPECT_TRUE(Calls(caller, 0x2000, 0x2000 + 7 + 0xf9));
  EXPECT_FALSE(Calls(caller, 0x2000, 0x2000 + 7 + 0xfa));
}

// The host's libssl: an ELF shared object with a build id and the calls the
// probes use; its SSL_read_ex forwards to an internal function that
// SSL_read calls too; its session layout is learned, and agrees with the
// library's own SSL_get_rbio (whose first instruction reads the read BIO).
TEST(TlsLibrary, TheHostsLibsslIsReadAndItsLayoutLearned) {
  int fd = ::open(kLibssl, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << kLibssl << " is one of the build's packages";
  Error err;
  auto elf = ElfFile::Read(fd, &err);
  ASSERT_TRUE(elf) << err.Text();
  EXPECT_EQ(elf->BuildId().size(), 40u);
  for (const char* f : {"SSL_read", "SSL_read_ex", "SSL_write", "SSL_write_ex", "SSL_free", "SSL_get_rbio"}) {
    EXPECT_TRUE(elf->FunctionAddress(f)) << f;
  }
  EXPECT_FALSE(elf->FunctionAddress("SSL_no_such_call"));
  const uint64_t ex = *elf->FunctionAddress("SSL_read_ex");
  auto fwd = ForwardOf(elf->Bytes(*elf->OffsetOf(ex), 32), ex);
  ASSERT_TRUE(fwd) << "OpenSSL 3.0's SSL_read_ex forwards its arguments";
  EXPECT_TRUE(elf->OffsetOf(fwd->target));
  const uint64_t plain = *elf->FunctionAddress("SSL_read");
  EXPECT_TRUE(Calls(elf->Bytes(*elf->OffsetOf(plain), 96), plain, fwd->target));

  int cfd = ::open(kLibcrypto, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(cfd, 0);
  auto crypto = ElfFile::Read(cfd, &err);
  ASSERT_TRUE(crypto) << err.Text();
  std::string why;
  auto layout = LearnSslLayout("libssl.so.3", elf->BuildId(), crypto->BuildId(), &why);
  ASSERT_TRUE(layout) << why;
  // mov disp8(%rdi),%rax
  auto code = elf->Bytes(*elf->OffsetOf(*elf->FunctionAddress("SSL_get_rbio")), 4);
  ASSERT_EQ(code.size(), 4u);
  ASSERT_EQ(code[0], 0x48);
  ASSERT_EQ(code[1], 0x8b);
  ASSERT_EQ(code[2], 0x47);
  EXPECT_EQ(layout->rbio, code[3]);
  EXPECT_NE(layout->bioNum, layout->bioMethod);
  // Another build's id: not learned from this one.
  EXPECT_FALSE(LearnSslLayout("libssl.so.3", std::string(40, '0'), crypto->BuildId(), &why));
  EXPECT_FALSE(LearnSslLayout("../libssl.so.3", elf->BuildId(), crypto->BuildId(), &why));
  ::close(cfd);
  ::close(fd);
}

TEST(TlsLibrary, WhatIsNoSharedObjectIsRefused) {
  struct Case {
    const char* path;
    const char* why;
  };
  // A 32-bit ELF header, and one whose section table lies beyond its end.
  const std::string elf32 = ::testing::TempDir() + "qv-elf32", cut = ::testing::TempDir() + "qv-elfcut";
  {
    std::vector<uint8_t> h(64, 0);
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    std::copy(std::begin(ident), std::end(ident), h.begin());
    FILE* f = fopen(elf32.c_str(), "wb");
    fwrite(h.data(), 1, h.size(), f);
    fclose(f);
    h[4] = 2;                  // 64-bit
    h[16] = 3;                 // ET_DYN
    h[18] = 62;                // x86-64
    h[40] = 0xff, h[41] = 0x7f;  // e_shoff far away
    h[58] = 64, h[60] = 30;    // e_shentsize, e_shnum
    f = fopen(cut.c_str(), "wb");
    fwrite(h.data(), 1, h.size(), f);
    fclose(f);
  }
  for (const Case& c : {Case{"/etc/hostname", "not an ELF file"}, Case{elf32.c_str(), "not an x86-64 ELF shared object"},
                        Case{cut.c_str(), "its section table does not fit in it"},
                        Case{"/dev/null", "not a regular file"}}) {
    int fd = ::open(c.path, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.path;
    Error err;
    EXPECT_FALSE(ElfFile::Read(fd, &err)) << c.path;
    EXPECT_EQ(err.Text(), c.why) << c.path;
    ::close(fd);
  }
  ::unlink(elf32.c_str());
  ::unlink(cut.c_str());
}

// A mapped library is opened only as the process maps it, and only when it
// is a regular file owned by root or the server's user.
TEST(TlsLibrary, AMappedLibraryIsOpenedOnlyWhenItMayBeUsed) {
  const int self = getpid();
  ASSERT_TRUE(dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL)) << dlerror();
  MappedFile crypto = MappedLibrary(self, "libcrypto.so");
  ASSERT_FALSE(crypto.path.empty());
  Error err;
  int fd = OpenMappedFile(self, 0, crypto, "/proc", &err);
  ASSERT_GE(fd, 0) << err.Text();
  ::close(fd);
  // Through the process's root (no mapping range), the inode checked.
  MappedFile byPath = crypto;
  byPath.range.clear();
  fd = OpenMappedFile(self, 0, byPath, "/proc", &err);
  ASSERT_GE(fd, 0) << err.Text();
  ::close(fd);
  byPath.inode += 1;
  EXPECT_LT(OpenMappedFile(self, 0, byPath, "/proc", &err), 0);
  EXPECT_NE(err.Text().find("not the file the process maps"), std::string::npos) << err.Text();
  // A file of another user.
  const std::string planted = ::testing::TempDir() + "libssl.so.3";
  {
    int p = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(p, 0);
    ASSERT_EQ(::fchown(p, 65534, 65534), 0);
    ::close(p);
  }
  struct stat st;
  ASSERT_EQ(::stat(planted.c_str(), &st), 0);
  MappedFile other{planted, st.st_ino, ""};
  EXPECT_LT(OpenMappedFile(self, 0, other, "/proc", &err), 0);
  EXPECT_NE(err.Text().find("owned by user 65534, neither root nor the server's user"), std::string::npos)
      << err.Text();
  fd = OpenMappedFile(self, 65534, other, "/proc", &err);
  EXPECT_GE(fd, 0) << err.Text();
  if (fd >= 0) ::close(fd);
  // A link is not followed.
  const std::string link = ::testing::TempDir() + "libssl-link.so.3";
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink(planted.c_str(), link.c_str()), 0);
  MappedFile linked{link, st.st_ino, ""};
  EXPECT_LT(OpenMappedFile(self, 65534, linked, "/proc", &err), 0);
  ::unlink(link.c_str());
  ::unlink(planted.c_str());
}

}  // namespace
}  // namespace qv::capture
