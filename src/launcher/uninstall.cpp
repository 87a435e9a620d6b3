#include "launcher/uninstall.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/messages.h"
#include "core/text.h"
#include "launcher/backend.h"
#include "launcher/folders.h"
#include "launcher/message_box.h"
#include "platform/platform.h"

namespace qel {
namespace {

constexpr std::string_view kShortcutName = "QEL Invoice";
constexpr std::string_view kUninstallKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QELInvoice";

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
    const Result<std::string> exe = platform::executablePath();
    if (!exe || !isAbsolute(*exe)) return std::nullopt;
    const std::string folder = platform::dirName(*exe);
    if (!isAbsolute(folder) || isVolumeRoot(folder)) return std::nullopt;
    return folder;
}

// Whether path is the folder itself or lies anywhere inside it. Both are
// absolute and cleaned; Windows names compare without regard to case.
bool within(std::string_view path, std::string_view folder) {
    constexpr char sep = platform::kPathSeparator;
    const std::string_view head = path.substr(0, folder.size());
    if (head.size() != folder.size() || !(sep == '\\' ? iequals(head, folder) : head == folder)) return false;
    return path.size() == folder.size() || path[folder.size()] == sep || folder.ends_with(sep);
}

// The path as written (made absolute) and, when it exists, as the system
// resolves it, so that a link or a short name cannot hide where it lies.
std::vector<std::string> pathForms(const std::string& path) {
    std::vector<std::string> forms{platform::absolutePath(path)};
    if (Result<std::string> real = platform::resolvedPath(path)) forms.push_back(std::move(*real));
    return forms;
}

// Whether the executable's folder is an installation that may go whole. A
// launcher run from a folder that is not its own (a downloads folder, ~/bin,
// the home folder) would otherwise take everything beside it along, so the
// folder must hold the installation's layout, the backend's app/run.py
// beside the executable. And it must not hold the user folder, whose data
// the question has just promised to keep.
bool removableInstallation(const std::string& folder) {
    if (!platform::exists(platform::joinPath({folder, "app", "run.py"}))) return false;
    const std::vector<std::string> user = pathForms(userDirPath());
    for (const std::string& install : pathForms(folder))
        for (const std::string& u : user)
            if (within(u, install)) return false;
    return true;
}

// The helper that removes the folder once this process has gone (it waits
// about two seconds first), or nullopt when it cannot be aimed at the
// folder safely.
std::optional<platform::LaunchSpec> folderRemoval(const std::string& folder) {
    if constexpr (platform::kSystem == platform::System::windows) {
        // The folder is spliced into a cmd command line, where quotes end
        // the quoted path and %NAME% is expanded even inside quotes: a
        // folder whose name holds either could aim rmdir at another folder,
        // so such a folder (and a relative one) is left in place instead.
        const bool absolute = folder.size() >= 3 && ((folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/')) ||
                                                     (folder[0] == '\\' && folder[1] == '\\'));
        if (!absolute || folder.find_first_of("\"%\r\n") != std::string::npos) return std::nullopt;
        // cmd must not start inside the folder (the launcher often runs with
        // it as its current folder): a process's current folder cannot be
        // removed, and rmdir would empty it but leave it standing.
        return hideConsole({
            .program = "cmd",
            .args = {"/c ping 127.0.0.1 -n 3 >nul & rmdir /s /q \"" + folder + "\""},
            .workDir = platform::dirName(folder),
            .rawCommandLine = true,
        });
    } else {
        // The folder travels as an argument, never spliced into the script;
        // the tools come from the system's own path, whatever PATH the user
        // has. A detached helper starts in "/", so a relative folder would
        // be taken from there.
        if (folder.empty() || folder[0] != '/') return std::nullopt;
        return platform::LaunchSpec{
            .program = "/bin/sh",
            .args = {"-c", "command -p sleep 2; command -p rm -rf -- \"$1\"", "sh", folder},
        };
    }
}

}  // namespace

std::vector<std::string> shortcutPaths() {
    std::vector<std::string> out;
    const std::string file = platform::shortcutFileName(kShortcutName);
    for (platform::KnownFolder where : {platform::KnownFolder::desktop, platform::KnownFolder::programsMenu})
        if (Result<std::string> folder = platform::knownFolder(where))
            out.push_back(platform::joinPath({*folder, file}));
    return out;
}

// Whatever happens here, the uninstall goes on: an entry that is already
// gone is as good as a removed one.
void removeUninstallEntry() { (void)platform::deleteRegistryKey(std::string(kUninstallKey)); }

void removeFolderAfterExit(const std::string& folder) {
    if (std::optional<platform::LaunchSpec> removal = folderRemoval(folder))
        (void)platform::startDetached(*removal);
}

void uninstall() {
    if (msgBox(formatOne(tr("uninstall_q"), appName), platform::BoxKind::question) != platform::BoxAnswer::yes) return;
    std::optional<std::string> folder = installationFolder();
    // Decided before anything is removed, while the folder is as it was.
    if (folder && !removableInstallation(*folder)) folder.reset();
    // A shortcut that is not there is as good as a removed one.
    for (const std::string& shortcut : shortcutPaths()) (void)platform::removeFile(shortcut);
    removeUninstallEntry();
    msgBox(formatOne(tr("uninstalled"), appName), platform::BoxKind::information);
    if (folder) removeFolderAfterExit(*folder);
}

}  // namespace qel
