#include "launcher/gateway.h"

#include <any>
#include <chrono>
#include <memory>

#include "core/text.h"
#include "http/proxy.h"
#include "launcher/lan/lan.h"
#include "launcher/loopback.h"
#include "launcher/reset.h"
#include "launcher/tokens.h"

namespace qel {
namespace {

constexpr std::string_view kControlPrefix = "/__";
constexpr std::string_view kResetPath = "/api/password/reset-local";
// Connections to the backend at once. A desktop and a few phones use a
// dozen or two; a Python backend listens with a backlog of 5 to 10 and
// runs a thread per connection, so a burst of clients is let through this
// many at a time rather than as a storm of connects it drops.
constexpr std::size_t kBackendConnections = 64;
// Besides those, which are this computer's, the places devices on the
// network hold together. Every device reaches the backend (an unpaired one
// for the images its page shows), and a request keeps its place for as
// long as its body or its reader keeps moving, however slowly: with one
// budget for all, a device that never paired could hold every place with a
// byte now and then, and the window got 503s.
constexpr std::size_t kNetworkConnections = 16;
// How long a request waits for one of them before it gets a 503.
constexpr std::chrono::seconds kBackendWait{10};

bool resetVerified(const http::Request& r) {
    auto it = r.context.find(http::ctxKey::resetVerified);
    if (it == r.context.end()) return false;
    const bool* flag = std::any_cast<bool>(&it->second);
    return flag && *flag;
}

// Several Python servers turn "X_QEL_Local" into the same variable as
// "X-QEL-Local", so a name is ours whether it is spelled with dashes or
// underscores, in any letter case.
bool sameHeaderName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = asciiLower(a[i] == '_' ? '-' : a[i]);
        char y = asciiLower(b[i] == '_' ? '-' : b[i]);
        if (x != y) return false;
    }
    return true;
}

// The fields the launcher alone tells the backend about; whatever a client
// sends under these names never reaches it.
constexpr std::string_view kOurFields[] = {"X-QEL-Launch", "X-QEL-Local", "X-QEL-Key-OK"};

bool ourField(std::string_view name) {
    for (std::string_view ours : kOurFields)
        if (sameHeaderName(name, ours)) return true;
    return false;
}

void ping(http::ResponseWriter& w, http::Request&) { w.write("qel-invoice"); }

}  // namespace

void stampHeaders(const http::Request& in, http::Headers& out) {
    out.removeIf(ourField);
    out.add("X-QEL-Launch", launchToken());
    if (isLoopback(in)) out.add("X-QEL-Local", "1");
    if (resetVerified(in)) out.add("X-QEL-Key-OK", "1");
}

http::Handler gate(const std::string& backendURL) {
    auto proxyWith = [&backendURL](std::size_t connections) {
        http::ProxyOptions options;
        options.upstream = backendURL;
        options.director = stampHeaders;
        options.directorField = ourField;
        options.maxConnections = connections;
        options.connectionWait = kBackendWait;
        return http::reverseProxy(std::move(options));
    };
    const http::Handler local = proxyWith(kBackendConnections);
    const http::Handler network = proxyWith(kNetworkConnections);

    auto mux = std::make_shared<http::ServeMux>();
    mux->handle("/__ping", ping);

    http::Handler router = [mux, local, network](http::ResponseWriter& w, http::Request& r) {
        if (r.path.size() >= kControlPrefix.size() && r.path.starts_with(kControlPrefix)) {
            mux->serve(w, r);
            return;
        }
        const http::Handler& proxy = isLoopback(r) ? local : network;
        if (r.method == "POST" && r.path == kResetPath) {
            resetLocal(w, r, proxy);
            return;
        }
        proxy(w, r);
    };

    // Network access: may open the network listener at once, serving the
    // same router behind the pairing gate, and registers /__lan.
    setupLAN(*mux, router);

    return router;
}

}  // namespace qel
