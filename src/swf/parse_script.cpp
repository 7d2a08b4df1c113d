// Script and movie-information tags: DoAction, DoInitAction, DoABC, ExportAssets,
// SymbolClass, FileAttributes, Metadata.

#include "swf/parse.h"

#include <fmt/format.h>

namespace kestrel::swf::detail {

namespace {

// DoAction: ACTIONRECORDs to the end, raw.
TagResult parse_do_action(ByteSpan body) {
  DoAction t;
  t.actions.assign(body.begin(), body.end());
  return Tag(std::move(t));
}

// DoInitAction: SpriteID UI16, ACTIONRECORDs to the end, raw.
TagResult parse_do_init_action(ByteSpan body) {
  Reader r(body);
  DoInitAction t;
  t.sprite_id = r.read_u16();
  t.actions = r.read_rest();
  return finish(r, std::move(t));
}

// DoABC (82): Flags UI32, Name STRING, ABCData to the end. Code 72: ABCData only.
TagResult parse_do_abc(std::uint16_t code, ByteSpan body) {
  Reader r(body);
  DoAbc t;
  t.code = code;
  if (code == TagCode::DoAbc) {
    t.flags = r.read_u32();
    t.name = r.read_string();
  }
  t.abc = r.read_rest();
  return finish(r, std::move(t));
}

// ExportAssets and SymbolClass: Count UI16, then (Tag UI16, Name STRING)[count].
std::vector<AssetName> read_asset_names(Reader& r) {
  std::size_t count = r.read_u16();
  std::vector<AssetName> names;
  names.reserve(std::min(count, r.remaining() / 3));
  for (std::size_t i = 0; i < count && r.ok(); ++i) {
    AssetName a;
    a.id = r.read_u16();
    a.name = r.read_string();
    names.push_back(std::move(a));
  }
  return names;
}

TagResult parse_export_assets(ByteSpan body) {
  Reader r(body);
  ExportAssets t;
  t.assets = read_asset_names(r);
  return finish(r, std::move(t));
}

TagResult parse_symbol_class(ByteSpan body) {
  Reader r(body);
  SymbolClass t;
  t.symbols = read_asset_names(r);
  return finish(r, std::move(t));
}

// FileAttributes: flags UI32.
TagResult parse_file_attributes(ByteSpan body) {
  Reader r(body);
  FileAttributes t;
  t.flags = r.read_u32();
  return finish(r, std::move(t));
}

// Metadata: XML STRING. A text that lacks its NUL is taken to the end of the tag.
TagResult parse_metadata(ByteSpan body) {
  Metadata t;
  std::size_t n = 0;
  while (n < body.size() && body[n] != 0) ++n;
  t.text.assign(reinterpret_cast<const char*>(body.data()), n);
  return Tag(std::move(t));
}

}  // namespace

TagResult parse_script_tag(std::uint16_t code, ByteSpan body) {
  switch (code) {
    case TagCode::DoAction: return parse_do_action(body);
    case TagCode::DoInitAction: return parse_do_init_action(body);
    case TagCode::DoAbcDefine:
    case TagCode::DoAbc: return parse_do_abc(code, body);
    case TagCode::ExportAssets: return parse_export_assets(body);
    case TagCode::SymbolClass: return parse_symbol_class(body);
    case TagCode::FileAttributes: return parse_file_attributes(body);
    case TagCode::Metadata: return parse_metadata(body);
    default: return std::unexpected(fmt::format("tag code {} is not a script tag", code));
  }
}

}  // namespace kestrel::swf::detail
