#include "engine/render/fill_tessellator.h"

#include "base/handle.h"
#include "base/out_of_memory.h"

#include <GL/glu.h>
#include <malloc.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace kestrel {

void PathBuilder::begin(PathPoint p) {
  if (open_) close();
  path_.sub_paths.push_back({p, {}});
  open_ = true;
}

void PathBuilder::line_to(PathPoint p) {
  if (!open_) begin(p);
  path_.sub_paths.back().segments.push_back({false, {}, p});
}

void PathBuilder::quadratic_to(PathPoint control, PathPoint end) {
  if (!open_) begin(control);
  path_.sub_paths.back().segments.push_back({true, control, end});
}

void PathBuilder::close() { open_ = false; }

Path PathBuilder::build() && {
  open_ = false;
  return std::move(path_);
}

std::uint32_t quadratic_steps(PathPoint p0, PathPoint control, PathPoint p1, double tolerance) {
  const double dx = p0.x - 2.0 * control.x + p1.x;
  const double dy = p0.y - 2.0 * control.y + p1.y;
  const double n = std::ceil(std::sqrt(std::hypot(dx, dy) / (4.0 * tolerance)));
  if (!(n >= 1.0)) return 1;  // also NaN, a zero or negative tolerance's 0/0
  if (n >= kMaxQuadraticSteps) return kMaxQuadraticSteps;
  return static_cast<std::uint32_t>(n);
}

namespace {

using Tess = Handle<GLUtesselator, gluDeleteTess>;

// A vertex as the tessellator sees it: its coordinates and, once it has been handed to the
// geometry builder, the id the builder gave it.
struct TessVertex {
  GLdouble xyz[3];
  std::optional<std::uint32_t> id;
};

// The state of one fill, reached from the tessellator's callbacks through the polygon data.
struct FillState {
  GeometryBuilder& out;
  // A deque keeps the addresses the tessellator holds valid while vertices are added.
  std::deque<TessVertex> vertices;
  std::uint32_t triangle[3] = {0, 0, 0};
  int corners = 0;
  std::string error;
  // Handed to the tessellator when a new crossing vertex cannot be stored.
  TessVertex spare{{0.0, 0.0, 0.0}, std::nullopt};
  bool out_of_memory = false;
};

// An allocation failed inside a callback: the exception must not cross the C library, so it is
// noted and rethrown once the library has returned.
void note_out_of_memory(FillState& s) {
  s.out_of_memory = true;
  if (s.error.empty()) s.error = std::string(kOutOfMemoryText);
}

FillState& state_of(void* data) { return *static_cast<FillState*>(data); }

void GLAPIENTRY on_begin(GLenum type, void* data) {
  FillState& s = state_of(data);
  s.corners = 0;
  // With an edge-flag callback registered the tessellator emits independent triangles only.
  if (type != GL_TRIANGLES && s.error.empty()) s.error = "tessellator emitted a primitive other than triangles";
}

void GLAPIENTRY on_edge_flag(GLboolean, void*) {}

void GLAPIENTRY on_vertex(void* vertex, void* data) {
  FillState& s = state_of(data);
  if (!s.error.empty()) return;
  TessVertex& v = *static_cast<TessVertex*>(vertex);
  try {
    if (!v.id) {
      v.id = s.out.add_vertex(v.xyz[0], v.xyz[1]);
      if (!v.id) {
        s.error = "geometry builder refused a vertex";
        return;
      }
    }
    s.triangle[s.corners++] = *v.id;
    if (s.corners == 3) {
      s.out.add_triangle(s.triangle[0], s.triangle[1], s.triangle[2]);
      s.corners = 0;
    }
  } catch (const std::bad_alloc&) {
    note_out_of_memory(s);
  }
}

void GLAPIENTRY on_end(void*) {}

// Where edges cross, the tessellator asks for a new vertex at the crossing.
void GLAPIENTRY on_combine(GLdouble coords[3], void* [4], GLfloat[4], void** out, void* data) {
  FillState& s = state_of(data);
  try {
    s.vertices.push_back({{coords[0], coords[1], 0.0}, std::nullopt});
    *out = &s.vertices.back();
  } catch (const std::bad_alloc&) {
    note_out_of_memory(s);
    *out = &s.spare;
  }
}

void GLAPIENTRY on_error(GLenum code, void* data) {
  FillState& s = state_of(data);
  if (!s.error.empty()) return;
  const GLubyte* text = gluErrorString(code);
  s.error = text ? reinterpret_cast<const char*>(text) : "tessellator error " + std::to_string(code);
}

// The callbacks are registered through the library's generic function-pointer type.
template <class F>
_GLUfuncptr callback(F* f) {
  return reinterpret_cast<_GLUfuncptr>(f);
}

// The sub-path's outline as flattened points; repeated points and a last point equal to the
// start are dropped, since the tessellator closes every contour itself.
void flatten(const SubPath& sub, double tolerance, std::vector<PathPoint>& points) {
  points.clear();
  const auto add = [&](PathPoint p) {
    if (points.empty() || points.back() != p) points.push_back(p);
  };
  add(sub.start);
  PathPoint pen = sub.start;
  for (const PathSegment& seg : sub.segments) {
    if (seg.quadratic) {
      const std::uint32_t n = quadratic_steps(pen, seg.control, seg.end, tolerance);
      for (std::uint32_t i = 1; i < n; ++i) {
        const double t = static_cast<double>(i) / n;
        const double u = 1.0 - t;
        add({u * u * pen.x + 2 * u * t * seg.control.x + t * t * seg.end.x,
             u * u * pen.y + 2 * u * t * seg.control.y + t * t * seg.end.y});
      }
    }
    add(seg.end);
    pen = seg.end;
  }
  while (points.size() > 1 && points.back() == points.front()) points.pop_back();
}

}  // namespace

