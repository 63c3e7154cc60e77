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

std::string TextMember(const Value& object, std::string_view key) {
  const Value* v = object.Find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// The text of `key` in `object` without a copy; empty when absent.
std::string_view TextView(const Value& object, std::string_view key) {
  const Value* v = object.Find(key);
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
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

Value::Map extractNodeMetadata(const state::ResourceState& resource, TimeTexts& times) {
  Value::Map meta;
  const Value::Map* attrs = FirstAttributes(resource);
  if (!attrs) return meta;
  const auto& instance = resource.Instances.front();
  // Keys in their sorted order, each placed at the end.
  meta.emplace_hint(meta.end(), "created_at", times(instance.CreatedAt));
  if (const Value* v = Attr(*attrs, "description")) meta.emplace_hint(meta.end(), "description", *v);
  meta.emplace_hint(meta.end(), "status", instance.Status);
  if (const Value* v = Attr(*attrs, "tags")) meta.emplace_hint(meta.end(), "tags", *v);
  meta.emplace_hint(meta.end(), "updated_at", times(instance.UpdatedAt));
  return meta;
}

state::LineageNode createNodeFromResource(const state::ResourceState& resource,
                                          TimeTexts& times) {
  state::LineageNode node;
  node.ID = generateNodeID(resource);
  node.Type = determineNodeType(resource.Type);
  node.Name = resource.Name;
  node.Provider = resource.Provider;
  node.ResourceType = resource.Type;
  node.Category = "unknown";
  node.Metadata = extractNodeMetadata(resource, times);
  return node;
}

state::LineageEdge MakeEdge(std::string_view source, std::string target, std::string_view type,
                            std::string_view label, std::string_view direction, double weight) {
  state::LineageEdge e;
  e.ID = Concat({source, "->", target});
  e.Source = source;
  e.Target = std::move(target);
  e.Type = type;
  e.Label = label;
  e.Direction = direction;
  e.Weight = weight;
  return e;
}

state::LineageEdge createDependencyEdge(const std::string& source, std::string target,
                                        std::string_view type) {
  return MakeEdge(source, std::move(target), type, "depends on", "upstream", 1.0);
}

state::LineageEdge createDataFlowEdge(const std::string& source, std::string target) {
  return MakeEdge(source, std::move(target), "data_flow", "flows to", "downstream", 1.5);
}

state::LineageEdge createForeignKeyEdge(const std::string& source, std::string_view provider,
                                        std::string_view table, const Value& key) {
  auto e = MakeEdge(source, Concat({provider, ".table.", table}), "foreign_key", "references",
                    "upstream", 1.0);
  e.Metadata.emplace_hint(e.Metadata.end(), "columns", TextMember(key, "columns"));
  e.Metadata.emplace_hint(e.Metadata.end(), "references_columns",
                          TextMember(key, "references_columns"));
  return e;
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

// Records kept in a vector, in the order first added, and found by their
// ID through an open-addressing table of positions (no copy of the ids, no
// allocation per record): a record added under an id already present
// replaces the earlier one in its place.
template <typename Record>
class RecordTable {
 public:
  void reserve(std::size_t n) {
    records_.reserve(n);
    hashes_.reserve(n);
    if (slots_.size() < 2 * n) Rehash(2 * n);
  }
  void Put(Record r) {
    if (slots_.size() < 2 * (records_.size() + 1)) Rehash(2 * (records_.size() + 1));
    const std::size_t hash = std::hash<std::string_view>()(r.ID);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      std::uint32_t at = slots_[i];
      if (at == kEmpty) {
        slots_[i] = static_cast<std::uint32_t>(records_.size());
        records_.push_back(std::move(r));
        hashes_.push_back(hash);
        return;
      }
      if (hashes_[at] == hash && records_[at].ID == r.ID) {
        records_[at] = std::move(r);
        return;
      }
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

}  // namespace

struct LineageAnalyzer::Records {
  TimeTexts times;
  RecordTable<state::LineageNode> nodes;
  RecordTable<state::LineageEdge> edges;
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
  records_->nodes.reserve(state.Resources.size());
  for (const auto& resource : state.Resources) {
    if (!shouldIncludeResource(resource)) continue;
    records_->nodes.Put(createNodeFromResource(resource, records_->times));
    stats_.ProviderCounts[resource.Provider]++;
    stats_.ResourceCounts[resource.Type]++;
  }
}

void LineageAnalyzer::AddEdges(const state::State& state) {
  records_->edges.reserve(2 * state.Resources.size());
  for (const auto& resource : state.Resources) analyzeResourceRelationships(resource);
}

void LineageAnalyzer::addEdge(state::LineageEdge edge) { records_->edges.Put(std::move(edge)); }

void LineageAnalyzer::analyzeResourceRelationships(const state::ResourceState& resource) {
  if (resource.Instances.empty()) return;
  const std::string& type = resource.Type;
  std::string sourceID = generateNodeID(resource);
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
  if (const Value::List* keys = ListAttr(attrs, "foreign_keys")) {
    for (const Value& key : *keys) {
      if (!key.is_map()) continue;
      std::string_view table = TextView(key, "references_table");
      if (!table.empty()) addEdge(createForeignKeyEdge(sourceID, resource.Provider, table, key));
    }
  }
  // Tables recorded by apply keep their foreign keys among "constraints"
  // (an object keyed by constraint name, or a list).
  if (const Value* constraints = Attr(attrs, "constraints")) {
    auto fromConstraint = [&](const Value& c) {
      if (!c.is_map() || TextView(c, "type") != "FOREIGN KEY") return;
      std::string_view table = TextView(c, "referenced_table");
      if (table.empty()) table = TextView(c, "ref_table");
      if (!table.empty()) addEdge(createForeignKeyEdge(sourceID, resource.Provider, table, c));
    };
    if (constraints->is_map()) {
      for (const auto& [name, c] : constraints->as_map()) fromConstraint(c);
    } else if (constraints->is_list()) {
      for (const Value& c : constraints->as_list()) fromConstraint(c);
    }
  }
  // analyzeColumnReferences: "table.column" references of the columns.
  if (const Value::List* columns = ListAttr(attrs, "columns")) {
    for (const Value& column : *columns) {
      if (!column.is_map()) continue;
      const Value* ref = column.Find("references");
      if (!ref || !ref->is_string()) continue;
      auto parts = base::Split(ref->as_string(), ".");
      if (parts.size() < 2) continue;
      auto e = MakeEdge(sourceID, Concat({resource.Provider, ".table.", parts[1]}),
                        "column_reference", "references", "upstream", 0.8);
      e.Metadata.emplace_hint(e.Metadata.end(), "column", TextMember(column, "name"));
      e.Metadata.emplace_hint(e.Metadata.end(), "reference", ref->as_string());
      addEdge(std::move(e));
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
      addEdge(createDependencyEdge(sourceID, resolveViewTarget(resource.Provider, table),
                                   "query_dependency"));
    }
  }
  if (const Value::List* deps = ListAttr(attrs, "depends_on")) {
    for (const Value& d : *deps) {
      if (!d.is_string()) continue;
      addEdge(createDependencyEdge(sourceID, resolveViewTarget(resource.Provider, d.as_string()),
                                   "dependency"));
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
      addEdge(createDependencyEdge(sourceID, "dbt_dependency", label));
    }
  }
  if (const Value::List* deps = ListAttr(attrs, "depends_on")) {
    for (const Value& d : *deps) {
      if (d.is_string()) addEdge(createDependencyEdge(sourceID, d.as_string(), "dbt_dependency"));
    }
  }
}

void LineageAnalyzer::analyzeAirbyteConnectionRelationships(const state::ResourceState& resource,
                                                            const std::string& sourceID) {
  const Value::Map& attrs = *FirstAttributes(resource);
  for (const char* key : {"source_id", "destination_id"}) {
    const Value* v = Attr(attrs, key);
    if (v && v->is_string()) addEdge(createDataFlowEdge(sourceID, v->as_string()));
  }
}

void LineageAnalyzer::analyzeTopicNamingPatterns(const state::ResourceState& resource,
                                                 const std::string& sourceID) {
  const std::string& name = resource.Name;
  auto at = name.find(".events");
  if (at == std::string::npos) return;
  std::string target = name.substr(0, at) + ".analytics" + name.substr(at + 7);
  addEdge(createDependencyEdge(sourceID, std::move(target), "topic_flow"));
}

void LineageAnalyzer::categorizeNodes() {
  // Build the index: vertex numbers in byte order of the ids.
  graph_ = std::make_unique<Graph>();
  Graph& g = *graph_;
  const auto& nodes = records_->nodes.records();
  const auto& edges = records_->edges.records();
  // Each distinct id once, numbered as first seen, in an open-addressing
  // table of those numbers; each end of an edge is looked up once.
  std::size_t capacity = 16;
  while (capacity < 2 * (nodes.size() + 2 * edges.size())) capacity *= 2;
  constexpr std::uint32_t kEmpty = static_cast<std::uint32_t>(-1);
  std::vector<std::uint32_t> table(capacity, kEmpty);
  std::vector<std::string_view> seen;  // by number of first sight
  seen.reserve(nodes.size() + edges.size());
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
  std::vector<std::uint32_t> nodeNumbers, endNumbers;
  nodeNumbers.reserve(nodes.size());
  endNumbers.reserve(2 * edges.size());
  for (const auto& node : nodes) nodeNumbers.push_back(numberOf(node.ID));
  for (const auto& e : edges) {
    endNumbers.push_back(numberOf(e.Source));
    endNumbers.push_back(numberOf(e.Target));
  }
  // Vertex numbers in byte order of the ids.
  const std::size_t n = seen.size();
  std::vector<std::uint32_t> byId(n);
  for (std::uint32_t i = 0; i < n; ++i) byId[i] = i;
  std::sort(byId.begin(), byId.end(),
            [&](std::uint32_t a, std::uint32_t b) { return seen[a] < seen[b]; });
  std::vector<Vertex> vertexOfNumber(n);
  g.ids.resize(n);
  for (Vertex v = 0; v < n; ++v) {
    vertexOfNumber[byId[v]] = v;
    g.ids[v] = seen[byId[v]];
  }
  for (auto& number : nodeNumbers) number = vertexOfNumber[number];
  for (auto& number : endNumbers) number = vertexOfNumber[number];
  g.nodes.assign(n, nullptr);
  for (std::size_t i = 0; i < nodes.size(); ++i) g.nodes[nodeNumbers[i]] = &nodes[i];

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
  std::set<std::string_view> providers;
  for (const auto& node : nodes) providers.insert(node.Provider);
  r.CrossProvider = providers.size() > 1;
  r.Depth = depth;
  r.TotalNodes = static_cast<std::int64_t>(nodes.size());
  r.TotalEdges = static_cast<std::int64_t>(edges.size());
  // nodesToSlice: by name, then id.
  std::vector<std::uint32_t> order(nodes.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return nodes[a].Name != nodes[b].Name ? nodes[a].Name < nodes[b].Name : nodes[a].ID < nodes[b].ID;
  });
  Permute(nodes, std::move(order));
  // edgesToSlice: by source, then target, which is the index's order.
  Permute(edges, graph_->outEdge);
  r.Nodes = std::move(nodes);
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
