#pragma once
// A stateful handle over libpcap: opens a live device or a capture file,
// configures and activates a live capture, installs a BPF filter, runs the
// capture loop with a per-packet callback, stops it from any thread and reads
// the statistics. Frames that do not decode as TCP are dropped here.
#include <pcap/pcap.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/ip.h"
#include "capture/packet.h"
#include "core/error.h"

namespace qv::capture {

struct Stat {
  uint32_t Captured = 0;
  uint32_t Received = 0;
  uint32_t Dropped = 0;
  uint32_t IfDropped = 0;
  std::string String() const;
  std::string JsonString() const;
};

// What the filter BuildFilter makes of a set of bindings (with or without
// TaggedFilter's VLAN alternatives) lets through, for the frames where that
// is certain from a glance at their headers: IPv4 TCP frames, not a later
// fragment, on Ethernet or Linux cooked links, whose ports (and addresses,
// for a binding to one address) match a binding. Accepts answers false for
// every other frame, which the filter itself then decides on: a capture
// file's reading runs the filter (some hundreds of instructions a frame in
// the library's interpreter) only for those.
class FilterShortcut {
 public:
  // The bindings and subsampling the installed filter was built from.
  void Set(const std::vector<TcpAddr>& bindings, uint8_t captureSubsampling);
  void Clear() { active_ = false; }
  // True only for a frame the filter accepts.
  bool Accepts(int32_t linkType, const pcap_pkthdr& hdr, const uint8_t* frame) const;

 private:
  bool active_ = false;
  std::vector<uint16_t> anyAddress_;  // ports bound on every address
  struct Bound {
    uint8_t addr[4];
    uint16_t port;
  };
  std::vector<Bound> v4_;  // IPv4 addresses and their ports
  uint8_t mask_ = 0;       // the subsampling's low port bits (0: none)
};

// The consumer's per-packet callback; true asks the loop to stop.
using PacketCallback = std::function<bool(TcpPacket&)>;

// The packet source the capture loop reads.
// Ends every read of a capture pipe or FIFO under way, and any started
// later (the process is stopping): their loops see the end of the file.
void InterruptStreamReads();

class TcpPacketGenerator {
 public:
  virtual ~TcpPacketGenerator() = default;
  virtual void BreakLoop() = 0;
  virtual void Close() = 0;
  virtual int32_t Datalink() = 0;
  virtual TcpPacketRef GetPacket(Error* err) = 0;
  virtual std::unique_ptr<Stat> GetStats(Error* err) = 0;
  virtual void LoopWithCallback(int count, PacketCallback cb) = 0;
  virtual void LoopWithCallbackAllocless(int count, PacketCallback cb) = 0;
  // See Pcap::SetBurstEnd (for the allocation-free loop).
  virtual void SetBurstEnd(std::function<void()>) {}
  virtual Error Setfilter(const std::string& expr) = 0;
  // Says that the filter just installed is BuildFilter's of these bindings
  // (so that a capture file's reading can skip it where it certainly
  // accepts; see FilterShortcut). Any later Setfilter forgets it.
  virtual void SetFilterShortcut(const std::vector<TcpAddr>&, uint8_t) {}
  // Frames delivered by the library that did not decode (any reason).
  virtual uint64_t UndecodedFrames() { return 0; }
  // The error that ended the last loop early (a truncated or damaged
  // capture file), or "" after a clean end.
  virtual std::string LoopError() { return {}; }
};

// "\Device\NPF_" + name unless the name begins with a backslash (the Windows
// capture library's device names; not used with libpcap on Linux).
std::string canonicDevice(const std::string& name);

class Pcap {
 public:
  Pcap() = default;
  // Whether a capture file's frame is to be decoded: the filter's verdict,
  // or a frame cut by the snapshot length before its transport header,
  // which no filter can judge and which is counted as cut. (Any thread, once
  // the filter is set.)
  bool FileFrameWanted(const pcap_pkthdr& hdr, const u_char* bytes) const;
  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  static std::shared_ptr<Pcap> Create(const std::string& device, Error* err);
  static std::shared_ptr<Pcap> OpenOffline(const std::string& file, Error* err);
  Error OpenFile();
  Error Open();

  Error SetSnaplen(int32_t snaplen);
  Error SetPromisc(bool promisc);
  Error SetTimeout(int32_t ms);
  Error SetBufferSize(int32_t bytes);
  Error Activate();
  // What the last Activate returned (the library's code: 0, a warning above
  // 0, an error below), and the library's own text of the last error.
  int LastActivateResult() const { return activateResult_; }
  std::string LibraryError();

  Error Setfilter(const std::string& expr);
  // See TcpPacketGenerator::SetFilterShortcut.
  void SetFilterShortcut(const std::vector<TcpAddr>& bindings, uint8_t captureSubsampling) {
    shortcut_.Set(bindings, captureSubsampling);
  }
  int32_t Datalink();
  Error GetErr();
  void LoopWithCallback(int count, PacketCallback cb);
  // Calls cb for each decoded packet until the end (count <= 0) or count
  // frames, or until cb returns true or BreakLoop. A capture file read to
  // its end is read ahead on a second thread, so that reading the file and
  // decoding its packets overlap; frames are handed over in reused batches.
  void LoopWithCallbackAllocless(int count, PacketCallback cb);
  // One read: code 1 with a decoded packet, 0 for a timeout or an
  // undecodable frame, -1 error, -2 end of file.
  int32_t NextEx2(TcpPacket* out);
  void BreakLoop();
  void DelayBreakLoop(int seconds);
  std::unique_ptr<Stat> Getstats(Error* err);
  void Close();

