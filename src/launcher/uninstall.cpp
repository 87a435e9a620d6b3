#include "launcher/uninstall.h"

#include <optional>
#include <string>

#include "core/messages.h"
#include "core/paths.h"
#include "platform/platform.h"

namespace qel {
namespace {

bool isAbsolute(const std::string& p) {
    if (p.empty()) return false;
    if (p[0] == '/' || p[0] == '\\') return true;
    return p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

// "/", "\\", "C:", "C:\\": a whole volume, never an installation.
bool isVolumeRoot(std::string p) {
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    return p.empty() || (p.size() == 2 && p[1] == ':');
}

// The folder the running executable lives in, or nullopt when its removal
// could not be aimed safely: an unknown executable path must not turn into
// the current folder, and a volume root is never an installation.
std::optional<std::string> installationFolder() {
    std::optional<std::string> exe = platform::executablePath();
    if (!exe || !isAbsolute(*exe)) return std::nullopt;
    const std::string folder = dirName(*exe);
    if (!isAbsolute(folder) || isVolumeRoot(folder)) return std::nullopt;
    return folder;
}

}  // namespace

void uninstall() {
    if (msgBox(formatOne(tr("uninstall_q"), appName), mbYesNoQuestion) != idYes) return;
    const std::optional<std::string> folder = installationFolder();
    for (const std::string& shortcut : platform::shortcutPaths()) platform::removeFile(shortcut);
    platform::removeUninstallEntry();
    msgBox(formatOne(tr("uninstalled"), appName), mbIconInformation);
    if (folder) platform::removeFolderAfterExit(*folder);
}

}  // namespace qel
