#include "engine/render/fill_tessellator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

namespace kestrel {
namespace {

// Keeps what the fill hands out and answers coverage and area questions about it.
class Collector final : public GeometryBuilder {
 public:
  explicit Collector(std::size_t max_vertices = SIZE_MAX) : max_(max_vertices) {}
  std::optional<std::uint32_t> add_vertex(double x, double y) override {
    if (points.size() >= max_) return std::nullopt;
    points.push_back({x, y});
    return static_cast<std::uint32_t>(points.size() - 1);
  }
  void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) override { triangles.push_back({a, b, c}); }

  double area() const {
    double sum = 0;
    for (const auto& t : triangles) sum += std::abs(signed_area(points[t[0]], points[t[1]], points[t[2]]));
    return sum;
  }
  // How many triangles contain the point (strictly inside).
  int cover_count(PathPoint p) const {
    int n = 0;
    for (const auto& t : triangles) {
      const double s0 = signed_area(points[t[0]], points[t[1]], p);
      const double s1 = signed_area(points[t[1]], points[t[2]], p);
      const double s2 = signed_area(points[t[2]], points[t[0]], p);
      if ((s0 > 0 && s1 > 0 && s2 > 0) || (s0 < 0 && s1 < 0 && s2 < 0)) ++n;
    }
    return n;
  }

  std::vector<PathPoint> points;
  std::vector<std::array<std::uint32_t, 3>> triangles;

 private:
  static double signed_area(PathPoint a, PathPoint b, PathPoint c) {
    return ((b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y)) / 2;
  }
  std::size_t max_;
};

Path polygon(std::initializer_list<PathPoint> points) {
  PathBuilder b;
  bool first = true;
  for (const PathPoint& p : points) {
    if (first) b.begin(p);
    else b.line_to(p);
    first = false;
  }
  b.close();
  return std::move(b).build();
}

// A five-pointed star drawn as one self-crossing outline (every second point of a pentagon).
Path star(double cx, double cy, double r) {
  PathBuilder b;
  for (int i = 0; i < 5; ++i) {
    const double angle = -std::numbers::pi / 2 + i * 4 * std::numbers::pi / 5;
    const PathPoint p{cx + r * std::cos(angle), cy + r * std::sin(angle)};
    if (i == 0) b.begin(p);
    else b.line_to(p);
  }
  b.close();
  return std::move(b).build();
}

TEST(QuadraticSteps, KeepTheChordErrorWithinTheTolerance) {
  struct Row {
    PathPoint p0, c, p1;
    double tolerance;
    std::uint32_t want;
  };
  const Row rows[] = {
      {{0, 0}, {5, 0}, {10, 0}, 0.5, 1},    // a straight "curve": d = 0
      {{0, 0}, {5, 4}, {10, 0}, 0.5, 2},    // |d| = 8: sqrt(8 / 2) = 2
      {{0, 0}, {5, 4}, {10, 0}, 0.1, 5},    // sqrt(20) = 4.47
      {{0, 0}, {5, 4}, {10, 0}, 0.01, 15},  // sqrt(200) = 14.1
      {{0, 0}, {5e9, 4e9}, {1e10, 0}, 0.01, kMaxQuadraticSteps},
      {{0, 0}, {5, 4}, {10, 0}, 0.0, kMaxQuadraticSteps},
      {{0, 0}, {0, 0}, {0, 0}, 0.0, 1},  // 0 / 0
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.c.x << "," << row.c.y << " tol " << row.tolerance);
    EXPECT_EQ(quadratic_steps(row.p0, row.c, row.p1, row.tolerance), row.want);
  }
}

