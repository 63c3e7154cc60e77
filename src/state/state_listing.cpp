/*
 * Renders a state document for `state list` in one of three forms and for `state show` as JSON.
 * The two plain listings build their output in a string and write it to the stream each time it
 * reaches about a megabyte, so a long resource list is never held in full. The JSON envelope is
 * built by a JsonWriter whose text is emptied into the stream the same way after each resource.
 * `state show` passes the stream to the streaming encoders through a sink that turns a failed
 * write into an error.
 */
#include "state/state_listing.h"

#include <fmt/format.h>

#include "base/json.h"
#include "state/state_json.h"

namespace quodra::state {

namespace {

// The text is flushed to the stream in pieces of about this size.
constexpr std::size_t kChunk = 1 << 20;

// Writes and empties `text` once it holds kChunk bytes or more, or always when `force` is set. The
// emptied string is then filled again by the caller's next appends.
void FlushIfLarge(std::string& text, std::ostream& out, bool force = false) {
  if (force || text.size() >= kChunk) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    text.clear();
  }
}

// An empty state prints a single line with no header; its wording differs from the address
// listing's.
void WriteText(const State& state, std::ostream& out) {
  if (state.Resources.empty()) {
    out << "No resources in state.\n";
    return;
  }
  std::string text = fmt::format(
      "State file version: {} (serial: {})\nQuodra version: {}\nLast updated: {}\n\nResources:\n",
      state.Version, state.Serial, state.Quodra, FormatDateTime(state.UpdatedAt));
  for (const auto& r : state.Resources) {
    fmt::format_to(std::back_inserter(text), "  {}.{} ({}) - {}\n", r.Type, r.Name, r.Provider,
                   ListedStatus(r));
    // Checked after every line, so the buffer passes kChunk by at most one line before it is
    // written.
    FlushIfLarge(text, out);
  }
  // The forced flush writes the tail that never reached kChunk; without it a short listing would
  // print only its header.
  FlushIfLarge(text, out, true);
}

void WriteAddresses(const State& state, std::ostream& out) {
  if (state.Resources.empty()) {
    out << "No resources found in state.\n";
    return;
  }
  std::string text;
  for (const auto& r : state.Resources) {
    text += r.Type;
    text += '.';
    text += r.Name;
    text += '\n';
    FlushIfLarge(text, out);
  }
  FlushIfLarge(text, out, true);
}

void WriteEnvelope(const State& state, const ListOptions& options, std::ostream& out) {
  base::JsonWriter w(2);
  // A default Time, printed as both timestamps of a resource that has no instances.
  const base::Time zero;
  // Keys of the envelope in alphabetical order; the data block in its
  // record's field order.
  w.BeginObject();
  w.Key("command");
  w.BeginObject();
  w.Key("args");
  w.BeginArray();
  w.EndArray();
  w.Key("name");
  w.String("state list");
  w.EndObject();

  w.Key("data");
  w.BeginObject();
  w.Key("version");
  w.Int(state.Version);
  w.Key("serial");
  w.Int(state.Serial);
  w.Key("quodra");
  w.String(state.Quodra);
  w.Key("updated_at");
  w.String(base::FormatRFC3339Nano(state.UpdatedAt));
  w.Key("resources");
  w.BeginArray();
  for (const auto& r : state.Resources) {
    // Only the first instance supplies the created and updated times.
    const ResourceInstance* first = r.Instances.empty() ? nullptr : &r.Instances.front();
    w.BeginObject();
    w.Key("type");
    w.String(r.Type);
    w.Key("name");
    w.String(r.Name);
    w.Key("provider");
    w.String(r.Provider);
    w.Key("mode");
    w.String(r.Mode);
    w.Key("status");
    w.String(ListedStatus(r));
    w.Key("address");
    w.String(r.Address());
    w.Key("created_at");
    w.String(base::FormatRFC3339Nano(first ? first->CreatedAt : zero));
    w.Key("updated_at");
    w.String(base::FormatRFC3339Nano(first ? first->UpdatedAt : zero));
    w.EndObject();
    // Writes out and empties the writer's text while the document is still open; later calls
    // append to the emptied text.
    FlushIfLarge(w.text(), out);
  }
  w.EndArray();
  w.EndObject();

  // Placed between "data" and "metadata" so that the envelope's keys stay in alphabetical order
  // when it is present.
  if (options.Explain) {
    w.Key("explanations");
    w.BeginArray();
    w.BeginObject();
    w.Key("context");
    w.BeginObject();
    w.Key("last_updated");
    w.String(base::FormatRFC3339Nano(state.UpdatedAt));
    w.Key("serial");
    w.Int(state.Serial);
    w.Key("state_version");
    w.Int(state.Version);
    w.EndObject();
    w.Key("description");
    // The count is the number of entries in Resources.
    w.String(fmt::format("Your state contains {} managed resources", state.Resources.size()));
    w.Key("id");
    w.String("state_overview");
    w.Key("reasoning");
    w.String("These resources are tracked by Quodra and can be managed through configuration changes");
    w.Key("title");
    w.String("State Overview");
    w.EndObject();
    w.EndArray();
  }

  w.Key("metadata");
  w.BeginObject();
  w.Key("resource_count");
  w.Int(static_cast<std::int64_t>(state.Resources.size()));
  w.Key("risk_level");
  w.String("low");
  w.EndObject();
  w.Key("schema_version");
  w.String(options.SchemaVersion);
  w.Key("timestamp");
  w.String(base::FormatRFC3339Nano(options.Now));
  w.EndObject();
  // The newline ends the document, and the forced flush writes whatever is still buffered.
  w.text() += '\n';
  FlushIfLarge(w.text(), out, true);
}

}  // namespace

