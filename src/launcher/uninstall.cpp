#include "launcher/uninstall.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/folders.h"
#include "core/messages.h"
#include "core/paths.h"
#include "core/text.h"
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

// Whether path is the folder itself or lies anywhere inside it. Both are
// absolute and cleaned; Windows names compare without regard to case.
bool within(std::string_view path, std::string_view folder) {
    const char sep = platform::pathSeparator();
    const std::string_view head = path.substr(0, folder.size());
    if (head.size() != folder.size() || !(sep == '\\' ? iequals(head, folder) : head == folder)) return false;
    return path.size() == folder.size() || path[folder.size()] == sep || folder.ends_with(sep);
}

// The path as written (made absolute) and, when it exists, as the system
// resolves it, so that a link or a short name cannot hide where it lies.
std::vector<std::string> pathForms(const std::string& path) {
    std::vector<std::string> forms{platform::absolutePath(path)};
    if (auto real = platform::resolvedPath(path)) forms.push_back(std::move(*real));
    return forms;
}

// Whether the executable's folder is an installation that may go whole. A
// launcher run from a folder that is not its own (a downloads folder, ~/bin,
// the home folder) would otherwise take everything beside it along, so the
// folder must hold the installation's layout, the backend's app/run.py
// beside the executable. And it must not hold the user folder, whose data
// the question has just promised to keep.
bool removableInstallation(const std::string& folder) {
    if (!platform::exists(joinPath({folder, "app", "run.py"}))) return false;
    const std::vector<std::string> user = pathForms(userDirPath());
    for (const std::string& install : pathForms(folder))
        for (const std::string& u : user)
            if (within(u, install)) return false;
    return true;
}

}  // namespace

void uninstall() {
    if (msgBox(formatOne(tr("uninstall_q"), appName), mbYesNoQuestion) != idYes) return;
    std::optional<std::string> folder = installationFolder();
    // Decided before anything is removed, while the folder is as it was.
    if (folder && !removableInstallation(*folder)) folder.reset();
    for (const std::string& shortcut : platform::shortcutPaths()) platform::removeFile(shortcut);
    platform::removeUninstallEntry();
    msgBox(formatOne(tr("uninstalled"), appName), mbIconInformation);
    if (folder) platform::removeFolderAfterExit(*folder);
}

}  // namespace qel
