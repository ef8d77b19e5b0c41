/*
 * Holds the constant table that ties format ids 1 to 156 to their texel layout and VkFormat, and
 * answers questions about formats. Lookups by id index the table directly, so its rows must stay
 * in id order. Lookups by VkFormat scan the colour rows, while the depth, stencil, integer and
 * widening questions use lists written out by hand, which have to be extended when a row brings in
 * a new VkFormat of that sort. There is no mutable state, so the functions can be called from any
 * thread without a lock.
 */
#include "nvn/gpu/format_table.h"

#include <initializer_list>

namespace zolt::nvn::gpu {
namespace {

// Row i (from 1) has id i. Columns: name, id, block bytes, block width and
// height, aspect, components, sRGB, compressed, ASTC, BC, float, snorm,
// sint, uint, VkFormat, fallback.
constexpr FormatInfo kTable[kFormatCount] = {
    {"R8", 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R8_UNORM, 0},
    {"R8SN", 2, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, VK_FORMAT_R8_SNORM, 0},
    {"R8UI", 3, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, VK_FORMAT_R8_UINT, 0},
    {"R8I", 4, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, VK_FORMAT_R8_SINT, 0},
    {"R16F", 5, 2, 1, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, VK_FORMAT_R16_SFLOAT, 0},
    {"R16", 6, 2, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R16_UNORM, 0},
    {"R16SN", 7, 2, 1, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, VK_FORMAT_R16_SNORM, 0},
    {"R16UI", 8, 2, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, VK_FORMAT_R16_UINT, 0},
    {"R16I", 9, 2, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, VK_FORMAT_R16_SINT, 0},
    {"R32F", 10, 4, 1, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, VK_FORMAT_R32_SFLOAT, 0},
    {"R32UI", 11, 4, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, VK_FORMAT_R32_UINT, 0},
    {"R32I", 12, 4, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, VK_FORMAT_R32_SINT, 0},
    {"RG8", 13, 2, 1, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R8G8_UNORM, 0},
    {"RG8SN", 14, 2, 1, 1, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0, VK_FORMAT_R8G8_SNORM, 0},
    {"RG8UI", 15, 2, 1, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, VK_FORMAT_R8G8_UINT, 0},
    {"RG8I", 16, 2, 1, 1, 0, 2, 0, 0, 0, 0, 0, 0, 1, 0, VK_FORMAT_R8G8_SINT, 0},
    {"RG16F", 17, 4, 1, 1, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, VK_FORMAT_R16G16_SFLOAT, 0},
    {"RG16", 18, 4, 1, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R16G16_UNORM, 0},
    {"RG16SN", 19, 4, 1, 1, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0, VK_FORMAT_R16G16_SNORM, 0},
    {"RG16UI", 20, 4, 1, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, VK_FORMAT_R16G16_UINT, 0},
    {"RG16I", 21, 4, 1, 1, 0, 2, 0, 0, 0, 0, 0, 0, 1, 0, VK_FORMAT_R16G16_SINT, 0},
    {"RG32F", 22, 8, 1, 1, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
    {"RG32UI", 23, 8, 1, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, VK_FORMAT_R32G32_UINT, 0},
    {"RG32I", 24, 8, 1, 1, 0, 2, 0, 0, 0, 0, 0, 0, 1, 0, VK_FORMAT_R32G32_SINT, 0},
    {"RGB8", 25, 3, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R8G8B8_UNORM, 0},
    {"RGB8SN", 26, 3, 1, 1, 0, 3, 0, 0, 0, 0, 0, 1, 0, 0, VK_FORMAT_R8G8B8_SNORM, 0},
    {"RGB8UI", 27, 3, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, VK_FORMAT_R8G8B8_UINT, 0},
    {"RGB8I", 28, 3, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 1, 0, VK_FORMAT_R8G8B8_SINT, 0},
    {"RGB16F", 29, 6, 1, 1, 0, 3, 0, 0, 0, 0, 1, 0, 0, 0, VK_FORMAT_R16G16B16_SFLOAT, 0},
    {"RGB16", 30, 6, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R16G16B16_UNORM, 0},
    {"RGB16SN", 31, 6, 1, 1, 0, 3, 0, 0, 0, 0, 0, 1, 0, 0, VK_FORMAT_R16G16B16_SNORM, 0},
    {"RGB16UI", 32, 6, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, VK_FORMAT_R16G16B16_UINT, 0},
    {"RGB16I", 33, 6, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 1, 0, VK_FORMAT_R16G16B16_SINT, 0},
    {"RGB32F", 34, 12, 1, 1, 0, 3, 0, 0, 0, 0, 1, 0, 0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
    {"RGB32UI", 35, 12, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, VK_FORMAT_R32G32B32_UINT, 0},
    {"RGB32I", 36, 12, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 1, 0, VK_FORMAT_R32G32B32_SINT, 0},
    {"RGBA8", 37, 4, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R8G8B8A8_UNORM, 0},
    {"RGBA8SN", 38, 4, 1, 1, 0, 4, 0, 0, 0, 0, 0, 1, 0, 0, VK_FORMAT_R8G8B8A8_SNORM, 0},
    {"RGBA8UI", 39, 4, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, VK_FORMAT_R8G8B8A8_UINT, 0},
    {"RGBA8I", 40, 4, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 1, 0, VK_FORMAT_R8G8B8A8_SINT, 0},
    {"RGBA16F", 41, 8, 1, 1, 0, 4, 0, 0, 0, 0, 1, 0, 0, 0, VK_FORMAT_R16G16B16A16_SFLOAT, 0},
    {"RGBA16", 42, 8, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R16G16B16A16_UNORM, 0},
    {"RGBA16SN", 43, 8, 1, 1, 0, 4, 0, 0, 0, 0, 0, 1, 0, 0, VK_FORMAT_R16G16B16A16_SNORM, 0},
    {"RGBA16UI", 44, 8, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, VK_FORMAT_R16G16B16A16_UINT, 0},
    {"RGBA16I", 45, 8, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 1, 0, VK_FORMAT_R16G16B16A16_SINT, 0},
    {"RGBA32F", 46, 16, 1, 1, 0, 4, 0, 0, 0, 0, 1, 0, 0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
    {"RGBA32UI", 47, 16, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, VK_FORMAT_R32G32B32A32_UINT, 0},
    {"RGBA32I", 48, 16, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 1, 0, VK_FORMAT_R32G32B32A32_SINT, 0},
    {"STENCIL8", 49, 1, 1, 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_S8_UINT, 0},
    {"DEPTH16", 50, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_D16_UNORM, VK_FORMAT_D32_SFLOAT},
    {"DEPTH24", 51, 4, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_X8_D24_UNORM_PACK32, VK_FORMAT_D32_SFLOAT},
    {"DEPTH32F", 52, 4, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, VK_FORMAT_D32_SFLOAT, 0},
    {"DEPTH24_STENCIL8", 53, 4, 1, 1, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT},
    {"DEPTH32F_STENCIL8", 54, 8, 1, 1, 3, 2, 0, 0, 0, 0, 1, 0, 0, 0, VK_FORMAT_D32_SFLOAT_S8_UINT, 0},
    {"RGBX8_SRGB", 55, 4, 1, 1, 0, 3, 1, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {"RGBA8_SRGB", 56, 4, 1, 1, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {"RGBA4", 57, 2, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, kVkA4B4G4R4, 0},
    {"RGB5", 58, 2, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, kVkA1B5G5R5, 0},
    {"RGB5A1", 59, 2, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, kVkA1B5G5R5, 0},
    {"RGB565", 60, 2, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R5G6B5_UNORM_PACK16, 0},
    {"RGB10A2", 61, 4, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 0},
    {"RGB10A2UI", 62, 4, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, VK_FORMAT_A2B10G10R10_UINT_PACK32, 0},
    {"R11G11B10F", 63, 4, 1, 1, 0, 3, 0, 0, 0, 0, 1, 0, 0, 0, VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_FORMAT_R16G16B16A16_SFLOAT},
    {"RGB9E5F", 64, 4, 1, 1, 0, 3, 0, 0, 0, 0, 1, 0, 0, 0, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, 0},
    {"RGB_DXT1", 65, 8, 4, 4, 0, 3, 0, 1, 0, 1, 0, 0, 0, 0, VK_FORMAT_BC1_RGB_UNORM_BLOCK, 0},
    {"RGBA_DXT1", 66, 8, 4, 4, 0, 4, 0, 1, 0, 1, 0, 0, 0, 0, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 0},
    {"RGBA_DXT3", 67, 16, 4, 4, 0, 4, 0, 1, 0, 1, 0, 0, 0, 0, VK_FORMAT_BC2_UNORM_BLOCK, 0},
    {"RGBA_DXT5", 68, 16, 4, 4, 0, 4, 0, 1, 0, 1, 0, 0, 0, 0, VK_FORMAT_BC3_UNORM_BLOCK, 0},
    {"RGB_DXT1_SRGB", 69, 8, 4, 4, 0, 3, 1, 1, 0, 1, 0, 0, 0, 0, VK_FORMAT_BC1_RGB_SRGB_BLOCK, 0},
    {"RGBA_DXT1_SRGB", 70, 8, 4, 4, 0, 4, 1, 1, 0, 1, 0, 0, 0, 0, VK_FORMAT_BC1_RGBA_SRGB_BLOCK, 0},
    {"RGBA_DXT3_SRGB", 71, 16, 4, 4, 0, 4, 1, 1, 0, 1, 0, 0, 0, 0, VK_FORMAT_BC2_SRGB_BLOCK, 0},
    {"RGBA_DXT5_SRGB", 72, 16, 4, 4, 0, 4, 1, 1, 0, 1, 0, 0, 0, 0, VK_FORMAT_BC3_SRGB_BLOCK, 0},
    {"RGTC1_UNORM", 73, 8, 4, 4, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, VK_FORMAT_BC4_UNORM_BLOCK, 0},
    {"RGTC1_SNORM", 74, 8, 4, 4, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, VK_FORMAT_BC4_SNORM_BLOCK, 0},
    {"RGTC2_UNORM", 75, 16, 4, 4, 0, 2, 0, 1, 0, 1, 0, 0, 0, 0, VK_FORMAT_BC5_UNORM_BLOCK, 0},
    {"RGTC2_SNORM", 76, 16, 4, 4, 0, 2, 0, 1, 0, 1, 0, 1, 0, 0, VK_FORMAT_BC5_SNORM_BLOCK, 0},
    {"BPTC_UNORM", 77, 16, 4, 4, 0, 4, 0, 1, 0, 1, 0, 0, 0, 0, VK_FORMAT_BC7_UNORM_BLOCK, 0},
    {"BPTC_UNORM_SRGB", 78, 16, 4, 4, 0, 4, 1, 1, 0, 1, 0, 0, 0, 0, VK_FORMAT_BC7_SRGB_BLOCK, 0},
    {"BPTC_SFLOAT", 79, 16, 4, 4, 0, 3, 0, 1, 0, 1, 1, 0, 0, 0, VK_FORMAT_BC6H_SFLOAT_BLOCK, 0},
    {"BPTC_UFLOAT", 80, 16, 4, 4, 0, 3, 0, 1, 0, 1, 1, 0, 0, 0, VK_FORMAT_BC6H_UFLOAT_BLOCK, 0},
    {"R8_UI2F", 81, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R8_USCALED, 0},
    {"R8_I2F", 82, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R8_SSCALED, 0},
    {"R16_UI2F", 83, 2, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R16_USCALED, 0},
    {"R16_I2F", 84, 2, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R16_SSCALED, 0},
    {"R32_UI2F", 85, 4, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"R32_I2F", 86, 4, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"RG8_UI2F", 87, 2, 1, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R8G8_USCALED, 0},
    {"RG8_I2F", 88, 2, 1, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R8G8_SSCALED, 0},
    {"RG16_UI2F", 89, 4, 1, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R16G16_USCALED, 0},
    {"RG16_I2F", 90, 4, 1, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R16G16_SSCALED, 0},
    {"RG32_UI2F", 91, 8, 1, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"RG32_I2F", 92, 8, 1, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"RGB8_UI2F", 93, 3, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R8G8B8_USCALED, 0},
    {"RGB8_I2F", 94, 3, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R8G8B8_SSCALED, 0},
    {"RGB16_UI2F", 95, 6, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R16G16B16_USCALED, 0},
    {"RGB16_I2F", 96, 6, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R16G16B16_SSCALED, 0},
    {"RGB32_UI2F", 97, 12, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"RGB32_I2F", 98, 12, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"RGBA8_UI2F", 99, 4, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R8G8B8A8_USCALED, 0},
    {"RGBA8_I2F", 100, 4, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R8G8B8A8_SSCALED, 0},
    {"RGBA16_UI2F", 101, 8, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R16G16B16A16_USCALED, 0},
    {"RGBA16_I2F", 102, 8, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R16G16B16A16_SSCALED, 0},
    {"RGBA32_UI2F", 103, 16, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"RGBA32_I2F", 104, 16, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"RGB10A2SN", 105, 4, 1, 1, 0, 4, 0, 0, 0, 0, 0, 1, 0, 0, VK_FORMAT_A2B10G10R10_SNORM_PACK32, VK_FORMAT_R16G16B16A16_SNORM},
    {"RGB10A2I", 106, 4, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 1, 0, VK_FORMAT_A2B10G10R10_SINT_PACK32, 0},
    {"RGB10A2_UI2F", 107, 4, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_A2B10G10R10_USCALED_PACK32, 0},
    {"RGB10A2_I2F", 108, 4, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_A2B10G10R10_SSCALED_PACK32, 0},
    {"RGBX8", 109, 4, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R8G8B8A8_UNORM, 0},
    {"RGBX8SN", 110, 4, 1, 1, 0, 3, 0, 0, 0, 0, 0, 1, 0, 0, VK_FORMAT_R8G8B8A8_SNORM, 0},
    {"RGBX8UI", 111, 4, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, VK_FORMAT_R8G8B8A8_UINT, 0},
    {"RGBX8I", 112, 4, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 1, 0, VK_FORMAT_R8G8B8A8_SINT, 0},
    {"RGBX16F", 113, 8, 1, 1, 0, 3, 0, 0, 0, 0, 1, 0, 0, 0, VK_FORMAT_R16G16B16A16_SFLOAT, 0},
    {"RGBX16", 114, 8, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_R16G16B16A16_UNORM, 0},
    {"RGBX16SN", 115, 8, 1, 1, 0, 3, 0, 0, 0, 0, 0, 1, 0, 0, VK_FORMAT_R16G16B16A16_SNORM, 0},
    {"RGBX16UI", 116, 8, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, VK_FORMAT_R16G16B16A16_UINT, 0},
    {"RGBX16I", 117, 8, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 1, 0, VK_FORMAT_R16G16B16A16_SINT, 0},
    {"RGBX32F", 118, 16, 1, 1, 0, 3, 0, 0, 0, 0, 1, 0, 0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
    {"RGBX32UI", 119, 16, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, VK_FORMAT_R32G32B32A32_UINT, 0},
    {"RGBX32I", 120, 16, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 1, 0, VK_FORMAT_R32G32B32A32_SINT, 0},
    {"RGBA_ASTC_4x4", 121, 16, 4, 4, 0, 4, 0, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_4x4_UNORM_BLOCK, 0},
    {"RGBA_ASTC_5x4", 122, 16, 5, 4, 0, 4, 0, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_5x4_UNORM_BLOCK, 0},
    {"RGBA_ASTC_5x5", 123, 16, 5, 5, 0, 4, 0, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_5x5_UNORM_BLOCK, 0},
    {"RGBA_ASTC_6x5", 124, 16, 6, 5, 0, 4, 0, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_6x5_UNORM_BLOCK, 0},
    {"RGBA_ASTC_6x6", 125, 16, 6, 6, 0, 4, 0, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_6x6_UNORM_BLOCK, 0},
    {"RGBA_ASTC_8x5", 126, 16, 8, 5, 0, 4, 0, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_8x5_UNORM_BLOCK, 0},
    {"RGBA_ASTC_8x6", 127, 16, 8, 6, 0, 4, 0, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_8x6_UNORM_BLOCK, 0},
    {"RGBA_ASTC_8x8", 128, 16, 8, 8, 0, 4, 0, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_8x8_UNORM_BLOCK, 0},
    {"RGBA_ASTC_10x5", 129, 16, 10, 5, 0, 4, 0, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_10x5_UNORM_BLOCK, 0},
    {"RGBA_ASTC_10x6", 130, 16, 10, 6, 0, 4, 0, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_10x6_UNORM_BLOCK, 0},
    {"RGBA_ASTC_10x8", 131, 16, 10, 8, 0, 4, 0, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_10x8_UNORM_BLOCK, 0},
    {"RGBA_ASTC_10x10", 132, 16, 10, 10, 0, 4, 0, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_10x10_UNORM_BLOCK, 0},
    {"RGBA_ASTC_12x10", 133, 16, 12, 10, 0, 4, 0, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_12x10_UNORM_BLOCK, 0},
    {"RGBA_ASTC_12x12", 134, 16, 12, 12, 0, 4, 0, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_12x12_UNORM_BLOCK, 0},
    {"RGBA_ASTC_4x4_SRGB", 135, 16, 4, 4, 0, 4, 1, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_4x4_SRGB_BLOCK, 0},
    {"RGBA_ASTC_5x4_SRGB", 136, 16, 5, 4, 0, 4, 1, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_5x4_SRGB_BLOCK, 0},
    {"RGBA_ASTC_5x5_SRGB", 137, 16, 5, 5, 0, 4, 1, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_5x5_SRGB_BLOCK, 0},
    {"RGBA_ASTC_6x5_SRGB", 138, 16, 6, 5, 0, 4, 1, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_6x5_SRGB_BLOCK, 0},
    {"RGBA_ASTC_6x6_SRGB", 139, 16, 6, 6, 0, 4, 1, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_6x6_SRGB_BLOCK, 0},
    {"RGBA_ASTC_8x5_SRGB", 140, 16, 8, 5, 0, 4, 1, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_8x5_SRGB_BLOCK, 0},
    {"RGBA_ASTC_8x6_SRGB", 141, 16, 8, 6, 0, 4, 1, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_8x6_SRGB_BLOCK, 0},
    {"RGBA_ASTC_8x8_SRGB", 142, 16, 8, 8, 0, 4, 1, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_8x8_SRGB_BLOCK, 0},
    {"RGBA_ASTC_10x5_SRGB", 143, 16, 10, 5, 0, 4, 1, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_10x5_SRGB_BLOCK, 0},
    {"RGBA_ASTC_10x6_SRGB", 144, 16, 10, 6, 0, 4, 1, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_10x6_SRGB_BLOCK, 0},
    {"RGBA_ASTC_10x8_SRGB", 145, 16, 10, 8, 0, 4, 1, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_10x8_SRGB_BLOCK, 0},
    {"RGBA_ASTC_10x10_SRGB", 146, 16, 10, 10, 0, 4, 1, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_10x10_SRGB_BLOCK, 0},
    {"RGBA_ASTC_12x10_SRGB", 147, 16, 12, 10, 0, 4, 1, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_12x10_SRGB_BLOCK, 0},
    {"RGBA_ASTC_12x12_SRGB", 148, 16, 12, 12, 0, 4, 1, 1, 1, 0, 0, 0, 0, 0, VK_FORMAT_ASTC_12x12_SRGB_BLOCK, 0},
    {"BGR565", 149, 2, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_B5G6R5_UNORM_PACK16, 0},
    {"BGR5", 150, 2, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_B5G5R5A1_UNORM_PACK16, 0},
    {"BGR5A1", 151, 2, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_B5G5R5A1_UNORM_PACK16, 0},
    {"A1BGR5", 152, 2, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, kVkA1B5G5R5, 0},
    {"BGRX8", 153, 4, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_B8G8R8A8_UNORM, 0},
    {"BGRA8", 154, 4, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_B8G8R8A8_UNORM, 0},
    {"BGRX8_SRGB", 155, 4, 1, 1, 0, 3, 1, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_B8G8R8A8_SRGB, 0},
    {"BGRA8_SRGB", 156, 4, 1, 1, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, VK_FORMAT_B8G8R8A8_SRGB, 0},
};

// The array size is fixed, so a missing row would leave a zeroed one at the end, whose id 0 fails
// the second half of this check. A surplus row does not compile at all.
static_assert(kTable[0].id == 1 && kTable[kFormatCount - 1].id == kFormatCount);
// Two probes inside the table catch rows that have slipped: index 55 must be id 56, RGBA8_SRGB,
// and index 148 must be id 149, the first row after the ASTC block. Two rows swapped elsewhere
// pass these checks and are caught by the id comparison in format_info.
static_assert(kTable[55].vk == VK_FORMAT_R8G8B8A8_SRGB && kTable[148].id == 149);

// A linear search, which suits the short lists passed here; the longest has 13 entries. None of
// them holds VK_FORMAT_UNDEFINED, so the functions built on it answer false for an undefined
// format.
bool any_of(VkFormat f, std::initializer_list<VkFormat> set) {
  for (VkFormat g : set) {
    if (f == g) return true;
  }
  return false;
}

// Bytes of the depth part of a depth format; 0 for the others.
unsigned depth_bytes(VkFormat f) {
  // These are the bytes the depth aspect takes per texel in a buffer copy, not the block size in
  // the table: D32_SFLOAT_S8_UINT has 8 block bytes there but counts 4 here, because its stencil
  // is copied separately.
  switch (f) {
    case VK_FORMAT_D16_UNORM:
    // No table row uses this format, but callers pass a VkFormat rather than an id, so it is
    // handled too.
    case VK_FORMAT_D16_UNORM_S8_UINT:
      return 2;
    // 24-bit depth is copied in a 32-bit word for each texel, so it counts the same 4 bytes as
    // 32-bit float depth.
    case VK_FORMAT_X8_D24_UNORM_PACK32:
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
      return 4;
    // Colour formats and S8_UINT end here; vk_copy_layout_matches takes the 0 as having no depth
    // to copy.
    default:
      return 0;
  }
}

// Lists the stencil-only format and the three combined depth and stencil formats. A depth-only
// format such as X8_D24_UNORM_PACK32 is not among them: its 8 spare bits hold no stencil.
bool has_stencil(VkFormat f) {
  return any_of(f, {VK_FORMAT_S8_UINT, VK_FORMAT_D16_UNORM_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT,
                    VK_FORMAT_D32_SFLOAT_S8_UINT});
}

// The first colour row that uses f, or null.
const FormatInfo* colour_row(VkFormat f) {
  // VK_FORMAT_UNDEFINED is 0, and so is the VkFormat column of rows without a Vulkan equivalent.
  // Without this test an undefined format would match the first of those, R32_UI2F, and be given a
  // 4-byte layout.
  if (f == VK_FORMAT_UNDEFINED) return nullptr;
  // Several rows can share one VkFormat, and the first wins: R8G8B8A8_SRGB finds RGBX8_SRGB, id
  // 55, not RGBA8_SRGB, id 56. Rows that share a format agree on block bytes and block size, which
  // is what the caller reads, but not on the component count, 3 against 4 here, so do not take
  // that from the result.
  for (const FormatInfo& row : kTable) {
    // Only the main VkFormat column is searched. The colour formats named as fallbacks, such as
    // R16G16B16A16_SFLOAT for R11G11B10F, are still found because they have rows of their own.
    if (row.aspect == kAspectColor && row.vk == static_cast<uint32_t>(f)) return &row;
  }
  // Depth and stencil formats, and colour formats that no row uses, come out as null, which the
  // copy check treats as no match.
  return nullptr;
}

}  // namespace

// Finds a row by position, without a search. The pointer refers to constant static data, so it
// stays valid for the life of the program and the caller must not free it.
const FormatInfo* format_info(int id) {
  // Ids start at 1, so 0 and negative values have no row. This test must come before the indexing,
  // which would otherwise read outside the table.
  if (id < 1 || id > kFormatCount) return nullptr;
  // Id 1 is at index 0 and id 156 at index 155.
  const FormatInfo* row = &kTable[id - 1];
  // The row has to carry the id that was asked for. If the table ever fell out of order, the
  // caller would get null instead of the layout of another format.
  return row->id == static_cast<uint32_t>(id) ? row : nullptr;
}

// Turns a format id into the VkFormat of a vertex attribute, and gives VK_FORMAT_UNDEFINED when
// the id is not a vertex format. The result says nothing about device support;
// FormatGuard::vertex_fetch_format answers that for the format returned here.
VkFormat vertex_format(int id) {
  // The ranges are the plain 8, 16 and 32-bit formats (1 to 48), RGB10A2, RGB10A2UI and R11G11B10F
  // (61 to 63), and the scaled, remaining 10:10:10:2 and RGBX formats (81 to 120). Depth, sRGB,
  // 16-bit packed, block-compressed and BGR rows lie outside them, as does RGB9E5F at 64. A row
  // added at the end of the table is not a vertex format until a range here covers it.
  const bool vertex = (id >= 1 && id <= 48) || (id >= 61 && id <= 63) || (id >= 81 && id <= 120);
  const FormatInfo* row = vertex ? format_info(id) : nullptr;
  // The 32-bit scaled rows, such as R32_UI2F and RGBA32_I2F, are inside the ranges but hold 0, as
  // Vulkan has no such formats. They therefore give VK_FORMAT_UNDEFINED, the same result as an id
  // outside the ranges. The fallback column is not consulted: RGB10A2SN gives its own packed
  // format, not R16G16B16A16_SNORM.
  return row ? static_cast<VkFormat>(row->vk) : VK_FORMAT_UNDEFINED;
}

// Tells whether texels of a and b have the same size and block shape for the aspects being copied,
// so that data laid out for one fits the other. It compares layout only: a match does not mean the
// values read the same, as with R32_SFLOAT and R8G8B8A8_UNORM.
bool vk_copy_layout_matches(VkFormat a, VkFormat b, unsigned aspects) {
  // Equal formats match whatever the aspects are, even a format that no table row uses. Two
  // undefined formats do not match, since there is no layout to compare.
  if (a == b) return a != VK_FORMAT_UNDEFINED;
  // Stencil is copied as one byte per texel whichever format holds it, so it is enough that both
  // sides have it: S8_UINT matches D24_UNORM_S8_UINT.
  if (aspects & VK_IMAGE_ASPECT_STENCIL_BIT) return has_stencil(a) && has_stencil(b);
  if (aspects & VK_IMAGE_ASPECT_DEPTH_BIT) {
    const unsigned da = depth_bytes(a);
    // Without the test for 0, two formats with no depth would match as 0 == 0. X8_D24_UNORM_PACK32
    // and D32_SFLOAT match with 4 bytes each, while D16_UNORM and D32_SFLOAT do not, with 2
    // against 4.
    return da != 0 && da == depth_bytes(b);
  }
  // A mask with neither the depth nor the stencil bit is handled as colour, so a depth format that
  // gets here finds no row and matches nothing but itself.
  const FormatInfo* ra = colour_row(a);
  const FormatInfo* rb = colour_row(b);
  if (!ra || !rb) return false;
  // Equal bytes are not enough, because a block can cover a different number of texels. BC1 and
  // R32G32_SFLOAT both have 8 bytes, but a 4x4 block does not match a single texel. BC7 and ASTC
  // 4x4 do match, at 16 bytes for 4x4 texels, while ASTC 5x4 and 5x5 differ in height.
  return ra->block_bytes != 0 && ra->block_bytes == rb->block_bytes && ra->block_w == rb->block_w &&
         ra->block_h == rb->block_h;
}

// Covers the signed integer formats that the table uses, each listed once although RGBA and RGBX
// rows share them. SSCALED formats are left out because a shader reads them as floats. A signed
// integer format that no row uses, such as B8G8R8A8_SINT, answers false.
bool vk_format_is_signed_int(VkFormat f) {
  return any_of(f, {VK_FORMAT_R8_SINT, VK_FORMAT_R8G8_SINT, VK_FORMAT_R8G8B8_SINT, VK_FORMAT_R8G8B8A8_SINT,
                    VK_FORMAT_A2B10G10R10_SINT_PACK32, VK_FORMAT_R16_SINT, VK_FORMAT_R16G16_SINT,
                    VK_FORMAT_R16G16B16_SINT, VK_FORMAT_R16G16B16A16_SINT, VK_FORMAT_R32_SINT, VK_FORMAT_R32G32_SINT,
                    VK_FORMAT_R32G32B32_SINT, VK_FORMAT_R32G32B32A32_SINT});
}

// Adds the unsigned formats to the signed ones, so a format is a listed unsigned integer when this
// is true and vk_format_is_signed_int is false. USCALED formats are read as floats and answer
// false. S8_UINT is not listed either, so the stencil format answers false in spite of its name.
bool vk_format_is_integer(VkFormat f) {
  return vk_format_is_signed_int(f) ||
         any_of(f, {VK_FORMAT_R8_UINT, VK_FORMAT_R8G8_UINT, VK_FORMAT_R8G8B8_UINT, VK_FORMAT_R8G8B8A8_UINT,
                    VK_FORMAT_A2B10G10R10_UINT_PACK32, VK_FORMAT_R16_UINT, VK_FORMAT_R16G16_UINT,
                    VK_FORMAT_R16G16B16_UINT, VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32G32_UINT,
                    VK_FORMAT_R32G32B32_UINT, VK_FORMAT_R32G32B32A32_UINT});
}

// Gives the format with the same component width and number type plus a fourth component, which
// FormatGuard::vertex_fetch_format tries when the device cannot fetch the three-component one.
// Keeping the number type matters, as the shader input has to stay float, signed or unsigned. The
// wider format spans more memory per vertex: 4 bytes instead of 3 for R8G8B8, and 16 instead of 12
// for R32G32B32.
VkFormat vertex_four_component(VkFormat f) {
  switch (f) {
    case VK_FORMAT_R8G8B8_UNORM: return VK_FORMAT_R8G8B8A8_UNORM;
    case VK_FORMAT_R8G8B8_SNORM: return VK_FORMAT_R8G8B8A8_SNORM;
    case VK_FORMAT_R8G8B8_USCALED: return VK_FORMAT_R8G8B8A8_USCALED;
    case VK_FORMAT_R8G8B8_SSCALED: return VK_FORMAT_R8G8B8A8_SSCALED;
    case VK_FORMAT_R8G8B8_UINT: return VK_FORMAT_R8G8B8A8_UINT;
    case VK_FORMAT_R8G8B8_SINT: return VK_FORMAT_R8G8B8A8_SINT;
    // The 16-bit group has one entry more than the 8-bit group, SFLOAT, because there is no 8-bit
    // float format.
    case VK_FORMAT_R16G16B16_UNORM: return VK_FORMAT_R16G16B16A16_UNORM;
    case VK_FORMAT_R16G16B16_SNORM: return VK_FORMAT_R16G16B16A16_SNORM;
    case VK_FORMAT_R16G16B16_USCALED: return VK_FORMAT_R16G16B16A16_USCALED;
    case VK_FORMAT_R16G16B16_SSCALED: return VK_FORMAT_R16G16B16A16_SSCALED;
    case VK_FORMAT_R16G16B16_UINT: return VK_FORMAT_R16G16B16A16_UINT;
    case VK_FORMAT_R16G16B16_SINT: return VK_FORMAT_R16G16B16A16_SINT;
    case VK_FORMAT_R16G16B16_SFLOAT: return VK_FORMAT_R16G16B16A16_SFLOAT;
    // The 32-bit group has no normalised or scaled entries, since Vulkan defines no such formats.
    case VK_FORMAT_R32G32B32_UINT: return VK_FORMAT_R32G32B32A32_UINT;
    case VK_FORMAT_R32G32B32_SINT: return VK_FORMAT_R32G32B32A32_SINT;
    case VK_FORMAT_R32G32B32_SFLOAT: return VK_FORMAT_R32G32B32A32_SFLOAT;
    // Formats with one, two or four components and the packed ones have no widening. The guard
    // takes this result as leaving the attribute out, so a new three-component vertex format needs
    // a case above.
    default: return VK_FORMAT_UNDEFINED;
  }
}

}  // namespace zolt::nvn::gpu
