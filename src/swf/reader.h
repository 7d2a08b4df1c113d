#pragma once
// Reader: a bounded cursor over SWF bytes with an MSB-first bit reader.
//
// Every read checks the remaining length before it advances. A read that does not
// fit marks the reader failed, leaves the position where it was and yields 0, so a
// record parser can read a whole record and test ok() once at the end; loops over
// counts taken from the file also test ok() so that damaged input ends them early.
// Byte reads first discard the bits left in a partly read byte, as SWF requires.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrel::swf {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

class Reader {
 public:
  explicit Reader(ByteSpan data) : data_(data) {}

  // Bytes left after the current position (a partly read byte counts as consumed).
  std::size_t remaining() const { return data_.size() - pos_ - (bit_ ? 1 : 0); }
  // Bits left, counting the unread bits of a partly read byte.
  std::size_t bits_remaining() const { return (data_.size() - pos_) * 8 - bit_; }
  bool has(std::size_t n) const { return ok_ && n <= remaining(); }
  std::size_t position() const { return pos_ + (bit_ ? 1 : 0); }
  bool ok() const { return ok_; }
  bool at_end() const { return remaining() == 0; }
  // The first failure's text ("truncated", or what fail() was given).
  const std::string& error() const { return error_; }

  // Marks the reader failed with a reason (kept only for the first failure).
  void fail(std::string why) {
    if (ok_) error_ = std::move(why);
    ok_ = false;
  }

  void align() {
    if (bit_) {
      bit_ = 0;
      ++pos_;
    }
  }

  std::uint8_t read_u8() {
    align();
    if (!need(1)) return 0;
    return data_[pos_++];
  }
  std::uint16_t read_u16() {
    align();
    if (!need(2)) return 0;
    std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | data_[pos_ + 1] << 8);
    pos_ += 2;
    return v;
  }
  std::int16_t read_i16() { return static_cast<std::int16_t>(read_u16()); }
  std::uint32_t read_u32() {
    align();
    if (!need(4)) return 0;
    std::uint32_t v = static_cast<std::uint32_t>(data_[pos_]) | static_cast<std::uint32_t>(data_[pos_ + 1]) << 8 |
                      static_cast<std::uint32_t>(data_[pos_ + 2]) << 16 |
                      static_cast<std::uint32_t>(data_[pos_ + 3]) << 24;
    pos_ += 4;
    return v;
  }
  // SWF EncodedU32: 1 to 5 bytes, seven bits each, low bits first.
  std::uint32_t read_encoded_u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 5; ++i) {
      std::uint8_t b = read_u8();
      v |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
    }
    return v;
  }

  // n bytes as a span into the data (empty and failed when they are not there).
  ByteSpan read_span(std::size_t n) {
    align();
    if (!need(n)) return {};
    ByteSpan s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  Bytes read_bytes(std::size_t n) {
    ByteSpan s = read_span(n);
    return Bytes(s.begin(), s.end());
  }
  // Everything up to the end of the data.
  Bytes read_rest() { return read_bytes(remaining()); }
  ByteSpan rest_span() { return read_span(remaining()); }
  // A NUL-terminated SWF STRING, returned without its NUL as raw bytes (not decoded).
  // A string without its NUL fails the reader.
  std::string read_string() {
    align();
    if (!ok_) return {};
    for (std::size_t i = pos_; i < data_.size(); ++i) {
      if (data_[i] == 0) {
        std::string s(reinterpret_cast<const char*>(data_.data() + pos_), i - pos_);
        pos_ = i + 1;
        return s;
      }
    }
    fail("string without its terminating NUL");
    return {};
  }
  // A string of a length byte followed by that many bytes (font names).
  std::string read_pascal_string() {
    std::uint8_t n = read_u8();
    ByteSpan s = read_span(n);
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
  }
  void skip(std::size_t n) { (void)read_span(n); }

  // Unsigned bit field of n bits (0 to 32), most significant bit first.
  std::uint32_t read_ubits(unsigned n) {
    if (n == 0 || !ok_) return 0;
    if (n > 32) {
      fail("bit field wider than 32 bits");
      return 0;
    }
    if (n > bits_remaining()) {
      fail("truncated");
      return 0;
    }
    std::uint64_t v = 0;
    unsigned todo = n;
    while (todo) {
      unsigned avail = 8 - bit_;
      unsigned take = todo < avail ? todo : avail;
      unsigned byte = data_[pos_];
      unsigned chunk = (byte >> (avail - take)) & ((1u << take) - 1u);
      v = (v << take) | chunk;
      todo -= take;
      bit_ += take;
      if (bit_ == 8) {
        bit_ = 0;
        ++pos_;
      }
    }
    return static_cast<std::uint32_t>(v);
  }
  // Signed (two's complement) bit field of n bits.
  std::int32_t read_sbits(unsigned n) {
    std::uint32_t v = read_ubits(n);
    if (n == 0 || n >= 32) return static_cast<std::int32_t>(v);
    std::uint32_t sign = 1u << (n - 1);
    return static_cast<std::int32_t>((v ^ sign) - sign);
  }
  // Signed 16.16 fixed-point bit field, kept as its raw integer.
  std::int32_t read_fbits(unsigned n) { return read_sbits(n); }
  bool read_flag() { return read_ubits(1) != 0; }

 private:
  bool need(std::size_t n) {
    if (!ok_) return false;
    if (n > data_.size() - pos_) {
      fail("truncated");
      return false;
    }
    return true;
  }

  ByteSpan data_;
  std::size_t pos_ = 0;
  unsigned bit_ = 0;  // bits of data_[pos_] already consumed (0 to 7)
  bool ok_ = true;
  std::string error_;
};

}  // namespace kestrel::swf
