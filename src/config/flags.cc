#include "config/flags.h"

#include <fmt/format.h>

#include <stdexcept>

namespace qv::config {

namespace {

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  Error Set(const std::string& s) override {
    auto v = ParseBool(s);
    if (!v) return Error("parse error");
    *p_ = *v;
    return {};
  }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

class IntValue : public Value {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(const std::string& s) override {
    std::string err;
    auto v = ParseInt(s, &err);
    if (!v) return Error(err);
    *p_ = *v;
    return {};
  }

 private:
  int64_t* p_;
};

class UintValue : public Value {
 public:
  explicit UintValue(uint64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(const std::string& s) override {
    std::string err;
    auto v = ParseUint(s, &err);
    if (!v) return Error(err);
    *p_ = *v;
    return {};
  }

 private:
  uint64_t* p_;
};

class FloatValue : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  std::string String() const override { return FormatFloat(*p_); }
  Error Set(const std::string& s) override {
    std::string err;
    auto v = ParseFloat(s, &err);
    if (!v) return Error(err);
    *p_ = *v;
    return {};
  }

 private:
  double* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Error Set(const std::string& s) override {
    *p_ = s;
    return {};
  }

 private:
  std::string* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  std::string String() const override { return FormatDuration(*p_); }
  Error Set(const std::string& s) override {
    auto v = ParseDuration(s);
    if (!v) return Error("parse error");
    *p_ = *v;
    return {};
  }

 private:
  Duration* p_;
};

}  // namespace

void FlagSet::Declare(std::unique_ptr<Value> owned, Value* v, const std::string& name,
                      const std::string& usage) {
  if (formal_.count(name)) {
    throw std::logic_error(fmt::format("{} flag redefined: {}", name_, name));
  }
  Flag f;
  f.name = name;
  f.usage = usage;
  f.value = owned ? owned.get() : v;
  f.defValue = f.value->String();
  f.owned = std::move(owned);
  formal_.emplace(name, std::move(f));
}

void FlagSet::BoolVar(bool* p, const std::string& name, bool def, const std::string& usage) {
  *p = def;
  Declare(std::make_unique<BoolValue>(p), nullptr, name, usage);
}
void FlagSet::IntVar(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
  *p = def;
  Declare(std::make_unique<IntValue>(p), nullptr, name, usage);
}
void FlagSet::UintVar(uint64_t* p, const std::string& name, uint64_t def,
                      const std::string& usage) {
  *p = def;
  Declare(std::make_unique<UintValue>(p), nullptr, name, usage);
}
void FlagSet::FloatVar(double* p, const std::string& name, double def, const std::string& usage) {
  *p = def;
  Declare(std::make_unique<FloatValue>(p), nullptr, name, usage);
}
void FlagSet::StringVar(std::string* p, const std::string& name, const std::string& def,
                        const std::string& usage) {
  *p = def;
  Declare(std::make_unique<StringValue>(p), nullptr, name, usage);
}
void FlagSet::DurationVar(Duration* p, const std::string& name, Duration def,
                          const std::string& usage) {
  *p = def;
  Declare(std::make_unique<DurationValue>(p), nullptr, name, usage);
}
void FlagSet::Var(Value* v, const std::string& name, const std::string& usage) {
  Declare(nullptr, v, name, usage);
}

Flag* FlagSet::Lookup(const std::string& name) {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}
const Flag* FlagSet::Lookup(const std::string& name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

Error FlagSet::Set(const std::string& name, const std::string& value) {
  Flag* f = Lookup(name);
  if (!f) return Error(Errc::kNoSuchFlag, fmt::format("no such flag -{}", name));
  if (value.size() > kMaxValueText) {
    return Error(
        fmt::format("the value for flag -{} is longer than {} bytes", name, kMaxValueText));
  }
  if (Error err = f->value->Set(value)) {
    return Error(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, err.Text()));
  }
  actual_.insert(name);
  return {};
}

Error FlagSet::Parse(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      args_.assign(args.begin() + static_cast<long>(i), args.end());
      return Error(fmt::format("bad flag syntax: {}", s));
    }
    ++i;
    bool hasValue = false;
    std::string value;
    auto eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    Flag* f = Lookup(name);
    if (!f) {
      args_.assign(args.begin() + static_cast<long>(i), args.end());
      return Error(fmt::format("flag provided but not defined: -{}", name));
    }
    if (f->value->IsBoolFlag()) {
      if (Error err = f->value->Set(hasValue ? value : "true")) {
        return Error(
            fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, err.Text()));
      }
    } else {
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return Error(fmt::format("flag needs an argument: -{}", name));
      if (value.size() > kMaxValueText) {
        return Error(
            fmt::format("the value for flag -{} is longer than {} bytes", name, kMaxValueText));
      }
      if (Error err = f->value->Set(value)) {
        return Error(
            fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, err.Text()));
      }
    }
    actual_.insert(name);
  }
  args_.assign(args.begin() + static_cast<long>(i), args.end());
  return {};
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : formal_) fn(f);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& name : actual_) fn(formal_.at(name));
}

}  // namespace qv::config
