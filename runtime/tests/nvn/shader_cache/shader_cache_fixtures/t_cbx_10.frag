#version 450
layout(set = 0, binding = 3) uniform sampler2D t_cbx_10;
layout(location = 0) out vec4 color;
void main() { color = texture(t_cbx_10, vec2(0.5)); }
