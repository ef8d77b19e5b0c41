#version 460
// The stand-in's temporal scaler: the bilinearly upscaled colour, blended
// half and half with the history reprojected by the motion vectors; a
// reset takes the upscaled colour alone.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D colour;
layout(set = 0, binding = 1) uniform sampler2D motion;
layout(set = 0, binding = 2) uniform sampler2D history;
layout(set = 0, binding = 3, rgba16f) uniform writeonly image2D result;
layout(push_constant) uniform Push {
  vec2 out_size;
  uint reset;
} pc;
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= int(pc.out_size.x) || p.y >= int(pc.out_size.y)) return;
  vec2 uv = (vec2(p) + 0.5) / pc.out_size;
  vec4 c = texture(colour, uv);
  if (pc.reset == 0u) {
    vec2 mv = texture(motion, uv).xy;
    c = mix(c, texture(history, uv + mv), 0.5);
  }
  imageStore(result, p, c);
}
