#include "http/asio_names.h"
#include "http/client.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace qel::http {


namespace {

// Runs one asynchronous operation to completion on the caller's thread.
// The stream's expiry bounds it, so the whole exchange keeps one deadline
// without a second thread.
template <typename Start>
boost::system::error_code runOp(asio::io_context& ioc, Start&& start) {
    boost::system::error_code result;
    bool done = false;
    start([&](boost::system::error_code ec, auto&&...) {
        result = ec;
        done = true;
    });
    ioc.restart();
    while (!done && ioc.run_one()) {
    }
    return done ? result : asio::error::operation_aborted;
}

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

// What one exchange came to: a reply, a redirect's Location, or a failure.
struct Outcome {
    std::optional<ProbeReply> reply;
    std::string location;
    std::string failure;
};

std::string failed(std::string_view what, const boost::system::error_code& ec) {
    return std::string(what) + ": " + (ec == beast::error::timeout ? std::string("timed out") : ec.message());
}

// One request/response exchange.
Outcome exchange(asio::io_context& ioc, const Target& t, const ProbeRequest& req,
                 std::chrono::steady_clock::time_point deadline) {
    Outcome out;
    boost::system::error_code resolveError;
    tcp::resolver resolver(ioc);
    // Only numeric hosts reach here in practice, which resolve at once.
    auto results = resolver.resolve(t.host, t.port, resolveError);
    if (resolveError) return {.failure = failed("resolve " + t.host, resolveError)};
    beast::tcp_stream stream(ioc);
    stream.expires_at(deadline);
    if (auto e = runOp(ioc, [&](auto h) { stream.async_connect(results, h); })) return {.failure = failed("connect", e)};

    bhttp::request<bhttp::empty_body> rq{bhttp::verb::get, t.path, 11};
    const std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    rq.set(bhttp::field::host, t.port == "80" ? host : host + ":" + t.port);
    rq.set(bhttp::field::user_agent, "qel-invoice-launcher");
    for (const auto& f : req.headers) rq.set(f.name, f.value);
    if (auto e = runOp(ioc, [&](auto h) { bhttp::async_write(stream, rq, h); })) return {.failure = failed("send", e)};

    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.body_limit(boost::none);
    if (auto e = runOp(ioc, [&](auto h) { bhttp::async_read_header(stream, buf, parser, h); }))
        return {.failure = failed("read reply", e)};

    const auto& msg = parser.get();
    const int status = static_cast<int>(msg.result_int());
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && msg.find(bhttp::field::location) != msg.end())
        return {.location = std::string(msg[bhttp::field::location])};
    ProbeReply reply;
    reply.status = status;
    for (const auto& f : msg) reply.headers.add(f.name_string(), f.value());
    // One read of the decoded body, as a caller that reads a few bytes and
    // closes: it returns as soon as some body bytes are in, so a chunk's
    // framing never counts as an empty read, and a failed read still counts
    // what it delivered.
    std::string chunk;
    if (!parser.is_done() && req.readLimit > 0) {
        chunk.assign(req.readLimit, '\0');
        auto& body = parser.get().body();
        body.data = chunk.data();
        body.size = chunk.size();
        while (body.size == chunk.size() && !parser.is_done()) {
            const auto ec = runOp(ioc, [&](auto h) { bhttp::async_read_some(stream, buf, parser, h); });
            if (ec && ec != bhttp::error::need_buffer) break;
        }
        // The rest of the body that already arrived with it belongs to the
        // same read, as a chunked reader hands over every chunk it holds.
        while (body.size > 0 && !parser.is_done() && buf.size() > 0) {
            boost::system::error_code ec;
            const std::size_t used = parser.put(buf.data(), ec);
            buf.consume(used);
            if ((ec && ec != bhttp::error::need_buffer) || used == 0) break;
        }
        chunk.resize(req.readLimit - body.size);
    }
    reply.firstRead = std::move(chunk);
    out.reply = std::move(reply);
    return out;
}

Result<ProbeReply> probeOnce(const ProbeRequest& req) {
    const auto deadline = std::chrono::steady_clock::now() + req.timeout;
    auto parsed = boost::urls::parse_uri(req.url);
    if (!parsed) return Failure{"malformed address " + req.url};
    boost::urls::url current(*parsed);
    for (int hop = 0; hop <= req.maxRedirects; ++hop) {
        auto target = splitUrl(current);
        if (!target) return Failure{"malformed address " + std::string(current.buffer())};
        asio::io_context ioc;
        Outcome got = exchange(ioc, *target, req, deadline);
        if (got.reply) return std::move(*got.reply);
        if (!got.failure.empty()) return Failure{std::move(got.failure)};
        auto ref = boost::urls::parse_uri_reference(got.location);
        boost::urls::url next;
        if (!ref || !boost::urls::resolve(current, *ref, next)) return Failure{"malformed redirect " + got.location};
        current = next;
    }
    return Failure{"too many redirects"};
}

}  // namespace

Result<ProbeReply> probeGet(const ProbeRequest& req) {
    // Beast throws on a reply field too long for its containers; to the
    // caller that is one more malformed reply.
    try {
        return probeOnce(req);
    } catch (const std::exception& e) {
        return Failure{std::string("malformed reply: ") + e.what()};
    }
}

}  // namespace qel::http
