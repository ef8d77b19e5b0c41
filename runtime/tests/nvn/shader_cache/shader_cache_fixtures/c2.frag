#version 450
layout(set = 0, binding = 7) uniform U { vec4 v; } c2;
layout(location = 0) out vec4 color;
void main() { color = c2.v; }
