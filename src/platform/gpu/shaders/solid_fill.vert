#version 450
// Solid fill: positions in target pixels through the pixel-to-clip transform; the colour is
// passed through. The vertex's texture coordinates (bytes 24..31) are not read.

layout(push_constant) uniform Transform {
  mat4 transform;
} pc;

layout(location = 0) in vec2 position;
layout(location = 1) in vec4 color;

layout(location = 0) out vec4 v_color;

void main() {
  gl_Position = pc.transform * vec4(position, 0.0, 1.0);
  v_color = color;
}
