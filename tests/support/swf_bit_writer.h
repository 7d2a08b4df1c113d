#pragma once
// BitWriter: the writing counterpart of swf::Reader, for the SwfBuilder. Byte writes first
// pad a partly written byte with zero bits, as SWF requires.

#include "swf/reader.h"

#include <cstdint>
#include <string>

namespace kestrel::test {

// Bits needed for a signed value in two's complement (0 for 0).
inline unsigned sbits_needed(std::int64_t v) {
  if (v == 0) return 0;
  unsigned n = 1;
  while (n < 64 && (v < -(std::int64_t{1} << (n - 1)) || v >= (std::int64_t{1} << (n - 1)))) ++n;
  return n;
}

// Bits needed for an unsigned value (0 for 0).
inline unsigned ubits_needed(std::uint64_t v) {
  unsigned n = 0;
  while (v >> n) ++n;
  return n;
}

class BitWriter {
 public:
  swf::Bytes& bytes() {
    align();
    return out_;
  }
  std::size_t size() const { return out_.size(); }

  void ubits(std::uint32_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit((v >> i) & 1u);
  }
  void sbits(std::int32_t v, unsigned n) { ubits(static_cast<std::uint32_t>(v), n); }
  void flag(bool b) { bit(b ? 1u : 0u); }
  void align() { bits_ = 0; }

  void u8(std::uint8_t v) {
    align();
    out_.push_back(v);
  }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void bytes(swf::ByteSpan b) {
    align();
    out_.insert(out_.end(), b.begin(), b.end());
  }
  // A NUL-terminated string.
  void string(const std::string& s) {
    bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    u8(0);
  }

 private:
  void bit(unsigned b) {
    if (bits_ == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<std::uint8_t>(0x80u >> bits_);
    bits_ = (bits_ + 1) % 8;
  }

  swf::Bytes out_;
  unsigned bits_ = 0;  // bits used in out_.back(); 0 when it is full (or there is none)
};

}  // namespace kestrel::test
