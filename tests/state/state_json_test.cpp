/*
 * Tests the state JSON codec. EncodeState writes a State as compact or indented text, or in pieces
 * to a sink. DecodeState (on whole text or on PiecesOf input) and IncrementalStateDecoder read
 * text back into a State. Most tests decode once, then require every other path to give
 * byte-identical encoded text: each piece size, streamed or arriving input, and the tree writer
 * StateToJSON plus WriteJSON. Error cases require the same message, offset included, from every
 * path. The last tests cover the typed enrichment record kept under the metadata's enrichment key.
 */
#include "state/state_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/json.h"
#include "base/time.h"
#include "base/json_reader.h"
#include "support/json_pieces.h"

namespace quodra::state {
namespace {

using testing::PiecesOf;

// `text` decoded as it arrives in pieces of `piece` bytes, its room taken
// ahead when `reserve`.
base::Result<State> DecodeArriving(const std::string& text, std::size_t piece, bool reserve) {
  // Text() holds every appended byte, and Decode receives all of it, so decoding happens only
  // after the last piece. substr clamps the final piece: 10 bytes in pieces of 4 arrive as 4, 4
  // and 2.
  IncrementalStateDecoder d;
  if (reserve) d.Reserve(text.size());
  for (std::size_t at = 0; at < text.size(); at += piece) d.Append(std::string_view(text).substr(at, piece));
  return d.Decode(d.Text());
}

// A state of `count` resources "r<i>" of `type`, each with one instance
// whose attributes are attributes(i).
template <typename Attributes>
State ManyResources(int count, const std::string& type, const std::string& mode, Attributes attributes) {
  // Resources are named r0, r1 and so on. Only Version is set on the state, and attributes(i)
  // supplies each instance's attributes.
  State s;
  s.Version = 1;
  for (int i = 0; i < count; ++i) {
    ResourceState r;
    r.Type = type;
    r.Name = "r" + std::to_string(i);
    r.Mode = mode;
    ResourceInstance inst;
    inst.Attributes = attributes(i);
    r.Instances.push_back(std::move(inst));
    s.Resources.push_back(std::move(r));
  }
  return s;
}

// A literal that fails to parse fails the test and yields the zero time, so the test still runs to
// its end.
base::Time At(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : base::Time{};
}

TEST(StateJsonTest, DocumentWritesKeysInFieldOrderAndLeavesOutEmptyOnes) {
  State s;
  s.Version = 1;
  s.Serial = 3;
  s.Lineage = "l";
  s.Quodra = "0.1.0";
  ResourceState r;
  r.Type = "postgres_table";
  r.Name = "users";
  r.Provider = "postgres";
  r.Mode = "managed";
  r.Pattern = "create";
  r.QuodraManaged = true;
  ResourceInstance inst;  // no discovery data: its keys stay out
  inst.SchemaVersion = 1;
  inst.Attributes = ValueMap{{"name", "users<&>"}, {"columns", 3}};
  inst.Status = "created";
  inst.CreatedAt = At("2025-09-10T14:25:01Z");
  inst.UpdatedAt = At("2025-09-10T14:25:01.500Z");
  inst.Pattern = "create";
  r.Instances.push_back(inst);
  s.Resources.push_back(r);
  s.Backend = {"local", ValueMap{}};
  s.UpdatedAt = At("2025-09-10T16:25:01+02:00");  // CreatedAt left unset: the zero time
  s.Metadata = {{"workspace", "default"}};

  EXPECT_EQ(EncodeState(s, 2), R"({
  "version": 1,
  "serial": 3,
  "lineage": "l",
  "quodra_version": "0.1.0",
  "resources": [
    {
      "type": "postgres_table",
      "name": "users",
      "provider": "postgres",
      "mode": "managed",
      "pattern": "create",
      "instances": [
        {
          "schema_version": 1,
          "attributes": {
            "columns": 3,
            "name": "users\u003c\u0026\u003e"
          },
          "status": "created",
          "created_at": "2025-09-10T14:25:01Z",
          "updated_at": "2025-09-10T14:25:01.5Z",
          "pattern": "create"
        }
      ],
      "quodra_managed": true
    }
  ],
  "backend": {
    "type": "local",
    "config": {}
  },
  "created_at": "0001-01-01T00:00:00Z",
  "updated_at": "2025-09-10T16:25:01+02:00",
  "metadata": {
    "workspace": "default"
  }
})");
}

TEST(StateJsonTest, AbsentMapsAreNullAndEmptyOnesAreObjects) {
  State s;
  s.Resources.emplace_back();
  s.Resources[0].Instances.emplace_back();
  // Default records still write every non-optional key. Absent attribute and backend-config maps
  // are written as null, and empty outputs and metadata are left out.
  EXPECT_EQ(
      EncodeState(s),
      R"({"version":0,"serial":0,"lineage":"","quodra_version":"","resources":[{"type":"",)"
      R"("name":"","provider":"","mode":"","pattern":"","instances":[{"schema_version":0,)"
      R"("attributes":null,"status":"","created_at":"0001-01-01T00:00:00Z","updated_at":)"
      R"("0001-01-01T00:00:00Z"}],"quodra_managed":false}],"backend":{"type":"","config":null},)"
      R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
}

TEST(StateJsonTest, LockInfoWritesEveryKey) {
  // Every key is written, even the empty path, and decoding then encoding gives the same text.
  LockInfo info{"i", "apply", "Applying 2 changes", "quodra", "0.1.0", At("2025-01-01T00:00:00Z"),
                ""};
  const std::string text = EncodeLockInfo(info);
  EXPECT_EQ(text, R"({"id":"i","operation":"apply","info":"Applying 2 changes","who":"quodra",)"
                  R"("version":"0.1.0","created":"2025-01-01T00:00:00Z","path":""})");
  auto back = DecodeLockInfo(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(EncodeLockInfo(*back), text);
}

// Documents read and written again (compact). An empty `want` means the
// text comes back unchanged.
TEST(StateJsonTest, RoundTrip) {
  // A typed enrichment record in the key order its encoder uses. The case that embeds it expects
  // it back unchanged, so that order and every field must survive the round trip.
  const std::string enrichment =
      R"({"scan_results":{"pii":{"total_tables_scanned":2,"tables_with_pii":["users"],)"
      R"("total_pii_columns":1,"column_classifications":{"users.email":{"column_name":"email",)"
      R"("table_name":"users","provider":"postgres","data_type":"text","pii_type":"email",)"
      R"("confidence":0.95,"is_encrypted":false,"detected_at":"2025-01-01T00:00:00Z"}},)"
      R"("risk_level":"high","compliance_impact":{"GDPR":true},"scanned_at":"2025-01-01T00:00:00Z",)"
      R"("scan_duration":1500000000,"covered_providers":["postgres"]},)"
      R"("last_scanned_at":"2025-01-01T00:00:00Z"},)"
      R"("cost_analysis":{"total_monthly_cost":12.5,"cost_by_provider":{"postgres":12.5},)"
      R"("cost_by_resource_type":{},"analyzed_at":"2025-01-01T00:00:00Z"},)"
      R"("lineage_graph":{"nodes":[{"id":"n1","type":"table","name":"users","provider":"postgres",)"
      R"("resource_type":"table","category":"source","position":{"x":1,"y":2}}],"edges":[],)"
      R"("cross_provider":false,"depth":1,"total_nodes":1,"total_edges":0,)"
      R"("generated_at":"2025-01-01T00:00:00Z"},)"
      R"("performance":{"resource_performance":{},"provider_performance":{},"overall_metrics":null,)"
      R"("collected_at":"0001-01-01T00:00:00Z","collection_duration":0},)"
      R"("last_enriched_at":"2025-01-02T03:04:05.123+01:00","enrichment_flags":["pii_scanned"]})";
  const std::string head = R"({"version":1,"serial":2,"lineage":"abc","quodra_version":"0.1.0",)";
  const std::string tail =
      R"("backend":{"type":"local","config":{}},"created_at":"0001-01-01T00:00:00Z",)"
      R"("updated_at":"2025-01-01T00:00:00Z")";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"every key of every record",
       R"({"version":1,"serial":2,"lineage":"abc","terraform_version":"1.5.0","quodra_version":"0.1.0",)"
       R"("resources":[{"type":"t","name":"n","provider":"p","mode":"data","pattern":"discover",)"
       R"("instances":[{"schema_version":1,"attributes":{},"status":"discovered",)"
       R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z","pattern":"discover",)"
       R"("discovered_at":"2024-01-01T00:00:00.000000001Z","last_validated_at":"2024-02-29T23:59:59.999+05:30",)"
       R"("validation_status":"valid","health_status":"healthy","access_level":"accessible",)"
       R"("private":{"k":"v"}}],"dependencies":["a.b"],"quodra_managed":false,)"
       R"("lifecycle_policy":{"prevent_destroy":true},)"
       R"("discover_reference":{"access_level":"accessible","discovered_at":"2024-01-01T00:00:00Z"},)"
       R"("last_discovery_check":"2024-01-01T00:00:00-08:00","discovery_status":"exists","metadata":{"x":1}}],)"
       R"("outputs":{"a":{"value":[1,"two",null],"type":"list"},)"
       R"("b":{"value":"s","type":"string","sensitive":true,"description":"d"}},)"
       R"("backend":{"type":"local","config":{"path":"/x"}},"created_at":"0001-01-01T00:00:00Z",)"
       R"("updated_at":"2025-01-01T00:00:00Z",)"
       R"("metadata":{"custom":{"nested":[1,2.5,"x",null,true,{}]},"workspace":"w"}})",
       ""},
      {"escapes",
       head + R"("resources":[],)" + tail +
           R"(,"metadata":{"s":"\u003ctag\u003e \u0026 \"q\" \\ \n\t\u0001 é \u2028 😀"}})",
       ""},
      {"numbers",
       head + R"("resources":[],)" + tail +
           R"(,"metadata":{"big":9007199254740993,"exp":1e+21,"float":0.1,"max":18446744073709551615,)"
           R"("neg":-9223372036854775808,"small":1e-7,"whole":2}})",
       ""},
      {"typed enrichment between other metadata",
       head + R"("resources":[],)" + tail + R"(,"metadata":{"a":1,"enrichment":)" + enrichment +
           R"(,"z":2}})",
       ""},
      {"empty object reads as the zero document", "{}",
       R"({"version":0,"serial":0,"lineage":"","quodra_version":"","resources":[],)"
       R"("backend":{"type":"","config":null},"created_at":"0001-01-01T00:00:00Z",)"
       R"("updated_at":"0001-01-01T00:00:00Z"})"},
      {"null resources read as none", head + R"("resources":null,)" + tail + "}",
       head + R"("resources":[],)" + tail + "}"},
      {"unknown keys are ignored, white space and key order do not matter",
       R"( { "bogus" : {"x":[1,{"y":null}]}, "serial":2, "version":1, "lineage":"abc",)"
       R"( "quodra_version":"0.1.0", "resources":[{"type":"t","extra":[true],"name":"n"}],)"
       R"( "backend":{"config":{},"type":"local"}, "created_at":"0001-01-01T00:00:00Z",)"
       R"( "updated_at":"2025-01-01T00:00:00Z" } )",
       head +
           R"("resources":[{"type":"t","name":"n","provider":"","mode":"","pattern":"",)"
           R"("instances":[],"quodra_managed":false}],)" +
           tail + "}"},
      {"a whole number written with a fraction comes back whole",
       head + R"("resources":[],)" + tail + R"(,"metadata":{"n":2.0}})",
       head + R"("resources":[],)" + tail + R"(,"metadata":{"n":2}})"},
      {"an enrichment value that is not an object stays as it is",
       head + R"("resources":[],)" + tail + R"(,"metadata":{"enrichment":"legacy"}})", ""},
      {"an enrichment object that does not fit the record stays as it is",
       head + R"("resources":[],)" + tail +
           R"(,"metadata":{"enrichment":{"enrichment_flags":"pii","zz":[1]}}})",
       ""},
      {"keys out of order, repeated keys and nested lists",
       head + R"("resources":[],"outputs":{"b":{"value":1,"type":"number"},)" +
           R"("a":{"value":2,"type":"number","sensitive":true},"a":{"type":"string"}},)" + tail +
           R"(,"metadata":{"z":[[1,[2,"x"]],[],[{}]],"a\u0062":{"k":1,"c":2,"k":[3]},"m":1,"m":2}})",
       head + R"("resources":[],"outputs":{"a":{"value":null,"type":"string"},)" +
           R"("b":{"value":1,"type":"number"}},)" + tail +
           R"(,"metadata":{"ab":{"c":2,"k":[3]},"m":2,"z":[[1,[2,"x"]],[],[{}]]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = DecodeState(c.in);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(EncodeState(*s), c.want.empty() ? c.in : c.want);
    // The same input is also read in pieces, down to one byte, so that every token and escape is
    // split across pieces.
    for (std::size_t piece : {1, 2, 5, 64}) {
      auto streamed = DecodeState(PiecesOf(c.in, piece));
      ASSERT_TRUE(streamed.ok()) << piece << ": " << streamed.error().message();
      EXPECT_EQ(EncodeState(*streamed), EncodeState(*s)) << piece;
    }
    // Written straight to text, the document reads as its tree does.
    for (int indent : {-1, 2}) {
      // An indent of -1 gives the compact form, and 2 the indented one.
      EXPECT_EQ(EncodeState(*s, indent), base::WriteJSON(StateToJSON(*s), indent));
    }
  }
}