namespace {
// The fill itself, on the calling thread.
std::expected<void, std::string> fill_here(const Path& path, const FillOptions& options, GeometryBuilder& out);
}  // namespace

std::expected<void, std::string> fill_path(const Path& path, const FillOptions& options, GeometryBuilder& out) {
  return fill_here(path, options, out);
}

namespace {

// What a fill on a thread of its own hands over: the vertices in the order the tessellator first
// used them (their ids) and the triangles between them, replayed into the caller's builder. They
// are recorded while the tessellator still holds all its working memory, so they grow in chunks
// (a deque) rather than by copying into a buffer twice the size.
class RecordedFill final : public GeometryBuilder {
 public:
  std::optional<std::uint32_t> add_vertex(double x, double y) override {
    if (vertices_.size() >= UINT32_MAX) return std::nullopt;
    vertices_.push_back({x, y});
    return static_cast<std::uint32_t>(vertices_.size() - 1);
  }
  void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) override { triangles_.push_back({a, b, c}); }

  // Hands every vertex to `out` as the fill first used it, then each triangle, as the fill did;
  // looks at `stop` every 8192 triangles.
  std::expected<void, std::string> replay(GeometryBuilder& out, const std::atomic<bool>* stop) const {
    std::vector<std::uint32_t> ids;
    ids.reserve(vertices_.size());
    for (std::size_t t = 0; t < triangles_.size(); ++t) {
      if (t % 8192 == 0 && stop != nullptr && stop->load()) return std::unexpected(std::string(kFillStopped));
      std::array<std::uint32_t, 3> corners = triangles_[t];
      for (std::uint32_t& c : corners) {
        while (ids.size() <= c && ids.size() < vertices_.size()) {
          const PathPoint& v = vertices_[ids.size()];
          const std::optional<std::uint32_t> id = out.add_vertex(v.x, v.y);
          if (!id) return std::unexpected(std::string("geometry builder refused a vertex"));
          ids.push_back(*id);
        }
        c = ids[c];
      }
      out.add_triangle(corners[0], corners[1], corners[2]);
    }
    return {};
  }

 private:
  std::deque<PathPoint> vertices_;
  std::deque<std::array<std::uint32_t, 3>> triangles_;
};

// One fill on a thread of its own, shared by that thread and the caller waiting for it.
struct BackgroundFill {
  std::shared_ptr<const Path> path;
  FillOptions options;
  RecordedFill recorded;
  std::expected<void, std::string> result;
  bool out_of_memory = false;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;  // under mutex

  bool finished() {
    const std::lock_guard lock(mutex);
    return done;
  }
};

// Threads of abandoned fills, joined once they have ended: by the next fill that leaves one here,
// or at the program's exit.
class AbandonedFills {
 public:
  ~AbandonedFills() {
    for (Entry& e : entries_) e.thread.join();
  }
  void adopt(std::thread thread, std::shared_ptr<BackgroundFill> fill) {
    const std::lock_guard lock(mutex_);
    std::erase_if(entries_, [](Entry& e) {
      if (!e.fill->finished()) return false;
      e.thread.join();
      return true;
    });
    entries_.push_back({std::move(thread), std::move(fill)});
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<BackgroundFill> fill;
  };
  std::mutex mutex_;  // the only lock here; a fill's own mutex is taken inside it, never around it
  std::vector<Entry> entries_;
};

