// Result<T>: a value or an Error, for functions that can fail and produce
// something. Functions that only succeed or fail return Error.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace quodra::base {

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "use Error for results without a value");

 public:
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // A failed result; `err` must hold an error.
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) { assert(std::get<1>(v_)); }

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  // The error of a failed result; an empty Error for a successful one.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quodra::base

#define QUODRA_CONCAT_INNER_(a, b) a##b
#define QUODRA_CONCAT_(a, b) QUODRA_CONCAT_INNER_(a, b)

// Returns the Error of `expr` (an Error) when it holds one.
#define QUODRA_RETURN_IF_ERROR(expr)                 \
  do {                                               \
    if (::quodra::base::Error quodra_err_ = (expr)) \
      return quodra_err_;                            \
  } while (0)

// `lhs = value of expr` (a Result), or returns its error.
#define QUODRA_ASSIGN_OR_RETURN(lhs, expr) \
  QUODRA_ASSIGN_OR_RETURN_IMPL_(QUODRA_CONCAT_(quodra_res_, __LINE__), lhs, expr)
#define QUODRA_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return tmp.error();                  \
  lhs = std::move(tmp).value()
