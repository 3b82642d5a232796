#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

extern char** environ;

namespace qv::config {

namespace {

bool wantVersion = false;
bool wantHelp = false;
std::vector<std::string> processArgs;

std::string TextOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Numbers are read as 64-bit floats.
      return FormatFloat(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += TextOf(e);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + TextOf(e);
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

constexpr int kMaxNesting = 64;
// The largest configuration file read.
constexpr size_t kMaxConfigFile = size_t{1} << 20;

// Whether arrays and objects nest deeper than kMaxNesting; *at is where.
bool NestingTooDeep(const std::string& t, size_t* at) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) {
        *at = i;
        return true;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The text with every invalid UTF-8 sequence replaced by U+FFFD, as the
// decoder of the original reads strings.
std::string ValidUtf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are invalid.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
               (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) {
      ok = false;
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

StringChoose StringChoose::New(const std::string& first, const std::vector<std::string>& more) {
  StringChoose c;
  c.options_[first] = 0;
  for (const auto& w : more) c.options_[w] = 0;
  c.choice_ = first;
  return c;
}

StringChoose StringChoose::NewMap(std::map<std::string, int> options, const std::string& def) {
  StringChoose c;
  c.options_ = std::move(options);
  if (c.Set(def)) {
    std::fprintf(stderr, "Invalid StringChoose map default option [%s]\n", def.c_str());
    std::abort();
  }
  return c;
}

Error StringChoose::Set(const std::string& word) {
  if (!options_.count(word)) return Error("value not allowed");
  choice_ = word;
  return {};
}

Error StringSlice::Set(const std::string& text) {
  items.clear();
  for (auto& piece : Split(text, ",")) {
    if (piece.empty()) continue;
    if (items.size() == kMaxItems) {
      items.clear();
      return Error(fmt::format("more than {} entries", kMaxItems));
    }
    items.push_back(std::move(piece));
  }
  if (items.empty()) return Error("empty list");
  return {};
}

void SetProcessArgs(int argc, char** argv) {
  processArgs.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string JsonValueText(const std::string& json) { return TextOf(nlohmann::json::parse(json)); }

void Config::Init() {
  if (flags) return;
  flags = std::make_shared<FlagSet>(Name);
  flags->StringVar(&ConfigFile, "config-file", ConfigFile,
                   "Read configuration from this array of files");
  flags->BoolVar(&wantVersion, "version", false, "Show version and exit");
  flags->BoolVar(&wantHelp, "help", false, "Show this usage message");
  // "h" shares the variable of "help".
  Add(flags->Lookup("help")->value, "h", "Show this usage message");
  Hide({"h"});
}

void Config::Add(VarPtr var, const std::string& name, const std::string& usage) {
  Init();
  std::visit(
      [&](auto* p) {
        using P = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<P, bool>) {
          flags->BoolVar(p, name, *p, usage);
        } else if constexpr (std::is_same_v<P, int64_t>) {
          flags->IntVar(p, name, *p, usage);
        } else if constexpr (std::is_same_v<P, uint64_t>) {
          flags->UintVar(p, name, *p, usage);
        } else if constexpr (std::is_same_v<P, double>) {
          flags->FloatVar(p, name, *p, usage);
        } else if constexpr (std::is_same_v<P, std::string>) {
          flags->StringVar(p, name, *p, usage);
        } else if constexpr (std::is_same_v<P, Duration>) {
          flags->DurationVar(p, name, *p, usage);
        } else {
          flags->Var(p, name, usage);
        }
      },
      var);
}

namespace {

std::string RangeNumber(double v) {
  if (v == static_cast<double>(static_cast<int64_t>(v)))
    return std::to_string(static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

}  // namespace

void Config::Add(VarPtr var, const std::string& name, const std::string& usage, Range range) {
  Add(var, name,
      fmt::format("{} (from {} to {})", usage, RangeNumber(range.min), RangeNumber(range.max)));
  ranges[name] = {var, range};
}

Error Config::CheckRanges() const {
  for (const auto& [name, entry] : ranges) {
    const auto& [var, range] = entry;
    double v = 0;
    std::string text;
    std::visit(
        [&](auto* p) {
          using P = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<P, int64_t> || std::is_same_v<P, uint64_t> ||
                        std::is_same_v<P, double>) {
            v = static_cast<double>(*p);
            text = fmt::format("{}", *p);
          } else if constexpr (std::is_same_v<P, Duration>) {
            v = std::chrono::duration<double>(*p).count();
            text = fmt::format("{}s", v);
          }
        },
        var);
    if (text.empty()) continue;  // not a number
    if (!(v >= range.min && v <= range.max)) {
      return Error(fmt::format("{} must be from {} to {} (got {})", name, RangeNumber(range.min),
                               RangeNumber(range.max), text));
    }
  }
  return {};
}

void Config::AddMultiple(const Options& opts) {
  for (const auto& [name, opt] : opts) {
    Add(opt.Var, name, opt.Usage);
    if (opt.Hidden) Hide({name});
  }
}

void Config::Hide(const std::vector<std::string>& names) {
  hidden.insert(hidden.end(), names.begin(), names.end());
}

void Config::Secret(const std::string& name, std::function<std::string(const std::string&)> mask) {
  masks[name] = std::move(mask);
}

Error Config::Parse() { return Parse(processArgs); }

Error Config::Parse(const std::vector<std::string>& args) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) {
    return Error("invalid character in environment prefix: '='");
  }
  if (Error err = flags->Parse(args)) return err;
  if (wantVersion) {
    std::printf("%s version %s\n", Name.c_str(), Version.c_str());
    return Error(Errc::kHelpShown, "version shown");
  }

  std::map<std::string, std::string> env;
  std::string prefix = EnvPrefix + "_";
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with(prefix)) continue;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(prefix.size(), eq - prefix.size()));
    for (auto& c : name) {
      if (c == '_') c = '-';
    }
    env[ToLower(name)] = std::string(entry.substr(eq + 1));
  }
  SetMultiple(env);

