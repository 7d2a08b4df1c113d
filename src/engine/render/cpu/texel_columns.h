#pragma once
// The texel columns of a picture that is not turned. Every row of such a picture steps the same
// column positions p(x) = origin + x × step across the image, up to a few units of rounding, so
// the column each image column samples is worked out once and read by the spans of every row.

#include "engine/render/cpu/texel_span.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace kestrel::cpu_raster {

// One table: the columns of the image columns lo..hi − 1 for positions origin + x × step, under
// a guard wider than the spans' own. A span whose positions differ from the table's by d, with
// its own guard g, is served when d + g ≤ the table's guard: wherever the table's position lies
// further than its guard from a whole texel, the span's lies further than g from one, on the same
// texel, so the span's steps would pick the table's column. The image columns closer than the
// table's guard (about one in five hundred) are listed, and each span decides them itself.
class TexelColumns {
 public:
  // The margin beyond twice the first span's guard: spans of the same picture differ from it by
  // rounding, a few hundred units at most.
  static constexpr std::uint64_t kSlack = std::uint64_t{1} << 16;

  bool serves(const TexelStepper::Upright& s) const {
    if (!started_ || s.step != step_) return false;
    std::int64_t d = 0;
    if (__builtin_sub_overflow(s.origin, origin_, &d)) return false;
    const std::uint64_t apart = d < 0 ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
    return apart < guard_ && s.guard <= guard_ - apart;
  }

  // Starts the table afresh for this span's positions, over an image `width` columns wide.
  void start(const TexelStepper::Upright& s, std::uint32_t width) {
    origin_ = s.origin;
    step_ = s.step;
    guard_ = 2 * s.guard + kSlack;
    started_ = true;
    lo_ = 0;
    hi_ = 0;
    if (columns_.size() < width) columns_.resize(width);
    undecided_.clear();
  }

  // Works out the columns of x0..x1 (within the image) that the table lacks. The positions there
  // lie within the table's guard of a span's, which lie inside the texture.
  void cover(std::int64_t x0, std::int64_t x1) {
    if (lo_ == hi_) {
      fill(x0, x1 + 1, undecided_);
      lo_ = x0;
      hi_ = x1 + 1;
      return;
    }
    if (x0 < lo_) {
      scratch_.clear();
      fill(x0, lo_, scratch_);
      undecided_.insert(undecided_.begin(), scratch_.begin(), scratch_.end());
      lo_ = x0;
    }
    if (x1 + 1 > hi_) {
      fill(hi_, x1 + 1, undecided_);
      hi_ = x1 + 1;
    }
  }

  // The column of image column x (covered, and not among the undecided).
  const std::uint32_t* columns() const { return columns_.data(); }
  // The covered image columns the table leaves to each span, in order.
  const std::vector<std::int64_t>& undecided() const { return undecided_; }

 private:
  // Columns of x in [from, to); those near a whole texel are appended to `near`.
  void fill(std::int64_t from, std::int64_t to, std::vector<std::int64_t>& near) {
    std::int64_t at = position_at(origin_, step_, from);
    for (std::int64_t x = from; x < to; ++x, at += step_) {
      columns_[static_cast<std::size_t>(x)] = static_cast<std::uint32_t>(at >> 32);
      if (TexelStepper::near_whole(at, guard_)) near.push_back(x);
    }
  }

  bool started_ = false;
  std::int64_t origin_ = 0;
  std::int64_t step_ = 0;
  std::uint64_t guard_ = 0;
  std::int64_t lo_ = 0;
  std::int64_t hi_ = 0;
  std::vector<std::uint32_t> columns_;
  std::vector<std::int64_t> undecided_;
  std::vector<std::int64_t> scratch_;
};

// The tables a renderer keeps between spans, frames and bands: a picture's triangles each step
// their own positions, so a few are kept, and the oldest gives way to a new picture.
class TexelColumnTables {
 public:
  // The table serving the span (started for it when none does) and its number, which changes
  // whenever a table is started, so that a row drawn from one table is known for what it is.
  std::pair<TexelColumns*, std::uint64_t> serving(const TexelStepper::Upright& s, std::uint32_t width) {
    for (std::size_t k = 0; k < tables_.size(); ++k) {
      if (tables_[k].serves(s)) return {&tables_[k], ids_[k]};
    }
    const std::size_t k = next_;
    next_ = (next_ + 1) % tables_.size();
    tables_[k].start(s, width);
    ids_[k] = ++started_;
    return {&tables_[k], ids_[k]};
  }

 private:
  std::array<TexelColumns, 8> tables_;
  std::array<std::uint64_t, 8> ids_{};
  std::size_t next_ = 0;
  std::uint64_t started_ = 0;
};

}  // namespace kestrel::cpu_raster
