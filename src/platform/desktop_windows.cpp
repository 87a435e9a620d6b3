// Desktop integration on Windows.
#include "platform/platform.h"

namespace qel::platform {

bool profileLocked(const std::string& profileDir) {
    // A running browser keeps "lockfile" open without delete sharing, so a
    // refused delete means the profile is in use; a deletable one was left
    // behind by a browser that is gone, and deleting it is the clean-up.
    const std::string lock = joinPath({profileDir, "lockfile"});
    if (!exists(lock)) return false;
    return !removeFile(lock);
}

Result<void> openDefaultBrowser(const std::string& url) {
    return startDetached({.program = "rundll32", .args = {"url.dll,FileProtocolHandler", url}, .hidden = true});
}

std::string shortcutFileName(std::string_view name) { return std::string(name) + ".lnk"; }

Result<void> deleteRegistryKey(const std::string& key) {
    // Without /f reg would ask, and there is nobody to answer.
    const Result<int> status = runAndWait({.program = "reg", .args = {"delete", key, "/f"}, .hidden = true});
    if (!status) return Failure{status.error()};
    if (*status != 0) return Failure{"reg delete " + key + ": exit status " + std::to_string(*status)};
    return {};
}

}  // namespace qel::platform
