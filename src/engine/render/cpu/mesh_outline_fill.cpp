#include "engine/render/cpu/mesh_outline_fill.h"

#include "engine/render/cpu/pixel_write.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestrel::cpu_raster {

namespace {

bool finite(const Vec2& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// The three vertex indices of triangle i, or false when one is out of range or not finite.
bool triangle_at(const RenderShape& shape, std::size_t i, std::uint32_t (&v)[3]) {
  for (int k = 0; k < 3; ++k) {
    v[k] = shape.indices[i + k];
    if (v[k] >= shape.vertices.size() || !finite(shape.vertices[v[k]].position)) return false;
  }
  return true;
}

// Net winding of every undirected edge: each use is filed under its lower vertex index (a
// counting sort, two passes over the triangles), so the uses of one edge meet in one small
// bucket and cancel there. Cheaper than hashing three million edge uses.
class EdgeTable {
 public:
  explicit EdgeTable(std::size_t vertices) : starts_(vertices + 1, 0) {}
  // First pass: count the uses filed under each vertex.
  void count(std::uint32_t from, std::uint32_t to) { ++starts_[std::min(from, to) + 1]; }
  // Between the passes: starts_[v + 1] becomes the end of v's bucket.
  void prepare() {
    for (std::size_t i = 1; i < starts_.size(); ++i) starts_[i] += starts_[i - 1];
    uses_.resize(starts_.back());
  }
  // Second pass: the same uses again, each bucket filled from its end, so that afterwards
  // starts_[v] is where v's bucket begins.
  void add(std::uint32_t from, std::uint32_t to) {
    const bool forward = from < to;
    uses_[--starts_[(forward ? from : to) + 1]] = {forward ? to : from, forward ? 1 : -1};
  }
  // After the second pass bucket v begins at starts_[v + 1]; this moves every start one slot
  // down and closes the last bucket at the end.
  void finish() {
    for (std::size_t v = 0; v + 1 < starts_.size(); ++v) starts_[v] = starts_[v + 1];
    starts_.back() = static_cast<std::uint32_t>(uses_.size());
  }
  // fn(lower, higher, net winding from lower to higher) for every edge whose uses do not cancel.
  // A bucket can hold millions of uses (the apex of a fan), so the uses of one edge are found
  // through a per-vertex mark of the bucket that saw it last, not by comparing pairs.
  template <class Fn>
  void for_each(Fn&& fn) {
    const std::size_t vertices = starts_.size() - 1;
    std::vector<std::uint32_t> seen_in(vertices, kNone);  // the bucket that last saw the vertex
    std::vector<std::uint32_t> first_use(vertices, 0);    // where in uses_ that bucket saw it first
    for (std::uint32_t v = 0; v < vertices; ++v) {
      for (std::uint32_t i = starts_[v]; i < starts_[v + 1]; ++i) {
        const std::uint32_t other = uses_[i].other;
        if (seen_in[other] != v) {
          seen_in[other] = v;
          first_use[other] = i;
        } else {
          uses_[first_use[other]].winding += uses_[i].winding;
          uses_[i].winding = 0;
        }
      }
      for (std::uint32_t i = starts_[v]; i < starts_[v + 1]; ++i) {
        if (uses_[i].winding != 0) fn(v, uses_[i].other, uses_[i].winding);
      }
    }
  }

 private:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  struct Use {
    std::uint32_t other;
    std::int32_t winding;
  };
  std::vector<std::uint32_t> starts_;
  std::vector<Use> uses_;
};

// An outline edge from its top (x0, y0) to its bottom (x1, y1), crossing the sample lines of
// rows first..last.
struct Edge {
  double x0, y0, x1, y1;
  std::int64_t first, last;
  std::int32_t winding;
};

struct Crossing {
  double x;
  std::int32_t winding;
};

}  // namespace

std::uint64_t triangle_row_visits(const RenderShape& shape, std::uint32_t height) {
  std::uint64_t visits = 0;
  const double bottom_row = static_cast<double>(height) - 1.0;
  for (std::size_t i = 0; i + 3 <= shape.indices.size(); i += 3) {
    std::uint32_t v[3];
    if (!triangle_at(shape, i, v)) continue;
    const double y0 = shape.vertices[v[0]].position.y;
    const double y1 = shape.vertices[v[1]].position.y;
    const double y2 = shape.vertices[v[2]].position.y;
    const double top = std::min({y0, y1, y2});
    const double bottom = std::max({y0, y1, y2});
    const double first = std::max(std::ceil(top - 0.5), 0.0);
    const double last = std::min(std::ceil(bottom - 0.5) - 1.0, bottom_row);
    if (first <= last) visits += static_cast<std::uint64_t>(last - first) + 1;
  }
  return visits;
}

void fill_mesh_outline(std::span<std::uint8_t> image, std::uint32_t width, std::uint32_t height,
                       const RenderShape& shape, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  if (width == 0 || height == 0 || image.size() / 4 / width < height) return;
  const auto& vx = shape.vertices;
  // Every triangle turned the same way round, so that an edge two neighbours share is used once
  // in each direction and cancels, and the winding inside any triangle is positive.
  EdgeTable table(vx.size());
  const auto each_triangle = [&](auto&& use) {
    for (std::size_t i = 0; i + 3 <= shape.indices.size(); i += 3) {
      std::uint32_t v[3];
      if (!triangle_at(shape, i, v)) continue;
      const Vec2 p = vx[v[0]].position, q = vx[v[1]].position, s = vx[v[2]].position;
      const double area = (double{q.x} - p.x) * (double{s.y} - p.y) - (double{q.y} - p.y) * (double{s.x} - p.x);
      if (area == 0.0) continue;
      if (area < 0.0) std::swap(v[1], v[2]);
      use(v[0], v[1]);
      use(v[1], v[2]);
      use(v[2], v[0]);
    }
  };
  each_triangle([&](std::uint32_t from, std::uint32_t to) { table.count(from, to); });
  table.prepare();
  each_triangle([&](std::uint32_t from, std::uint32_t to) { table.add(from, to); });
  table.finish();

  // The outline: edges left with a net winding, as top-to-bottom segments over the rows whose
  // sample line they cross (y0 ≤ y + 0.5 < y1). Horizontal edges cross none.
  std::vector<Edge> edges;
  const double last_row = static_cast<double>(height) - 1.0;
  table.for_each([&](std::uint32_t from, std::uint32_t to, std::int32_t winding) {
    Vec2 top = vx[from].position, bottom = vx[to].position;
    if (top.y == bottom.y) return;
    if (top.y > bottom.y) {
      std::swap(top, bottom);
      winding = -winding;
    }
    const double first = std::max(std::ceil(double{top.y} - 0.5), 0.0);
    const double last = std::min(std::ceil(double{bottom.y} - 0.5) - 1.0, last_row);
    if (!(first <= last)) return;
    edges.push_back(
        {top.x, top.y, bottom.x, bottom.y, static_cast<std::int64_t>(first), static_cast<std::int64_t>(last), winding});
  });
  if (edges.empty()) return;
  std::sort(edges.begin(), edges.end(), [](const Edge& e, const Edge& f) { return e.first < f.first; });

  std::vector<const Edge*> active;
  std::vector<Crossing> crossings;
  std::size_t next = 0;
  const double last_column = static_cast<double>(width) - 1.0;
  for (std::int64_t y = edges.front().first; y < static_cast<std::int64_t>(height); ++y) {
    while (next < edges.size() && edges[next].first == y) active.push_back(&edges[next++]);
    std::erase_if(active, [y](const Edge* e) { return e->last < y; });
    if (active.empty()) {
      if (next == edges.size()) break;
      y = edges[next].first - 1;
      continue;
    }
    const double yc = static_cast<double>(y) + 0.5;
    crossings.clear();
    for (const Edge* e : active) {
      const double t = std::clamp((yc - e->y0) / (e->y1 - e->y0), 0.0, 1.0);
      crossings.push_back({e->x0 + t * (e->x1 - e->x0), e->winding});
    }
    std::sort(crossings.begin(), crossings.end(), [](const Crossing& c, const Crossing& d) { return c.x < d.x; });
    std::uint8_t* row = image.data() + static_cast<std::size_t>(y) * width * 4;
    std::int64_t drawn_to = -1;  // the last column already written on this row
    std::int32_t winding = 0;
    double enter = 0.0;
    for (const Crossing& c : crossings) {
      const bool was_inside = winding != 0;
      winding += c.winding;
      if (!was_inside && winding != 0) enter = c.x;
      if (!was_inside || winding != 0) continue;
      // The columns whose centres lie in [enter, exit), as the triangle walk covers them.
      const double from = std::max(std::ceil(enter - 0.5), 0.0);
      const double to = std::min(std::ceil(c.x - 0.5) - 1.0, last_column);
      if (!(from <= to)) continue;
      const std::int64_t x0 = std::max(static_cast<std::int64_t>(from), drawn_to + 1);
      const std::int64_t x1 = static_cast<std::int64_t>(to);
      if (x0 <= x1) put_span(row + x0 * 4, static_cast<std::size_t>(x1 - x0 + 1), r, g, b, a);
      drawn_to = std::max(drawn_to, x1);
    }
  }
}

}  // namespace kestrel::cpu_raster
