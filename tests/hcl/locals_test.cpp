#include "hcl/locals.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace quodra::hcl {
namespace {

namespace cty = platform::cty;
using V = cty::Value;

V Local(const LocalsManager& m, const std::string& name) {
  auto ctx = m.GetEvaluationContext();
  const V* local = ctx.FindVariable("local");
  if (local == nullptr) return V::StringVal("<no local root>");
  const V* v = local->Find(name);
  return v == nullptr ? V::StringVal("<absent>") : *v;
}

std::size_t Position(const std::vector<std::string>& order, const std::string& name) {
  return static_cast<std::size_t>(std::find(order.begin(), order.end(), name) - order.begin());
}

EvalContext VarContext(V var) {
  EvalContext ctx;
  ctx.SetVariable("var", std::move(var));
  return ctx;
}

TEST(LocalsTest, NoLocalsDeclared) {
  for (const char* content : {"", "locals {\n  a = 1\n}\n", "x = 1\n", "locals = {}\n"}) {
    LocalsManager m;
    ASSERT_FALSE(m.ParseLocals("main.qd", content)) << content;
    EXPECT_TRUE(m.Locals().empty()) << content;
    ASSERT_FALSE(m.EvaluateLocals(nullptr));
    EXPECT_TRUE(m.GetEvaluationContext().FindVariable("local")->RawEquals(V::EmptyObject()));
  }
}

TEST(LocalsTest, LiteralDeclaration) {
  LocalsManager m;
  ASSERT_FALSE(m.ParseLocals("main.qd", "locals = {\n  n = 1\n  s = \"x\"\n  l = [1, 2]\n  o = { k = true }\n}\n"));
  ASSERT_EQ(m.Locals().size(), 4u);
  for (const auto& [_, local] : m.Locals()) {
    EXPECT_TRUE(local.Literal.has_value());
    EXPECT_TRUE(local.Dependencies.empty());
    EXPECT_EQ(local.SourceLocation, "main.qd");
  }
  ASSERT_FALSE(m.EvaluateLocals(nullptr));
  EXPECT_TRUE(Local(m, "l").RawEquals(V::TupleVal({V::IntVal(1), V::IntVal(2)})));
  EXPECT_TRUE(Local(m, "o").RawEquals(V::ObjectVal({{"k", V::True()}})));
}

TEST(LocalsTest, ComputedDeclarationsEvaluateInDependencyOrder) {
  LocalsManager m;
  ASSERT_FALSE(m.ParseLocals("main.qd", R"(
locals = {
  c    = local.a
  b    = local.a.x
  a    = { x = upper(var.region) }
  "a.b" = "${local.b}-${var.region}"
  n    = length([1, 2, 3])
}
)"));
  EXPECT_EQ(m.Locals().at("a.b").Dependencies, (std::vector<std::string>{"local.b", "var.region"}));
  auto ctx = VarContext(V::ObjectVal({{"region", V::StringVal("eu")}}));
  ASSERT_FALSE(m.EvaluateLocals(&ctx));
  const auto& order = m.SortedOrder();
  EXPECT_LT(Position(order, "a"), Position(order, "b"));
  EXPECT_LT(Position(order, "a"), Position(order, "c"));
  EXPECT_LT(Position(order, "b"), Position(order, "a.b"));
  EXPECT_TRUE(Local(m, "b").RawEquals(V::StringVal("EU")));
  EXPECT_TRUE(Local(m, "a.b").RawEquals(V::StringVal("EU-eu")));
  EXPECT_TRUE(Local(m, "n").RawEquals(V::IntVal(3)));
  // The evaluated context also carries the caller's roots.
  EXPECT_NE(m.GetEvaluationContext().FindVariable("var"), nullptr);
}

TEST(LocalsTest, DeclarationErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"locals = \n", "failed to parse HCL: "},
      {"locals = 5\n", "locals attribute must be an object"},
      {"locals = var.settings\n", "unsupported locals expression type: ScopeTraversal"},
      {"locals = {\n  a.b = 1\n}\n", "unable to determine key name for locals entry at main.qd:2,3-6"},
      {"locals = {\n  (var.k) = var.x\n}\n", "unable to determine key name for locals entry at main.qd:2,3-10"},
      {"locals = {\n  \"\" = var.x\n}\n", "unable to determine key name for locals entry at main.qd:2,3-5"},
      {"locals = {\n  a = var.x\n  a = var.y\n}\n",
       "failed to process local value a: local value a is already defined"},
  };
  for (const auto& [content, message] : cases) {
    LocalsManager m;
    auto err = m.ParseLocals("main.qd", content);
    ASSERT_TRUE(err) << content;
    EXPECT_TRUE(err.message().starts_with(message)) << err.message();
  }
  // A literal object with a repeated key keeps the later value.
  LocalsManager literal;
  ASSERT_FALSE(literal.ParseLocals("main.qd", "locals = {\n  a = 1\n  a = 2\n}\n"));
  ASSERT_FALSE(literal.EvaluateLocals(nullptr));
  EXPECT_TRUE(Local(literal, "a").RawEquals(V::IntVal(2)));
}

