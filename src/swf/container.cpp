// The SWF container: signature, FileLength, zlib (CWS) or LZMA (ZWS) body, and the movie
// header (stage RECT, frame rate, frame count).

#include "swf/inflate.h"
#include "swf/output_buffer.h"
#include "swf/parse.h"
#include "swf/swf.h"
#include "swf/twips.h"

#include <fmt/format.h>
#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kestrel::swf {

namespace {

constexpr std::size_t kFileHeaderSize = 8;   // signature, version, FileLength
constexpr std::size_t kLzmaHeaderSize = 17;  // + compressed length UI32, 5 property bytes
struct Inflated {
  Bytes data;
  bool cut_short = false;  // the stream or its input ended before `wanted` bytes
};

std::string too_large(std::uint64_t wanted, std::uint64_t limit) {
  return fmt::format("decompressed body of {} declared bytes exceeds the limit of {} bytes", wanted, limit);
}

// Inflates until `wanted` bytes exist, the stream ends or the input runs out. A stream
// that has produced every wanted byte need not reach its end.
std::expected<Inflated, std::string> inflate_body(ByteSpan in, std::uint64_t wanted, std::uint64_t max_size,
                                                  const std::atomic<bool>* stop) {
  const std::uint64_t limit = std::min(wanted, max_size);
  auto inflated = inflate_zlib(in, limit, wanted, stop);
  if (!inflated) return std::unexpected(inflated.error());
  if (inflated->data.size() >= limit && limit < wanted && !inflated->stream_end) {
    return std::unexpected(too_large(wanted, max_size));
  }
  Inflated result;
  result.cut_short = inflated->data.size() < wanted;
  result.data = std::move(inflated->data);
  return result;
}

struct LzmaEnd {
  void operator()(lzma_stream* s) const { lzma_end(s); }
};

// Raw LZMA1 with the five stored property bytes; the end marker may or may not be there,
// so decoding stops at `wanted` bytes, at the marker, or when the input runs out.
std::expected<Inflated, std::string> unlzma_body(ByteSpan props, ByteSpan in, std::uint64_t wanted,
                                                 std::uint64_t max_size, const std::atomic<bool>* stop) {
  unsigned d = props[0];
  if (d >= 9 * 5 * 5) return std::unexpected("LZMA properties invalid");
  lzma_options_lzma opt{};
  if (lzma_lzma_preset(&opt, 6)) return std::unexpected("LZMA could not be initialised");
  opt.lc = d % 9;
  opt.lp = (d / 9) % 5;
  opt.pb = d / 45;
  if (opt.lc + opt.lp > LZMA_LCLP_MAX) return std::unexpected("LZMA properties unsupported");
  std::uint32_t dict = static_cast<std::uint32_t>(props[1]) | static_cast<std::uint32_t>(props[2]) << 8 |
                       static_cast<std::uint32_t>(props[3]) << 16 | static_cast<std::uint32_t>(props[4]) << 24;
  // A dictionary larger than the whole output is never used; bounding it keeps a hostile
  // property block from reserving gigabytes.
  std::uint64_t limit = std::min(wanted, max_size);
  opt.dict_size = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(dict, LZMA_DICT_SIZE_MIN, std::max<std::uint64_t>(limit, LZMA_DICT_SIZE_MIN)));
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&s, filters) != LZMA_OK) return std::unexpected("LZMA decoder could not be initialised");
  std::unique_ptr<lzma_stream, LzmaEnd> guard(&s);
  s.next_in = in.data();
  s.avail_in = in.size();
  detail::OutputBuffer out(limit, wanted);
  Inflated result;
  while (out.size() < wanted) {
    if (stop != nullptr && stop->load()) return std::unexpected(std::string(kDecompressStopped));
    if (out.free_size() == 0 && !out.grow()) return std::unexpected(too_large(wanted, max_size));
    s.next_out = out.free_begin();
    s.avail_out = std::min(out.free_size(), kDecompressStep);
    std::size_t before = s.avail_out;
    lzma_ret rc = lzma_code(&s, LZMA_FINISH);
    out.produced(before - s.avail_out);
    if (rc == LZMA_STREAM_END) break;
    if (rc == LZMA_BUF_ERROR) break;  // no progress: the input is used up
    if (rc == LZMA_OK) continue;
    if (rc == LZMA_MEM_ERROR) return std::unexpected("LZMA decoder out of memory");
    return std::unexpected(fmt::format("LZMA data corrupt after {} bytes", out.size()));
  }
  result.cut_short = out.size() < wanted;
  result.data = out.take();
  return result;
}

