#include "cli/commands/lineage_analyzer.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "base/value.h"
#include "cli/commands/resource_attributes.h"
#include "log/run_log.h"
#include "state/state.h"

namespace quodra::cli::commands {

namespace {

using base::Value;
using Vertex = std::uint32_t;
constexpr Vertex kNoVertex = static_cast<Vertex>(-1);

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

const Value::List* ListAttr(const Value::Map& attrs, std::string_view key) {
  const Value* v = Attr(attrs, key);
  return v && v->is_list() ? &v->as_list() : nullptr;
}

// The members of `map` named by `keys` (null where absent), found in one
// pass over its entries: a name of another length costs no byte comparison,
// where a search per key compares bytes at every step.
template <std::size_t N>
std::array<const Value*, N> Members(const Value::Map& map, const std::string_view (&keys)[N]) {
  std::array<const Value*, N> found{};
  for (const auto& [name, value] : map) {
    for (std::size_t i = 0; i < N; ++i) {
      if (name == keys[i]) {
        found[i] = &value;
        break;
      }
    }
  }
  return found;
}

const Value::List* AsList(const Value* v) { return v && v->is_list() ? &v->as_list() : nullptr; }

// The text of `v` without a copy; empty when `v` is absent or not a text.
std::string_view AsText(const Value* v) {
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

std::string TextMember(const Value& object, std::string_view key) {
  const Value* v = object.Find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// The parts joined, allocated once.
std::string Concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out.append(p);
  return out;
}

std::string_view determineNodeType(std::string_view type) {
  if (Contains(type, "_table")) return "table";
  if (Contains(type, "_view")) return "view";
  if (Contains(type, "_topic") || Contains(type, "_stream")) return "topic";
  if (Contains(type, "dbt_")) return "dbt_model";
  if (Contains(type, "airbyte_")) return "etl_connection";
  return "resource";
}

// The text form of instance times. Resources written by one run often share
// their times, so the last few texts are kept and reused.
class TimeTexts {
 public:
  const std::string& operator()(const base::Time& t) {
    for (const auto& [time, text] : recent_) {
      if (time == t && time.offsetSeconds == t.offsetSeconds) return text;
    }
    auto& slot = recent_[next_];
    next_ = (next_ + 1) % recent_.size();
    slot = {t, base::FormatRFC3339Nano(t)};
    return slot.second;
  }

 private:
  std::array<std::pair<base::Time, std::string>, 2> recent_{
      {{base::Time(), base::FormatRFC3339Nano(base::Time())},
       {base::Time(), base::FormatRFC3339Nano(base::Time())}}};
  std::size_t next_ = 0;
};

// Records kept in a vector, in the order first added, and found by their
// ID through an open-addressing table of positions (no copy of the ids, no
// allocation per record): a record added under an id already present
// replaces the earlier one in its place. Records are built where they are
// kept, so none is moved on its way in.
template <typename Record>
class RecordTable {
 public:
  void reserve(std::size_t n) {
    records_.reserve(n);
    hashes_.reserve(n);
    if (slots_.size() < 2 * n) Rehash(2 * n);
  }
  // The record to fill under `id`: a new one at the end, or the one already
  // kept under it, emptied. Valid until the next call.
  Record& Slot(std::string id) {
    if (slots_.size() < 2 * (records_.size() + 1)) Rehash(2 * (records_.size() + 1));
    const std::size_t hash = std::hash<std::string_view>()(id);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      std::uint32_t at = slots_[i];
      if (at == kEmpty) {
        slots_[i] = static_cast<std::uint32_t>(records_.size());
        hashes_.push_back(hash);
        Record& r = records_.emplace_back();
        r.ID = std::move(id);
        return r;
      }
      if (hashes_[at] == hash && records_[at].ID == id) {
        Record& r = records_[at];
        r = Record();
        r.ID = std::move(id);
        return r;
      }
    }
  }
  // The position of the record under `id`, or kNoVertex.
  std::uint32_t Find(std::string_view id) const {
    if (records_.empty()) return kNoVertex;
    const std::size_t hash = std::hash<std::string_view>()(id);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      std::uint32_t at = slots_[i];
      if (at == kEmpty) return kNoVertex;
      if (hashes_[at] == hash && records_[at].ID == id) return at;
    }
  }
  std::vector<Record>& records() { return records_; }
  const std::vector<Record>& records() const { return records_; }

 private:
  static constexpr std::uint32_t kEmpty = static_cast<std::uint32_t>(-1);

  // At least `n` slots, a power of two, every record placed again.
  void Rehash(std::size_t n) {
    std::size_t size = 16;
    while (size < n) size *= 2;
    slots_.assign(size, kEmpty);
    for (std::size_t at = 0; at < records_.size(); ++at) {
      std::size_t i = hashes_[at] & (size - 1);
      while (slots_[i] != kEmpty) i = (i + 1) & (size - 1);
      slots_[i] = static_cast<std::uint32_t>(at);
    }
  }

