#version 450
// Turns the non-indexed indirect record of a quad draw, at word `word` of
// the source, into the indexed record that draws it from the shared quad
// index buffer (65,536 quads at most).
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) readonly buffer Source { uint w[]; } src;
layout(set = 0, binding = 1) writeonly buffer Made { uint w[]; } made;
layout(push_constant) uniform Push { uint word; } p;
void main() {
  uint vertices = src.w[p.word];
  uint instances = src.w[p.word + 1u];
  made.w[0] = min(vertices / 4u, 65536u) * 6u;
  made.w[1] = min(instances, 65536u);
  made.w[2] = 0u;
  made.w[3] = src.w[p.word + 2u];
  made.w[4] = src.w[p.word + 3u];
}
