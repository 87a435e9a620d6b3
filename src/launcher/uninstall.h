// The launcher as its own uninstaller ("--uninstall").
#pragma once

namespace qel {

// Asks once, then removes the shortcuts, the uninstall entry and, after this
// process has ended, the installation folder. The user folder stays.
void uninstall();

}  // namespace qel