TEST(FillPath, SquareAndBowTie) {
  Collector square;
  ASSERT_TRUE(fill_path(polygon({{0, 0}, {10, 0}, {10, 10}, {0, 10}}), {}, square));
  EXPECT_EQ(square.points.size(), 4u);
  EXPECT_EQ(square.triangles.size(), 2u);
  EXPECT_DOUBLE_EQ(square.area(), 100.0);

  // Edges that cross get a vertex at the crossing; the two lobes are filled, nothing else.
  Collector bow;
  ASSERT_TRUE(fill_path(polygon({{0, 0}, {10, 10}, {10, 0}, {0, 10}}), {}, bow));
  EXPECT_EQ(bow.points.size(), 5u);
  EXPECT_NEAR(bow.area(), 50.0, 1e-9);
  EXPECT_EQ(bow.cover_count({2, 5}), 1);
  EXPECT_EQ(bow.cover_count({5, 2}), 0);
}

TEST(FillPath, StarUnderEachFillRule) {
  for (const FillRule rule : {FillRule::EvenOdd, FillRule::NonZero}) {
    SCOPED_TRACE(rule == FillRule::EvenOdd ? "even-odd" : "non-zero");
    Collector out;
    ASSERT_TRUE(fill_path(star(50, 50, 40), {0.1, rule}, out));
    EXPECT_EQ(out.cover_count({50, 50}), rule == FillRule::EvenOdd ? 0 : 1);
    EXPECT_EQ(out.cover_count({50, 14}), 1);  // inside the top point
    EXPECT_EQ(out.cover_count({5, 5}), 0);
  }
}

TEST(FillPath, HolesAndSeparateSubPaths) {
  // An outer square with an inner one running the same way (a hole under even-odd), and a
  // separate square running the other way.
  PathBuilder b;
  for (const auto& sq : {std::array<PathPoint, 4>{{{0, 0}, {30, 0}, {30, 30}, {0, 30}}},
                         std::array<PathPoint, 4>{{{10, 10}, {20, 10}, {20, 20}, {10, 20}}},
                         std::array<PathPoint, 4>{{{40, 0}, {40, 5}, {45, 5}, {45, 0}}}}) {
    b.begin(sq[0]);
    for (int i = 1; i < 4; ++i) b.line_to(sq[i]);
    b.close();
  }
  Collector out;
  ASSERT_TRUE(fill_path(std::move(b).build(), {}, out));
  EXPECT_NEAR(out.area(), 900 - 100 + 25, 1e-9);
  EXPECT_EQ(out.cover_count({15, 15}), 0);
  EXPECT_EQ(out.cover_count({5, 15}), 1);
}

TEST(FillPath, CurvesAreFlattenedWithinTheTolerance) {
  // The region between the chord (0,0)-(100,0) and a quadratic through control (50,80):
  // exactly 2/3 of the control triangle, 2/3 × 4000.
  for (const double tolerance : {0.5, 0.1, 0.01}) {
    SCOPED_TRACE(tolerance);
    PathBuilder b;
    b.begin({0, 0});
    b.quadratic_to({50, 80}, {100, 0});
    b.close();
    Collector out;
    ASSERT_TRUE(fill_path(std::move(b).build(), {tolerance, FillRule::EvenOdd}, out));
    const double exact = 2.0 / 3.0 * 4000.0;
    // Chords lie inside the curve and at most `tolerance` from it, over a curve about 160 long.
    EXPECT_LT(out.area(), exact);
    EXPECT_GT(out.area(), exact - tolerance * 160);
  }
}

TEST(FillPath, EmptyPathsAndRefusedVertices) {
  Collector empty;
  EXPECT_TRUE(fill_path(Path{}, {}, empty));
  EXPECT_TRUE(empty.points.empty());
  Collector line;  // forth and back encloses nothing
  EXPECT_TRUE(fill_path(polygon({{0, 0}, {10, 10}, {0, 0}}), {}, line));
  EXPECT_TRUE(line.triangles.empty());

  Collector refusing(2);
  const auto result = fill_path(polygon({{0, 0}, {10, 0}, {10, 10}, {0, 10}}), {}, refusing);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("refused"), std::string::npos);
}

