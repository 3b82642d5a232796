#pragma once
// The TLS probes: plaintext of the monitored servers' TLS connections, read
// where the server's own TLS library (a shared OpenSSL, libssl.so.*) hands
// it over, through eBPF uprobes on its read and write calls (and on
// SSL_do_handshake, which starts a session, and SSL_shutdown and SSL_free,
// which end one). See bpf/tls_probe.bpf.c for how a session is tied to its
// socket.
//
// Where the public calls (SSL_read, SSL_read_ex, SSL_write, SSL_write_ex)
// only pass their arguments on to one internal function, that function is
// probed instead: one entry and one return per call whichever public call
// was made, and an entry whose first instruction the kernel can emulate
// (a function that starts with a push), where a probe on the public one
// single-steps its first instruction at several times the cost.
//
// What it needs, checked by Open in this order, each failure one clear
// reason:
//   - the kernel: BTF (/sys/kernel/btf/vmlinux), BPF ring buffers (5.8+);
//     nothing of tracefs;
//   - the rights: root, or CAP_BPF and CAP_PERFMON; the kernels that ask
//     CAP_SYS_ADMIN for uprobes (checked by attaching one to this
//     program's own main) want it too, and a kernel before 5.11
//     CAP_SYS_RESOURCE for the maps' locked memory; CAP_SYS_PTRACE and
//     CAP_DAC_READ_SEARCH to see another user's server processes (said by
//     the TLS loop, per server).
// A server linked against another TLS library (BoringSSL, Go's, a static
// OpenSSL) is not covered.
//
// The server's library is opened through its process (the mapped file
// itself, or its path inside the process's root, never following a link
// out of it) and used only when it is a regular ELF file owned by root or
// by the server's user and it is the file mapped. The probes are attached
// to that open file.
//
// Hooks on the host's socket calls exist only while a followed server
// needs them (its sessions cannot be tied through their BIOs); every probe
// belongs to this object: the destructor detaches them all, and the kernel
// detaches them when the process ends however it ends (they live as long as
// the file descriptors of their links).
//
// Thread-safety: one thread uses a TlsProbe (the TLS capture loop).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/ip.h"
#include "capture/tls_event.h"
#include "capture/tls_layout.h"
#include "core/error.h"

struct tls_probe;
struct ring_buffer;
struct bpf_link;

namespace qv::capture {

// A listening TCP socket that serves a monitored endpoint.
struct TlsListener {
  uint64_t inode = 0;
  uint32_t uid = 0;
  TcpAddr local;  // its own address: unspecified when it listens on every one
};

// The listening sockets that serve one of the endpoints (an endpoint's
// unspecified address: any address of its port; a socket listening on the
// unspecified address serves every address), asked of the kernel's socket
// diagnostics, or read from /proc/net/tcp{,6} where that is not available.
std::vector<TlsListener> ListeningSockets(const std::vector<TcpAddr>& endpoints);

// A file a process maps: its path inside the process's root and its inode.
struct MappedFile {
  std::string path;
  uint64_t inode = 0;
  std::string range;  // the mapping's "start-end", as /proc/<pid>/map_files names it
};

// A server process holding one of the listening sockets, and the TLS
// library it maps.
struct TlsServer {
  int pid = 0;
  uint32_t uid = 0;       // its effective user
  std::string exe;        // what /proc/<pid>/exe names
  MappedFile libssl;      // path "" when it maps none
  MappedFile libcrypto;
  std::vector<TlsListener> listeners;  // which of them it holds
};

// The processes holding one of those sockets (/proc/<pid>/fd), with their
// libraries; `procRoot` is "/proc" but for tests.
std::vector<TlsServer> FindTlsServers(const std::vector<TlsListener>& listeners,
                                      const std::string& procRoot = "/proc");

// The first mapped file of a process whose name starts with `prefix`
// ("libssl.so", "libcrypto.so"); path "" when none.
MappedFile MappedLibrary(int pid, const std::string& prefix, const std::string& procRoot = "/proc");

// Opens a file the process maps, as the probes may use it: the mapping's
// own file, or its path resolved inside the process's root; it must be a
// regular file owned by root or `uid`, and the file mapped. The descriptor,
// or -1 with *err.
int OpenMappedFile(int pid, uint32_t uid, const MappedFile& f, const std::string& procRoot,
                   Error* err);

// Whether this process may see every user's processes: CAP_SYS_PTRACE (a
// process of another user, or with rights this one lacks) and
// CAP_DAC_READ_SEARCH (another user's /proc/<pid>/fd is its owner's only).
bool CanSeeOtherUsersProcesses();

class TlsProbe {
 public:
  // Loads the probes. None, with *err naming what is missing (the kernel,
  // or the rights), when it cannot.
  static std::unique_ptr<TlsProbe> Open(Error* err);
  ~TlsProbe();
  TlsProbe(const TlsProbe&) = delete;
  TlsProbe& operator=(const TlsProbe&) = delete;

