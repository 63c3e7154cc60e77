// Fuzzes the HCL parser and everything that walks its trees: any input must
// give a tree and diagnostics without crashing, hanging or tripping a
// sanitizer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/hcl/content.h"
#include "platform/hcl/dump.h"
#include "platform/hcl/parser.h"
#include "platform/hcl/traversal.h"

using namespace quodra::platform::hcl;

namespace {

void WalkBody(const BodyView& body) {
  Diagnostics diags;
  for (const ContentAttribute& a : body.JustAttributes(diags)) {
    for (Traversal t : Variables(*a.expr)) TraversalToString(t);
  }
  for (const Block& b : body.syntax().blocks) WalkBody(BodyView(body.file(), b.body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string src(reinterpret_cast<const char*>(data), size);
  Diagnostics diags;
  auto file = ParseConfig(src, "fuzz.hcl", diags);
  DumpFile(*file, diags);
  diags.Text();
  WalkBody(BodyView(file));

  Diagnostics exprDiags;
  ExprPtr expr = ParseExpression(src, "fuzz.hcl", exprDiags);
  DumpExpression(*expr);
  for (Traversal t : Variables(*expr)) TraversalToString(t);
  return 0;
}
