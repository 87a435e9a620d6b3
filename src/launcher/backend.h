// The backend as a child process and as an HTTP peer during start-up.
#pragma once

#include <chrono>
#include <string>

#include "core/result.h"
#include "platform/platform.h"

namespace qel {

// A free loopback port for the backend (47901 when none can be had).
int internalPort();
// Starts the backend hidden; a failure's text is what the user is shown.
Result<void> startServer(int port, int publicPort);
// True once GET /api/state answers with a Server header starting
// "QELInvoice" before the time-out.
bool appReady(const std::string& baseURL, std::chrono::milliseconds timeout);
// Kills the backend if one was started; logs "server oprit".
void stopServer();
// True when a launcher answers /__ping at the base URL.
bool isOurServer(const std::string& baseURL);
// The interpreter inside the resources folder: python\pythonw.exe on
// Windows, python/bin/python3 (a virtual environment's layout) on POSIX.
std::string pythonPath(const std::string& resources);
// The launch record of the backend (what startServer runs).
// The start settings of a process that must not show a window: hidden, and
// a console program gets no console.
platform::LaunchSpec hideConsole(platform::LaunchSpec launch);
platform::LaunchSpec backendLaunchSpec(const std::string& resources, int port, int publicPort);

}  // namespace qel
