/*
 * Builds JSON text by appending tokens to one string. Value and key calls pass through
 * before_value, which places commas and line breaks from a stack holding one flag per open
 * container. A key hands over to its value through after_key_, so the pair gets one separator.
 * Failures are remembered while writing goes on, and finish then returns the message in place of
 * the text.
 */
#include "model/json_writer.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstring>

namespace kestrel {
namespace {

// Shortest text that reads back to the same value; a whole number keeps ".0" so that it still
// reads as a float.
template <class F>
std::string float_text(F value) {
  std::string text = fmt::format("{}", value);
  // 24.0 formats as "24" and becomes "24.0", while "0.5" and "1e+20" already read as floats and
  // stay as they are.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

void JsonWriter::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Writes what must stand before the next token. After a key that is nothing, since key() already
// placed the comma and indentation; at the top level there is no container and so no separator
// either.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (style_ == Style::Pretty) newline_indent(has_items_.size());
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  raw_string(name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  // Pushed after before_value, so that the comma goes by the parent's flag and the new container
  // starts out empty.
  has_items_.push_back(false);
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}

void JsonWriter::end_object() {
  // Needs an open container. The flag is popped first so that the closing brace lines up with the
  // parent's depth; an empty object stays "{}" even in pretty style.
  const bool items = has_items_.back();
  has_items_.pop_back();
  if (items && style_ == Style::Pretty) newline_indent(has_items_.size());
  out_ += '}';
}

void JsonWriter::end_array() {
  const bool items = has_items_.back();
  has_items_.pop_back();
  if (items && style_ == Style::Pretty) newline_indent(has_items_.size());
  out_ += ']';
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::integer(std::uint64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::number(double value) {
  // null() calls before_value itself, so this test has to come first or the separator would be
  // written twice.
  if (!std::isfinite(value)) return null();
  before_value();
  out_ += float_text(value);
}

void JsonWriter::number(float value) {
  if (!std::isfinite(value)) return null();
  before_value();
  out_ += float_text(value);
}

void JsonWriter::string(std::string_view text) {
  before_value();
  if (is_valid_utf8(text)) {
    raw_string(text);
  } else {
    raw_string(utf8_lossy(text));
  }
}

void JsonWriter::path(const std::filesystem::path& value) {
  if (!is_valid_utf8(value.native())) {
    // The null keeps keys and values paired for the calls that follow; the text is dropped in
    // finish.
    fail(std::string(kInvalidPathMessage));
    return null();
  }
  before_value();
  raw_string(value.native());
}

void JsonWriter::bytes(std::span<const std::uint8_t> data) {
  begin_array();
  if (!data.empty()) {
    // The elements below bypass before_value, so the flag is set by hand for end_array to see a
    // filled array.
    has_items_.back() = true;
    if (style_ == Style::Compact) {
      // Byte arrays are large (a 1280 × 720 preview frame holds 3.7 million): each value's text
      // ("255,") comes from a table and goes straight into the one output buffer, which grows
      // once, without being cleared first, to the longest possible text and is cut back to what
      // was written.
      static const auto kText = [] {
        std::array<std::array<char, 4>, 256> t{};
        for (unsigned v = 0; v < 256; ++v) {
          const std::string s = std::to_string(v) + ",";
          std::copy(s.begin(), s.end(), t[v].begin());
        }
        return t;
      }();
      const std::size_t start = out_.size();
      out_.resize_and_overwrite(start + data.size() * 4, [&](char* buffer, std::size_t) {
        char* p = buffer + start;
        for (const std::uint8_t v : data) {
          // Copies four bytes every time but advances by the length of the text: 7 gives "7," and
          // 2, 42 gives 3, 255 gives 4. The next value overwrites the padding, and four bytes per
          // value are reserved, so the copy stays inside the buffer.
          std::memcpy(p, kText[v].data(), 4);
          p += v >= 100 ? 4 : v >= 10 ? 3 : 2;
        }
        return static_cast<std::size_t>(p - buffer) - 1;  // without the last comma
      });
    } else {
      for (std::size_t i = 0; i < data.size(); ++i) {
        if (i) out_ += ',';
        newline_indent(has_items_.size());
        out_ += std::to_string(data[i]);
      }
    }
  }
  end_array();
}

void JsonWriter::raw_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  for (char c : text) {
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out_ += "\\u00";
          out_ += kHex[(c >> 4) & 0xF];
          out_ += kHex[c & 0xF];
        } else {
          out_ += c;
        }
    }
  }
  out_ += '"';
}

void JsonWriter::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

std::expected<std::string, std::string> JsonWriter::finish() && {
  if (error_) return std::unexpected(std::move(*error_));
  return std::move(out_);
}

}  // namespace kestrel
