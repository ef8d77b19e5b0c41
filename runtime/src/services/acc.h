// The account services: one local user, whose id and nickname come from
// the title profile.
#pragma once

#include <cstdint>

namespace zolt::services::accapi {

// Stores the user id's two words where the pointers are not null.
void user_uid(uint64_t* first, uint64_t* second);

}  // namespace zolt::services::accapi
