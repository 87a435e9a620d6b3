// Names every HTTP-layer source file uses for the Asio and Beast it is
// built on. Internal to src/http/.
//
// The coroutine rule every file here follows, because GCC 12 gets some
// co_await operands wrong: an object the operand makes and must destroy
// afterwards is destroyed once too often, silently, at -O0 as at -O2:
//
//     co_await send(ok ? std::string(a) : std::string(b));   // ?: picks a temporary
//     co_await send({std::string(a), std::string(b)});        // braced list
//
// (the first is a double free; a std::initializer_list in the operand does
// not even compile, "array used as initializer"). So the arguments of an
// awaited call are worked out into named values first, and no co_await
// sits inside ?:, &&, || or a braced list, where GCC 12 handles the
// operand's temporaries the same way. tests/unit/coroutine_rule_test.cpp
// runs the two forms above and fails once a compiler gets them right, when
// this rule can go.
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