  std::vector<Record> records_;
  std::vector<std::size_t> hashes_;  // of each record's id
  std::vector<std::uint32_t> slots_;
};

// The edges by id, each with the positions of the nodes its ends name
// (kNoVertex for an end that names no node), looked up while the ids are at
// hand; consecutive edges from one source look it up once.
class EdgeTable {
 public:
  explicit EdgeTable(const RecordTable<state::LineageNode>& nodes) : nodes_(nodes) {}

  void reserve(std::size_t n) {
    edges_.reserve(n);
    ends_.reserve(n);
  }
  // A new edge from `source` to `target` (or the one already under their
  // id, emptied), with its ID, Source and Target set.
  state::LineageEdge& Add(std::string_view source, std::string target) {
    if (source != lastSource_ || ends_.empty()) {
      lastSource_.assign(source);
      lastSourceNode_ = nodes_.Find(source);
    }
    const std::array<std::uint32_t, 2> ends{lastSourceNode_, nodes_.Find(target)};
    state::LineageEdge& e = edges_.Slot(Concat({source, "->", target}));
    const auto at = static_cast<std::size_t>(&e - edges_.records().data());
    if (at == ends_.size()) {
      ends_.push_back(ends);
    } else {
      ends_[at] = ends;
    }
    e.Source = source;
    e.Target = std::move(target);
    return e;
  }
  std::vector<state::LineageEdge>& records() { return edges_.records(); }
  const std::vector<state::LineageEdge>& records() const { return edges_.records(); }
  // The node positions of each edge's source and target.
  const std::vector<std::array<std::uint32_t, 2>>& ends() const { return ends_; }

 private:
  const RecordTable<state::LineageNode>& nodes_;
  RecordTable<state::LineageEdge> edges_;
  std::vector<std::array<std::uint32_t, 2>> ends_;
  std::string lastSource_;
  std::uint32_t lastSourceNode_ = kNoVertex;
};

// Positions 0 .. n-1 in byte order of text(position), equal texts in the
// order `tieLess` gives. The prefix all texts share is skipped and the
// eight bytes after it (zeros past the end) compared as one number first:
// texts whose numbers differ are in the same order as their numbers, so
// most comparisons read no text.
template <typename TextOf, typename TieLess>
std::vector<std::uint32_t> OrderByText(std::size_t n, TextOf text, TieLess tieLess) {
  std::size_t common = n > 0 ? text(0).size() : 0;
  for (std::size_t i = 1; i < n && common > 0; ++i) {
    std::string_view a = text(0).substr(0, common), b = text(i);
    common = static_cast<std::size_t>(
        std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
  }
  struct Key {
    std::uint64_t head;
    std::uint32_t at;
  };
  std::vector<Key> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view rest = text(i).substr(common);
    std::uint64_t head = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      head = head << 8 | (k < rest.size() ? static_cast<unsigned char>(rest[k]) : 0u);
    }
    keys[i] = {head, static_cast<std::uint32_t>(i)};
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.head != b.head) return a.head < b.head;
    int c = text(a.at).substr(common).compare(text(b.at).substr(common));
    return c != 0 ? c < 0 : tieLess(a.at, b.at);
  });
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = keys[i].at;
  return order;
}

Value::Map extractNodeMetadata(const state::ResourceState& resource, TimeTexts& times) {
  Value::Map meta;
  const Value::Map* attrs = FirstAttributes(resource);
  if (!attrs) return meta;
  const auto& instance = resource.Instances.front();
  const auto [description, tags] = Members(*attrs, {"description", "tags"});
  // Keys in their sorted order, each placed at the end.
  meta.emplace_hint(meta.end(), "created_at", times(instance.CreatedAt));
  if (description) meta.emplace_hint(meta.end(), "description", *description);
  meta.emplace_hint(meta.end(), "status", instance.Status);
  if (tags) meta.emplace_hint(meta.end(), "tags", *tags);
  meta.emplace_hint(meta.end(), "updated_at", times(instance.UpdatedAt));
  return meta;
}

// Fills `node` (its ID already set) from the resource.
void createNodeFromResource(const state::ResourceState& resource, TimeTexts& times,
                            state::LineageNode& node) {
  node.Type = determineNodeType(resource.Type);
  node.Name = resource.Name;
  node.Provider = resource.Provider;
  node.ResourceType = resource.Type;
  node.Category = "unknown";
  node.Metadata = extractNodeMetadata(resource, times);
}

state::LineageEdge& MakeEdge(EdgeTable& edges, std::string_view source, std::string target,
                             std::string_view type, std::string_view label,
                             std::string_view direction, double weight) {
  state::LineageEdge& e = edges.Add(source, std::move(target));
  e.Type = type;
  e.Label = label;
  e.Direction = direction;
  e.Weight = weight;
  return e;
}

void createDependencyEdge(EdgeTable& edges, std::string_view source, std::string target,
                          std::string_view type) {
  MakeEdge(edges, source, std::move(target), type, "depends on", "upstream", 1.0);
}

