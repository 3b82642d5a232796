#pragma once
// The configuration registry: typed options bound to their owners' variables
// and read, in decreasing precedence, from the command line, the environment
// (PREFIX_NAME), JSON configuration files and a caller-supplied map (the
// backend's configuration), over the declared defaults. A source only sets
// options that no earlier source set.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/flags.h"
#include "core/error.h"
#include "core/text.h"

namespace qv::config {

// An option value restricted to a set of words, each standing for a number.
class StringChoose : public Value {
 public:
  // Every word maps to 0; the first word is the choice.
  static StringChoose New(const std::string& first, const std::vector<std::string>& more = {});
  // Aborts when the default is not one of the words.
  static StringChoose NewMap(std::map<std::string, int> options, const std::string& def);

  Error Set(const std::string& word) override;
  std::string String() const override { return choice_; }
  int Int() const { return options_.at(choice_); }
  bool Is(const std::string& word) const { return choice_ == word; }

 private:
  std::map<std::string, int> options_;
  std::string choice_;
};

// A comma-separated list option value, of at most kMaxItems entries.
class StringSlice : public Value {
 public:
  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> items) : items(std::move(items)) {}
  Error Set(const std::string& text) override;
  std::string String() const override { return Join(items, ","); }

  static constexpr size_t kMaxItems = 4096;
  std::vector<std::string> items;
};

// The values a numeric option may take, from min to max inclusive (a
// duration's in seconds).
struct Range {
  double min, max;
};

// Declaration record for AddMultiple.
using VarPtr = std::variant<bool*, int64_t*, uint64_t*, double*, std::string*, Duration*, Value*>;
struct Option {
  std::string Usage;
  VarPtr Var;
  bool Hidden = false;
};
using Options = std::map<std::string, Option>;

struct Config {
  std::shared_ptr<FlagSet> flags;  // shared by copies of the record
  std::string Name;
  std::string Version;
  std::string Synopsis;
  std::string ConfigFile;
  std::string EnvPrefix;
  std::vector<std::string> hidden;
  // Options whose current value is secret: shown through their mask function.
  std::map<std::string, std::function<std::string(const std::string&)>> masks;
  // The ranged numeric options.
  std::map<std::string, std::pair<VarPtr, Range>> ranges;

  // Creates the flag set with the built-in options unless it exists.
  void Init();
  // Declares an option by the variable's type; the default is its value now.
  void Add(VarPtr var, const std::string& name, const std::string& usage);
  // A numeric option with the values it may take: the usage says them, and
  // CheckRanges refuses any other.
  void Add(VarPtr var, const std::string& name, const std::string& usage, Range range);
  // Every numeric option within its range, once every source has spoken:
  // else an error that names the option, its range and the value.
  Error CheckRanges() const;
  void AddMultiple(const Options& opts);
  void Hide(const std::vector<std::string>& names);
  // Masks the option's current value in the usage listing and CurrentConfig.
  void Secret(const std::string& name, std::function<std::string(const std::string&)> mask);

  // Parses the given arguments (default: the process arguments after the
  // program name), the environment and the configuration files. After
  // printing the version or the help it returns kHelpShown: the caller ends
  // with status 0.
  Error Parse();
  Error Parse(const std::vector<std::string>& args);

  // Sets every named option that no source has set yet; errors are ignored.
  void SetMultiple(const std::map<std::string, std::string>& values);
  // The current text of every declared option (secrets masked).
  std::map<std::string, std::string> CurrentConfig() const;

  std::string UsageText(bool showHidden) const;
  void Usage(bool showHidden) const;

 private:
  Error ReadFile(const std::string& path);
  std::string Shown(const Flag& f) const;
};

// The process arguments after the program name (set by main).
void SetProcessArgs(int argc, char** argv);

// Whether JSON text nests arrays and objects deeper than configuration
// readers accept (64 levels); *at is where. Checked before anything parses.
bool JsonNestedTooDeep(const std::string& text, size_t* at);

// Text of a JSON value the way configuration files are read: strings as they
// are, true/false, numbers in the shortest general form (8.388608e+06),
// arrays and objects in bracketed list form.
std::string JsonValueText(const std::string& json);

}  // namespace qv::config
