// Listening sockets and the HTTP/1.1 server that serves them. Asio stays
// behind this header.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http/handler.h"

namespace qel::http {

// A bound, listening TCP socket. Shared between whoever may close it and the
// thread that serves it.
class Listener {
public:
    ~Listener();
    int port() const;
    // Stops accepting; the serving loop returns. Connections already
    // accepted are left alone. Safe from any thread, more than once.
    void close();

    struct Impl;
    explicit Listener(std::unique_ptr<Impl> impl);
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

struct ListenResult {
    std::shared_ptr<Listener> listener;   // null on failure
    std::string error;                    // the system's text on failure
};

// Listens on "host:port" exactly as given (the port in decimal, so an
// out-of-range or negative number fails). "127.0.0.1:N" binds loopback only;
// "0.0.0.0:N" binds the IPv6 wildcard as a dual-stack socket, so IPv4 peers
// arrive too (as IPv4-mapped addresses, reported in their IPv4 form).
ListenResult listenTcp(const std::string& hostPort);

struct ServerOptions {
    std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(20)};
    std::size_t maxHeaderBytes = 1 << 20;
};

// Serves the listener until it is closed, each connection on a thread of
// its own. Blocks the calling thread.
void serve(std::shared_ptr<Listener> listener, Handler handler, ServerOptions options = {});

}  // namespace qel::http