void createDataFlowEdge(EdgeTable& edges, std::string_view source, std::string target) {
  MakeEdge(edges, source, std::move(target), "data_flow", "flows to", "downstream", 1.5);
}

void createForeignKeyEdge(EdgeTable& edges, std::string_view source, std::string_view provider,
                          std::string_view table, const Value* columns,
                          const Value* referencesColumns) {
  auto& e = MakeEdge(edges, source, Concat({provider, ".table.", table}), "foreign_key",
                     "references", "upstream", 1.0);
  e.Metadata.emplace_hint(e.Metadata.end(), "columns", AsText(columns));
  e.Metadata.emplace_hint(e.Metadata.end(), "references_columns", AsText(referencesColumns));
}

// Words (split at ASCII white space) of `s`, at most `limit` of them.
std::vector<std::string_view> Fields(std::string_view s, std::size_t limit) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (words.size() < limit) {
    i = s.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    std::size_t end = s.find_first_of(kSpace, i);
    if (end == std::string_view::npos) end = s.size();
    words.push_back(s.substr(i, end - i));
    i = end;
  }
  return words;
}

std::string_view Trim(std::string_view s, std::string_view chars) {
  std::size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// The table named after the first `clause` of a lower-cased query, or "".
std::string extractTableFromClause(std::string_view query, std::string_view clause) {
  std::size_t at = query.find(clause);
  if (at == std::string_view::npos) return {};
  auto words = Fields(query.substr(at), 2);
  if (words.size() < 2) return {};
  std::string_view table = Trim(words[1], ",;()");
  if (table.empty() || isKeyword(table)) return {};
  return std::string(table);
}

}  // namespace

struct LineageAnalyzer::Records {
  TimeTexts times;
  RecordTable<state::LineageNode> nodes;
  EdgeTable edges{nodes};
  // The position of each resource's node, kNoVertex for a resource left out.
  std::vector<std::uint32_t> nodeOfResource;
  // (name, position) of every node, by name; made when a view first needs it.
  std::vector<std::pair<std::string_view, std::uint32_t>> nodesByName;
};

std::string generateNodeID(const state::ResourceState& resource) {
  return Concat({resource.Provider, ".", determineNodeType(resource.Type), ".", resource.Name});
}

bool isKeyword(std::string_view word) {
  static const std::set<std::string, std::less<>> kKeywords = {
      "select", "from", "where", "join", "inner", "left", "right", "on", "and", "or"};
  return kKeywords.count(base::ToLowerASCII(word)) > 0;
}

// The edges indexed once: vertices are all node ids and edge ends, numbered
// in byte order of the ids; each vertex's outgoing edges sorted by target.
struct LineageAnalyzer::Graph {
  std::vector<std::string_view> ids;                   // by vertex
  std::vector<const state::LineageNode*> nodes;        // by vertex; null for a bare edge end
  std::vector<std::uint32_t> outStart;                 // edges of v: [outStart[v], outStart[v+1])
  std::vector<Vertex> outTarget;
  std::vector<std::uint32_t> outEdge;  // positions in the edge table
  std::vector<std::uint32_t> inDegree;
  std::vector<char> category;  // 's'ource, 't'ransform, 'k' sink, 'o'rphaned, 0 no node
  std::vector<Vertex> sources;  // source nodes, in id order

  std::uint32_t Begin(Vertex v) const { return outStart[v]; }
  std::uint32_t End(Vertex v) const { return outStart[v + 1]; }
  std::size_t size() const { return ids.size(); }
};

LineageAnalyzer::LineageAnalyzer(LineageOptions options, log::RunLogger* logger)
    : options_(options), logger_(logger), records_(std::make_unique<Records>()) {}

LineageAnalyzer::~LineageAnalyzer() = default;

LineageAnalysisResult LineageAnalyzer::BuildLineageGraph(const state::State& state) {
  AddNodes(state);
  AddEdges(state);
  categorizeNodes();
  if (options_.DetectCycles) detectCyclicDependencies();
  findCriticalPaths();
  calculateStatistics();
  if (options_.GeneratePositions) generatePositions();
  std::int64_t depth = calculateMaxDepth();
  return TakeResult(depth);
}

bool LineageAnalyzer::shouldIncludeResource(const state::ResourceState& resource) const {
  std::string_view type = resource.Type;
  if (Contains(type, "_table")) return true;
  if (Contains(type, "_view")) return options_.IncludeViews;
  for (std::string_view prefix :
       {"airbyte_", "dbt_", "fivetran_", "spark_", "dagster_", "prefect_", "airflow_"}) {
    if (type.substr(0, prefix.size()) == prefix) return options_.IncludeETL;
  }
  return type == "kafka_topic" || type == "pulsar_topic" || type == "kinesis_stream";
}

