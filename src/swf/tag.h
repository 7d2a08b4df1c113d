#pragma once
// Tag: one parsed SWF tag, a variant of the tag structs. Every struct keeps the tag code it
// was read from and, for tags with several versions, the version, so that later versions
// arrive in the form of the first (DefineShape 1–4 as DefineShape, PlaceObject 1–3 as
// PlaceObject, DefineFont3 as DefineFont2, ...).

#include "swf/reader.h"
#include "swf/tags_bitmap.h"
#include "swf/tags_button.h"
#include "swf/tags_display.h"
#include "swf/tags_media.h"
#include "swf/tags_script.h"
#include "swf/tags_shape.h"
#include "swf/tags_text.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrel::swf {

// A recognised tag whose body is kept raw: JPEGTables, DefineFontInfo 1–2, DefineFontName,
// DefineFontAlignZones, CSMTextSettings, DefineButtonCxform, DefineButtonSound,
// ImportAssets 1–2, Protect, EnableDebugger 1–2, ScriptLimits, SetTabIndex, ProductInfo,
// DebugID, DefineSceneAndFrameLabelData, DefineBinaryData, DefineScalingGrid,
// EnableTelemetry.
struct RawTag {
  std::uint16_t code = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const RawTag&) const = default;
};

// A tag the reader does not know (code 3 among them), or one whose body did not parse,
// or a sprite nested too deep: its code and body bytes as stored.
struct UnknownTag {
  std::uint16_t code = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const UnknownTag&) const = default;
};

struct Tag;

namespace detail {
struct TagIndex;
}

// TagList: the tags of one timeline (the root list or a sprite's), in file order. A list read
// from a movie holds, per tag, only where its body lies in the decompressed movie (about 16
// bytes a tag) and parses a tag when it is looked at: a movie of millions of small tags costs
// what its body does. A list built in code (to write a movie, or in tests) holds its tags as
// given. Both kinds read the same way:
//
//   for (const swf::Tag& t : list) ...        // each tag parsed as the loop reaches it
//   for (auto it = list.begin(); it != list.end(); ++it) if (it.code() == ...) use(*it);
//
// A tag handed out by a read list lives as long as the iterator that parsed it (or, from
// operator[], as the value returned); keep what is needed of it, or its stored body (body()),
// which lives as long as the list.
class TagList {
 public:
  class const_iterator;
  using iterator = const_iterator;
  using value_type = Tag;
  using size_type = std::size_t;

  TagList() = default;
  TagList(std::vector<Tag> tags);  // NOLINT: a list built in code converts from its tags
  TagList(std::initializer_list<Tag> tags);
  // A read list: entries [first, first + count) of `index`.
  TagList(std::shared_ptr<const detail::TagIndex> index, std::uint32_t first, std::uint32_t count);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const_iterator begin() const;
  const_iterator end() const;
  // The tag at `i`, parsed (a copy for a built list).
  Tag operator[](std::size_t i) const;
  Tag front() const;
  Tag back() const;
  // The tag code at `i`, without parsing the tag.
  std::uint16_t code_at(std::size_t i) const;
  // The body of the tag at `i` as stored in the decompressed movie; empty for a built list.
  std::optional<ByteSpan> body_at(std::size_t i) const;
  // Appends to a built list (a read list becomes a built one, its tags parsed, first).
  void push_back(Tag tag);

  bool operator==(const TagList& other) const;

 private:
  std::vector<Tag>& built();
  std::vector<Tag> owned_;
  std::shared_ptr<const detail::TagIndex> index_;
  std::uint32_t first_ = 0;
  std::uint32_t count_ = 0;
};

// DefineSprite (39): its own tag list, which runs to its End tag (kept) or the end of the
// tag's bytes.
struct DefineSprite {
  std::uint16_t code = TagCode::DefineSprite;
  std::uint16_t id = 0;
  std::uint16_t frame_count = 0;
  TagList tags;
  bool operator==(const DefineSprite&) const;
};

using TagVariant =
    std::variant<UnknownTag, RawTag, End, ShowFrame, DefineShape, DefineMorphShape, PlaceObject, RemoveObject,
                 SetBackgroundColor, FrameLabel, DefineBits, DefineBitsLossless, DefineSprite, DefineFont, DefineFont2,
                 DefineFont4, DefineText, DefineEditText, DefineButton, DefineVideoStream, VideoFrame, DefineSound,
                 SoundStreamHead, SoundStreamBlock, StartSound, DoAction, DoInitAction, DoAbc, ExportAssets,
                 SymbolClass, FileAttributes, Metadata>;

struct Tag : TagVariant {
  using TagVariant::TagVariant;
  using TagVariant::operator=;
  const TagVariant& variant() const { return *this; }
  TagVariant& variant() { return *this; }
  // The tag code the tag was read from (or will be written with).
  std::uint16_t code() const;
  bool is_unknown() const { return std::holds_alternative<UnknownTag>(variant()); }
};

inline bool DefineSprite::operator==(const DefineSprite& o) const {
  return code == o.code && id == o.id && frame_count == o.frame_count && tags == o.tags;
}

// Walks a TagList; the tag it stands on is parsed when first looked at and lives until the
// iterator moves on.
class TagList::const_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Tag;
  using difference_type = std::ptrdiff_t;
  using pointer = const Tag*;
  using reference = const Tag&;

  const_iterator() = default;
  const_iterator(const TagList* list, std::size_t i) : list_(list), i_(i) {}
  const_iterator(const const_iterator& o) : list_(o.list_), i_(o.i_) {}
  const_iterator& operator=(const const_iterator& o) {
    list_ = o.list_;
    i_ = o.i_;
    parsed_.reset();
    return *this;
  }

  const Tag& operator*() const;
  const Tag* operator->() const { return &**this; }
  const_iterator& operator++() {
    ++i_;
    parsed_.reset();
    return *this;
  }
  void operator++(int) { ++*this; }
  bool operator==(const const_iterator& o) const { return i_ == o.i_; }

  std::size_t index() const { return i_; }
  // The tag's code, without parsing it.
  std::uint16_t code() const { return list_->code_at(i_); }
  // The tag's body as stored in the decompressed movie (lives as long as the list); empty for a
  // built list, whose tags live as long as it does.
  std::optional<ByteSpan> body() const { return list_->body_at(i_); }

 private:
  const TagList* list_ = nullptr;
  std::size_t i_ = 0;
  mutable std::optional<Tag> parsed_;
};

// The standard name of a tag code ("DefineShape3", "PlaceObject2"); "Unknown" for a code
// the reader does not recognise (3 among them).
std::string_view tag_name(std::uint16_t code);
// True when the reader recognises the code (delivers it as something other than UnknownTag
// when its body parses).
bool is_known_tag(std::uint16_t code);

}  // namespace kestrel::swf
