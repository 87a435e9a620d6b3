// The application window: the backend's pages in a Chromium-family browser's
// app mode, with a browser profile that belongs to the launcher.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qel {

// Browser executables to try for the app window, in order: on Windows the
// standard installation paths below each base folder that is set (whether
// they exist is for the caller to see), on POSIX the browsers found on PATH.
std::vector<std::string> browserCandidates();
// The launcher's browser profile folder, created (with its parents) on every
// call; the path is returned even when creating it failed.
std::string profileDir();
// Starts the first browser candidate that exists and starts; nullopt when
// none did and the default browser was handed the URL instead.
std::optional<platform::Process> openUI(const std::string& url);
// Returns once the window has been closed; never when the default browser
// had to be used, since there is no process to follow then.
void runUI(const std::string& url);
// True while a browser holds the profile; a stale lock is cleared.
bool profileInUse();
// Opens a window on a launcher that already serves, without waiting.
void showExisting(const std::string& url);

}  // namespace qel