void LineageAnalyzer::AddNodes(const state::State& state) {
  auto& nodes = records_->nodes;
  nodes.reserve(state.Resources.size());
  records_->nodeOfResource.assign(state.Resources.size(), kNoVertex);
  for (std::size_t i = 0; i < state.Resources.size(); ++i) {
    const auto& resource = state.Resources[i];
    if (!shouldIncludeResource(resource)) continue;
    auto& node = nodes.Slot(generateNodeID(resource));
    createNodeFromResource(resource, records_->times, node);
    records_->nodeOfResource[i] = static_cast<std::uint32_t>(&node - nodes.records().data());
    stats_.ProviderCounts[resource.Provider]++;
    stats_.ResourceCounts[resource.Type]++;
  }
}

void LineageAnalyzer::AddEdges(const state::State& state) {
  records_->edges.reserve(2 * state.Resources.size());
  const auto& nodes = records_->nodes.records();
  const auto& nodeOf = records_->nodeOfResource;
  for (std::size_t i = 0; i < state.Resources.size(); ++i) {
    const auto& resource = state.Resources[i];
    if (resource.Instances.empty()) continue;
    // A selected resource's node already holds its id.
    if (i < nodeOf.size() && nodeOf[i] != kNoVertex) {
      analyzeResourceRelationships(resource, nodes[nodeOf[i]].ID);
    } else {
      analyzeResourceRelationships(resource, generateNodeID(resource));
    }
  }
}

void LineageAnalyzer::analyzeResourceRelationships(const state::ResourceState& resource,
                                                   const std::string& sourceID) {
  const std::string& type = resource.Type;
  if (type == "mssql_table" || type == "mysql_table" || type == "postgres_table") {
    analyzeDatabaseTableRelationships(resource, sourceID);
  } else if (type == "mssql_view" || type == "mysql_view" || type == "postgres_view") {
    analyzeDatabaseViewRelationships(resource, sourceID);
  } else if (type == "dbt_model") {
    analyzeDBTModelRelationships(resource, sourceID);
  } else if (type == "airbyte_connection") {
    analyzeAirbyteConnectionRelationships(resource, sourceID);
  } else if (type == "kafka_topic") {
    analyzeTopicNamingPatterns(resource, sourceID);
  }
}

void LineageAnalyzer::analyzeDatabaseTableRelationships(const state::ResourceState& resource,
                                                        const std::string& sourceID) {
  const Value::Map& attrs = *FirstAttributes(resource);
  auto& edges = records_->edges;
  const auto [foreignKeys, constraints, columns] =
      Members(attrs, {"foreign_keys", "constraints", "columns"});
  if (const Value::List* keys = AsList(foreignKeys)) {
    for (const Value& key : *keys) {
      if (!key.is_map()) continue;
      const auto [table, cols, refCols] =
          Members(key.as_map(), {"references_table", "columns", "references_columns"});
      if (AsText(table).empty()) continue;
      createForeignKeyEdge(edges, sourceID, resource.Provider, AsText(table), cols, refCols);
    }
  }
  // Tables recorded by apply keep their foreign keys among "constraints"
  // (an object keyed by constraint name, or a list).
  if (constraints) {
    auto fromConstraint = [&](const Value& c) {
      if (!c.is_map()) return;
      const auto [type, referenced, ref, cols, refCols] = Members(
          c.as_map(), {"type", "referenced_table", "ref_table", "columns", "references_columns"});
      if (AsText(type) != "FOREIGN KEY") return;
      std::string_view table = AsText(referenced);
      if (table.empty()) table = AsText(ref);
      if (!table.empty()) {
        createForeignKeyEdge(edges, sourceID, resource.Provider, table, cols, refCols);
      }
    };
    if (constraints->is_map()) {
      for (const auto& [name, c] : constraints->as_map()) fromConstraint(c);
    } else if (constraints->is_list()) {
      for (const Value& c : constraints->as_list()) fromConstraint(c);
    }
  }
  // analyzeColumnReferences: "table.column" references of the columns.
  if (const Value::List* list = AsList(columns)) {
    for (const Value& column : *list) {
      if (!column.is_map()) continue;
      const Value* ref = column.Find("references");
      if (!ref || !ref->is_string()) continue;
      auto parts = base::Split(ref->as_string(), ".");
      if (parts.size() < 2) continue;
      auto& e = MakeEdge(edges, sourceID, Concat({resource.Provider, ".table.", parts[1]}),
                         "column_reference", "references", "upstream", 0.8);
      e.Metadata.emplace_hint(e.Metadata.end(), "column", TextMember(column, "name"));
      e.Metadata.emplace_hint(e.Metadata.end(), "reference", ref->as_string());
    }
  }
}

std::string LineageAnalyzer::resolveViewTarget(const std::string& provider,
                                               const std::string& target) {
  // The target may name the table alone or with its schema ("sales.orders").
  std::string_view last = target;
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  const auto& nodes = records_->nodes.records();
  auto& byName = records_->nodesByName;
  if (byName.empty() && !nodes.empty()) {
    byName.reserve(nodes.size());
    for (std::uint32_t i = 0; i < nodes.size(); ++i) byName.emplace_back(nodes[i].Name, i);
    std::sort(byName.begin(), byName.end());
  }
  std::set<std::uint32_t> found;
  for (std::string_view name : {std::string_view(target), last}) {
    auto from = std::lower_bound(byName.begin(), byName.end(),
                                 std::pair<std::string_view, std::uint32_t>(name, 0));
    for (auto it = from; it != byName.end() && it->first == name; ++it) {
      if (nodes[it->second].Provider == provider) found.insert(it->second);
    }
  }
  return found.size() == 1 ? nodes[*found.begin()].ID : target;
}

