#pragma once
// A named set of typed command-line options. Parsing follows the usual flag
// rules: one or two leading dashes; the value joined by "=" or given as the
// next argument; a boolean takes no separate value; parsing stops at the first
// non-option argument, and "--" ends the options.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/text.h"

namespace qv::config {

// The longest text an option's value may be, from any source.
inline constexpr size_t kMaxValueText = size_t{64} << 10;

// An option value with a text form.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string String() const = 0;
  virtual Error Set(const std::string& text) = 0;
  virtual bool IsBoolFlag() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::string defValue;  // text form of the default
  Value* value = nullptr;
  std::unique_ptr<Value> owned;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }

  // Typed declarations: the variable takes the default at once.
  void BoolVar(bool* p, const std::string& name, bool def, const std::string& usage);
  void IntVar(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  void UintVar(uint64_t* p, const std::string& name, uint64_t def, const std::string& usage);
  void FloatVar(double* p, const std::string& name, double def, const std::string& usage);
  void StringVar(std::string* p, const std::string& name, const std::string& def,
                 const std::string& usage);
  void DurationVar(Duration* p, const std::string& name, Duration def, const std::string& usage);
  // Any value with Set/String; its current text is the default. Not owned.
  void Var(Value* v, const std::string& name, const std::string& usage);

  Error Parse(const std::vector<std::string>& args);
  // Sets a declared option from text and marks it as set.
  Error Set(const std::string& name, const std::string& value);

  Flag* Lookup(const std::string& name);
  const Flag* Lookup(const std::string& name) const;
  bool IsSet(const std::string& name) const { return actual_.count(name) > 0; }
  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // Every declared option, in lexical order of names.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  // Every option that has been set, in lexical order of names.
  void Visit(const std::function<void(const Flag&)>& fn) const;

 private:
  void Declare(std::unique_ptr<Value> owned, Value* v, const std::string& name,
               const std::string& usage);

  std::string name_;
  std::map<std::string, Flag> formal_;
  std::set<std::string> actual_;
  std::vector<std::string> args_;
};

}  // namespace qv::config