// A document with a value of every kind, written in pieces to a sink: the
// pieces make up the text EncodeState returns, and a failing sink stops the
// writing and reports its error.
TEST(StateJsonTest, StreamedDocumentMatchesTheWholeText) {
  // 3000 resources make the output long enough to reach the sink as many pieces. The attributes
  // hold bytes, the uint64 maximum, a negative integer, doubles, an empty list, nested null and
  // empty maps, and text with escapes, multi-byte UTF-8 and a lone 0xFF byte.
  State s;
  s.Version = 1;
  s.Lineage = "l";
  for (int i = 0; i < 3000; ++i) {
    ResourceState r;
    r.Type = "postgres_table";
    r.Name = "t" + std::to_string(i);
    ResourceInstance inst;
    inst.Attributes = ValueMap{
        {"bytes", base::Value::Bytes{0, 1, 254, 255}},
        {"big", std::uint64_t{18446744073709551615u}},
        {"negative", std::int64_t{-7}},
        {"doubles", base::Value::List{0.1, 1e21, -2.0, 1e-7}},
        {"empty", base::Value::List{}},
        {"nested", ValueMap{{"none", nullptr}, {"empty", ValueMap{}}, {"yes", true}}},
        {"text", "<a & b> \"quoted\" \u2028 caf\xC3\xA9 \xFF"},
    };
    inst.DiscoveredAt = At("2024-02-29T23:59:59.999+05:30");
    r.Instances.push_back(std::move(inst));
    r.Dependencies = {"a.b", "c.d"};
    s.Resources.push_back(std::move(r));
  }
  s.Outputs["o"] = {base::Value(1.5), "number", true, "d"};
  // The generic "enrichment" value is replaced when AddEnrichmentFlag creates the record.
  s.Metadata = {{"a", 1}, {"enrichment", "replaced by the record"}, {"z", 2}};
  s.AddEnrichmentFlag("pii_scanned");
  s.GetEnrichment()->LineageGraph.emplace().Depth = 2;

  for (int indent : {-1, 2}) {
    SCOPED_TRACE(indent);
    const std::string whole = EncodeState(s, indent);
    EXPECT_EQ(whole, base::WriteJSON(StateToJSON(s), indent));
    std::string joined;
    int pieces = 0;
    // A sink that returns an empty error lets writing go on. The pieces must join into the whole
    // text.
    auto err = EncodeState(s, indent, [&](std::string_view piece) {
      joined.append(piece);
      ++pieces;
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(joined, whole);

    pieces = 0;
    // A sink that fails on its first piece stops the writing at once: one call only, and its error
    // is returned unchanged.
    err = EncodeState(s, indent, [&](std::string_view) {
      ++pieces;
      return base::Error::New("disk full");
    });
    EXPECT_EQ(err.message(), "disk full");
    EXPECT_EQ(pieces, 1);
  }
}

// A list long enough to be written on several threads gives the text of
// writing it in turn, as the tree writer and the streamed writer give it.
TEST(StateJsonTest, LongResourceListWrittenInPartsMatchesTheTree) {
  // 5000 resources with escaped text; the tree writer and the streamed writer must both match the
  // whole text.
  State s = ManyResources(5000, "t", "", [](int i) { return ValueMap{{"n", i}, {"s", "<" + std::to_string(i) + ">"}}; });
  s.Metadata = {{"a", 1}};
  for (int indent : {-1, 2}) {
    SCOPED_TRACE(indent);
    const std::string whole = EncodeState(s, indent);
    EXPECT_EQ(whole, base::WriteJSON(StateToJSON(s), indent));
    std::string streamed;
    auto err = EncodeState(s, indent, [&](std::string_view piece) {
      streamed.append(piece);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(streamed, whole);
  }
}

// A document of some megabytes, whose resources are read in batches on
// several threads: they come back complete and in order, and a fault in the
// text is reported as reading it in order would report it, the first one in
// the text winning.
TEST(StateJsonTest, LargeDocumentsReadAsInOrder) {
  // 2500 resources, each with a 1000-character comment, give about 2.5 MB, above the 2 MB
  // asserted.
  State s = ManyResources(2500, "postgres_table", "managed",
                          [](int i) { return ValueMap{{"comment", std::string(1000, 'c')}, {"n", i}}; });
  s.Metadata = {{"workspace", "w"}};
  const std::string text = EncodeState(s, 2);
  ASSERT_GT(text.size(), 2'000'000u);
  // Read whole, pulled from a source in pieces, and decoded as it arrives
  // (with its room taken ahead, and grown as it comes).
  for (int mode : {0, 1, 2, 3}) {
    SCOPED_TRACE(mode);
    // 0 reads the text whole, 1 pulls it in 4096-byte pieces, 2 feeds it to the decoder in
    // 4096-byte pieces without reserving, and 3 uses 100000-byte pieces with room reserved first.
    auto decode = [&](const std::string& in) {
      switch (mode) {
        case 0:
          return DecodeState(in);
        case 1:
          return DecodeState(PiecesOf(in, 4096));
        case 2:
          return DecodeArriving(in, 4096, false);
        default:
          return DecodeArriving(in, 100000, true);
      }
    };
    auto back = decode(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(EncodeState(*back, 2), text);

    // Each fault replaces the text `from` with `to`; the "^" in one of them
    // marks where the reported error is.
    struct Fault {
      std::string from, to;
    };
    // Both match text as written with indent 2. "n" sorts after "comment", so it is the last
    // attribute and a newline follows it. The newline makes number(22) match "n": 22 only, never
    // "n": 2200. The closing quote does the same for name(i).
    auto name = [](int i) { return "\"name\": \"r" + std::to_string(i) + "\""; };
    auto number = [](int i) { return "\"n\": " + std::to_string(i) + "\n"; };
    struct Case {
      const char* what;
      std::vector<Fault> faults;
      std::string want;  // the message, with "@" for the offset of the "^"
    };
    // Each pair of faults lies in different resources or at different depths, yet the earliest
    // fault in the text must be the one reported. In the missing-comma case, the searched text
    // ends with r1900's name, so the comma removed is the one between r1899 and r1900.
    const Case cases[] = {
        {"a value of the wrong kind", {{name(2000), "\"name\": ^7"}}, "expected a string at offset @"},
        {"bad text", {{number(2200), "\"n\": ^x\n"}},
         "invalid character 'x' looking for a value at offset @"},
        {"a wrong kind before bad text further on",
         {{name(1200), "\"name\": ^7"}, {number(2200), "\"n\": x\n"}},
         "expected a string at offset @"},
        {"a wrong kind in the resource before the bad text",
         {{name(1700), "\"name\": ^7"}, {number(1701), "\"n\": x\n"}},
         "expected a string at offset @"},
        {"a wrong kind and bad text further on in one resource",
         {{name(1800), "\"name\": ^7"}, {number(1800), "\"n\": x\n"}},
         "expected a string at offset @"},
        {"bad text the resource's record reads as a wrong kind",
         {{name(1850), "\"name\": ^x"}}, "expected a string at offset @"},
        {"a missing comma between resources",
         {{"\n    },\n    {\n      \"type\": \"postgres_table\",\n      " + name(1900),
           "\n    }\n    ^{\n      \"type\": \"postgres_table\",\n      " + name(1900)}},
         "invalid character '{', expected ',' at offset @"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      std::string bad = text;
      std::size_t marked = std::string::npos;
      for (const auto& f : c.faults) {
        const std::size_t at = bad.find(f.from);
        ASSERT_NE(at, std::string::npos) << f.from;
        std::string to = f.to;
        // The caret is removed from the replacement, and its place is recorded. For "\"name\": ^7"
        // the caret is at index 8, so marked points at the 7. Every other fault in a case lies
        // later in the text, so later replacements do not shift marked.
        if (const std::size_t caret = to.find('^'); caret != std::string::npos) {
          to.erase(caret, 1);
          marked = at + caret;
        }
        bad.replace(at, f.from.size(), to);
      }
      std::string want = c.want;
      // The single "@" in the expected message becomes the recorded offset.
      want.replace(want.find('@'), 1, std::to_string(marked));
      auto got = decode(bad);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), want);
    }
  }
}

// A long list is cut at places that look like the start of a resource. Text
// that looks like one inside a resource (a list of objects with "type" and
// "name" keys, in a value or escaped in a string), or resources whose keys
// come in another order, must not change what is read.
TEST(StateJsonTest, ResourceLookalikesInsideALongListReadAsInOrder) {
  // Resources as the tool writes them ("type" first) and as PostgreSQL
  // gives jsonb back ("mode" first: keys by length, then bytes).
  for (const std::string first : {"type", "mode"}) {
    SCOPED_TRACE(first);
    // Two objects with the resource's first key and a "name" key, the same shape a resource starts
    // with.
    const std::string lookalike = R"({")" + first + R"(": "int", "name": "a"}, {")" + first +
                                  R"(": "text", "name": "b"})";
    std::string text = R"({"version": 1, "resources": [)";
    const int count = 3000;
    for (int i = 0; i < count; ++i) {
      if (i > 0) text += ", ";
      const std::string name = "r" + std::to_string(i);
      // Indices 3, 10, 17 and so on put "name" first. The rest end with a "note" string that holds
      // an escaped lookalike.
      if (i % 7 == 3) {
        // Keys in another order: no place to cut before this one.
        text += R"({"name": ")" + name + R"(", ")" + first +
                R"(": "t", "instances": [{"attributes": {"fields": [)" + lookalike + R"(]}}]})";
      } else {
        text += R"({")" + first + R"(": "t", "name": ")" + name +
                R"(", "instances": [{"attributes": {"fields": [)" + lookalike +
                R"(], "note": "}, {\")" + first + R"(\": \"x\", \"name\": \"y\"}"}}]})";
      }
    }
    text += R"(], "lineage": "end"})";
    // 3000 resources with lookalikes must be long enough for the list to be cut.
    ASSERT_GT(text.size(), 300'000u);

    auto whole = DecodeState(text);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    ASSERT_EQ(whole->Resources.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(whole->Resources[i].Name, "r" + std::to_string(i));
    // Resource 5 has the usual key order (5 mod 7 is 5), so its attributes hold both lookalikes.
    const auto& attributes = *whole->Resources[5].Instances.at(0).Attributes;
    EXPECT_EQ(attributes.at("fields").as_list().at(1).Find(first)->as_string(), "text");
    EXPECT_EQ(attributes.at("note").as_string(), R"(}, {")" + first + R"(": "x", "name": "y"})");
    EXPECT_EQ(whole->Lineage, "end");
    auto streamed = DecodeState(PiecesOf(text, 4096));
    ASSERT_TRUE(streamed.ok()) << streamed.error().message();
    EXPECT_EQ(EncodeState(*whole), EncodeState(*streamed));
    // Arriving in 3000-byte pieces, without reserving room first.
    auto arriving = DecodeArriving(text, 3000, false);
    ASSERT_TRUE(arriving.ok()) << arriving.error().message();
    EXPECT_EQ(EncodeState(*whole), EncodeState(*arriving));

    // A fault in the last resource is found, and named as reading in order
    // names it.
    std::string bad = text;
    // The name of r2999, the last resource, becomes the number 5. The error offset is at + 8
    // because "name": followed by a space is 8 characters long.
    const std::string last = R"("name": "r2999")";
    const std::size_t at = bad.find(last);
    ASSERT_NE(at, std::string::npos);
    bad.replace(at, last.size(), R"("name": 5)");
    // Both whole reading and arriving reading with reserved room must name the same offset.
    for (const auto& got : {DecodeState(bad), DecodeArriving(bad, 3000, true)}) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "expected a string at offset " + std::to_string(at + 8));
    }
  }
}

