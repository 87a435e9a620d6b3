/*
 * Resolves the user and resource directories, a non-empty environment variable winning over the
 * platform's answer. userDirPath only computes a path, while userDir, and through it userFile,
 * also asks the platform to create the directory on each call.
 */
#include "core/folders.h"

#include "core/messages.h"
#include "core/paths.h"
#include "platform/platform.h"

namespace qel {

std::string userDirPath() {
    std::string overridden = platform::envOr("QEL_USERDIR");
    if (!overridden.empty()) return overridden;
    std::string base = platform::userConfigBase();
    // Without a per-user base, the folder goes under the temporary directory.
    if (base.empty()) base = platform::tempDir();
    return joinPath({base, appName});
}

std::string userDir() {
    std::string dir = userDirPath();
    platform::makeDirs(dir);
    return dir;
}

std::string resourcesDir() {
    std::string overridden = platform::envOr("QEL_RESOURCES");
    if (!overridden.empty()) return overridden;
    auto exe = platform::executablePath();
    if (!exe) return ".";
    return dirName(*exe);
}

std::string userFile(const std::string& name) { return joinPath({userDir(), name}); }

}  // namespace qel
