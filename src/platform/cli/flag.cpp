/*
 * Implements each flag kind as a FlagValue subclass over Stored<T>: Set turns command-line text
 * into the typed value and String turns it back into display text. The FlagSet definers each wrap
 * a new value object in a Flag through Add. Flag captures the value's String() as its default text
 * when it is constructed. Add then files the flag in flags_, or in refused_ when its name or short
 * form conflicts, and keeps the first such error. Flag::Set forwards to the value and marks the
 * flag changed only on success. ReadFlag returns the stored value only when both the kind name and
 * the dynamic storage type match.
 */
#include "platform/cli/flag.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "base/duration.h"
#include "base/format.h"
#include "platform/cli/text.h"
#include "platform/cli/value.h"

namespace quodra::platform::cli {
namespace {

using base::Error;

// One concrete value class per kind; Stored<T> holds the variable.
class BoolValue final : public Stored<bool> {
 public:
  using Stored::Stored;
  std::string_view Type() const override { return "bool"; }
  std::string String() const override { return Get() ? "true" : "false"; }
  Error Set(std::string_view text) override {
    auto v = ParseBool(text);
    if (!v.ok()) return v.error();
    Put(*v);
    return {};
  }
  std::string_view NoOptDefVal() const override { return "true"; }
};

class StringValue final : public Stored<std::string> {
 public:
  using Stored::Stored;
  std::string_view Type() const override { return "string"; }
  std::string String() const override { return Get(); }
  Error Set(std::string_view text) override {
    Put(std::string(text));
    return {};
  }
};

template <typename Int>
Error SetInteger(Stored<Int>& stored, std::string_view text) {
  // numeric_limits digits counts value bits without the sign, so adding one passes the full width
  // as the second argument: 32 for a 32-bit int, 64 for int64.
  auto v = ParseInt(text, std::numeric_limits<Int>::digits + 1);
  if (!v.ok()) return v.error();
  stored.Put(static_cast<Int>(*v));
  return {};
}

class IntValue final : public Stored<int> {
 public:
  using Stored::Stored;
  std::string_view Type() const override { return "int"; }
  std::string String() const override { return std::to_string(Get()); }
  Error Set(std::string_view text) override { return SetInteger(*this, text); }
};

class Int64Value final : public Stored<std::int64_t> {
 public:
  using Stored::Stored;
  std::string_view Type() const override { return "int64"; }
  std::string String() const override { return std::to_string(Get()); }
  Error Set(std::string_view text) override { return SetInteger(*this, text); }
};

class CountValue final : public Stored<int> {
 public:
  using Stored::Stored;
  std::string_view Type() const override { return "count"; }
  std::string String() const override { return std::to_string(Get()); }
  Error Set(std::string_view text) override {
    // "+1" is this kind's NoOptDefVal, so it arrives for a bare --name or each -n: three uses of
    // -v leave 3. Any other text is parsed as an integer and replaces the count, so --v=5 sets 5.
    if (text == "+1") {
      Put(Get() + 1);
      return {};
    }
    return SetInteger(*this, text);
  }
  std::string_view NoOptDefVal() const override { return "+1"; }
};

class DoubleValue final : public Stored<double> {
 public:
  using Stored::Stored;
  std::string_view Type() const override { return "float64"; }
  std::string String() const override { return base::FormatFloatG(Get()); }
  Error Set(std::string_view text) override {
    auto v = ParseFloat(text);
    if (!v.ok()) return v.error();
    Put(*v);
    return {};
  }
};

class DurationValue final : public Stored<FlagSet::Duration> {
 public:
  using Stored::Stored;
  std::string_view Type() const override { return "duration"; }
  std::string String() const override { return base::FormatDuration(Get()); }
  Error Set(std::string_view text) override {
    auto v = base::ParseDuration(text);
    if (!v.ok()) return v.error();
    Put(*v);
    return {};
  }
};

// The two list kinds share storage and text form; they differ in splitting.
class ListValue : public Stored<std::vector<std::string>> {
 public:
  using Stored::Stored;
  // Joins the items as one CSV record inside brackets: {"a","b"} shows as "[a,b]", the same form
  // DefValue captured at construction.
  std::string String() const override { return "[" + WriteCSVRecord(Get()) + "]"; }

