// The date and time functions of the expression function table: timestamp,
// formatdate, timeadd and timecmp. Timestamps are RFC 3339 texts and keep
// their own offset; nothing converts them to UTC or to the local zone.
#pragma once

#include "platform/cty/function.h"

namespace quodra::hcl::functions {

platform::cty::Function createTimestampFunc();
platform::cty::Function createFormatDateFunc();
platform::cty::Function createTimeAddFunc();
platform::cty::Function createTimeCmpFunc();

}  // namespace quodra::hcl::functions
