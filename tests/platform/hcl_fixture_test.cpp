// The HCL fixture corpus against the reference implementation's results
// (tests/fixtures/hcl/expected, written by tests/fixtures/hcl/regenerate.sh):
// tokens, syntax trees with every range, and canonical layout; and the
// formatter's own promises: idempotent, and never changing what a file
// parses to. The specification suite of the reference implementation is
// parsed and decoded as its expectation files say.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/hcl/content.h"
#include "platform/hcl/dump.h"
#include "platform/hcl/format.h"
#include "platform/hcl/parser.h"
#include "support/paths.h"

namespace quodra::platform::hcl {
namespace {

namespace fs = std::filesystem;

std::string FixtureDir() { return testing::SourceDir() + "/tests/fixtures/hcl"; }

// A read failure is a test failure, but an empty string is returned so the comparison that follows
// still runs and reports.
std::string Read(const std::string& path) {
  base::Result<std::string> r = base::ReadFile(path);
  EXPECT_TRUE(r.ok()) << path << ": " << r.error().message();
  return r.ok() ? *r : std::string();
}

// "corpus/basic.hcl", ... for every fixture with expectations.
std::vector<std::string> FixtureFiles() {
  // Only corpus/ and layout/ are scanned, so the expected/ outputs are never treated as fixtures;
  // sorting keeps the parameter order stable across filesystems.
  std::vector<std::string> out;
  for (const char* dir : {"corpus", "layout"}) {
    for (const auto& entry : fs::directory_iterator(FixtureDir() + "/" + dir)) {
      out.push_back(std::string(dir) + "/" + entry.path().filename().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A dump without ranges: what a file parses to, wherever it stands.
std::string Shape(const std::string& dump) {
  // A dump range is three colon-separated numbers, a dash and three more, e.g. 1:1:0-1:6:5.
  // Replacing each with R lets a tree be compared after formatting has moved its text.
  static const std::regex range(R"(\d+:\d+:\d+-\d+:\d+:\d+)");
  return std::regex_replace(dump, range, "R");
}

class HclFixtureTest : public ::testing::TestWithParam<std::string> {};

// Each fixture has three expectations under expected/<dir>/<name>: .tokens for the token dump,
// .dump for the tree with diagnostics, and .fmt for the formatted text.
TEST_P(HclFixtureTest, MatchesTheReference) {
  const std::string rel = GetParam();
  const std::string name = fs::path(rel).filename().string();
  const std::string dir = fs::path(rel).parent_path().string();
  const std::string src = Read(FixtureDir() + "/" + rel);
  const std::string expected = FixtureDir() + "/expected/" + dir + "/" + name;

  EXPECT_EQ(DumpTokens(src, name), Read(expected + ".tokens"));
  Diagnostics diags;
  auto file = ParseConfig(src, name, diags);
  EXPECT_EQ(DumpFile(*file, diags), Read(expected + ".dump"));
  EXPECT_EQ(Format(src), Read(expected + ".fmt"));
}

TEST_P(HclFixtureTest, FormattingIsStableAndKeepsTheTree) {
  const std::string rel = GetParam();
  const std::string src = Read(FixtureDir() + "/" + rel);
  Diagnostics diags;
  auto before = ParseConfig(src, "f.hcl", diags);
  // Files that do not parse cleanly make no claim about the formatter, so they are skipped rather
  // than failed.
  if (diags.HasErrors()) GTEST_SKIP() << "not a valid file: " << diags.Text();

  const std::string once = Format(src);
  // Formatting twice must equal formatting once, and the formatted text must parse without any
  // diagnostic to the same shape as the original.
  EXPECT_EQ(Format(once), once);
  Diagnostics afterDiags;
  auto after = ParseConfig(once, "f.hcl", afterDiags);
  EXPECT_TRUE(afterDiags.empty()) << afterDiags.Text();
  EXPECT_EQ(Shape(DumpFile(*after, afterDiags)), Shape(DumpFile(*before, diags)));
}

// Layout fixtures may hold errors on purpose; only corpus files must parse with no diagnostics at
// all.
TEST(HclFixtureCorpusTest, EveryCorpusFileIsValid) {
  for (const std::string& rel : FixtureFiles()) {
    if (rel.rfind("corpus/", 0) != 0) continue;
    Diagnostics diags;
    ParseConfig(Read(FixtureDir() + "/" + rel), rel, diags);
    EXPECT_TRUE(diags.empty()) << rel << ": " << diags.Text();
  }
}

// gtest parameter names allow only letters, digits and underscores, so every other character
// becomes '_', e.g. corpus/basic.hcl gives corpus_basic_hcl.
INSTANTIATE_TEST_SUITE_P(Files, HclFixtureTest, ::testing::ValuesIn(FixtureFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param;
                           for (char& c : n) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

// ---- the reference implementation's specification suite ----

const char* kSpecSuite = "/usr/share/gocode/src/github.com/hashicorp/hcl/v2/specsuite/tests";

// Gives an empty string when the attribute is absent; otherwise it reads the first template part
// as a literal, so the attribute must be a plain quoted string.
std::string StringAttr(const Body& body, const char* name) {
  const Attribute* a = body.FindAttribute(name);
  return a == nullptr ? std::string()
                      : std::string(a->expr->As<TemplateExpr>().parts[0]->As<LiteralExpr>().value.text);
}

// Applies the decoding spec (".hcldec") of a spec test to `body`: its
// object, attr, block, block_list and block_map specs become a schema for
// the body and, for each block, a schema for the block's body.
void Decode(const BodyView& body, const Body& spec, Diagnostics& diags) {
  // Walks the spec's blocks in order. An object spec applies itself to the same body and ends this
  // call; attr becomes a schema attribute, required when its required literal is true. The three
  // block kinds become block headers, named by their label or block_type attribute and carrying
  // any label names.
  BodySchema schema;
  std::vector<std::pair<std::string, const Body*>> nested;  // block type, its object spec
  for (const Block& item : spec.blocks) {
    if (item.type == "object") {
      // Returning here means the object spec takes the place of all remaining items of this spec.
      Decode(body, *item.body, diags);
      return;
    }
    if (item.type == "attr") {
      const Attribute* req = item.body->FindAttribute("required");
      bool required = req != nullptr && req->expr->As<LiteralExpr>().value.boolValue;
      schema.attributes.push_back({std::string(item.labels[0]), required});
      continue;
    }
    if (item.type != "block" && item.type != "block_list" && item.type != "block_map") continue;
    BlockHeaderSchema header{item.labels.empty() ? StringAttr(*item.body, "block_type")
                                                 : std::string(item.labels[0]),
                             {}};
    if (const Attribute* labels = item.body->FindAttribute("labels")) {
      for (const Expression* l : labels->expr->As<TupleExpr>().items) {
        header.labelNames.emplace_back(
            l->As<TemplateExpr>().parts[0]->As<LiteralExpr>().value.text);
      }
    }
    // Object specs nested in a block spec are remembered with the block type, so they can be
    // applied to each matching block after Content has split the body.
    for (const Block& inner : item.body->blocks) {
      if (inner.type == "object") nested.emplace_back(header.type, inner.body);
    }
    schema.blocks.push_back(std::move(header));
  }
  // Content checks the body against the collected schema and adds its diagnostics to the same list
  // the parse filled.
  BodyContent content = body.Content(schema, diags);
  for (const ContentBlock& b : content.blocks) {
    for (const auto& [type, objectSpec] : nested) {
      if (type == b.type) Decode(b.body, *objectSpec, diags);
    }
  }
}

struct ExpectedRange {
  int fromLine, fromColumn, fromByte, toLine, toColumn, toByte;
};

int IntAttr(const BodyView& body, const char* name) {
  return std::stoi(std::string(body.syntax().FindAttribute(name)->expr->As<LiteralExpr>().value.text));
}

// The suite comes from a system package: when it is missing the test is skipped, unless
// QUODRA_TEST_REQUIRE_SERVICES is set, in which case it fails.
TEST(HclSpecSuiteTest, FilesParseAndDecodeAsExpected) {
  if (!fs::is_directory(kSpecSuite)) {
    if (std::getenv("QUODRA_TEST_REQUIRE_SERVICES") != nullptr) {
      FAIL() << "missing " << kSpecSuite << " (golang-github-hashicorp-hcl-v2-dev)";
    }
    GTEST_SKIP() << "missing " << kSpecSuite;
  }
  int checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kSpecSuite)) {
    if (entry.path().extension() != ".t") continue;
    fs::path base = entry.path();
    base.replace_extension();
    const std::string hclPath = base.string() + ".hcl";
    if (!fs::exists(hclPath)) continue;
    SCOPED_TRACE(hclPath);

    Diagnostics diags;
    auto file = ParseConfig(Read(hclPath), hclPath, diags);
    // Decoding runs only for files that parsed without error and have a .hcldec spec beside them.
    if (!diags.HasErrors() && fs::exists(base.string() + ".hcldec")) {
      Diagnostics specDiags;
      auto spec = ParseConfig(Read(base.string() + ".hcldec"), "spec", specDiags);
      ASSERT_TRUE(specDiags.empty()) << specDiags.Text();
      Decode(BodyView(file), spec->body(), diags);
    }

    // The expectation file lists the expected errors by range.
    Diagnostics tDiags;
    auto t = ParseConfig(Read(entry.path().string()), "t", tDiags);
    ASSERT_TRUE(tDiags.empty()) << tDiags.Text();
    std::vector<ExpectedRange> expected;
    // PartialContent is used because the .t file holds other items besides diagnostics blocks, and
    // Content would reject those.
    BodyContent top = BodyView(t).PartialContent(BodySchema{{}, {{"diagnostics", {}}}}, nullptr, tDiags);
    for (const ContentBlock& d : top.blocks) {
      BodyContent errors = d.body.Content(BodySchema{{}, {{"error", {}}}}, tDiags);
      for (const ContentBlock& e : errors.blocks) {
        BodyContent ends = e.body.Content(BodySchema{{}, {{"from", {}}, {"to", {}}}}, tDiags);
        // Each expected error must have exactly one from and one to block; they are read in that
        // order.
        ASSERT_EQ(ends.blocks.size(), 2u);
        const BodyView& from = ends.blocks[0].body;
        const BodyView& to = ends.blocks[1].body;
        expected.push_back({IntAttr(from, "line"), IntAttr(from, "column"), IntAttr(from, "byte"),
                            IntAttr(to, "line"), IntAttr(to, "column"), IntAttr(to, "byte")});
      }
    }
    // Diagnostics are matched to expected errors by position in order, comparing line, column and
    // byte at both ends of each subject range.
    ASSERT_EQ(diags.size(), expected.size()) << diags.Text();
    for (size_t i = 0; i < expected.size(); ++i) {
      const Range& r = *diags[i].subject;
      const ExpectedRange& x = expected[i];
      EXPECT_EQ(std::vector<uint32_t>({r.start.line, r.start.column, r.start.byte, r.end.line,
                                       r.end.column, r.end.byte}),
                std::vector<uint32_t>({uint32_t(x.fromLine), uint32_t(x.fromColumn),
                                       uint32_t(x.fromByte), uint32_t(x.toLine),
                                       uint32_t(x.toColumn), uint32_t(x.toByte)}))
          << diags[i].Text();
    }
    ++checked;
  }
  // At least ten checked files guards against a suite path that exists but matched nothing.
  EXPECT_GE(checked, 10);
}

}  // namespace
}  // namespace quodra::platform::hcl
