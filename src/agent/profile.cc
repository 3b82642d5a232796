#include "agent/profile.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/shared_library.h"
#include "core/text.h"
#include "log/log.h"

#if QV_HAVE_GPERFTOOLS
#include <gperftools/profiler.h>
#endif
// Heap profiles need tcmalloc linked (QV_TCMALLOC).
#if QV_HAVE_GPERFTOOLS && !defined(QV_NO_HEAP_PROFILE)
#define QV_HEAP_PROFILE 1
#include <gperftools/heap-profiler.h>
#else
#define QV_HEAP_PROFILE 0
#endif

namespace qv::prof {

namespace {

// Waits for the interval; false when quit closed meanwhile.
bool Sleep(Channel<int>& quit, Duration d) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  while (true) {
    if (WaitAny({&quit}, deadline) < 0) return true;  // the interval passed
    int v;
    if (quit.TryRecv(&v) == Channel<int>::Status::Closed) return false;
  }
}

// A directory of this process's own (0700) for the profilers' files: they
// write to paths, never to memory.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/qv-prof-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  bool Ok() const { return !path_.empty(); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

[[maybe_unused]] std::string ReadAndRemove(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return data;
}

// ---- thread stacks ----
// One thread is asked at a time: the asker names it in `wanted`, signals it,
// and its handler writes its frames here.
constexpr int kMaxFrames = 64;
std::atomic<pid_t> wanted{0};
std::atomic<bool> answered{false};
void* frames[kMaxFrames];
std::atomic<int> frameCount{0};
// A real-time signal nothing else in the process uses.
int StackSignal() { return SIGRTMIN + 4; }

void OnStackSignal(int) {
  const int saved = errno;
  if (static_cast<pid_t>(syscall(SYS_gettid)) == wanted.load()) {
    frameCount.store(backtrace(frames, kMaxFrames));
    answered.store(true);
  }
  errno = saved;
}

std::string ThreadName(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

#if QV_HAVE_GPERFTOOLS
namespace {

// gperftools' CPU profiler, opened when the first CPU profile starts: most
// runs never ask for one, and loading it (with its unwinder) at every start
// costs symbol binding for nothing.
struct CpuProfilerApi {
  decltype(&::ProfilerStart) start;
  decltype(&::ProfilerStop) stop;
  decltype(&::ProfilerGetCurrentState) state;
};

const LoadedApi<CpuProfilerApi>& CpuProfilerLibrary() {
  static const LoadedApi<CpuProfilerApi> loaded = LoadApi<CpuProfilerApi>(
      "libprofiler.so.0", "a function the CPU profile calls",
      [](SharedLibrary& lib, CpuProfilerApi& a) {
        lib.Bind(a.start, "ProfilerStart");
        lib.Bind(a.stop, "ProfilerStop");
        lib.Bind(a.state, "ProfilerGetCurrentState");
      });
  return loaded;
}

}  // namespace
#endif

bool Available(const std::string& type) {
#if QV_HAVE_GPERFTOOLS
  if (type == "cpu") return true;
#endif
#if QV_HEAP_PROFILE
  if (type == "heap") return true;
#endif
  return type == "threads";
}

std::string ThreadStacks() {
  static std::mutex one;
  std::lock_guard<std::mutex> lock(one);
  static const bool installed = [] {
    void* warm[2];
    backtrace(warm, 2);  // loads the unwinder outside any handler
    struct sigaction sa {};
    sa.sa_handler = OnStackSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(StackSignal(), &sa, nullptr) == 0;
  }();
  std::vector<pid_t> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    closedir(d);
  }
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  std::string out = fmt::format("threads: {}\n", tids.size());
  for (pid_t tid : tids) {
    out += fmt::format("thread {} {}\n", tid, ThreadName(tid));
    int n = 0;
    if (tid == self) {
      n = backtrace(frames, kMaxFrames);
    } else if (installed) {
      answered.store(false);
      frameCount.store(0);
      wanted.store(tid);
      if (syscall(SYS_tgkill, getpid(), tid, StackSignal()) == 0) {
        for (int i = 0; i < 100 && !answered.load(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      wanted.store(0);
      if (answered.load()) n = frameCount.load();
    }
    if (n <= 0) {
      out += "  (no stack)\n";
      continue;
    }
    char** names = backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) {
      out += fmt::format("  #{} {} {}\n", i, frames[i], names ? names[i] : "?");
    }
    std::free(names);
  }
  return out;
}

Error Profile(api::Client* client, uint64_t host, const std::string& agent, const std::string& opts,
              Channel<int>& quit) {
  const size_t slash = opts.find('/');
  if (slash == std::string::npos || opts.find('/', slash + 1) != std::string::npos) {
    return Error(fmt::format("prof: option '{}' isn't type/duration", opts));
  }
  const std::string type = opts.substr(0, slash);
  std::string why;
  auto interval = ParseDuration(std::string_view(opts).substr(slash + 1), &why);
  if (!interval) return Error(fmt::format("prof: bad duration in option '{}': {}", opts, why));
  if (interval->count() <= 0) {
    return Error(fmt::format("prof: bad duration in option '{}': not positive", opts));
  }
  log::Printf("will send {} profile every {}", type, FormatDuration(*interval));
  if (!Available(type)) return Error(fmt::format("prof: bad profile type in option '{}'", opts));

  std::optional<ScratchDir> scratchDir;
  if (type != "threads") scratchDir.emplace();
  [[maybe_unused]] bool heapStarted = false;
  Error result;
  while (true) {
    // Prepare.
#if QV_HAVE_GPERFTOOLS
    const ScratchDir& scratch = *scratchDir;
    if (type == "cpu") {
      if (!scratch.Ok()) {
        result = Error(fmt::format("prof: error starting CPU profile: {}", std::strerror(errno)));
        break;
      }
      const LoadedApi<CpuProfilerApi>& profiler = CpuProfilerLibrary();
      if (!profiler.ok) {
        result = Error("prof: error starting CPU profile: " + profiler.error);
        break;
      }
      ProfilerState st{};
      profiler.api.state(&st);
      if (st.enabled) {
        result = Error("prof: error starting CPU profile: cpu profiling already in use");
        break;
      }
      if (!profiler.api.start(scratch.File("cpu.prof").c_str())) {
        result = Error("prof: error starting CPU profile: cannot write the profile");
        break;
      }
    }
#endif
#if QV_HEAP_PROFILE
    if (type == "heap" && !heapStarted) {
      if (!scratch.Ok()) {
        result = Error(fmt::format("prof: cannot make a directory for the heap profile: {}",
                                   std::strerror(errno)));
        break;
      }
      HeapProfilerStart(scratch.File("heap").c_str());
      heapStarted = true;
    }
#endif
    if (!Sleep(quit, *interval)) {
#if QV_HAVE_GPERFTOOLS
      if (type == "cpu") CpuProfilerLibrary().api.stop();
#endif
      break;
    }
    log::Debugf("sending {} profile", type);
    std::string data;
#if QV_HAVE_GPERFTOOLS
    if (type == "cpu") {
      CpuProfilerLibrary().api.stop();
      data = ReadAndRemove(scratchDir->File("cpu.prof"));
    }
#endif
#if QV_HEAP_PROFILE
    if (type == "heap") {
      if (char* p = GetHeapProfile()) {
        data = p;
        std::free(p);
      }
    }
#endif
    if (type == "threads") data = ThreadStacks();
    if (Error err = client->Agents.SendProfile(host, agent, type, data)) {
      log::Warnf("{}", err.Text());
    } else {
      log::Printf("sent profile OK");
    }
  }
#if QV_HEAP_PROFILE
  if (heapStarted) HeapProfilerStop();
#endif
  return result;
}

}  // namespace qv::prof
