#pragma once
// The 2D path builder and fill tessellator: closed sub-paths of lines and quadratic curves,
// flattened to within a tolerance and triangulated under the even-odd or non-zero rule. Each
// vertex and triangle goes to a geometry builder of the caller's.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The failure of a fill that its stop flag ended.
inline constexpr std::string_view kFillStopped = "fill stopped";
// Paths of more segments than this are triangulated on a thread of their own by the fill_path
// below: from there on the tessellator takes about a millisecond per thousand segments.
inline constexpr std::size_t kBackgroundFillSegments = 16384;

// fill_path that a stop flag can end. Once the tessellator has its contours it cannot be
// interrupted, and a path of a million edges keeps it busy for a second or more; so a path of
// more than kBackgroundFillSegments segments is triangulated on a thread of its own while this
// call looks at `stop` every few milliseconds. Once `stop` is set the call fails with
// kFillStopped at once; an abandoned triangulation runs to its end on its thread, which a later
// fill or the program's exit joins. A fill that is not stopped hands `out` the same vertices
// and triangles, in the same order, as the fill_path above.
std::expected<void, std::string> fill_path(std::shared_ptr<const Path> path, const FillOptions& options,
                                           GeometryBuilder& out, const std::atomic<bool>* stop);

}  // namespace kestrel
