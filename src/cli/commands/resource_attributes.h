// Reading the attributes of a recorded resource the way the scanners do:
// only the first instance counts, and a value of an unexpected kind reads as
// absent rather than as an error.
#pragma once

#include <string>
#include <string_view>

#include "base/value.h"
#include "state/state.h"

namespace quodra::cli::commands {

// The attributes of the resource's first instance (empty when the instance
// holds none), or nullptr when it has no instance.
inline const base::Value::Map* FirstAttributes(const state::ResourceState& r) {
  if (r.Instances.empty()) return nullptr;
  static const base::Value::Map kEmpty;
  const auto& attrs = r.Instances.front().Attributes;
  return attrs ? &*attrs : &kEmpty;
}

inline const base::Value* Attr(const base::Value::Map& attrs, std::string_view key) {
  auto it = attrs.find(key);
  return it == attrs.end() ? nullptr : &it->second;
}

// The value of `key` when it is a text, else "".
inline std::string TextAttr(const base::Value::Map& attrs, std::string_view key) {
  const base::Value* v = Attr(attrs, key);
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace quodra::cli::commands
