#version 450
// Writes the clear value to one colour output. Built once per value kind
// (KIND 0 float, 1 signed, 2 unsigned) and output location (LOC).
#if KIND == 0
#define VALUE vec4
#elif KIND == 1
#define VALUE ivec4
#else
#define VALUE uvec4
#endif
layout(push_constant) uniform Clear { VALUE value; } clear_value;
layout(location = LOC) out VALUE colour;
void main() { colour = clear_value.value; }
