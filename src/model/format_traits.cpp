#include "model/format_traits.h"

#include <cassert>

namespace kestrel {

namespace {

// Each format's row in kFormatTable, indexed by the format's number. Complete by the table's
// check: every format has a row, so every entry is set.
constexpr auto kRowOfFormat = [] {
  std::array<std::uint8_t, kOutputFormatCount> row_of{};
  for (std::size_t row = 0; row < kFormatTable.size(); ++row)
    row_of[static_cast<std::size_t>(kFormatTable[row].format)] = static_cast<std::uint8_t>(row);
  return row_of;
}();

}  // namespace

const FormatTraits& format_traits(OutputFormat format) {
  // Every OutputFormat value comes from the enumeration itself or from its checked wire name.
  const auto index = static_cast<std::size_t>(format);
  assert(index < kOutputFormatCount);
  return kFormatTable[kRowOfFormat[index]];
}

std::span<const FormatTraits> format_list() { return kFormatTable; }

}  // namespace kestrel
