// Fuzzes the canonical formatter: any input must be formatted without
// crashing, hanging or tripping a sanitizer, and a formatted valid file must
// still parse without errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/hcl/format.h"
#include "platform/hcl/parser.h"

using namespace quodra::platform::hcl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string src(reinterpret_cast<const char*>(data), size);
  std::string out = Format(src);
  Diagnostics diags;
  ParseConfig(src, "fuzz.hcl", diags);
  if (!diags.HasErrors()) {
    Diagnostics after;
    ParseConfig(out, "fuzz.hcl", after);
    if (after.HasErrors()) abort();  // formatting broke a valid file
  }
  return 0;
}