AbandonedFills& abandoned_fills() {
  static AbandonedFills fills;
  return fills;
}

std::size_t segment_count(const Path& path) {
  std::size_t n = 0;
  for (const SubPath& sub : path.sub_paths) n += sub.segments.size();
  return n;
}

}  // namespace

std::expected<void, std::string> fill_path(std::shared_ptr<const Path> path, const FillOptions& options,
                                           GeometryBuilder& out, const std::atomic<bool>* stop) {
  const auto stopped = [&] { return stop != nullptr && stop->load(); };
  if (stopped()) return std::unexpected(std::string(kFillStopped));
  if (stop == nullptr || segment_count(*path) <= kBackgroundFillSegments) return fill_here(*path, options, out);
  // Made before the thread exists, so that a failure here leaves nothing behind.
  abandoned_fills();
  auto fill = std::make_shared<BackgroundFill>();
  fill->path = std::move(path);
  fill->options = options;
  std::thread thread;
  try {
    thread = std::thread([fill] {
      // This thread allocates from a malloc arena of its own, which cannot reuse what the
      // caller's arena holds freed but resident (a movie's parse leaves tens of megabytes);
      // handing that back first (here, where the caller need not wait for it) keeps the fill's
      // peak what a fill on the caller's thread costs.
      malloc_trim(0);
      try {
        fill->result = fill_here(*fill->path, fill->options, fill->recorded);
      } catch (const std::bad_alloc&) {
        fill->out_of_memory = true;
      }
      // The tessellator's working memory (hundreds of bytes per vertex) was freed into this
      // thread's arena, which would keep it resident beside everything the caller allocates next.
      malloc_trim(0);
      const std::lock_guard lock(fill->mutex);
      fill->done = true;
      fill->changed.notify_all();
    });
  } catch (const std::system_error&) {
    return fill_here(*fill->path, options, out);  // no thread to be had: fill here, unstoppable
  }
  {
    std::unique_lock lock(fill->mutex);
    while (!fill->done) {
      fill->changed.wait_for(lock, std::chrono::milliseconds(5));
      if (!fill->done && stopped()) {
        lock.unlock();
        abandoned_fills().adopt(std::move(thread), std::move(fill));
        return std::unexpected(std::string(kFillStopped));
      }
    }
  }
  thread.join();
  if (fill->out_of_memory) throw std::bad_alloc();
  if (!fill->result) return std::unexpected(std::move(fill->result.error()));
  return fill->recorded.replay(out, stop);
}

namespace {

std::expected<void, std::string> fill_here(const Path& path, const FillOptions& options, GeometryBuilder& out) {
  Tess tess(gluNewTess());
  if (!tess) return std::unexpected("could not create a tessellator");
  GLUtesselator* t = tess.get();
  gluTessProperty(t, GLU_TESS_WINDING_RULE,
                  options.rule == FillRule::NonZero ? GLU_TESS_WINDING_NONZERO : GLU_TESS_WINDING_ODD);
  // All contours lie in the z = 0 plane; naming the normal spares the tessellator guessing one.
  gluTessNormal(t, 0.0, 0.0, 1.0);
  gluTessCallback(t, GLU_TESS_BEGIN_DATA, callback(on_begin));
  gluTessCallback(t, GLU_TESS_EDGE_FLAG_DATA, callback(on_edge_flag));
  gluTessCallback(t, GLU_TESS_VERTEX_DATA, callback(on_vertex));
  gluTessCallback(t, GLU_TESS_END_DATA, callback(on_end));
  gluTessCallback(t, GLU_TESS_COMBINE_DATA, callback(on_combine));
  gluTessCallback(t, GLU_TESS_ERROR_DATA, callback(on_error));

  FillState state{out, {}, {}, 0, {}};
  std::vector<PathPoint> points;
  gluTessBeginPolygon(t, &state);
  for (const SubPath& sub : path.sub_paths) {
    flatten(sub, options.tolerance, points);
    if (points.size() < 3) continue;  // encloses nothing
    gluTessBeginContour(t);
    for (const PathPoint& p : points) {
      state.vertices.push_back({{p.x, p.y, 0.0}, std::nullopt});
      gluTessVertex(t, state.vertices.back().xyz, &state.vertices.back());
    }
    gluTessEndContour(t);
  }
  gluTessEndPolygon(t);
  if (state.out_of_memory) throw std::bad_alloc();
  if (!state.error.empty()) return std::unexpected(std::move(state.error));
  return {};
}

}  // namespace

}  // namespace kestrel
