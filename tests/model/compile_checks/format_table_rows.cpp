// Compiled on its own by a test, not by the build. The output-format table's own check, applied
// to the table as it is, must hold; applied to the table with one row left out
// (KESTREL_LEFT_OUT=row), with one row written twice (KESTREL_TWICE=row, over the row after it)
// or with a row that names no format (KESTREL_STRAY=row), it must stop the compile. So must a
// row whose other columns break the table's rules: KESTREL_CHANGED_ROW=row with KESTREL_CHANGE
// the statement that changes `row` (a sequence's image codec reset, say).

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
#elif defined(KESTREL_CHANGED_ROW)
constexpr auto kRows = [] {
  auto rows = kFormatTable;
  FormatTraits& row = rows[KESTREL_CHANGED_ROW];
  KESTREL_CHANGE;
  return rows;
}();
#else
constexpr auto kRows = kFormatTable;
#endif

static_assert(has_one_row_per_format(kRows), "every output format has one row in the format table");
static_assert(sequences_name_their_codec(kRows),
              "every image sequence, and nothing else, names the image codec whose extension its files take");
static_assert(audio_formats_name_their_file(kRows),
              "every audio-only format, and nothing else, names the audio file whose extension it takes");
static_assert(kinds_allow_their_columns(kRows), "each format's kind allows its other columns");

}  // namespace kestrel
