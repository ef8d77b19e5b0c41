#version 450
#extension GL_GOOGLE_include_directive : require
// FSR 1 EASU: edge-adaptive spatial upscale from 12 taps, with the
// lobe shaped by the local edge direction and length, clamped to the
// range of the four nearest texels.
#include "fsr_common.glsl"

layout(local_size_x = 64) in;
layout(set = 0, binding = 0) uniform sampler2D u_src;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D u_dst;
layout(push_constant) uniform PushConstants {
  uvec4 con0;
  uvec4 con1;
  uvec4 con2;
  uvec4 con3;
  vec4 opt;  // hdr, output width, output height, pre-scale
} pc;

float g_scale = 1.0;
bool g_hdr = false;

vec4 gather(vec2 p, int comp) {
  vec4 v = comp == 0 ? textureGather(u_src, p, 0) : comp == 1 ? textureGather(u_src, p, 1) : textureGather(u_src, p, 2);
  return g_hdr ? compress4(v, g_scale) : v;
}

void set_dir(inout vec2 dir, inout float len, vec2 pp, bool bs, bool bt, bool bu, bool bv, float la, float lb,
             float lc, float ld, float le) {
  float w = 0.0;
  if (bs) w = (1.0 - pp.x) * (1.0 - pp.y);
  if (bt) w = pp.x * (1.0 - pp.y);
  if (bu) w = (1.0 - pp.x) * pp.y;
  if (bv) w = pp.x * pp.y;
  float dc = ld - lc;
  float cb = lc - lb;
  float len_x = rcp_lo(max(abs(dc), abs(cb)));
  float dir_x = ld - lb;
  dir.x += dir_x * w;
  len_x = clamp(abs(dir_x) * len_x, 0.0, 1.0);
  len_x *= len_x;
  len += len_x * w;
  float ec = le - lc;
  float ca = lc - la;
  float len_y = rcp_lo(max(abs(ec), abs(ca)));
  float dir_y = le - la;
  dir.y += dir_y * w;
  len_y = clamp(abs(dir_y) * len_y, 0.0, 1.0);
  len_y *= len_y;
  len += len_y * w;
}

void tap(inout vec3 acc, inout float acc_w, vec2 off, vec2 dir, vec2 len, float lob, float clp, vec3 c) {
  vec2 v = vec2(off.x * dir.x + off.y * dir.y, off.x * -dir.y + off.y * dir.x) * len;
  float d2 = min(v.x * v.x + v.y * v.y, clp);
  float wb = 2.0 / 5.0 * d2 - 1.0;
  float wa = lob * d2 - 1.0;
  wb *= wb;
  wa *= wa;
  wb = 25.0 / 16.0 * wb - (25.0 / 16.0 - 1.0);
  float w = wb * wa;
  acc += c * w;
  acc_w += w;
}