void LineageAnalyzer::analyzeDatabaseViewRelationships(const state::ResourceState& resource,
                                                       const std::string& sourceID) {
  const Value::Map& attrs = *FirstAttributes(resource);
  // Views recorded by apply keep their query under "definition".
  const Value* query = Attr(attrs, "query");
  if (!query || !query->is_string()) query = Attr(attrs, "definition");
  if (query && query->is_string()) {
    // parseQueryDependencies
    std::string lower = base::ToLowerASCII(query->as_string());
    for (std::string_view clause : {"from", "join", "inner join", "left join", "right join"}) {
      std::string table = extractTableFromClause(lower, clause);
      if (table.empty()) continue;
      createDependencyEdge(records_->edges, sourceID, resolveViewTarget(resource.Provider, table),
                           "query_dependency");
    }
  }
  if (const Value::List* deps = ListAttr(attrs, "depends_on")) {
    for (const Value& d : *deps) {
      if (!d.is_string()) continue;
      createDependencyEdge(records_->edges, sourceID,
                           resolveViewTarget(resource.Provider, d.as_string()), "dependency");
    }
  }
}

void LineageAnalyzer::analyzeDBTModelRelationships(const state::ResourceState& resource,
                                                   const std::string& sourceID) {
  const Value::Map& attrs = *FirstAttributes(resource);
  std::string sql = TextAttr(attrs, "sql");
  // parseDBTDependencies: a "dbt_ref" and then a "dbt_source" pass make the
  // same edge; the second replaces the first.
  for (const char* label : {"dbt_ref", "dbt_source"}) {
    if (Contains(sql, "ref(") || Contains(sql, "source(")) {
      createDependencyEdge(records_->edges, sourceID, "dbt_dependency", label);
    }
  }
  if (const Value::List* deps = ListAttr(attrs, "depends_on")) {
    for (const Value& d : *deps) {
      if (d.is_string()) {
        createDependencyEdge(records_->edges, sourceID, d.as_string(), "dbt_dependency");
      }
    }
  }
}

void LineageAnalyzer::analyzeAirbyteConnectionRelationships(const state::ResourceState& resource,
                                                            const std::string& sourceID) {
  const Value::Map& attrs = *FirstAttributes(resource);
  for (const char* key : {"source_id", "destination_id"}) {
    const Value* v = Attr(attrs, key);
    if (v && v->is_string()) createDataFlowEdge(records_->edges, sourceID, v->as_string());
  }
}

void LineageAnalyzer::analyzeTopicNamingPatterns(const state::ResourceState& resource,
                                                 const std::string& sourceID) {
  const std::string& name = resource.Name;
  auto at = name.find(".events");
  if (at == std::string::npos) return;
  std::string target = name.substr(0, at) + ".analytics" + name.substr(at + 7);
  createDependencyEdge(records_->edges, sourceID, std::move(target), "topic_flow");
}

