#pragma once
// The tags that carry outlines (DefineShape, DefineMorphShape, DefineFont2), taken from a movie's
// tag list and its sprites', parsed once and kept, so that views into their records stay valid.

#include "swf/tag.h"

#include <deque>

namespace kestrel::test {

// In file order, each sprite's outline tags where the sprite stands.
std::deque<swf::Tag> outline_tags(const swf::TagList& tags);

}  // namespace kestrel::test
