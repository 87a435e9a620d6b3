// Where the launcher keeps the user's files and finds what is installed.
#pragma once

#include <string>

namespace qel {

// QEL_USERDIR when set (used as given), else "<config base>/QEL Invoice";
// created on every call, failures ignored.
std::string userDir();
// The same path without creating anything, for callers that only compare it.
std::string userDirPath();
// QEL_RESOURCES when set, else the executable's folder ("." when unknown).
std::string resourcesDir();
// A file directly in the user folder.
std::string userFile(const std::string& name);

}  // namespace qel
