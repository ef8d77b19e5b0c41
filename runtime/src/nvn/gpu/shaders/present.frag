#version 450
// A crop rectangle of the source into a destination rectangle of the
// output, black outside it, optionally flipped, alpha forced to 1.
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
layout(set = 0, binding = 0) uniform sampler2D source;
layout(push_constant) uniform Rects {
  vec4 destination;  // output-normalised x, y, width, height
  vec4 rect;         // source texels x, y, width, height
  vec4 size;         // source width, height, flip, 0
} pc;

void main() {
  vec2 t = (uv - pc.destination.xy) / pc.destination.zw;
  if (any(lessThan(t, vec2(0.0))) || any(greaterThan(t, vec2(1.0)))) {
    colour = vec4(0.0, 0.0, 0.0, 1.0);
    return;
  }
  if (pc.size.z > 0.5) t.y = 1.0 - t.y;
  vec2 p = pc.rect.xy + t * pc.rect.zw;
  p = clamp(p, pc.rect.xy + 0.5, pc.rect.xy + pc.rect.zw - 0.5);
  colour = vec4(textureLod(source, p / pc.size.xy, 0.0).rgb, 1.0);
}
