/*
 * Turns output values into text: a short readable form per value, a JSON document indented by two
 * blanks per level, or one bare value. OutputDisplayer first picks the outputs (all, or those
 * named in its options), then the format, and reads the output manager afresh on each call.
 * FormatValueForDisplay and its list and map helpers call one another recursively, while
 * valueToJSON recurses with a depth that sets the indentation. Sensitive outputs are masked
 * through Hidden unless the options allow showing them.
 */
#include "hcl/output_display.h"

#include <fmt/format.h>

#include "base/format.h"
#include "platform/cty/json.h"

namespace quodra::hcl {

using base::Error;
using base::Result;
namespace cty = platform::cty;

namespace {

// A whole number prints as its exact integer; any other number as the
// shortest %g form of its nearest double.
std::string NumberText(const cty::Number& n) {
  if (n.IsInteger()) return n.ToString();
  return base::FormatFloatG(n.ToDouble());
}

// Each element is rendered by FormatValueForDisplay, so a map inside a list brings its own line
// breaks inside the brackets.
std::string formatListForDisplay(const cty::Value::Elements& elements) {
  std::string out = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ", ";
    out += FormatValueForDisplay(elements[i]);
  }
  return out + "]";
}

std::string formatMapForDisplay(const cty::Value::Entries& entries) {
  // Nested maps are not indented further: in a map holding a = {b = 1}, the inner "b = 1" line
  // starts with the same two blanks as the "a = " line.
  std::string out = "{\n";
  for (const auto& [key, value] : entries) out += fmt::format("  {} = {}\n", key, FormatValueForDisplay(value));
  return out + "}";
}

// Quoting and escaping come from the cty JSON marshaller, and its result is taken with .value()
// without a check.
std::string JSONString(std::string_view s) { return cty::MarshalJSON(cty::Value::StringVal(s)).value(); }

// For example, depth 2 appends a newline followed by four blanks.
void NewLine(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Appends the JSON of `v`, indented two blanks per level below `depth`.
Error valueToJSON(std::string& out, const cty::Value& v, int depth) {
  // Null is tested before knownness, so any null value writes null.
  if (v.IsNull()) {
    out += "null";
    return Error();
  }
  if (!v.IsKnown()) return Error::New("value is not known");
  const auto& t = v.type();
  switch (t.kind()) {
    case cty::Type::Kind::kString:
      out += JSONString(v.AsString());
      return Error();
    case cty::Type::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return Error();
    case cty::Type::Kind::kNumber: {
      const auto& n = v.AsNumber();
      if (n.IsInteger()) {
        out += n.ToString();
        return Error();
      }
      double d = n.ToDouble();
      // Infinities and NaN are refused with an error naming the value, since JSON has no literal
      // for them.
      if (!std::isfinite(d)) return Error::Format("json: unsupported value: {}", base::FormatFloatG(d));
      out += base::FormatFloatJSON(d);
      return Error();
    }
    case cty::Type::Kind::kList:
    case cty::Type::Kind::kSet:
    case cty::Type::Kind::kTuple: {
      const auto& elements = v.AsElements();
      // Empty collections stay on one line as []. Otherwise, a list [1, 2] at depth 0 becomes "[",
      // newline, two blanks, "1,", newline, two blanks, "2", newline, "]".
      if (elements.empty()) {
        out += "[]";
        return Error();
      }
      out += '[';
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += ',';
        NewLine(out, depth + 1);
        QUODRA_RETURN_IF_ERROR(valueToJSON(out, elements[i], depth + 1));
      }
      NewLine(out, depth);
      out += ']';
      return Error();
    }
    case cty::Type::Kind::kMap:
    case cty::Type::Kind::kObject: {
      const auto& entries = v.AsEntries();
      if (entries.empty()) {
        out += "{}";
        return Error();
      }
      out += '{';
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ',';
        NewLine(out, depth + 1);
        // Keys are written in the order AsEntries yields them.
        out += JSONString(entries[i].first);
        out += ": ";
        QUODRA_RETURN_IF_ERROR(valueToJSON(out, entries[i].second, depth + 1));
      }
      NewLine(out, depth);
      out += '}';
      return Error();
    }
    // A dynamic type falls through to the "value is not known" error below.
    case cty::Type::Kind::kDynamic:
      break;
  }
  return Error::New("value is not known");
}

Result<std::string> formatRawValue(const cty::Value& v) {
  // Null renders as the empty string, and strings are returned without quotes.
  if (v.IsNull()) return std::string();
  if (!v.IsKnown()) return Error::New("output value is not known");
  switch (v.type().kind()) {
    case cty::Type::Kind::kString: return v.AsString();
    case cty::Type::Kind::kNumber: return NumberText(v.AsNumber());
    case cty::Type::Kind::kBool: return std::string(v.AsBool() ? "true" : "false");
    // Lists, maps, objects and other collections are refused, and the message names their type.
    default:
      return Error::Format("raw format is only supported for string, number and bool values, not {}",
                           v.type().FriendlyName());
  }
}

}  // namespace

