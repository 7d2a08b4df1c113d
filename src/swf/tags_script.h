#pragma once
// Script and movie-information tags: DoAction, DoInitAction, DoABC, ExportAssets,
// SymbolClass, FileAttributes, Metadata.

#include "swf/tag_code.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::swf {

// DoAction (12): the action bytes, raw.
struct DoAction {
  std::uint16_t code = TagCode::DoAction;
  std::vector<std::uint8_t> actions;
  bool operator==(const DoAction&) const = default;
};

// DoInitAction (59): the sprite the actions belong to and the action bytes, raw.
struct DoInitAction {
  std::uint16_t code = TagCode::DoInitAction;
  std::uint16_t sprite_id = 0;
  std::vector<std::uint8_t> actions;
  bool operator==(const DoInitAction&) const = default;
};

// DoABC without flags and name (72) and with them (82); `abc` is the bytecode, raw.
struct DoAbc {
  std::uint16_t code = TagCode::DoAbc;
  std::optional<std::uint32_t> flags;  // code 82 only
  std::string name;                    // raw bytes; empty for code 72
  std::vector<std::uint8_t> abc;
  bool operator==(const DoAbc&) const = default;
};

// An (id, name) pair of ExportAssets and SymbolClass; the name is raw bytes.
struct AssetName {
  std::uint16_t id = 0;
  std::string name;
  bool operator==(const AssetName&) const = default;
};

// ExportAssets (56).
struct ExportAssets {
  std::uint16_t code = TagCode::ExportAssets;
  std::vector<AssetName> assets;
  bool operator==(const ExportAssets&) const = default;
};

// SymbolClass (76).
struct SymbolClass {
  std::uint16_t code = TagCode::SymbolClass;
  std::vector<AssetName> symbols;
  bool operator==(const SymbolClass&) const = default;
};

// FileAttributes (69): the flag word as stored, with accessors for the defined bits.
struct FileAttributes {
  std::uint16_t code = TagCode::FileAttributes;
  std::uint32_t flags = 0;
  bool use_direct_blit() const { return flags & 0x40; }
  bool use_gpu() const { return flags & 0x20; }
  bool has_metadata() const { return flags & 0x10; }
  bool actionscript3() const { return flags & 0x08; }
  bool no_cross_domain_cache() const { return flags & 0x04; }
  bool use_relative_urls() const { return flags & 0x02; }
  bool use_network() const { return flags & 0x01; }
  bool operator==(const FileAttributes&) const = default;
};

// Metadata (77): the XML text, raw bytes.
struct Metadata {
  std::uint16_t code = TagCode::Metadata;
  std::string text;
  bool operator==(const Metadata&) const = default;
};

}  // namespace kestrel::swf
