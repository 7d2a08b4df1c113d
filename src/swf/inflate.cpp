/*
 * Runs one zlib stream through inflate into an OutputBuffer, a bounded step at a time. Input that
 * ends early still yields the bytes so far, with stream_end false; corrupt data or a set stop flag
 * yields an error and drops them.
 */
#include "swf/inflate.h"

#include "swf/output_buffer.h"
#include "swf/swf.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace kestrel::swf {

namespace {

struct InflateEnd {
  void operator()(z_stream* z) const { inflateEnd(z); }
};

}  // namespace

std::uint64_t inflate_bound(std::uint64_t input_bytes) {
  constexpr std::uint64_t kMaxRatio = 1032;
  constexpr std::uint64_t kSlack = 4096;
  // Dividing first keeps the product and sum below from wrapping; larger inputs saturate.
  if (input_bytes > (UINT64_MAX - kSlack) / kMaxRatio) return UINT64_MAX;
  return input_bytes * kMaxRatio + kSlack;
}

std::expected<Inflated, std::string> inflate_zlib(ByteSpan in, std::uint64_t max_bytes, std::uint64_t expected_bytes,
                                                  const std::atomic<bool>* stop) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::unexpected("zlib could not be initialised");
  std::unique_ptr<z_stream, InflateEnd> guard(&z);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
  // Nothing beyond what the input can produce is ever reserved.
  const std::uint64_t bound = inflate_bound(in.size());
  // Ten input bytes declared as a gigabyte reserve at most 10 * 1032 + 4096 = 14416 bytes.
  detail::OutputBuffer out(max_bytes, std::min(expected_bytes, bound));
  Inflated result;
  while (out.size() < max_bytes) {
    if (stop != nullptr && stop->load()) return std::unexpected(std::string(kDecompressStopped));
    if (out.free_size() == 0 && !out.grow()) break;
    z.next_out = out.free_begin();
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.free_size(), kDecompressStep));
    const std::size_t before = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Counted before the code is examined, so bytes written by the final call are kept.
    out.produced(before - z.avail_out);
    if (rc == Z_STREAM_END) {
      result.stream_end = true;
      break;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // input used up inside the stream
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return std::unexpected(fmt::format("zlib data corrupt after {} bytes ({})", out.size(), z.msg ? z.msg : "error"));
    }
    // A full output window may leave decoded bytes pending inside zlib, so only spare room proves
    // the input is exhausted.
    if (z.avail_in == 0 && z.avail_out != 0) break;  // all input used, stream unfinished
  }
  result.data = out.take();
  return result;
}

}  // namespace kestrel::swf
