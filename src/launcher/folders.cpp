/*
 * Works out the launcher's folders afresh on each call, storing nothing, so a changed environment
 * variable takes effect at the next call.
 */
#include "launcher/folders.h"

#include "core/messages.h"
#include "platform/platform.h"

namespace qel {

std::string userDirPath() {
    std::string overridden = platform::envOr("QEL_USERDIR");
    if (!overridden.empty()) return overridden;
    std::string base = platform::userConfigBase();
    // An empty base would leave the path relative to the working directory.
    if (base.empty()) base = platform::tempDir();
    return platform::joinPath({base, appName});
}

std::string userDir() {
    std::string dir = userDirPath();
    // A folder that cannot be made shows up when its files are used.
    (void)platform::makeDirs(dir);
    return dir;
}

std::string resourcesDir() {
    std::string overridden = platform::envOr("QEL_RESOURCES");
    if (!overridden.empty()) return overridden;
    const Result<std::string> exe = platform::executablePath();
    // Relative, like an override may be; startServer makes it absolute before use.
    if (!exe) return ".";
    return platform::dirName(*exe);
}

// Merely asking for a path tries to create the user folder, though not the file.
std::string userFile(const std::string& name) { return platform::joinPath({userDir(), name}); }

}  // namespace qel
