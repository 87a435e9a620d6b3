// The backend as a child process and as an HTTP peer during start-up.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace qel {

// A free loopback port for the backend (47901 when none can be had).
int internalPort();
// Starts the backend hidden; nullopt on success, else the text for the user.
std::optional<std::string> startServer(int port, int publicPort);
// True once GET /api/state answers with a Server header starting
// "QELInvoice" before the time-out.
bool appReady(const std::string& baseURL, std::chrono::milliseconds timeout);
// Kills the backend if one was started; logs "server oprit".
void stopServer();
// True when a launcher answers /__ping at the base URL.
bool isOurServer(const std::string& baseURL);
// Start settings of a process that must not show a window.
void hideConsole(platform::LaunchSpec& launch);
// The launch record of the backend (what startServer runs).
platform::LaunchSpec backendLaunchSpec(const std::string& resources, int port, int publicPort);

}  // namespace qel
