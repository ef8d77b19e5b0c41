#version 450
layout(set = 0, binding = 4) uniform sampler2D fp_tex_tcb_46;
layout(set = 0, binding = 5) uniform sampler2D fp_tex_tcb_48;
layout(set = 0, binding = 6, rgba8) uniform writeonly image2D fp_img_tcb_86;
layout(set = 0, binding = 7, rgba8) uniform writeonly image2D fp_img_tcb_88;
layout(location = 0) out vec4 color;
void main() { color = texture(fp_tex_tcb_46, vec2(0.5)); }
