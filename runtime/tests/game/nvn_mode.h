// BRV_TEST_MODE=nvn: the guest records command lists through the NVN loader.
#pragma once

struct Ctx;

namespace zolt::test {

void nvn_mode(Ctx* ctx);

}  // namespace zolt::test
