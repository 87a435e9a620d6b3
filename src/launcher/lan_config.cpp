#include <boost/json/object.hpp>

#include "core/folders.h"
#include "core/json.h"
#include "core/token.h"
#include "launcher/lan_state.h"
#include "platform/platform.h"

namespace qel {

std::string encodeLanConfig(const lanConfig& c) {
    boost::json::object o;
    o["enabled"] = c.Enabled;
    o["token"] = c.Token;
    return toJson(o);
}

namespace {

// The first JSON value of text when it is an object.
std::optional<boost::json::object> firstObject(std::string_view text) {
    auto v = firstJsonValue(text);
    if (!v || !v->is_object()) return std::nullopt;
    return std::move(v->get_object());
}

}  // namespace

void decodeLanConfig(std::string_view text, lanConfig& into) {
    auto o = firstObject(text);
    if (!o) return;
    decodeField(*o, "enabled", into.Enabled);
    decodeField(*o, "token", into.Token);
}

lanRequest decodeLanRequest(std::string_view text) {
    lanRequest r;
    if (auto o = firstObject(text)) {
        decodeField(*o, "enabled", r.Enabled);
        decodeField(*o, "regenerate", r.Regenerate);
    }
    return r;
}

std::string lanPath() { return userFile("retea.json"); }

void loadLanConfig() {
    if (auto text = platform::readFile(lanPath())) decodeLanConfig(*text, lanCfg);
    // A fresh token is not saved here: the next change through /__lan does.
    if (lanCfg.Token.empty()) lanCfg.Token = newToken();
    publishGateView();
}

void saveLanConfig() {
    // Written beside the target and renamed over it, so a crash mid-write
    // leaves the old settings rather than half a file.
    platform::writeFileReplacing(lanPath(), encodeLanConfig(lanCfg), 0600);
}

}  // namespace qel
