#version 450
layout(set = 0, binding = 5) uniform U { vec4 v; };
layout(location = 0) out vec4 color;
void main() { color = v; }
