// What both FSR 1 passes share: the reversible range compression for
// linear input above 1.0, the approximate reciprocals of the algorithm,
// and the 16 x 16 tile each 64-invocation group writes.
float compress(float c, float s) {
  float v = s * max(c, 0.0);
  return v / (1.0 + v);
}
vec4 compress4(vec4 c, float s) {
  vec4 v = s * max(c, vec4(0.0));
  return v / (1.0 + v);
}
vec3 expand(vec3 y, float s) {
  y = clamp(y, 0.0, 0.999);
  return y / (1.0 - y) / s;
}

float rcp_lo(float a) { return uintBitsToFloat(0x7ef07ebbu - floatBitsToUint(a)); }
float rsq_lo(float a) { return uintBitsToFloat(0x5f347d74u - (floatBitsToUint(a) >> 1u)); }

// Four pixels per invocation: an 8 x 8 block and its three neighbours.
uvec2 tile_pixel(uint i) { return uvec2(gl_LocalInvocationIndex % 8u, gl_LocalInvocationIndex / 8u) +
                                  (gl_WorkGroupID.xy << 4u) + uvec2((i == 1u || i == 2u) ? 8u : 0u, i >= 2u ? 8u : 0u); }
