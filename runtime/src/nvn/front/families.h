// The registration functions of the 13 entry-point families, run once by
// register_all_impls in this order.
#pragma once

namespace zolt::nvn::front {

void register_api_builders();
void register_api_sampler();
void register_api_texture_builder();
void register_api_blend_color();
void register_api_vertex();
void register_api_depth_poly_ms();
void register_api_cmdbuf();
void register_api_cmd_state();
void register_api_cmd_work();
void register_api_device();
void register_api_memory();
void register_api_texture();
void register_api_program();

}  // namespace zolt::nvn::front
