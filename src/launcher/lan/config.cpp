#include <boost/json/object.hpp>

#include "core/json.h"
#include "launcher/folders.h"
#include "launcher/lan/state.h"
#include "launcher/tokens.h"
#include "platform/platform.h"
#include "launcher/lan/config.h"

namespace qel {

std::string encodeLanConfig(const lanConfig& c) {
    boost::json::object o;
    o["enabled"] = c.Enabled;
    o["token"] = c.Token;
    return toJson(o);
}

void decodeLanConfig(std::string_view text, lanConfig& into) {
    decodeJson(text, {{"enabled", &into.Enabled}, {"token", &into.Token}});
}

lanRequest decodeLanRequest(std::string_view text) {
    lanRequest r;
    decodeJson(text, {{"enabled", &r.Enabled}, {"regenerate", &r.Regenerate}});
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
    // A failed save keeps the settings in memory; the next change tries again.
    (void)platform::writeFileReplacing(lanPath(), encodeLanConfig(lanCfg), 0600);
}

}  // namespace qel
