// Listening sockets: loopback or dual-stack wildcard, on one of the loops.
#include <boost/asio/post.hpp>

#include <charconv>
#include <future>

#include "http/asio_names.h"
#include "http/listener_impl.h"
#include "http/loops.h"

namespace qel::http {


Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() = default;

int Listener::port() const { return impl_->port; }

std::shared_ptr<Listener::Impl> Listener::implShared() { return impl_; }

void Listener::close() {
    if (impl_->closed.exchange(true)) return;
    Loops& loops = Loops::get();
    auto shut = [impl = impl_] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
    };
    // The acceptor belongs to its loop; closing it there keeps it from being
    // touched by two threads at once. A caller on that loop closes it
    // directly; one on another loop must not wait on it.
    if (loops.current() == impl_->loopIndex) {
        shut();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    asio::post(loops.at(impl_->loopIndex), [shut, done] {
        shut();
        done->set_value();
    });
    if (!loops.onLoopThread()) closed.wait_for(std::chrono::seconds(5));
}

namespace {

Failure fail(const std::string& hostPort, const std::string& why) {
    return {"listen tcp " + hostPort + ": " + why};
}

Result<std::shared_ptr<Listener>> listenOrThrow(const std::string& hostPort) {
    const std::size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos) return fail(hostPort, "missing port in address");
    const std::string host = hostPort.substr(0, colon);
    const std::string portText = hostPort.substr(colon + 1);
    unsigned port = 0;
    const auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || portText.size() > 5 || perr != std::errc() || end != portText.data() + portText.size() ||
        port > 65535)
        return fail(hostPort, "address " + portText + ": invalid port");

    Loops& loops = Loops::get();
    const std::size_t loop = loops.nextIndex();
    auto impl = std::make_shared<Listener::Impl>(loops.at(loop));
    impl->loopIndex = loop;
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
        ok = bindOn(tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port)), true);
        if (!ok) ok = bindOn(tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)), false);
    } else {
        auto addr = asio::ip::make_address(host, ec);
        if (ec) return fail(hostPort, "lookup " + host + ": not an IP address");
        ok = bindOn(tcp::endpoint(addr, static_cast<unsigned short>(port)), false);
    }
    if (!ok) return fail(hostPort, ec.message());
    impl->port = impl->acceptor.local_endpoint(ec).port();
    return std::make_shared<Listener>(std::move(impl));
}

}  // namespace

int probeLoopbackPort(int port) {
    if (port < 0 || port > 65535) return 0;
    // A context of its own that nothing runs: a loop's poller may hold a
    // reference to a socket it just reported on (its state changes as it is
    // opened and bound), and a close from this thread then leaves the port
    // listening until that loop lets go.
    asio::io_context scratch;
    tcp::acceptor probe(scratch);
    boost::system::error_code ec;
    const tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    probe.open(ep.protocol(), ec);
#ifndef _WIN32
    if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) probe.bind(ep, ec);
    if (!ec) probe.listen(asio::socket_base::max_listen_connections, ec);
    const int bound = ec ? 0 : probe.local_endpoint(ec).port();
    probe.close(ec);
    return bound;
}

Result<std::shared_ptr<Listener>> listenTcp(const std::string& hostPort) {
    // Asio throws where it cannot set up a socket's reactor registration
    // (out of descriptors, for one) even on the error-code overloads;
    // callers expect a value.
    try {
        return listenOrThrow(hostPort);
    } catch (const std::exception& e) {
        return fail(hostPort, e.what());
    }
}

}  // namespace qel::http
