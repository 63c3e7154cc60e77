/*
 * Splits a SQL file's text at its delimiter lines and decodes the YAML between them with yaml-cpp
 * into SQLFileMetadata. DecodeFrontMatter loads the document, bounds its size and depth with
 * CheckShape, then hands each top-level key to Member. Member picks a reader by key: Text, Flag or
 * Texts for plain fields, Transforms for the nested mapping and AnyValue for provider_config.
 * Readers write straight into the record and return an error naming the key; the first error stops
 * decoding, and exceptions from the YAML reader become errors.
 */
#include "sql/front_matter.h"

#include <yaml-cpp/yaml.h>

#include <utility>
#include <vector>

#include "base/error.h"
#include "base/strings.h"

namespace quodra::sql {

namespace {

using base::Error;
using base::Result;
using base::Value;

// How many nodes one document may lead the decoder through. Aliases let a
// few lines name an exponential number of nodes; no real front matter
// comes near this.
constexpr std::size_t kMaxFrontMatterNodes = 100000;

// Names the node's kind for error messages; null and undefined nodes read as "nothing".
std::string_view KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Scalar: return "a scalar";
    default: return "nothing";
  }
}

// Refuses a document nested deeper than kMaxFrontMatterDepth or with more
// than kMaxFrontMatterNodes nodes (aliases counted each time they are met),
// walking with an explicit stack.
Error CheckShape(const YAML::Node& root) {
  // The root is depth 0, so a node at depth 65 fails. Keys are pushed as nodes too, so a mapping
  // of n pairs adds 2n entries. The explicit stack lets a very deep document be refused without
  // recursing.
  std::vector<std::pair<YAML::Node, int>> stack{{root, 0}};
  std::size_t seen = 0;
  while (!stack.empty()) {
    auto [node, depth] = std::move(stack.back());
    stack.pop_back();
    // Size is checked before depth, so a document that is both too big and too deep reports its
    // size.
    if (++seen > kMaxFrontMatterNodes) {
      return Error::Format("the front matter holds more than {} values", kMaxFrontMatterNodes);
    }
    if (depth > kMaxFrontMatterDepth) {
      return Error::Format("the front matter is nested deeper than {} levels",
                           kMaxFrontMatterDepth);
    }
    if (node.IsMap()) {
      for (const auto& member : node) {
        stack.emplace_back(member.first, depth + 1);
        stack.emplace_back(member.second, depth + 1);
      }
    } else if (node.IsSequence()) {
      for (const auto& item : node) stack.emplace_back(item, depth + 1);
    }
  }
  return {};
}

bool IsNullScalar(const YAML::Node& node) {
  if (node.IsNull()) return true;
  // Only a plain scalar (tag "?") can be null, so a quoted null or an explicitly tagged one stays
  // a text; an empty plain scalar counts as null.
  if (!node.IsScalar() || node.Tag() != "?") return false;
  const std::string& s = node.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

Error Text(const YAML::Node& node, std::string_view key, std::string& out) {
  // Null leaves `out` untouched, so the field keeps its earlier value; any scalar, plain or
  // quoted, is taken as its text, so 42 reads as "42".
  if (IsNullScalar(node)) return {};
  if (!node.IsScalar()) return Error::Format("{}: expected a text, found {}", key, KindName(node));
  out = node.Scalar();
  return {};
}

Error Flag(const YAML::Node& node, std::string_view key, bool& out) {
  if (IsNullScalar(node)) return {};
  // Only these six spellings are accepted; yes, 1 or on give an error.
  if (node.IsScalar()) {
    const std::string& s = node.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") {
      out = true;
      return {};
    }
    if (s == "false" || s == "False" || s == "FALSE") {
      out = false;
      return {};
    }
  }
  return Error::Format("{}: expected true or false", key);
}

Error Texts(const YAML::Node& node, std::string_view key, std::vector<std::string>& out) {
  if (IsNullScalar(node)) return {};
  if (!node.IsSequence()) {
    return Error::Format("{}: expected a list of texts, found {}", key, KindName(node));
  }
  // A present list replaces any earlier value. A null item goes through Text, leaves `text` empty
  // and is kept, so [a, ~, b] gives "a", "", "b". A single scalar instead of a list is an error.
  out.clear();
  for (const auto& item : node) {
    std::string text;
    QUODRA_RETURN_IF_ERROR(Text(item, key, text));
    out.push_back(std::move(text));
  }
  return {};
}

