#include "capture/tls_probe.h"
#include "capture/libbpf_loader.h"

#include <bpf/libbpf.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/openat2.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "capture/elf.h"
#include "log/log.h"
#include "tls_probe.skel.h"

namespace qv::capture {

namespace {

std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

bool IsDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The effective capability sets of this process (two 32-bit words).
bool HasCapability(int cap) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  return (data[cap / 32].effective >> (cap % 32)) & 1u;
}

constexpr int kCapDacReadSearch = 2;
constexpr int kCapSysPtrace = 19;
constexpr int kCapSysAdmin = 21;
constexpr int kCapPerfmon = 38;
constexpr int kCapBpf = 39;

// An address as the kernel gives it (4 bytes, or 16 with IPv4-mapped ones
// given as IPv4).
IP AddressOf(uint8_t family, const void* bytes) {
  IP ip;
  const auto* b = static_cast<const uint8_t*>(bytes);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (family == AF_INET) {
    std::memcpy(ip.b.data(), b, 4);
    ip.len = 4;
  } else if (std::memcmp(b, kMapped, 12) == 0) {
    std::memcpy(ip.b.data(), b + 12, 4);
    ip.len = 4;
  } else {
    std::memcpy(ip.b.data(), b, 16);
    ip.len = 16;
  }
  return ip;
}

bool Unspecified(const IP& ip) { return ip.len == 0 || ip.IsUnspecified(); }

// Whether a listener on `local` serves the endpoint.
bool Serves(const TcpAddr& local, const TcpAddr& endpoint) {
  if (local.port != endpoint.port) return false;
  return Unspecified(endpoint.ip) || Unspecified(local.ip) || local.ip == endpoint.ip;
}

void AddIfServing(const TlsListener& l, const std::vector<TcpAddr>& endpoints,
                  std::vector<TlsListener>* out) {
  if (l.inode == 0) return;
  for (const auto& e : endpoints) {
    if (Serves(l.local, e)) {
      out->push_back(l);
      return;
    }
  }
}

// Listening sockets of one /proc/net/tcp* table.
void ListeningOf(const std::string& table, uint8_t family, const std::vector<TcpAddr>& endpoints,
                 std::vector<TlsListener>* out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, timeout;
    uint32_t uid = 0;
    uint64_t inode = 0;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (st != "0A") continue;  // LISTEN
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The address as the kernel's words in hex, each in host order.
    const std::string hex = local.substr(0, colon);
    uint8_t bytes[16] = {};
    const size_t words = hex.size() / 8;
    if (words != 1 && words != 4) continue;
    for (size_t w = 0; w < words; ++w) {
      uint32_t v = static_cast<uint32_t>(std::strtoul(hex.substr(w * 8, 8).c_str(), nullptr, 16));
      std::memcpy(bytes + w * 4, &v, 4);
    }
    TlsListener l;
    l.inode = inode;
    l.uid = uid;
    l.local.ip = AddressOf(family, bytes);
    l.local.port = static_cast<uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16));
    AddIfServing(l, endpoints, out);
  }
}

// Listening TCP sockets of one family through NETLINK_SOCK_DIAG; false when
// the kernel did not answer.
bool DiagListening(uint8_t family, const std::vector<TcpAddr>& endpoints, std::vector<TlsListener>* out) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << 10;  // TCP_LISTEN
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool ok = sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
            static_cast<ssize_t>(sizeof msg);
  alignas(nlmsghdr) char buf[16384];
  for (bool done = !ok; !done;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<size_t>(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        ok = false;
        done = true;
        break;
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      TlsListener l;
      l.inode = m->idiag_inode;
      l.uid = m->idiag_uid;
      l.local.ip = AddressOf(m->idiag_family, m->id.idiag_src);
      l.local.port = ntohs(m->id.idiag_sport);
      AddIfServing(l, endpoints, out);
    }
  }
  close(fd);
  return ok;
}

uint32_t EffectiveUid(const std::string& base) {
  std::ifstream in(base + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 4, "Uid:") != 0) continue;
    std::istringstream f(line.substr(4));
    uint32_t real = 0, effective = 0;
    f >> real >> effective;
    return effective;
  }
  return 0;
}

