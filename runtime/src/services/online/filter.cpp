/*
 * Serves two word-filter interfaces from one class, WordFilter, whose ngc flag picks the interface
 * name, the tag and the tables. Fixed answers are registered through rows() and the one text
 * command of each interface through cmds(), so both kinds pass the logging wrapper of net.cpp. The
 * text handlers only forward to the shared pass_text helpers and keep no state.
 */
#include "services/online/filter.h"

#include "kernel/service.h"
#include "services/online/net.h"
#include "services/services.h"

namespace zolt::services::online {

namespace {

using ipc::Request;
using ipc::Response;

constexpr Row kNgctAnswers[] = {{0, "Match", Kind::u8, 0}};
// Id 2 is absent because kNgcCommands registers it with a handler that copies text.
constexpr Row kNgcAnswers[] = {
    {0, "GetContentVersion", Kind::u32, 1},
    {1, "Check", Kind::u32, 0},
    {3, "Reload"},
};

// The word filters change no text.
class WordFilter final : public ipc::Service {
 public:
  explicit WordFilter(bool ngc);

 private:
  // Inside the class, Row names the handler entry of ipc::Service, not the fixed-answer Row used
  // above.
  static const Row<WordFilter> kNgctCommands[];
  static const Row<WordFilter> kNgcCommands[];
  uint32_t filter(Request& rq, Response& rs) { return pass_text(rq, rs); }
  uint32_t mask(Request& rq, Response& rs) { return pass_text_then_zero(rq, rs); }
};

const ipc::Service::Row<WordFilter> WordFilter::kNgctCommands[] = {{1, "Filter", &WordFilter::filter}};
const ipc::Service::Row<WordFilter> WordFilter::kNgcCommands[] = {{2, "Mask", &WordFilter::mask}};

WordFilter::WordFilter(bool ngc) : Service(ngc ? "nn::ngc::detail::IService" : "nn::ngct::detail::IService") {
  const char* tag = ngc ? "ngc" : "ngct";
  if (ngc) {
    rows(*this, tag, kNgcAnswers);
    cmds(this, tag, kNgcCommands);
  } else {
    rows(*this, tag, kNgctAnswers);
    cmds(this, tag, kNgctCommands);
  }
}

}  // namespace

std::shared_ptr<ipc::Service> make_ngct() { return std::make_shared<WordFilter>(false); }

std::shared_ptr<ipc::Service> make_ngc() { return std::make_shared<WordFilter>(true); }

}  // namespace zolt::services::online
