#version 450
// Three vertices that cover the viewport; the viewport and scissor cut the
// triangle to the clear rectangle.
void main() {
  int i = gl_VertexIndex;
  gl_Position = vec4(float(((i << 1) & 2) * 2 - 1), float((i & 2) * 2 - 1), 0.0, 1.0);
}