// A document inside a larger text, decoded as the text arrives, reads as it
// does on its own: also when a list under a "resources" key comes before it,
// and its faults are named as on its own, counted from its start.
TEST(StateJsonTest, ArrivingDocumentInsideAnotherReadsAsOnItsOwn) {
  // 1500 resources with 300-character comments, encoded compact.
  const State s = ManyResources(1500, "postgres_table", "",
                                [](int i) { return ValueMap{{"comment", std::string(300, 'c')}, {"n", i}}; });
  const std::string doc = EncodeState(s);
  std::string bad = doc;
  const std::size_t fault = bad.find(R"("name":"r1400")");
  // "name":"r1400" is 14 characters long, and it is replaced by "name":1400, which the decoder
  // must refuse.
  bad.replace(fault, 14, R"("name":1400)");
  // The decoy holds a real "resources" list of resource-shaped objects, padded to 100000
  // characters, and it comes before the document in the larger text.
  const std::string decoy = R"({"resources":[{"type":"x","name":"y"},{"type":"x","name":"z"}],"pad":")" +
                            std::string(100000, 'p') + R"("})";
  for (const std::string& before : {std::string(R"({"data":)"), R"({"meta":)" + decoy + R"(,"data":)"}) {
    for (const std::string* in : {&doc, static_cast<const std::string*>(&bad)}) {
      IncrementalStateDecoder d(1);
      const std::string text = before + *in + "}";
      for (std::size_t at = 0; at < text.size(); at += 8192) d.Append(std::string_view(text).substr(at, 8192));
      // Only the slice that is the document is decoded, so offsets count from its start and match
      // those from decoding it alone.
      auto got = d.Decode(d.Text().substr(before.size(), in->size()));
      auto alone = DecodeState(*in);
      ASSERT_EQ(got.ok(), alone.ok());
      if (alone.ok()) {
        EXPECT_EQ(EncodeState(*got), doc);
      } else {
        EXPECT_EQ(got.error().message(), alone.error().message());
      }
    }
  }
}

