#pragma once
// SwfBuilder: writes SWF movies for test fixtures.
//
//   auto file = SwfBuilder()
//                   .add(rect_shape(1, {0, 2000, 0, 1000}, {255, 0, 0, 255}))
//                   .add(place(1, 1))
//                   .show_frame()
//                   .cws();
//
// Every tag the reader knows can be added as its swf:: struct (add()); any bytes can be
// added under any code (add_raw()). The movie is packed as FWS, CWS or ZWS, the latter with
// or without the LZMA end marker. FileLength and the frame count are filled in unless set.

#include "swf/swf.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrel::test {

// One tag record (header and body) as the reader parses it.
swf::Bytes encode_tag(const swf::Tag& tag);
// A tag record from a code and raw body bytes; a long header is used when the body needs it
// or when `long_header` asks for it.
swf::Bytes encode_raw_tag(std::uint16_t code, swf::ByteSpan body, bool long_header = false);

enum class LzmaEndMarker { With, Without };

class SwfBuilder {
 public:
  SwfBuilder& version(std::uint8_t v);
  SwfBuilder& stage(swf::Rect twips);
  SwfBuilder& frame_rate(std::uint16_t rate_8_8);
  // Header frame count; by default the number of ShowFrame tags at the root.
  SwfBuilder& frame_count(std::uint16_t n);
  // FileLength as written; by default the true uncompressed length.
  SwfBuilder& declared_length(std::uint32_t n);

  SwfBuilder& add(const swf::Tag& tag);
  SwfBuilder& add_raw(std::uint16_t code, swf::ByteSpan body, bool long_header = false);
  // Bytes appended to the tag stream as they are (a cut tag, padding).
  SwfBuilder& add_bytes(swf::ByteSpan bytes);
  SwfBuilder& show_frame();
  SwfBuilder& end();

  // The tag stream.
  const swf::Bytes& body() const { return body_; }
  // The uncompressed movie after byte 8: stage RECT, frame rate, frame count, tags.
  swf::Bytes uncompressed() const;
  swf::Bytes fws() const;
  swf::Bytes cws() const;
  swf::Bytes zws(LzmaEndMarker marker = LzmaEndMarker::With) const;
  swf::Bytes build(swf::Compression c) const;

 private:
  swf::Bytes file_header(const char* signature, std::size_t uncompressed_size) const;

  std::uint8_t version_ = 10;
  swf::Rect stage_{0, 11000, 0, 8000};
  std::uint16_t frame_rate_ = 24 * 256;
  std::optional<std::uint16_t> frame_count_;
  std::optional<std::uint32_t> declared_length_;
  std::uint16_t show_frames_ = 0;
  swf::Bytes body_;
};

// Small tags most fixtures need.
// A DefineShape3 of one solid-filled rectangle with the given bounds (twips).
swf::DefineShape rect_shape(std::uint16_t id, swf::Rect bounds, swf::Rgba color);
// A PlaceObject2 that places `character` at `depth`, with a matrix when given.
swf::PlaceObject place(std::uint16_t character, std::uint16_t depth, std::optional<swf::Matrix> matrix = {});
// A RemoveObject2 that clears `depth`.
swf::RemoveObject remove(std::uint16_t depth);

}  // namespace kestrel::test
