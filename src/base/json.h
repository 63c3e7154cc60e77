// JSON writing with the conventions of every document quodra stores or
// prints: record fields in declaration order (nlohmann::ordered_json built in
// that order), map keys sorted (nlohmann::json, or Value maps), '<' '>' '&'
// and U+2028/U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029, invalid
// UTF-8 replaced by U+FFFD instead of failing, doubles in FormatFloatJSON
// form (whole values without ".0"). Reading uses nlohmann directly.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "base/value.h"

namespace quodra::base {

// Serialises `j`. indent < 0: compact, no blanks ({"a":1,"b":[1,2]});
// indent >= 0: one member per line, nested levels indented by `indent`
// blanks, ": " after keys, empty arrays and objects as [] and {}. No
// trailing newline.
std::string WriteJSON(const nlohmann::ordered_json& j, int indent = -1);
std::string WriteJSON(const nlohmann::json& j, int indent = -1);
std::string WriteJSON(const Value& v, int indent = -1);

// Writes one document piece by piece, in exactly the form WriteJSON gives
// the same document, without building a tree first (for large documents;
// a caller streaming to a file takes the text out of text() between pieces).
// Calls must nest properly: a value inside an object comes after its Key.
class JsonWriter {
 public:
  // indent as for WriteJSON.
  explicit JsonWriter(int indent = -1) : indent_(indent) {}
  JsonWriter(const JsonWriter&) = default;
  JsonWriter& operator=(const JsonWriter&) = default;
  // A writer moved from is left empty.
  JsonWriter(JsonWriter&& o) noexcept
      : indent_(o.indent_),
        out_(std::move(o.out_)),
        pos_(std::exchange(o.pos_, 0)),
        lim_(std::exchange(o.lim_, 0)),
        open_(std::exchange(o.open_, false)),
        hasItems_(std::move(o.hasItems_)),
        afterKey_(o.afterKey_) {
    o.out_.clear();
  }
  JsonWriter& operator=(JsonWriter&& o) noexcept {
    if (this != &o) {
      indent_ = o.indent_;
      out_ = std::move(o.out_);
      o.out_.clear();
      pos_ = std::exchange(o.pos_, 0);
      lim_ = std::exchange(o.lim_, 0);
      open_ = std::exchange(o.open_, false);
      hasItems_ = std::move(o.hasItems_);
      afterKey_ = o.afterKey_;
    }
    return *this;
  }

  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  void Null();
  void Bool(bool b);
  void Int(std::int64_t i);
  void Uint(std::uint64_t u);
  // Non-finite values as WriteJSON writes them.
  void Double(double d);
  void String(std::string_view s);
  // A whole Value, as WriteJSON(v) writes it.
  void Write(const Value& v);

  // The text written so far (or since the caller last emptied it). The
  // caller may change it; the writer goes on after whatever it then holds.
  std::string& text() {
    if (open_) Settle();
    return out_;
  }
  // The length of text() (without settling it).
  std::size_t size() const { return open_ ? pos_ : out_.size(); }

  // A writer for a part of this document that comes next, written apart
  // (on another thread, say) and joined to it in order with Append: it
  // starts at this writer's place and nesting, with no text. `afterItem`:
  // whether the innermost open array or object holds an item before the
  // part (true for every part but the first of a run of parts).
  JsonWriter Part(bool afterItem) const;
  // Appends the text of `part`, made by Part at this writer's present place,
  // and goes on from where the part ended.
  void Append(JsonWriter&& part);

 private:
  // The separator and line break before an array element or a member.
  void BeforeValue();
  void NextItem();
  void NewLine(std::size_t depth);
  void Close(char bracket);
  void WriteString(std::string_view s);

  // Room for `n` more bytes at pos_: the text is written through a pointer
  // into room made ahead (out_ then runs past the text to lim_) rather than
  // appended byte by byte.
  char* Room(std::size_t n) {
    if (lim_ - pos_ < n) Grow(n);
    return out_.data() + pos_;
  }
  void Grow(std::size_t n);
  // Writes `c` or `s` at pos_.
  void Put(char c) {
    *Room(1) = c;
    ++pos_;
  }
  void Put(std::string_view s) {
    std::memcpy(Room(s.size()), s.data(), s.size());
    pos_ += s.size();
  }
  // Cuts out_ back to the text.
  void Settle();

  int indent_;
  std::string out_;
  // While open_, the text is out_'s first pos_ bytes and the rest, up to
  // lim_ == out_.size(), is room; otherwise out_ is the text and pos_ and
  // lim_ are 0.
  std::size_t pos_ = 0;
  std::size_t lim_ = 0;
  bool open_ = false;
  // Per open array or object: whether it has an item yet (kept in the
  // object itself while the nesting is shallow).
  std::string hasItems_;
  bool afterKey_ = false;
};

// Conversions between Value and nlohmann JSON. Bytes (and nlohmann binary
// values when written) become standard base64 text. FromJSON turns every
// integer that fits in int64 into an Int, larger ones into a Uint, whichever
// form nlohmann parsed. Non-finite doubles have no JSON form and are written
// as null.
nlohmann::ordered_json ToJSON(const Value& v);
Value FromJSON(const nlohmann::json& j);
Value FromJSON(const nlohmann::ordered_json& j);

// Parses JSON text into a Value; a syntax error is returned as an Error
// whose message names the position.
Result<Value> ParseJSON(std::string_view text);

}  // namespace quodra::base