void LineageAnalyzer::categorizeNodes() {
  // Build the index: vertex numbers in byte order of the ids.
  graph_ = std::make_unique<Graph>();
  Graph& g = *graph_;
  const auto& nodes = records_->nodes.records();
  const auto& edges = records_->edges.records();
  // Each distinct id once: node i is number i; the edge ends that name no
  // node are numbered after them, as first seen, through an open-addressing
  // table of their numbers.
  std::vector<std::string_view> seen;  // by number
  seen.reserve(nodes.size());
  for (const auto& node : nodes) seen.push_back(node.ID);
  const auto& ends = records_->edges.ends();
  std::size_t others = 0;
  for (const auto& pair : ends) others += (pair[0] == kNoVertex) + (pair[1] == kNoVertex);
  std::size_t capacity = 16;
  while (capacity < 2 * others) capacity *= 2;
  constexpr std::uint32_t kEmpty = static_cast<std::uint32_t>(-1);
  std::vector<std::uint32_t> table(others > 0 ? capacity : 0, kEmpty);
  auto numberOf = [&](std::string_view id) {
    const std::size_t mask = capacity - 1;
    for (std::size_t i = std::hash<std::string_view>()(id) & mask;; i = (i + 1) & mask) {
      if (table[i] == kEmpty) {
        table[i] = static_cast<std::uint32_t>(seen.size());
        seen.push_back(id);
        return table[i];
      }
      if (seen[table[i]] == id) return table[i];
    }
  };
  std::vector<std::uint32_t> endNumbers;
  endNumbers.reserve(2 * edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    endNumbers.push_back(ends[i][0] != kNoVertex ? ends[i][0] : numberOf(edges[i].Source));
    endNumbers.push_back(ends[i][1] != kNoVertex ? ends[i][1] : numberOf(edges[i].Target));
  }
  // Vertex numbers in byte order of the ids.
  const std::size_t n = seen.size();
  const std::vector<std::uint32_t> byId = OrderByText(
      n, [&](std::uint32_t i) { return seen[i]; }, [](std::uint32_t, std::uint32_t) { return false; });
  std::vector<Vertex> vertexOfNumber(n);
  g.ids.resize(n);
  for (Vertex v = 0; v < n; ++v) {
    vertexOfNumber[byId[v]] = v;
    g.ids[v] = seen[byId[v]];
  }
  for (auto& number : endNumbers) number = vertexOfNumber[number];
  g.nodes.assign(n, nullptr);
  for (std::size_t i = 0; i < nodes.size(); ++i) g.nodes[vertexOfNumber[i]] = &nodes[i];

  // Outgoing edges grouped by source, then each group sorted by target (one
  // edge per source and target: the pair makes the edge's id).
  g.outStart.assign(n + 1, 0);
  g.inDegree.assign(n, 0);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    g.outStart[endNumbers[2 * i] + 1]++;
    g.inDegree[endNumbers[2 * i + 1]]++;
  }
  for (std::size_t v = 0; v < n; ++v) g.outStart[v + 1] += g.outStart[v];
  std::vector<std::pair<Vertex, std::uint32_t>> arcs(edges.size());  // target, edge
  {
    std::vector<std::uint32_t> next(g.outStart.begin(), g.outStart.end() - 1);
    for (std::size_t i = 0; i < edges.size(); ++i) {
      arcs[next[endNumbers[2 * i]]++] = {endNumbers[2 * i + 1], static_cast<std::uint32_t>(i)};
    }
  }
  for (Vertex v = 0; v < n; ++v) {
    std::sort(arcs.begin() + g.Begin(v), arcs.begin() + g.End(v),
              [](const auto& x, const auto& y) { return x.first < y.first; });
  }
  g.outTarget.reserve(arcs.size());
  g.outEdge.reserve(arcs.size());
  for (const auto& [target, e] : arcs) {
    g.outTarget.push_back(target);
    g.outEdge.push_back(e);
  }

  g.category.assign(n, 0);
  for (Vertex v = 0; v < n; ++v) {
    auto* node = const_cast<state::LineageNode*>(g.nodes[v]);
    if (!node) continue;
    bool in = g.inDegree[v] > 0;
    bool out = g.End(v) > g.Begin(v);
    if (!in && out) {
      node->Category = "source";
      g.category[v] = 's';
      g.sources.push_back(v);
      stats_.SourceNodes++;
    } else if (in && out) {
      node->Category = "transform";
      g.category[v] = 't';
      stats_.TransformNodes++;
    } else if (in) {
      node->Category = "sink";
      g.category[v] = 'k';
      stats_.SinkNodes++;
    } else {
      node->Category = "orphaned";
      g.category[v] = 'o';
      stats_.OrphanedNodes.push_back(node->ID);
    }
  }
}

void LineageAnalyzer::detectCyclicDependencies() {
  const Graph& g = *graph_;
  // 0 not visited, 1 on the current path, 2 done.
  std::vector<char> color(g.size(), 0);
  std::vector<std::pair<Vertex, std::uint32_t>> stack;
  for (Vertex root = 0; root < g.size(); ++root) {
    if (!g.nodes[root] || color[root]) continue;
    color[root] = 1;
    stack.push_back({root, g.Begin(root)});
    while (!stack.empty()) {
      auto& [v, pos] = stack.back();
      if (pos == g.End(v)) {
        color[v] = 2;
        stack.pop_back();
        continue;
      }
      std::uint32_t e = pos++;
      Vertex w = g.outTarget[e];
      if (color[w] == 0) {
        color[w] = 1;
        stack.push_back({w, g.Begin(w)});
      } else if (color[w] == 1) {
        stats_.CyclicEdges.push_back(records_->edges.records()[g.outEdge[e]].ID);
      }
    }
  }
}