std::string FormatDateTime(const base::Time& t) {
  const base::CivilTime c = base::ToCivil(t);
  // Fields are zero-padded: month 3 and second 5 print as 03 and 05.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// Exact comparison, so "JSON" or "Yaml" fall through to the text listing.
ListFormat ParseListFormat(std::string_view format) {
  if (format == "json") return ListFormat::kJSON;
  if (format == "yaml") return ListFormat::kAddresses;
  return ListFormat::kText;
}

std::string ListedStatus(const ResourceState& resource) {
  if (resource.Instances.empty() || resource.Instances.front().Status.empty()) return "ready";
  return resource.Instances.front().Status;
}

void WriteStateList(const State& state, const ListOptions& options, std::ostream& out) {
  switch (options.Format) {
    case ListFormat::kJSON:
      WriteEnvelope(state, options, out);
      break;
    case ListFormat::kAddresses:
      WriteAddresses(state, out);
      break;
    case ListFormat::kText:
      WriteText(state, out);
      break;
  }
  // Pushes out anything the stream itself still buffers once the listing is written.
  out.flush();
}

base::Error WriteStateShow(const State& state, const std::string& address, std::ostream& out) {
  // Turns a failed stream write into an error, which makes the encoders stop and return it.
  auto sink = [&out](std::string_view piece) -> base::Error {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) return base::Error::New("failed to write output");
    return {};
  };
  if (address.empty()) {
    QUODRA_RETURN_IF_ERROR(EncodeState(state, 2, sink));
    return sink("\n");
  }
  for (const auto& r : state.Resources) {
    // Rejects an entry whose type, a dot and its name cannot add up to the address's length before
    // calling Address(); the first entry that passes both tests is shown.
    if (r.Type.size() + 1 + r.Name.size() != address.size() || r.Address() != address) continue;
    // A fresh stream per match, finished before the closing newline is written.
    base::JsonStream stream(2, sink);
    StreamResource(stream, r);
    QUODRA_RETURN_IF_ERROR(stream.Finish());
    return sink("\n");
  }
  return base::Error::Format("resource {} not found in state", address);
}

}  // namespace quodra::state
