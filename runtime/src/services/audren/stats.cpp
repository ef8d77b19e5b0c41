#include "services/audren/stats.h"

namespace zolt::audio {

// No renderer session exists until the audio renderer is built.
std::string stats_report() { return "no renderer sessions"; }

}  // namespace zolt::audio
