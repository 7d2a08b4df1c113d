/*
 * Walks a tag list depth first and copies the outline tags into a deque, entering a sprite at its
 * own position so that file order holds.
 */
#include "support/shape_tags.h"

namespace kestrel::test {

namespace {

void collect(const swf::TagList& tags, std::deque<swf::Tag>& out) {
  for (const swf::Tag& tag : tags) {
    if (const auto* sprite = std::get_if<swf::DefineSprite>(&tag.variant())) {
      collect(sprite->tags, out);
    } else if (std::holds_alternative<swf::DefineShape>(tag.variant()) ||
               std::holds_alternative<swf::DefineMorphShape>(tag.variant()) ||
               std::holds_alternative<swf::DefineFont2>(tag.variant())) {
      // A deque's push_back leaves references to earlier elements valid.
      out.push_back(tag);
    }
  }
}

}  // namespace

std::deque<swf::Tag> outline_tags(const swf::TagList& tags) {
  std::deque<swf::Tag> out;
  collect(tags, out);
  return out;
}

}  // namespace kestrel::test
