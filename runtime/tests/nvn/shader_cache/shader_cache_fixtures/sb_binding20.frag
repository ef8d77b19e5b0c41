#version 450
layout(set = 1, binding = 20) buffer B { uint x[]; };
layout(location = 0) out vec4 color;
void main() { color = vec4(float(x[0])); }
