#include "launcher/log.h"

#include <cstdio>
#include <mutex>
#include <optional>

#include "core/messages.h"
#include "launcher/folders.h"
#include "platform/platform.h"

namespace qel {

std::string formatLogLine(std::time_t when, std::string_view message) {
    std::tm t = platform::localTime(when);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string line;
    line.reserve(message.size() + 32);
    line += stamp;
    line += " [";
    line += appVersion;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

Result<void> appendRotating(const std::string& path, const std::string& text, std::uint64_t limit,
                            const std::string& older) {
    for (int attempt = 0;; ++attempt) {
        Result<platform::AppendTurn> turn = platform::AppendTurn::take(path);
        if (!turn) return Failure{turn.error()};
        // A writer that waited while another rotated holds the generation
        // just moved away: it opens the name again. A few rounds at most,
        // so a name that keeps changing still gets the line.
        const bool last = attempt == 3;
        if (!last && !turn->stillNamed()) continue;
        const std::optional<std::uint64_t> size = turn->size();
        if (!last && size && *size > limit && platform::renameReplace(path, older))
            continue;   // the line goes to a fresh file; a rename that failed is tried again next time
        return turn->append(text);
    }
}

void logLine(std::string_view message) {
    const std::string path = userFile("jurnal.txt");
    const std::string line = formatLogLine(std::time(nullptr), message);
    // Threads of this launcher take turns here, other launchers on the
    // file's own lock; where a file system has no locks, threads at least
    // still never rotate one generation twice.
    static std::mutex& rotating = *new std::mutex;
    std::lock_guard lock(rotating);
    // The size check runs before every line, so the line that crosses the
    // limit still lands and the next one starts a fresh generation.
    (void)appendRotating(path, line, kLogRotateBytes, path + ".vechi");
}

}  // namespace qel
