// What a Listener holds; seen only by the HTTP layer.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server.h"

namespace qel::http {

struct Listener::Impl {
    explicit Impl(boost::asio::io_context& loop) : loopIndex(0), acceptor(loop) {}
    std::size_t loopIndex;   // the loop the acceptor lives on
    boost::asio::ip::tcp::acceptor acceptor;
    int port = 0;
    std::atomic<bool> closed{false};
};

}  // namespace qel::http
