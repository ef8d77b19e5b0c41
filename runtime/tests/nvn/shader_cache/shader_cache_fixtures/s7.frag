#version 450
layout(set = 1, binding = 40) buffer B { uint x[]; } s7;
layout(location = 0) out vec4 color;
void main() { color = vec4(float(s7.x[0])); }
