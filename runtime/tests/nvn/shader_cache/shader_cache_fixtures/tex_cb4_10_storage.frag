#version 450
layout(set = 0, binding = 2, rgba8) uniform writeonly image2D tex_cb4_10;
void main() { imageStore(tex_cb4_10, ivec2(0), vec4(1.0)); }