  // The endpoints whose sessions are copied (an unspecified address: every
  // address of the port); the probes copy nothing of any other.
  Error SetEndpoints(const std::vector<TcpAddr>& endpoints);

  // How a followed server's sessions are tied to their sockets: not known
  // yet (its library's layout is: the hooks on the host's socket calls run
  // until one of its sessions is tied through its BIO), through their BIOs
  // (no hooks needed), through the threads' socket calls (hooks needed).
  enum class Tie { kUnknown, kBio, kThread };
  // Follows a server: probes on its libssl's calls. An error, saying why
  // its sessions are not covered, when its library cannot be used or the
  // probes do not attach.
  Error Follow(const TlsServer& server, const std::string& procRoot = "/proc");
  // Stops following a process (it ended or left the port).
  void Unfollow(int pid);
  bool Follows(int pid) const { return followed_.count(pid) > 0; }
  std::vector<int> Followed() const;
  // How the server's sessions are tied.
  std::optional<Tie> TieOf(int pid) const;
  // A session of the process was tied (QV_TLS_VIA_*), or one could not be
  // (0): how its sessions are tied is known from then on. The hooks on the
  // host's socket calls run while a followed server's sessions need them,
  // or may. An error when they do not attach.
  Error Tied(int pid, uint8_t via);
  bool SocketHooks() const { return !hooks_.empty(); }
  // What the probes' functions are, in the server's library (the debug
  // line and tests): "SSL_read via <offset>" and the like.
  std::string ProbesOf(int pid) const;

  // One record of the ring buffer, valid during the call only; `size` is
  // the bytes the record holds (header and data).
  using RecordFn = std::function<void(const qv_tls_event& ev, size_t size)>;
  // Waits up to `timeout` (less when much is waiting), then hands every
  // record waiting to fn. The number of records, or -1 with *err.
  int Poll(std::chrono::milliseconds timeout, const RecordFn& fn, Error* err);

  // The probes' counters since Open (enum qv_tls_loss).
  uint64_t Count(qv_tls_loss which) const;

 private:
  struct Server {
    int fd = -1;  // the library, open
    std::vector<bpf_link*> links;
    Tie tie = Tie::kUnknown;
    std::string probes;
  };
  TlsProbe() = default;
  Error AttachSocketHooks();
  void DetachSocketHooks();
  // Attaches or detaches the hooks as the followed servers need them.
  Error UpdateSocketHooks();
  void Drop(Server& f);
  static int OnRecord(void* ctx, void* data, size_t size);

  tls_probe* skel_ = nullptr;
  ring_buffer* ring_ = nullptr;
  bool shortCopy_ = false;        // no BPF loop helper: the short copy bound
  bool socketTracepoints_ = false;  // sock_recv_length and sock_send_length exist
  std::vector<bpf_link*> hooks_;
  std::map<int, Server> followed_;
  // Layouts learned, by the libssl and libcrypto build ids.
  std::map<std::string, std::optional<SslLayout>> layouts_;
  const RecordFn* current_ = nullptr;
};

}  // namespace qv::capture
