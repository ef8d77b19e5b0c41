#version 450
layout(set = 0, binding = 8) uniform sampler2D grid[4][3];
layout(location = 0) out vec4 color;
void main() { color = texture(grid[1][2], vec2(0.5)); }