// The movie header after the first 8 bytes: FrameSize RECT, FrameRate UI16 (8.8),
// FrameCount UI16. Returns its length.
std::expected<std::size_t, std::string> read_movie_header(ByteSpan data, Header& h) {
  Reader r(data);
  h.frame_size = detail::read_rect(r);
  h.frame_rate = r.read_u16();
  h.frame_count = r.read_u16();
  if (!r.ok()) return std::unexpected(fmt::format("header truncated: {} bytes after the signature", data.size()));
  return r.position();
}

std::optional<Compression> compression_of(std::string_view signature) {
  if (signature == "FWS" || signature == "GFX") return Compression::None;
  if (signature == "CWS" || signature == "CFX") return Compression::Zlib;
  if (signature == "ZWS") return Compression::Lzma;
  return std::nullopt;
}

// Fills `out` with the header and, in `out.body`, everything after the first 8 bytes (movie
// header included); answers the movie header's length.
std::expected<std::size_t, std::string> decompress_whole(ByteSpan file, std::uint64_t max_size, Decompressed& out,
                                                         const std::atomic<bool>* stop = nullptr) {
  if (auto refused = check_signature(file)) return std::unexpected(std::move(*refused));
  Header& h = out.header;
  h.signature.assign(reinterpret_cast<const char*>(file.data()), kSignatureSize);
  h.compression = *compression_of(h.signature);
  std::size_t needed = h.compression == Compression::Lzma ? kLzmaHeaderSize : kFileHeaderSize;
  if (file.size() < needed)
    return std::unexpected(fmt::format("header truncated: {} of {} bytes", file.size(), needed));
  h.version = file[3];
  h.file_length = static_cast<std::uint32_t>(file[4]) | static_cast<std::uint32_t>(file[5]) << 8 |
                  static_cast<std::uint32_t>(file[6]) << 16 | static_cast<std::uint32_t>(file[7]) << 24;
  std::uint64_t wanted = h.file_length >= kFileHeaderSize ? h.file_length - kFileHeaderSize : 0;

  Bytes data;
  if (h.compression == Compression::None) {
    ByteSpan rest = file.subspan(kFileHeaderSize);
    if (h.file_length < kFileHeaderSize) {
      out.warnings.push_back(
          fmt::format("declared length {} is below the header size; the whole file is read", h.file_length));
      wanted = rest.size();
    }
    if (std::min<std::uint64_t>(rest.size(), wanted) > max_size) return std::unexpected(too_large(wanted, max_size));
    if (rest.size() < wanted) {
      out.cut_short = fmt::format("file holds {} of {} declared bytes", rest.size() + kFileHeaderSize, h.file_length);
      out.warnings.push_back(*out.cut_short);
    }
    rest = rest.first(std::min<std::size_t>(rest.size(), wanted));
    data.assign(rest.begin(), rest.end());
  } else {
    auto inflated = h.compression == Compression::Zlib
                        ? inflate_body(file.subspan(kFileHeaderSize), wanted, max_size, stop)
                        : unlzma_body(file.subspan(12, 5), file.subspan(kLzmaHeaderSize), wanted, max_size, stop);
    if (!inflated) return std::unexpected(inflated.error());
    if (inflated->cut_short) {
      out.cut_short =
          fmt::format("{} stream ended after {} of {} bytes", h.compression == Compression::Zlib ? "zlib" : "LZMA",
                      inflated->data.size() + kFileHeaderSize, h.file_length);
      out.warnings.push_back(*out.cut_short);
    }
    data = std::move(inflated->data);
  }
  auto header_size = read_movie_header(data, h);
  if (!header_size) return std::unexpected(header_size.error());
  out.body = std::move(data);
  return *header_size;
}

// Whole pixels of an extent in twips; in 64 bits the difference of two 32-bit values cannot wrap.
std::uint32_t stage_pixels(std::int32_t min_twips, std::int32_t max_twips) {
  const std::int64_t extent = std::int64_t{max_twips} - std::int64_t{min_twips};
  return static_cast<std::uint32_t>(std::max<std::int64_t>(extent, 0) / kTwipsPerPixel);
}

}  // namespace

