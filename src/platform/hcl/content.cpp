/*
 * Matches a body's attributes and blocks against a schema and turns them into ContentAttribute and
 * ContentBlock records with resolved ranges. PartialContent does the matching and can hand back a
 * BodyView over the same body whose hidden sets add every name the schema mentions. Content runs
 * PartialContent, then reports whatever that remaining view still shows, and JustAttributes takes
 * every attribute the view does not hide. Hidden sets are shared by pointer between copies of a
 * view and are filled only before being handed over, so later calls build new sets instead of
 * editing old ones.
 */
#include "platform/hcl/content.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/format.h"
#include "base/strings.h"
#include "platform/hcl/suggest.h"

namespace quodra::platform::hcl {

// Linear scan in stored order that returns the first match, or nullptr when no attribute has that
// name.
const ContentAttribute* BodyContent::FindAttribute(std::string_view name) const {
  for (const ContentAttribute& a : attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Reads the body through file_ rather than the parameter, which has been moved from; body_ stays
// valid because file_ keeps the file alive.
BodyView::BodyView(std::shared_ptr<const File> file) : file_(std::move(file)) {
  body_ = &file_->body();
}

// A view with no hidden set hides nothing; hiding works by name, so every attribute with a hidden
// name is hidden.
bool BodyView::Hidden(const Attribute& a) const {
  return hiddenAttrs_ != nullptr && hiddenAttrs_->count(a.name) != 0;
}

bool BodyView::Hidden(const Block& b) const {
  return hiddenBlocks_ != nullptr && hiddenBlocks_->count(b.type) != 0;
}

// The expression is shared through the file so the result keeps the file alive, and both ranges
// are resolved through the file's source map.
ContentAttribute BodyView::Take(const Attribute& a) const {
  const SourceMap& map = file_->map();
  return ContentAttribute{a.name, file_->Share(a.expr), map.Resolve(a.range), map.Resolve(a.NameRange())};
}

Range BodyView::MissingItemRange() const {
  return file_->map().Resolve(body_->range.begin, body_->range.begin);
}

BodyContent BodyView::PartialContent(const BodySchema& schema, BodyView* remain,
                                     Diagnostics& diags) const {
  BodyContent content;
  content.missingItemRange = MissingItemRange();
  // Fresh sets seeded with this view's hidden names: this view and earlier remainders are never
  // changed, while the new remainder hides both those names and this schema's.
  auto hiddenAttrs = std::make_shared<std::set<std::string, std::less<>>>();
  auto hiddenBlocks = std::make_shared<std::set<std::string, std::less<>>>();
  if (hiddenAttrs_) *hiddenAttrs = *hiddenAttrs_;
  if (hiddenBlocks_) *hiddenBlocks = *hiddenBlocks_;

  for (const AttributeSchema& as : schema.attributes) {
    // The name is hidden in the remainder even when no attribute has it, so Content never reports
    // it as unsupported.
    hiddenAttrs->insert(as.name);
    const Attribute* found = nullptr;
    for (const Attribute& a : body_->attributes) {
      // This keeps overwriting, so with two unhidden definitions of a name the last one is taken;
      // for example "a = 1" then "a = 2" yields the second, and because both have the hidden name
      // neither is reported later.
      if (a.name == as.name && !Hidden(a)) found = &a;
    }
    if (found != nullptr) {
      content.attributes.push_back(Take(*found));
    } else if (as.required) {
      diags.AddError("Missing required argument",
                     fmt::format("The argument {} is required, but no definition was found.",
                                 base::Quote(as.name)),
                     MissingItemRange());
    }
  }
  // Attributes in source order.
  std::stable_sort(content.attributes.begin(), content.attributes.end(),
                   [](const ContentAttribute& a, const ContentAttribute& b) {
                     // Content was built in schema order. Equal start bytes come only from a
                     // schema that names one attribute twice, and the stable sort keeps those in
                     // schema order.
                     return a.range.start.byte < b.range.start.byte;
                   });

  const SourceMap& map = file_->map();
  // Every schema block type is hidden in the remainder, including blocks rejected below for their
  // labels, so Content does not report them a second time as unsupported.
  for (const BlockHeaderSchema& bs : schema.blocks) hiddenBlocks->insert(bs.type);
  for (const Block& b : body_->blocks) {
    if (Hidden(b)) continue;
    const BlockHeaderSchema* bs = nullptr;
    for (const BlockHeaderSchema& s : schema.blocks) {
      if (s.type == b.type) bs = &s;
    }
    // Types the schema does not name are skipped here and stay visible in the remainder.
    if (bs == nullptr) continue;
    size_t want = bs->labelNames.size();
    if (b.labels.size() < want) {
      // The label count is the index of the first absent label name; for example names {"type",
      // "name"} with one label give "name", reported at the block's opening brace.
      std::string_view missing = bs->labelNames[b.labels.size()];
      diags.AddError(fmt::format("Missing {} for {}", missing, b.type),
                     fmt::format("All {} blocks must have {} labels ({}).", b.type, want,
                                 base::Join(bs->labelNames, ", ")),
                     map.Resolve(b.OpenBraceRange()));
      continue;
    }
    if (b.labels.size() > want) {
      std::string detail =
          want == 0 ? fmt::format("No labels are expected for {} blocks.", b.type)
                    : fmt::format("Only {} labels ({}) are expected for {} blocks.", want,
                                  base::Join(bs->labelNames, ", "), b.type);
      // labelRanges[want] is the first label beyond the expected ones; when want is 0 that is the
      // block's first label.
      diags.AddError(fmt::format("Extraneous label for {}", b.type), detail, map.Resolve(b.labelRanges[want]));
      continue;
    }
    ContentBlock cb;
    cb.type = b.type;
    cb.labels.assign(b.labels.begin(), b.labels.end());
    for (const SrcRange& r : b.labelRanges) cb.labelRanges.push_back(map.Resolve(r));
    // The nested view shares the file and starts with nothing hidden.
    cb.body = BodyView(file_, b.body);
    cb.defRange = map.Resolve(b.DefRange());
    cb.typeRange = map.Resolve(b.typeRange);
    content.blocks.push_back(std::move(cb));
  }

  if (remain != nullptr) {
    // The remainder looks at the same body; the moved sets are the ones built above.
    BodyView r(file_, body_);
    r.hiddenAttrs_ = std::move(hiddenAttrs);
    r.hiddenBlocks_ = std::move(hiddenBlocks);
    *remain = std::move(r);
  }
  return content;
}

BodyContent BodyView::Content(const BodySchema& schema, Diagnostics& diags) const {
  // Whatever the remainder still shows after matching is neither in the schema nor hidden by an
  // earlier caller, and the loops below report it.
  BodyView remain;
  BodyContent content = PartialContent(schema, &remain, diags);

  std::vector<std::string_view> attrNames, blockTypes;
  for (const AttributeSchema& a : schema.attributes) attrNames.push_back(a.name);
  for (const BlockHeaderSchema& b : schema.blocks) blockTypes.push_back(b.type);

  for (const Attribute& a : body_->attributes) {
    if (remain.Hidden(a)) continue;
    std::string detail =
        fmt::format("An argument named {} is not expected here.", base::Quote(a.name));
    // An attribute named like a schema block type gets a hint to write a block instead. Otherwise
    // the hint is NameSuggestion's closest schema attribute name, when it returns one.
    if (std::find(blockTypes.begin(), blockTypes.end(), a.name) != blockTypes.end()) {
      detail += fmt::format(" Did you mean to define a block of type {}?", base::Quote(a.name));
    } else if (std::string_view s = NameSuggestion(a.name, attrNames); !s.empty()) {
      detail += fmt::format(" Did you mean {}?", base::Quote(s));
    }
    diags.AddError("Unsupported argument", detail, file_->map().Resolve(a.NameRange()));
  }
  for (const Block& b : body_->blocks) {
    if (remain.Hidden(b)) continue;
    std::string detail = fmt::format("Blocks of type {} are not expected here.", base::Quote(b.type));
    if (std::find(attrNames.begin(), attrNames.end(), b.type) != attrNames.end()) {
      detail += fmt::format(
          " Did you mean to define argument {}? If so, use the equals sign to assign it a value.",
          base::Quote(b.type));
    } else if (std::string_view s = NameSuggestion(b.type, blockTypes); !s.empty()) {
      detail += fmt::format(" Did you mean {}?", base::Quote(s));
    }
    diags.AddError("Unsupported block type", detail, file_->map().Resolve(b.typeRange));
  }
  return content;
}

std::vector<ContentAttribute> BodyView::JustAttributes(Diagnostics& diags) const {
  for (const Block& b : body_->blocks) {
    if (Hidden(b)) continue;
    // One report is enough: the body was not meant to hold blocks at all.
    diags.AddError(fmt::format("Unexpected {} block", base::Quote(b.type)),
                   "Blocks are not allowed here.", file_->map().Resolve(b.typeRange));
    break;
  }
  std::vector<ContentAttribute> out;
  for (const Attribute& a : body_->attributes) {
    if (!Hidden(a)) out.push_back(Take(a));
  }
  return out;
}

}  // namespace quodra::platform::hcl
