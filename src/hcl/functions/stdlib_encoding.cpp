// Encoding functions: JSON text to and from values, and CSV text to a list
// of objects.
#include <optional>
#include <set>

#include "base/format.h"
#include "hcl/functions/stdlib_internal.h"
#include "platform/cty/json.h"

namespace quodra::hcl::functions::stdlib_detail {

namespace {

using base::Error;
using platform::cty::StaticReturnType;

Function JSONEncode() {
  return MakeFunction({Param("val", Type::Dynamic(), true, true, true)}, StaticReturnType(Type::String()),
                      [](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
                        const Value& v = args[0];
                        if (!v.IsWhollyKnown()) return Value::Unknown(Type::String());
                        if (v.IsNull()) return Value::StringVal("null");
                        auto json = platform::cty::MarshalJSON(v);
                        if (!json.ok()) return json.error();
                        return Value::StringVal(*json);
                      });
}

bool IsJSONBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The error for a text whose first character cannot begin any JSON value.
std::optional<Error> BadJSONStart(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsJSONBlank(text[i])) ++i;
  if (i == text.size()) return std::nullopt;
  char c = text[i];
  if (c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
    return std::nullopt;
  }
  return Error::Format("a JSON document cannot begin with the character {}", QuoteRune(DecodeCodePoint(text.substr(i))));
}

Function JSONDecode() {
  return MakeFunction(
      {Param("str", Type::String())},
      [](const std::vector<Value>& args) -> Outcome<Type> {
        if (!args[0].IsKnown()) return Type::Dynamic();
        if (auto err = BadJSONStart(args[0].AsString())) return *err;
        return platform::cty::ImpliedTypeOfJSON(args[0].AsString());
      },
      [](const std::vector<Value>& args, const Type& resultType) -> Outcome<Value> {
        return platform::cty::UnmarshalJSON(args[0].AsString(), resultType);
      });
}

// A reader of CSV records as RFC 4180 describes them: fields separated by
// commas, records by line feeds or carriage return and line feed, fields in
// double quotes holding commas, line breaks and doubled quotes. Empty lines
// are skipped; a line break inside quotes reads as a line feed; a quote in
// an unquoted field, or text after a closing quote, is an error.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  // The next record, nothing at the end of the text, or an error naming
  // the line. `startLine` receives the line the record starts on.
  base::Result<std::optional<std::vector<std::string>>> Next(std::int64_t* startLine = nullptr) {
    std::string_view line;
    do {
      if (!ReadLine(line)) return std::optional<std::vector<std::string>>();
    } while (line.empty() || line == "\n");
    if (startLine != nullptr) *startLine = lineNumber_;
    // The line of the current position; lines inside quotes advance it.
    std::int64_t fieldLine = lineNumber_;
    std::vector<std::string> fields;
    for (;;) {
      if (line.empty() || line[0] != '"') {
        std::size_t comma = line.find(',');
        std::string_view field = comma == std::string_view::npos ? WithoutNewline(line) : line.substr(0, comma);
        if (field.find('"') != std::string_view::npos) return ParseError(lineNumber_, "bare \" in non-quoted-field");
        fields.emplace_back(field);
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
        continue;
      }
      // A quoted field, possibly over several lines.
      line.remove_prefix(1);
      std::string field;
      for (;;) {
        std::size_t quote = line.find('"');
        if (quote != std::string_view::npos) {
          field.append(line.substr(0, quote));
          line.remove_prefix(quote + 1);
          if (!line.empty() && line[0] == '"') {
            field += '"';
            line.remove_prefix(1);
            continue;
          }
          if (!line.empty() && line[0] == ',') {
            line.remove_prefix(1);
            fields.push_back(std::move(field));
            break;
          }
          if (line.empty() || line == "\n") {
            fields.push_back(std::move(field));
            return std::optional(std::move(fields));
          }
          return ParseError(lineNumber_, "extraneous or missing \" in quoted-field");
        }
        if (!line.empty()) {
          field.append(line);
          if (!ReadLine(line)) line = {};
          if (!line.empty()) ++fieldLine;
          continue;
        }
        return ParseError(fieldLine, "extraneous or missing \" in quoted-field");
      }
    }
    return std::optional(std::move(fields));
  }

 private:
  // Reads the next line with its line feed (a carriage return before the
  // line feed dropped, and one at the very end of the text too). False at
  // the end of the text.
  bool ReadLine(std::string_view& line) {
    ++lineNumber_;
    if (pos_ >= text_.size()) {
      line = {};
      return false;
    }
    std::size_t nl = text_.find('\n', pos_);
    std::size_t end = nl == std::string_view::npos ? text_.size() : nl + 1;
    std::string_view raw = text_.substr(pos_, end - pos_);
    pos_ = end;
    buffer_.assign(raw);
    if (buffer_.size() >= 2 && buffer_[buffer_.size() - 2] == '\r' && buffer_.back() == '\n') {
      buffer_.erase(buffer_.size() - 2, 1);
    } else if (nl == std::string_view::npos && !buffer_.empty() && buffer_.back() == '\r') {
      buffer_.pop_back();
    }
    line = buffer_;
    return true;
  }

  static std::string_view WithoutNewline(std::string_view s) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
  }

  static Error ParseError(std::int64_t line, std::string_view what) {
    return Error::Format("CSV parse error on line {}: {}", line, what);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string buffer_;
  std::int64_t lineNumber_ = 0;
};

Function CSVDecode() {
  return MakeFunction(
      {Param("str", Type::String())},
      [](const std::vector<Value>& args) -> Outcome<Type> {
        if (!args[0].IsKnown()) return Type::Dynamic();
        CsvReader reader(args[0].AsString());
        auto header = reader.Next();
        if (!header.ok()) return header.error();
        if (!header->has_value()) return Error::New("missing header line");
        std::vector<std::pair<std::string, Type>> attributes;
        std::set<std::string, std::less<>> seen;
        for (const std::string& name : **header) {
          if (!seen.insert(name).second) return Error::Format("duplicate column name {}", base::Quote(name));
          attributes.emplace_back(name, Type::String());
        }
        return Type::List(Type::Object(std::move(attributes)));
      },
      [](const std::vector<Value>& args, const Type& resultType) -> Outcome<Value> {
        CsvReader reader(args[0].AsString());
        auto header = reader.Next();
        if (!header.ok()) return header.error();
        const std::vector<std::string> names = **header;
        Value::Elements rows;
        for (;;) {
          std::int64_t line = 0;
          auto record = reader.Next(&line);
          if (!record.ok()) return record.error();
          if (!record->has_value()) break;
          const auto& fields = **record;
          if (fields.size() != names.size()) {
            return Error::Format("CSV parse error on line {}: wrong number of fields", line);
          }
          Value::Entries entries;
          for (std::size_t i = 0; i < fields.size(); ++i) entries.emplace_back(names[i], Value::StringVal(fields[i]));
          rows.push_back(Value::ObjectVal(std::move(entries)));
        }
        if (rows.empty()) return Value::EmptyList(resultType.ElementType());
        return Value::ListVal(std::move(rows));
      });
}

}  // namespace

const std::vector<NamedFunction>& EncodingFunctions() {
  static const std::vector<NamedFunction> functions = {
      {"jsonencode", JSONEncode},
      {"jsondecode", JSONDecode},
      {"csvdecode", CSVDecode},
  };
  return functions;
}

}  // namespace quodra::hcl::functions::stdlib_detail
