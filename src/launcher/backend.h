// The backend as a child process and as an HTTP peer during start-up.
#pragma once

#include <chrono>
#include <string>

#include "core/result.h"
#include "platform/platform.h"

namespace qel {

// A free loopback port for the backend, outside the system's ephemeral
// range where one can be had (47901 when none can be had at all).
int internalPort();
// True when another socket holds the loopback port (it cannot be bound).
bool portTaken(int port);
// Starts the backend hidden; a failure's text is what the user is shown.
Result<void> startServer(int port, int publicPort);
enum class Readiness {
    ready,      // answered as itself
    timedOut,   // no answer as itself before the time-out
    exited,     // the started backend ended first (logged with its exit status)
};
// Polls GET /api/state until it answers with a Server header starting
// "QELInvoice"; between probes, looks whether the started backend (if any)
// has ended.
Readiness appReady(const std::string& baseURL, std::chrono::milliseconds timeout);
// From now on an end of the started backend that stopServer did not cause
// is logged once, with its exit status.
void watchServer();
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
