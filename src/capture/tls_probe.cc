#include "capture/tls_probe.h"
#include "capture/libbpf_loader.h"

#include <bpf/libbpf.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "log/log.h"
#include "tls_probe.skel.h"

namespace qv::capture {

namespace {

// Listening sockets' inodes of one /proc/net/tcp* table whose local port is
// one of `ports`.
void ListeningInodesOf(const std::string& table, const std::set<uint16_t>& ports,
                     std::set<uint64_t>* inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
    uint64_t inode = 0;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (st != "0A") continue;  // LISTEN
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned long port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (ports.count(static_cast<uint16_t>(port)) && inode != 0) inodes->insert(inode);
  }
}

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

constexpr int kCapSysAdmin = 21;
constexpr int kCapPerfmon = 38;
constexpr int kCapBpf = 39;

// Listening TCP sockets of one family through NETLINK_SOCK_DIAG; false when
// the kernel did not answer.
bool DiagListening(uint8_t family, const std::set<uint16_t>& ports, std::set<uint64_t>* inodes) {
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
      if (ports.count(ntohs(m->id.idiag_sport)) && m->idiag_inode != 0) inodes->insert(m->idiag_inode);
    }
  }
  close(fd);
  return ok;
}

}  // namespace

std::set<uint64_t> ListeningInodes(const std::set<uint16_t>& ports) {
  std::set<uint64_t> inodes;
  if (!DiagListening(AF_INET, ports, &inodes) || !DiagListening(AF_INET6, ports, &inodes)) {
    inodes.clear();
    ListeningInodesOf("/proc/net/tcp", ports, &inodes);
    ListeningInodesOf("/proc/net/tcp6", ports, &inodes);
  }
  return inodes;
}

std::vector<TlsServer> FindTlsServers(const std::set<uint64_t>& inodes, const std::string& procRoot) {
  std::vector<TlsServer> out;
  if (inodes.empty()) return out;
  DIR* proc = opendir(procRoot.c_str());
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    if (!IsDigits(e->d_name)) continue;
    const std::string base = procRoot + "/" + e->d_name;
    DIR* fds = opendir((base + "/fd").c_str());
    if (!fds) continue;
    bool listens = false;
    while (dirent* f = readdir(fds)) {
      if (!IsDigits(f->d_name)) continue;
      std::string target = ReadLink(base + "/fd/" + f->d_name);
      // "socket:[12345]"
      if (target.size() < 10 || target.compare(0, 8, "socket:[") != 0) continue;
      uint64_t inode = std::strtoull(target.c_str() + 8, nullptr, 10);
      if (inodes.count(inode)) {
        listens = true;
        break;
      }
    }
    closedir(fds);
    if (!listens) continue;
    TlsServer s;
    s.pid = std::atoi(e->d_name);
    s.exe = ReadLink(base + "/exe");
    s.libssl = MappedLibssl(s.pid, procRoot);
    out.push_back(std::move(s));
  }
  closedir(proc);
  return out;
}

std::string MappedLibssl(int pid, const std::string& procRoot) {
  const std::string base = procRoot + "/" + std::to_string(pid);
  std::ifstream maps(base + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    auto name = path.substr(path.rfind('/') + 1);
    if (name.compare(0, 10, "libssl.so.") != 0 && name != "libssl.so") continue;
    if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) continue;
    return base + "/root" + path;
  }
  return "";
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
  // The tracepoints are attached while a server is followed only (each
  // costs every read and write of the host a little): here they are tried.
  if (Error e = p->AttachTracepoints()) {
    *err = e;
    return nullptr;
  }
  p->DetachTracepoints();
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

Error TlsProbe::AttachTracepoints() {
  if (!tracepoints_.empty()) return {};
  bpf_program* tps[] = {skel_->progs.qv_read,    skel_->progs.qv_readv,  skel_->progs.qv_recvfrom,
                        skel_->progs.qv_recvmsg, skel_->progs.qv_write,  skel_->progs.qv_writev,
                        skel_->progs.qv_sendto,  skel_->progs.qv_sendmsg};
  for (bpf_program* prog : tps) {
    bpf_link* link = bpf_program__attach(prog);
    if (!link) {
      const int e = errno;
      DetachTracepoints();
      if (e == EPERM || e == EACCES) {
        return Error(fmt::format(
            "the rights: the system-call tracepoint {} did not attach ({}); it needs "
            "CAP_PERFMON, and tracefs readable (CAP_DAC_READ_SEARCH)",
            bpf_program__section_name(prog), std::strerror(e)));
      }
      return Error(fmt::format("the kernel: the system-call tracepoint {} did not attach: {}",
                               bpf_program__section_name(prog), std::strerror(e)));
    }
    tracepoints_.push_back(link);
  }
  return {};
}

