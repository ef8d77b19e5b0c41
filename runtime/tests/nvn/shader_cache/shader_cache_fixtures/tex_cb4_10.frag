#version 450
layout(set = 0, binding = 2) uniform sampler2D tex_cb4_10;
layout(location = 0) out vec4 color;
void main() { color = texture(tex_cb4_10, vec2(0.5)); }
