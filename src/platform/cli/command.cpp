/*
 * Implements the tree, flag-access, stream and help parts of Command. Children keep a pointer to
 * their parent and are ordered lazily by Commands(). Flag reads go through VisibleFlags, so a
 * command sees its own flags and its ancestors' persistent flags. Streams and the context are
 * found by walking up the parent chain to the first command that set one, and the root falls back
 * to the standard streams and Background().
 */
#include "platform/cli/command.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "base/format.h"
#include "platform/cli/internal.h"
#include "platform/cli/value.h"

namespace quodra::platform::cli {

using base::Error;

Command::Command() = default;
Command::Command(std::string use) : Use(std::move(use)) {}
Command::~Command() = default;

// ---- tree ----

std::string Command::Name() const { return Use.substr(0, Use.find(' ')); }

std::string Command::CommandPath() const {
  // A root's path is just its name, and each level below appends a blank and its own name: "list"
  // under "state" under "quodra" gives "quodra state list".
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  // The parent's path is prefixed to the whole of Use rather than to this command's path, because
  // Use already begins with the name and also carries the free text.
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + Use : Use;
  const auto view = VisibleFlags(*this);
  // Only flags that are not Hidden count, so a command whose flags are all hidden gets no suffix;
  // the suffix is also not added when Use already contains "[flags]".
  const bool has_flags = std::any_of(view.flags.begin(), view.flags.end(),
                                     [](const Flag* f) { return !f->Hidden(); });
  if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  // The stamp comes from this parent's own counter, starting at 0, and is what Commands() uses to
  // order children that share a name.
  child->parent_ = this;
  child->added_ = next_added_++;
  children_.push_back(std::move(child));
  // Clearing the mark makes the next Commands() call re-sort. Until then the list keeps its
  // current order, and that order is the one FindChild and Resolve walk.
  sorted_ = false;
  return children_.back().get();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

std::vector<Command*> Command::Commands() {
  if (!sorted_) {
    // Equal names: the later-added child first, so that the outcome never
    // depends on the sorting algorithm.
    std::sort(children_.begin(), children_.end(), [](const auto& a, const auto& b) {
      const std::string an = a->Name(), bn = b->Name();
      if (an != bn) return an < bn;
      // For two children both named "x", stamped 0 and 1, the one stamped 1 sorts first; stamps
      // are unique per parent, so the order is total.
      return a->added_ > b->added_;
    });
    sorted_ = true;
  }
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (const auto& c : children_) out.push_back(c.get());
  return out;
}

Command* Command::FindCommand(std::string_view name) {
  // Goes through Commands(), so a lookup may sort the child list in place as a side effect.
  for (Command* c : Commands()) {
    if (c->Name() == name) return c;
  }
  return nullptr;
}

// ---- flags ----

Flag* Command::LookupFlag(std::string_view name) const { return VisibleFlags(*this).Lookup(name); }

std::vector<const Flag*> Command::AllFlags() const {
  const auto view = VisibleFlags(*this);
  std::vector<const Flag*> out(view.flags.begin(), view.flags.end());
  // VisibleFlags already keeps one flag per name, nearest definition first, so this sort only
  // reorders; it removes nothing.
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });
  return out;
}

bool Command::FlagChanged(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f != nullptr && f->Changed();
}

namespace {

template <typename T>
base::Result<T> Read(const Command& cmd, std::string_view name, std::string_view type) {
  const Flag* f = cmd.LookupFlag(name);
  // A name that is not visible is reported before any type check. A type mismatch comes from
  // ReadFlag, using the type text passed by each getter.
  if (f == nullptr) return Error::Format("flag accessed but not defined: {}", name);
  return ReadFlag<T>(*f, type);
}

}  // namespace

base::Result<bool> Command::GetBool(std::string_view name) const {
  return Read<bool>(*this, name, "bool");
}
base::Result<std::string> Command::GetString(std::string_view name) const {
  return Read<std::string>(*this, name, "string");
}
base::Result<int> Command::GetInt(std::string_view name) const {
  return Read<int>(*this, name, "int");
}
base::Result<std::int64_t> Command::GetInt64(std::string_view name) const {
  return Read<std::int64_t>(*this, name, "int64");
}
base::Result<double> Command::GetDouble(std::string_view name) const {
  return Read<double>(*this, name, "float64");
}
base::Result<FlagSet::Duration> Command::GetDuration(std::string_view name) const {
  return Read<FlagSet::Duration>(*this, name, "duration");
}
base::Result<std::vector<std::string>> Command::GetStringSlice(std::string_view name) const {
  return Read<std::vector<std::string>>(*this, name, "stringSlice");
}
base::Result<std::vector<std::string>> Command::GetStringArray(std::string_view name) const {
  return Read<std::vector<std::string>>(*this, name, "stringArray");
}
base::Result<FlagSet::StringMap> Command::GetStringToString(std::string_view name) const {
  return Read<FlagSet::StringMap>(*this, name, "stringToString");
}
base::Result<int> Command::GetCount(std::string_view name) const {
  return Read<int>(*this, name, "count");
}

// ---- streams and context ----

std::ostream& Command::OutOrStdout() const {
  // The nearest stream set on this command or an ancestor wins, so a stream set on the root
  // reaches every command that has none of its own.
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::ErrOrStderr() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return std::cerr;
}

std::istream& Command::InOrStdin() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->in_ != nullptr) return *c->in_;
  }
  return std::cin;
}

base::Context Command::Context() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    // ctx_ is optional, so only a context explicitly set (by SetContext or ExecuteContext) stops
    // the walk.
    if (c->ctx_) return *c->ctx_;
  }
  return base::Context::Background();
}

base::Error Command::Help() {
  std::ostream& out = OutOrStdout();
  out << HelpText();
  out.flush();
  // The stream state is checked after the flush, so a write failure that shows up only when
  // flushing is still returned as an error.
  if (!out) return Error::Format("failed to write help of {}", CommandPath());
  return {};
}

}  // namespace quodra::platform::cli