std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The attachments of a server's probes, by the shape of its library.
struct Attach {
  bpf_program* prog;
  uint64_t offset;
  bool ret;
  bool needed;
  const char* name;
};

}  // namespace

bool CanSeeOtherUsersProcesses() { return HasCapability(kCapSysPtrace) && HasCapability(kCapDacReadSearch); }

std::vector<TlsListener> ListeningSockets(const std::vector<TcpAddr>& endpoints) {
  std::vector<TlsListener> out;
  if (!DiagListening(AF_INET, endpoints, &out) || !DiagListening(AF_INET6, endpoints, &out)) {
    out.clear();
    ListeningOf("/proc/net/tcp", AF_INET, endpoints, &out);
    ListeningOf("/proc/net/tcp6", AF_INET6, endpoints, &out);
  }
  return out;
}

std::vector<TlsServer> FindTlsServers(const std::vector<TlsListener>& listeners,
                                      const std::string& procRoot) {
  std::vector<TlsServer> out;
  if (listeners.empty()) return out;
  DIR* proc = opendir(procRoot.c_str());
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    if (!IsDigits(e->d_name)) continue;
    const std::string base = procRoot + "/" + e->d_name;
    DIR* fds = opendir((base + "/fd").c_str());
    if (!fds) continue;
    TlsServer s;
    while (dirent* f = readdir(fds)) {
      if (!IsDigits(f->d_name)) continue;
      std::string target = ReadLink(base + "/fd/" + f->d_name);
      // "socket:[12345]"
      if (target.size() < 10 || target.compare(0, 8, "socket:[") != 0) continue;
      uint64_t inode = std::strtoull(target.c_str() + 8, nullptr, 10);
      for (const auto& l : listeners) {
        if (l.inode == inode) s.listeners.push_back(l);
      }
    }
    closedir(fds);
    if (s.listeners.empty()) continue;
    s.pid = std::atoi(e->d_name);
    s.uid = EffectiveUid(base);
    s.exe = ReadLink(base + "/exe");
    s.libssl = MappedLibrary(s.pid, "libssl.so", procRoot);
    s.libcrypto = MappedLibrary(s.pid, "libcrypto.so", procRoot);
    out.push_back(std::move(s));
  }
  closedir(proc);
  return out;
}

MappedFile MappedLibrary(int pid, const std::string& prefix, const std::string& procRoot) {
  std::ifstream maps(procRoot + "/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    // start-end perms offset dev inode path
    std::istringstream f(line);
    std::string range, perms, offset, dev;
    uint64_t inode = 0;
    if (!(f >> range >> perms >> offset >> dev >> inode)) continue;
    auto slash = line.find('/');
    if (slash == std::string::npos || inode == 0) continue;
    std::string path = line.substr(slash);
    if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) continue;
    const std::string name = Basename(path);
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.size() > prefix.size() && name[prefix.size()] != '.') continue;
    return {path, inode, range};
  }
  return {};
}