  if (!ConfigFile.empty()) {
    for (const auto& path : Split(ConfigFile, ",")) {
      if (Error err = ReadFile(path)) return err;
    }
  }
  if (wantHelp) {
    Usage(false);
    return Error(Errc::kHelpShown, "help shown");
  }
  return {};
}

bool JsonNestedTooDeep(const std::string& text, size_t* at) { return NestingTooDeep(text, at); }

Error Config::ReadFile(const std::string& path) {
  // Not blocking on a FIFO without a writer; then a regular file of at most
  // kMaxConfigFile bytes, read no further than that (a file that grows is
  // not followed).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (flags->IsSet("config-file")) {
      return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
    }
    return {};
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error(fmt::format("{}: not a regular file", path));
  }
  if (st.st_size > static_cast<off_t>(kMaxConfigFile)) {
    return Error(fmt::format("{}: larger than {} bytes", path, kMaxConfigFile));
  }
  std::string raw(kMaxConfigFile + 1, '\0');
  size_t got = 0;
  while (got < raw.size()) {
    const ssize_t n = ::read(fd, raw.data() + got, raw.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(fmt::format("{}: {}", path, std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxConfigFile)
    return Error(fmt::format("{}: larger than {} bytes", path, kMaxConfigFile));
  raw.resize(got);
  const std::string text = ValidUtf8(raw);
  // A file may hold secrets: a decoding error gives its position only,
  // never the text around it. Nesting is bounded before anything recurses.
  if (size_t at = 0; NestingTooDeep(text, &at)) {
    return Error(
        fmt::format("{}: nesting deeper than {} levels at byte {}", path, kMaxNesting, at));
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return Error(fmt::format("{}: invalid JSON at byte {}", path, e.byte));
  } catch (const nlohmann::json::exception&) {
    return Error(fmt::format("{}: invalid JSON", path));
  }
  if (doc.is_null()) return {};  // null sets nothing
  if (!doc.is_object()) {
    return Error(fmt::format("{}: configuration must be one JSON object", path));
  }
  for (const auto& [name, value] : doc.items()) {
    if (flags->IsSet(name)) continue;
    if (Error err = flags->Set(name, TextOf(value))) {
      if (err.Is(Errc::kNoSuchFlag)) continue;
      return err;
    }
  }
  return {};
}

void Config::SetMultiple(const std::map<std::string, std::string>& values) {
  Init();
  for (const auto& [name, text] : values) {
    if (flags->IsSet(name)) continue;
    (void)flags->Set(name, text);  // unknown names and bad values are ignored
  }
}

std::string Config::Shown(const Flag& f) const {
  std::string text = f.value->String();
  auto it = masks.find(f.name);
  return it == masks.end() ? text : it->second(text);
}

std::map<std::string, std::string> Config::CurrentConfig() const {
  std::map<std::string, std::string> out;
  flags->VisitAll([&](const Flag& f) { out[f.name] = Shown(f); });
  return out;
}

std::string Config::UsageText(bool showHidden) const {
  const_cast<Config*>(this)->Init();
  std::set<std::string> hide(hidden.begin(), hidden.end());
  auto shown = [&](const Flag& f) { return showHidden || !hide.count(f.name); };
  std::string out = fmt::format("{} is {}\n\n", Name, Synopsis);
  flags->VisitAll([&](const Flag& f) {
    if (!shown(f)) return;
    std::string head = fmt::format("  -{}={}", f.name, Quote(f.defValue));
    if (head.size() > 30) {
      head += "\n" + std::string(30, ' ');
    } else {
      head.append(30 - head.size(), ' ');
    }
    out += head + " " + f.usage + "\n";
  });
  out += "\n  Flag" + std::string(25, ' ') + "Current value\n" + std::string(44, '-') + "\n";
  flags->VisitAll([&](const Flag& f) {
    if (!shown(f)) return;
    out += fmt::format("  -{:<27} {}\n", f.name, Quote(Shown(f)));
  });
  return out;
}

void Config::Usage(bool showHidden) const {
  std::string text = UsageText(showHidden);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qv::config
