// The audio statistics the end-of-run summary shows after "audio: ".
#pragma once

#include <string>

namespace zolt::audio {

std::string stats_report();

}  // namespace zolt::audio