TEST(FillPath, TwoThreadsAtOnceGiveWhatOneGives) {
  const auto make = [] {
    PathBuilder b;
    b.begin({0, 0});
    for (int i = 0; i < 64; ++i) {
      const double a0 = i * std::numbers::pi / 32;
      const double a1 = (i + 1) * std::numbers::pi / 32;
      const double r = 100 + 30 * std::sin(5 * a0);
      b.quadratic_to({r * std::cos((a0 + a1) / 2) * 1.2, r * std::sin((a0 + a1) / 2) * 1.2},
                     {r * std::cos(a1), r * std::sin(a1)});
    }
    b.close();
    Path p = std::move(b).build();
    Path s = star(0, 0, 150);
    p.sub_paths.push_back(s.sub_paths.front());
    return p;
  };
  const Path path = make();
  const auto run = [&](FillRule rule) {
    Collector out;
    EXPECT_TRUE(fill_path(path, {0.01, rule}, out));
    return std::make_pair(out.points.size(), out.triangles);
  };
  const auto reference_odd = run(FillRule::EvenOdd);
  const auto reference_nonzero = run(FillRule::NonZero);
  ASSERT_GT(reference_odd.second.size(), 100u);
  const auto worker = [&](FillRule rule, int& bad) {
    for (int i = 0; i < 40; ++i) {
      if (run(rule) != (rule == FillRule::EvenOdd ? reference_odd : reference_nonzero)) ++bad;
    }
  };
  int bad_a = 0;
  int bad_b = 0;
  {
    std::jthread a(worker, FillRule::EvenOdd, std::ref(bad_a));
    std::jthread b(worker, FillRule::NonZero, std::ref(bad_b));
  }
  EXPECT_EQ(bad_a, 0);
  EXPECT_EQ(bad_b, 0);
}

// A staircase outline of `steps` one-unit steps, closed by two long edges: one contour of
// 2 * steps + 2 segments that the tessellator cannot simplify.
std::shared_ptr<const Path> staircase(int steps) {
  PathBuilder b;
  b.begin({0, 0});
  for (int i = 0; i < steps; ++i) {
    b.line_to({i + 1.0, double(i)});
    b.line_to({i + 1.0, i + 1.0});
  }
  b.line_to({0, double(steps)});
  b.close();
  return std::make_shared<const Path>(std::move(b).build());
}

// A path large enough to be filled on a thread of its own hands the builder exactly what the
// fill on the calling thread does, vertex for vertex and triangle for triangle, refusals included.
TEST(FillPath, ABackgroundFillGivesWhatAFillHereGives) {
  const auto path = staircase(static_cast<int>(kBackgroundFillSegments));
  const std::atomic<bool> stop{false};
  for (const std::size_t limit : {SIZE_MAX, std::size_t{5000}}) {
    SCOPED_TRACE(limit);
    Collector here(limit), background(limit);
    const auto a = fill_path(*path, {}, here);
    const auto b = fill_path(path, {}, background, &stop);
    EXPECT_EQ(a.has_value(), limit == SIZE_MAX);
    EXPECT_EQ(a, b);
    EXPECT_EQ(here.points, background.points);
    EXPECT_EQ(here.triangles, background.triangles);
  }
}

// Regression: a cancel during the first frame of a shape of a million edges waited for its whole
// tessellation (0.8 to 1.9 s, and far more on a busy machine). The fill ends at its stop flag,
// set before or during the fill, and hands the builder nothing; bench/movie_load_bench --cancel
// measures how soon.
TEST(FillPath, AStopFlagEndsAFillOfAMillionEdges) {
  const auto path = staircase(500000);
  for (const bool during : {false, true}) {
    SCOPED_TRACE(during ? "set during the fill" : "set before it");
    std::atomic<bool> stop{!during};
    std::jthread setter([&] {
      if (during) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      stop = true;
    });
    Collector out;
    const auto result = fill_path(path, {}, out, &stop);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kFillStopped);
    EXPECT_TRUE(out.points.empty());
  }
}

}  // namespace
}  // namespace kestrel
