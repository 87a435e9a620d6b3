// The launcher's start-up sequence and lifecycle.
#pragma once

#include <string>

namespace qel {

// Runs one launcher process from its command line; always yields 0.
int launcherMain(int argc, char** argv);
// An error box: one OK button, blocking until closed.
void showError(const std::string& text);

}  // namespace qel
