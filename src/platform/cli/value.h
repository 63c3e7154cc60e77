// The typed storage behind a Flag. Internal to the command-line parser.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace quodra::platform::cli {

class Flag;

class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual std::string_view Type() const = 0;
  // The value as text (the form of a flag's default in help output).
  virtual std::string String() const = 0;
  // Parses and stores `text`; on failure the value is unchanged.
  virtual base::Error Set(std::string_view text) = 0;
  // What a bare --name stands for; empty when the flag needs an argument.
  virtual std::string_view NoOptDefVal() const { return {}; }
};

// A value of type T kept in the caller's variable or, without one, in the
// value's own storage.
template <typename T>
class Stored : public FlagValue {
 public:
  Stored(T* target, T def) : target_(target != nullptr ? target : &own_) { *target_ = std::move(def); }
  Stored(const Stored&) = delete;
  Stored& operator=(const Stored&) = delete;
  const T& Get() const { return *target_; }
  void Put(T v) { *target_ = std::move(v); }

 private:
  T own_{};
  T* target_;
};

// The value of `flag` when its type name is `type` and it stores a T; fails
// with "trying to get TYPE value of flag of type OTHER" otherwise.
template <typename T>
base::Result<T> ReadFlag(const Flag& flag, std::string_view type);

}  // namespace quodra::platform::cli
