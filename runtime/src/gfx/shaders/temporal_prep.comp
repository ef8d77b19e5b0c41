#version 460
// The temporal back end's inputs from the game's scene: colour without
// negative values, depth as it is, and motion from depth and the camera
// (a texture-coordinate offset from the current to the previous position).
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform sampler2D game_depth;
layout(set = 0, binding = 1) uniform sampler2D game_colour;
layout(set = 0, binding = 2, rg16f) uniform writeonly image2D out_motion;
layout(set = 0, binding = 3, r32f) uniform writeonly image2D out_depth;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D out_colour;

layout(push_constant) uniform Push {
  mat4 reprojection;
  vec2 jitter;
  vec2 size;
  vec2 depth_scale_bias;
  vec2 unused;
} pc;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= int(pc.size.x) || p.y >= int(pc.size.y)) return;
  float d = texelFetch(game_depth, p, 0).r;
  vec2 ndc = vec2((float(p.x) + 0.5) / pc.size.x * 2.0 - 1.0, 1.0 - (float(p.y) + 0.5) / pc.size.y * 2.0);
  float z = d * pc.depth_scale_bias.x + pc.depth_scale_bias.y;
  vec4 clip = pc.reprojection * vec4(ndc, z, 1.0);
  vec2 motion = vec2(0.0);
  if (abs(clip.w) > 1e-7) {
    vec2 delta = clip.xy / clip.w - (ndc - pc.jitter);
    motion = vec2(delta.x * 0.5, delta.y * -0.5);
  }
  imageStore(out_motion, p, vec4(motion, 0.0, 0.0));
  imageStore(out_depth, p, vec4(d, 0.0, 0.0, 0.0));
  vec4 c = texelFetch(game_colour, p, 0);
  imageStore(out_colour, p, vec4(max(c.rgb, vec3(0.0)), 1.0));
}
