// "aoc:u": the add-ons installed in the configured add-on folder, counted
// and listed by index. Purchases and online content authorisation do not
// exist here and are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kernel/service.h"

namespace zolt::services::minor {

std::shared_ptr<ipc::Service> make_aoc();  // "aoc:u"

// One page of add-on indices into the output buffer; the u32 offset and
// count start at byte `paging` of the raw input. A title that does not
// match lists nothing.
uint32_t aoc_list(ipc::Request& request, ipc::Response& response, size_t paging, bool title_matches,
                  const char* name);

}  // namespace zolt::services::minor
