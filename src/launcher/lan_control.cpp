#include <mutex>

#include "core/token.h"
#include "launcher/lan_state.h"
#include "launcher/loopback.h"

namespace qel {
namespace {

// Large enough for any settings change the window sends.
constexpr std::size_t lanBodyLimit = 1024;

// Applies an authorised change and saves it; returns whether access is on.
bool applyChange(const lanRequest& req) {
    std::lock_guard lock(lanMu);
    if (req.Regenerate) lanCfg.Token = newToken();
    if (req.Enabled) lanCfg.Enabled = *req.Enabled;
    // Saved even when nothing changed, so a token that was only made in
    // memory at start-up becomes the lasting one.
    saveLanConfig();
    return lanCfg.Enabled;
}

void lanControl(http::ResponseWriter& w, http::Request& r) {
    if (!isLoopback(r)) {
        http::plainError(w, 403, "Forbidden");
        return;
    }
    if (r.method == "POST") {
        // A custom header cannot be sent cross-site without a preflight, so
        // a page on some other site cannot switch network access on.
        const auto marks = r.headers.values("X-QEL");
        if (marks.empty() || marks.front() != "1") {
            http::plainError(w, 403, "Forbidden");
            return;
        }
        std::error_code ec;
        std::string body = http::readBodyLimited(r, w, lanBodyLimit, ec);
        // Past the limit only the first value within it may count.
        if (body.size() > lanBodyLimit) body.resize(lanBodyLimit);
        const bool on = applyChange(decodeLanRequest(body));
        // startLAN and stopLAN take the lock themselves.
        if (on) startLAN();
        else stopLAN();
    }
    std::string status = statusJson(lanStatus());
    status += '\n';
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    w.write(status);
}

}  // namespace

void setupLAN(http::ServeMux& mux, http::Handler handler) {
    {
        std::lock_guard lock(lanMu);
        lanHandler = std::move(handler);
        loadLanConfig();
    }
    startLAN();
    mux.handle("/__lan", lanControl);
}

}  // namespace qel
