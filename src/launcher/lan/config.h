// The persisted network-access settings (retea.json) and the body of a
// POST to /__lan, with their JSON codecs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel {

struct lanConfig {
    bool Enabled = false;
    std::string Token;   // a device is paired while it presents exactly this
};

// The body of a POST to /__lan.
struct lanRequest {
    std::optional<bool> Enabled;   // absent or null: leave the switch alone
    bool Regenerate = false;
};

// {"enabled":…,"token":"…"}, compact, no line feed.
std::string encodeLanConfig(const lanConfig& c);
// Decodes the first JSON value of text over `into`: member names match in any
// letter case, null or a member of the wrong type leaves its field alone, and
// a text that does not begin with a whole JSON object changes nothing.
void decodeLanConfig(std::string_view text, lanConfig& into);
lanRequest decodeLanRequest(std::string_view text);

// Fill lanCfg from retea.json / write it there. The caller holds lanMu.
void loadLanConfig();
void saveLanConfig();

}  // namespace qel
