#pragma once
// Helpers of the SWF reader's corpus tests: reading corpus files and counting tags by name.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/paths.h"
#include "swf/swf.h"

namespace kestrel::test {

inline swf::Bytes read_file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return swf::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline nlohmann::json read_json(const std::filesystem::path& p) {
  std::ifstream in(p);
  return nlohmann::json::parse(in);
}

// The corpus manifest's name for a tag: the standard name, "DoABC(old)" for code 72 and
// "Unknown<code>" for codes the reader does not know.
inline std::string manifest_tag_name(std::uint16_t code) {
  if (code == 72) return "DoABC(old)";
  if (!swf::is_known_tag(code)) return "Unknown" + std::to_string(code);
  return std::string(swf::tag_name(code));
}

// Histogram of a tag list as the manifest writes it: tags inside sprites (at any depth)
// under a "sprite:" prefix.
inline void count_tags(const std::vector<swf::Tag>& tags, bool in_sprite, std::map<std::string, int>& out) {
  for (const swf::Tag& t : tags) {
    out[(in_sprite ? "sprite:" : "") + manifest_tag_name(t.code())]++;
    if (auto* s = std::get_if<swf::DefineSprite>(&t)) count_tags(s->tags, true, out);
  }
}

// Every movie file of the corpus (manifest paths, relative to the corpus folder).
inline std::vector<std::filesystem::path> corpus_movies() {
  std::vector<std::filesystem::path> files;
  auto dir = corpus_dir();
  for (const auto& e : read_json(dir / "MANIFEST.json")) files.push_back(dir / e["path"].get<std::string>());
  return files;
}

}  // namespace kestrel::test
