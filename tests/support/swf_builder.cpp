// SwfBuilder: the movie header and the FWS, CWS and ZWS containers.

#include "support/swf_builder.h"

#include "support/swf_bit_writer.h"
#include "support/swf_builder_records.h"

#include <lzma.h>
#include <zlib.h>

#include <stdexcept>

namespace kestrel::test {

SwfBuilder& SwfBuilder::version(std::uint8_t v) {
  version_ = v;
  return *this;
}
SwfBuilder& SwfBuilder::stage(swf::Rect twips) {
  stage_ = twips;
  return *this;
}
SwfBuilder& SwfBuilder::frame_rate(std::uint16_t rate_8_8) {
  frame_rate_ = rate_8_8;
  return *this;
}
SwfBuilder& SwfBuilder::frame_count(std::uint16_t n) {
  frame_count_ = n;
  return *this;
}
// The value replaces the computed length in every container, so the header can disagree with the
// data that follows it.
SwfBuilder& SwfBuilder::declared_length(std::uint32_t n) {
  declared_length_ = n;
  return *this;
}

// Only ShowFrame tags added at this level raise the default frame count. Those nested in a
// DefineSprite are encoded as part of its body and are not seen here.
SwfBuilder& SwfBuilder::add(const swf::Tag& tag) {
  if (std::holds_alternative<swf::ShowFrame>(tag)) ++show_frames_;
  return add_bytes(encode_tag(tag));
}

// Code 1 is ShowFrame, so a raw one counts as a frame just as a typed one does, whatever its body
// holds.
SwfBuilder& SwfBuilder::add_raw(std::uint16_t code, swf::ByteSpan body, bool long_header) {
  if (code == 1) ++show_frames_;
  return add_bytes(encode_raw_tag(code, body, long_header));
}

// The bytes are not parsed, so a ShowFrame among them leaves the default frame count as it was.
SwfBuilder& SwfBuilder::add_bytes(swf::ByteSpan bytes) {
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  return *this;
}

SwfBuilder& SwfBuilder::show_frame() { return add(swf::ShowFrame{}); }
SwfBuilder& SwfBuilder::end() { return add(swf::End{}); }

// No End tag is appended here; the stream has one only if the caller added it.
swf::Bytes SwfBuilder::uncompressed() const {
  BitWriter w;
  write::rect(w, stage_);
  w.u16(frame_rate_);
  w.u16(frame_count_.value_or(show_frames_));
  w.bytes(body_);
  // The writer is local, so its buffer is moved out; bytes() returns a reference and a plain
  // return would copy.
  return std::move(w.bytes());
}

swf::Bytes SwfBuilder::file_header(const char* signature, std::size_t uncompressed_size) const {
  BitWriter w;
  w.bytes({reinterpret_cast<const std::uint8_t*>(signature), 3});
  w.u8(version_);
  // The 8 is the header itself: three signature bytes, the version and this four-byte length. CWS
  // and ZWS store the uncompressed length too, not the packed one.
  w.u32(declared_length_.value_or(static_cast<std::uint32_t>(8 + uncompressed_size)));
  return std::move(w.bytes());
}

swf::Bytes SwfBuilder::fws() const {
  swf::Bytes data = uncompressed();
  swf::Bytes out = file_header("FWS", data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

swf::Bytes SwfBuilder::cws() const {
  swf::Bytes data = uncompressed();
  swf::Bytes out = file_header("CWS", data.size());
  // compressBound gives the worst case, so one call is enough. `size` goes in as the buffer's
  // capacity and comes out as the bytes written, which is all that is copied below.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  swf::Bytes packed(size);
  if (compress2(packed.data(), &size, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK) {
    throw std::runtime_error("zlib compression failed");
  }
  out.insert(out.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(size));
  return out;
}

swf::Bytes SwfBuilder::zws(LzmaEndMarker marker) const {
  swf::Bytes data = uncompressed();
  lzma_options_lzma opt{};
  lzma_lzma_preset(&opt, 6);
  opt.dict_size = 1 << 16;
  // LZMA1 always writes the end marker; LZMA1EXT without its flag leaves it out.
  bool with_marker = marker == LzmaEndMarker::With;
  opt.ext_flags = 0;
  lzma_filter filters[2] = {{with_marker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &opt},
                            {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&s, filters) != LZMA_OK) throw std::runtime_error("LZMA encoder failed");
  // Room for data that does not compress. The whole input goes through one lzma_code call, so if
  // the output still did not fit, the result would not be LZMA_STREAM_END and the function would
  // throw.
  swf::Bytes packed(data.size() + data.size() / 2 + 1024);
  s.next_in = data.data();
  s.avail_in = data.size();
  s.next_out = packed.data();
  s.avail_out = packed.size();
  lzma_ret rc = lzma_code(&s, LZMA_FINISH);
  std::size_t packed_size = packed.size() - s.avail_out;
  // The encoder is freed before the result is checked, so a throw does not leak it.
  lzma_end(&s);
  if (rc != LZMA_STREAM_END) throw std::runtime_error("LZMA encoding failed");

  swf::Bytes out = file_header("ZWS", data.size());
  BitWriter w;
  // This length covers the LZMA data alone, without the five property bytes that follow it.
  w.u32(static_cast<std::uint32_t>(packed_size));
  // The raw encoder writes no header, so the properties are packed here. With the preset's lc 3,
  // lp 0 and pb 2 the byte is (2 * 5 + 0) * 9 + 3 = 93.
  w.u8(static_cast<std::uint8_t>((opt.pb * 5 + opt.lp) * 9 + opt.lc));
  w.u32(opt.dict_size);
  out.insert(out.end(), w.bytes().begin(), w.bytes().end());
  out.insert(out.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed_size));
  return out;
}

swf::Bytes SwfBuilder::build(swf::Compression c) const {
  switch (c) {
    case swf::Compression::Zlib: return cws();
    case swf::Compression::Lzma: return zws();
    case swf::Compression::None: break;
  }
  return fws();
}

swf::DefineShape rect_shape(std::uint16_t id, swf::Rect b, swf::Rgba color) {
  swf::DefineShape s;
  s.code = 32;
  s.version = 3;
  s.id = id;
  s.bounds = b;
  swf::FillStyle fill;
  fill.color = color;
  s.shape.styles.fill_styles.push_back(fill);
  swf::StyleChange start;
  start.move_to = swf::Point{b.x_min, b.y_min};
  // Fill indices count from 1, with 0 meaning no fill. The four edges then run right, down, left
  // and up, and their deltas sum to zero, which closes the outline.
  start.fill_style0 = 1;
  s.shape.records.emplace_back(start);
  s.shape.records.emplace_back(swf::StraightEdge{b.x_max - b.x_min, 0});
  s.shape.records.emplace_back(swf::StraightEdge{0, b.y_max - b.y_min});
  s.shape.records.emplace_back(swf::StraightEdge{b.x_min - b.x_max, 0});
  s.shape.records.emplace_back(swf::StraightEdge{0, b.y_min - b.y_max});
  return s;
}

swf::PlaceObject place(std::uint16_t character, std::uint16_t depth, std::optional<swf::Matrix> matrix) {
  swf::PlaceObject p;
  p.code = 26;
  p.version = 2;
  p.character_id = character;
  p.depth = depth;
  p.matrix = matrix;
  return p;
}

// Version 2 makes the tag writer leave out the character id and write the depth alone.
swf::RemoveObject remove(std::uint16_t depth) {
  swf::RemoveObject r;
  r.code = swf::TagCode::RemoveObject2;
  r.version = 2;
  r.depth = depth;
  return r;
}

}  // namespace kestrel::test
