// Decoding of single attributes into plain C++ values: the expression is
// evaluated (without any context when `ctx` is null, so only literals work)
// and converted to the wanted type. Problems are appended to `diags` with
// the attribute's range; the result is then empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cty/type.h"
#include "platform/cty/value.h"
#include "platform/hcl/content.h"
#include "platform/hcl/diagnostic.h"
#include "platform/hcl/eval_context.h"

namespace quodra::hcl {

// The attribute's value converted to `type`.
std::optional<platform::cty::Value> DecodeValue(const platform::hcl::ContentAttribute& attr,
                                                const platform::cty::Type& type,
                                                const platform::hcl::EvalContext* ctx,
                                                platform::hcl::Diagnostics& diags);

std::optional<std::string> DecodeString(const platform::hcl::ContentAttribute& attr,
                                        const platform::hcl::EvalContext* ctx, platform::hcl::Diagnostics& diags);
std::optional<bool> DecodeBool(const platform::hcl::ContentAttribute& attr, const platform::hcl::EvalContext* ctx,
                               platform::hcl::Diagnostics& diags);
// A whole number in the signed 64-bit range.
std::optional<std::int64_t> DecodeInt64(const platform::hcl::ContentAttribute& attr,
                                        const platform::hcl::EvalContext* ctx, platform::hcl::Diagnostics& diags);
std::optional<std::vector<std::string>> DecodeStringList(const platform::hcl::ContentAttribute& attr,
                                                         const platform::hcl::EvalContext* ctx,
                                                         platform::hcl::Diagnostics& diags);

}  // namespace quodra::hcl
