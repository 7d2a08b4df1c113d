#pragma once
// The 2D path builder and fill tessellator: closed sub-paths of lines and quadratic curves,
// flattened to within a tolerance and triangulated under the even-odd or non-zero rule. Each
// vertex and triangle goes to a geometry builder of the caller's.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

struct PathPoint {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const PathPoint&) const = default;
};

struct PathSegment {
  bool quadratic = false;
  PathPoint control;  // read only when quadratic
  PathPoint end;
  bool operator==(const PathSegment&) const = default;
};

// One closed sub-path: a start point and the segments that follow it; the fill closes it back
// to the start.
struct SubPath {
  PathPoint start;
  std::vector<PathSegment> segments;
  bool operator==(const SubPath&) const = default;
};

struct Path {
  std::vector<SubPath> sub_paths;
  bool operator==(const Path&) const = default;
};

class PathBuilder {
 public:
  // Begins a sub-path at p (closing one still open).
  void begin(PathPoint p);
  void line_to(PathPoint p);
  void quadratic_to(PathPoint control, PathPoint end);
  // Ends the current sub-path as closed.
  void close();
  Path build() &&;

 private:
  Path path_;
  bool open_ = false;
};

enum class FillRule { EvenOdd, NonZero };

struct FillOptions {
  // Largest distance, in path units, between a curve and its flattened chords.
  double tolerance = 0.1;
  FillRule rule = FillRule::EvenOdd;
};

class GeometryBuilder {
 public:
  virtual ~GeometryBuilder() = default;
  // A new vertex at path position (x, y); returns its id, or nothing to refuse it, which fails
  // the fill.
  virtual std::optional<std::uint32_t> add_vertex(double x, double y) = 0;
  virtual void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) = 0;
};

// Uniform steps that keep a quadratic's chords within `tolerance` of the curve: the chord error
// of a step of parameter length h is |d|·h²/4 for the second difference d = p0 − 2c + p1, so
// n = ceil(sqrt(|d| / (4·tolerance))). At least 1; at most kMaxQuadraticSteps.
std::uint32_t quadratic_steps(PathPoint p0, PathPoint control, PathPoint p1, double tolerance);
// Bounds the work one curve can cause; SWF edge deltas (at most 17 bits) never come near it.
inline constexpr std::uint32_t kMaxQuadraticSteps = 1024;

// Triangulates the filled interior of the path. Self-intersections are resolved (new vertices
// appear where edges cross). Each call uses a tessellator object of its own, so calls on
// different threads do not interfere. Fails with a text naming the tessellator's error or the
// refused vertex.
std::expected<void, std::string> fill_path(const Path& path, const FillOptions& options, GeometryBuilder& out);

}  // namespace kestrel
