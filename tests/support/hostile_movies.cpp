/*
 * Builds SWF movies, and pictures to put in them, whose files are small next to what they declare,
 * unpack to or ask to have drawn. Some overstate a size in a header, some compress zeros or one
 * repeated tag, and some hold a single shape or text with a huge number of records. Zero bodies
 * are streamed through the compressor in pieces, while tag floods are laid out whole in memory and
 * compressed in one call. hostile_movies() runs the builders and names each result; they share no
 * state.
 */
#include "support/hostile_movies.h"

#include "engine/image/image_codec_detail.h"
#include "support/swf_bit_writer.h"
#include "support/swf_builder.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace kestrel::test {

namespace {

constexpr std::uint32_t kZeroBody = 500u << 20;

void put_u32_be(swf::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length counts the data alone while the CRC covers type and data, so `start` is taken after
// the length is written. `type` must point to at least four characters.
void png_chunk(swf::Bytes& out, const char* type, swf::ByteSpan data) {
  put_u32_be(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const auto crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  put_u32_be(out, static_cast<std::uint32_t>(crc));
}

// The SWF file header and the movie header before a body of `zeros` zero bytes; a zero tag
// header is an End tag, so the tag list is one End followed by padding.
swf::Bytes zero_movie_head() {
  SwfBuilder b;
  b.frame_count(1);
  return b.uncompressed();  // stage, rate and count: no tags
}

// The length field counts the unpacked movie, including the 8-byte file header.
std::uint32_t zero_movie_length() { return static_cast<std::uint32_t>(8 + zero_movie_head().size() + kZeroBody); }

// Feeds the movie header and then the zeros to `step(input, size, last)` in 1 MiB pieces.
template <class Step>
void feed_zero_movie(Step&& step) {
  // `last` is true only in the call that carries the final zeros, so a step must take that input
  // and finish its stream in the same call.
  const swf::Bytes head = zero_movie_head();
  step(head.data(), head.size(), false);
  const swf::Bytes zeros(1u << 20, 0);
  for (std::uint32_t left = kZeroBody; left > 0;) {
    const std::uint32_t n = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(zeros.size()));
    left -= n;
    step(zeros.data(), n, left == 0);
  }
}

swf::Bytes container_head(const char* signature) {
  swf::Bytes out(signature, signature + 3);
  out.push_back(10);
  const std::uint32_t length = zero_movie_length();
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  return out;
}

}  // namespace

swf::Bytes zero_body_cws() {
  swf::Bytes out = container_head("CWS");
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit failed");
  std::uint8_t buffer[64 * 1024];
  feed_zero_movie([&](const std::uint8_t* in, std::size_t size, bool last) {
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(size);
    int rc = Z_OK;
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      // A full buffer means more output may be waiting, so the loop calls again with an empty one.
      // On the last piece it also runs on until Z_STREAM_END, or the end of the stream would be
      // cut off.
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
  });
  deflateEnd(&z);
  return out;
}

namespace {

swf::Bytes zero_zws() {
  swf::Bytes out = container_head("ZWS");
  lzma_options_lzma opt{};
  lzma_lzma_preset(&opt, 1);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&s, filters) != LZMA_OK) throw std::runtime_error("LZMA encoder failed");
  // Kept apart from `out` because the compressed length goes before the data and is known only
  // once the encoder has finished.
  swf::Bytes packed;
  std::uint8_t buffer[64 * 1024];
  feed_zero_movie([&](const std::uint8_t* in, std::size_t size, bool last) {
    s.next_in = in;
    s.avail_in = size;
    lzma_ret rc = LZMA_OK;
    do {
      s.next_out = buffer;
      s.avail_out = sizeof buffer;
      rc = lzma_code(&s, last ? LZMA_FINISH : LZMA_RUN);
      packed.insert(packed.end(), buffer, buffer + (sizeof buffer - s.avail_out));
    } while (s.avail_out == 0 || (last && rc != LZMA_STREAM_END));
  });
  lzma_end(&s);
  // Compressed length UI32, then the five property bytes.
  const auto length = static_cast<std::uint32_t>(packed.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  std::uint8_t props[5];
  // The raw encoder writes no header, so the properties are added by hand. Preset 1 has pb 2, lp 0
  // and lc 3, giving (2 * 5 + 0) * 9 + 3 = 93; the dictionary size follows, low byte first.
  props[0] = static_cast<std::uint8_t>((opt.pb * 5 + opt.lp) * 9 + opt.lc);
  for (int k = 0; k < 4; ++k) props[1 + k] = static_cast<std::uint8_t>(opt.dict_size >> (8 * k));
  out.insert(out.end(), props, props + 5);
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

// Each picture declares 134,212,225 pixels of four bytes, 536,848,900 bytes in all, just under 512
// MiB. Separate ids make them sixteen pictures rather than one redefined.
swf::Bytes blank_lossless_pictures() {
  SwfBuilder b;
  for (std::uint16_t id = 1; id <= 16; ++id) {
    swf::DefineBitsLossless t;
    t.code = 36;
    t.version = 2;
    t.id = id;
    t.format = 5;
    t.width = 11585;
    t.height = 11585;
    b.add(t);
  }
  return b.show_frame().end().fws();
}

// Defines character 1 again in every frame but places it only in the first. The picture bytes go
// in unchanged, so the same tag carries a JPEG or a PNG.
swf::Bytes encoded_picture_stream(const swf::Bytes& picture, int frames) {
  SwfBuilder b;
  swf::DefineBits t;
  t.code = 21;
  t.version = 2;
  t.id = 1;
  t.image_data = picture;
  for (int f = 0; f < frames; ++f) {
    b.add(t);
    if (f == 0) b.add(place(1, 1));
    b.show_frame();
  }
  return b.end().fws();
}

// DefineText: CharacterID, TextBounds, TextMatrix, GlyphBits 1, AdvanceBits 1, then records of
// 255 glyph entries of two bits each, then the end byte.
swf::Bytes glyph_flood() {
  BitWriter w;
  w.u16(1);
  w.u8(0x00);  // an empty RECT: Nbits 0
  w.u8(0x00);  // an identity MATRIX: no scale, no rotate, translate Nbits 0
  w.u8(1);
  w.u8(1);
  for (int record = 0; record < 200000; ++record) {
    w.u8(0x80);  // a glyph record without style changes
    w.u8(255);
    // One glyph-index bit and one advance bit: the index stays 0 and the advance alternates 0, 1.
    // The 510 bits are padded to 64 bytes, so a record takes 66 bytes and the whole text about
    // 13.2 MB before compression.
    for (int g = 0; g < 255; ++g) w.ubits(g & 1, 2);
    w.align();
  }
  w.u8(0);
  SwfBuilder b;
  b.add_raw(11, w.bytes(), true).show_frame().end();
  return b.cws();
}

}  // namespace

swf::Bytes empty_tag_flood(std::uint16_t code, std::uint32_t count, const swf::Bytes& head) {
  // The upper ten bits hold the code and the lower six the length, here 0. Code 200 gives 0x3200,
  // stored as 00 32; a code above 1023 would lose its top bits.
  const auto header = static_cast<std::uint16_t>(code << 6);
  return tag_flood({static_cast<std::uint8_t>(header), static_cast<std::uint8_t>(header >> 8)}, count, head);
}

// A move acts on what already stands at its depth, so the head has to place the square first. The
// move is encoded once and its bytes are repeated.
swf::Bytes move_flood(std::uint32_t count) {
  swf::PlaceObject move;
  move.code = swf::TagCode::PlaceObject2;
  move.version = 2;
  move.move = true;
  move.depth = 1;
  SwfBuilder head;
  head.add(rect_shape(1, {0, 2000, 0, 2000}, {0, 90, 200, 255})).add(place(1, 1));
  return tag_flood(encode_tag(move), count, head.body());
}

// `tag` and `head` must already be encoded tags, since they are copied in as they stand. The
// header's frame count stays 1 even when the repeated tag is ShowFrame.
swf::Bytes tag_flood(const swf::Bytes& tag, std::uint32_t count, const swf::Bytes& head) {
  SwfBuilder b;
  b.frame_count(1);
  swf::Bytes body = b.uncompressed();  // stage, rate and count: no tags
  body.insert(body.end(), head.begin(), head.end());
  body.reserve(body.size() + tag.size() * std::size_t{count} + 4);
  for (std::uint32_t i = 0; i < count; ++i) body.insert(body.end(), tag.begin(), tag.end());
  body.insert(body.end(), {0x40, 0x00, 0x00, 0x00});  // ShowFrame, End
  swf::Bytes out{'C', 'W', 'S', 10};
  const auto length = static_cast<std::uint32_t>(8 + body.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  // compress2 needs room for the worst case. It then sets `packed` to the real size, to which the
  // second resize trims the output.
  uLongf packed = compressBound(static_cast<uLong>(body.size()));
  const std::size_t start = out.size();
  out.resize(start + packed);
  if (compress2(out.data() + start, &packed, body.data(), static_cast<uLong>(body.size()), 9) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(start + packed);
  return out;
}

// The CRCs are computed over the stated size, so the header is consistent in itself although no
// pixel data follows.
swf::Bytes png_with_size(std::uint32_t width, std::uint32_t height) {
  swf::Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  swf::Bytes ihdr;
  put_u32_be(ihdr, width);
  put_u32_be(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", {});
  png_chunk(out, "IEND", {});
  return out;
}

swf::Bytes jpeg_claiming(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba(16 * 16 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 37);
  image::detail::VectorSink sink;
  if (!image::detail::encode_jpeg_to(sink, rgba, 16, 16, 90)) throw std::runtime_error("JPEG encoding failed");
  swf::Bytes jpeg = std::move(sink.bytes);
  // SOF0: marker, length UI16, precision UI8, height UI16, width UI16 (big-endian).
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    // Overwrites the size in place; the compressed data still describes 16 x 16 pixels. The fields
    // are 16 bits wide, so larger values keep only their low half: 11000 = 0x2AF8 goes in as 2A
    // F8.
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  throw std::runtime_error("no frame header in the JPEG");
}

// Draws one closed outline from (0, 0). The staircase steps right and down by turns to (500000,
// 500000), then returns along the bottom and up the left side. The sawtooth alternates between y
// -1 and 0 as far as x 1000000, then closes round a strip 1000 units deep.
swf::Bytes staircase_movie(bool sawtooth) {
  constexpr int kEdges = 1000000;
  constexpr std::int32_t kSide = kEdges / 2;
  swf::DefineShape s;
  s.code = 32;
  s.version = 3;
  s.id = 1;
  s.bounds = sawtooth ? swf::Rect{0, kEdges, -1, 1000} : swf::Rect{0, kSide, 0, kSide};
  swf::FillStyle fill;
  fill.color = {40, 90, 200, 255};
  s.shape.styles.fill_styles.push_back(fill);
  swf::StyleChange start;
  start.move_to = swf::Point{0, 0};
  start.fill_style0 = 1;
  s.shape.records.reserve(kEdges + 4);
  s.shape.records.emplace_back(start);
  for (int i = 0; i < kEdges; ++i) {
    if (sawtooth) {
      s.shape.records.emplace_back(swf::StraightEdge{1, i % 2 == 0 ? -1 : 1});
    } else {
      s.shape.records.emplace_back(i % 2 == 0 ? swf::StraightEdge{1, 0} : swf::StraightEdge{0, 1});
    }
  }
  // An edge record holds deltas of at most 17 bits, so the long closing edges go in pieces.
  const auto long_edge = [&](std::int32_t dx, std::int32_t dy) {
    // Pieces of 50,000 or 25,000 units fit a signed 17-bit delta. Both lengths divide by 20
    // exactly; a remainder would leave the outline open.
    constexpr int kPieces = 20;
    for (int k = 0; k < kPieces; ++k) s.shape.records.emplace_back(swf::StraightEdge{dx / kPieces, dy / kPieces});
  };
  if (sawtooth) {
    s.shape.records.emplace_back(swf::StraightEdge{0, 1000});
    long_edge(-kEdges, 0);
    s.shape.records.emplace_back(swf::StraightEdge{0, -1000});
  } else {
    long_edge(-kSide, 0);
    long_edge(0, -kSide);
  }
  // Scaled into the default 550 × 400 stage (11000 × 8000 twips).
  swf::Matrix m;
  if (sawtooth) {
    // Scales are 16.16 fixed point and the division rounds down: 720896 / 1000 gives 720, so the
    // shape comes out about 10,986 twips wide, just inside the stage.
    m.a = 65536 * 11 / 1000;  // 11000 twips wide
    m.d = 65536 * 4;
  } else {
    m.a = m.d = 65536 * 8000 / kSide;  // 8000 twips square
  }
  SwfBuilder b;
  b.add(s).add(place(1, 1, m)).show_frame().end();
  return b.fws();
}

swf::Bytes long_edit_text_movie(std::uint32_t characters, std::uint32_t lines, std::uint16_t kerning_pairs) {
  swf::DefineFont2 font;
  font.code = swf::TagCode::DefineFont2;
  font.version = 2;
  font.id = 1;
  font.has_layout = true;
  swf::StyleChange start;
  start.move_to = swf::Point{100, -800};
  start.fill_style1 = 1;
  swf::Shape bar;
  bar.records = {start, swf::StraightEdge{200, 0}, swf::StraightEdge{0, 800}, swf::StraightEdge{-200, 0},
                 swf::StraightEdge{0, -800}};
  font.glyphs = {bar};
  font.codes = {'A'};
  swf::FontLayout layout;
  layout.ascent = 800;
  layout.descent = 200;
  layout.advances = {400};
  layout.bounds = {{}};
  // Counts through code pairs, skipping A A, until one place is left for it. Testing size + 1
  // avoids an underflow when `kerning_pairs` is 0. For 65535 pairs the counter ends at 65534, so
  // no pair repeats.
  for (std::uint32_t pair = 0; layout.kerning.size() + 1 < kerning_pairs; ++pair) {
    const auto left = static_cast<std::uint16_t>(pair >> 8), right = static_cast<std::uint16_t>(pair & 0xFF);
    if (left != 'A' || right != 'A') layout.kerning.push_back({left, right, 10});
  }
  // The text uses only this pair, and a search from the front passes every other one first. Its
  // adjustment of 0 leaves the spacing alone.
  if (kerning_pairs > 0) layout.kerning.push_back({'A', 'A', 0});
  font.layout = layout;

  swf::DefineEditText field;
  field.id = 2;
  field.bounds = {0, 2000, 0, 600};
  field.has_text = true;
  field.multiline = lines > 1;
  // Rounds down: 10 characters over 3 lines give three lines of 3, and one letter is dropped.
  // `lines` 0 counts as 1.
  const std::uint32_t per_line = characters / std::max<std::uint32_t>(lines, 1);
  field.initial_text.reserve(characters + lines);
  for (std::uint32_t line = 0; line < std::max<std::uint32_t>(lines, 1); ++line) {
    if (line > 0) field.initial_text.push_back('\r');
    field.initial_text.append(per_line, 'A');
  }
  field.has_text_color = true;
  field.color = {0, 0, 255, 255};
  field.has_font = true;
  field.font_id = 1;
  field.font_height = 400;
  SwfBuilder b;
  b.add(font).add(field).add(place(2, 1)).show_frame().end();
  return b.cws();
}

// Each call builds all the movies anew, which includes compressing 500 MiB of zeros twice. Entries
// without a third value keep beyond_tag_budget false.
std::vector<HostileMovie> hostile_movies() {
  std::vector<HostileMovie> movies;
  movies.push_back({"16 blank DefineBitsLossless2 of 11585 x 11585", blank_lossless_pictures()});
  movies.push_back(
      {"DefineBitsJPEG2 claiming 11000 x 11000, 8 frames", encoded_picture_stream(jpeg_claiming(11000, 11000), 8)});
  movies.push_back(
      {"PNG claiming 11000 x 11000 with an empty IDAT", encoded_picture_stream(png_with_size(11000, 11000), 1)});
  movies.push_back({"CWS of 500 MiB of zeros", zero_body_cws()});
  movies.push_back({"ZWS of 500 MiB of zeros", zero_zws()});
  movies.push_back({"DefineText of 200000 x 255 glyph entries (CWS)", glyph_flood()});
  movies.push_back({"DefineShape of 1000000 staircase edges", staircase_movie()});
  movies.push_back(
      {"DefineEditText of 1000000 characters in a 100 x 30 px field (CWS)", long_edit_text_movie(1'000'000)});
  movies.push_back({"DefineEditText of 1000000 characters in a font of 65535 kerning pairs (CWS)",
                    long_edit_text_movie(1'000'000, 1, 65535)});
  movies.push_back({"20000000 empty tags (CWS)", empty_tag_flood(200, 20'000'000), true});
  movies.push_back({"5000000 empty SoundStreamBlocks (CWS)",
                    empty_tag_flood(swf::TagCode::SoundStreamBlock, 5'000'000, encode_tag(swf::SoundStreamHead{})),
                    true});
  // Within the reader's tag budget: every tag is kept.
  movies.push_back({"1000000 ShowFrames (CWS)", empty_tag_flood(swf::TagCode::ShowFrame, 1'000'000)});
  // Just under the budget (the head and the closing ShowFrame and End make up the rest).
  movies.push_back({"3145000 empty tags (CWS)", empty_tag_flood(200, 3'145'000)});
  movies.push_back({"3145000 ShowFrames (CWS)", empty_tag_flood(swf::TagCode::ShowFrame, 3'145'000)});
  movies.push_back({"3145000 PlaceObject2 moves (CWS)", move_flood(3'145'000)});
  return movies;
}

}  // namespace kestrel::test
