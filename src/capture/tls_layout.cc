#include "capture/tls_layout.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "capture/elf.h"

namespace qv::capture {

namespace {

// Descriptor numbers no process can have (beyond the kernel's nr_open bound).
constexpr int kReadFd = 0x3c5a7e11;
constexpr int kWriteFd = 0x2b6d9f03;
// BIO_TYPE_SOCKET: 5 | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR.
constexpr int kSocketBioType = 0x0505;

// The one offset in [0, size) where `obj` holds `value` (aligned as T), or none.
template <typename T>
std::optional<uint16_t> OnlyOffsetOf(const void* obj, size_t size, T value) {
  std::optional<uint16_t> at;
  const auto* p = static_cast<const uint8_t*>(obj);
  for (size_t off = 0; off + sizeof(T) <= size && off < 0xffff; off += sizeof(T)) {
    T v;
    std::memcpy(&v, p + off, sizeof v);
    if (v != value) continue;
    if (at) return std::nullopt;  // more than one
    at = static_cast<uint16_t>(off);
  }
  return at;
}

std::string BuildIdOf(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  Error err;
  auto elf = ElfFile::Read(fd, &err);
  std::string id = elf ? elf->BuildId() : "";
  close(fd);
  return id;
}

// The file a loaded symbol lies in.
std::string FileOf(void* symbol) {
  Dl_info info{};
  if (!symbol || dladdr(symbol, &info) == 0 || !info.dli_fname) return "";
  return info.dli_fname;
}

bool PlainSoname(const std::string& s) {
  if (s.compare(0, 9, "libssl.so") != 0) return false;
  for (size_t i = 9; i < s.size(); ++i) {
    if (s[i] != '.' && (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

struct Api {
  const void* (*tlsMethod)();
  void* (*ctxNew)(const void*);
  void (*ctxFree)(void*);
  void* (*sslNew)(void*);
  void (*sslFree)(void*);
  int (*setRfd)(void*, int);
  int (*setWfd)(void*, int);
  void* (*getRbio)(const void*);
  void* (*getWbio)(const void*);
  const void* (*sSocket)();
  const void* (*fBuffer)();
  void* (*bioNew)(const void*);
  void* (*bioPush)(void*, void*);
  void (*bioFreeAll)(void*);
};

template <typename F>
bool Bind(void* h, F& to, const char* name) {
  to = reinterpret_cast<F>(dlsym(h, name));
  return to != nullptr;
}

std::optional<SslLayout> Learn(const Api& a, std::string* why) {
  void* ctx = a.ctxNew(a.tlsMethod());
  if (!ctx) {
    *why = "no SSL_CTX could be made";
    return std::nullopt;
  }
  void* ssl = a.sslNew(ctx);
  std::optional<SslLayout> out;
  if (ssl && a.setRfd(ssl, kReadFd) == 1 && a.setWfd(ssl, kWriteFd) == 1) {
    void* rbio = a.getRbio(ssl);
    void* wbio = a.getWbio(ssl);
    auto rbioAt = OnlyOffsetOf(ssl, malloc_usable_size(ssl), rbio);
    auto methodAt = rbio ? OnlyOffsetOf(rbio, malloc_usable_size(rbio), a.sSocket()) : std::nullopt;
    auto numAt = rbio ? OnlyOffsetOf(rbio, malloc_usable_size(rbio), kReadFd) : std::nullopt;
    int wnum = 0;
    if (wbio && numAt) std::memcpy(&wnum, static_cast<uint8_t*>(wbio) + *numAt, sizeof wnum);
    int type = 0;
    std::memcpy(&type, a.sSocket(), sizeof type);
    void* buffer = a.bioNew(a.fBuffer());
    void* sock = a.bioNew(a.sSocket());
    std::optional<uint16_t> nextAt;
    if (buffer && sock && a.bioPush(buffer, sock)) {
      nextAt = OnlyOffsetOf(buffer, malloc_usable_size(buffer), sock);
      a.bioFreeAll(buffer);
    } else {
      if (buffer) a.bioFreeAll(buffer);
      if (sock) a.bioFreeAll(sock);
    }
    if (!rbio || rbio == wbio || !rbioAt || !methodAt || !numAt || !nextAt || wnum != kWriteFd ||
        type != kSocketBioType) {
      *why = "its session and BIO layout was not recognised";
    } else {
      out = SslLayout{*rbioAt, *methodAt, *numAt, *nextAt};
    }
  } else {
    *why = "no session could be made";
  }
  if (ssl) a.sslFree(ssl);
  a.ctxFree(ctx);
  return out;
}

}  // namespace

std::optional<SslLayout> LearnSslLayout(const std::string& soname, const std::string& sslBuildId,
                                        const std::string& cryptoBuildId, std::string* why) {
  if (!PlainSoname(soname) || sslBuildId.empty()) {
    *why = "the library has no name or build id to match";
    return std::nullopt;
  }
  void* h = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    *why = fmt::format("this host has no {}", soname);
    return std::nullopt;
  }
  link_map* lm = nullptr;
  if (dlinfo(h, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !lm->l_name || BuildIdOf(lm->l_name) != sslBuildId) {
    *why = fmt::format("this host's {} is another build", soname);
    return std::nullopt;
  }
  Api a{};
  bool ok = (Bind(h, a.tlsMethod, "TLS_method") || Bind(h, a.tlsMethod, "SSLv23_method")) &&
            Bind(h, a.ctxNew, "SSL_CTX_new") && Bind(h, a.ctxFree, "SSL_CTX_free") &&
            Bind(h, a.sslNew, "SSL_new") && Bind(h, a.sslFree, "SSL_free") &&
            Bind(h, a.setRfd, "SSL_set_rfd") && Bind(h, a.setWfd, "SSL_set_wfd") &&
            Bind(h, a.getRbio, "SSL_get_rbio") && Bind(h, a.getWbio, "SSL_get_wbio") &&
            Bind(h, a.sSocket, "BIO_s_socket") && Bind(h, a.fBuffer, "BIO_f_buffer") &&
            Bind(h, a.bioNew, "BIO_new") && Bind(h, a.bioPush, "BIO_push") &&
            Bind(h, a.bioFreeAll, "BIO_free_all");
  if (!ok) {
    *why = fmt::format("this host's {} lacks a function the layout is learned with", soname);
    return std::nullopt;
  }
  const std::string crypto = FileOf(reinterpret_cast<void*>(a.bioNew));
  if (cryptoBuildId.empty() || crypto.empty() || BuildIdOf(crypto.c_str()) != cryptoBuildId) {
    *why = "this host's libcrypto is another build";
    return std::nullopt;
  }
  return Learn(a, why);
}

}  // namespace qv::capture
