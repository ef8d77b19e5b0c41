#version 450
layout(set = 0, binding = 0) uniform S { vec4 v; } support_buffer;
layout(set = 0, binding = 4) uniform U { vec4 v; } fp_c5;
layout(location = 0) out vec4 color;
void main() { color = support_buffer.v; }
