#version 450
// One 16-byte piece of a block-linear level per invocation, written to its
// place in tightly packed linear rows.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0, std430) readonly buffer Tiled { uvec4 tiled[]; };
layout(set = 0, binding = 1, std430) writeonly buffer Linear { uvec4 linear[]; };

layout(push_constant) uniform Params {
  uint src_offset;       // where the level starts, in pieces
  uint row_pieces;       // pieces per linear row
  uint total_pieces;     // pieces in the linear level
  uint gobs_per_row;     // GOB columns
  uint log2_gob_height;  // GOBs per block, as a power of two
  uint nvn2_sectors;     // the newer console's order of pieces in a GOB
} p;

void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= p.total_pieces) return;
  const uint y = i / p.row_pieces;
  const uint x = i % p.row_pieces;
  const uint k = x / 4u, q = x % 4u;
  const uint j = y / 8u, r = y % 8u;
  const uint gh = 1u << p.log2_gob_height;
  const uint gob = gh * ((j >> p.log2_gob_height) * p.gobs_per_row + k) + (j & (gh - 1u));
  const uint in_gob = p.nvn2_sectors != 0u
                          ? (q / 2u) * 256u + (r / 4u) * 128u + (q % 2u) * 64u + (r % 4u) * 16u
                          : (q / 2u) * 256u + (q % 2u) * 32u + (r / 2u) * 64u + (r % 2u) * 16u;
  linear[i] = tiled[p.src_offset + (gob * 512u + in_gob) / 16u];
}
