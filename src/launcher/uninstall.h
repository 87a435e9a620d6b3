// The launcher as its own uninstaller ("--uninstall").
#pragma once

#include <string>
#include <vector>

namespace qel {

// Asks once, then removes the shortcuts, the uninstall entry and, after this
// process has ended, the installation folder. The user folder stays.
void uninstall();

// The steps after the question, each on its own for the checks that run
// them one by one.

// The desktop and start-menu shortcuts the installer made, where their
// folders are known.
std::vector<std::string> shortcutPaths();
// Removes the per-user uninstall entry, waiting until that is done.
void removeUninstallEntry();
// Removes the folder about two seconds from now, after this process has
// ended. A folder the removal could not be aimed at safely is left alone.
void removeFolderAfterExit(const std::string& folder);

}  // namespace qel
