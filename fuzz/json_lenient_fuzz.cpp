// The lenient decoding of records read from disk and from request bodies:
// whatever the bytes, decoding ends without a fault; every document a strict
// parser takes is taken too, ending in the same place; and a decoded
// network-access record survives being written and read back.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/stream_parser.hpp>

#include "core/json.h"
#include "launcher/lan/addresses.h"
#include "launcher/lan/config.h"
#include "launcher/lan/pairing.h"
#include "launcher/lan/status.h"

namespace {

// Where Boost.JSON's strict parser ends the first value, nullopt when it
// refuses the text. It refuses more than the launcher must (deep nesting,
// lone surrogate escapes, numbers out of range), never less.
std::optional<std::size_t> strictEnd(std::string_view text) {
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    boost::json::stream_parser p({}, options);
    boost::system::error_code ec;
    std::size_t n = p.write_some(text.data(), text.size(), ec);
    if (ec) return std::nullopt;
    if (!p.done()) {
        p.finish(ec);
        if (ec || !p.done()) return std::nullopt;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    qel::lanConfig cfg;
    cfg.Token = "seed";
    qel::decodeLanConfig(text, cfg);
    qel::lanConfig reread;
    qel::decodeLanConfig(qel::encodeLanConfig(cfg), reread);
    if (reread.Enabled != cfg.Enabled || reread.Token != cfg.Token) std::abort();
    const qel::lanRequest request = qel::decodeLanRequest(text);

    bool on = false;
    std::optional<bool> again;
    std::string key = "seed";
    const std::optional<std::size_t> end = qel::decodeJson(text, {{"enabled", &on}, {"regenerate", &again}, {"key", &key}});
    if (end && *end > size) std::abort();
    // A document that decodes nothing leaves every field alone.
    if (!end && (on || again || key != "seed")) std::abort();
    // A plain and an optional switch take the same members the same way.
    if (on != request.Enabled.value_or(false) || again.value_or(false) != request.Regenerate) std::abort();

    if (const auto strict = strictEnd(text)) {
        // The strict parser counts white space after a bare number.
        if (!end || *end > *strict) std::abort();
        if (text.substr(*end, *strict - *end).find_first_not_of(" \t\r\n") != std::string_view::npos) std::abort();
    }
    return 0;
}
