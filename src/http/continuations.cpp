// How a handler waits without blocking its loop: each continuation leaves a
// step for the connection to run on the loop after the handler returns.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "http/asio_names.h"
#include "http/conn.h"
#include "http/loops.h"

namespace qel::http {

// The failure is thrown again on the loop, where every handler's failure is
// answered the same way.
awaitable<void> runOnWorker(Conn& c, std::function<void()> work) {
    std::exception_ptr failed;
    auto guarded = [&work, &failed] {
        try {
            work();
        } catch (...) {
            failed = std::current_exception();
        }
    };
    auto token = asio::use_awaitable;
    co_await asio::async_initiate<decltype(token), void()>(
        [&c, &guarded](auto handler) mutable {
            auto executor = c.sock.get_executor();
            auto done = std::make_shared<decltype(handler)>(std::move(handler));
            Loops::get().offload(std::move(guarded), executor, [done] { (*done)(); });
        },
        token);
    if (failed) std::rethrow_exception(failed);
}

void withBody(ResponseWriter& w, Request& r, std::size_t limit,
              std::function<void(std::string body, std::error_code ec)> then) {
    Conn& c = w.conn();
    c.then([&w, &r, &c, limit, then = std::move(then)]() -> awaitable<void> {
        std::string body;
        std::error_code ec;
        if (r.replacedBody()) {
            body = r.replacedBody()->substr(0, limit + 1);
        } else {
            char piece[8192];
            for (;;) {
                // One byte past the limit shows the excess.
                const std::size_t room = limit + 1 - body.size();
                const std::size_t n = co_await c.readBodyAsync(piece, std::min(room, sizeof piece), ec);
                if (ec || n == 0) break;
                body.append(piece, n);
                if (body.size() > limit) break;
            }
        }
        if (ec) {
            w.closeAfterReply();
        } else if (body.size() > limit) {
            body.resize(limit);
            w.closeAfterReply();
            ec = std::make_error_code(std::errc::message_size);
        }
        then(std::move(body), ec);
    });
}

void offload(ResponseWriter& w, std::function<void()> work) {
    Conn& c = w.conn();
    c.then([&c, work = std::move(work)]() mutable -> awaitable<void> { co_await runOnWorker(c, std::move(work)); });
}

void after(ResponseWriter& w, std::chrono::milliseconds delay, std::function<void()> then) {
    Conn& c = w.conn();
    c.then([&c, delay, then = std::move(then)]() -> awaitable<void> {
        asio::steady_timer pause(c.sock.get_executor(), delay);
        co_await pause.async_wait(kUse);
        then();
    });
}

// ---- the request body as handlers see it --------------------------------

void Request::replaceBody(std::string body) {
    contentLength = body.size();
    chunked = false;
    headers.remove("Transfer-Encoding");
    headers.set("Content-Length", std::to_string(body.size()));
    replaced_ = std::move(body);
}

}  // namespace qel::http