  std::string FileName;
  std::string Device;
  int32_t Snaplen = 0;
  int32_t Promisc = 0;
  int32_t Timeout = 0;
  std::vector<std::string> Filters;
  uint32_t PktCount() const { return pktCnt_.load(std::memory_order_relaxed); }
  // Frames that did not decode, by reason (DecodeFault), and in all.
  uint64_t Undecoded(DecodeFault why) const {
    return undecoded_[static_cast<size_t>(why)].load(std::memory_order_relaxed);
  }
  uint64_t UndecodedTotal() const;
  // Why the last loop ended early, or "" (read once the loop has returned).
  std::string LoopError() const { return loopError_; }
  bool IsOpen();

  // Called on the reading thread each time the library has handed over
  // what it had ready and the loop may wait for more: after a live device's
  // block (or a read that timed out), after each frame of a pipe, and at
  // the end of a file. A place for the packets' consumer to pass on what it
  // gathered from them. Set before the loop; may raise (the loop then ends
  // with the fault).
  void SetBurstEnd(std::function<void()> f) { burstEnd_ = std::move(f); }

  // Used by the libpcap trampolines.
  // `judged`: the file's filter has taken it already.
  void OnFrame(const pcap_pkthdr* hdr, const u_char* bytes, bool allocless, bool judged = false);

 private:
  Error ResultError(int code);
  void ReadAheadLoop();
  // Reads a capture file's plainly well-formed records itself (see
  // pcap.cc). True when nothing is left to read (stopped, or an error
  // reported); false when the library reads on from the file's position.
  bool DirectLoop();
  // The library's loop with the burst-end calls (see SetBurstEnd); the
  // library's code as pcap_loop returns it.
  int DispatchLoop(int count);
  std::function<void()> burstEnd_;

  PacketCallback loopCallback_;
  int32_t datalinkType_ = -1;
  pcap_t* cptr_ = nullptr;
  // The read buffer of a capture file (larger than the C library's default,
  // so that a large file is read in few system calls); freed after the close.
  std::unique_ptr<char[]> fileBuf_;
  // A pipe, a FIFO or standard input is read through a pump thread into a
  // pipe of our own, so that a stop can end a read (or an open) that waits
  // on a silent writer: the pump then closes our pipe and the library sees
  // the end of the file. See StreamPump in pcap.cc.
  std::shared_ptr<struct StreamPump> pump_;
  // The filter of a capture file, applied here rather than by the library
  // (which rejects without a word a frame cut before the fields it tests):
  // owned, freed at the close.
  bpf_program fileFilter_{};
  bool hasFileFilter_ = false;

  FilterShortcut shortcut_;
  TcpPacket packet_;
  std::atomic<uint32_t> pktCnt_{0};
  // Only the thread that reads the handle counts (libpcap handles are read
  // by one thread): a plain increment, not a locked one, per frame.
  void CountFrame() {
    pktCnt_.store(pktCnt_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // Counts a frame that did not decode and says so once per reason.
  void Undecodable(const pcap_pkthdr& hdr, DecodeFault why);
  // Reports a read that ended in an error (a truncated or damaged file).
  void ReportLoopEnd(int rc, const std::string& err);
  std::string loopError_;  // written by the reading thread before its loop returns
  std::string Name() const { return FileName.empty() ? Device : FileName; }
  std::atomic<uint64_t> undecoded_[5] = {};
  bool warned_[5] = {};
  // Set by BreakLoop: a read-ahead loop stops at the next frame.
  std::atomic<bool> breakRequested_{false};
  int activateResult_ = 0;
  std::mutex m_;
};

// The only packet source: a libpcap handle plus GetPacket and GetStats.
class LibpcapTcpPacketGenerator : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(std::shared_ptr<Pcap> h) : h_(std::move(h)) {}
  void BreakLoop() override { h_->BreakLoop(); }
  void Close() override { h_->Close(); }
  int32_t Datalink() override { return h_->Datalink(); }
  TcpPacketRef GetPacket(Error* err) override;
  std::unique_ptr<Stat> GetStats(Error* err) override { return h_->Getstats(err); }
  void LoopWithCallback(int count, PacketCallback cb) override {
    h_->LoopWithCallback(count, std::move(cb));
  }
  void LoopWithCallbackAllocless(int count, PacketCallback cb) override {
    h_->LoopWithCallbackAllocless(count, std::move(cb));
  }
  void SetBurstEnd(std::function<void()> f) override { h_->SetBurstEnd(std::move(f)); }
  Error Setfilter(const std::string& expr) override { return h_->Setfilter(expr); }
  void SetFilterShortcut(const std::vector<TcpAddr>& bindings, uint8_t subsampling) override {
    h_->SetFilterShortcut(bindings, subsampling);
  }
  uint64_t UndecodedFrames() override { return h_->UndecodedTotal(); }
  std::string LoopError() override { return h_->LoopError(); }
  Pcap& Handle() { return *h_; }

 private:
  std::shared_ptr<Pcap> h_;
};

}  // namespace qv::capture
