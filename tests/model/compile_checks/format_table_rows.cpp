// Compiled on its own by a test, not by the build. The output-format table's own check, applied
// to the table as it is, must hold; applied to the table with one row left out
// (KESTREL_LEFT_OUT=row), with one row written twice (KESTREL_TWICE=row, over the row after it)
// or with a row that names no format (KESTREL_STRAY=row), it must stop the compile.

#include "model/format_traits.h"

namespace kestrel {

#if defined(KESTREL_LEFT_OUT)
constexpr auto kRows = [] {
  std::array<FormatTraits, kFormatTable.size() - 1> rows{};
  std::size_t kept = 0;
  for (std::size_t row = 0; row < kFormatTable.size(); ++row)
    if (row != KESTREL_LEFT_OUT) rows[kept++] = kFormatTable[row];
  return rows;
}();
#elif defined(KESTREL_TWICE)
constexpr auto kRows = [] {
  auto rows = kFormatTable;
  rows[(KESTREL_TWICE + 1) % rows.size()] = rows[KESTREL_TWICE];
  return rows;
}();
#elif defined(KESTREL_STRAY)
constexpr auto kRows = [] {
  auto rows = kFormatTable;
  rows[KESTREL_STRAY].format = static_cast<OutputFormat>(kOutputFormatCount);
  return rows;
}();
#else
constexpr auto kRows = kFormatTable;
#endif

static_assert(has_one_row_per_format(kRows), "every output format has one row in the format table");

}  // namespace kestrel
