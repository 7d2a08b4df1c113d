#include "engine/render/mesh_clip.h"

#include <cmath>
#include <cstdint>

namespace kestrel {

namespace {

// A cut polygon of one triangle against four edges has at most 3 + 4 corners.
constexpr std::size_t kMaxCorners = 7;

struct Polygon {
  std::array<Vertex, kMaxCorners> v;
  std::size_t n = 0;
};

// Twice the signed area of the quad: its sign gives the turning direction.
double quad_area2(const ClipQuad& q) {
  double a = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const Vec2& p = q[i];
    const Vec2& r = q[(i + 1) % 4];
    a += static_cast<double>(p.x) * r.y - static_cast<double>(r.x) * p.y;
  }
  return a;
}

// Signed distance-like value of `p` from edge i of the quad, positive inside.
struct Edges {
  const ClipQuad& q;
  double orient;
  double side(std::size_t i, const Vec2& p) const {
    const Vec2& a = q[i];
    const Vec2& b = q[(i + 1) % 4];
    return orient * ((static_cast<double>(b.x) - a.x) * (static_cast<double>(p.y) - a.y) -
                     (static_cast<double>(b.y) - a.y) * (static_cast<double>(p.x) - a.x));
  }
};

float lerp(float a, float b, double t) { return static_cast<float>(a + (b - a) * t); }

Vertex between(const Vertex& a, const Vertex& b, double t) {
  return {{lerp(a.position.x, b.position.x, t), lerp(a.position.y, b.position.y, t)},
          {lerp(a.color.r, b.color.r, t), lerp(a.color.g, b.color.g, t), lerp(a.color.b, b.color.b, t),
           lerp(a.color.a, b.color.a, t)},
          {lerp(a.uv.x, b.uv.x, t), lerp(a.uv.y, b.uv.y, t)}};
}

// One Sutherland–Hodgman step: the part of `in` on the inner side of edge i.
Polygon cut(const Polygon& in, const Edges& edges, std::size_t i) {
  Polygon out;
  // A convex cut adds at most one corner per edge; the test keeps the array in bounds whatever
  // rounding does.
  const auto add = [&](const Vertex& v) {
    if (out.n < out.v.size()) out.v[out.n++] = v;
  };
  for (std::size_t k = 0; k < in.n; ++k) {
    const Vertex& a = in.v[k];
    const Vertex& b = in.v[(k + 1) % in.n];
    const double sa = edges.side(i, a.position);
    const double sb = edges.side(i, b.position);
    if (sa >= 0) add(a);
    if ((sa >= 0) != (sb >= 0)) add(between(a, b, sa / (sa - sb)));
  }
  return out;
}

}  // namespace

bool clip_mesh(RenderShape& mesh, const ClipQuad& quad) {
  const double area2 = quad_area2(quad);
  if (!std::isfinite(area2) || std::abs(area2) < 1e-9) {
    mesh.vertices.clear();
    mesh.indices.clear();
    return false;
  }
  const Edges edges{quad, area2 > 0 ? 1.0 : -1.0};
  // Per vertex, one bit per edge it lies outside of.
  std::vector<std::uint8_t> outside(mesh.vertices.size());
  for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (edges.side(i, mesh.vertices[v].position) < 0) outside[v] |= static_cast<std::uint8_t>(1u << i);
    }
  }
  std::vector<std::uint32_t> kept;
  kept.reserve(mesh.indices.size());
  const std::size_t whole = mesh.indices.size() / 3 * 3;
  for (std::size_t t = 0; t < whole; t += 3) {
    const std::uint32_t ia = mesh.indices[t], ib = mesh.indices[t + 1], ic = mesh.indices[t + 2];
    if (ia >= mesh.vertices.size() || ib >= mesh.vertices.size() || ic >= mesh.vertices.size()) continue;
    if ((outside[ia] | outside[ib] | outside[ic]) == 0) {
      kept.insert(kept.end(), {ia, ib, ic});
      continue;
    }
    if ((outside[ia] & outside[ib] & outside[ic]) != 0) continue;  // wholly beyond one edge
    Polygon p;
    p.v[0] = mesh.vertices[ia];
    p.v[1] = mesh.vertices[ib];
    p.v[2] = mesh.vertices[ic];
    p.n = 3;
    for (std::size_t i = 0; i < 4 && p.n >= 3; ++i) p = cut(p, edges, i);
    if (p.n < 3) continue;
    const auto first = static_cast<std::uint32_t>(mesh.vertices.size());
    for (std::size_t k = 0; k < p.n; ++k) mesh.vertices.push_back(p.v[k]);
    for (std::uint32_t k = 1; k + 1 < p.n; ++k) kept.insert(kept.end(), {first, first + k, first + k + 1});
  }
  mesh.indices = std::move(kept);
  return !mesh.indices.empty();
}

void clip_meshes(std::vector<RenderShape>& meshes, const ClipQuad& quad) {
  std::erase_if(meshes, [&](RenderShape& m) { return !clip_mesh(m, quad); });
}

}  // namespace kestrel
