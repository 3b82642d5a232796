#include "agent/top_command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/options.h"
#include "agent/report_command.h"
#include "agent/terminal.h"
#include "analytics/top.h"
#include "core/text.h"
#include "core/thread.h"
#include "log/log.h"
#include "mongo/session/factory.h"
#include "mongo/session/state.h"
#include "tcp/sniffer.h"

namespace qv::agent {

namespace {

constexpr const char* kUsage =
    "usage: qv-mongo-query top [--binding HOST:PORT,...] [--capture-device DEV | --dump-file "
    "FILE]\n"
    "                          [--interval SECONDS] [--sort time|count|errors|rows] [--batch]\n"
    "                          [--iterations N] [--width N]\n"
    "  --binding         the MongoDB servers (default 0.0.0.0:27017: port 27017 of this host's\n"
    "                    addresses live, of any address in a capture file)\n"
    "  --capture-device  the interface to capture on (default any)\n"
    "  --dump-file       a capture file, replayed at the pace it was captured\n"
    "  --interval        seconds between refreshes (default 1)\n"
    "  --sort            what ranks the families (default time)\n"
    "  --batch           print plain snapshots, no terminal control (without a\n"
    "                    terminal, top needs it)\n"
    "  --iterations      stop after N refreshes (default: until q, or the end of a capture file in "
    "batch)\n"
    "  --width           the batch lines' width (default 120)\n"
    "keys: q quits, s cycles the sort, p pauses, a switches between families and applications\n";

int Usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "top: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// Whether the file starts as a capture file does (pcap in either byte
// order and time unit, or pcapng); *why says what is wrong otherwise.
bool LooksLikeCapture(const std::string& file, std::string* why) {
  std::ifstream in(file, std::ios::binary);
  unsigned char m[4] = {};
  if (!in.read(reinterpret_cast<char*>(m), 4)) {
    *why = in.bad() ? std::strerror(errno) : "not a capture file (shorter than its header)";
    return false;
  }
  uint32_t magic;
  std::memcpy(&magic, m, 4);
  for (uint32_t known : {0xa1b2c3d4u, 0xd4c3b2a1u, 0xa1b23c4du, 0x4d3cb2a1u, 0x0a0d0d0au}) {
    if (magic == known) return true;
  }
  *why = "not a capture file (pcap or pcapng)";
  return false;
}

std::atomic<bool> interrupted{false};
void OnInterrupt(int) { interrupted.store(true); }

std::string NowIso() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Replays a classic pcap file into a pipe at the pace of its time stamps
// (a pcapng file, or anything else, is copied as it is); the read end's
// /dev/fd name is what the capture opens. Stops at the file's end or when
// `stop` is set.
class PacedReplay {
 public:
  bool Start(const std::string& file) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK);
    read_ = p[0];
    write_ = p[1];
    thread_ = Thread("top replay", [this, file] { Run(file); });
    return true;
  }
  std::string Name() const { return "/dev/fd/" + std::to_string(read_); }
  // Empty, or why the file could not be replayed to its end.
  std::string Error() {
    std::lock_guard<std::mutex> lock(mu_);
    return error_;
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  ~PacedReplay() {
    Stop();
    if (read_ >= 0) ::close(read_);
  }

 private:
  // A write that waits for the reader only while the replay is wanted: a
  // capture that gave up on the pipe leaves no thread blocked on it.
  bool Write(const char* p, size_t n) {
    while (n > 0) {
      if (stop_.load()) return false;
      const ssize_t w = ::write(write_, p, n);
      if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
        pollfd out{write_, POLLOUT, 0};
        ::poll(&out, 1, 50);
        continue;
      }
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void Run(const std::string& file) {
    sigset_t pipeSig;
    sigemptyset(&pipeSig);
    sigaddset(&pipeSig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSig, nullptr);
    std::ifstream in(file, std::ios::binary);
    char head[24];
    if (in.read(head, 24)) {
      uint32_t magic;
      std::memcpy(&magic, head, 4);
      const bool micro = magic == 0xa1b2c3d4, nano = magic == 0xa1b23c4d;
      Write(head, 24);
      if (micro || nano) {
        const auto start = std::chrono::steady_clock::now();
        int64_t first = -1;
        char rec[16];
        std::vector<char> data;
        while (!stop_.load() && in.read(rec, 16)) {
          uint32_t sec, frac, caplen;
          std::memcpy(&sec, rec, 4);
          std::memcpy(&frac, rec + 4, 4);
          std::memcpy(&caplen, rec + 8, 4);
          if (caplen > (1u << 26)) {
            std::lock_guard<std::mutex> lock(mu_);
            error_ = fmt::format("{}: not a capture file past byte {} (a frame of {} bytes)", file,
                                 static_cast<uint64_t>(in.tellg()) - 16, caplen);
            break;
          }
          data.resize(caplen);
          if (!in.read(data.data(), caplen)) break;
          const int64_t us = int64_t{sec} * 1000000 + (nano ? frac / 1000 : frac);
          if (first < 0) first = us;
          const auto due = start + std::chrono::microseconds(us - first);
          while (!stop_.load() && std::chrono::steady_clock::now() < due) {
            std::this_thread::sleep_until(
                std::min(due, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
          }
          if (stop_.load() || !Write(rec, 16) || !Write(data.data(), caplen)) break;
        }
      } else {
        std::vector<char> buf(1 << 16);
        while (!stop_.load() && in) {
          in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
          if (in.gcount() <= 0 || !Write(buf.data(), static_cast<size_t>(in.gcount()))) break;
        }
      }
    }
    ::close(write_);
    write_ = -1;
  }

  int read_ = -1, write_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string error_;  // what made the replay end early
  Thread thread_;
};

}  // namespace

int RunTop(int argc, char** argv, const char* program) {
  std::string binding = "0.0.0.0:27017", device, file;
  double interval = 1;
  int64_t iterations = -1;
  size_t width = 120;
  bool batch = false;
  analytics::TopSort sort = analytics::TopSort::kTime;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string value;
    auto take = [&](const char* name) { return TakeOption(argc, argv, &i, name, &value); };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (take("--binding")) {
      auto b = CommandBinding(value);
      if (!b)
        return Usage("--binding wants HOST:PORT or PORT, comma-separated, not '" + value + "'");
      binding = *b;
    } else if (take("--capture-device")) {
      device = value;
    } else if (take("--dump-file")) {
      file = value;
    } else if (take("--interval")) {
      char* end = nullptr;
      interval = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != 0 || !(interval >= 0.1 && interval <= 3600)) {
        return Usage("--interval wants seconds from 0.1 to 3600, not '" + value + "'");
      }
    } else if (take("--sort")) {
      if (value == "time")
        sort = analytics::TopSort::kTime;
      else if (value == "count")
        sort = analytics::TopSort::kCount;
      else if (value == "errors")
        sort = analytics::TopSort::kErrors;
      else if (value == "rows")
        sort = analytics::TopSort::kRows;
      else
        return Usage("unknown sort '" + value + "'");
    } else if (a == "--batch") {
      batch = true;
    } else if (take("--iterations")) {
      auto n = ParseDecimalUint(value);
      if (!n || *n == 0) return Usage("--iterations wants a number above 0, not '" + value + "'");
      iterations = static_cast<int64_t>(*n);
    } else if (take("--width")) {
      auto n = ParseDecimalUint(value);
      if (!n || *n < 40 || *n > 10000)
        return Usage("--width wants a number from 40 to 10000, not '" + value + "'");
      width = static_cast<size_t>(*n);
    } else {
      return Usage("unknown argument '" + a + "'");
    }
  }
  if (!file.empty() && !device.empty())
    return Usage("--capture-device and --dump-file exclude each other");
  // The live view needs a terminal to draw on and to read keys from;
  // plain snapshots are asked for by name.
  if (!batch && (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0)) {
    std::fputs("top: the live view needs a terminal (--batch prints plain snapshots)\n", stderr);
    return 2;
  }
  const TerminalApi* term = nullptr;
  if (!batch) {
    term = Terminal();
    if (!term) {
      std::fprintf(stderr,
                   "top: the terminal view cannot start: %s (--batch prints plain snapshots)\n",
                   TerminalLoadError().c_str());
      return 1;
    }
  }

  PacedReplay replay;
  std::string source = file;
  if (!file.empty() && file != "-") {
    if (::access(file.c_str(), R_OK) != 0) {
      std::fprintf(stderr, "top: %s: %s\n", file.c_str(), std::strerror(errno));
      return 1;
    }
    if (std::string why; !LooksLikeCapture(file, &why)) {
      std::fprintf(stderr, "top: %s: %s\n", file.c_str(), why.c_str());
      return 1;
    }
    if (!replay.Start(file)) {
      std::fprintf(stderr, "top: cannot replay %s\n", file.c_str());
      return 1;
    }
    source = replay.Name();
  }
  // The agent's own settings; nothing is sent anywhere.
  std::vector<std::string> extra = {"--dry-run"};
  if (!source.empty()) extra.insert(extra.end(), {"--dump-file", source});
  ConfigureCaptureCommand(program, binding, extra);

  mongo::EventQueue events(1024);
  Error err;
  std::shared_ptr<tcp::TcpConnectionSniffer> s;
  if (!source.empty()) {
    s = tcp::NewTcpDumpSniffer(source, Binding, true, true, 0, nullptr,
                               mongo::Factory(&events, Decoder), &err);
  } else {
    s = tcp::NewTcpConnectionSniffer(device.empty() ? "any" : device, Binding, LiveCapture, true,
                                     true, 0, nullptr, mongo::Factory(&events, Decoder), &err);
  }
  if (!s) {
    std::string why = err.Text();
    while (!why.empty() && why.back() == '\n') why.pop_back();
    // The pipe of the replay is the user's file.
    if (source != file) {
      for (size_t at = why.find(source); at != std::string::npos; at = why.find(source, at)) {
        why.replace(at, source.size(), file);
        at += file.size();
      }
    }
    std::fprintf(stderr, "top: %s\n", why.c_str());
    return 1;
  }
  tcp::ConnectionEventCounts conns;
  ApplyCaptureOptions(*s, &conns);

  analytics::TopTable table(Metrics.minimumDuration);
  Thread consumer("top events", [&] {
    while (auto e = events.Recv()) table.Add(**e);
  });
  std::atomic<bool> captureDone{false};
  Thread capture("top capture", [&] {
    s->Run(MaxConnections);
    events.Close();
    captureDone.store(true);
  });

  ::signal(SIGINT, OnInterrupt);
  ::signal(SIGTERM, OnInterrupt);
  const bool tty = !batch;
  if (tty) {
    term->initscr();
    term->cbreak();
    term->noecho();
    term->keypad(*term->stdscr, true);
    term->curs_set(0);
    term->wtimeout(*term->stdscr, 100);
  }
  bool paused = false, byApp = false, consumerJoined = false;
  int64_t shown = 0;
  auto last = std::chrono::steady_clock::now();
  auto show = [&](double seconds, bool final) {
    if (final && !consumerJoined) {
      consumer.join();
      consumerJoined = true;
    }
    const analytics::TopSnapshot snap = table.Take();
    const auto ranked = analytics::RankTop(snap, sort, byApp);
    const auto& c = s->counters;
    std::string loss;
    auto note = [&](const char* what, uint64_t n) {
      if (n) loss += fmt::format(" {} {}", what, n);
    };
    note("gap_bytes", c.gapBytes.load());
    note("dropped_bytes", c.droppedBytes.load());
    note("corrupted", c.corrupted.load());
    note("unmatched", c.unmatchedReplies.load());
    note("unanswered", c.unanswered.load());
    const double secs = seconds > 0 ? seconds : interval;
    std::string header = fmt::format(
        "qv-mongo-query top  {}  ops/s {:.1f}  errors/s {:.1f}  connections {}  sort {}{}{}",
        NowIso(), static_cast<double>(snap.operations) / secs,
        static_cast<double>(snap.errors) / secs, conns.Read().Tracked(),
        analytics::TopSortName(sort), byApp ? "  by application" : "", paused ? "  [paused]" : "");
    if (!loss.empty()) header += "  lost:" + loss;
    if (tty) {
      WINDOW* scr = *term->stdscr;
      const size_t cols = static_cast<size_t>(std::max(*term->cols, 40));
      const size_t rowsAvail = static_cast<size_t>(std::max(*term->lines - 2, 1));
      auto lines = analytics::TopLines(ranked, secs, cols, rowsAvail - 1);
      auto put = [&](int row, const std::string& text) {
        if (term->wmove(scr, row, 0) != ERR)
          term->waddnstr(scr, text.c_str(), static_cast<int>(cols));
      };
      term->werase(scr);
      put(0, header);
      for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 0) term->wattr_on(scr, A_REVERSE, nullptr);
        put(static_cast<int>(i + 2), lines[i]);
        if (i == 0) term->wattr_off(scr, A_REVERSE, nullptr);
      }
      term->wrefresh(scr);
    } else {
      auto lines = analytics::TopLines(ranked, secs, width, ranked.size() + 1);
      std::string out = "== " + header + fmt::format("  interval {:.1f} s\n", secs);
      for (const auto& l : lines) out += l + "\n";
      out += "\n";
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
    }
    ++shown;
  };
  while (!interrupted.load()) {
    if (tty) {
      const int ch = term->wgetch(*term->stdscr);
      if (ch == 'q' || ch == 'Q') break;
      if (ch == 's' || ch == 'S') sort = analytics::NextTopSort(sort);
      if (ch == 'p' || ch == 'P') paused = !paused;
      if (ch == 'a' || ch == 'A') byApp = !byApp;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - last).count();
    // A capture file that has ended: batch mode shows what is left, then ends.
    if (batch && captureDone.load()) {
      show(elapsed, true);
      break;
    }
    if (elapsed >= interval && !paused) {
      show(elapsed, false);
      last = now;
      if (iterations > 0 && shown >= iterations) break;
    }
  }
  if (tty) term->endwin();
  replay.Stop();
  tcp::nukeAllSniffers();
  s->handle ? s->handle->BreakLoop() : void();
  capture.join();
  if (!consumerJoined) consumer.join();
  if (const std::string why = replay.Error(); !why.empty()) {
    std::fprintf(stderr, "top: %s\n", why.c_str());
    return 1;
  }
  return 0;
}

}  // namespace qv::agent
