#pragma once
// Helpers of the SWF reader's corpus tests: counting tags by the manifest's names. The corpus's
// files and manifest come from support/corpus.h.

#include "support/corpus.h"
#include "swf/swf.h"

#include <map>
#include <string>
#include <vector>

namespace kestrel::test {

// The corpus manifest's name for a tag: the standard name, "DoABC(old)" for code 72 and
// "Unknown<code>" for codes the reader does not know.
inline std::string manifest_tag_name(std::uint16_t code) {
  if (code == 72) return "DoABC(old)";
  if (!swf::is_known_tag(code)) return "Unknown" + std::to_string(code);
  return std::string(swf::tag_name(code));
}

// Histogram of a tag list as the manifest writes it: tags inside sprites (at any depth)
// under a "sprite:" prefix.
inline void count_tags(const swf::TagList& tags, bool in_sprite, std::map<std::string, int>& out) {
  for (const swf::Tag& t : tags) {
    out[(in_sprite ? "sprite:" : "") + manifest_tag_name(t.code())]++;
    if (auto* s = std::get_if<swf::DefineSprite>(&t)) count_tags(s->tags, true, out);
  }
}

}  // namespace kestrel::test
