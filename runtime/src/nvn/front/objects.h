// The game's objects and the command-list records are the GPU core's
// types, which the replay and the texture pipeline read; the front-end
// makes and fills them, and names them as its own.
#pragma once

#include "nvn/front/decoders.h"
#include "nvn/gpu/api_state.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/gpu/cmd_ops.h"
#include "nvn/gpu/cmd_records.h"
#include "nvn/gpu/device_objects.h"
#include "nvn/gpu/generations.h"
#include "nvn/gpu/key_checker.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/nvn_cmd_handles.h"
#include "nvn/gpu/nvn_objects.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/program.h"
#include "nvn/gpu/sampler.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/texture_builder.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/gpu/texture_view.h"

namespace zolt::nvn::front {

namespace rec = gpu::rec;
namespace sampler_state = gpu::sampler_state;
namespace texture_builder = gpu::texture_builder;
namespace texture_view = gpu::texture_view;

namespace detail {
using gpu::detail::key_check_reset_for_test;
using gpu::detail::key_checker_for_test;
}  // namespace detail

using gpu::BlendStateInfo;
using gpu::ChannelMaskStateInfo;
using gpu::CmdList;
using gpu::ColorStateInfo;
using gpu::DepthStencilStateInfo;
using gpu::Device;
using gpu::Event;
using gpu::GuestHeader;
using gpu::KeyChecker;
using gpu::KeyStage;
using gpu::Kind;
using gpu::MemoryPool;
using gpu::MultisampleStateInfo;
using gpu::Obj;
using gpu::Op;
using gpu::OpKind;
using gpu::PolygonStateInfo;
using gpu::PoolHit;
using gpu::Program;
using gpu::Queue;
using gpu::RecordBytes;
using gpu::RecordHeader;
using gpu::Ref;
using gpu::SamplerInfo;
using gpu::SamplerPool;
using gpu::Sync;
using gpu::Texture;
using gpu::TextureBuilderInfo;
using gpu::TexturePool;
using gpu::TextureViewInfo;
using gpu::VertexAttribStateInfo;
using gpu::VertexStreamStateInfo;
using gpu::Window;
using gpu::bind_guest;
using gpu::decode;
using gpu::g_bind_gen;
using gpu::g_release_pool_gpu;
using gpu::g_tex_scan_epoch;
using gpu::handle_lookup;
using gpu::handle_register;
using gpu::handle_release;
using gpu::handle_release_unbacked;
using gpu::handles_missing;
using gpu::handles_release_pool;
using gpu::identity_view;
using gpu::kBlendDefault;
using gpu::kDepthStencilDefault;
using gpu::kGuestTag;
using gpu::kOpCount;
using gpu::kOps;
using gpu::kPoolFlagNoMirror;
using gpu::kPoolFlagVirtual;
using gpu::kProgramSlots;
using gpu::kSubstituteBase;
using gpu::kTextureFlagLinear;
using gpu::kTextureFlagSparse;
using gpu::key_check_bind;
using gpu::key_check_draw;
using gpu::key_check_on;
using gpu::key_identity;
using gpu::key_stages;
using gpu::key_value;
using gpu::live;
using gpu::live_obj;
using gpu::make_ref;
using gpu::op_name;
using gpu::pool_lookup;
using gpu::pool_note_placement;
using gpu::pool_register;
using gpu::pool_unregister;
using gpu::unbind_guest;

using gpu::kChannelMaskDefault;
using gpu::kColorDefault;
using gpu::kMissingKeysBytes;
using gpu::kMultisampleHeadDefault;
using gpu::kPolygonDefault;
using gpu::kSampleLocationCentre;
using gpu::kSampleLocationOffset;
using gpu::kSampleLocations;
using gpu::ListOwner;
using gpu::KeySnapshot;
using gpu::pool_fill_report;
using gpu::rehash_block;
}  // namespace zolt::nvn::front
