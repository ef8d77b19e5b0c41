#version 450
layout(points) in;
layout(points, max_vertices = 1) out;
layout(set = 0, binding = 40) uniform U { vec4 v; };
void main() { gl_Position = v + gl_in[0].gl_Position; EmitVertex(); }
