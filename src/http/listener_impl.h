// What a Listener holds; seen only by the HTTP layer.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server.h"

namespace qel::http {

struct Listener::Impl {
    explicit Impl(boost::asio::io_context& loop) : acceptor(loop) {}
    // The loop the acceptor lives on: the one connections fill first.
    static constexpr std::size_t loopIndex = 0;
    boost::asio::ip::tcp::acceptor acceptor;
    int port = 0;
    std::atomic<bool> closed{false};
};

}  // namespace qel::http
