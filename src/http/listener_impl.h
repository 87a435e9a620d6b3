// What a Listener holds; seen only by the HTTP layer.
#pragma once

#include <atomic>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server.h"

namespace qel::http {

struct Listener::Impl {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor{ioc};
    int port = 0;
    std::mutex mu;                 // guards closing against the accept loop
    std::atomic<bool> closed{false};
};

}  // namespace qel::http
