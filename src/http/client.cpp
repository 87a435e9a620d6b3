#include "http/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace qel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

struct Target {
    std::string host, port, path;
};

std::optional<Target> splitUrl(const boost::urls::url_view& u) {
    if (u.scheme() != "http" || !u.has_authority() || u.host().empty()) return std::nullopt;
    Target t;
    t.host = u.encoded_host();
    if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
    t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "80";
    // The resolver would quietly wrap 70000 round to 4464 and probe a port
    // nobody asked for; an impossible port is a malformed address.
    if (t.port.size() > 5 || t.port.find_first_not_of("0123456789") != std::string::npos || std::stoi(t.port) > 65535)
        return std::nullopt;
    t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
    return t;
}

// One request/response exchange; a redirect comes back as its Location.
asio::awaitable<void> exchange(const Target& t, const ProbeRequest& req, std::chrono::steady_clock::time_point deadline,
                               std::optional<ProbeReply>& out, std::string& location) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    beast::tcp_stream stream(ex);
    stream.expires_at(deadline);
    // Only numeric hosts reach here in practice; resolving keeps the client
    // honest for names too, within the same deadline.
    auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, nothrow);
    if (rec) co_return;
    auto [cec, ep] = co_await stream.async_connect(results, nothrow);
    if (cec) co_return;

    bhttp::request<bhttp::empty_body> rq{bhttp::verb::get, t.path, 11};
    const std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    rq.set(bhttp::field::host, t.port == "80" ? host : host + ":" + t.port);
    rq.set(bhttp::field::user_agent, "qel-invoice-launcher");
    for (const auto& f : req.headers) rq.set(f.name, f.value);
    auto [wec, wn] = co_await bhttp::async_write(stream, rq, nothrow);
    if (wec) co_return;

    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.body_limit(boost::none);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buf, parser, nothrow);
    if (hec) co_return;

    const auto& msg = parser.get();
    const int status = static_cast<int>(msg.result_int());
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && msg.find(bhttp::field::location) != msg.end()) {
        location = std::string(msg[bhttp::field::location]);
        co_return;
    }
    ProbeReply reply;
    reply.status = status;
    for (const auto& f : msg) reply.headers.add(f.name_string(), f.value());
    // One read of the body, as a caller that reads a few bytes and closes.
    std::string chunk(req.readLimit, '\0');
    if (!parser.is_done() && req.readLimit > 0) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [bec, bn] = co_await bhttp::async_read_some(stream, buf, parser, nothrow);
        // A failed read still counts what it delivered: only the count matters.
        (void)bec;
        (void)bn;
        chunk.resize(req.readLimit - parser.get().body().size);
    } else {
        chunk.clear();
    }
    reply.firstRead = std::move(chunk);
    out = std::move(reply);
}

}  // namespace

std::optional<ProbeReply> probeGet(const ProbeRequest& req) {
    const auto deadline = std::chrono::steady_clock::now() + req.timeout;
    std::string url = req.url;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    boost::urls::url current(*parsed);
    for (int hop = 0; hop <= req.maxRedirects; ++hop) {
        auto target = splitUrl(current);
        if (!target) return std::nullopt;
        asio::io_context ioc;
        std::optional<ProbeReply> reply;
        std::string location;
        asio::co_spawn(ioc, exchange(*target, req, deadline, reply, location), asio::detached);
        ioc.run();
        if (reply) return reply;
        if (location.empty()) return std::nullopt;
        auto ref = boost::urls::parse_uri_reference(location);
        if (!ref) return std::nullopt;
        boost::urls::url next;
        if (!boost::urls::resolve(current, *ref, next)) return std::nullopt;
        current = next;
    }
    return std::nullopt;
}

}  // namespace qel::http
