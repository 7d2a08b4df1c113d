#pragma once
// Cutting meshes to a convex quadrilateral, such as a text field's bounds placed by its matrix:
// what lies outside is removed from the triangles themselves, so every renderer draws the same
// cut shape without a clipping means of its own.

#include "engine/render/render_mesh.h"

#include <array>
#include <vector>

namespace kestrel {

// Four corners in order around a convex quadrilateral (either turning direction), in output
// pixels.
using ClipQuad = std::array<Vec2, 4>;

// Cuts `mesh` to the part that lies inside `quad`: triangles wholly inside are kept as they are,
// those across an edge are cut there (vertex colours and texture coordinates interpolated along
// the cut edges) and split into a fan, those wholly outside are dropped. Answers whether anything
// is left; a quad of no area leaves nothing.
bool clip_mesh(RenderShape& mesh, const ClipQuad& quad);

// clip_mesh on each mesh; those left empty are removed.
void clip_meshes(std::vector<RenderShape>& meshes, const ClipQuad& quad);

}  // namespace kestrel
