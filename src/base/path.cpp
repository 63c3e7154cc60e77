/*
 * Normalises slash-separated paths by their text alone. CleanPath is the single pass the other two
 * build on: JoinPath cleans the concatenation, and IsWithin compares the cleaned forms by prefix
 * at an element boundary.
 */
#include "base/path.h"

namespace quodra::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // `dotdot` is the length of the prefix of `out` that ".." may not remove.
  std::size_t dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // For "/a/.." the scan stops at dotdot = 1 and leaves "/". For "a/b/.." it stops at the
        // slash and leaves "a".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // A leading ".." of a relative path cannot be undone, so it is fenced off. "../../a"
        // becomes "..", then "../..", then "../../a".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

bool IsWithin(std::string_view base, std::string_view path) {
  const std::string b = CleanPath(base);
  const std::string p = CleanPath(path);
  // front() is safe because CleanPath never returns an empty string.
  if ((b.front() == '/') != (p.front() == '/')) return false;
  if (p == b) return true;
  if (b == "/") return true;
  if (b == ".") return p != ".." && !p.starts_with("../");
  return p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/';
}

}  // namespace quodra::base
