#version 450
layout(set = 0, binding = 1) uniform samplerBuffer tex_tcb_20;
layout(set = 0, binding = 2, r32ui) uniform uimageBuffer img_tcb_48;
layout(set = 0, binding = 3) uniform sampler plain_sampler;
layout(set = 0, binding = 4) uniform itexture2DArray plain_texture;
layout(set = 0, binding = 5) uniform sampler2DMSArray ms_texture;
layout(set = 0, binding = 6) uniform sampler2DShadow depth_texture;
layout(location = 0) out vec4 color;
void main() { color = texelFetch(tex_tcb_20, 0); imageStore(img_tcb_48, 0, uvec4(1u)); }
