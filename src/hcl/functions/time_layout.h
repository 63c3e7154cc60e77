// Writing a time in a reference-moment layout: the layout shows how Monday
// the 2nd of January 2006 at 15:04:05.999999999 in a zone at -07:00 named
// MST is to be written ("2006-01-02", "Jan _2 15:04", "2006-01-02T15:04:05Z07:00"),
// and each element of it is replaced by the time's own value. At each
// position the longest element is taken; other characters are copied.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace quodra::hcl::functions {

// `t` written in `layout`, in its own offset. `zoneName` is written for the
// element "MST"; when empty, the offset is written there as "+hhmm".
std::string FormatTimeLayout(const base::Time& t, std::string_view layout, std::string_view zoneName);

}  // namespace quodra::hcl::functions
