#pragma once
// JsonWriter: writes JSON text token by token, compact or pretty (two-blank indentation), with
// the number spelling the records use: whole floats keep ".0", 32-bit floats print their shortest
// single-precision form, non-finite floats are null. Paths that are not valid UTF-8 cannot be
// written: the writer then fails as a whole and hands out no text.

#include "model/wire_name.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

class JsonWriter {
 public:
  enum class Style { Compact, Pretty };
  explicit JsonWriter(Style style = Style::Compact) : style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next value inside an object.
  JsonWriter& key(std::string_view name);

  void null();
  void boolean(bool value);
  void integer(std::uint64_t value);
  void number(double value);
  void number(float value);
  // Text assumed to be UTF-8; malformed sequences are written as U+FFFD.
  void string(std::string_view text);
  void path(const std::filesystem::path& value);
  // A byte buffer as an array of integers 0 to 255.
  void bytes(std::span<const std::uint8_t> data);

  // An enumeration as its wire name.
  template <class E>
  void wire(E value) {
    string(wire_name(value));
  }

  template <class T, class Write>
  void optional(const std::optional<T>& value, Write write) {
    if (value) {
      write(*value);
    } else {
      null();
    }
  }

  // Marks the whole text as failed with this message (the first failure wins).
  void fail(std::string message);
  bool failed() const { return error_.has_value(); }

  // The text, or the first failure's message.
  std::expected<std::string, std::string> finish() &&;

 private:
  void before_value();
  void newline_indent(std::size_t depth);
  void raw_string(std::string_view text);

  Style style_;
  std::string out_;
  // One entry per open container: whether it already holds an element.
  std::vector<bool> has_items_;
  bool after_key_ = false;
  std::optional<std::string> error_;
};

// The message of a path that cannot be written.
inline constexpr std::string_view kInvalidPathMessage = "path contains invalid UTF-8 characters";

}  // namespace kestrel
