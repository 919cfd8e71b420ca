// Boost.Asio and Beast with their one known trap on GCC 12 in C++20 mode: awaitable.hpp uses std::exchange
// without including <utility>. Include this instead of the Boost headers.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
