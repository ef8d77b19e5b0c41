#version 450
// A fragment shader of about 10 KB of SPIR-V, the size of a typical
// translated game shader: the large module's accesses, fewer of them.
layout(set = 0, binding = 1) uniform U3 { vec4 v[64]; } fp_c3;
layout(set = 0, binding = 2) uniform sampler2D fp_tex_tcb_1a;
layout(set = 0, binding = 3) uniform sampler2D fp_tex_cb4_10;
layout(set = 1, binding = 16) buffer S { vec4 data[]; } fp_s0;
layout(location = 0) in vec4 uv;
layout(location = 1) flat in ivec2 ids;
layout(location = 0) out vec4 color;

#define STEP(i) \
  acc = acc * fp_c3.v[((i) + ids.x) & 63] + texture(fp_tex_tcb_1a, uv.xy + vec2(float(i))) * uv; \
  acc += texture(fp_tex_cb4_10, acc.zw) * fp_s0.data[(i) + ids.y];
#define STEP4(i) STEP(i) STEP(i + 1) STEP(i + 2) STEP(i + 3)
#define STEP16(i) STEP4(i) STEP4(i + 4) STEP4(i + 8) STEP4(i + 12)

void main() {
  vec4 acc = vec4(0.0);
  STEP16(0)
  STEP4(16)
  color = acc;
}
