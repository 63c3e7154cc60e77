// Command-line flags: typed values with a long name, an optional one-letter
// short form, a default and a help text.
//
// A FlagSet belongs to one Command (its local or its persistent set). A flag
// either writes into a variable the caller owns (the ...Var forms; the
// variable must outlive the command tree) or keeps its own value, which is
// read back by name through the Command's typed getters.
//
// Kinds and how their text is parsed (the type names are the ones help output
// and the documentation generator show):
//   bool            "true"/"false"/"1"/"0"/"t"/"f"/...; a bare --name sets true
//   string          as given
//   int, int64      decimal, or 0x / 0o / 0b / leading-0 octal, with a sign
//   float64         decimal floating point, "inf", "nan"
//   duration        "1m30s", "300ms", "0"
//   stringSlice     comma-separated (CSV quoting: "a,b",c is two values);
//                   repeated uses add up; the first use replaces the default
//   stringArray     one value per use, never split; uses add up
//   stringToString  key=value pairs, comma-separated when the text holds
//                   more than one "="; repeated uses merge
//   count           a bare --name or each -n adds one; --name=N sets N
//
// Defining a flag whose name or short form is already taken in the same set,
// or a short form longer than one character, is a programming error: the
// definition is ignored and the error is reported by Command::Execute.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quodra::platform::cli {

class FlagValue;  // the typed storage behind a flag (flag.cpp)

class Flag {
 public:
  ~Flag();
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  const std::string& Name() const { return name_; }
  // "" or one character.
  const std::string& Shorthand() const { return shorthand_; }
  const std::string& Usage() const { return usage_; }
  // "bool", "string", "int", "int64", "float64", "duration", "stringSlice",
  // "stringArray", "stringToString" or "count".
  std::string_view Type() const;
  // The default as text, as help shows it ("false", "10m0s", "[a,b]").
  const std::string& DefValue() const { return def_value_; }
  // The current value as text, in the same form as DefValue().
  std::string ValueText() const;
  // True once the value was set from the command line (or by Set).
  bool Changed() const { return changed_; }

  bool Hidden() const { return hidden_; }
  const std::string& Deprecated() const { return deprecated_; }
  bool Required() const { return required_; }

  // Leaves the flag out of help output; it still parses.
  Flag& Hide();
  // Hides the flag and prints "Flag --NAME has been deprecated, MESSAGE" to
  // the command's error stream whenever it is used.
  Flag& Deprecate(std::string message);
  // Makes Execute refuse the command when the flag was not given:
  // required flag(s) "a", "b" not set
  Flag& MarkRequired();

  // Parses `text` as the flag's kind and stores it; marks the flag changed.
  // Fails with the kind's parse message and leaves the value unchanged.
  base::Error Set(std::string_view text);

  // The value a bare --name (or -n) stands for; empty when the flag needs an
  // argument. "true" for bool, "+1" for count.
  std::string_view NoOptDefVal() const;

  // The typed storage; used by the parser's own getters only.
  const FlagValue& value() const { return *value_; }

 private:
  friend class FlagSet;
  Flag(std::string name, std::string shorthand, std::string usage, std::unique_ptr<FlagValue> value);

  std::string name_;
  std::string shorthand_;
  std::string usage_;
  std::string def_value_;
  std::string deprecated_;
  bool changed_ = false;
  bool hidden_ = false;
  bool required_ = false;
  std::unique_ptr<FlagValue> value_;
};

class FlagSet {
 public:
  using Duration = std::chrono::nanoseconds;
  using StringMap = std::map<std::string, std::string>;

  FlagSet();
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definer stores `def` in `target` and returns the flag for further
  // marking. With a null `target` the flag keeps its own value, read back with
  // Command::GetBool and its siblings. `shorthand` is "" or one character.
  Flag& BoolVar(bool* target, std::string name, std::string shorthand, bool def, std::string usage);
  Flag& StringVar(std::string* target, std::string name, std::string shorthand, std::string def,
                  std::string usage);
  Flag& IntVar(int* target, std::string name, std::string shorthand, int def, std::string usage);
  Flag& Int64Var(std::int64_t* target, std::string name, std::string shorthand, std::int64_t def,
                 std::string usage);
  Flag& DoubleVar(double* target, std::string name, std::string shorthand, double def,
                  std::string usage);
  Flag& DurationVar(Duration* target, std::string name, std::string shorthand, Duration def,
                    std::string usage);
  Flag& StringSliceVar(std::vector<std::string>* target, std::string name, std::string shorthand,
                       std::vector<std::string> def, std::string usage);
  Flag& StringArrayVar(std::vector<std::string>* target, std::string name, std::string shorthand,
                       std::vector<std::string> def, std::string usage);
  Flag& StringToStringVar(StringMap* target, std::string name, std::string shorthand, StringMap def,
                          std::string usage);
  Flag& CountVar(int* target, std::string name, std::string shorthand, std::string usage);

  // The flag of that long name / short form in this set, or null.
  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char c) const;

  // The flags in definition order.
  std::vector<Flag*> All() const;

  // The first definition error of this set ("flag redefined: x"), if any.
  const base::Error& DefinitionError() const { return definition_error_; }

 private:
  Flag& Add(std::string name, std::string shorthand, std::string usage,
            std::unique_ptr<FlagValue> value);

  std::vector<std::unique_ptr<Flag>> flags_;
  // Definitions refused as conflicting; kept alive so that the returned
  // reference stays valid.
  std::vector<std::unique_ptr<Flag>> refused_;
  base::Error definition_error_;
};

}  // namespace quodra::platform::cli
