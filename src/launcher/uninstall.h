// The launcher as its own uninstaller ("--uninstall").
#pragma once

#include <string>
#include <vector>

namespace qel {

// Asks once, then removes the shortcuts, the uninstall entry and, after this
// process has ended, the installation folder. The user folder stays.
void uninstall();
// Runs a helper program hidden, with its streams on the null device, and
// waits for it; whether it ran and how it ended is not reported.
void runHidden(const std::string& program, const std::vector<std::string>& args);

}  // namespace qel
