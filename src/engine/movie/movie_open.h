#pragma once
// Opening a movie: the reader's one door (decompression, then the tag parse, as swf::read_movie)
// with its refusal turned into the program's error. Every part of the engine that reads a
// movie's tags opens it here.

#include "model/app_error.h"
#include "swf/swf.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrel {

// The words put before the reader's own text when a movie does not open. The header probe and
// the sound track have always said the second, the movie document and the render engine the
// first; the page, stored job errors and logs show them as they are, so each caller keeps its own.
inline constexpr std::string_view kDecompressionFailed = "SWF decompression failed: ";
inline constexpr std::string_view kFailedToDecompress = "Failed to decompress SWF: ";
// The words each of them puts before a refusal of the tag parse (a movie of too many tags).
inline constexpr std::string_view kParsingFailed = "SWF parsing failed: ";
inline constexpr std::string_view kFailedToParse = "Failed to parse SWF: ";

// The reader's refusal of a movie (its plain text) as a SwfParse error: `wording`, then the text.
AppError movie_refused(std::string_view wording, std::string_view reader_text);

// Decompresses (at the reader's size limit) and parses a whole movie file. `stop`, when given, is
// looked at while the body is decompressed and while its tags are parsed; once it is set the
// opening fails like any refusal, with the reader's swf::kDecompressStopped or swf::kParseStopped
// text. A refusal of the tag parse is put after the
// parse words that go with `wording`.
Result<swf::Movie> open_movie(std::span<const std::uint8_t> file, std::string_view wording,
                              const std::atomic<bool>* stop = nullptr);

}  // namespace kestrel
