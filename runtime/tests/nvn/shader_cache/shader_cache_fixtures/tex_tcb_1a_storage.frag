#version 450
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D tex_tcb_1a;
void main() { imageStore(tex_tcb_1a, ivec2(0), vec4(1.0)); }