TEST(LocalsTest, ReadingTheSameDeclarationsTwiceNeedsAClear) {
  LocalsManager m;
  const std::string content = "locals = {\n  a = upper(\"x\")\n}\n";
  ASSERT_FALSE(m.ParseLocals("main.qd", content));
  EXPECT_EQ(m.ParseLocals("main.qd", content).message(),
            "failed to process local value a: local value a is already defined");
  ASSERT_FALSE(m.EvaluateLocals(nullptr));
  m.Clear();
  EXPECT_TRUE(Local(m, "a").RawEquals(V::StringVal("<absent>")));
  ASSERT_FALSE(m.ParseLocals("main.qd", content));
  ASSERT_FALSE(m.EvaluateLocals(nullptr));
  EXPECT_TRUE(Local(m, "a").RawEquals(V::StringVal("X")));
}

TEST(LocalsTest, EvaluationErrors) {
  {
    LocalsManager m;
    ASSERT_FALSE(m.ParseLocals("main.qd", "locals = {\n  a = local.b\n  b = local.a\n}\n"));
    auto err = m.EvaluateLocals(nullptr);
    EXPECT_TRUE(err.message() == "failed to resolve dependency order: circular dependency detected involving local a" ||
                err.message() == "failed to resolve dependency order: circular dependency detected involving local b")
        << err.message();
  }
  {
    LocalsManager m;
    ASSERT_FALSE(m.ParseLocals("main.qd", "locals = {\n  me = \"${local.me}x\"\n}\n"));
    EXPECT_EQ(m.EvaluateLocals(nullptr).message(),
              "failed to resolve dependency order: circular dependency detected involving local me");
  }
  {
    // A local reading a root the context lacks, and one reading an
    // undeclared local; the first successful evaluation stays in force.
    LocalsManager m;
    ASSERT_FALSE(m.ParseLocals("main.qd", "locals = {\n  a = data.x.y.z\n}\n"));
    auto err = m.EvaluateLocals(nullptr);
    EXPECT_TRUE(err.message().starts_with("failed to evaluate local a: main.qd:2,7-11: ")) << err.message();
    LocalsManager undeclared;
    ASSERT_FALSE(undeclared.ParseLocals("main.qd", "locals = {\n  a = local.missing\n}\n"));
    auto missing = undeclared.EvaluateLocals(nullptr);
    EXPECT_TRUE(missing.message().starts_with("failed to evaluate local a: ")) << missing.message();
    EXPECT_NE(missing.message().find("missing"), std::string::npos);
    EXPECT_TRUE(undeclared.GetEvaluationContext().FindVariable("local")->RawEquals(V::EmptyObject()));
  }
}

// A chain of locals each reading the one before evaluates in one pass of
// work per local, without exhausting the stack; a local reading the whole
// root sees every local evaluated before it.
TEST(LocalsTest, LongChainsAndWholeRootReads) {
  const int n = 50000;
  std::string text = "locals = {\n  l0 = 0\n";
  for (int i = 1; i < n; ++i) text += "  l" + std::to_string(i) + " = local.l" + std::to_string(i - 1) + " + 1\n";
  text += "  all = length(keys(local)) + local.l" + std::to_string(n - 1) + "\n}\n";
  LocalsManager m;
  ASSERT_FALSE(m.ParseLocals("main.qd", text));
  ASSERT_FALSE(m.EvaluateLocals(nullptr));
  EXPECT_TRUE(Local(m, "l" + std::to_string(n - 1)).RawEquals(V::IntVal(n - 1)));
  EXPECT_TRUE(Local(m, "all").RawEquals(V::IntVal(n + n - 1)));
}

TEST(LocalsTest, CancelledRunStopsEvaluation) {
  LocalsManager m;
  ASSERT_FALSE(m.ParseLocals("main.qd", "locals = {\n  a = [for i in var.n : [for j in var.n : i + j]]\n}\n"));
  cty::Value::Elements n;
  for (int i = 0; i < 2000; ++i) n.push_back(V::IntVal(i));
  EvalContext ctx = VarContext(V::ObjectVal({{"n", V::TupleVal(n)}}));
  ctx.run = base::Context::WithCancel(base::Context::Background());
  ctx.run->Cancel();
  auto err = m.EvaluateLocals(&ctx);
  EXPECT_EQ(err.message(), "failed to evaluate local a: context canceled");
  EXPECT_TRUE(base::Matches(err, base::Context::Canceled()));
}

}  // namespace
}  // namespace quodra::hcl
