#version 450
#extension GL_EXT_nonuniform_qualifier : require
layout(set = 0, binding = 8) uniform sampler2D many[];
layout(location = 0) flat in int pick;
layout(location = 0) out vec4 color;
void main() { color = texture(many[nonuniformEXT(pick)], vec2(0.5)); }
