#version 450
// One triangle that covers the target; uv runs 0..1 across it.
layout(location = 0) out vec2 v_dst;
void main() {
  vec2 uv = vec2((gl_VertexIndex * 2) & 2, gl_VertexIndex & 2);
  v_dst = uv;
  gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);
}
