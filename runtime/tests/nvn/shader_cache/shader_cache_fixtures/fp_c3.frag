#version 450
layout(set = 0, binding = 9) uniform U { vec4 v; } fp_c3;
layout(location = 0) out vec4 color;
void main() { color = fp_c3.v; }