 protected:
  // The first use on the command line replaces the default; later uses add.
  void Add(std::vector<std::string> items) {
    // used_ belongs to this value object, and the default was stored when the object was built.
    // With default [x], "--s a --s b" gives [a,b], not [x,a,b].
    if (!used_) {
      Put(std::move(items));
      used_ = true;
      return;
    }
    // The vector is only reachable through Get and Put, so it is copied, extended and written back
    // whole.
    auto all = Get();
    all.insert(all.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    Put(std::move(all));
  }

 private:
  bool used_ = false;
};

class StringSliceValue final : public ListValue {
 public:
  using ListValue::ListValue;
  std::string_view Type() const override { return "stringSlice"; }
  Error Set(std::string_view text) override {
    // Empty text skips CSV reading and adds no items. A first use like --s= therefore replaces the
    // default with an empty list, and a later use leaves the list as it is.
    if (text.empty()) {
      Add({});
      return {};
    }
    auto items = ReadCSVRecord(text);
    if (!items.ok()) return items.error();
    Add(std::move(*items));
    return {};
  }
};

class StringArrayValue final : public ListValue {
 public:
  using ListValue::ListValue;
  std::string_view Type() const override { return "stringArray"; }
  Error Set(std::string_view text) override {
    // The whole text becomes one item, commas and quotes included: --a "x,y" adds the single item
    // x,y.
    Add({std::string(text)});
    return {};
  }
};

class StringToStringValue final : public Stored<FlagSet::StringMap> {
 public:
  using Stored::Stored;
  std::string_view Type() const override { return "stringToString"; }
  std::string String() const override {
    std::vector<std::string> pairs;
    // std::map iterates in key order, so {b:2, a:1} shows as "[a=1,b=2]" whatever order the keys
    // were given in.
    for (const auto& [k, v] : Get()) pairs.push_back(k + "=" + v);
    return "[" + WriteCSVRecord(pairs) + "]";
  }
  Error Set(std::string_view text) override {
    std::vector<std::string> pairs;
    // The number of '=' signs picks the parse: "where=a,b" has one and is kept whole, while
    // "a=1,b=2" has two and is split as CSV.
    const auto equals = std::count(text.begin(), text.end(), '=');
    if (equals == 0) return Error::Format("{} must be formatted as key=value", text);
    if (equals == 1) {
      // A single pair is taken whole, commas included: "where=a,b".
      std::string_view pair = text;
      while (!pair.empty() && pair.front() == '"') pair.remove_prefix(1);
      while (!pair.empty() && pair.back() == '"') pair.remove_suffix(1);
      // Double quotes are first stripped from both ends, any number of them on each side, so a
      // text of "k=v" wrapped in quotes stores the pair k=v.
      pairs.emplace_back(pair);
    } else {
      auto read = ReadCSVRecord(text);
      if (!read.ok()) return read.error();
      pairs = std::move(*read);
    }
    FlagSet::StringMap parsed;
    for (const auto& pair : pairs) {
      const auto eq = pair.find('=');
      // One element without '=' fails the whole Set before anything is stored, so the earlier
      // value stays as it was.
      if (eq == std::string::npos) return Error::Format("{} must be formatted as key=value", pair);
      // The split is at the first '=', so "k=a=b" maps k to "a=b". If one text repeats a key, its
      // later pair wins.
      parsed[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    // Same rule as ListValue: the first use replaces the default, and later uses override key by
    // key. With default {x=1}, "--m a=1 --m a=2,b=3" gives {a=2,b=3}.
    if (!used_) {
      Put(std::move(parsed));
      used_ = true;
      return {};
    }
    auto merged = Get();
    for (auto& [k, v] : parsed) merged[k] = std::move(v);
    Put(std::move(merged));
    return {};
  }

 private:
  bool used_ = false;
};

}  // namespace

// ---- Flag ----

Flag::Flag(std::string name, std::string shorthand, std::string usage,
           std::unique_ptr<FlagValue> value)
    : name_(std::move(name)),
      shorthand_(std::move(shorthand)),
      usage_(std::move(usage)),
      def_value_(value->String()),
      value_(std::move(value)) {}

// Defined here, where FlagValue is a complete type, because the header only declares it and the
// unique_ptr member needs the full type to be destroyed.
Flag::~Flag() = default;

std::string_view Flag::Type() const { return value_->Type(); }
// Both this text and DefValue come from the value's String(), so comparing them is a like-for-like
// test.
std::string Flag::ValueText() const { return value_->String(); }
std::string_view Flag::NoOptDefVal() const { return value_->NoOptDefVal(); }

Flag& Flag::Hide() {
  hidden_ = true;
  return *this;
}

Flag& Flag::Deprecate(std::string message) {
  deprecated_ = std::move(message);
  // Deprecation implies hiding, so a deprecated flag leaves help output without a separate Hide
  // call.
  hidden_ = true;
  return *this;
}

Flag& Flag::MarkRequired() {
  required_ = true;
  return *this;
}

Error Flag::Set(std::string_view text) {
  Error err = value_->Set(text);
  // changed_ is raised only when the parse succeeds. A failed Set leaves both the value and
  // changed_ untouched.
  if (!err) changed_ = true;
  return err;
}

// ---- FlagSet ----

FlagSet::FlagSet() = default;
FlagSet::~FlagSet() = default;

// Checks run in order, and only the first problem found is recorded. An empty shorthand skips both
// shorthand checks. Duplicates are looked up only in flags_, so a refused flag's name blocks
// nothing later.
Flag& FlagSet::Add(std::string name, std::string shorthand, std::string usage,
                   std::unique_ptr<FlagValue> value) {
  Error problem;
  if (name.empty()) {
    problem = Error::New("flag name must not be empty");
  } else if (Lookup(name) != nullptr) {
    problem = Error::Format("flag redefined: {}", name);
  } else if (shorthand.size() > 1) {
    // The size is measured in bytes, so any shorthand of two or more bytes is refused.
    problem = Error::Format("{} shorthand is more than one ASCII character", base::Quote(shorthand));
  } else if (shorthand.size() == 1) {
    if (const Flag* other = LookupShorthand(shorthand[0])) {
      problem = Error::Format("unable to redefine {} shorthand: it's already used for {} flag",
                              base::Quote(shorthand), base::Quote(other->Name()));
    }
  }
  // Uses new rather than make_unique because the Flag constructor is private and only FlagSet is
  // its friend. The flag is built even when refused, so that the caller's chained Hide or
  // MarkRequired calls still have a target.
  auto flag = std::unique_ptr<Flag>(
      new Flag(std::move(name), std::move(shorthand), std::move(usage), std::move(value)));
  Flag& ref = *flag;
  if (problem) {
    // Only the first definition error is kept; later conflicts are parked without replacing it.
    if (!definition_error_) definition_error_ = problem;
    // Refused flags stay owned by the set so that the returned reference remains valid. Lookup,
    // LookupShorthand and All never see them.
    refused_.push_back(std::move(flag));
  } else {
    flags_.push_back(std::move(flag));
  }
  return ref;
}

Flag& FlagSet::BoolVar(bool* target, std::string name, std::string shorthand, bool def,
                       std::string usage) {
  return Add(std::move(name), std::move(shorthand), std::move(usage),
             std::make_unique<BoolValue>(target, def));
}

Flag& FlagSet::StringVar(std::string* target, std::string name, std::string shorthand,
                         std::string def, std::string usage) {
  return Add(std::move(name), std::move(shorthand), std::move(usage),
             std::make_unique<StringValue>(target, std::move(def)));
}

Flag& FlagSet::IntVar(int* target, std::string name, std::string shorthand, int def,
                      std::string usage) {
  return Add(std::move(name), std::move(shorthand), std::move(usage),
             std::make_unique<IntValue>(target, def));
}

Flag& FlagSet::Int64Var(std::int64_t* target, std::string name, std::string shorthand,
                        std::int64_t def, std::string usage) {
  return Add(std::move(name), std::move(shorthand), std::move(usage),
             std::make_unique<Int64Value>(target, def));
}

Flag& FlagSet::DoubleVar(double* target, std::string name, std::string shorthand, double def,
                         std::string usage) {
  return Add(std::move(name), std::move(shorthand), std::move(usage),
             std::make_unique<DoubleValue>(target, def));
}

Flag& FlagSet::DurationVar(Duration* target, std::string name, std::string shorthand, Duration def,
                           std::string usage) {
  return Add(std::move(name), std::move(shorthand), std::move(usage),
             std::make_unique<DurationValue>(target, def));
}

Flag& FlagSet::StringSliceVar(std::vector<std::string>* target, std::string name,
                              std::string shorthand, std::vector<std::string> def,
                              std::string usage) {
  return Add(std::move(name), std::move(shorthand), std::move(usage),
             std::make_unique<StringSliceValue>(target, std::move(def)));
}

Flag& FlagSet::StringArrayVar(std::vector<std::string>* target, std::string name,
                              std::string shorthand, std::vector<std::string> def,
                              std::string usage) {
  return Add(std::move(name), std::move(shorthand), std::move(usage),
             std::make_unique<StringArrayValue>(target, std::move(def)));
}

Flag& FlagSet::StringToStringVar(StringMap* target, std::string name, std::string shorthand,
                                 StringMap def, std::string usage) {
  return Add(std::move(name), std::move(shorthand), std::move(usage),
             std::make_unique<StringToStringValue>(target, std::move(def)));
}

// A count has no caller-supplied default; it always starts at 0.
Flag& FlagSet::CountVar(int* target, std::string name, std::string shorthand, std::string usage) {
  return Add(std::move(name), std::move(shorthand), std::move(usage),
             std::make_unique<CountValue>(target, 0));
}

// A linear scan over the accepted flags, in definition order; the set is expected to stay small.
Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->Name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char c) const {
  for (const auto& f : flags_) {
    if (f->Shorthand().size() == 1 && f->Shorthand()[0] == c) return f.get();
  }
  return nullptr;
}

// The pointers stay owned by the set and remain valid for as long as it lives.
std::vector<Flag*> FlagSet::All() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

// ---- typed reads ----

template <typename T>
base::Result<T> ReadFlag(const Flag& flag, std::string_view type) {
  // Both tests are needed. IntValue and CountValue share Stored<int>, and the two list kinds share
  // Stored<std::vector<std::string>>, so the storage type alone cannot tell them apart. The kind
  // name alone would not prove the cast.
  const auto* stored = dynamic_cast<const Stored<T>*>(&flag.value());
  if (flag.Type() != type || stored == nullptr) {
    return Error::Format("trying to get {} value of flag of type {}", type, flag.Type());
  }
  return stored->Get();
}

// ReadFlag is defined only in this file, so each stored type it supports is explicitly
// instantiated here for callers elsewhere to link against.
template base::Result<bool> ReadFlag(const Flag&, std::string_view);
template base::Result<std::string> ReadFlag(const Flag&, std::string_view);
template base::Result<int> ReadFlag(const Flag&, std::string_view);
template base::Result<std::int64_t> ReadFlag(const Flag&, std::string_view);
template base::Result<double> ReadFlag(const Flag&, std::string_view);
template base::Result<FlagSet::Duration> ReadFlag(const Flag&, std::string_view);
template base::Result<std::vector<std::string>> ReadFlag(const Flag&, std::string_view);
template base::Result<FlagSet::StringMap> ReadFlag(const Flag&, std::string_view);

}  // namespace quodra::platform::cli
