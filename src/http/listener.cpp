#include <boost/asio/post.hpp>

#include "http/listener_impl.h"

namespace qel::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

int Listener::port() const { return impl_->port; }

void Listener::close() {
    if (impl_->closed.exchange(true)) return;
    // The accept loop runs on the listener's own io_context; closing there
    // avoids touching the acceptor from two threads at once.
    asio::post(impl_->ioc, [impl = impl_.get()] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
    });
}

namespace {

ListenResult fail(const std::string& hostPort, const std::string& why) {
    return {nullptr, "listen tcp " + hostPort + ": " + why};
}

}  // namespace

namespace {

ListenResult listenOrThrow(const std::string& hostPort) {
    const std::size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos) return fail(hostPort, "missing port in address");
    std::string host = hostPort.substr(0, colon);
    std::string portText = hostPort.substr(colon + 1);
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(portText) > 65535)
        return fail(hostPort, "address " + portText + ": invalid port");
    const auto port = static_cast<unsigned short>(std::stoi(portText));

    auto impl = std::make_unique<Listener::Impl>();
    boost::system::error_code ec;
    auto bindOn = [&](const tcp::endpoint& ep, bool dualStack) {
        ec.clear();
        impl->acceptor.open(ep.protocol(), ec);
        if (ec) return false;
        if (dualStack) impl->acceptor.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
        // Lets a restarted launcher take its port back while old connections
        // linger in TIME_WAIT. (On Windows the same option would let two
        // programs share the port, so it stays off there.)
        impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
        ec.clear();
        impl->acceptor.bind(ep, ec);
        if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            boost::system::error_code ignored;
            impl->acceptor.close(ignored);
            return false;
        }
        return true;
    };

    bool ok = false;
    if (host == "0.0.0.0" || host.empty()) {
        ok = bindOn(tcp::endpoint(asio::ip::address_v6::any(), port), true);
        if (!ok) ok = bindOn(tcp::endpoint(asio::ip::address_v4::any(), port), false);
    } else {
        auto addr = asio::ip::make_address(host, ec);
        if (ec) return fail(hostPort, "lookup " + host + ": not an IP address");
        ok = bindOn(tcp::endpoint(addr, port), false);
    }
    if (!ok) return fail(hostPort, ec.message());
    impl->port = impl->acceptor.local_endpoint(ec).port();
    return {std::make_shared<Listener>(std::move(impl)), {}};
}

}  // namespace

ListenResult listenTcp(const std::string& hostPort) {
    // Asio throws where it cannot set up its reactor (out of descriptors,
    // for one) even on the error-code overloads; callers expect a value.
    try {
        return listenOrThrow(hostPort);
    } catch (const std::exception& e) {
        return fail(hostPort, e.what());
    }
}

}  // namespace qel::http
