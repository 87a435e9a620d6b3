#include <mutex>

#include "launcher/lan/state.h"
#include "launcher/lan/status.h"
#include "launcher/loopback.h"
#include "launcher/tokens.h"

namespace qel {
namespace {

// Large enough for any settings change the window sends.
constexpr std::size_t kLanBodyLimit = 1024;

// Applies an authorised change and saves it; returns whether access is on.
bool applyChange(const lanRequest& req) {
    std::lock_guard lock(lanMu);
    if (req.Regenerate) lanCfg.Token = newToken();
    if (req.Enabled) lanCfg.Enabled = *req.Enabled;
    publishGateView();
    // Saved even when nothing changed, so a token that was only made in
    // memory at start-up becomes the lasting one.
    saveLanConfig();
    return lanCfg.Enabled;
}

void answerStatus(http::ResponseWriter& w) {
    std::string status = statusJson(lanStatus());
    status += '\n';
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    w.write(status);
}

// Switching access and the status both take the network-access lock, which
// a switch-off holds until the port is closed, and write the settings file:
// that waiting is done on a worker thread, never on a loop.
void lanControl(http::ResponseWriter& w, http::Request& r) {
    if (!isLoopback(r)) {
        http::plainError(w, 403, "Forbidden");
        return;
    }
    if (r.method != "POST") {
        http::offload(w, [&w] { answerStatus(w); });
        return;
    }
    // A custom header cannot be sent cross-site without a preflight, so
    // a page on some other site cannot switch network access on.
    const auto marks = r.headers.values("X-QEL");
    if (marks.empty() || marks.front() != "1") {
        http::plainError(w, 403, "Forbidden");
        return;
    }
    http::withBody(w, r, kLanBodyLimit, [&w](std::string body, std::error_code) {
        http::offload(w, [&w, body = std::move(body)] {
            const lanRequest change = decodeLanRequest(body);
            const bool on = applyChange(change);
            // startLAN and stopLAN take the lock themselves.
            if (on) startLAN();
            else stopLAN();
            // Devices paired under the old token, or admitted while access
            // was on, must not keep an open tunnel.
            if (!on || change.Regenerate) endNetworkTunnels();
            answerStatus(w);
        });
    });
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
