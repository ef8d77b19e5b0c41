#version 450
// One triangle over the whole viewport; uv runs 0..1 across it.
layout(location = 0) out vec2 uv;

void main() {
  int i = gl_VertexIndex;
  uv = vec2(float((i << 1) & 2), float(i & 2));
  gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);
}
