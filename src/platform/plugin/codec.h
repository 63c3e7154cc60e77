// The record encoding of plug-in calls: every argument and reply record is a
// MessagePack map from field name to field value, and a field holding its
// empty value (empty text or list, false, absent record or value) is left
// out, so it arrives as that empty value.
//
// Fields of any kind (configuration values, row cells) travel tagged with
// their kind, so that a receiver sees a signed cell as signed even where
// MessagePack packs a non-negative number as unsigned. The kinds carried are
// null, booleans, signed and unsigned integers of 8 to 64 bits and of the
// word size, 32- and 64-bit floats, text, and lists whose elements all have
// one of those scalar kinds (byte strings are lists of unsigned bytes). A
// nested map, a list of mixed kinds, a list of lists or a complex number is
// not carried: encoding refuses it, and decoding refuses a complex number.
// The one exception is the top of a configuration, which may be a map from
// text to carried values (AnyMap, and Any with allowTopMap).
//
// MessagePack stays inside codec.cpp; the rest of the code sees only these
// two classes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/value.h"

namespace quodra::platform::plugin {

// Builds one record field by field; Finish() gives its encoded bytes.
// Writing a field twice writes it twice (the reader takes the last).
class RecordWriter {
 public:
  void Text(std::string_view name, std::string_view value);
  void Bool(std::string_view name, bool value);
  // Raw bytes (raw JSON documents travel this way).
  void Bytes(std::string_view name, std::string_view value);
  void TextList(std::string_view name, const std::vector<std::string>& value);
  // A value of any kind; left out when null. With allowTopMap a map of
  // carried values is accepted at the top. Fails, writing nothing, for a
  // kind that is not carried; the error names the offending place.
  base::Error Any(std::string_view name, const base::Value& value, bool allowTopMap = false);
  // A map from text keys to values of any kind; left out when empty.
  base::Error AnyMap(std::string_view name, const base::Value::Map& value);
  // A list of rows, each a list of values of any kind; left out when empty.
  base::Error AnyRows(std::string_view name, const std::vector<std::vector<base::Value>>& rows);
  // A nested record; written even when it has no fields (present, not absent).
  void Record(std::string_view name, const RecordWriter& record);
  // A list of records; left out when empty.
  void RecordList(std::string_view name, const std::vector<RecordWriter>& records);

  // The encoded record.
  std::string Finish() const;

 private:
  // Field name and its already encoded value.
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Reads one record. A missing field yields its empty value; a field of the
// wrong form yields the empty value and records an error (the first one is
// kept, shared with the readers of nested records), so a caller reads every
// field and then asks error() once. Unknown fields are ignored.
class RecordReader {
 public:
  // Decodes `data`, which must hold exactly one map.
  static base::Result<RecordReader> Parse(std::string data);
  // As Parse, over the `length` bytes at `offset` of a shared buffer.
  static base::Result<RecordReader> Parse(std::shared_ptr<const std::string> buffer,
                                          std::size_t offset, std::size_t length);

  std::string Text(std::string_view name) const;
  bool Bool(std::string_view name) const;
  std::string Bytes(std::string_view name) const;
  std::vector<std::string> TextList(std::string_view name) const;
  // Null when missing. With allowTopMap a tagged map is accepted at the top.
  base::Value Any(std::string_view name, bool allowTopMap = false) const;
  base::Value::Map AnyMap(std::string_view name) const;
  std::vector<std::vector<base::Value>> AnyRows(std::string_view name) const;
  // Absent when the field is missing or null.
  std::optional<RecordReader> Record(std::string_view name) const;
  std::vector<RecordReader> RecordList(std::string_view name) const;

  // The first decoding error met by this reader or a nested one.
  base::Error error() const;

  struct State;

 private:
  RecordReader(std::shared_ptr<State> state, const void* object)
      : state_(std::move(state)), object_(object) {}
  const void* Field(std::string_view name) const;
  void Fail(std::string_view name, std::string_view what) const;

  std::shared_ptr<State> state_;
  const void* object_ = nullptr;  // the msgpack map of this record
};

}  // namespace quodra::platform::plugin