namespace {

// The longest simple paths of one graph. Where the part of the graph a
// vertex reaches has no cycle, its longest path is computed once, bottom up
// (dpLen/dpNext); the search over simple paths is left for the vertices that
// reach a cycle, and it uses those results wherever it steps out of them.
struct LongestPaths {
  std::vector<char> reachesCycle;
  std::vector<std::uint32_t> dpLen;  // ids on the longest path from v
  std::vector<Vertex> dpNext;        // the next vertex on it, kNoVertex at the end
};

template <typename G>
LongestPaths ComputeLongestPaths(const G& g) {
  const std::size_t n = g.size();
  LongestPaths lp;
  lp.reachesCycle.assign(n, 0);
  lp.dpLen.assign(n, 0);
  lp.dpNext.assign(n, kNoVertex);
  // Tarjan's strongly connected components, without recursion. Components
  // complete in reverse topological order, so a vertex's successors outside
  // its component are final when the component completes.
  constexpr std::uint32_t kUnset = static_cast<std::uint32_t>(-1);
  std::vector<std::uint32_t> index(n, kUnset), low(n, 0);
  std::vector<char> onStack(n, 0);
  std::vector<Vertex> members;
  std::vector<std::pair<Vertex, std::uint32_t>> calls;
  std::uint32_t counter = 0;
  for (Vertex root = 0; root < n; ++root) {
    if (index[root] != kUnset) continue;
    index[root] = low[root] = counter++;
    members.push_back(root);
    onStack[root] = 1;
    calls.push_back({root, g.Begin(root)});
    while (!calls.empty()) {
      auto& [v, pos] = calls.back();
      if (pos < g.End(v)) {
        Vertex w = g.outTarget[pos++];
        if (index[w] == kUnset) {
          index[w] = low[w] = counter++;
          members.push_back(w);
          onStack[w] = 1;
          calls.push_back({w, g.Begin(w)});
        } else if (onStack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      Vertex done = v;
      calls.pop_back();
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
      if (low[done] != index[done]) continue;
      // `done` roots a component: the members above it on the stack.
      auto first = std::find(members.rbegin(), members.rend(), done).base() - 1;
      bool cyclic = members.end() - first > 1;
      if (!cyclic) {
        for (auto e = g.Begin(done); e < g.End(done); ++e) cyclic |= g.outTarget[e] == done;
      }
      for (auto it = first; it != members.end(); ++it) onStack[*it] = 0;
      if (cyclic) {
        for (auto it = first; it != members.end(); ++it) lp.reachesCycle[*it] = 1;
      } else {
        bool reaches = false;
        std::uint32_t best = 1;
        Vertex next = kNoVertex;
        for (auto e = g.Begin(done); e < g.End(done); ++e) {
          Vertex w = g.outTarget[e];
          reaches |= lp.reachesCycle[w] != 0;
          if (lp.dpLen[w] + 1 > best) {
            best = lp.dpLen[w] + 1;
            next = w;
          }
        }
        lp.reachesCycle[done] = reaches;
        if (!reaches) {
          lp.dpLen[done] = best;
          lp.dpNext[done] = next;
        }
      }
      members.erase(first, members.end());
    }
  }
  return lp;
}

}  // namespace

void LineageAnalyzer::findCriticalPaths() {
  const Graph& g = *graph_;
  LongestPaths lp = ComputeLongestPaths(g);

  // A path as cells: each names a vertex and continues at another cell or,
  // once it steps into the acyclic part, along dpNext from a vertex.
  struct Cell {
    Vertex vertex;
    std::int64_t next;  // >= 0 a cell; -1 the end; -2 - v: continue at v along dpNext
  };
  std::vector<Cell> cells;
  std::vector<char> onPath(g.size(), 0);
  struct Frame {
    Vertex v;
    std::uint32_t pos;
    std::uint32_t bestLen;
    std::int64_t bestNext;
  };
  std::vector<Frame> frames;

  for (Vertex source : g.sources) {
    std::int64_t head;  // in the encoding of Cell::next
    std::uint32_t length;
    if (!lp.reachesCycle[source]) {
      head = -2 - static_cast<std::int64_t>(source);
      length = lp.dpLen[source];
    } else {
      // The search over simple paths, bounded.
      cells.clear();
      std::int64_t budget = kPathSearchBudget - 1;
      bool bounded = false;
      onPath[source] = 1;
      frames.push_back({source, g.Begin(source), 1, -1});
      head = -1;
      length = 0;
      while (!frames.empty()) {
        Frame& f = frames.back();
        if (!bounded && f.pos < g.End(f.v)) {
          Vertex w = g.outTarget[f.pos++];
          if (onPath[w]) continue;  // an empty path: never longer
          if (!lp.reachesCycle[w]) {
            if (lp.dpLen[w] + 1 > f.bestLen) {
              f.bestLen = lp.dpLen[w] + 1;
              f.bestNext = -2 - static_cast<std::int64_t>(w);
            }
            continue;
          }
          if (budget == 0) {
            bounded = true;
            continue;
          }
          --budget;
          onPath[w] = 1;
          frames.push_back({w, g.Begin(w), 1, -1});
          continue;
        }
        cells.push_back({f.v, f.bestNext});
        std::int64_t cell = static_cast<std::int64_t>(cells.size()) - 1;
        std::uint32_t len = f.bestLen;
        onPath[f.v] = 0;
        frames.pop_back();
        if (frames.empty()) {
          head = cell;
          length = len;
        } else if (len + 1 > frames.back().bestLen) {
          frames.back().bestLen = len + 1;
          frames.back().bestNext = cell;
        }
      }
      if (bounded && logger_) {
        logger_->Warn("Critical path search bounded; the path found may not be the longest",
                      {{"source", std::string(g.ids[source])},
                       {"expansions", kPathSearchBudget},
                       {"path_length", static_cast<std::int64_t>(length)}});
      }
    }
    if (length <= 3) continue;
    Strings path;
    path.reserve(length);
    std::int64_t at = head;
    while (at != -1) {
      if (at >= 0) {
        const Cell& c = cells[static_cast<std::size_t>(at)];
        path.emplace_back(g.ids[c.vertex]);
        at = c.next;
      } else {
        for (Vertex v = static_cast<Vertex>(-2 - at); v != kNoVertex; v = lp.dpNext[v]) {
          path.emplace_back(g.ids[v]);
        }
        at = -1;
      }
    }
    criticalPaths_.push_back(std::move(path));
  }
}

void LineageAnalyzer::calculateStatistics() {
  std::size_t longest = 0;
  for (const auto& path : criticalPaths_) longest = std::max(longest, path.size());
  stats_.MaxPathLength = static_cast<std::int64_t>(longest);
}

std::int64_t LineageAnalyzer::calculateMaxDepth() {
  const Graph& g = *graph_;
  // calculateDepthFromNode: one breadth-first search per source node; a
  // vertex is marked when queued, which pops each at its least depth, as
  // marking when taken does.
  std::vector<std::uint32_t> seen(g.size(), 0);
  std::vector<std::pair<Vertex, std::int64_t>> queue;
  std::int64_t maxDepth = 0;
  std::uint32_t stamp = 0;
  for (Vertex source : g.sources) {
    ++stamp;
    queue.clear();
    queue.push_back({source, 0});
    seen[source] = stamp;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      auto [v, depth] = queue[head];
      maxDepth = std::max(maxDepth, depth);
      for (auto e = g.Begin(v); e < g.End(v); ++e) {
        Vertex w = g.outTarget[e];
        if (seen[w] == stamp) continue;
        seen[w] = stamp;
        queue.push_back({w, depth + 1});
      }
    }
  }
  return maxDepth;
}

void LineageAnalyzer::generatePositions() {
  const Graph& g = *graph_;
  std::int64_t x = 0, y = 0;
  for (char category : {'s', 't', 'k', 'o'}) {
    for (Vertex v = 0; v < g.size(); ++v) {
      if (g.category[v] != category) continue;
      const_cast<state::LineageNode*>(g.nodes[v])->Position = state::NodePosition{x, y};
      y += 150;
      if (y > 600) {
        x += 150;
        y = 0;
      }
    }
  }
}

namespace {

// Rearranges `v` so that its i-th element is the one that was at order[i].
// In place, following each cycle of the permutation: a new vector would
// cost as much again in fresh memory.
template <typename T>
void Permute(std::vector<T>& v, std::vector<std::uint32_t> order) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (order[i] == i) continue;
    // Follow the cycle that starts at i.
    T held = std::move(v[i]);
    std::size_t at = i;
    while (order[at] != i) {
      std::size_t from = order[at];
      v[at] = std::move(v[from]);
      order[at] = static_cast<std::uint32_t>(at);
      at = from;
    }
    v[at] = std::move(held);
    order[at] = static_cast<std::uint32_t>(at);
  }
}

}  // namespace

