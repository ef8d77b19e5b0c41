#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
// FSR 1 RCAS: robust contrast-adaptive sharpening from the four direct
// neighbours, the lobe limited so the result cannot leave their range.
#include "fsr_common.glsl"

layout(local_size_x = 64) in;
layout(set = 0, binding = 0) uniform texture2D u_src;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D u_dst;
layout(push_constant) uniform PushConstants {
  uvec4 con;
  vec4 opt;  // hdr, output width, output height, pre-scale
} pc;

const float kLimit = 0.25 - 1.0 / 16.0;

vec3 load(ivec2 p) {
  p = clamp(p, ivec2(0), ivec2(pc.opt.yz) - 1);
  vec3 c = texelFetch(u_src, p, 0).rgb;
  if (pc.opt.x > 0.5) c = compress4(vec4(c, 0.0), pc.opt.w).rgb;
  return c;
}

vec3 rcas(ivec2 sp) {
  vec3 b = load(sp + ivec2(0, -1));
  vec3 d = load(sp + ivec2(-1, 0));
  vec3 e = load(sp);
  vec3 f = load(sp + ivec2(1, 0));
  vec3 h = load(sp + ivec2(0, 1));
  vec3 mn4 = min(min(b, d), min(f, h));
  vec3 mx4 = max(max(b, d), max(f, h));
  // The guards keep a black or a white neighbourhood from dividing 0 by 0;
  // either has nothing to sharpen.
  vec3 hit_min = min(mn4, e) / max(4.0 * mx4, vec3(1e-20));
  vec3 hit_max = (1.0 - max(mx4, e)) / min(4.0 * mn4 - 4.0, vec3(-1e-20));
  vec3 lobe3 = max(-hit_min, hit_max);
  float lobe = max(-kLimit, min(max(lobe3.r, max(lobe3.g, lobe3.b)), 0.0)) * uintBitsToFloat(pc.con.x);
  return (lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0);
}

void main() {
  for (uint i = 0u; i < 4u; ++i) {
    uvec2 ip = tile_pixel(i);
    if (float(ip.x) >= pc.opt.y || float(ip.y) >= pc.opt.z) continue;
    vec3 c = rcas(ivec2(ip));
    if (pc.opt.x > 0.5) c = expand(c, pc.opt.w);
    imageStore(u_dst, ivec2(ip), vec4(c, 1.0));
  }
}