// Plain scalars keep the type their text reads as; quoted ones are texts.
Value ScalarValue(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  // A quoted or explicitly tagged scalar keeps its text, so a quoted 42 stays a string. Plain ones
  // are tried as null, then the boolean spellings, then a whole number, then a floating number: 42
  // gives an integer, 4.5 a double, and anything else the text.
  if (node.Tag() != "?") return Value(s);
  if (IsNullScalar(node)) return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  long long i = 0;
  if (YAML::convert<long long>::decode(node, i)) return Value(static_cast<std::int64_t>(i));
  double d = 0;
  if (YAML::convert<double>::decode(node, d)) return Value(d);
  return Value(s);
}

// The shape was checked (CheckShape), so this recursion is bounded.
Result<Value> AnyValue(const YAML::Node& node) {
  // Keys must be scalars and are stored by their text; insert_or_assign lets a later key with the
  // same text replace an earlier one.
  if (node.IsMap()) {
    Value::Map map;
    for (const auto& member : node) {
      if (!member.first.IsScalar()) return Error::New("a mapping key is not a plain value");
      QUODRA_ASSIGN_OR_RETURN(Value v, AnyValue(member.second));
      map.insert_or_assign(member.first.Scalar(), std::move(v));
    }
    return Value(std::move(map));
  }
  if (node.IsSequence()) {
    Value::List list;
    for (const auto& item : node) {
      QUODRA_ASSIGN_OR_RETURN(Value v, AnyValue(item));
      list.push_back(std::move(v));
    }
    return Value(std::move(list));
  }
  if (node.IsScalar()) return ScalarValue(node);
  return Value();
}

// Null leaves `out` as it was, and `out` is assigned only after every member has been read, so a
// failed entry leaves it as it was too. Non-scalar and unknown keys are skipped.
Error Transforms(const YAML::Node& node, std::optional<TransformMetadata>& out) {
  if (IsNullScalar(node)) return {};
  if (!node.IsMap()) {
    return Error::Format("transforms: expected a mapping, found {}", KindName(node));
  }
  TransformMetadata t;
  for (const auto& member : node) {
    if (!member.first.IsScalar()) continue;
    const std::string& key = member.first.Scalar();
    const YAML::Node& v = member.second;
    if (key == "from_tables") {
      QUODRA_RETURN_IF_ERROR(Texts(v, "transforms.from_tables", t.FromTables));
    } else if (key == "from_views") {
      QUODRA_RETURN_IF_ERROR(Texts(v, "transforms.from_views", t.FromViews));
    } else if (key == "to_table") {
      QUODRA_RETURN_IF_ERROR(Text(v, "transforms.to_table", t.ToTable));
    } else if (key == "to_view") {
      QUODRA_RETURN_IF_ERROR(Text(v, "transforms.to_view", t.ToView));
    } else if (key == "strategy") {
      QUODRA_RETURN_IF_ERROR(Text(v, "transforms.strategy", t.Strategy));
    }
  }
  out = std::move(t);
  return {};
}

// A key not listed here returns no error and changes nothing.
Error Member(const std::string& key, const YAML::Node& v, SQLFileMetadata& m) {
  if (key == "name") return Text(v, key, m.Name);
  if (key == "description") return Text(v, key, m.Description);
  if (key == "version") return Text(v, key, m.Version);
  if (key == "author") return Text(v, key, m.Author);
  if (key == "schema") return Text(v, key, m.Schema);
  if (key == "materialized") return Text(v, key, m.Materialized);
  if (key == "table_type") return Text(v, key, m.TableType);
  if (key == "language") return Text(v, key, m.Language);
  if (key == "returns") return Text(v, key, m.Returns);
  if (key == "replace_on_change") return Flag(v, key, m.ReplaceOnChange);
  if (key == "schedule") return Text(v, key, m.Schedule);
  if (key == "timeout") return Text(v, key, m.Timeout);
  if (key == "depends_on") return Texts(v, key, m.DependsOn);
  if (key == "test_for") return Texts(v, key, m.TestFor);
  if (key == "uses_data_objects") return Texts(v, key, m.UsesDataObjects);
  if (key == "tags") return Texts(v, key, m.Tags);
  if (key == "category") return Text(v, key, m.Category);
  if (key == "environment") return Texts(v, key, m.Environment);
  if (key == "indexes") return Texts(v, key, m.Indexes);
  if (key == "partition_by") return Text(v, key, m.PartitionBy);
  if (key == "cluster_by") return Texts(v, key, m.ClusterBy);
  if (key == "unique_key") return Texts(v, key, m.UniqueKey);
  if (key == "provider_config") {
    if (IsNullScalar(v)) return {};
    if (!v.IsMap()) return Error::Format("{}: expected a mapping, found {}", key, KindName(v));
    QUODRA_ASSIGN_OR_RETURN(Value config, AnyValue(v));
    // AnyValue of a mapping node returns a map value, so as_map() here sees a map.
    m.ProviderConfig = config.as_map();
    return {};
  }
  if (key == "test_type") return Text(v, key, m.TestType);
  if (key == "severity") return Text(v, key, m.Severity);
  if (key == "should_fail") return Flag(v, key, m.ShouldFail);
  if (key == "transforms") return Transforms(v, m.Transforms);
  if (key == "data_classification") return Texts(v, key, m.DataClassification);
  if (key == "compliance_frameworks") return Texts(v, key, m.ComplianceFrameworks);
  return {};
}

}  // namespace

