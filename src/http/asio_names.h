// Names every HTTP-layer source file uses for the Asio and Beast it is
// built on. Internal to src/http/.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace boost::beast::http {}

namespace qel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

// The completion token of every awaited operation here: a failure comes
// back as a value to look at, never as an exception.
inline constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

}  // namespace qel::http