int OpenMappedFile(int pid, uint32_t uid, const MappedFile& f, const std::string& procRoot, Error* err) {
  const std::string base = procRoot + "/" + std::to_string(pid);
  // The mapping's own file (wants CAP_SYS_ADMIN), else the path inside the
  // process's root with no link followed, checked to be the file mapped.
  int fd = f.range.empty() ? -1 : open((base + "/map_files/" + f.range).c_str(), O_RDONLY | O_CLOEXEC);
  bool exact = fd >= 0;
  if (fd < 0) {
    int root = open((base + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
      *err = Error(fmt::format("its root cannot be opened: {}", std::strerror(errno)));
      return -1;
    }
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    fd = static_cast<int>(syscall(SYS_openat2, root, f.path.c_str(), &how, sizeof how));
    const int e = errno;
    close(root);
    if (fd < 0) {
      *err = Error(fmt::format("{} cannot be opened in its root: {}", f.path, std::strerror(e)));
      return -1;
    }
  }
  struct stat st;
  std::string why;
  if (fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
  } else if (!exact && st.st_ino != f.inode) {
    why = "it is not the file the process maps";
  } else if (st.st_uid != 0 && st.st_uid != uid) {
    why = fmt::format("it is owned by user {}, neither root nor the server's user", st.st_uid);
  }
  if (!why.empty()) {
    close(fd);
    *err = Error(fmt::format("{}: {}", f.path, why));
    return -1;
  }
  return fd;
}

std::unique_ptr<TlsProbe> TlsProbe::Open(Error* err) {
  struct stat st;
  if (stat("/sys/kernel/btf/vmlinux", &st) != 0) {
    *err = Error("the kernel: it has no BTF (/sys/kernel/btf/vmlinux), which the probes need");
    return nullptr;
  }
  if (!HasCapability(kCapSysAdmin) && !(HasCapability(kCapBpf) && HasCapability(kCapPerfmon))) {
    *err = Error("the rights: TLS capture needs root, or CAP_BPF and CAP_PERFMON");
    return nullptr;
  }
  std::string why;
  if (!LoadLibbpf(&why)) {
    *err = Error("the library: libbpf could not be loaded: " + why);
    return nullptr;
  }
  // libbpf's own messages are for debugging only.
  libbpf_set_print([](enum libbpf_print_level level, const char* fmt, va_list args) -> int {
    if (level == LIBBPF_WARN && log::CurrentLevel() >= log::DEBUG) {
      char buf[1024];
      vsnprintf(buf, sizeof buf, fmt, args);
      std::string text(buf);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      log::Debugf("libbpf: {}", text);
    }
    return 0;
  });
  std::unique_ptr<TlsProbe> p(new TlsProbe());
  p->skel_ = tls_probe__open();
  if (!p->skel_) {
    *err = Error(fmt::format("the kernel: the probes did not open: {}", std::strerror(errno)));
    return nullptr;
  }
  // A call's pieces are copied in a loop where the kernel has the helper
  // (5.17), else up to a short bound; the socket tracepoints came with 6.3
  // (before, the system-call entry stands in for them).
  p->shortCopy_ = libbpf_probe_bpf_helper(BPF_PROG_TYPE_KPROBE, BPF_FUNC_loop, nullptr) != 1;
  bpf_program__set_autoload(p->shortCopy_ ? p->skel_->progs.qv_leave : p->skel_->progs.qv_leave_short, false);
  p->socketTracepoints_ = libbpf_find_vmlinux_btf_id("sock_recv_length", BPF_TRACE_RAW_TP) > 0 &&
                          libbpf_find_vmlinux_btf_id("sock_send_length", BPF_TRACE_RAW_TP) > 0;
  if (p->socketTracepoints_) {
    bpf_program__set_autoload(p->skel_->progs.qv_sys_enter, false);
  } else {
    bpf_program__set_autoload(p->skel_->progs.qv_sock_recv, false);
    bpf_program__set_autoload(p->skel_->progs.qv_sock_send, false);
  }
  if (int rc = tls_probe__load(p->skel_); rc != 0) {
    const int e = -rc;
    if (e == EPERM || e == EACCES) {
      *err = Error(fmt::format(
          "the rights: the probes did not load ({}); TLS capture needs root, or CAP_BPF and "
          "CAP_PERFMON (and CAP_SYS_RESOURCE before Linux 5.11)",
          std::strerror(e)));
    } else {
      *err = Error(fmt::format("the kernel: the probes did not load: {}", std::strerror(e)));
    }
    return nullptr;
  }
  p->ring_ = ring_buffer__new(bpf_map__fd(p->skel_->maps.events), &TlsProbe::OnRecord, p.get(), nullptr);
  if (!p->ring_) {
    *err = Error(fmt::format("the kernel: the probes' ring buffer: {}", std::strerror(errno)));
    return nullptr;
  }
  // Whether the socket hooks attach, tried now so that a session that needs
  // them later finds them possible.
  if (Error e = p->AttachSocketHooks()) {
    *err = e;
    return nullptr;
  }
  p->DetachSocketHooks();
  // Whether uprobes attach at all, tried on this program's own main (never
  // called again): some kernels want CAP_SYS_ADMIN for them, CAP_PERFMON is
  // not enough.
  {
    LIBBPF_OPTS(bpf_uprobe_opts, opts, .retprobe = false, .func_name = "main");
    bpf_link* l = bpf_program__attach_uprobe_opts(p->skel_->progs.qv_ssl_free, getpid(),
                                                  "/proc/self/exe", 0, &opts);
    if (!l) {
      const int e = errno;
      if (e == EPERM || e == EACCES) {
        *err = Error(fmt::format(
            "the rights: uprobes do not attach ({}); this kernel wants CAP_SYS_ADMIN for them "
            "beside CAP_BPF and CAP_PERFMON",
            std::strerror(e)));
      } else {
        *err = Error(fmt::format("the kernel: uprobes do not attach: {}", std::strerror(e)));
      }
      return nullptr;
    }
    bpf_link__destroy(l);
  }
  return p;
}

Error TlsProbe::AttachSocketHooks() {
  if (!hooks_.empty()) return {};
  std::vector<bpf_program*> progs;
  if (socketTracepoints_) {
    progs = {skel_->progs.qv_sock_recv, skel_->progs.qv_sock_send};
  } else {
    progs = {skel_->progs.qv_sys_enter};
  }
  for (bpf_program* prog : progs) {
    bpf_link* link = bpf_program__attach(prog);
    if (!link) {
      const int e = errno;
      DetachSocketHooks();
      if (e == EPERM || e == EACCES) {
        return Error(fmt::format("the rights: the socket hook {} did not attach ({}); it needs CAP_PERFMON",
                                 bpf_program__section_name(prog), std::strerror(e)));
      }
      return Error(fmt::format("the kernel: the socket hook {} did not attach: {}",
                               bpf_program__section_name(prog), std::strerror(e)));
    }
    hooks_.push_back(link);
  }
  return {};
}

void TlsProbe::DetachSocketHooks() {
  for (bpf_link* l : hooks_) bpf_link__destroy(l);
  hooks_.clear();
}

void TlsProbe::Drop(Server& f) {
  for (bpf_link* l : f.links) bpf_link__destroy(l);
  f.links.clear();
  if (f.fd >= 0) close(f.fd);
  f.fd = -1;
}

TlsProbe::~TlsProbe() {
  for (auto& [pid, f] : followed_) Drop(f);
  DetachSocketHooks();
  if (ring_) ring_buffer__free(ring_);
  if (skel_) tls_probe__destroy(skel_);
}

Error TlsProbe::SetEndpoints(const std::vector<TcpAddr>& endpoints) {
  for (const auto& e : endpoints) {
    qv_tls_endpoint key{};
    key.port = e.port;
    if (!Unspecified(e.ip)) {
      key.family = e.ip.Is4() ? AF_INET : AF_INET6;
      std::memcpy(key.addr, e.ip.b.data(), e.ip.len);
    }
    uint8_t one = 1;
    if (bpf_map__update_elem(skel_->maps.endpoints, &key, sizeof key, &one, sizeof one, BPF_ANY) != 0) {
      return Error(fmt::format("the endpoint filter: {}", std::strerror(errno)));
    }
  }
  return {};
}

Error TlsProbe::Follow(const TlsServer& server, const std::string& procRoot) {
  if (server.libssl.path.empty()) {
    return Error("it maps no shared libssl (another TLS library, or one linked in statically)");
  }
  if (followed_.count(server.pid)) return {};
  Error err;
  Server f;
  f.fd = OpenMappedFile(server.pid, server.uid, server.libssl, procRoot, &err);
  if (f.fd < 0) return Error("its libssl cannot be used: " + err.Text());
  struct Close {
    TlsProbe* p;
    Server* f;
    bool keep = false;
    ~Close() {
      if (!keep) p->Drop(*f);
    }
  } close{this, &f};
  auto elf = ElfFile::Read(f.fd, &err);
  if (!elf) return Error(fmt::format("its libssl cannot be used: {}: {}", server.libssl.path, err.Text()));

  // Where each call is probed.
  std::vector<Attach> plan;
  auto at = [&](const char* name) -> std::optional<uint64_t> {
    auto a = elf->FunctionAddress(name);
    return a ? elf->OffsetOf(*a) : std::nullopt;
  };
  auto& progs = skel_->progs;
  bpf_program* leave = shortCopy_ ? progs.qv_leave_short : progs.qv_leave;
  std::string probes;
  // A direction: the _ex wrapper's internal callee when it only forwards,
  // with the int form covered when it calls the same; else the public calls.
  auto direction = [&](const char* ex, const char* plain, bpf_program* exEntry, bpf_program* ex5Entry,
                       bpf_program* intEntry) {
    auto exAddr = elf->FunctionAddress(ex);
    auto plainAddr = elf->FunctionAddress(plain);
    std::optional<Forward> fwd;
    std::optional<uint64_t> target;
    if (exAddr) {
      if (auto off = elf->OffsetOf(*exAddr)) fwd = ForwardOf(elf->Bytes(*off, 32), *exAddr);
      if (fwd && (fwd->countArg == 4 || ex5Entry)) target = elf->OffsetOf(fwd->target);
    }
    if (target) {
      bpf_program* entry = fwd->countArg == 5 ? ex5Entry : exEntry;
      plan.push_back({entry, *target, false, true, ex});
      plan.push_back({leave, *target, true, true, ex});
      probes += fmt::format(" {} via {:#x}", ex, *target);
    } else if (exAddr) {
      if (auto off = elf->OffsetOf(*exAddr)) {
        plan.push_back({exEntry, *off, false, true, ex});
        plan.push_back({leave, *off, true, true, ex});
        probes += fmt::format(" {}", ex);
      }
    }
    if (plainAddr) {
      auto off = elf->OffsetOf(*plainAddr);
      if (off && target && Calls(elf->Bytes(*off, 96), *plainAddr, fwd->target)) {
        probes += fmt::format(" {} via {:#x}", plain, *target);
      } else if (off) {
        plan.push_back({intEntry, *off, false, true, plain});
        plan.push_back({leave, *off, true, true, plain});
        probes += fmt::format(" {}", plain);
      }
    }
  };
  if (!at("SSL_read") || !at("SSL_write") || !at("SSL_shutdown") || !at("SSL_free")) {
    return Error(fmt::format("its libssl lacks SSL_read, SSL_write, SSL_shutdown or SSL_free: {}",
                             server.libssl.path));
  }
  direction("SSL_read_ex", "SSL_read", progs.qv_read_ex, nullptr, progs.qv_read_int);
  direction("SSL_write_ex", "SSL_write", progs.qv_write_ex, progs.qv_write_ex5, progs.qv_write_int);
  if (auto o = at("SSL_do_handshake")) plan.push_back({progs.qv_ssl_handshake, *o, false, false, "SSL_do_handshake"});
  plan.push_back({progs.qv_ssl_shutdown, *at("SSL_shutdown"), false, true, "SSL_shutdown"});
  plan.push_back({progs.qv_ssl_free, *at("SSL_free"), false, true, "SSL_free"});

  const std::string path = fmt::format("/proc/self/fd/{}", f.fd);
  for (const Attach& a : plan) {
    LIBBPF_OPTS(bpf_uprobe_opts, opts, .retprobe = a.ret);
    bpf_link* l = bpf_program__attach_uprobe_opts(a.prog, server.pid, path.c_str(), a.offset, &opts);
    if (!l) {
      const int e = errno;
      if (!a.needed) continue;
      return Error(fmt::format("the probe on {} in {} did not attach: {}", a.name, server.libssl.path,
                               std::strerror(e)));
    }
    f.links.push_back(l);
  }

  // The layout of the session and BIOs, when this host has the same build.
  qv_tls_server cfg{QV_TLS_NO_LAYOUT, 0, 0, 0};
  std::string cryptoId;
  if (!server.libcrypto.path.empty()) {
    Error cerr;
    int cfd = OpenMappedFile(server.pid, server.uid, server.libcrypto, procRoot, &cerr);
    if (cfd >= 0) {
      if (auto c = ElfFile::Read(cfd, &cerr)) cryptoId = c->BuildId();
      ::close(cfd);
    }
  }
  const std::string key = elf->BuildId() + "/" + cryptoId;
  auto known = layouts_.find(key);
  if (known == layouts_.end()) {
    std::string why;
    auto layout = LearnSslLayout(Basename(server.libssl.path), elf->BuildId(), cryptoId, &why);
    if (!layout) log::Debugf("TLS capture: the session layout of {} is not known: {}", server.libssl.path, why);
    known = layouts_.emplace(key, layout).first;
  }
  if (known->second) {
    cfg = {known->second->rbio, known->second->bioMethod, known->second->bioNum, known->second->bioNext};
  } else {
    f.tie = Tie::kThread;
  }
  uint32_t pid = static_cast<uint32_t>(server.pid);
  if (bpf_map__update_elem(skel_->maps.servers, &pid, sizeof pid, &cfg, sizeof cfg, BPF_ANY) != 0) {
    return Error(fmt::format("the process filter: {}", std::strerror(errno)));
  }
  f.probes = probes.empty() ? "" : probes.substr(1);
  close.keep = true;
  followed_[server.pid] = std::move(f);
  if (Error e = UpdateSocketHooks()) {
    Unfollow(server.pid);
    return e;
  }
  return {};
}

Error TlsProbe::Tied(int pid, uint8_t via) {
  auto it = followed_.find(pid);
  if (it == followed_.end()) return {};
  if (via == QV_TLS_VIA_BIO) {
    if (it->second.tie != Tie::kUnknown) return {};
    it->second.tie = Tie::kBio;
  } else {
    it->second.tie = Tie::kThread;
  }
  return UpdateSocketHooks();
}

Error TlsProbe::UpdateSocketHooks() {
  bool needed = false;
  for (const auto& [p, f] : followed_) needed = needed || f.tie != Tie::kBio;
  if (!needed) {
    DetachSocketHooks();
    return {};
  }
  return AttachSocketHooks();
}

void TlsProbe::Unfollow(int pid) {
  auto it = followed_.find(pid);
  if (it == followed_.end()) return;
  Drop(it->second);
  followed_.erase(it);
  uint32_t key = static_cast<uint32_t>(pid);
  bpf_map__delete_elem(skel_->maps.servers, &key, sizeof key, 0);
  (void)UpdateSocketHooks();  // fewer hooks needed: nothing to attach
}

std::vector<int> TlsProbe::Followed() const {
  std::vector<int> out;
  for (const auto& [pid, f] : followed_) out.push_back(pid);
  return out;
}

std::optional<TlsProbe::Tie> TlsProbe::TieOf(int pid) const {
  auto it = followed_.find(pid);
  if (it == followed_.end()) return std::nullopt;
  return it->second.tie;
}

std::string TlsProbe::ProbesOf(int pid) const {
  auto it = followed_.find(pid);
  return it == followed_.end() ? "" : it->second.probes;
}

int TlsProbe::OnRecord(void* ctx, void* data, size_t size) {
  auto* self = static_cast<TlsProbe*>(ctx);
  if (size < QV_TLS_HEADER_SIZE || !self->current_) return 0;
  const auto* ev = static_cast<const qv_tls_event*>(data);
  if (QV_TLS_HEADER_SIZE + ev->len > size) return 0;
  (*self->current_)(*ev, size);
  return 0;
}

int TlsProbe::Poll(std::chrono::milliseconds timeout, const RecordFn& fn, Error* err) {
  current_ = &fn;
  // The probes wake this reader only when much is waiting: after the wait
  // the ring is drained whether or not it woke it.
  int n = ring_buffer__poll(ring_, static_cast<int>(timeout.count()));
  if (n >= 0 || n == -EINTR) {
    int more = ring_buffer__consume(ring_);
    n = more < 0 ? more : std::max(n, 0) + more;
  }
  current_ = nullptr;
  if (n == -EINTR) return 0;
  if (n < 0) {
    *err = Error(fmt::format("reading the TLS ring buffer: {}", std::strerror(-n)));
    return -1;
  }
  return n;
}

uint64_t TlsProbe::Count(qv_tls_loss which) const {
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return 0;
  std::vector<uint64_t> v(static_cast<size_t>(cpus));
  uint32_t index = which;
  if (bpf_map__lookup_elem(skel_->maps.loss, &index, sizeof index, v.data(), v.size() * sizeof(uint64_t), 0) != 0) {
    return 0;
  }
  uint64_t sum = 0;
  for (uint64_t x : v) sum += x;
  return sum;
}

}  // namespace qv::capture