LineageAnalysisResult LineageAnalyzer::TakeResult(std::int64_t depth) {
  auto& nodes = records_->nodes.records();
  auto& edges = records_->edges.records();
  LineageAnalysisResult r;
  r.CrossProvider = std::any_of(nodes.begin(), nodes.end(), [&](const state::LineageNode& node) {
    return node.Provider != nodes.front().Provider;
  });
  r.Depth = depth;
  r.TotalNodes = static_cast<std::int64_t>(nodes.size());
  r.TotalEdges = static_cast<std::int64_t>(edges.size());
  // nodesToSlice: by name, then id.
  const auto byName = OrderByText(
      nodes.size(), [&](std::uint32_t i) { return std::string_view(nodes[i].Name); },
      [&](std::uint32_t a, std::uint32_t b) { return nodes[a].ID < nodes[b].ID; });
  Permute(nodes, byName);
  r.Nodes = std::move(nodes);
  // edgesToSlice: by source, then target, which is the index's order.
  Permute(edges, graph_->outEdge);
  r.Edges = std::move(edges);
  r.CriticalPaths = std::move(criticalPaths_);
  r.AnalysisStats = std::move(stats_);
  graph_.reset();
  records_ = std::make_unique<Records>();
  return r;
}

state::LineageGraph ToStoredGraph(LineageAnalysisResult result) {
  state::LineageGraph graph;
  graph.Nodes = std::move(result.Nodes);
  graph.Edges = std::move(result.Edges);
  graph.CrossProvider = result.CrossProvider;
  graph.Depth = result.Depth;
  graph.TotalNodes = result.TotalNodes;
  graph.TotalEdges = result.TotalEdges;
  graph.GeneratedAt = result.GeneratedAt;
  graph.CriticalPaths = std::move(result.CriticalPaths);
  return graph;
}

}  // namespace quodra::cli::commands
