// BRV_TEST_MODE=online: the guest opens the online services as a booting
// game does (network status, a TLS handshake, a name lookup, friends,
// parental control, the delivery cache, the network clock) and prints what
// each answered, one "guest: online ..." line per step.
#pragma once

struct Ctx;

namespace zolt::test {

void run_online_mode(Ctx* ctx);

}  // namespace zolt::test
