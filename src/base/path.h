// Lexical path handling for slash-separated paths (no file system access).
#pragma once

#include <string>
#include <string_view>

namespace quodra::base {

// The shortest path equivalent to `path` by purely lexical processing:
// repeated slashes collapse, "." elements go, each ".." removes the element
// before it (a ".." at the start of a rooted path is dropped, "/.." is "/"),
// no trailing slash except for the root. The empty path becomes ".".
std::string CleanPath(std::string_view path);

// `a` and `b` joined by a slash and cleaned; an empty element is ignored, and
// two empty elements give "".
std::string JoinPath(std::string_view a, std::string_view b);

// True when the cleaned `path` equals the cleaned `base` or lies beneath it
// ("a/b" is within "a", "ab" is not). Both paths must be of the same kind
// (both absolute or both relative); nothing is resolved on disk, so symbolic
// links are not followed.
bool IsWithin(std::string_view base, std::string_view path);

}  // namespace quodra::base
