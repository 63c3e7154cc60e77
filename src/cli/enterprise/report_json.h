// Writing a report record as the JSON the report commands print. Included
// by the .cpp files that give their records field tables.
#pragma once

#include <ostream>

#include "base/json.h"
#include "base/json_fields.h"

namespace quodra::cli::enterprise {

// `value` as two-space JSON and a line break; an error when the stream fails.
template <typename T>
base::Error WriteReportJSON(std::ostream& out, const T& value) {
  out << base::WriteJSON(base::EncodeJSON(value), 2) << '\n';
  out.flush();
  if (!out) return base::Error::New("failed to write JSON output");
  return {};
}

}  // namespace quodra::cli::enterprise