TEST(StateJsonTest, StoredEnrichmentReadsBackAsTheRecord) {
  const std::string in =
      R"({"metadata":{"enrichment":{"last_enriched_at":"2025-01-01T00:00:00Z",)"
      R"("enrichment_flags":["pii_scanned"],"cost_analysis":{"total_monthly_cost":3,)"
      R"("cost_by_provider":{},"cost_by_resource_type":{},"analyzed_at":"2025-01-01T00:00:00Z"}}}})";
  // The stored enrichment object is read into the typed record and taken out of the generic
  // metadata.
  auto s = DecodeState(in);
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_NE(s->GetEnrichment(), nullptr);
  EXPECT_TRUE(s->HasEnrichmentFlag("pii_scanned"));
  ASSERT_TRUE(s->GetEnrichment()->CostAnalysis.has_value());
  EXPECT_EQ(s->GetEnrichment()->CostAnalysis->TotalMonthlyCost, 3);
  EXPECT_EQ(s->Metadata.count(kEnrichmentKey), 0u);

  // A later scan adds its own results; the earlier ones survive the next save.
  s->AddEnrichmentFlag("lineage_mapped");
  s->GetEnrichment()->LineageGraph.emplace().Depth = 4;
  auto again = DecodeState(EncodeState(*s));
  ASSERT_TRUE(again.ok()) << again.error().message();
  const StateEnrichment* e = again->GetEnrichment();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->EnrichmentFlags, (Strings{"pii_scanned", "lineage_mapped"}));
  ASSERT_TRUE(e->CostAnalysis.has_value());
  EXPECT_EQ(e->CostAnalysis->TotalMonthlyCost, 3);
  ASSERT_TRUE(e->LineageGraph.has_value());
  EXPECT_EQ(e->LineageGraph->Depth, 4);
}

