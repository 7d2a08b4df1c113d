#pragma once
// One zlib stream inflated under a bound: the SWF body of a CWS file, and the pixel and alpha
// data of the bitmap tags, go through here.

#include "swf/reader.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

namespace kestrel::swf {

struct Inflated {
  Bytes data;
  bool stream_end = false;  // the stream's end was reached (not only `max_bytes` or the input's end)
};

// The most bytes a zlib stream of `input_bytes` can inflate to: deflate codes at best 258 bytes
// in two bits (1032 to 1), plus a little for the stream's framing.
std::uint64_t inflate_bound(std::uint64_t input_bytes);

// Inflates until `max_bytes` exist, the stream ends or the input runs out, whichever comes
// first; a stream that has produced `max_bytes` need not reach its end. `expected_bytes` is the
// length the caller expects (a declared length; 0 when unknown): within `max_bytes` it is
// reserved once, so the peak stays at the output's size plus a small overhead. Corrupt data
// fails with a text naming how far it got. `stop`, when given, is looked at between steps of
// at most kDecompressStep output bytes; once set, the call fails with kDecompressStopped.
std::expected<Inflated, std::string> inflate_zlib(ByteSpan in, std::uint64_t max_bytes,
                                                  std::uint64_t expected_bytes = 0,
                                                  const std::atomic<bool>* stop = nullptr);

}  // namespace kestrel::swf