// When the front matter closes, lines before the opening delimiter belong to neither part, and the
// body starts after the closing line.
FrontMatterSplit SplitFrontMatter(std::string_view content) {
  FrontMatterSplit out;
  // Line starts and ends (the end excludes the line feed).
  std::size_t bodyStart = 0;
  std::size_t yamlStart = std::string_view::npos;
  std::size_t yamlEnd = 0;
  bool opened = false;
  std::size_t pos = 0;
  // The loop runs to size() inclusive so an empty last line after a final line feed is still
  // examined; `next` is the start of the following line, or size() for the last one.
  while (pos <= content.size()) {
    std::size_t newline = content.find('\n', pos);
    const std::size_t end = newline == std::string_view::npos ? content.size() : newline;
    const std::string_view line = content.substr(pos, end - pos);
    const std::size_t next = newline == std::string_view::npos ? content.size() : newline + 1;
    if (base::TrimSpace(line) == "---") {
      if (!opened) {
        opened = true;
        yamlStart = next;
      } else {
        out.closed = true;
        out.headerEnd = next;
        bodyStart = next;
        yamlEnd = pos;
        break;
      }
    }
    if (newline == std::string_view::npos) break;
    pos = next;
  }
  if (opened && out.closed) {
    // yamlEnd equals yamlStart when the delimiters are adjacent, so then there is no YAML. For the
    // four lines ---, a: 1, ---, SELECT 1, yamlStart is 4, the closing line starts at 9, the YAML
    // is the 4 bytes "a: 1", headerEnd is 13 and the body is "SELECT 1".
    if (yamlEnd > yamlStart) {
      out.hasYAML = true;
      // The retained lines joined with "\n": the text between the
      // delimiters without the last line's line feed.
      out.yaml = std::string(content.substr(yamlStart, yamlEnd - 1 - yamlStart));
    }
    out.body = std::string(base::TrimSpace(content.substr(bodyStart)));
  } else {
    // Without a closing delimiter, the opener and the lines after it stay in the body as well. An
    // opener that is the last line with no line feed keeps no YAML; an opener followed only by a
    // line feed gives hasYAML with an empty text.
    if (opened && yamlStart <= content.size()) {
      // Only an opening delimiter: the lines after it are the front matter
      // (when there is at least one), and the body is the whole content.
      const bool lastLineWasDelimiter =
          yamlStart == content.size() && (content.empty() || content.back() != '\n');
      if (!lastLineWasDelimiter) {
        out.hasYAML = true;
        out.yaml = std::string(content.substr(yamlStart));
      }
    }
    out.body = std::string(base::TrimSpace(content));
  }
  return out;
}

Result<SQLFileMetadata> DecodeFrontMatter(const std::string& yaml) {
  try {
    // YAML::Load throws on malformed text; the catches below turn that into an error carrying the
    // reader's message.
    YAML::Node root = YAML::Load(yaml);
    // The shape is checked before any field is read, so AnyValue's recursion never meets nesting
    // beyond the limit.
    QUODRA_RETURN_IF_ERROR(CheckShape(root));
    SQLFileMetadata m;
    // An empty document loads as null and gives a record with default fields.
    if (IsNullScalar(root)) return m;
    if (!root.IsMap()) {
      return Error::Format("expected a mapping of keys, found {}", KindName(root));
    }
    for (const auto& member : root) {
      // Non-scalar top-level keys are skipped; the first field error ends decoding.
      if (!member.first.IsScalar()) continue;
      QUODRA_RETURN_IF_ERROR(Member(member.first.Scalar(), member.second, m));
    }
    return m;
  } catch (const YAML::Exception& e) {
    return Error::New(e.what());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace quodra::sql
