// The launcher's message box: the product name as its caption.
#pragma once

#include <string>

#include "platform/platform.h"

namespace qel {

// Shows the box and waits for the answer.
platform::BoxAnswer msgBox(const std::string& text, platform::BoxKind kind);

}  // namespace qel