TEST(StateJsonTest, MalformedDocumentsAreRefusedWithThePlace) {
  // 20000 opening brackets that are never closed; the depth limit must stop the reader before it
  // reaches the end of the input.
  std::string deep = R"({"metadata":{"a":)";
  for (int i = 0; i < 20000; ++i) deep += '[';
  struct Case {
    std::string in;
    const char* want;  // part of the error text
  };
  // Each message must contain its fragment and "at offset". "01" stops at "expected ','" because 0
  // is already a complete number. The bad time "yesterday" appears in its message.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"serial":1)", "unexpected end of JSON input"},
      {R"({"serial":"3"})", "expected an integer"},
      {R"({"serial":1.5})", "not an integer"},
      {R"({"serial":99999999999999999999})", "overflows"},
      {R"({"created_at":"yesterday"})", "yesterday"},
      {R"({"version":1} x)", "after top-level value"},
      {R"({"lineage":"a\qb"})", "invalid escape"},
      {"{\"lineage\":\"a\nb\"}", "control character"},
      {R"({"resources":[{"type":"t",}]})", "expected a member name"},
      {R"({"resources":[1]})", "expected an object"},
      {R"({"metadata":{"a":[1,]}})", "invalid character ']'"},
      {R"({"metadata":{"n":01}})", "expected ','"},
      {R"({"metadata":{"n":-}})", "invalid number"},
      {R"({"metadata":{"n":tru}})", "expected true"},
      {"[1]", "expected an object"},
      {deep, "maximum nesting depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    auto s = DecodeState(c.in);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find(c.want), std::string::npos) << s.error().message();
    EXPECT_NE(s.error().message().find("at offset"), std::string::npos) << s.error().message();
    // Reading in pieces of 1 and 3 bytes must give exactly the same message, offset included.
    for (std::size_t piece : {1, 3}) {
      auto streamed = DecodeState(PiecesOf(c.in, piece));
      ASSERT_FALSE(streamed.ok());
      EXPECT_EQ(streamed.error().message(), s.error().message()) << piece;
    }
  }
}

