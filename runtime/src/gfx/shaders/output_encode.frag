#version 450
#extension GL_GOOGLE_include_directive : require
// The output pass: the game's picture placed, cropped, adjusted and encoded
// for the output kind.
#include "picture_encode.glsl"

layout(set = 0, binding = 0) uniform sampler2D u_src;
layout(push_constant) uniform PushConstants {
  vec4 pic;   // picture origin and size, fractions of the target
  vec4 crop;  // source rectangle, pixels
  vec4 src;   // source size, flip
  vec4 p;     // mode, paper white, peak, adjust
  vec4 adj;   // contrast, saturation, black, gamma
} pc;
layout(location = 0) in vec2 v_dst;
layout(location = 0) out vec4 o_colour;

vec3 picture(vec3 c) {
  float b = pc.adj.z;
  c = b < 0.0 ? (c + b) / (1.0 + b) : b + c * (1.0 - b);
  c = (c - 0.5) * pc.adj.x + 0.5;
  float l = dot(c, vec3(0.2126, 0.7152, 0.0722));
  c = l + (c - l) * pc.adj.y;
  return pow(max(c, 0.0), vec3(1.0 / pc.adj.w));
}

void main() {
  vec2 local = (v_dst - pc.pic.xy) / pc.pic.zw;
  if (any(lessThan(local, vec2(0.0))) || any(greaterThan(local, vec2(1.0)))) {
    o_colour = vec4(0.0, 0.0, 0.0, 1.0);
    return;
  }
  if (pc.src.z > 0.5) local.y = 1.0 - local.y;
  vec2 pos = clamp(pc.crop.xy + local * pc.crop.zw, pc.crop.xy + 0.5, pc.crop.xy + pc.crop.zw - 0.5);
  vec3 rgb = textureLod(u_src, pos / pc.src.xy, 0.0).rgb;
  int mode = int(round(pc.p.x));
  bool adjust = pc.p.w > 0.5;
  if ((mode == 2 || mode == 3) && adjust) rgb = pow(picture(pow(max(rgb, 0.0), vec3(1.0 / 2.2))), vec3(2.2));
  if (mode == 1) {
    rgb = srgb_oetf(rgb);
    if (adjust) rgb = clamp(picture(rgb), 0.0, 1.0);
  } else if (mode == 2) {
    rgb = hdr10(rgb, pc.p.y, pc.p.z);
  } else if (mode == 3) {
    rgb = min(rgb * pc.p.y, vec3(pc.p.z)) / 80.0;
  } else if (adjust) {
    rgb = clamp(picture(rgb), 0.0, 1.0);
  }
  o_colour = vec4(rgb, 1.0);
}
