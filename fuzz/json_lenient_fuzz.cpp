// The lenient decoding of records read from disk and from request bodies,
// and the encoder that writes retea.json and every JSON reply: whatever the
// bytes, decoding ends without a fault; every document a strict parser takes
// is taken too, ending in the same place; and every decoded value, written
// by the encoder, holds no raw <, > or & and reads back as the same value.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "core/json.h"
#include "launcher/lan/addresses.h"
#include "launcher/lan/config.h"
#include "launcher/lan/pairing.h"
#include "launcher/lan/status.h"

namespace {

// The first value as Boost.JSON's strict parser reads it, and where it ends;
// nullopt when it refuses the text. It refuses more than the launcher must
// (deep nesting, lone surrogate escapes, numbers out of range), never less.
struct Strict {
    std::size_t end;
    boost::json::value value;
};

boost::json::parse_options strictOptions() {
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    return options;
}

std::optional<Strict> strictFirst(std::string_view text) {
    boost::json::stream_parser p({}, strictOptions());
    boost::system::error_code ec;
    std::size_t n = p.write_some(text.data(), text.size(), ec);
    if (ec) return std::nullopt;
    if (!p.done()) {
        p.finish(ec);
        if (ec || !p.done()) return std::nullopt;
    }
    return Strict{n, p.release()};
}

// What the encoder writes lands in HTML and script as it is.
void expectNoRawMarkup(std::string_view json) {
    if (json.find_first_of("<>&") != std::string_view::npos) std::abort();
}

// The parser reads doubles without full precision; the launcher never
// writes one, so values holding one are left out of the round trip.
bool hasDouble(const boost::json::value& v) {
    if (v.is_double()) return true;
    if (v.is_array())
        for (const auto& e : v.get_array())
            if (hasDouble(e)) return true;
    if (v.is_object())
        for (const auto& kv : v.get_object())
            if (hasDouble(kv.value())) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    qel::lanConfig cfg;
    cfg.Token = "seed";
    qel::decodeLanConfig(text, cfg);
    qel::lanConfig reread;
    const std::string record = qel::encodeLanConfig(cfg);
    expectNoRawMarkup(record);
    qel::decodeLanConfig(record, reread);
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

    // What the lenient decoder gave, written and read back by the same pair.
    boost::json::object fields{{"enabled", on}, {"key", key}};
    if (again) fields["regenerate"] = *again;
    const std::string written = qel::toJson(fields);
    expectNoRawMarkup(written);
    bool onBack = !on;
    std::optional<bool> againBack;
    std::string keyBack;
    if (!qel::decodeJson(written, {{"enabled", &onBack}, {"regenerate", &againBack}, {"key", &keyBack}}) ||
        onBack != on || againBack != again || keyBack != key)
        std::abort();

    if (const auto strict = strictFirst(text)) {
        // The strict parser counts white space after a bare number.
        if (!end || *end > strict->end) std::abort();
        if (text.substr(*end, strict->end - *end).find_first_not_of(" \t\r\n") != std::string_view::npos)
            std::abort();
        // Any value at all, as the encoder writes it, is free of markup and
        // parses back equal.
        const std::string out = qel::toJson(strict->value);
        expectNoRawMarkup(out);
        if (!hasDouble(strict->value)) {
            boost::system::error_code ec;
            const boost::json::value back = boost::json::parse(out, ec, {}, strictOptions());
            if (ec || back != strict->value) std::abort();
        }
    }
    return 0;
}