std::uint32_t Header::stage_width() const { return stage_pixels(frame_size.x_min, frame_size.x_max); }
std::uint32_t Header::stage_height() const { return stage_pixels(frame_size.y_min, frame_size.y_max); }

std::optional<std::string> check_signature(ByteSpan head) {
  if (head.empty()) return "file is empty";
  if (head.size() < kSignatureSize) return fmt::format("header truncated: {} bytes", head.size());
  if (!compression_of({reinterpret_cast<const char*>(head.data()), kSignatureSize})) {
    return "not an SWF file (bad signature)";
  }
  return std::nullopt;
}

std::expected<std::uint64_t, std::string> file_bytes_needed(ByteSpan head, std::uint64_t file_size,
                                                            std::uint64_t max_size) {
  if (check_signature(head) || head.size() < kFileHeaderSize) return std::min<std::uint64_t>(file_size, head.size());
  const auto compression = *compression_of({reinterpret_cast<const char*>(head.data()), kSignatureSize});
  const std::uint32_t file_length = static_cast<std::uint32_t>(head[4]) | static_cast<std::uint32_t>(head[5]) << 8 |
                                    static_cast<std::uint32_t>(head[6]) << 16 |
                                    static_cast<std::uint32_t>(head[7]) << 24;
  const std::uint64_t rest = file_size > kFileHeaderSize ? file_size - kFileHeaderSize : 0;
  if (compression == Compression::None) {
    // The same tests as decompress_whole, on the sizes alone.
    const std::uint64_t wanted = file_length >= kFileHeaderSize ? file_length - kFileHeaderSize : rest;
    if (std::min(rest, wanted) > max_size) return std::unexpected(too_large(wanted, max_size));
    return kFileHeaderSize + std::min(rest, wanted);
  }
  // Neither zlib's stored blocks nor LZMA's uncompressed chunks grow their data by more than a
  // few bytes per 64 KiB, so a sixteenth more plus 64 KiB covers every real stream; one byte of
  // output beyond the limit shows decompress a body that is too large.
  const std::uint64_t wanted = file_length >= kFileHeaderSize ? file_length - kFileHeaderSize : 0;
  const std::uint64_t output = std::min(wanted, max_size) + 1;
  const std::uint64_t input = kLzmaHeaderSize + output + output / 16 + 64 * 1024;
  return std::min(file_size, input);
}

std::expected<Decompressed, std::string> decompress(ByteSpan file, std::uint64_t max_size,
                                                    const std::atomic<bool>* stop) {
  Decompressed out;
  auto header_size = decompress_whole(file, max_size, out, stop);
  if (!header_size) return std::unexpected(header_size.error());
  out.body.erase(out.body.begin(), out.body.begin() + static_cast<std::ptrdiff_t>(*header_size));
  return out;
}

std::expected<Bytes, std::string> uncompressed_file(ByteSpan file, std::uint64_t max_size,
                                                    const std::atomic<bool>* stop) {
  Decompressed whole;
  auto header_size = decompress_whole(file, max_size, whole, stop);
  if (!header_size) return std::unexpected(header_size.error());
  const std::uint64_t length = kFileHeaderSize + std::uint64_t{whole.body.size()};
  if (length > UINT32_MAX) return std::unexpected(too_large(length, UINT32_MAX));
  Bytes out{'F', 'W', 'S', whole.header.version};
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), whole.body.begin(), whole.body.end());
  return out;
}

std::expected<Movie, std::string> movie_from(Decompressed&& d, const std::atomic<bool>* stop) {
  ParseResult parsed = parse_tags(std::move(d.body), d.header.version, kMaxTags, stop);
  if (parsed.refused) return std::unexpected(std::move(*parsed.refused));
  Movie m;
  m.header = std::move(d.header);
  m.tags = std::move(parsed.tags);
  m.warnings = std::move(d.warnings);
  m.cut_short = std::move(d.cut_short);
  for (auto& w : parsed.warnings) m.warnings.push_back(std::move(w));
  return m;
}

std::expected<Movie, std::string> read_movie(ByteSpan file, std::uint64_t max_size, const std::atomic<bool>* stop) {
  auto d = decompress(file, max_size, stop);
  if (!d) return std::unexpected(d.error());
  return movie_from(std::move(*d), stop);
}

}  // namespace kestrel::swf
