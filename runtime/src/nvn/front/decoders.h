// The front-end's readings of the game's builders, views and state words
// into the GPU core's records, and the device's integer table.
#pragma once

#include <cstdint>

#include "nvn/gpu/api_state.h"
#include "nvn/gpu/device_objects.h"
#include "nvn/gpu/sampler.h"
#include "nvn/gpu/texture_builder.h"

namespace zolt::nvn::front {

// A null pointer decodes to all zeros.
gpu::SamplerInfo decode(const NVNsamplerBuilder* builder);
gpu::SamplerInfo decode(const NVNsampler* sampler);

// A null pointer decodes to all zeros.
gpu::TextureBuilderInfo decode(const NVNtextureBuilder* builder);
// A null pointer decodes to the identity view.
gpu::TextureViewInfo decode(const NVNtextureView* view);

// The device integer table's answer for `index`, with the newer-console
// answers when `newer_console` is set; 0 from 98 up.
uint32_t device_integer(int32_t index, bool newer_console);

// Sixteenths of a pixel for one sample-location coordinate, 0..15.
uint8_t quantize_sample_location(float position);

}  // namespace zolt::nvn::front
