// A pull reader over JSON text, for decoding stored documents straight into
// typed records without building a document tree first (state files can be
// large; a tree costs many times the file's size).
//
// The reader checks the JSON grammar strictly. Invalid UTF-8 inside strings
// becomes U+FFFD, as do lone surrogate escapes. On malformed input or a value
// of the wrong kind it throws JsonDecodeError naming the byte offset; the
// decoding entry points (state_json.h) catch it and return an Error, so the
// exception never leaves this package.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/value.h"

namespace quodra::state {

class JsonDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The first byte of the next token after white space; '\0' at the end.
  char Peek();
  // Consumes a JSON null when one comes next.
  bool TryNull();

  // Reads a string, replacing `out`.
  void ReadString(std::string& out);
  // Reads an integer that fits in 64 bits (no fraction or exponent).
  std::int64_t ReadInt();
  double ReadDouble();
  bool ReadBool();
  // Reads any value as a base::Value: objects as maps, arrays as lists,
  // integral numbers as Int (Uint above the int64 range), others as Double.
  base::Value ReadValue();
  // Skips any value.
  void Skip();

  // Objects: BeginObject(), then while (NextMember(key)) { read the value }.
  // The key view stays valid until the next call on the reader.
  void BeginObject();
  bool NextMember(std::string_view& key);
  // Arrays: BeginArray(), then while (NextElement()) { read the value }.
  void BeginArray();
  bool NextElement();

  // Requires that only white space is left.
  void ExpectEnd();

  // Throws JsonDecodeError with `what` and the current offset (at the end
  // of the text, "unexpected end of JSON input").
  [[noreturn]] void Fail(std::string_view what) const;

 private:
  void SkipSpace();
  void Expect(char c);
  void ExpectLiteral(std::string_view word);
  // Scans the number at pos_, checking its grammar; returns its text and
  // whether it has a fraction or an exponent.
  std::string_view ScanNumber(bool& integral);
  void ReadStringInto(std::string& out);
  std::uint32_t ReadHex4();

  std::string_view text_;
  std::size_t pos_ = 0;
  // Per nesting level of objects/arrays: whether a member was read yet.
  std::string firstFlags_;
  std::string keyScratch_;
};

}  // namespace quodra::state