TEST(EnrichmentTest, Accessors) {
  State s;
  // With no record, the getters return null and flag checks are false, and nothing is added to
  // Metadata.
  EXPECT_EQ(s.GetEnrichment(), nullptr);
  EXPECT_FALSE(s.HasEnrichmentFlag("pii_scanned"));
  EXPECT_TRUE(s.Metadata.empty());  // asking changes nothing

  s.Metadata[kEnrichmentKey] = "not the record";
  EXPECT_EQ(s.GetEnrichment(), nullptr);
  EXPECT_FALSE(s.HasEnrichmentFlag("pii_scanned"));

  // Flags are compared exactly and by case: a repeated flag is stored once, "PII_SCANNED" is kept
  // separately, and "pii" does not match "pii_scanned". Adding a flag sets LastEnrichedAt and the
  // state's UpdatedAt.
  s.AddEnrichmentFlag("pii_scanned");
  s.AddEnrichmentFlag("pii_scanned");
  s.AddEnrichmentFlag("PII_SCANNED");
  ASSERT_NE(s.GetEnrichment(), nullptr);
  EXPECT_EQ(s.GetEnrichment()->EnrichmentFlags, (Strings{"pii_scanned", "PII_SCANNED"}));
  EXPECT_TRUE(s.HasEnrichmentFlag("pii_scanned"));
  EXPECT_FALSE(s.HasEnrichmentFlag("pii"));
  EXPECT_FALSE(s.GetEnrichment()->LastEnrichedAt.IsZero());
  EXPECT_FALSE(s.UpdatedAt.IsZero());
  // The record replaced the generic value: only one "enrichment" is written.
  const std::string text = EncodeState(s);
  EXPECT_EQ(text.find("not the record"), std::string::npos);

  // SetEnrichment replaces the whole record, so only the new flag remains.
  StateEnrichment fresh;
  fresh.EnrichmentFlags = {"costs_analyzed"};
  s.SetEnrichment(fresh);
  EXPECT_EQ(s.GetEnrichment()->EnrichmentFlags, (Strings{"costs_analyzed"}));
}

}  // namespace
}  // namespace quodra::state
