#pragma once
// The SWF reader: container (FWS, CWS, ZWS) and the tag list.
//
//   auto movie = swf::read_movie(file_bytes);   // header + tags (decompress, then parse_tags)
//   for (const swf::Tag& t : movie->tags) ...    // each tag parsed as the loop reaches it
//
// swf::decompress alone gives the header and the uncompressed tag body. Failures are plain texts
// that say what failed; damage the reader can live with becomes a warning.

#include "swf/reader.h"
#include "swf/records.h"
#include "swf/tag.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::swf {

enum class Compression : std::uint8_t { None, Zlib, Lzma };

// Decompressed bodies larger than this are refused.
inline constexpr std::uint64_t kMaxDecompressedSize = 512ull * 1024 * 1024;
// A decompression produces at most this much between two looks at its stop flag (a few
// milliseconds of work).
inline constexpr std::size_t kDecompressStep = 8u * 1024 * 1024;
// The failure of a decompression whose stop flag was set.
inline constexpr std::string_view kDecompressStopped = "decompression stopped";
// Sprites nested deeper than this are delivered as UnknownTag.
inline constexpr int kMaxSpriteDepth = 32;
// A shape (or glyph, or morph shape's edge list) of more records than this (edges and style
// changes) is delivered as UnknownTag: each record costs tens of bytes here and far more when
// it is tessellated.
inline constexpr std::size_t kMaxShapeEdges = std::size_t{1} << 20;
// Tags of one parse (root and sprite lists together). A read tag costs 16 bytes in its list, but
// each control tag costs about 200 more in the movie built from it and in its compiled timeline,
// while an empty tag takes two bytes of the file (a 39 KB compressed file can hold 20 million),
// so a movie of more is refused. Real long movies fit: a 30-minute cartoon at 24 frames a second
// with 70 tags a frame holds 3 024 000, and 10 000 shapes moving for 300 frames 3 010 000.
inline constexpr std::uint64_t kMaxTags = std::uint64_t{3} << 20;
// A tag walk (the parse, and the walks of its callers) looks at its stop flag after this many
// tags: well under a millisecond of work.
inline constexpr std::uint64_t kStopCheckTags = 4096;
// The failure of a tag parse whose stop flag was set.
inline constexpr std::string_view kParseStopped = "tag parse stopped";
// Glyph entries of all DefineText tags of one parse (root and sprites) together; a text tag
// that would go beyond it is delivered as UnknownTag.
inline constexpr std::uint64_t kMaxTextGlyphs = 4'000'000;

struct Header {
  std::string signature;  // "FWS", "CWS", "ZWS" (also "GFX" plain, "CFX" zlib)
  Compression compression = Compression::None;
  std::uint8_t version = 0;
  std::uint32_t file_length = 0;  // declared uncompressed length, header included
  Rect frame_size;                // stage, twips
  std::uint16_t frame_rate = 0;   // 8.8 fixed point, as stored
  std::uint16_t frame_count = 0;  // as stored; often differs from the ShowFrame count
  double frames_per_second() const { return frame_rate / 256.0; }
  // The stage in whole pixels: the frame size's extent / kTwipsPerPixel, the remainder dropped; an
  // extent whose max lies below its min gives 0.
  std::uint32_t stage_width() const;
  std::uint32_t stage_height() const;
};

struct Decompressed {
  Header header;
  Bytes body;  // the tag stream after the header's frame count
  // Damage that did not stop the reader, e.g. "zlib stream ended after 1740 of 3027 bytes".
  std::vector<std::string> warnings;
  // The warning that says the body holds fewer bytes than the header declares (the file, or
  // its compressed stream, ends early), when it does: the movie is cut short.
  std::optional<std::string> cut_short;
};

// Bytes of the file signature ("FWS", "CWS", "ZWS", "GFX", "CFX").
inline constexpr std::size_t kSignatureSize = 3;

// The reader's refusal of a file's first bytes (empty, cut inside the signature, or a signature
// it does not read), or nothing when decompress would go on past them.
std::optional<std::string> check_signature(ByteSpan head);

// How many bytes of a file that starts with `head` (its first 8 bytes, or all of a shorter file)
// and holds `file_size` bytes decompress can use: an uncompressed body past its declared length
// is never read, and a compressed one needs no more input than any stream that decodes to the
// most it may produce. Fails, with decompress's own text, when an uncompressed body is beyond
// `max_size`, so a huge file is refused before it is read. A head decompress refuses needs
// nothing past itself.
std::expected<std::uint64_t, std::string> file_bytes_needed(ByteSpan head, std::uint64_t file_size,
                                                            std::uint64_t max_size = kMaxDecompressedSize);

// Decompresses a whole file. Fails on a bad signature, a header that is cut short or
// damaged, corrupt compressed data, or a body beyond kMaxDecompressedSize. A stream that
// ends before the declared length delivers what it holds with a warning. `max_size` bounds
// the decompressed body (tests lower it). `stop`, when given, is looked at between steps of at
// most kDecompressStep output bytes; once it is set the call fails with kDecompressStopped.
std::expected<Decompressed, std::string> decompress(ByteSpan file, std::uint64_t max_size = kMaxDecompressedSize,
                                                    const std::atomic<bool>* stop = nullptr);

// The same movie as an uncompressed (FWS) file: the signature FWS, the version, the true length
// of what follows, then the decompressed movie header and tag stream as stored. Fails as
// decompress does, `stop` included.
std::expected<Bytes, std::string> uncompressed_file(ByteSpan file, std::uint64_t max_size = kMaxDecompressedSize,
                                                    const std::atomic<bool>* stop = nullptr);

struct ParseResult {
  TagList tags;  // in file order, End tags included
  std::vector<std::string> warnings;
  // Set, with no tags kept, when the body holds more tags than the parse allows, or with
  // kParseStopped when its stop flag was set.
  std::optional<std::string> refused;
};

// Parses a tag body (root or any tag list) into tags. Every tag is parsed once here, to find
// whether it parses: a tag whose body does not becomes an UnknownTag with a warning; a last tag
// that runs past the data ends the list with a warning. The list keeps the body (the first form
// copies it) and parses a tag again each time it is looked at. Only a body of more tags than
// `max_tags` is refused (see ParseResult::refused); tests lower the bound. `stop`, when given, is
// looked at every few thousand tags; once it is set the parse is refused with kParseStopped.
ParseResult parse_tags(ByteSpan body, std::uint8_t version, std::uint64_t max_tags = kMaxTags,
                       const std::atomic<bool>* stop = nullptr);
ParseResult parse_tags(Bytes&& body, std::uint8_t version, std::uint64_t max_tags = kMaxTags,
                       const std::atomic<bool>* stop = nullptr);

struct Movie {
  Header header;
  TagList tags;                          // holds the decompressed body its tags lie in
  std::vector<std::string> warnings;     // decompression's, then the tag parse's
  std::optional<std::string> cut_short;  // as in Decompressed
};

// The movie of a decompressed file: parse_tags on its body (with `stop`), whose refusal is the
// failure; the body moves into the tag list.
std::expected<Movie, std::string> movie_from(Decompressed&& decompressed, const std::atomic<bool>* stop = nullptr);

// Opens a movie: decompress (with its `max_size` and `stop`, and its failures), then movie_from
// (with `stop`). The tags hold the decompressed body for as long as they live.
std::expected<Movie, std::string> read_movie(ByteSpan file, std::uint64_t max_size = kMaxDecompressedSize,
                                             const std::atomic<bool>* stop = nullptr);

}  // namespace kestrel::swf
