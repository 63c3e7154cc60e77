// Schema-driven access to bodies: which attributes and blocks a body must,
// may and must not hold, with the diagnostics users know from HCL.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hcl/ast.h"
#include "platform/hcl/diagnostic.h"

namespace quodra::platform::hcl {

struct AttributeSchema {
  std::string name;
  bool required = false;
};

struct BlockHeaderSchema {
  std::string type;
  std::vector<std::string> labelNames;  // one name per required label
};

struct BodySchema {
  std::vector<AttributeSchema> attributes;
  std::vector<BlockHeaderSchema> blocks;
};

class BodyView;

// An attribute taken from a body. `expr` is unevaluated and keeps its file
// alive.
struct ContentAttribute {
  std::string_view name;
  ExprPtr expr;
  Range range;  // name through value
  Range nameRange;
};

struct ContentBlock;

// The attributes (source order) and blocks (source order) a schema matched.
struct BodyContent {
  std::vector<ContentAttribute> attributes;
  std::vector<ContentBlock> blocks;
  Range missingItemRange;

  const ContentAttribute* FindAttribute(std::string_view name) const;
};

// A body, possibly with some attributes and block types hidden because an
// earlier PartialContent already took them. Cheap to copy; keeps its file
// alive.
class BodyView {
 public:
  BodyView() = default;
  BodyView(std::shared_ptr<const File> file, const Body* body) : file_(std::move(file)), body_(body) {}
  // The top-level body of `file`.
  explicit BodyView(std::shared_ptr<const File> file);

  bool valid() const { return body_ != nullptr; }
  const Body& syntax() const { return *body_; }
  const std::shared_ptr<const File>& file() const { return file_; }

  // Takes the schema's attributes and blocks; anything else in the body is
  // an error ("Unsupported argument", "Unsupported block type"), as are a
  // missing required attribute and a block with the wrong number of labels.
  BodyContent Content(const BodySchema& schema, Diagnostics& diags) const;

  // Like Content, but leaves attributes and blocks the schema does not name
  // in `remain` (which may be null) instead of reporting them.
  BodyContent PartialContent(const BodySchema& schema, BodyView* remain, Diagnostics& diags) const;

  // The body's attributes in source order, for bodies that may hold nothing
  // else; a block is an error ("Unexpected "x" block").
  std::vector<ContentAttribute> JustAttributes(Diagnostics& diags) const;

  // Where a missing item would be reported: the start of the body.
  Range MissingItemRange() const;

 private:
  bool Hidden(const Attribute& a) const;
  bool Hidden(const Block& b) const;
  ContentAttribute Take(const Attribute& a) const;

  std::shared_ptr<const File> file_;
  const Body* body_ = nullptr;
  std::shared_ptr<const std::set<std::string, std::less<>>> hiddenAttrs_;
  std::shared_ptr<const std::set<std::string, std::less<>>> hiddenBlocks_;
};

struct ContentBlock {
  std::string_view type;
  std::vector<std::string_view> labels;
  BodyView body;
  Range defRange;  // the type through the last label
  Range typeRange;
  std::vector<Range> labelRanges;
};

}  // namespace quodra::platform::hcl