void TlsProbe::DetachTracepoints() {
  for (bpf_link* l : tracepoints_) bpf_link__destroy(l);
  tracepoints_.clear();
}

TlsProbe::~TlsProbe() {
  for (auto& [pid, links] : followed_) {
    for (bpf_link* l : links) bpf_link__destroy(l);
  }
  for (bpf_link* l : tracepoints_) bpf_link__destroy(l);
  if (ring_) ring_buffer__free(ring_);
  if (skel_) tls_probe__destroy(skel_);
}

Error TlsProbe::Follow(const TlsServer& server) {
  if (server.libssl.empty()) return Error("it maps no shared libssl");
  if (followed_.count(server.pid)) return {};
  struct Probe {
    bpf_program* prog;
    const char* func;
    bool ret;
    bool needed;
  };
  const Probe probes[] = {
      {skel_->progs.qv_ssl_read, "SSL_read", false, true},
      {skel_->progs.qv_ssl_read_ret, "SSL_read", true, true},
      {skel_->progs.qv_ssl_write, "SSL_write", false, true},
      {skel_->progs.qv_ssl_write_ret, "SSL_write", true, true},
      // The _ex calls came with OpenSSL 1.1.1.
      {skel_->progs.qv_ssl_read_ex, "SSL_read_ex", false, false},
      {skel_->progs.qv_ssl_read_ex_r, "SSL_read_ex", true, false},
      {skel_->progs.qv_ssl_write_ex, "SSL_write_ex", false, false},
      {skel_->progs.qv_ssl_write_ex_r, "SSL_write_ex", true, false},
      {skel_->progs.qv_ssl_handshake, "SSL_do_handshake", false, false},
      {skel_->progs.qv_ssl_shutdown, "SSL_shutdown", false, true},
      {skel_->progs.qv_ssl_free, "SSL_free", false, true},
  };
  std::vector<bpf_link*> links;
  auto undo = [&] {
    for (bpf_link* l : links) bpf_link__destroy(l);
  };
  for (const Probe& p : probes) {
    LIBBPF_OPTS(bpf_uprobe_opts, opts, .retprobe = p.ret, .func_name = p.func);
    bpf_link* l = bpf_program__attach_uprobe_opts(p.prog, server.pid, server.libssl.c_str(), 0, &opts);
    if (!l) {
      int e = errno;
      if (!p.needed) continue;
      undo();
      return Error(fmt::format("{} in {}: {}", p.func, server.libssl, std::strerror(e)));
    }
    links.push_back(l);
  }
  // The ring buffer's reader and the tracepoints come with the first server.
  if (!ring_) {
    ring_ = ring_buffer__new(bpf_map__fd(skel_->maps.events), &TlsProbe::OnRecord, this, nullptr);
    if (!ring_) {
      const int e = errno;
      undo();
      return Error(fmt::format("the ring buffer: {}", std::strerror(e)));
    }
  }
  if (Error e = AttachTracepoints()) {
    undo();
    return e;
  }
  uint32_t pid = static_cast<uint32_t>(server.pid);
  uint8_t one = 1;
  if (bpf_map__update_elem(skel_->maps.servers, &pid, sizeof pid, &one, sizeof one, BPF_ANY) != 0) {
    int e = errno;
    undo();
    return Error(fmt::format("the process filter: {}", std::strerror(e)));
  }
  followed_[server.pid] = std::move(links);
  return {};
}

void TlsProbe::Unfollow(int pid) {
  auto it = followed_.find(pid);
  if (it == followed_.end()) return;
  for (bpf_link* l : it->second) bpf_link__destroy(l);
  followed_.erase(it);
  uint32_t key = static_cast<uint32_t>(pid);
  bpf_map__delete_elem(skel_->maps.servers, &key, sizeof key, 0);
  if (followed_.empty()) DetachTracepoints();
}

std::vector<int> TlsProbe::Followed() const {
  std::vector<int> out;
  for (const auto& [pid, links] : followed_) out.push_back(pid);
  return out;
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
  if (!ring_) {
    // No server followed yet: nothing can arrive.
    std::this_thread::sleep_for(timeout);
    return 0;
  }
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

uint64_t TlsProbe::LossCount(uint32_t index) const {
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return 0;
  std::vector<uint64_t> v(static_cast<size_t>(cpus));
  if (bpf_map__lookup_elem(skel_->maps.loss, &index, sizeof index, v.data(), v.size() * sizeof(uint64_t), 0) != 0) {
    return 0;
  }
  uint64_t sum = 0;
  for (uint64_t x : v) sum += x;
  return sum;
}

}  // namespace qv::capture
