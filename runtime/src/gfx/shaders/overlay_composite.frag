#version 450
#extension GL_GOOGLE_include_directive : require
// The overlay's premultiplied sRGB target, decoded and encoded for an HDR
// output; the pipeline blends it over the presented image.
#include "picture_encode.glsl"

layout(set = 0, binding = 0) uniform sampler2D u_overlay;
layout(push_constant) uniform PushConstants {
  vec4 p;  // mode, paper white, peak
} pc;
layout(location = 0) in vec2 v_dst;
layout(location = 0) out vec4 o_colour;

void main() {
  vec4 s = texture(u_overlay, v_dst);
  if (s.a <= 0.0) {
    o_colour = vec4(0.0);
    return;
  }
  vec3 rgb = srgb_decode(clamp(s.rgb / s.a, 0.0, 1.0));
  if (int(round(pc.p.x)) == 2)
    rgb = hdr10(rgb, pc.p.y, pc.p.z);
  else
    rgb = rgb * pc.p.y / 80.0;
  o_colour = vec4(rgb, s.a);
}
