// Test-game mode "key-check" (key_check_mode.cpp): two programs of one
// vertex stage each, drawn by one recorded list that is submitted twice;
// between the submissions the guest may rewrite the first program's code.
//   BRV_TEST_REWRITE  "1": flip the first code byte of program A between
//                     the submissions
#pragma once

#include <cstdint>

#include "core/ctx.h"

namespace testgame {

// The two programs' code blocks (shadertest::code_block seeds) and size.
constexpr uint32_t kKeyCheckSeedA = 121;
constexpr uint32_t kKeyCheckSeedB = 122;
constexpr uint32_t kKeyCheckCodeSize = 0x400;
// Draws of each program per submission.
constexpr int kKeyCheckDraws = 3;

void key_check_mode(Ctx* ctx, uint64_t heap, uint64_t bytes);

}  // namespace testgame
