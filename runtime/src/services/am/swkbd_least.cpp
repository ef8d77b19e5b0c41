// The software keyboard's steps in their least form, until the keyboard is
// built: its applet ends at once as one of an unknown kind.
#include "services/am/applet.h"

namespace zolt::services::am {

void swkbd_start(const std::shared_ptr<AppletState>& applet) { complete_unknown(*applet); }

void swkbd_text_check(const std::shared_ptr<AppletState>&) {}

}  // namespace zolt::services::am
