// The lenient decoding of records read from disk and from request bodies:
// whatever the bytes, decoding yields a value or nothing, and re-encoding a
// decoded value yields text that decodes to the same value.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "launcher/lan_texts.h"

namespace {
// Doubles are parsed without full precision by design of the parser; the
// launcher never stores one, so they are left out of the round trip check.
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
    // The network-access record and the /__lan body, as the launcher reads
    // them: a record that decodes must survive being written and read back.
    qel::lanConfig cfg;
    cfg.Token = "seed";
    qel::decodeLanConfig(text, cfg);
    qel::lanConfig reread;
    qel::decodeLanConfig(qel::encodeLanConfig(cfg), reread);
    if (reread.Enabled != cfg.Enabled || reread.Token != cfg.Token) std::abort();
    (void)qel::decodeLanRequest(text);

    std::size_t consumed = 0;
    auto v = qel::firstJsonValue(text, &consumed);
    if (!v) return 0;
    if (consumed > size) std::abort();
    if (v->is_object()) {
        bool enabled = false;
        std::optional<bool> maybe;
        std::string token;
        qel::decodeField(v->get_object(), "enabled", enabled);
        qel::decodeField(v->get_object(), "enabled", maybe);
        qel::decodeField(v->get_object(), "token", token);
        qel::decodeField(v->get_object(), "key", token);
    }
    if (hasDouble(*v)) return 0;
    std::string again = qel::toJson(*v);
    if (again.find_first_of("<>&") != std::string::npos) std::abort();
    auto back = qel::firstJsonValue(again);
    if (!back || *back != *v) std::abort();
    return 0;
}
