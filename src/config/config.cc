#include "config/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
    if (!piece.empty()) items.push_back(std::move(piece));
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

void Config::AddMultiple(const Options& opts) {
  for (const auto& [name, opt] : opts) {
    Add(opt.Var, name, opt.Usage);
    if (opt.Hidden) Hide({name});
  }
}

void Config::Hide(const std::vector<std::string>& names) {
  hidden.insert(hidden.end(), names.begin(), names.end());
}

void Config::Secret(const std::string& name,
                    std::function<std::string(const std::string&)> mask) {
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
    std::exit(0);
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
    std::exit(0);
  }
  return {};
}

Error Config::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (flags->IsSet("config-file")) {
      return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
    }
    return {};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};  // unreadable: contributes nothing
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(ss.str());
  } catch (const nlohmann::json::exception& e) {
    return Error(fmt::format("{}: {}", path, e.what()));
  }
  if (!doc.is_object()) {
    return Error(fmt::format("{}: configuration must be one JSON object", path));
  }
  for (const auto& [name, value] : doc.items()) {
    if (flags->IsSet(name)) continue;
    if (Error err = flags->Set(name, TextOf(value))) {
      if (err.Text().find("no such flag") != std::string::npos) continue;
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