vec3 easu(uvec2 ip) {
  vec2 pp = vec2(ip) * uintBitsToFloat(pc.con0.xy) + uintBitsToFloat(pc.con0.zw);
  vec2 fp = floor(pp);
  pp -= fp;
  vec2 p0 = fp * uintBitsToFloat(pc.con1.xy) + uintBitsToFloat(pc.con1.zw);
  vec2 p1 = p0 + uintBitsToFloat(pc.con2.xy);
  vec2 p2 = p0 + uintBitsToFloat(pc.con2.zw);
  vec2 p3 = p0 + uintBitsToFloat(pc.con3.xy);
  vec4 bczzR = gather(p0, 0), bczzG = gather(p0, 1), bczzB = gather(p0, 2);
  vec4 ijfeR = gather(p1, 0), ijfeG = gather(p1, 1), ijfeB = gather(p1, 2);
  vec4 klhgR = gather(p2, 0), klhgG = gather(p2, 1), klhgB = gather(p2, 2);
  vec4 zzonR = gather(p3, 0), zzonG = gather(p3, 1), zzonB = gather(p3, 2);
  // Luma times two.
  vec4 bczzL = bczzB * 0.5 + (bczzR * 0.5 + bczzG);
  vec4 ijfeL = ijfeB * 0.5 + (ijfeR * 0.5 + ijfeG);
  vec4 klhgL = klhgB * 0.5 + (klhgR * 0.5 + klhgG);
  vec4 zzonL = zzonB * 0.5 + (zzonR * 0.5 + zzonG);
  float bL = bczzL.x, cL = bczzL.y, iL = ijfeL.x, jL = ijfeL.y, fL = ijfeL.z, eL = ijfeL.w;
  float kL = klhgL.x, lL = klhgL.y, hL = klhgL.z, gL = klhgL.w, oL = zzonL.z, nL = zzonL.w;
  vec2 dir = vec2(0.0);
  float len = 0.0;
  set_dir(dir, len, pp, true, false, false, false, bL, eL, fL, gL, jL);
  set_dir(dir, len, pp, false, true, false, false, cL, fL, gL, hL, kL);
  set_dir(dir, len, pp, false, false, true, false, fL, iL, jL, kL, nL);
  set_dir(dir, len, pp, false, false, false, true, gL, jL, kL, lL, oL);
  vec2 dir2 = dir * dir;
  float dir_r = dir2.x + dir2.y;
  bool zero = dir_r < 1.0 / 32768.0;
  dir_r = zero ? 1.0 : rsq_lo(dir_r);
  dir.x = zero ? 1.0 : dir.x;
  dir *= dir_r;
  len = len * 0.5;
  len *= len;
  float stretch = (dir.x * dir.x + dir.y * dir.y) * rcp_lo(max(abs(dir.x), abs(dir.y)));
  vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
  float lob = 0.5 + ((1.0 / 4.0 - 0.04) - 0.5) * len;
  float clp = rcp_lo(lob);
  vec3 f = vec3(ijfeR.z, ijfeG.z, ijfeB.z), g = vec3(klhgR.w, klhgG.w, klhgB.w);
  vec3 j = vec3(ijfeR.y, ijfeG.y, ijfeB.y), k = vec3(klhgR.x, klhgG.x, klhgB.x);
  vec3 lo = min(min(f, g), min(j, k));
  vec3 hi = max(max(f, g), max(j, k));
  vec3 acc = vec3(0.0);
  float acc_w = 0.0;
  tap(acc, acc_w, vec2(0.0, -1.0) - pp, dir, len2, lob, clp, vec3(bczzR.x, bczzG.x, bczzB.x));
  tap(acc, acc_w, vec2(1.0, -1.0) - pp, dir, len2, lob, clp, vec3(bczzR.y, bczzG.y, bczzB.y));
  tap(acc, acc_w, vec2(-1.0, 1.0) - pp, dir, len2, lob, clp, vec3(ijfeR.x, ijfeG.x, ijfeB.x));
  tap(acc, acc_w, vec2(0.0, 1.0) - pp, dir, len2, lob, clp, j);
  tap(acc, acc_w, vec2(0.0, 0.0) - pp, dir, len2, lob, clp, f);
  tap(acc, acc_w, vec2(-1.0, 0.0) - pp, dir, len2, lob, clp, vec3(ijfeR.w, ijfeG.w, ijfeB.w));
  tap(acc, acc_w, vec2(1.0, 1.0) - pp, dir, len2, lob, clp, k);
  tap(acc, acc_w, vec2(2.0, 1.0) - pp, dir, len2, lob, clp, vec3(klhgR.y, klhgG.y, klhgB.y));
  tap(acc, acc_w, vec2(2.0, 0.0) - pp, dir, len2, lob, clp, vec3(klhgR.z, klhgG.z, klhgB.z));
  tap(acc, acc_w, vec2(1.0, 0.0) - pp, dir, len2, lob, clp, g);
  tap(acc, acc_w, vec2(1.0, 2.0) - pp, dir, len2, lob, clp, vec3(zzonR.z, zzonG.z, zzonB.z));
  tap(acc, acc_w, vec2(0.0, 2.0) - pp, dir, len2, lob, clp, vec3(zzonR.w, zzonG.w, zzonB.w));
  return min(hi, max(lo, acc / acc_w));
}

void main() {
  g_hdr = pc.opt.x > 0.5;
  g_scale = pc.opt.w;
  for (uint i = 0u; i < 4u; ++i) {
    uvec2 ip = tile_pixel(i);
    if (float(ip.x) >= pc.opt.y || float(ip.y) >= pc.opt.z) continue;
    vec3 c = easu(ip);
    if (g_hdr) c = expand(c, g_scale);
    imageStore(u_dst, ivec2(ip), vec4(c, 1.0));
  }
}