std::string FormatValueForDisplay(const cty::Value& v) {
  if (v.IsNull()) return "null";
  if (!v.IsKnown()) return "<unknown>";
  switch (v.type().kind()) {
    case cty::Type::Kind::kString: return "\"" + v.AsString() + "\"";
    case cty::Type::Kind::kNumber: return NumberText(v.AsNumber());
    case cty::Type::Kind::kBool: return v.AsBool() ? "true" : "false";
    case cty::Type::Kind::kList:
    case cty::Type::Kind::kSet:
    case cty::Type::Kind::kTuple: return formatListForDisplay(v.AsElements());
    case cty::Type::Kind::kMap:
    case cty::Type::Kind::kObject: return formatMapForDisplay(v.AsEntries());
    case cty::Type::Kind::kDynamic: break;
  }
  return "<unknown>";
}

// An output is hidden only when it is marked sensitive and ShowSensitive is off.
bool OutputDisplayer::Hidden(const Output& o) const { return o.Sensitive && !options->ShowSensitive; }

Result<std::string> OutputDisplayer::DisplayOutputs() const {
  log::Debug(fmt::format("Displaying outputs format={} show_sensitive={}", options->Format, options->ShowSensitive));
  // Named outputs take precedence; all outputs are shown only when the name list is empty.
  if (!options->OutputNames.empty()) return displaySpecificOutputs();
  return displayAllOutputs();
}

Result<std::string> OutputDisplayer::displayAllOutputs() const {
  const auto& outputs = outputManager->Outputs();
  // Emptiness is checked before the format, so raw with no outputs returns this message instead of
  // an error.
  if (outputs.empty()) return std::string("No outputs defined.");
  if (options->Format == "raw") return Error::New("raw format is only supported for single outputs");
  if (options->Format == "json") return FormatAsJSON(outputs);
  return FormatAsText(outputs);
}

Result<std::string> OutputDisplayer::displaySpecificOutputs() const {
  const auto& outputs = outputManager->Outputs();
  OutputTable table;
  for (const auto& name : options->OutputNames) {
    auto it = outputs.find(name);
    if (it == outputs.end()) return Error::Format("output '{}' not found", name);
    // table is a map, so a name given twice counts once: raw with the names "a" and "a" still
    // renders a single output.
    table.emplace(name, it->second);
  }
  if (options->Format == "raw") {
    if (table.size() != 1) return Error::New("raw format is only supported for single outputs");
    return formatSingleOutputRaw(table.begin()->second);
  }
  if (options->Format == "json") return FormatAsJSON(table);
  return FormatAsText(table);
}

Result<std::string> OutputDisplayer::formatSingleOutputRaw(const Output& o) const {
  if (Hidden(o)) return Error::New("output is sensitive, use --show-sensitive to display");
  // An output with no evaluated value is formatted as a default-constructed cty value.
  return formatRawValue(o.EvaluatedValue.value_or(cty::Value()));
}

std::string OutputDisplayer::FormatAsText(const OutputTable& outputs) const {
  std::string out;
  for (const auto& [name, o] : outputs) {
    out += name;
    out += " = ";
    // Hidden values print as <sensitive>; the description follows after " # " only when it is set.
    out += Hidden(o) ? "<sensitive>" : FormatValueForDisplay(o.EvaluatedValue.value_or(cty::Value()));
    if (!o.Description.empty()) {
      out += " # ";
      out += o.Description;
    }
    out += '\n';
  }
  return out;
}

Result<std::string> OutputDisplayer::FormatAsJSON(const OutputTable& outputs) const {
  if (outputs.empty()) return std::string("{}");
  std::string out = "{";
  bool first = true;
  // Trace for one output a, not sensitive, with no description and value 1: "{", a line of two
  // blanks and "\"a\": {", then sensitive, type and value each on a line indented four blanks,
  // then "}" indented two blanks, and finally "}" on its own line.
  for (const auto& [name, o] : outputs) {
    cty::Value value = o.EvaluatedValue.value_or(cty::Value());
    if (!first) out += ',';
    first = false;
    NewLine(out, 1);
    out += JSONString(name) + ": {";
    // Members in ascending key order.
    if (!o.Description.empty()) {
      NewLine(out, 2);
      out += "\"description\": " + JSONString(o.Description) + ",";
    }
    NewLine(out, 2);
    out += fmt::format("\"sensitive\": {},", o.Sensitive ? "true" : "false");
    NewLine(out, 2);
    // The type is reported even for hidden outputs; only the value is replaced by null.
    out += "\"type\": " + JSONString(value.type().FriendlyName()) + ",";
    NewLine(out, 2);
    out += "\"value\": ";
    if (Hidden(o)) {
      out += "null";
    } else if (auto err = valueToJSON(out, value, 2)) {
      return Error::Wrap(err, "failed to marshal outputs to JSON");
    }
    NewLine(out, 1);
    out += '}';
  }
  NewLine(out, 0);
  out += '}';
  return out;
}

Result<std::string> OutputDisplayer::DisplayOutputsAfterApply() const {
  log::Debug("Displaying outputs after apply operation");
  if (outputManager->Outputs().empty()) return std::string();
  // options points to mutable options, so the format is switched to text for this one call and
  // restored before the result is examined, on success and on error alike.
  std::string previous = options->Format;
  options->Format = "text";
  auto rendered = displayAllOutputs();
  options->Format = previous;
  if (!rendered.ok()) return rendered;
  return "\nOutputs:\n\n" + rendered.value();
}

}  // namespace quodra::hcl
