// Cookies and query strings come straight from phones on the network; the
// pairing gate reads them on every request.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/handler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // First line: query string; the rest: one Cookie header per line.
    qel::http::Request r;
    std::size_t nl = text.find('\n');
    r.rawQuery = std::string(text.substr(0, nl));
    std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!rest.empty()) {
        std::size_t e = rest.find('\n');
        r.headers.add("Cookie", rest.substr(0, e));
        if (e == std::string_view::npos) break;
        rest = rest.substr(e + 1);
    }
    (void)qel::http::cookie(r, "qel_pair");
    (void)qel::http::queryParam(r, "t");
    (void)qel::http::queryParam(r, "pair");
    return 0;
}
