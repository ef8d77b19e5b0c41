#version 450
layout(set = 0, binding = 1) uniform sampler2D tex_tcb_1a;
layout(location = 0) out vec4 color;
void main() { color = texture(tex_tcb_1a, vec2(0.5)); }
