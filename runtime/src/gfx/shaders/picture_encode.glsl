// Transfer functions shared by the output encode and the overlay composite.
vec3 srgb_oetf(vec3 c) {
  c = clamp(c, 0.0, 1.0);
  return mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, greaterThan(c, vec3(0.0031308)));
}

vec3 srgb_decode(vec3 c) {
  return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), greaterThan(c, vec3(0.04045)));
}

// SMPTE ST 2084 inverse EOTF of nits / 10000.
vec3 pq_encode(vec3 nits) {
  const float m1 = 2610.0 / 16384.0;
  const float m2 = 2523.0 / 4096.0 * 128.0;
  const float c1 = 3424.0 / 4096.0;
  const float c2 = 2413.0 / 4096.0 * 32.0;
  const float c3 = 2392.0 / 4096.0 * 32.0;
  vec3 y = pow(clamp(nits / 10000.0, 0.0, 1.0), vec3(m1));
  return pow((c1 + c2 * y) / (1.0 + c3 * y), vec3(m2));
}

// BT.709 primaries to BT.2020 (rows).
vec3 to_bt2020(vec3 c) {
  return vec3(dot(c, vec3(0.6274, 0.3293, 0.0433)), dot(c, vec3(0.0691, 0.9195, 0.0114)),
              dot(c, vec3(0.0164, 0.0880, 0.8956)));
}

vec3 hdr10(vec3 linear, float paper, float peak) {
  return pq_encode(clamp(min(to_bt2020(linear) * paper, vec3(peak)), 0.0, 10000.0));
}
