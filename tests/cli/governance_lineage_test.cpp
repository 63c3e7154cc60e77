// The lineage and discovery governance reports over recorded facts: which
// node a name means, upstream and downstream by edge direction, the trace
// tree, the impact grouped by node type, the graph and export files, and
// the discovery sections with their filters and summary.
#include "cli/governance/governance_discovery.h"
#include "cli/governance/governance_lineage.h"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "support/temp_dir.h"

namespace quodra::cli::governance {
namespace {

// Each report prints its title before any section, so a run that asks for nothing outputs the
// title alone.
constexpr char kTitle[] = "🌐 QUODRA DATA LINEAGE\n═════════════════════\n";
constexpr char kDiscoveryTitle[] = "🔍 QUODRA DISCOVERY ENGINE\n═════════════════════════\n";

// Only ID, Name, Type and Provider are set; the other node fields keep their defaults.
state::LineageNode Node(std::string id, std::string name, std::string type, std::string provider) {
  state::LineageNode n;
  n.ID = std::move(id);
  n.Name = std::move(name);
  n.Type = std::move(type);
  n.Provider = std::move(provider);
  return n;
}

// The id is "source->target", which the graph file test reads back for the third edge.
state::LineageEdge Edge(std::string source, std::string target, std::string type, std::string label,
                        std::string direction) {
  state::LineageEdge e;
  e.ID = source + "->" + target;
  e.Source = std::move(source);
  e.Target = std::move(target);
  e.Type = std::move(type);
  e.Label = std::move(label);
  e.Direction = std::move(direction);
  return e;
}

// A view reading two tables; the customers table flowing into a topic and
// the topic into a bucket; two tables both named dup; an edge of no known
// direction, which relates nothing.
LineageSource Graph() {
  LineageSource s;
  // A stored origin prints no notice, while a computed one prints a "computed from the state" line
  // before the first section.
  s.origin = LineageOrigin::kStored;
  s.graph.Nodes = {Node("pg.table.customers", "customers", "table", "pg"),
                   Node("pg.table.orders", "orders", "table", "pg"),
                   Node("pg.view.customer_orders", "customer_orders", "view", "pg"),
                   Node("kafka.topic.customer_events", "customer_events", "topic", "kafka"),
                   Node("s3.bucket.lake", "lake", "bucket", "s3"),
                   Node("pg.table.dup", "dup", "table", "pg"),
                   Node("mysql.table.dup", "dup", "table", "mysql")};
  // Direction decides the relation. An "upstream" edge means the source reads the target, so the
  // target is upstream of the source. A "downstream" edge means the target is downstream of the
  // source. The "sideways" edge fits neither and is ignored by the index, though it is still
  // counted and written to files.
  s.graph.Edges = {
      Edge("pg.view.customer_orders", "pg.table.customers", "query_dependency", "depends on", "upstream"),
      Edge("pg.view.customer_orders", "pg.table.orders", "query_dependency", "depends on", "upstream"),
      Edge("pg.table.customers", "kafka.topic.customer_events", "data_flow", "flows to", "downstream"),
      Edge("kafka.topic.customer_events", "s3.bucket.lake", "storage", "", "downstream"),
      Edge("pg.table.orders", "s3.bucket.lake", "mystery", "", "sideways")};
  return s;
}

// PIIType is set to the column name, and an empty encryption string means the column is not
// encrypted.
state::PIIClassification Finding(std::string table, std::string column, std::string provider, double confidence,
                                 std::string encryption = "") {
  state::PIIClassification c;
  c.TableName = std::move(table);
  // The column is copied here before it is moved into PIIType on the next line; swapping the two
  // lines would leave ColumnName empty.
  c.ColumnName = column;
  c.PIIType = std::move(column);
  c.Provider = std::move(provider);
  c.Confidence = confidence;
  c.IsEncrypted = !encryption.empty();
  c.EncryptionType = std::move(encryption);
  return c;
}

// customers.email (unencrypted), customers.phone (encrypted), t.ssn on sqlite.
enterprise::ComplianceFacts Facts() {
  state::PIIScanResult scan;
  scan.TablesWithPII = {"customers", "t"};
  for (auto c : {Finding("customers", "email", "pg", 0.9), Finding("customers", "phone", "pg", 0.87, "AES-256-GCM"),
                 Finding("t", "ssn", "sqlite", 0.95)}) {
    // Findings are keyed "table.column", the key shape of ColumnClassifications.
    scan.ColumnClassifications[c.TableName + "." + c.ColumnName] = c;
  }
  // No resource state is set here, which is why graph generation from these facts fails with "no
  // state is stored" until a test emplaces one.
  return enterprise::MakeComplianceFacts(scan, state::NewGovernanceState());
}

std::string Lineage(const enterprise::ComplianceFacts& facts, const LineageSource& source,
                    std::initializer_list<std::pair<const char*, std::string>> flags, base::Error* err = nullptr) {
  // Flags left out read as empty strings through operator[], which the run treats as not asked.
  // The format defaults to "json", and "graph" counts only by its presence.
  std::map<std::string, std::string> f(flags.begin(), flags.end());
  std::ostringstream out;
  // A fixed clock keeps the export file name and timestamp stable; its 120000000 ns fraction
  // appears as ".12" in the export.
  auto e = runGovernanceLineage(nullptr, out, facts, source, base::FromCivil(2026, 12, 15, 4, 5, 6, 120000000, 0),
                                f["trace"], f["upstream"], f["downstream"], f["impact"], f["export"],
                                f.count("format") ? f["format"] : "json", f.count("graph") != 0);
  // When the caller passes err, it checks the error itself; otherwise any error fails the test.
  if (err != nullptr) *err = e;
  else EXPECT_FALSE(e) << e.message();
  return out.str();
}

TEST(LineageIndex, DirectionsDecideUpstreamAndDownstream) {
  const auto source = Graph();
  const LineageIndex index(source.graph);
  // Each hop is flattened to "id|via|label". via is empty for a direct hop, and a missing edge
  // label falls back to the edge type, as "storage" shows.
  auto ids = [](const std::vector<LineageHop>& hops) {
    std::vector<std::string> out;
    for (const auto& h : hops) out.push_back(h.id + "|" + h.via + "|" + h.label);
    return out;
  };
  EXPECT_EQ(ids(index.Upstream("pg.view.customer_orders")),
            (std::vector<std::string>{"pg.table.customers||depends on", "pg.table.orders||depends on"}));
  // Hops come breadth-first: direct ones first, then indirect ones with the node they were reached
  // through. The topic is direct; customers is reached via the topic.
  EXPECT_EQ(ids(index.Upstream("s3.bucket.lake")),
            (std::vector<std::string>{"kafka.topic.customer_events||storage",
                                      "pg.table.customers|kafka.topic.customer_events|flows to"}));
  EXPECT_EQ(ids(index.Downstream("pg.table.customers")),
            (std::vector<std::string>{"pg.view.customer_orders||depends on",
                                      "kafka.topic.customer_events||flows to",
                                      "s3.bucket.lake|kafka.topic.customer_events|storage"}));
  EXPECT_TRUE(index.Downstream("pg.table.orders").size() == 1);  // the sideways edge relates nothing

  // Resolve accepts an exact id or a name that matches exactly one node.
  EXPECT_EQ(*index.Resolve("customers"), "pg.table.customers");
  EXPECT_EQ(*index.Resolve("pg.table.dup"), "pg.table.dup");
  EXPECT_EQ(index.Resolve("nowhere").error().message(), "resource 'nowhere' is not in the lineage graph");
  // An ambiguous name fails, listing the matching ids in graph order and asking for an id.
  EXPECT_EQ(index.Resolve("dup").error().message(),
            "resource 'dup' names several lineage nodes (pg.table.dup, mysql.table.dup): name one by its id");
}

TEST(GovernanceLineage, SectionsReportTheGraph) {
  const auto facts = Facts();
  const auto source = Graph();
  // Trace lists the upstream nodes farthest first, then the node itself, then its downstream
  // nodes. Under each node are the edges, drawn from their source, whose other end is in that set.
  // For the view, this leaves out the edge to orders. The last entry uses └── and indents its
  // children with spaces.
  EXPECT_EQ(Lineage(facts, source, {{"trace", "customers"}}),
            std::string(kTitle) +
                "🔍 TRACING LINEAGE: customers\n\n📊 LINEAGE GRAPH\nSource Systems:\n"
                "├── pg.table.customers\n│   └── flows to: kafka.topic.customer_events\n"
                "├── pg.view.customer_orders\n│   └── depends on: pg.table.customers\n"
                "├── kafka.topic.customer_events\n│   └── storage: s3.bucket.lake\n"
                "└── s3.bucket.lake\n"
                "\n🏷️ CLASSIFICATION FLOW\n• customers is classified as: PII\n"
                "• customers.email: email, ❌ not encrypted\n"
                "• customers.phone: phone, 🔐 encrypted (AES-256-GCM)\n");
  // Upstream nodes print in reverse of Upstream's order (orders before customers), and a name with
  // no scan findings says so.
  EXPECT_EQ(Lineage(facts, source, {{"trace", "customer_orders"}}),
            std::string(kTitle) +
                "🔍 TRACING LINEAGE: customer_orders\n\n📊 LINEAGE GRAPH\nSource Systems:\n"
                "├── pg.table.orders\n├── pg.table.customers\n"
                "└── pg.view.customer_orders\n    ├── depends on: pg.table.customers\n"
                "    └── depends on: pg.table.orders\n"
                "\n🏷️ CLASSIFICATION FLOW\n• customer_orders has no PII findings in the stored scan\n");

  // Sections keep their order whatever was asked; names or ids both serve.
  EXPECT_EQ(Lineage(facts, source, {{"impact", "customers"}, {"downstream", "pg.table.customers"},
                                    {"upstream", "lake"}}),
            std::string(kTitle) +
                "⬆️ UPSTREAM DEPENDENCIES: lake\nDirect dependencies:\n• kafka.topic.customer_events → storage\n"
                "\nIndirect dependencies:\n• pg.table.customers → via kafka.topic.customer_events\n"
                "⬇️ DOWNSTREAM DEPENDENCIES: pg.table.customers\nDirect consumers:\n"
                "• pg.view.customer_orders → depends on\n• kafka.topic.customer_events → flows to\n"
                "\nIndirect consumers:\n• s3.bucket.lake → via kafka.topic.customer_events\n"
                "💥 IMPACT ANALYSIS: customers\nDownstream nodes a change would affect: 3\n"
                "• bucket: 1 (s3.bucket.lake)\n• topic: 1 (kafka.topic.customer_events)\n"
                "• view: 1 (pg.view.customer_orders)\n");
  // orders has nothing upstream and the view has nothing downstream, so each section states that
  // rather than printing empty lists.
  EXPECT_EQ(Lineage(facts, source, {{"upstream", "orders"}, {"impact", "customer_orders"}}),
            std::string(kTitle) +
                "⬆️ UPSTREAM DEPENDENCIES: orders\nDirect dependencies:\nNone in the lineage graph\n"
                "\nIndirect dependencies:\nNone in the lineage graph\n"
                "💥 IMPACT ANALYSIS: customer_orders\n"
                "No downstream nodes: nothing in the lineage graph reads from it\n");

  base::Error err;
  // A name that fails to resolve stops the run after its heading: the impact section asked for is
  // not printed, and err carries the resolve message.
  EXPECT_EQ(Lineage(facts, source, {{"upstream", "ghost"}, {"impact", "customers"}}, &err),
            std::string(kTitle) + "⬆️ UPSTREAM DEPENDENCIES: ghost\n");
  EXPECT_EQ(err.message(), "resource 'ghost' is not in the lineage graph");
}

TEST(GovernanceLineage, WhereTheGraphComesFrom) {
  auto facts = Facts();
  LineageSource none;
  base::Error err;
  // With an empty source and no flags, only the title is printed and no error is raised.
  EXPECT_EQ(Lineage(facts, none, {}), kTitle);
  EXPECT_EQ(Lineage(facts, none, {{"graph", ""}}, &err),
            std::string(kTitle) + "No lineage graph stored: run 'quodra scan lineage'\n");
  EXPECT_EQ(err.message(), "no lineage graph: no state is stored");

  // No graph stored: one is computed from the state and used, not stored.
  facts.state.emplace();
  // Two postgres_table resources with empty attribute maps are enough to compute a graph of two
  // nodes.
  for (const char* name : {"customers", "orders"}) {
    state::ResourceState r;
    r.Type = "postgres_table";
    r.Name = name;
    r.Provider = "pg";
    r.Instances.emplace_back();
    r.Instances.back().Attributes = state::ValueMap{};
    facts.state->Resources.push_back(r);
  }
  const auto computed = LoadLineageSource(facts, nullptr);
  EXPECT_EQ(computed.origin, LineageOrigin::kComputed);
  EXPECT_EQ(computed.graph.Nodes.size(), 2u);
  // Computing a graph leaves the state's enrichment unset, so nothing is stored as a side effect.
  EXPECT_EQ(facts.state->GetEnrichment(), nullptr);
  EXPECT_NE(Lineage(facts, computed, {{"upstream", "orders"}})
                .find("\nNo lineage graph stored: computed from the state's resources for this report (not "
                      "stored); run 'quodra scan lineage' to store it\n⬆️ UPSTREAM"),
            std::string::npos);

  // Once an enrichment holds a lineage graph, LoadLineageSource prefers it over computing: the
  // origin is stored and all 7 fixture nodes are loaded.
  state::StateEnrichment stored;
  stored.LineageGraph = Graph().graph;
  facts.state->SetEnrichment(std::move(stored));
  const auto loaded = LoadLineageSource(facts, nullptr);
  EXPECT_EQ(loaded.origin, LineageOrigin::kStored);
  EXPECT_EQ(loaded.graph.Nodes.size(), 7u);
}

TEST(GovernanceLineage, GraphAndExportFilesHoldTheGraph) {
  testing::TempDir dir;
  // Output files are written relative to the working directory, so the test moves into a fresh
  // temporary one.
  testing::ChangeDir cd(dir.path());
  const auto facts = Facts();
  const auto source = Graph();

  // The default graph file is ./data-lineage-graph.<format>. The counts include the sideways edge:
  // 7 nodes, 5 edges.
  EXPECT_EQ(Lineage(facts, source, {{"graph", ""}}),
            std::string(kTitle) + "📈 GENERATING LINEAGE GRAPH\nFormat: json\nOutput: ./data-lineage-graph.json\n"
                                  "• 7 nodes, 5 edges\n✅ Graph generated: ./data-lineage-graph.json\n");
  auto json = nlohmann::json::parse(*base::ReadFile(dir / "data-lineage-graph.json"));
  EXPECT_EQ(json["nodes"].size(), 7u);
  // Edges keep their input order in the file.
  EXPECT_EQ(json["edges"][2]["id"], "pg.table.customers->kafka.topic.customer_events");

  Lineage(facts, source, {{"graph", ""}, {"format", "graphviz"}});
  auto dot = base::ReadFile(dir / "data-lineage-graph.graphviz");
  ASSERT_TRUE(dot.ok());
  // The first 30 characters are the 17-character "digraph lineage {", a newline, and the
  // 12-character "  rankdir=LR".
  EXPECT_EQ(dot->substr(0, 30), "digraph lineage {\n  rankdir=LR");
  // Nodes are labelled "name (type)", and an edge with an empty label is labelled with its type.
  EXPECT_NE(dot->find("  \"pg.table.customers\" [label=\"customers (table)\"];\n"), std::string::npos);
  EXPECT_NE(dot->find("  \"kafka.topic.customer_events\" -> \"s3.bucket.lake\" [label=\"storage\"];\n"),
            std::string::npos);
  // Only the five "->" edge arrows contain '>', so exactly five means one line per edge and no
  // stray arrows elsewhere.
  EXPECT_EQ(std::count(dot->begin(), dot->end(), '>'), 5);

  // No renderer: svg, and the empty format that means svg, are refused.
  for (const char* format : {"svg", "", "png"}) {
    base::Error err;
    // An empty format is reported as svg, so the heading and error name svg in that case.
    const std::string shown = *format ? format : "svg";
    EXPECT_EQ(Lineage(facts, source, {{"graph", ""}, {"format", format}}, &err),
              std::string(kTitle) + "📈 GENERATING LINEAGE GRAPH\nFormat: " + shown + "\n");
    // The 26 characters are "unsupported graph format: ", so only the prefix and format name are
    // pinned, leaving any further text free.
    EXPECT_EQ(err.message().substr(0, 26 + shown.size()), "unsupported graph format: " + shown);
    // A refused format writes no file.
    EXPECT_FALSE(std::filesystem::exists(dir / ("data-lineage-graph." + shown)));
  }

  // The export name is lineage-export- followed by the fixed clock's date and time as
  // YYYYMMDD-HHMMSS.
  EXPECT_EQ(Lineage(facts, source, {{"export", "json"}}),
            std::string(kTitle) + "📤 EXPORTING LINEAGE: json format\nOutput: lineage-export-20261215-040506.json\n"
                                  "✅ Lineage data exported to lineage-export-20261215-040506.json\n");
  auto text = base::ReadFile(dir / "lineage-export-20261215-040506.json");
  ASSERT_TRUE(text.ok());
  // Top-level keys come in sorted order (edges, nodes, timestamp), and edges use from, to and
  // type.
  EXPECT_TRUE(text->starts_with("{\n  \"edges\": [\n    {\n      \"from\": \"pg.view.customer_orders\",\n"
                                "      \"to\": \"pg.table.customers\",\n      \"type\": \"query_dependency\"\n    },"))
      << *text;
  // The timestamp keeps the fraction with trailing zeros dropped: 120000000 ns becomes ".12".
  EXPECT_TRUE(text->ends_with("],\n  \"timestamp\": \"2026-12-15T04:05:06.12Z\"\n}")) << *text;
  // ordered_json keeps the key order of the file, so dump shows the writer's order for the first
  // node.
  auto doc = nlohmann::ordered_json::parse(*text);
  EXPECT_EQ(doc["nodes"][0].dump(), R"({"classification":"PII","id":"pg.table.customers","type":"table"})");
  // Nodes without scan findings still carry classification, as an empty string.
  EXPECT_EQ(doc["nodes"][1]["classification"], "");
  EXPECT_EQ(doc["edges"].size(), 5u);
  struct stat st {};
  ASSERT_EQ(stat((dir / "lineage-export-20261215-040506.json").c_str(), &st), 0);
  // The export is written with mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644);

  // Export formats match case-sensitively, so "JSON" is refused like "yaml", after its heading.
  for (const char* format : {"JSON", "yaml"}) {
    base::Error err;
    EXPECT_EQ(Lineage(facts, source, {{"export", format}}, &err),
              std::string(kTitle) + "📤 EXPORTING LINEAGE: " + format + " format\n");
    EXPECT_EQ(err.message(), std::string("unsupported export format: ") + format);
  }
  // Exactly three files remain, the json graph, the graphviz graph and the json export, so no
  // refused format left a file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

// Tables of two providers (one with a schema recorded), and the stored
// findings and graph of the lineage fixture.
std::string Discover(const enterprise::ComplianceFacts& facts, const LineageSource& lineage, const Discovery& found,
                     const std::string& scan, std::vector<std::string> sections, double confidence = 0.7) {
  // Sections are looked up by name, so the order of the vector has no effect on the order of the
  // output.
  auto has = [&](const char* s) { return std::find(sections.begin(), sections.end(), s) != sections.end(); };
  std::ostringstream out;
  // 0.7 is the default threshold, as the empty-source heading shows.
  EXPECT_FALSE(runGovernanceDiscovery(nullptr, out, facts, lineage, found, scan, has("orms"), has("schemas"),
                                      has("pii"), has("lineage"), has("classify"), {}, confidence));
  return out.str();
}

TEST(GovernanceDiscovery, SectionsCountWhatIsRecorded) {
  auto facts = Facts();
  facts.state.emplace();
  // Each call appends one resource with a single instance holding the given attributes.
  auto table = [&](std::string type, std::string name, std::string provider, state::ValueMap attrs) {
    state::ResourceState r;
    r.Type = std::move(type);
    r.Name = std::move(name);
    r.Provider = std::move(provider);
    r.Instances.emplace_back();
    r.Instances.back().Attributes = std::move(attrs);
    facts.state->Resources.push_back(r);
  };
  using base::Value;
  // customers records a schema and a list of two columns.
  table("postgres_table", "customers", "pg",
        {{"schema", "public"},
         {"columns", Value::List{Value::Map{{"name", "email"}}, Value::Map{{"name", "phone"}}}}});
  // orders records its columns as a map with one entry, and no schema.
  table("postgres_table", "orders", "pg", {{"columns", Value::Map{{"id", Value::Map{{"data_type", "INTEGER"}}}}}});
  table("sqlite_table", "t", "sqlite", {});
  // The view is not a table type, so pg counts 2 tables: 2 plus 1 columns, one schema, one table
  // without a schema.
  table("postgres_view", "customer_orders", "pg", {});
  Discovery found;
  orm::Schema django;
  django.ORMType = "django";
  // Two default models are created and then named.
  django.Models.emplace(2);
  (*django.Models)[0].Name = "User";
  (*django.Models)[1].Name = "Order";
  found.schemas.push_back(django);

  // An empty scan target prints only the title, whatever sections are asked.
  EXPECT_EQ(Discover(facts, Graph(), found, "", {"orms", "pii"}), kDiscoveryTitle);
  // A threshold of 0.87 shows as 0.9 in the heading, yet phone at 0.87 is listed, so the
  // comparison uses the unrounded value. Total entities is 2 models plus 3 tables, which is 5.
  // Lineage counts edges per type in type-name order, including mystery.
  EXPECT_EQ(Discover(facts, Graph(), found, "all", {"classify", "lineage", "pii", "schemas", "orms"}, 0.87),
            std::string(kDiscoveryTitle) +
                "🔍 SCANNING: all\n"
                "\n🏗️ ORM MODEL DISCOVERY\n• Django models: 2 found\n  - User, Order models\n"
                "\n🗄️ DATABASE SCHEMA DISCOVERY\npg:\n  • 2 tables, 3 columns\n  • 1 schemas: public\n"
                "  • schema not recorded for 1 tables\nsqlite:\n  • 1 tables, 0 columns\n  • schemas not recorded\n"
                "\n🔍 PII DETECTION (confidence >= 0.9)\n"
                "  • customers.email (90% confidence) - email\n  • customers.phone (87% confidence) - phone\n"
                "  • t.ssn (95% confidence) - ssn\n"
                "\n🌐 LINEAGE DISCOVERY\n• data_flow: 1 relationships\n• mystery: 1 relationships\n"
                "• query_dependency: 2 relationships\n• storage: 1 relationships\n"
                "\n🏷️ AUTOMATIC CLASSIFICATION\nRecommended classifications:\n"
                "  • PII: 3 columns (customers.email, customers.phone, t.ssn)\n"
                "\n📊 DISCOVERY SUMMARY\n• Total entities discovered: 5\n• PII columns identified: 3\n"
                "• Data lineage relationships: 5\n• Recommended classifications: 1\n✅ Discovery complete\n");

  // The threshold is inclusive, shown with one decimal; a provider name
  // keeps that provider's rows only.
  EXPECT_EQ(Discover(facts, Graph(), found, "pg", {"pii", "schemas"}, 0.9),
            std::string(kDiscoveryTitle) +
                "🔍 SCANNING: pg\n"
                "\n🗄️ DATABASE SCHEMA DISCOVERY\npg:\n  • 2 tables, 3 columns\n  • 1 schemas: public\n"
                "  • schema not recorded for 1 tables\n"
                "\n🔍 PII DETECTION (confidence >= 0.9)\n  • customers.email (90% confidence) - email\n"
                "\n📊 DISCOVERY SUMMARY\n• Total entities discovered: 2\n• PII columns identified: 1\n"
                "• Data lineage relationships: not counted\n• Recommended classifications: not counted\n"
                "✅ Discovery complete\n");
  // The kafka target keeps the two edges touching the kafka node and no PII rows. 0.99 shows as
  // 1.0 and excludes t.ssn at 0.95. With neither orms nor schemas asked, entities are not counted.
  EXPECT_EQ(Discover(facts, Graph(), found, "kafka", {"lineage", "pii"}, 0.99),
            std::string(kDiscoveryTitle) +
                "🔍 SCANNING: kafka\n\n🔍 PII DETECTION (confidence >= 1.0)\n"
                "\n🌐 LINEAGE DISCOVERY\n• data_flow: 1 relationships\n• storage: 1 relationships\n"
                "\n📊 DISCOVERY SUMMARY\n• Total entities discovered: not counted\n• PII columns identified: 0\n"
                "• Data lineage relationships: 2\n• Recommended classifications: not counted\n"
                "✅ Discovery complete\n");
}

TEST(GovernanceDiscovery, EmptySourcesSaySoAndCountNothing) {
  // Each asked section with no source names the command to run. The summary says "not recorded"
  // for a count whose source is missing and "not counted" for sections not asked. Total entities
  // is 0 because orms and schemas were asked and found nothing.
  EXPECT_EQ(Discover({}, LineageSource{}, Discovery{}, "all", {"orms", "schemas", "pii", "lineage", "classify"}),
            std::string(kDiscoveryTitle) +
                "🔍 SCANNING: all\n"
                "\n🏗️ ORM MODEL DISCOVERY\nNo ORM models found in the working directory\n"
                "\n🗄️ DATABASE SCHEMA DISCOVERY\nNo tables recorded: run 'quodra apply'\n"
                "\n🔍 PII DETECTION (confidence >= 0.7)\nNo PII scan stored: run 'quodra scan pii'\n"
                "\n🌐 LINEAGE DISCOVERY\nNo lineage graph stored: run 'quodra scan lineage'\n"
                "\n🏷️ AUTOMATIC CLASSIFICATION\nNo PII scan stored: run 'quodra scan pii'\n"
                "\n📊 DISCOVERY SUMMARY\n• Total entities discovered: 0\n• PII columns identified: not recorded\n"
                "• Data lineage relationships: not recorded\n• Recommended classifications: not recorded\n"
                "✅ Discovery complete\n");
  EXPECT_EQ(Discover({}, LineageSource{}, Discovery{}, "all", {}),
            std::string(kDiscoveryTitle) +
                "🔍 SCANNING: all\n\n📊 DISCOVERY SUMMARY\n• Total entities discovered: not counted\n"
                "• PII columns identified: not counted\n• Data lineage relationships: not counted\n"
                "• Recommended classifications: not counted\n✅ Discovery complete\n");
}

}  // namespace
}  // namespace quodra::cli::governance
