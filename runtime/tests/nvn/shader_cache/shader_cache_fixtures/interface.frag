#version 450
layout(location = 2) flat in ivec3 ints;
layout(location = 0) in vec4 colour;
layout(location = 4, component = 2) in float weights[3];
layout(location = 3) flat in uint count;
layout(location = 1) out uvec2 ids;
layout(location = 0) out vec4 result;
void main() { result = colour * weights[1] + vec4(ints.x); ids = uvec2(count, gl_FragCoord.x); }
