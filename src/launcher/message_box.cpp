/*
 * Passes text and kind through to platform::msgBox, adding appName as caption.
 */
#include "launcher/message_box.h"

#include "core/messages.h"

namespace qel {

platform::BoxAnswer msgBox(const std::string& text, platform::BoxKind kind) {
    return platform::msgBox(text, kind, std::string(appName));
}

}  // namespace qel
