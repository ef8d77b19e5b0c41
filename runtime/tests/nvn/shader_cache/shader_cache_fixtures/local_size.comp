#version 450
layout(local_size_x = 8, local_size_y = 4, local_size_z = 2) in;
layout(set = 0, binding = 1) buffer B { uint x[]; } s3;
void main() { s3.x[gl_LocalInvocationIndex] = 1u; }
