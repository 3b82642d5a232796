#pragma once
// The TLS probes: plaintext of the monitored servers' TLS connections, read
// where the server's own TLS library (a shared OpenSSL, libssl.so.*) hands
// it over, through eBPF uprobes on SSL_read, SSL_read_ex, SSL_write and
// SSL_write_ex (SSL_do_handshake, which starts a session, and SSL_shutdown
// and SSL_free, which end one).
//
// What it needs, checked by Open in this order, each failure one clear
// reason:
//   - the kernel: BTF (/sys/kernel/btf/vmlinux), BPF ring buffers (5.8+);
//   - the rights: root, or CAP_BPF and CAP_PERFMON (loading programs and
//     attaching tracepoints); the kernels that ask CAP_SYS_ADMIN for uprobes
//     (checked by attaching one to this program's own main) want it too,
//     and a kernel before 5.11 CAP_SYS_RESOURCE for the maps' locked memory;
//     CAP_SYS_PTRACE to see another user's server processes, and
//     CAP_DAC_READ_SEARCH to read tracefs, where they are not root's;
//   - a server to follow: a process listening on a monitored port that maps
//     a shared libssl (see FindTlsServers). A server linked against another
//     TLS library (BoringSSL, a static OpenSSL) is not covered.
//
// The system-call tracepoints (each read and write of the host pays a hash
// lookup for them) and the ring buffer's reader exist only once a server is
// followed; the tracepoints go again when the last one is let go.
//
// Every probe belongs to this object: the destructor detaches them all, and
// the kernel detaches them when the process ends however it ends (they live
// as long as the file descriptors of their links).
//
// Thread-safety: one thread uses a TlsProbe (the TLS capture loop).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "capture/tls_event.h"
#include "core/error.h"

struct tls_probe;
struct ring_buffer;
struct bpf_link;

namespace qv::capture {

// A server process on a monitored port, and the TLS library it maps.
struct TlsServer {
  int pid = 0;
  std::string exe;     // what /proc/<pid>/exe names
  std::string libssl;  // the mapped libssl as this process can open it
                       // (through /proc/<pid>/root), "" when none
};

// The inodes of the listening TCP sockets (IPv4 and IPv6) on one of the
// ports, asked of the kernel's socket diagnostics (only listening sockets
// are listed, however many connections the host has), or read from
// /proc/net/tcp{,6} where that is not available.
std::set<uint64_t> ListeningInodes(const std::set<uint16_t>& ports);

// The processes holding one of those sockets (/proc/<pid>/fd), with their
// libssl; `procRoot` is "/proc" but for tests.
std::vector<TlsServer> FindTlsServers(const std::set<uint64_t>& inodes,
                                      const std::string& procRoot = "/proc");

// The path of the libssl a process maps ("" when none), opened through the
// process's own root so that a server in a container is found too.
std::string MappedLibssl(int pid, const std::string& procRoot = "/proc");

class TlsProbe {
 public:
  // Loads the probes and attaches the syscall tracepoints. None, with *err
  // naming what is missing (the kernel, or the rights), when it cannot.
  static std::unique_ptr<TlsProbe> Open(Error* err);
  ~TlsProbe();
  TlsProbe(const TlsProbe&) = delete;
  TlsProbe& operator=(const TlsProbe&) = delete;

  // Follows a server: probes on its libssl's calls, its threads' socket
  // calls noted. An error when the library lacks the calls or the probes
  // do not attach.
  Error Follow(const TlsServer& server);
  // Stops following a process (it ended or left the port).
  void Unfollow(int pid);
  bool Follows(int pid) const { return followed_.count(pid) > 0; }
  std::vector<int> Followed() const;

  // One record of the ring buffer, valid during the call only; `size` is
  // the bytes the record holds (header and data).
  using RecordFn = std::function<void(const qv_tls_event& ev, size_t size)>;
  // Waits up to `timeout` (less when much is waiting), then hands every
  // record waiting to fn. The number of
  // records, or -1 with *err.
  int Poll(std::chrono::milliseconds timeout, const RecordFn& fn, Error* err);

  // Records the ring buffer had no room for, and bytes not copied (beyond
  // the copy bound of a call), since Open.
  uint64_t RingOverruns() const { return LossCount(0); }
  uint64_t BytesNotCopied() const { return LossCount(1); }

 private:
  TlsProbe() = default;
  uint64_t LossCount(uint32_t index) const;
  Error AttachTracepoints();
  void DetachTracepoints();
  static int OnRecord(void* ctx, void* data, size_t size);

  tls_probe* skel_ = nullptr;
  ring_buffer* ring_ = nullptr;
  std::vector<bpf_link*> tracepoints_;
  std::map<int, std::vector<bpf_link*>> followed_;
  const RecordFn* current_ = nullptr;
};

}  // namespace qv::capture
